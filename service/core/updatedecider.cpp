/*
 * Decides when an update is due. The caller polls decide, which answers with one trigger or none:
 * panic, a pending trigger, the scheduled time or a resume from standby, in that order of
 * precedence. The scheduled time is drawn at random before 17:00 and drawn afresh for the
 * following day once it has passed. Local time drives the schedule, while the tick count paces the
 * panic triggers. The methods take no lock.
 */
#include "service/core/updatedecider.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <tuple>

#include "base/vklogger.h"

namespace vks {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day falls at its end: January and February
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 wraps in unsigned arithmetic and still gives 0 for March. For 1970-01-01 y is
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverts daysFromCivil with the same March-based year. Day 0 gives era 4, yoe 369, doy 306 and mp
// 10, hence day 1, month 1 and, as January belongs to the next civil year, 1970.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

int dayOfWeekFromDays(std::int64_t z) {
    // 1970-01-01 was a Thursday (4).
    int w = static_cast<int>((z + 4) % 7);
    // The remainder keeps the sign of its left side: day -5 gives -1, which becomes 6, a Saturday.
    return w < 0 ? w + 7 : w;
}

// Leaves out the milliseconds, so scheduledTimePassed compares whole seconds.
auto dateTimeTuple(const ScheduleTime& t) {
    return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

// The day of the week takes no part, since the date already fixes it.
int compareScheduleTime(const ScheduleTime& a, const ScheduleTime& b) {
    const auto ta =
        std::make_tuple(a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond);
    const auto tb =
        std::make_tuple(b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond);
    if (ta < tb) return -1;
    if (tb < ta) return 1;
    return 0;
}

// Goes through the day count, so month ends, year ends and leap days need no special case:
// 2024-02-28 becomes 2024-02-29. The time of day stays.
ScheduleTime addOneDay(const ScheduleTime& t) {
    ScheduleTime r = t;
    const std::int64_t days =
        daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) + 1;
    civilFromDays(days, r.year, r.month, r.day);
    r.dayOfWeek = dayOfWeekFromDays(days);
    return r;
}

// --- clock -----------------------------------------------------------------------------------

namespace {

ScheduleTime localTimeOf(const timespec& ts) {
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    ScheduleTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.dayOfWeek = local.tm_wday;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    // A leap second reads as the last second of its minute.
    t.second = local.tm_sec > 59 ? 59 : local.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
    return t;
}

}  // namespace

ScheduleTime SystemDeciderClock::localNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return localTimeOf(ts);
}

std::uint32_t SystemDeciderClock::tickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Cut to 32 bits, so the count wraps to 0 after about 49.7 days.
    return static_cast<std::uint32_t>(ms.count());
}

std::uint64_t SystemDeciderClock::seedTicks() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(ns.count()) / 100;
}

OffsetDeciderClock::OffsetDeciderClock(std::string offsetFile) : file_(std::move(offsetFile)) {}

// Read again on each call, so a change to the file takes effect at the next query. A missing file
// or text that is no number gives 0.
std::int64_t OffsetDeciderClock::offsetMs() const {
    std::ifstream in(file_);
    std::int64_t offset = 0;
    if (!(in >> offset)) return 0;
    return offset;
}

ScheduleTime OffsetDeciderClock::localNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t ms = static_cast<std::int64_t>(ts.tv_nsec / 1'000'000) + offsetMs();
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    std::int64_t rest = ms % 1000;
    // A negative remainder borrows a second, as tv_nsec must not be negative: 200 ms with an
    // offset of -1500 is -1300, so -1 s and -300 ms become -2 s and 700 ms.
    if (rest < 0) {
        rest += 1000;
        ts.tv_sec -= 1;
    }
    ts.tv_nsec = static_cast<long>(rest * 1'000'000);
    return localTimeOf(ts);
}

std::uint32_t OffsetDeciderClock::tickCount() {
    // A negative offset converts modulo 2^32, so the unsigned addition moves the tick back.
    return SystemDeciderClock::tickCount() + static_cast<std::uint32_t>(offsetMs());
}

std::shared_ptr<IDeciderClock> createSchedulerClock() {
    const char* file = std::getenv("VKS_CLOCK_OFFSET_FILE");
    if (file == nullptr || *file == '\0') return std::make_shared<SystemDeciderClock>();
    return std::make_shared<OffsetDeciderClock>(file);
}

// --- random ----------------------------------------------------------------------------------

struct MersenneScheduleRandom::Engine {
    std::mt19937 generator;
};

MersenneScheduleRandom::MersenneScheduleRandom() : engine_(std::make_unique<Engine>()) {}
MersenneScheduleRandom::~MersenneScheduleRandom() = default;

