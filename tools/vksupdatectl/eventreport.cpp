/*
 * Holds the text and the arithmetic behind the events command, with no waiting or reading of its
 * own. A name from the user is resolved to its spelling in the event table. The counting functions
 * work out from fill levels how many settings are new and how many to drop. Time, name, meaning
 * and count are then joined into a text line or a JSON object.
 */
#include "tools/vksupdatectl/eventreport.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/vkconstants.h"
#include "base/vkstring.h"

namespace vks::ctl {

namespace {

namespace c = vks::constants;

constexpr std::string_view kPrefix = "VKUS_event_";

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::size_t longestName() {
    std::size_t width = 0;
    for (const char16_t* name : c::kEventNames)
        width = std::max(width, toUtf8(VKString(name)).size());
    return width;
}

}  // namespace

std::string eventMeaning(std::string_view name) {
    const std::string n(name);
    const auto is = [&n](const char16_t* event) { return n == toUtf8(VKString(event)); };
    if (is(c::kEventNewSoftwareListAvailable)) return "the software list was rebuilt";
    if (is(c::kEventUpdateDownloadState))
        return "downloads or installations are under way or have just ended";
    if (is(c::kEventNewNotification)) return "a notification for the user was queued";
    if (is(c::kEventRequestSelfUpdate)) return "a self-update was asked for";
    if (is(c::kEventDownloadFinished)) return "a download finished";
    if (is(c::kEventGuiCloseRequest)) return "the tray applications are asked to close";
    if (is(c::kEventShowRequest)) return "a tray application is asked to come to the front";
    if (is(c::kEventError)) return "an error was signalled";
    if (is(c::kEventDeveloperModeChanged))
        return "the developer mode or the internal check was set";
    if (is(c::kEventHeartbeat)) return "the service is alive (every 2 seconds)";
    if (is(c::kEventShowEula)) return "an installation waits for its licence agreement";
    if (is(c::kEventServiceInit)) return "the service has started";
    return std::string();
}

std::optional<std::string> resolveEventName(std::string_view given) {
    for (const char16_t* event : c::kEventNames) {
        const std::string name = toUtf8(VKString(event));
        // The part after the prefix is compared too, so the names in the table must begin with it;
        // substr throws on a shorter one. The table's own spelling is returned, because the caller
        // compares names exactly later on.
        if (sameText(given, name) || sameText(given, std::string_view(name).substr(kPrefix.size())))
            return name;
    }
    return std::nullopt;
}

// Works on the levels alone: 2 then 5 gives 3; 4 then 1 gives 1, as the old ones count as taken; 2
// and 2 gives 1 after a wake-up and 0 without.
std::uint32_t newSettings(std::uint32_t before, std::uint32_t now, bool sawSet) {
    std::uint32_t settings = 0;
    if (now > before) {
        settings = now - before;
    } else if (now < before) {
        // Someone took what was waiting: what waits now came after that.
        settings = now;
    }
    // Set, and taken again (by a tray application) before this look.
    if (sawSet && settings == 0) settings = 1;
    return settings;
}

std::uint32_t surplusSettings(std::uint32_t now, std::uint32_t capacity) {
    // With a capacity of 65536, 32768 waiting gives 32767 to drop, and one stays. The first test
    // keeps now - 1 from wrapping round at 0, also when the capacity is given as 0.
    return now > 1 && now >= capacity / 2 ? now - 1 : 0;
}

std::string eventTime(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(zone, sizeof zone, "%z", &local);
    char text[48];
    // The padding to three digits matters: 45 ms has to read .045.
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms % 1000), zone);
    return text;
}

std::string eventLine(const std::string& time, const std::string& name, std::uint32_t settings) {
    // Worked out once from the whole table, so the columns stay aligned whichever events are
    // watched.
    static const std::size_t width = longestName();
    std::string line = time + "  " + name;
    if (name.size() < width) line.append(width - name.size(), ' ');
    line += "  " + eventMeaning(name);
    if (settings > 1) line += " (" + std::to_string(settings) + " settings)";
    return line;
}

nlohmann::ordered_json eventJson(const std::string& time, const std::string& name,
                                 std::uint32_t settings) {
    return {
        {"time", time}, {"event", name}, {"meaning", eventMeaning(name)}, {"settings", settings}};
}

}  // namespace vks::ctl
