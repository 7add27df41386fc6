/*
 * Drives FolderHandler on real folders in a temporary directory: creating job folders, keeping one
 * state marker in them, deleting finished or old ones, and checking paths before something is run
 * from them. A job folder's state is an empty file named DOWNLOADING, WAIT_INSTALL or
 * DELETE_FOLDER, and the clean-up of finished folders goes by the last of these. The clean-up of
 * old folders goes by write date and an injected clock instead. A folder beside the download
 * folder serves as a witness: links lead into it, and its content must survive the deletions. The
 * last part covers ownership and permission rules, where a refusal also has to leave one log line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "service/core/folderhandler.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace vks {
namespace {

namespace fs = std::filesystem;

// A fixed "now": 2024-03-10 12:00:00 UTC.
constexpr std::int64_t kNow = 1710072000;
constexpr std::int64_t kDay = 86400;

// downloads_ plays the managed folder. outside_ is its sibling and must never lose keep.txt,
// whichever links point at it.
class FolderHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(downloads_);
        fs::create_directories(outside_);
        touch(outside_ / "keep.txt");
    }

    // Creates or empties the file. A newly made entry also renews the write time of the folder
    // that holds it, which matters to tests that set folder dates.
    static void touch(const fs::path& p, const std::string& content = std::string()) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static void setWritten(const fs::path& p, std::int64_t seconds) {
        const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        // The file clock may count from another epoch than the system clock, so the time point is
        // converted, not just cast.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
    }
    // Returned as a set because directory listing order is unspecified. Links and sub-folders
    // appear under their own names, so comparing the whole set also exposes unexpected leftovers.
    static std::set<std::string> entries(const fs::path& p) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.insert(e.path().filename().string());
        return names;
    }
    static VKString vk(const fs::path& p) { return VKString(p.string()); }

    testing_support::TempDir temp_{"vks-folders"};
    // root_ is built from temp_, and the two folders below from root_; initialisation follows
    // declaration order.
    const fs::path root_{temp_.path()};
    const fs::path downloads_{root_ / "VKUS"};
    const fs::path outside_{root_ / "outside"};
};

TEST_F(FolderHandlerTest, PathAlwaysEndsWithOneSeparator) {
    EXPECT_EQ(FolderHandler(vk(downloads_)).path(), vk(downloads_) + u"/");
    EXPECT_EQ(FolderHandler(vk(downloads_) + u"/").path(), vk(downloads_) + u"/");
}

TEST_F(FolderHandlerTest, EnsureExistsCreatesMissingParents) {
    const fs::path deep = downloads_ / "a" / "b" / "c";
    FolderHandler handler(vk(deep));
    EXPECT_TRUE(handler.ensureExists());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(handler.ensureExists());  // already there

    touch(downloads_ / "plainfile");
    // A plain file already holds the name, so no folder can be made there and the call must report
    // failure.
    EXPECT_FALSE(FolderHandler(vk(downloads_ / "plainfile")).ensureExists());
}

TEST_F(FolderHandlerTest, EachMarkerReplacesTheOthers) {
    const fs::path job = downloads_ / "ProductA";
    fs::create_directories(job);
    touch(job / "payload.bin", "data");
    FolderHandler handler(vk(job));

    // Pointers to member functions let one loop run the three marker methods and apply the same
    // checks after each.
    struct Step {
        bool (FolderHandler::*mark)();
        const char* expected;
    };
    // Ends with DOWNLOADING again so that the delete marker, too, is shown to be replaced by a
    // later one.
    const Step steps[] = {
        {&FolderHandler::markDownloading, "DOWNLOADING"},
        {&FolderHandler::markWaitInstall, "WAIT_INSTALL"},
        {&FolderHandler::markDeleteFolder, "DELETE_FOLDER"},
        {&FolderHandler::markDownloading, "DOWNLOADING"},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE((handler.*step.mark)()) << step.expected;
        // Comparing the full listing proves two things at once: the previous marker is gone, and
        // the payload was left alone.
        EXPECT_EQ(entries(job), (std::set<std::string>{"payload.bin", step.expected}));
        EXPECT_EQ(fs::file_size(job / step.expected), 0u);
        EXPECT_EQ(handler.hasDeleteMarker(), std::string(step.expected) == "DELETE_FOLDER");
    }
    EXPECT_TRUE(handler.removeAllMarkers());
    EXPECT_EQ(entries(job), (std::set<std::string>{"payload.bin"}));
    EXPECT_TRUE(handler.removeAllMarkers());  // nothing to delete is no failure
}

TEST_F(FolderHandlerTest, AMarkerThatCannotBeDeletedFailsTheNewMarker) {
    const fs::path job = downloads_ / "ProductB";
    // Deleting a single file or empty folder fails on a folder with content, which gives a marker
    // that cannot be removed even when the tests run as root.
    fs::create_directories(job / "DOWNLOADING");  // a non-empty folder by the marker's name
    touch(job / "DOWNLOADING" / "x");
    FolderHandler handler(vk(job));
    EXPECT_FALSE(handler.removeAllMarkers());
    EXPECT_FALSE(handler.markWaitInstall());
    // The new marker must not appear next to the one that stayed, or the folder would show two
    // states at once.
    EXPECT_FALSE(fs::exists(job / "WAIT_INSTALL"));
}

TEST_F(FolderHandlerTest, MarkerInAMissingFolderFails) {
    // Setting a marker does not create the job folder; that is left to ensureExists().
    FolderHandler handler(vk(downloads_ / "missing"));
    EXPECT_FALSE(handler.markDownloading());
    EXPECT_FALSE(handler.hasDeleteMarker());
}

TEST_F(FolderHandlerTest, RemoveFolderNeverFollowsSymbolicLinks) {
    const fs::path job = downloads_ / "ProductC";
    fs::create_directories(job / "sub");
    touch(job / "sub" / "file");
    // One link leads to a folder and one to a file. Deleting must remove the links themselves;
    // descending into the first would empty outside_.
    fs::create_directory_symlink(outside_, job / "sub" / "link-to-outside");
    fs::create_symlink(outside_ / "keep.txt", job / "file-link");
    FolderHandler handler(vk(job));
    EXPECT_TRUE(handler.removeFolder());
    // symlink_status looks at the entry itself, so even a dangling link left at this path would
    // count as existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(FolderHandlerTest, RemoveFinishedFoldersTakesOnlyMarkedSubFolders) {
    fs::create_directories(downloads_ / "done");
    touch(downloads_ / "done" / "DELETE_FOLDER");
    touch(downloads_ / "done" / "setup.msi", "x");
    // Sits inside a folder that does get deleted, so this covers links met during the recursive
    // removal, while "linked" below covers a link met in the listing.
    fs::create_directory_symlink(outside_, downloads_ / "done" / "link");
    fs::create_directories(downloads_ / "waiting");
    touch(downloads_ / "waiting" / "WAIT_INSTALL");
    fs::create_directories(downloads_ / "loading");
    touch(downloads_ / "loading" / "DOWNLOADING");
    fs::create_directories(downloads_ / "plain");
    // A file by the marker's name directly in the download folder, and a link to a folder
    // that holds the marker: neither is a sub-folder.
    touch(downloads_ / "DELETE_FOLDER");
    touch(outside_ / "DELETE_FOLDER");
    fs::create_directory_symlink(outside_, downloads_ / "linked");

    FolderHandler handler(vk(downloads_));
    EXPECT_TRUE(handler.removeFinishedFolders());
    // "linked" has to stay although the folder behind it holds the marker, and so does the plain
    // file that merely bears the marker's name.
    EXPECT_EQ(entries(downloads_),
              (std::set<std::string>{"waiting", "loading", "plain", "DELETE_FOLDER", "linked"}));
    EXPECT_EQ(entries(outside_), (std::set<std::string>{"keep.txt", "DELETE_FOLDER"}));
}

TEST_F(FolderHandlerTest, RemoveOldFoldersGoesByDateRegardlessOfMarkers) {
    struct Case {
        const char* name;
        std::int64_t written;
        bool removed;
    };
    // Age is counted in calendar dates, and more than seven is too old. From 10 March 12:00, going
    // back 7 days and 13 hours gives 2 March 23:00, eight dates back, so it is removed. With 11
    // hours it is 3 March 01:00, seven dates back, and the folder stays.
    const Case cases[] = {
        {"eight-days", kNow - 8 * kDay, true},
        {"seven-days", kNow - 7 * kDay, false},
        // 7 days and 13 hours ago falls on the date 8 days before today (12:00 UTC now).
        {"seven-days-13h", kNow - 7 * kDay - 13 * 3600, true},
        {"seven-days-11h", kNow - 7 * kDay - 11 * 3600, false},
        {"today", kNow - 60, false},
        {"a-year", kNow - 365 * kDay, true},
    };
    for (const Case& c : cases) {
        fs::create_directories(downloads_ / c.name);
        // WAIT_INSTALL marks a job that is not finished, yet the old ones are still expected to
        // go: the marker has no say here.
        touch(downloads_ / c.name / "WAIT_INSTALL");
    }
    // An old file directly in the download folder, and a link to an old outside folder.
    touch(downloads_ / "old-file.txt");
    setWritten(downloads_ / "old-file.txt", kNow - 30 * kDay);
    // Ages the link's target, so a clean-up that judged the link by what it points to would take
    // it for an old folder.
    setWritten(outside_, kNow - 30 * kDay);
    fs::create_directory_symlink(outside_, downloads_ / "old-link");
    // Dates are set last: creating WAIT_INSTALL inside a folder had just reset its write time to
    // the present.
    for (const Case& c : cases) setWritten(downloads_ / c.name, c.written);

    FolderHandler handler(vk(downloads_));
    // Without the fixed clock the real date would decide, and all of these folders would count as
    // old.
    handler.setClock([] { return kNow; });
    EXPECT_TRUE(handler.removeOldFolders());
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(downloads_ / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(downloads_ / "old-file.txt"));
    EXPECT_TRUE(fs::is_symlink(downloads_ / "old-link"));
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(FolderHandlerTest, OldFolderContentBehindLinksSurvives) {
    fs::create_directories(downloads_ / "stale" / "deep");
    // The link lies two levels down, so the removal has to recognise links at depth and not just
    // directly below the old folder.
    fs::create_directory_symlink(outside_, downloads_ / "stale" / "deep" / "escape");
    setWritten(downloads_ / "stale", kNow - 10 * kDay);
    FolderHandler handler(vk(downloads_));
    handler.setClock([] { return kNow; });
    EXPECT_TRUE(handler.removeOldFolders());
    EXPECT_FALSE(fs::exists(downloads_ / "stale"));
    EXPECT_EQ(entries(outside_), (std::set<std::string>{"keep.txt"}));
}

TEST_F(FolderHandlerTest, MissingDownloadFolderFailsBothCleanUps) {
    // A missing folder is a failure, whereas an existing folder with nothing to remove is a
    // success, as the next test shows.
    FolderHandler handler(vk(root_ / "no-such-folder"));
    EXPECT_FALSE(handler.removeFinishedFolders());
    EXPECT_FALSE(handler.removeOldFolders());
    // A file where the folder should be is no folder either.
    touch(root_ / "a-file");
    FolderHandler onFile(vk(root_ / "a-file"));
    EXPECT_FALSE(onFile.removeFinishedFolders());
    EXPECT_FALSE(onFile.removeOldFolders());
}

TEST_F(FolderHandlerTest, EmptyDownloadFolderCleansUpSuccessfully) {
    FolderHandler handler(vk(downloads_));
    EXPECT_TRUE(handler.removeFinishedFolders());
    EXPECT_TRUE(handler.removeOldFolders());
}

// --- folders root runs installers from -------------------------------------------------------

// The account the "someone else" cases hand folders and files to (nobody).
constexpr uid_t kOtherUser = 65534;

mode_t modeOf(const fs::path& p) {
    // lstat reports on a link itself instead of its target. The mask drops the file type and keeps
    // the permission bits with setuid, setgid and sticky. If lstat fails, the zeroed struct yields
    // mode 0 along with the recorded failure.
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// An existing folder is accepted only if it is a real folder, belongs to the caller and cannot be
// written by group or others. A missing one is created with access for the owner alone.
TEST_F(FolderHandlerTest, EnsureExistsCreatesPrivateFoldersAndRefusesOthersFolders) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;  // nothing: the folder is missing
        bool accepted;
        bool needsRoot;
    };
    // The modes are set with chmod because the umask would trim what create_directory asks for.
    // The sticky case is refused as well: that bit limits deleting and renaming, but others could
    // still add files.
    const Case cases[] = {
        {"missing", nullptr, true, false},
        {"own 0755", [](const fs::path& p) { fs::create_directory(p), chmod(p.c_str(), 0755); },
         true, false},
        {"writable by all",
         [](const fs::path& p) { fs::create_directory(p), chmod(p.c_str(), 0777); }, false, false},
        {"sticky and writable by all",
         [](const fs::path& p) { fs::create_directory(p), chmod(p.c_str(), 01777); }, false, false},
        {"writable by the group",
         [](const fs::path& p) { fs::create_directory(p), chmod(p.c_str(), 0770); }, false, false},
        {"a link to an own folder",
         [this](const fs::path& p) { fs::create_directory_symlink(outside_, p); }, false, false},
        {"a file", [](const fs::path& p) { touch(p); }, false, false},
        {"made by another user",
         [](const fs::path& p) {
             fs::create_directory(p);
             chmod(p.c_str(), 0755);
             EXPECT_EQ(lchown(p.c_str(), kOtherUser, kOtherUser), 0);
         },
         false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needsRoot && geteuid() != 0) continue;  // handing files away needs root
        // The distance from the start of the array is the case's index, which gives each case its
        // own fresh folder name such as job-0.
        const fs::path folder = downloads_ / (std::string("job-") + std::to_string(&k - cases));
        if (k.prepare) k.prepare(folder);
        // Started after the preparation and anew for each case, so the count below belongs to this
        // one call.
        testing_support::LogCapture log;
        EXPECT_EQ(FolderHandler(vk(folder)).ensureExists(), k.accepted);
        EXPECT_EQ(log.count(testing_support::lineContaining("refused")), k.accepted ? 0u : 1u);
        // Only the "missing" case has nothing prepared, so this checks the mode of a folder that
        // ensureExists() made itself.
        if (!k.prepare) {
            EXPECT_EQ(modeOf(folder), 0700u);
        }
    }
}

// Each refused case spoils one thing on an otherwise private path, so the refusal can be traced to
// it. The base, the job folder, a sub-folder and the file take turns.
TEST_F(FolderHandlerTest, CheckRunPathWantsEveryFolderFromTheBaseAndTheFilePrivate) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& base, const fs::path& job, const fs::path& file)> spoil;
        const char* file;  // relative to the job folder
        bool accepted;
        bool needsRoot;
    };
    // lchown changes the entry itself and does not follow a link. Giving a file to another account
    // needs root, hence needsRoot on the cases that use it.
    const auto give = [](const fs::path& p) {
        EXPECT_EQ(lchown(p.c_str(), kOtherUser, kOtherUser), 0);
    };
    // Two cases are left untouched and must pass, the second with one more folder between job and
    // file. "../../outside/keep.txt" climbs from base-N/P to the temporary root and names an
    // existing file, so it is refused for its place, not for being absent.
    const Case cases[] = {
        {"all private", nullptr, "P_RUN.cmd", true, false},
        {"in a private sub-folder", nullptr, "sub/P_RUN.cmd", true, false},
        {"base writable by all (sticky)",
         [](const fs::path& b, const fs::path&, const fs::path&) { chmod(b.c_str(), 01777); },
         "P_RUN.cmd", false, false},
        {"job folder writable by all",
         [](const fs::path&, const fs::path& j, const fs::path&) { chmod(j.c_str(), 0777); },
         "P_RUN.cmd", false, false},
        {"sub-folder writable by the group",
         [](const fs::path&, const fs::path& j, const fs::path&) {
             chmod((j / "sub").c_str(), 0770);
         },
         "sub/P_RUN.cmd", false, false},
        {"file writable by all",
         [](const fs::path&, const fs::path&, const fs::path& f) { chmod(f.c_str(), 0666); },
         "P_RUN.cmd", false, false},
        {"file is a link to a private file",
         [this](const fs::path&, const fs::path&, const fs::path& f) {
             // The name must be free first, as create_symlink fails on an existing entry.
             fs::remove(f);
             fs::create_symlink(outside_ / "keep.txt", f);
         },
         "P_RUN.cmd", false, false},
        {"file outside the base", nullptr, "../../outside/keep.txt", false, false},
        {"job folder made by another user",
         [give](const fs::path&, const fs::path& j, const fs::path&) { give(j); }, "P_RUN.cmd",
         false, true},
        {"file of another user",
         [give](const fs::path&, const fs::path&, const fs::path& f) { give(f); }, "P_RUN.cmd",
         false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needsRoot && geteuid() != 0) continue;  // handing files away needs root
        const fs::path base = root_ / ("base-" + std::to_string(&k - cases));
        const fs::path job = base / "P";
        fs::create_directories(job / "sub");
        // Sets a known private start whatever the umask is; otherwise an accepted case could fail
        // for reasons the table does not mention.
        for (const fs::path& p : {base, job, job / "sub"}) chmod(p.c_str(), 0700);
        touch(job / "P_RUN.cmd", "exit 0\n");
        touch(job / "sub" / "P_RUN.cmd", "exit 0\n");
        const fs::path file = job / k.file;
        // Runs after the tree is complete, since the spoilers change or replace entries that must
        // already exist.
        if (k.spoil) k.spoil(base, job, file);
        testing_support::LogCapture log;
        EXPECT_EQ(FolderHandler::checkRunPath(vk(base), vk(file)), k.accepted);
        EXPECT_EQ(log.count(testing_support::lineContaining("refused")), k.accepted ? 0u : 1u);
    }
}

}  // namespace
}  // namespace vks
