// The pure parts of vksupdatectl events: names, meanings, counting of settings, line layout.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <set>

#include "base/vkconstants.h"
#include "base/vkstring.h"
#include "tools/vksupdatectl/eventreport.h"

namespace {

using namespace vks::ctl;
namespace c = vks::constants;

// Turns a UTF-16 event constant into the UTF-8 text that the functions under test take and return.
std::string name(const char16_t* event) { return vks::toUtf8(vks::VKString(event)); }

TEST(CtlEventReport, EveryEventHasItsOwnMeaning) {
    // A set drops duplicates, so two events sharing one meaning would leave it smaller than
    // kEventCount.
    std::set<std::string> meanings;
    for (const char16_t* event : c::kEventNames) {
        const std::string meaning = eventMeaning(name(event));
        EXPECT_FALSE(meaning.empty()) << name(event);
        meanings.insert(meaning);
    }
    EXPECT_EQ(meanings.size(), c::kEventCount);
    // A name that is no event, or an empty one, gives empty text.
    EXPECT_EQ(eventMeaning("VKUS_event_Nothing"), "");
    EXPECT_EQ(eventMeaning(""), "");
}

TEST(CtlEventReport, NamesAreResolvedFullOrShortInAnyCase) {
    // The short form is the name without "VKUS_event_". Case is ignored on input, but the result
    // has the constant's own spelling. Partial names and the bare prefix match nothing.
    const struct {
        const char* given;
        const char* expected;  // nullptr: no event
    } cases[] = {
        {"VKUS_event_Heartbeat", "VKUS_event_Heartbeat"},
        {"Heartbeat", "VKUS_event_Heartbeat"},
        {"heartbeat", "VKUS_event_Heartbeat"},
        {"vkus_EVENT_showeula", "VKUS_event_showEula"},
        {"newSoftwareListAvailable", "VKUS_event_newSoftwareListAvailable"},
        {"GuiCloseRequest", "VKUS_event_GuiCloseRequest"},
        {"Heartbeats", nullptr},
        {"Heart", nullptr},
        {"VKUS_event_", nullptr},
        {"", nullptr},
        {"event_Heartbeat", nullptr},
    };
    for (const auto& k : cases) {
        const std::optional<std::string> got = resolveEventName(k.given);
        if (k.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << k.given << " -> " << got.value_or("");
        } else {
            ASSERT_TRUE(got.has_value()) << k.given;
            EXPECT_EQ(*got, k.expected) << k.given;
        }
    }
    for (const char16_t* event : c::kEventNames)
        EXPECT_EQ(resolveEventName(name(event)).value_or(""), name(event));
}

TEST(CtlEventReport, SettingsBetweenTwoLooks) {
    // A rise counts as its difference: 2 to 5 gives 3. After a fall the earlier settings were
    // taken, so what is there now is new: 4 to 3 gives 3. Equal counts can't tell, so sawSet
    // decides between 0 and 1.
    const struct {
        std::uint32_t before, now;
        bool sawSet;
        std::uint32_t expected;
        const char* what;
    } cases[] = {
        {0, 0, false, 0, "nothing happened"},
        {0, 1, true, 1, "set once, still waiting"},
        {0, 3, true, 3, "set three times"},
        {0, 0, true, 1, "set and taken by a tray application before the look"},
        {2, 2, false, 0, "nobody takes them, nothing new"},
        {2, 2, true, 1, "taken, then set again up to the same number"},
        {2, 5, true, 3, "three more while nobody takes them"},
        {4, 0, false, 0, "a tray application took them, nothing new"},
        {4, 1, true, 1, "taken, then set once more"},
        {4, 3, true, 3, "taken, then set three times"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(newSettings(k.before, k.now, k.sawSet), k.expected) << k.what;
}

TEST(CtlEventReport, AnEventNobodyTakesIsKeptFromFillingUpButStaysSet) {
    // Surplus starts at half the capacity and is all but one setting, so the event stays set:
    // 32768 of 65536 gives 32767, while 32767 gives 0. A capacity of 0 must give 0 too.
    const struct {
        std::uint32_t now, capacity, expected;
    } cases[] = {
        {0, 65536, 0},
        {1, 65536, 0},
        {2, 65536, 0},
        {32767, 65536, 0},
        {32768, 65536, 32767},
        {65536, 65536, 65535},
        {2048, 4096, 2047},
        {1, 2, 0},
        {2, 2, 1},
        {0, 0, 0},
        {1, 0, 0},
    };
    for (const auto& k : cases)
        EXPECT_EQ(surplusSettings(k.now, k.capacity), k.expected) << k.now << "/" << k.capacity;
}

TEST(CtlEventReport, TimeIsLocalWithMillisecondsAndOffset) {
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; `old` itself then only tells
    // whether TZ was set.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    // 1005 ms is one second and 5 ms, which shows that milliseconds are padded to three digits.
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1005));
    EXPECT_EQ(eventTime(when), "1970-01-01T00:00:01.005+0000");
    // POSIX TZ offsets count westwards, so "CET-1" is one hour east of UTC and prints as +0100.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_EQ(eventTime(when + std::chrono::hours(24 * 365)), "1971-01-01T01:00:01.005+0100");
    // The checks above are EXPECT, which don't leave the test on failure, so the old zone is
    // always put back.
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_TRUE(std::regex_match(eventTime(std::chrono::system_clock::now()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})")));
}

TEST(CtlEventReport, LinesLineUpTheirMeanings) {
    // Collects the column where each meaning starts; a single entry at the end means that all
    // lines align.
    std::set<std::size_t> columns;
    for (const char16_t* event : c::kEventNames) {
        const std::string line = eventLine("T", name(event), 1);
        const std::string meaning = eventMeaning(name(event));
        // Must stop the test here: a shorter line would make the unsigned subtraction below wrap
        // and substr throw.
        ASSERT_GE(line.size(), meaning.size());
        EXPECT_EQ(line.substr(line.size() - meaning.size()), meaning);
        EXPECT_EQ(line.rfind("T  " + name(event), 0), 0u) << line;
        columns.insert(line.size() - meaning.size());
    }
    EXPECT_EQ(columns.size(), 1u);
    // Cutting off the length of the single-setting line leaves just the suffix that a higher count
    // adds.
    EXPECT_EQ(eventLine("T", name(c::kEventHeartbeat), 3)
                  .substr(eventLine("T", name(c::kEventHeartbeat), 1).size()),
              " (3 settings)");
}

TEST(CtlEventReport, JsonHoldsTimeNameMeaningAndSettings) {
    // ordered_json keeps insertion order, so comparing the dumped text also fixes the order of the
    // keys.
    const nlohmann::ordered_json j = eventJson("T", "VKUS_event_showEula", 2);
    EXPECT_EQ(j.dump(),
              R"({"time":"T","event":"VKUS_event_showEula","meaning":"an installation waits )"
              R"(for its licence agreement","settings":2})");
}

}  // namespace
