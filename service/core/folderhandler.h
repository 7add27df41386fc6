// Download-folder housekeeping: the marker file that records the state of one download's
// folder, and the clean-up of finished and stale download folders at start.
#pragma once

#include <cstdint>
#include <functional>

#include "base/vkstring.h"

namespace vks {

class FolderHandler {
public:
    // Empty marker files; at most one lies in a download's folder.
    static constexpr char16_t kMarkerDownloading[] = u"DOWNLOADING";
    static constexpr char16_t kMarkerWaitInstall[] = u"WAIT_INSTALL";
    static constexpr char16_t kMarkerDeleteFolder[] = u"DELETE_FOLDER";
    // Folders last written more than this many days before today are removed at start.
    static constexpr int kMaxAgeDays = 7;

    // The path gets a trailing separator when it has none.
    explicit FolderHandler(const VKString& path);

    VKString path() const { return m_path; }

    // True if the folder exists and only the service's own account can change it (see
    // isPrivatePath); otherwise creates it fresh with mode 0700, missing parents first. A
    // folder that exists but fails the check is refused with an Error line.
    bool ensureExists();

    // Whether something run as root from `file` runs what the service downloaded: `base`, every
    // folder from it down to `file`, and `file` itself must be no symbolic link, owned by the
    // service's account and writable by no one else, and `file` must lie below `base`. A
    // failure is logged at Error with the path and the reason.
    static bool checkRunPath(const VKString& base, const VKString& file);

    bool markDownloading();
    bool markWaitInstall();
    bool markDeleteFolder();
    bool hasDeleteMarker() const;
    // Deletes every marker that exists; a missing one counts as deleted.
    bool removeAllMarkers();
    // Removes the folder with everything in it; symbolic links inside are not followed.
    bool removeFolder();

    // Clean-up of the download folder at start: sub-folders marked DELETE_FOLDER...
    bool removeFinishedFolders();
    // ...and sub-folders whose last write lies more than kMaxAgeDays before today.
    bool removeOldFolders();

    // Source of "now" (seconds since 1970) for the age check; the system clock when unset.
    void setClock(std::function<std::int64_t()> nowSeconds) { m_now = std::move(nowSeconds); }

private:
    bool createMarker(const char16_t* name);
    VKString markerPath(const char16_t* name) const;

    VKString m_path;
    std::function<std::int64_t()> m_now;
};

}  // namespace vks

using vks::FolderHandler;
