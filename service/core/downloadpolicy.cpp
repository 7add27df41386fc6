/*
 * Turns registry settings into the limits that downloads obey. load() starts from the defaults and
 * overwrites only what it can read; unattendedWaitFor() checks that policy against the machine's
 * conditions and returns reason bits, which unattendedWaitText() puts into words. No state is kept
 * between calls.
 */
#include "service/core/downloadpolicy.h"

#include "base/vkconstants.h"
#include "base/vkregistry.h"

namespace vks {

namespace c = vks::constants;

DownloadPolicy DownloadPolicy::load() {
    DownloadPolicy policy;
    VKRegistry key;
    key.setAccessMask(KEY_READ);
    if (!key.open(c::kMainKey)) return policy;
    uint32_t value = 0;
    if (key.tryReadDWORD(c::kValueWaitOnMetered, value)) policy.waitOnMetered = value != 0;
    if (key.tryReadDWORD(c::kValueWaitOnBattery, value)) policy.waitOnBattery = value != 0;
    if (key.tryReadDWORD(c::kValueMaxDownloadKiBps, value)) policy.maxDownloadKiBps = value;
    if (key.tryReadDWORD(c::kValueLimitUserDownloads, value))
        policy.limitUserDownloads = value != 0;
    return policy;
}

uint64_t DownloadPolicy::byteRateFor(bool unattended) const {
    if (!unattended && !limitUserDownloads) return 0;
    // Widened before multiplying: 4194304 KiB is 2^32 bytes, which would wrap to 0 in 32 bits and
    // read as no limit.
    return static_cast<uint64_t>(maxDownloadKiBps) * 1024;
}

uint32_t unattendedWaitFor(const SystemConditions& conditions, const DownloadPolicy& policy) {
    uint32_t reasons = c::WAIT_NONE;
    if (conditions.metered && policy.waitOnMetered) reasons |= c::WAIT_METERED;
    if (conditions.onBattery && policy.waitOnBattery) reasons |= c::WAIT_ON_BATTERY;
    return reasons;
}

VKString unattendedWaitText(uint32_t reasons) {
    VKString text;
    if (reasons & c::WAIT_METERED) text += u"the connection is metered";
    if (reasons & c::WAIT_ON_BATTERY) {
        // Still empty when battery is the only reason.
        if (!text.isEmpty()) text += u" and ";
        text += u"the computer runs on battery";
    }
    return text;
}

}  // namespace vks
