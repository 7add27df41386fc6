#include "service/core/folderhandler.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/vkfile.h"
#include "base/vklogger.h"

namespace vks {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t systemNowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Day number (UTC) of a time in seconds since 1970, rounding towards the past.
std::int64_t dayOf(std::int64_t seconds) {
    std::int64_t day = seconds / kSecondsPerDay;
    if (seconds % kSecondsPerDay < 0) --day;
    return day;
}

// The folder entry's own last-write time; false when it cannot be read.
bool lastWriteSeconds(const VKString& path, std::int64_t& seconds) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(nativePath(path), error);
    if (error) return false;
    const auto system = std::chrono::file_clock::to_sys(written);
    seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    return true;
}

// The path without its trailing separators, so that a symbolic link standing in for the
// folder is treated as the link and not as its target.
VKString withoutTrailingSeparator(const VKString& path) {
    VKString result = path;
    const VKString sep = VKAbstractFile::separator();
    while (result.length() > 1 && result.endsWith(sep)) {
        result = result.left(result.length() - sep.length());
    }
    return result;
}

}  // namespace

FolderHandler::FolderHandler(const VKString& path) : m_path(withTrailingSeparator(path)) {}

VKString FolderHandler::markerPath(const char16_t* name) const { return m_path + name; }

bool FolderHandler::ensureExists() {
    VKDir dir(m_path);
    if (dir.isDirectory()) return true;
    return dir.create();
}

bool FolderHandler::removeAllMarkers() {
    bool allGone = true;
    for (const char16_t* name : {kMarkerDownloading, kMarkerWaitInstall, kMarkerDeleteFolder}) {
        std::error_code error;
        std::filesystem::remove(nativePath(markerPath(name)), error);
        if (error) allGone = false;  // a missing marker is no error
    }
    return allGone;
}

bool FolderHandler::createMarker(const char16_t* name) {
    if (!removeAllMarkers()) {
        logf(LOG_WARNING, u"saveCreateDummyFile() removeAllDummyFiles failed");
        return false;
    }
    return writeWholeFile(markerPath(name), VKStringA());
}

bool FolderHandler::markDownloading() { return createMarker(kMarkerDownloading); }
bool FolderHandler::markWaitInstall() { return createMarker(kMarkerWaitInstall); }
bool FolderHandler::markDeleteFolder() { return createMarker(kMarkerDeleteFolder); }

bool FolderHandler::hasDeleteMarker() const {
    return fileExistsByOpening(markerPath(kMarkerDeleteFolder));
}

bool FolderHandler::removeFolder() {
    VKDir dir(withoutTrailingSeparator(m_path));
    return dir.remove();
}

bool FolderHandler::removeFinishedFolders() {
    logf(LOG_DEBUG_FINE,
         u"FolderHandler::removeFinishedFolders(): Searching for finished, undeleted folders");
    bool result = false;
    VKDir base(m_path);
    std::vector<VKDir> folders;
    if (base.isDirectory() && base.listSubFolders(folders)) {
        result = true;
        for (const VKDir& folder : folders) {
            FolderHandler sub(folder.path());
            if (!sub.hasDeleteMarker()) continue;
            logf(LOG_DEBUG_RAW, u"Deleting \"%1\" | Reason: finished, undeleted folder",
                 folder.path());
            if (!sub.removeFolder()) result = false;
        }
    }
    logf(LOG_DEBUG_FINE, u"FolderHandler::removeFinishedFolders(): Finished");
    return result;
}

bool FolderHandler::removeOldFolders() {
    logf(LOG_DEBUG_FINE,
         u"FolderHandler::removeOldFolders(): Searching for old, undeleted folders");
    bool result = false;
    VKDir base(m_path);
    std::vector<VKDir> folders;
    if (base.isDirectory() && base.listSubFolders(folders)) {
        result = true;
        const std::int64_t today = dayOf(m_now ? m_now() : systemNowSeconds());
        for (const VKDir& folder : folders) {
            std::int64_t written = 0;
            if (!lastWriteSeconds(folder.path(), written)) continue;
            if (today - dayOf(written) <= kMaxAgeDays) continue;
            logf(LOG_DEBUG_RAW, u"Deleting \"%1\" | Reason: > 7 days old", folder.path());
            if (!FolderHandler(folder.path()).removeFolder()) {
                logf(LOG_WARNING, u"Deleting \"%1\" FAILED", folder.path());
            }
        }
    }
    logf(LOG_DEBUG_FINE, u"FolderHandler::removeOldFolders(): finished");
    return result;
}

}  // namespace vks
