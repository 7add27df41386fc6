// The manners of unattended downloads, as the administrator sets them under the service's key:
// whether they wait on a metered connection and on battery, and the bandwidth downloads may
// take. Every value has a default that changes nothing for a machine whose admin set none.
#pragma once

#include <cstdint>

#include "base/vkstring.h"

namespace vks {

struct DownloadPolicy {
    bool waitOnMetered = true;        // WaitOnMetered
    bool waitOnBattery = true;        // WaitOnBattery
    uint32_t maxDownloadKiBps = 0;    // MaxDownloadKiBps: 0 = no limit
    bool limitUserDownloads = false;  // LimitUserDownloads: the limit also for user requests

    // Reads the values; a missing or unreadable value keeps its default.
    static DownloadPolicy load();
    // The byte rate a download of that kind may take, 0 for no limit.
    uint64_t byteRateFor(bool unattended) const;
};

// What the machine reports about its network and power.
struct SystemConditions {
    bool metered = false;
    bool onBattery = false;
};

// Why unattended downloads wait: a combination of constants::UnattendedWait bits.
uint32_t unattendedWaitFor(const SystemConditions& conditions, const DownloadPolicy& policy);
// "the connection is metered", "the computer runs on battery", both joined with " and ";
// empty for WAIT_NONE.
VKString unattendedWaitText(uint32_t reasons);

}  // namespace vks
