/*
 * Looks after a download folder: creates it as a private folder, checks a file's path before it is
 * run, records a stage as a marker file and clears out subfolders. Creating a marker first removes
 * the others, so the markers exclude one another. The two clean-up passes take m_path as the base
 * and wrap each subfolder in a FolderHandler of its own, one going by the delete marker and the
 * other by age.
 */
#include "service/core/folderhandler.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/vkfile.h"
#include "base/vklogger.h"
#include "service/core/platform/folderaccess.h"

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
    // Division truncates towards zero, so times before 1970 need the correction: -1 / 86400 is 0
    // with remainder -1, which gives day -1.
    if (seconds % kSecondsPerDay < 0) --day;
    return day;
}

// The folder entry's own last-write time; false when it cannot be read.
bool lastWriteSeconds(const VKString& path, std::int64_t& seconds) {
    std::error_code error;
    // This time changes when entries are added to or removed from the folder, so replacing a
    // marker renews it; rewriting a file inside does not.
    const auto written = std::filesystem::last_write_time(nativePath(path), error);
    if (error) return false;
    // The epoch of file_clock is up to the implementation, so the time is converted before it is
    // compared with system time.
    const auto system = std::chrono::file_clock::to_sys(written);
    seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    return true;
}

// The path without its trailing separators, so that a symbolic link standing in for the
// folder is treated as the link and not as its target.
VKString withoutTrailingSeparator(const VKString& path) {
    VKString result = path;
    const VKString sep = VKAbstractFile::separator();
    // The length check keeps a bare "/" from being stripped to nothing.
    while (result.length() > 1 && result.endsWith(sep)) {
        result = result.left(result.length() - sep.length());
    }
    return result;
}

}  // namespace

// The separator at the end lets markerPath() simply append the name.
FolderHandler::FolderHandler(const VKString& path) : m_path(withTrailingSeparator(path)) {}

VKString FolderHandler::markerPath(const char16_t* name) const { return m_path + name; }

bool FolderHandler::ensureExists() {
    const VKString folder = withoutTrailingSeparator(m_path);
    const std::string native = nativePath(folder);
    std::string reason;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as existing and is checked,
    // not created over. A status that cannot be read also differs from not_found and leads to the
    // check.
    const bool exists = std::filesystem::symlink_status(native, error).type() !=
                        std::filesystem::file_type::not_found;
    bool ok = false;
    if (exists) {
        ok = core_platform::isPrivate(native, core_platform::PathKind::Folder, reason);
    } else {
        const VKString parent = folderOf(folder);
        // Only a missing parent is made with the ordinary create(); the folder itself comes from
        // makePrivateFolder(), which is not reached if the parent fails.
        ok = (parent.isEmpty() || VKDir(parent).isDirectory() || VKDir(parent).create()) &&
             core_platform::makePrivateFolder(native, reason);
        if (!ok && reason.empty()) reason = "its parent folder cannot be created";
    }
    if (!ok)
        logf(LOG_ERROR, u"L:%1_%2(): folder \"%3\" refused: %4", 71, u"FolderHandler::ensureExists",
             folder, VKStringA(reason));
    return ok;
}

bool FolderHandler::checkRunPath(const VKString& base, const VKString& file) {
    // Normalising works on the text alone. With base /d, the file /d/a/../../x becomes /x, its
    // relative path is ../x, and it is refused below.
    const std::filesystem::path top = std::filesystem::path(nativePath(base)).lexically_normal();
    const std::filesystem::path target = std::filesystem::path(nativePath(file)).lexically_normal();
    const std::filesystem::path relative = target.lexically_relative(top);
    std::string reason;
    std::string failed = nativePath(file);
    bool ok = false;
    // The relative path is empty when the two cannot be related, such as an absolute base and a
    // relative file.
    if (top.empty() || relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        reason = "is not below the download folder";
    } else {
        std::filesystem::path current = top;
        failed = current.string();
        ok = core_platform::isPrivate(failed, core_platform::PathKind::Folder, reason);
        // Each level is checked from the top down, because whoever can write to a folder can
        // replace what lies in it. For /d and a/b that means /d and /d/a as folders, then /d/a/b
        // as a file. The first refusal ends the loop, and failed then names that level for the
        // log.
        for (auto part = relative.begin(); ok && part != relative.end(); ++part) {
            if (part->empty() || *part == ".") continue;
            current /= *part;
            failed = current.string();
            const bool last = std::next(part) == relative.end();
            ok = core_platform::isPrivate(
                failed, last ? core_platform::PathKind::File : core_platform::PathKind::Folder,
                reason);
        }
    }
    if (!ok)
        logf(LOG_ERROR, u"L:%1_%2(): \"%3\" refused: %4", 96, u"FolderHandler::checkRunPath",
             fromUtf8(failed), VKStringA(reason));
    return ok;
}

bool FolderHandler::removeAllMarkers() {
    bool allGone = true;
    for (const char16_t* name : {kMarkerDownloading, kMarkerWaitInstall, kMarkerDeleteFolder}) {
        std::error_code error;
        std::filesystem::remove(nativePath(markerPath(name)), error);
        // A failure is noted but the remaining markers are still tried.
        if (error) allGone = false;  // a missing marker is no error
    }
    return allGone;
}

bool FolderHandler::createMarker(const char16_t* name) {
    // If an old marker cannot be removed, no new one is written, so two stages are not marked
    // together.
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
        // True from here means that the listing worked, even with nothing to delete; a missing or
        // unreadable base gives false.
        result = true;
        for (const VKDir& folder : folders) {
            FolderHandler sub(folder.path());
            if (!sub.hasDeleteMarker()) continue;
            logf(LOG_DEBUG_RAW, u"Deleting \"%1\" | Reason: finished, undeleted folder",
                 folder.path());
            // One failed deletion makes the result false, but the remaining folders are still
            // handled.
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
        // Taken once, so the whole pass measures against the same day; m_now replaces the system
        // clock when it is set.
        const std::int64_t today = dayOf(m_now ? m_now() : systemNowSeconds());
        for (const VKDir& folder : folders) {
            std::int64_t written = 0;
            // A folder whose time cannot be read is kept.
            if (!lastWriteSeconds(folder.path(), written)) continue;
            // Whole UTC days are compared, not hours: a folder written at 23:59 is one day old two
            // minutes later. A time in the future gives a negative age and the folder stays.
            if (today - dayOf(written) <= kMaxAgeDays) continue;
            logf(LOG_DEBUG_RAW, u"Deleting \"%1\" | Reason: > 7 days old", folder.path());
            // Unlike in removeFinishedFolders(), a failed deletion is only logged and leaves the
            // result true.
            if (!FolderHandler(folder.path()).removeFolder()) {
                logf(LOG_WARNING, u"Deleting \"%1\" FAILED", folder.path());
            }
        }
    }
    logf(LOG_DEBUG_FINE, u"FolderHandler::removeOldFolders(): finished");
    return result;
}

}  // namespace vks
