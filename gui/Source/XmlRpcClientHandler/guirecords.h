// The GUI's own copies of the service's records, rebuilt from the control interface's answers.
// They are owned by the GUI and never shared with the service.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/vkcontrol.h"
#include "base/vkstring.h"
#include "base/vkversion.h"

namespace vks::gui {

struct Software {
    // Versions in the order received.
    std::vector<VKVersion> availableVersions;
    // Version -> position in availableVersions (the later of equal versions).
    std::map<VKVersion, int32_t> versionIndex;
    // Position of the highest version (the later of equal ones); 0 while there is none.
    int32_t newestVersionIndex = 0;
    // 0.0.0.0: not installed.
    VKVersion installedVersion;
    // The product's name on the update server: its key in every call.
    VKString OsteroName;
    VKString DisplayName;
    // Left empty by the GUI.
    VKString thirdName;
    bool AutoUpdateEnabled = false;
    bool isInternal = false;

    void appendVersion(const VKVersion& version);
    // Built from the shared record; the installable versions keep their order.
    static Software fromInfo(const SoftwareInfo& info);
    // The version at newestVersionIndex, or 0.0.0.0 when there is none.
    VKVersion newestVersion() const;
};

// The progress of one job; a row without a job shows state 1.
using DownloadState = vks::DownloadStateInfo;

// A message for the user: from the service's notifications or raised by the GUI itself.
struct InfoMessage {
    VKString title;
    bool translateTitle = false;
    VKString message;
    bool translateMessage = false;
    // 1 question, 2 information, 3 warning, 4 critical.
    int32_t msgType = 0;
    bool showInTray = false;
    bool highImportance = false;
    bool debugMessage = false;
};

// What SetProxy sends.
struct ProxyInfo {
    VKString address;
    int32_t port = -1;  // -1: not set
    bool active = false;
};

using SoftwareRef = VKSharedPtr<Software>;
using DownloadStateRef = VKSharedPtr<DownloadState>;

}  // namespace vks::gui
