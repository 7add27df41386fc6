#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "service/pipeline/installedsoftwaresearcher.h"
#include "tests/support/fixtures.h"

namespace vks {
namespace {

namespace c = vks::constants;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A package database of our own: a dpkg-query on PATH that answers from files in db/ and
// records its calls. A FIFO db/hold makes the next call wait until a line is written to it.
constexpr char kFakeDpkgQuery[] = R"SH(#!/bin/sh
db=$(dirname "$0")/db
echo "$*" >> "$db/calls"
if [ -p "$db/hold" ]; then read x < "$db/hold"; rm -f "$db/hold"; fi
mode=$1
while [ "$1" != "--" ]; do shift; done
pkg=$2
case $mode in
  -W) [ -f "$db/$pkg.status" ] || exit 1; cat "$db/$pkg.status" ;;
  -L) [ -f "$db/$pkg.files" ] || exit 1; cat "$db/$pkg.files" ;;
  *) exit 2 ;;
esac
)SH";

class InstalledSoftwareTest : public ::testing::Test {
protected:
    InstalledSoftwareTest()
        : m_registry("VKS_REGISTRY_ROOT", m_dir / "registry"),
          m_path("PATH", m_dir / "bin" + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")) {
        std::filesystem::create_directories(m_dir / "bin/db");
        const std::string script = m_dir / "bin/dpkg-query";
        // The temporary stream is closed at the end of this statement, so the script is complete,
        // and no longer open for writing, before anything runs it.
        std::ofstream(script) << kFakeDpkgQuery;
        chmod(script.c_str(), 0755);
    }
    // Runs before the members are destroyed, so the searcher is gone before the environment is
    // restored and the folder removed. The next test then gets a searcher of its own.
    ~InstalledSoftwareTest() override { InstalledSoftwareSearcher::destroyInstance(); }

    void writeFile(const std::string& relative, const std::string& text) {
        std::ofstream(m_dir / relative) << text;
    }
    // Writes one record below the installed programs key. isDevVersion is written only when it is
    // not 0, so by default the value is absent and the search has to supply its default. A failed
    // ASSERT leaves only this helper, not the calling test.
    static void record(const VKString& subkey, const std::map<VKString, VKString>& strings,
                       uint32_t isDev = 0) {
        VKRegistry key;
        ASSERT_TRUE(key.create(VKString(c::kInstalledProgramsKey) + u"\\" + subkey));
        for (const auto& [name, value] : strings) ASSERT_TRUE(key.writeString(name, value));
        if (isDev != 0) {
            ASSERT_TRUE(key.writeDWORD(u"isDevVersion", isDev));
        }
    }
    // start() returns before the search has ended, so the result is fetched only after waitIdle().
    static InstalledProgramMap search(bool searchOld) {
        InstalledSoftwareSearcher* s = InstalledSoftwareSearcher::getInstance();
        s->start(searchOld);
        s->waitIdle();
        InstalledProgramMap out;
        s->getResult(out);
        return out;
    }
    int calls(const std::string& mode) {
        std::ifstream in(m_dir / "bin/db/calls");
        int n = 0;
        // Counts the lines that begin with the mode. Before the first call there is no file, the
        // loop body never runs and the count is 0.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(mode, 0) == 0) ++n;
        return n;
    }

    // Must stay ahead of the ScopedEnv members: their initialisers build paths from it, and it is
    // destroyed after them.
    TempDir m_dir{"vks-installed"};
    ScopedEnv m_registry;
    ScopedEnv m_path;
};

TEST_F(InstalledSoftwareTest, RecordsAreReadWithDefaultsAndTheLastOfOneNameWins) {
    record(u"a",
           {{u"OsteroName", u"Viewer"},
            {u"installVersion", u"1.2"},
            {u"displayName", u"First"},
            {u"InstallLocation", u"/opt/Veskaro/Viewer/"}},
           1);
    // Has the same OsteroName as record a but neither a location nor a dev flag. The empty
    // location and false flag expected below show that the later record replaces the earlier one
    // whole instead of being merged into it.
    record(u"b",
           {{u"OsteroName", u"Viewer"}, {u"installVersion", u"1.3"}, {u"displayName", u"Second"}});
    // Five parts do not make a valid version; the program is still listed, with an invalid one.
    record(u"c", {{u"OsteroName", u"Broken"}, {u"installVersion", u"1.2.3.4.5"}});
    record(u"d", {{u"OsteroName", u"Bare"}});
    const InstalledProgramMap found = search(false);
    ASSERT_EQ(found.size(), 3u);
    const InstalledProgram& viewer = found.at(u"Viewer");
    EXPECT_EQ(viewer.DisplayName, VKString(u"Second"));
    EXPECT_EQ(viewer.installedVersion, VKVersion(1, 3, 0, 0));
    EXPECT_TRUE(viewer.InstallLocation.isEmpty());
    EXPECT_FALSE(viewer.isDevVersion);
    EXPECT_FALSE(found.at(u"Broken").installedVersion.isValid());
    EXPECT_FALSE(found.at(u"Bare").installedVersion.isValid());
    EXPECT_TRUE(found.at(u"Bare").DisplayName.isEmpty());
    // Without the legacy flag the package database is not asked.
    EXPECT_EQ(calls("-W"), 0);
}