void MersenneScheduleRandom::seed(std::uint64_t value) {
    std::seed_seq seq{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
    engine_->generator.seed(seq);
}

std::uint32_t MersenneScheduleRandom::uniform(std::uint32_t low, std::uint32_t high) {
    std::uniform_int_distribution<std::uint32_t> dist(low, high);
    return dist(engine_->generator);
}

// --- schedule --------------------------------------------------------------------------------

ScheduleTime computeNextSchedule(const ScheduleTime& reference, IScheduleRandom& random) {
    // At 16:59:59 no whole second before 17:00 lies later today: without this the draws
    // below could never produce a later time.
    const bool timeLeftToday =
        reference.hour < 16 ||
        (reference.hour == 16 && (reference.minute < 59 || reference.second < 59));
    ScheduleTime candidate = reference;
    // Draws until the result lies after the reference. From 15:30:00 the hour is 15 or 16; 15:10
    // is thrown away and drawn again, while a time from 16:00 on is accepted.
    for (;;) {
        if (timeLeftToday) {
            candidate = reference;
            candidate.hour =
                reference.hour + static_cast<int>(random.uniform(
                                     0, static_cast<std::uint32_t>(16 - reference.hour)));
        } else {
            // A time on a later day is after the reference, so this branch ends on its first pass,
            // with an hour from 8 to 16.
            candidate = addOneDay(candidate);
            candidate.hour = 8 + static_cast<int>(random.uniform(0, 8));
        }
        candidate.minute = static_cast<int>(random.uniform(0, 59));
        candidate.second = static_cast<int>(random.uniform(0, 59));
        candidate.millisecond = reference.millisecond;
        if (compareScheduleTime(candidate, reference) > 0) {
            return candidate;
        }
    }
}

// --- decider ---------------------------------------------------------------------------------

UpdateDecider::UpdateDecider() : UpdateDecider(nullptr, nullptr, nullptr) {}

// Null arguments select the system clock, the Mersenne generator and the system's resume detector.
// The body draws the first schedule, so clock_ and random_ must be set by then.
UpdateDecider::UpdateDecider(std::shared_ptr<IDeciderClock> clock,
                             std::shared_ptr<IScheduleRandom> random,
                             std::unique_ptr<IResumeDetector> resume)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemDeciderClock>()),
      random_(random ? std::move(random) : std::make_shared<MersenneScheduleRandom>()),
      resume_(resume ? std::move(resume) : createSystemResumeDetector()) {
    scheduleFrom(clock_->localNow());
    logf(LOG_DEBUG_FINE, u"Possible download scheduled at: %1:%2:%3", next_.hour, next_.minute,
         next_.second);
}

UpdateDecider::~UpdateDecider() = default;

void UpdateDecider::scheduleFrom(const ScheduleTime& reference) {
    random_->seed(clock_->seedTicks());
    next_ = computeNextSchedule(reference, *random_);
}

bool UpdateDecider::scheduledTimePassed() {
    ScheduleTime now = clock_->localNow();
    // The scheduled second itself does not count as passed; the trigger comes in a later second.
    if (dateTimeTuple(next_) >= dateTimeTuple(now)) {
        return false;
    }
    logf(LOG_DEBUG_MIDDLE,
         u"Update including downloads was scheduled at: %1.%2.%3 %4:%5:%6 | Proceeding with the "
         u"update now",
         next_.year, next_.month, next_.day, next_.hour, next_.minute, next_.second);
    // From 17:00 on the next schedule always falls on the following day.
    now.hour = 17;
    scheduleFrom(now);
    logf(LOG_DEBUG_FINE, u"next Possible download scheduled at: %1.%2.%3 %4:%5:%6", next_.year,
         next_.month, next_.day, next_.hour, next_.minute, next_.second);
    return true;
}

int UpdateDecider::decide() {
    // Kept in resumed_ because the detector reports a resume once; if another trigger wins this
    // time, a later call can still return TRIGGER_RESUMED.
    if (resume_->resumedSinceLastCheck()) {
        resumed_ = true;
    }
    const std::uint32_t tick = clock_->tickCount();
    // The first call starts the panic interval, so panic gives no trigger on that call.
    if (firstDecision_) {
        firstDecision_ = false;
        lastPanicTick_ = tick;
    }
    int trigger = pendingTrigger_;
    // A tick below the last one, after a wrap or a clock offset set back, triggers at once instead
    // of waiting for the interval.
    if (panic_ && (tick - lastPanicTick_ >= kPanicIntervalMs || tick < lastPanicTick_)) {
        trigger = TRIGGER_PANIC;
        lastPanicTick_ = tick;
        logf(LOG_DEBUG_RAW, u"UpdateDecider - Update now! Reason: PANIC!!!");
    }
    // Not evaluated when a trigger is already set, so a passed schedule stays in next_ and
    // triggers on a later call.
    if (trigger == TRIGGER_NONE && scheduledTimePassed()) {
        trigger = TRIGGER_SCHEDULED;
        logf(LOG_DEBUG_RAW, u"UpdateDecider - Update now! Reason: Some time has passed.");
    }
    if (trigger == TRIGGER_NONE && resumed_) {
        trigger = TRIGGER_RESUMED;
        resumed_ = false;
        logf(LOG_DEBUG_RAW, u"UpdateDecider - Update now! Reason: System resumed");
    }
    pendingTrigger_ = TRIGGER_NONE;
    return trigger;
}

void UpdateDecider::setPanic(bool panic) {
    panic_ = panic;
    (void)decide();
}

}  // namespace vks
