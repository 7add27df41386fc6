/*
 * Checks the product record: its list of versions, the choice of the newest one, copies and
 * snapshots, and the auto-update flag kept in the registry. appendVersion() keeps the list, the
 * index by version and the position of the newest entry in step, and the tests read all three
 * after appending. The registry tests write records below a temporary root and then load or save
 * the flag through a product whose OsteroName selects the record.
 */
#include <gtest/gtest.h>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "service/state/software.h"
#include "tests/support/fixtures.h"

using vks::testing_support::ScopedEnv;
using vks::testing_support::TempDir;

namespace {

SoftwareVersion sv(const char* text, bool dev = false) {
    SoftwareVersion v{VKVersion(text)};
    v.setDev(dev);
    return v;
}

// Adds the versions through appendVersion(), so the index and the newest position are built as
// well, not just the list.
Software productWithVersions(std::initializer_list<const char*> versions) {
    Software s;
    s.OsteroName = u"prod";
    for (const char* v : versions) s.appendVersion(sv(v));
    return s;
}

}  // namespace

TEST(SoftwareVersionTest, DefaultIsNoVersionOfficialNotDev) {
    SoftwareVersion v;
    EXPECT_FALSE(v.version.isValid());
    EXPECT_FALSE(v.isDev());
    EXPECT_TRUE(v.isOfficial());
}

TEST(SoftwareTest, DefaultsOfANewProduct) {
    Software s;
    EXPECT_TRUE(s.availableVersions.empty());
    EXPECT_EQ(s.newestVersionIndex, 0);
    EXPECT_FALSE(s.installedVersion.version.isValid());
    EXPECT_TRUE(s.AutoUpdateEnabled);
    EXPECT_FALSE(s.isInternal);
}

TEST(SoftwareTest, NewestVersionAndIndexFollowTheListingRules) {
    struct Case {
        std::vector<const char*> listed;
        int32_t newestIndex;
        const char* newest;
    };
    // The newest position moves when an appended version is equal to or higher than the current
    // newest. For 2.0, 1.0, 2.0 it starts at 0, stays there for 1.0 and moves to 2. In 1.9 and
    // 1.10 the second parts are compared as 9 and 10.
    const Case cases[] = {
        {{"1.0.0.0"}, 0, "1.0.0.0"},
        {{"1.0.0.0", "2.0.0.0", "2.0.0.0"}, 2, "2.0.0.0"},  // equal versions: the last wins
        {{"3.0", "1.0", "2.0"}, 0, "3.0"},                  // server order is kept
        {{"1.9", "1.10"}, 1, "1.10"},                       // numeric, not textual
        {{"2.0", "1.0", "2.0"}, 2, "2.0"},
    };
    for (const Case& c : cases) {
        Software s;
        for (const char* v : c.listed) s.appendVersion(sv(v));
        SCOPED_TRACE(c.newest);
        EXPECT_EQ(s.newestVersionIndex, c.newestIndex);
        EXPECT_TRUE(s.newestVersion().version == VKVersion(c.newest));
        // Repeated versions stay in the list; none is merged away.
        ASSERT_EQ(s.availableVersions.size(), c.listed.size());
    }
}

TEST(SoftwareTest, RepeatedVersionMapsToItsLastPosition) {
    Software s = productWithVersions({"1.0.0.0", "2.0.0.0", "2.0.0.0"});
    // Three entries but two different versions, so the map has two keys, and the repeated one
    // points to position 2.
    EXPECT_EQ(s.versionIndex.size(), 2u);
    EXPECT_EQ(s.versionIndex.at(VKVersion("2.0.0.0")), 2);
    EXPECT_EQ(s.findVersion(VKVersion("2.0")).value(), 2);
    EXPECT_EQ(s.findVersion(VKVersion("1.0.0.0")).value(), 0);
    EXPECT_FALSE(s.findVersion(VKVersion("1.0.0.1")).has_value());
}

TEST(SoftwareTest, NoVersionsGiveADefaultNewestVersion) {
    Software s;
    SoftwareVersion newest = s.newestVersion();
    EXPECT_FALSE(newest.version.isValid());
    EXPECT_FALSE(newest.isDev());
    EXPECT_TRUE(newest.isOfficial());
    // An index outside the list also gives the default.
    s.newestVersionIndex = 5;
    EXPECT_FALSE(s.newestVersion().version.isValid());
}

TEST(SoftwareTest, FlagsTravelWithTheVersion) {
    Software s;
    s.appendVersion(sv("1.0", true));
    EXPECT_TRUE(s.newestVersion().isDev());
    // Dev and official are separate marks; setting one leaves the other as it was.
    EXPECT_TRUE(s.newestVersion().isOfficial());
}

TEST(SoftwareTest, CopiesAreIndependent) {
    Software a = productWithVersions({"1.0", "2.0"});
    Software b = a;
    b.appendVersion(sv("3.0"));
    b.DisplayName = u"other";
    EXPECT_EQ(a.availableVersions.size(), 2u);
    EXPECT_EQ(a.versionIndex.size(), 2u);
    // The copy gained 3.0 and moved its newest position to 2; the original still has two versions
    // and stays at 1.
    EXPECT_EQ(a.newestVersionIndex, 1);
    EXPECT_TRUE(a.DisplayName.isEmpty());
    EXPECT_EQ(b.newestVersionIndex, 2);
}

