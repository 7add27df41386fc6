// Detection of a resume from standby, polled by the scheduler on the worker's passes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vks {

// Answers whether the machine went through standby since the previous question.
// Called from one thread only (the scheduler's); implementations need no lock.
class IResumeDetector {
public:
    virtual ~IResumeDetector() = default;
    // True once per resume: the first call after the machine woke up.
    virtual bool resumedSinceLastCheck() = 0;
};

// Detects a resume from the time the machine spent suspended: a source reports the total
// suspended time in nanoseconds since boot; a growth beyond the tolerance is one resume.
// The tolerance absorbs the jitter of reading two clocks one after the other.
class SuspendTimeResumeDetector : public IResumeDetector {
public:
    static constexpr std::int64_t kDefaultToleranceNs = 500'000'000;  // 0.5 s

    explicit SuspendTimeResumeDetector(std::function<std::int64_t()> suspendedNs,
                                       std::int64_t toleranceNs = kDefaultToleranceNs);
    bool resumedSinceLastCheck() override;

private:
    std::function<std::int64_t()> suspendedNs_;
    std::int64_t toleranceNs_;
    std::int64_t baselineNs_;
};

// Total time the machine has been suspended since boot, in nanoseconds (platform clock pair).
std::int64_t systemSuspendedNanoseconds();

// The detector on the system's own clocks.
std::unique_ptr<IResumeDetector> createSystemResumeDetector();

}  // namespace vks
