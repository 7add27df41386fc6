#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "service/core/folderhandler.h"
#include "tests/support/fixtures.h"

namespace vks {
namespace {

namespace fs = std::filesystem;

// A fixed "now": 2024-03-10 12:00:00 UTC.
constexpr std::int64_t kNow = 1710072000;
constexpr std::int64_t kDay = 86400;

class FolderHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(downloads_);
        fs::create_directories(outside_);
        touch(outside_ / "keep.txt");
    }

    static void touch(const fs::path& p, const std::string& content = std::string()) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static void setWritten(const fs::path& p, std::int64_t seconds) {
        const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
    }
    static std::set<std::string> entries(const fs::path& p) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.insert(e.path().filename().string());
        return names;
    }
    static VKString vk(const fs::path& p) { return VKString(p.string()); }

    testing_support::TempDir temp_{"vks-folders"};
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
    EXPECT_FALSE(FolderHandler(vk(downloads_ / "plainfile")).ensureExists());
}

TEST_F(FolderHandlerTest, EachMarkerReplacesTheOthers) {
    const fs::path job = downloads_ / "ProductA";
    fs::create_directories(job);
    touch(job / "payload.bin", "data");
    FolderHandler handler(vk(job));

    struct Step {
        bool (FolderHandler::*mark)();
        const char* expected;
    };
    const Step steps[] = {
        {&FolderHandler::markDownloading, "DOWNLOADING"},
        {&FolderHandler::markWaitInstall, "WAIT_INSTALL"},
        {&FolderHandler::markDeleteFolder, "DELETE_FOLDER"},
        {&FolderHandler::markDownloading, "DOWNLOADING"},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE((handler.*step.mark)()) << step.expected;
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
    fs::create_directories(job / "DOWNLOADING");  // a non-empty folder by the marker's name
    touch(job / "DOWNLOADING" / "x");
    FolderHandler handler(vk(job));
    EXPECT_FALSE(handler.removeAllMarkers());
    EXPECT_FALSE(handler.markWaitInstall());
    EXPECT_FALSE(fs::exists(job / "WAIT_INSTALL"));
}

TEST_F(FolderHandlerTest, MarkerInAMissingFolderFails) {
    FolderHandler handler(vk(downloads_ / "missing"));
    EXPECT_FALSE(handler.markDownloading());
    EXPECT_FALSE(handler.hasDeleteMarker());
}

TEST_F(FolderHandlerTest, RemoveFolderNeverFollowsSymbolicLinks) {
    const fs::path job = downloads_ / "ProductC";
    fs::create_directories(job / "sub");
    touch(job / "sub" / "file");
    fs::create_directory_symlink(outside_, job / "sub" / "link-to-outside");
    fs::create_symlink(outside_ / "keep.txt", job / "file-link");
    FolderHandler handler(vk(job));
    EXPECT_TRUE(handler.removeFolder());
    EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(FolderHandlerTest, RemoveFinishedFoldersTakesOnlyMarkedSubFolders) {
    fs::create_directories(downloads_ / "done");
    touch(downloads_ / "done" / "DELETE_FOLDER");
    touch(downloads_ / "done" / "setup.msi", "x");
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
        touch(downloads_ / c.name / "WAIT_INSTALL");
    }
    // An old file directly in the download folder, and a link to an old outside folder.
    touch(downloads_ / "old-file.txt");
    setWritten(downloads_ / "old-file.txt", kNow - 30 * kDay);
    setWritten(outside_, kNow - 30 * kDay);
    fs::create_directory_symlink(outside_, downloads_ / "old-link");
    for (const Case& c : cases) setWritten(downloads_ / c.name, c.written);

    FolderHandler handler(vk(downloads_));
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
    fs::create_directory_symlink(outside_, downloads_ / "stale" / "deep" / "escape");
    setWritten(downloads_ / "stale", kNow - 10 * kDay);
    FolderHandler handler(vk(downloads_));
    handler.setClock([] { return kNow; });
    EXPECT_TRUE(handler.removeOldFolders());
    EXPECT_FALSE(fs::exists(downloads_ / "stale"));
    EXPECT_EQ(entries(outside_), (std::set<std::string>{"keep.txt"}));
}

TEST_F(FolderHandlerTest, MissingDownloadFolderFailsBothCleanUps) {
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

}  // namespace
}  // namespace vks
