#include "service/core/platform/power.h"

#include <utility>

namespace vks {

SuspendTimeResumeDetector::SuspendTimeResumeDetector(std::function<std::int64_t()> suspendedNs,
                                                     std::int64_t toleranceNs)
    : suspendedNs_(std::move(suspendedNs)),
      toleranceNs_(toleranceNs),
      baselineNs_(suspendedNs_()) {}

bool SuspendTimeResumeDetector::resumedSinceLastCheck() {
    const std::int64_t now = suspendedNs_();
    // The baseline moves only on a report, so that small growths cannot hide one another
    // and clock jitter never adds up to a false resume.
    if (now - baselineNs_ > toleranceNs_) {
        baselineNs_ = now;
        return true;
    }
    if (now < baselineNs_) {
        baselineNs_ = now;  // never expected; keeps a later growth measurable
    }
    return false;
}

std::unique_ptr<IResumeDetector> createSystemResumeDetector() {
    return std::make_unique<SuspendTimeResumeDetector>(&systemSuspendedNanoseconds);
}

}  // namespace vks
