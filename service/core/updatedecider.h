// When the worker runs its periodic update: the daily random time, a resume from standby,
// and every five minutes while the last update failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/core/platform/power.h"

namespace vks {

// A local date and time as the scheduler works with it. dayOfWeek: 0 = Sunday.
struct ScheduleTime {
    int year = 1970;
    int month = 1;
    int dayOfWeek = 4;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Compares date and time down to the millisecond; the day of week takes no part.
int compareScheduleTime(const ScheduleTime& a, const ScheduleTime& b);
// The same local time one calendar day later (month and year ends included).
ScheduleTime addOneDay(const ScheduleTime& t);

// Time sources of the scheduler, injectable so that tests drive dates without sleeping.
class IDeciderClock {
public:
    virtual ~IDeciderClock() = default;
    virtual ScheduleTime localNow() = 0;
    // Millisecond tick count; wraps around like a 32-bit counter.
    virtual std::uint32_t tickCount() = 0;
    // The current time in 100-nanosecond units, used to seed the random draws.
    virtual std::uint64_t seedTicks() = 0;
};

// The local wall clock and the monotonic tick of this machine.
class SystemDeciderClock : public IDeciderClock {
public:
    ScheduleTime localNow() override;
    std::uint32_t tickCount() override;
    std::uint64_t seedTicks() override;
};

// The system clock running ahead by the number of milliseconds written in a file (read at
// every call; a missing or unreadable file counts as 0). Lets a test move the service's
// schedule forward without waiting.
class OffsetDeciderClock : public SystemDeciderClock {
public:
    explicit OffsetDeciderClock(std::string offsetFile);
    ScheduleTime localNow() override;
    std::uint32_t tickCount() override;

private:
    std::int64_t offsetMs() const;
    std::string file_;
};

// The scheduler's clock of the service: the system clock, or an OffsetDeciderClock on the
// file named by VKS_CLOCK_OFFSET_FILE.
std::shared_ptr<IDeciderClock> createSchedulerClock();

// Uniform integer draws for the schedule; reseeded for every schedule computation.
class IScheduleRandom {
public:
    virtual ~IScheduleRandom() = default;
    virtual void seed(std::uint64_t value) = 0;
    // A number from low to high, both included.
    virtual std::uint32_t uniform(std::uint32_t low, std::uint32_t high) = 0;
};

// The 32-bit Mersenne Twister with uniform integer distributions.
class MersenneScheduleRandom : public IScheduleRandom {
public:
    MersenneScheduleRandom();
    ~MersenneScheduleRandom() override;
    void seed(std::uint64_t value) override;
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// The next scheduled time after a reference time: later the same day before 17:00 when the
// reference lies before 16:59:59, otherwise on the following day between 08:00:00 and
// 16:59:59. Milliseconds stay those of the reference.
ScheduleTime computeNextSchedule(const ScheduleTime& reference, IScheduleRandom& random);

class UpdateDecider {
public:
    enum Trigger : int {
        TRIGGER_NONE = 0,
        TRIGGER_PANIC = 1,
        TRIGGER_SCHEDULED = 2,
        TRIGGER_RESUMED = 3,
    };

    static constexpr std::uint32_t kPanicIntervalMs = 300000;

    // Works on the system clock, a Mersenne Twister and the system's resume detection.
    UpdateDecider();
    // Any of the parts may be null: the system's part is used instead.
    UpdateDecider(std::shared_ptr<IDeciderClock> clock, std::shared_ptr<IScheduleRandom> random,
                  std::unique_ptr<IResumeDetector> resume);
    ~UpdateDecider();

    UpdateDecider(const UpdateDecider&) = delete;
    UpdateDecider& operator=(const UpdateDecider&) = delete;

    // Asked on every pass of the worker loop; the answer is a Trigger.
    int decide();
    // Sets or clears the panic flag and runs one decision at once, whose answer is dropped.
    void setPanic(bool panic);
    bool isPanic() const { return panic_; }

    ScheduleTime nextScheduledTime() const { return next_; }

private:
    bool scheduledTimePassed();
    void scheduleFrom(const ScheduleTime& reference);

    std::shared_ptr<IDeciderClock> clock_;
    std::shared_ptr<IScheduleRandom> random_;
    std::unique_ptr<IResumeDetector> resume_;

    std::uint32_t lastPanicTick_ = 0;
    bool firstDecision_ = true;
    bool panic_ = false;
    int pendingTrigger_ = TRIGGER_NONE;
    ScheduleTime next_;
    // Set when a resume was seen; kept until a decision can report it.
    bool resumed_ = false;
};

}  // namespace vks