TEST_F(InstalledSoftwareTest, NoRecordsGiveAnEmptyResult) {
    EXPECT_TRUE(search(false).empty());
    // The key is created on the way.
    VKRegistry key;
    EXPECT_TRUE(key.open(c::kInstalledProgramsKey));
}

TEST_F(InstalledSoftwareTest, LegacySearchWritesRecordsForInstalledPackagesOnly) {
    // Epoch 1 and revision 3 are dropped, giving 02.01.0030, and the leading zeros then go, giving
    // 2.1.30.
    writeFile("bin/db/vks-viewer.status", "installed\n1:02.01.0030-3\n");
    writeFile("bin/db/vks-viewer.files",
              "/.\n/opt\n/opt/Veskaro\n/opt/Veskaro/Viewer\n"
              "/opt/Veskaro/Viewer/bin/viewer\n/usr/share/doc/vks-viewer\n");
    // Removed but not purged: not installed.
    writeFile("bin/db/vks-pruefer.status", "config-files\n2.0-1\n");
    const InstalledProgramMap found = search(true);
    // One query for each legacy package. The third has no status file, so the script exits with 1
    // and, like the config-files package, it yields no entry.
    EXPECT_EQ(calls("-W"), 3);
    ASSERT_EQ(found.size(), 1u);
    const InstalledProgram& viewer = found.at(u"VKSViewer");
    EXPECT_EQ(viewer.DisplayName, VKString(u"VKS Viewer"));
    EXPECT_EQ(viewer.installedVersion, VKVersion(2, 1, 30, 0));
    EXPECT_EQ(viewer.InstallLocation, VKString(u"/opt/Veskaro/Viewer/"));
    VKRegistry key;
    ASSERT_TRUE(
        key.open(VKString(c::kInstalledProgramsKey) + u"\\{5C8E1F47-9A3B-4B6D-8E20-D4F7A1B2C9E6}"));
    EXPECT_EQ(key.readString(u"InstallVersion", VKString()), VKString(u"2.1.30"));
    // The default of 9 tells a stored 0 from a missing value.
    EXPECT_EQ(key.readDWORD(u"IsDevVersion", 9), 0u);
    // A later search without the flag does not ask again and still finds the record.
    EXPECT_EQ(search(false).size(), 1u);
    EXPECT_EQ(calls("-W"), 3);
}

TEST_F(InstalledSoftwareTest, MissingPackageDatabaseIsNotAnError) {
    ScopedEnv path("PATH", m_dir / "empty");
    record(u"x", {{u"OsteroName", u"X"}, {u"installVersion", u"1.0"}});
    EXPECT_EQ(search(true).size(), 1u);
}

TEST_F(InstalledSoftwareTest, AStartDuringASearchIsFollowedByAnotherSearch) {
    const std::string hold = m_dir / "bin/db/hold";
    // The script blocks when it opens the FIFO for reading, until the test opens it for writing.
    // It removes the FIFO afterwards, so only the first query is held.
    ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
    InstalledSoftwareSearcher* s = InstalledSoftwareSearcher::getInstance();
    s->start(true);
    EXPECT_FALSE(s->isIdle());
    // Wait until the search is inside the package database.
    for (int i = 0; i < 10000 && calls("-W") == 0; ++i) usleep(1000);
    // The script records a call before it looks for the FIFO, so one line means the first query
    // has begun and cannot finish yet.
    ASSERT_EQ(calls("-W"), 1);
    s->start(true);  // returns at once
    EXPECT_FALSE(s->isIdle());
    { std::ofstream(hold) << "go\n"; }
    s->waitIdle();
    // Two complete legacy searches of three packages each.
    EXPECT_EQ(calls("-W"), 6);
}

TEST(LegacyVersions, NormalisedLikeTheRecordsKeepThem) {
    // Leading zeros go from each part, but one digit stays, so 000 becomes 0. Spaces and a
    // trailing dot are dropped, while an empty part in the middle leaves the text as it is.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"02.01.0030", u"2.1.30"}, {u"1.00.5", u"1.0.5"},
        {u"3.00.12", u"3.0.12"},    {u"000.0.1", u"0.0.1"},
        {u"1.2.", u"1.2"},          {u"1..2", u"1..2"},
        {u" 07. 08", u"7.8"},       {u"", u""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(InstalledSoftwareSearcher::normalizeLegacyVersion(VKString(in)), VKString(out))
            << toUtf8(VKString(in));
    // The epoch ends at the colon and the revision starts at the last hyphen, so 2.3-rc-1 keeps
    // its -rc.
    const std::pair<const char16_t*, const char16_t*> upstream[] = {
        {u"1:2.3-4", u"2.3"}, {u"2.3", u"2.3"}, {u"2.3-rc-1", u"2.3-rc"}, {u"5:1.0", u"1.0"}};
    for (const auto& [in, out] : upstream)
        EXPECT_EQ(InstalledSoftwareSearcher::upstreamVersion(VKString(in)), VKString(out));
}

}  // namespace
}  // namespace vks
