#include <time.h>

#include "service/core/platform/power.h"

namespace vks {

namespace {
std::int64_t toNs(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

// CLOCK_BOOTTIME counts suspended time, CLOCK_MONOTONIC does not: their difference is the
// time spent in standby since boot.
std::int64_t systemSuspendedNanoseconds() {
    timespec mono{};
    timespec boot{};
    if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return 0;
    }
    return toNs(boot) - toNs(mono);
}

}  // namespace vks