TEST(SoftwareSnapshotTest, AssignReplacesEverything) {
    SoftwareSnapshot source;
    Software a;
    a.OsteroName = u"a";
    source[a.OsteroName] = a;
    SoftwareSnapshot target;
    Software stale;
    stale.OsteroName = u"stale";
    // Present before assign(), so a merge instead of a replacement would leave two entries.
    target[stale.OsteroName] = stale;
    target.assign(source);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target.begin()->first, VKString(u"a"));
    // Independent copy: changing the source leaves the snapshot alone.
    source[a.OsteroName].DisplayName = u"changed";
    EXPECT_TRUE(target.begin()->second.DisplayName.isEmpty());
}

TEST(SoftwareSnapshotTest, KeysAreInCodeUnitOrder) {
    SoftwareSnapshot snap;
    for (const char16_t* name : {u"b", u"B", u"a", u"A"}) snap[VKString(name)] = Software();
    std::vector<VKString> keys;
    for (const auto& entry : snap) keys.push_back(entry.first);
    ASSERT_EQ(keys.size(), 4u);
    // Upper-case letters have lower code units (A is 0x41, a is 0x61), so both capitals come
    // before both small letters. A language-aware order would mix them.
    EXPECT_EQ(keys[0], VKString(u"A"));
    EXPECT_EQ(keys[1], VKString(u"B"));
    EXPECT_EQ(keys[2], VKString(u"a"));
    EXPECT_EQ(keys[3], VKString(u"b"));
}

class AutoUpdateRecordTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // A product record under InstalledPrograms with the given subkey name.
    void addRecord(const char16_t* subkey, const char16_t* osteroName,
                   std::optional<uint32_t> autoUpdate) {
        VKRegistry reg;
        // The helper creates the key and writes values, so it asks for full access.
        reg.setAccessMask(KEY_ALL_ACCESS);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(reg.create(VKString(vks::constants::kInstalledProgramsKey) + u"\\" + subkey));
        ASSERT_TRUE(reg.writeString(vks::constants::kValueOsteroName, osteroName));
        // Without a value the flag is left out, which gives a record that has a name but no
        // setting.
        if (autoUpdate) {
            ASSERT_TRUE(reg.writeDWORD(vks::constants::kValueAutoUpdateEnabled, *autoUpdate));
        }
    }

    uint32_t storedFlag(const char16_t* subkey) {
        VKRegistry reg;
        EXPECT_TRUE(reg.open(VKString(vks::constants::kInstalledProgramsKey) + u"\\" + subkey));
        // The fallback 99 is neither 0 nor 1, so a flag that was never written cannot pass for a
        // stored one.
        return reg.readDWORD(vks::constants::kValueAutoUpdateEnabled, 99);
    }

    TempDir dir;
    ScopedEnv root{"VKS_REGISTRY_ROOT", dir.path()};
};

TEST_F(AutoUpdateRecordTest, LoadFindsTheRecordByItsOsteroNameValue) {
    // Neither subkey equals the product name and the two flags differ, so a lookup by subkey or
    // one that takes the wrong record fails.
    addRecord(u"{some-id}", u"other", 1);
    addRecord(u"{product-id}", u"prod", 0);
    Software s;
    s.OsteroName = u"prod";
    EXPECT_TRUE(s.loadAutoUpdate());
    EXPECT_FALSE(s.AutoUpdateEnabled);
}

TEST_F(AutoUpdateRecordTest, RecordWithoutFlagMeansEnabled) {
    addRecord(u"k", u"prod", std::nullopt);
    Software s;
    s.OsteroName = u"prod";
    // Starts as false, so the true expected below must come from the load.
    s.AutoUpdateEnabled = false;
    EXPECT_TRUE(s.loadAutoUpdate());
    EXPECT_TRUE(s.AutoUpdateEnabled);
}

TEST_F(AutoUpdateRecordTest, NoMatchingRecordKeepsTheFlag) {
    struct Case {
        bool createKey;
        const char16_t* storedName;
    };
    // No InstalledPrograms key at all; a record of another product; a name that differs in case
    // (the comparison is exact).
    for (const Case& c : {Case{false, nullptr}, Case{true, u"other"}, Case{true, u"PROD"}}) {
        // The stored flag is 0, so a wrong match would turn AutoUpdateEnabled off. The last two
        // cases use the same subkey, and the later name replaces the earlier one.
        if (c.createKey) addRecord(u"x", c.storedName, 0);
        Software s;
        s.OsteroName = u"prod";
        s.AutoUpdateEnabled = true;
        EXPECT_FALSE(s.loadAutoUpdate());
        EXPECT_TRUE(s.AutoUpdateEnabled);
        // Saving needs a matching record too and reports failure without one.
        EXPECT_FALSE(s.saveAutoUpdate());
    }
}

TEST_F(AutoUpdateRecordTest, SaveWritesZeroOrOne) {
    addRecord(u"k", u"prod", std::nullopt);
    Software s;
    s.OsteroName = u"prod";
    s.AutoUpdateEnabled = false;
    // The record had no flag so far, so this save has to create the value; the second one
    // overwrites it.
    EXPECT_TRUE(s.saveAutoUpdate());
    EXPECT_EQ(storedFlag(u"k"), 0u);
    s.AutoUpdateEnabled = true;
    EXPECT_TRUE(s.saveAutoUpdate());
    EXPECT_EQ(storedFlag(u"k"), 1u);
    Software reread;
    reread.OsteroName = u"prod";
    // The opposite of the stored 1, so the result shows that the value was really read.
    reread.AutoUpdateEnabled = false;
    EXPECT_TRUE(reread.loadAutoUpdate());
    EXPECT_TRUE(reread.AutoUpdateEnabled);
}
