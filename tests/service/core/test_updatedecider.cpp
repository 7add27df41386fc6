/*
 * Checks when an automatic update is due: the calendar arithmetic, the random choice of the next
 * daily time, and the decider that turns clock, panic and resume state into one trigger per call.
 * The decider tests hand in a settable clock, scripted random numbers and a shared resume count,
 * then change these between calls to decide(). Numbers for a new schedule must be queued before
 * the call that finds the old one passed, because an empty queue fails the test. The system clocks
 * cannot be set, so their tests bound the results with neighbouring readings or a small slack.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "service/core/platform/power.h"
#include "service/core/updatedecider.h"
#include "tests/support/fixtures.h"

namespace vks {
namespace {

// Leaves dayOfWeek at its default, so a time built here does not carry the weekday of its date.
ScheduleTime at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    ScheduleTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    return t;
}

// Wall time and tick count are independent fields: moving one leaves the other where it was. A
// test can therefore pass a schedule without advancing the panic interval, and the reverse.
class FakeClock : public IDeciderClock {
public:
    ScheduleTime now;
    std::uint32_t tick = 1000;
    std::uint64_t seed = 42;
    ScheduleTime localNow() override { return now; }
    std::uint32_t tickCount() override { return tick; }
    // Counts up on each call, so two seeds taken from one clock differ; the first is 43.
    std::uint64_t seedTicks() override { return ++seed; }
};

// Hands out prepared numbers and records the ranges asked for.
class ScriptedRandom : public IScheduleRandom {
public:
    std::deque<std::uint32_t> values;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // Seeding is ignored so that the prepared numbers come out in order whatever seed is passed
    // in.
    void seed(std::uint64_t) override {}
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override {
        ranges.emplace_back(low, high);
        // ADD_FAILURE does not stop the test, so a value is still needed; low is inside the
        // requested range. This also makes an unexpected draw visible, which the decider tests use
        // to show that a call drew nothing.
        if (values.empty()) {
            ADD_FAILURE() << "more draws than prepared";
            return low;
        }
        std::uint32_t v = values.front();
        values.pop_front();
        // A prepared number outside the requested range means the script no longer matches the
        // order of draws: hour offset, minute, second.
        EXPECT_GE(v, low);
        EXPECT_LE(v, high);
        return v;
    }
};

// The count is shared with the test, which can add a resume after the detector has been moved into
// the decider. Each true answer uses up one pending resume, so asking is not free of side effects.
class FakeResume : public IResumeDetector {
public:
    explicit FakeResume(std::shared_ptr<int> pending) : pending_(std::move(pending)) {}
    bool resumedSinceLastCheck() override {
        if (*pending_ > 0) {
            --*pending_;
            return true;
        }
        return false;
    }

private:
    std::shared_ptr<int> pending_;
};

// Leaves out milliseconds and the weekday. A computed schedule takes its milliseconds from the
// reference time, and at() sets no weekday, so neither belongs in a comparison with an expected
// time.
bool sameDateTime(const ScheduleTime& a, const ScheduleTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// --- calendar ----------------------------------------------------------------------------------

TEST(ScheduleCalendar, AddOneDayCrossesMonthAndYearEnds) {
    struct Case {
        ScheduleTime from;
        int year, month, day, dayOfWeek;
    };
    // The starting times carry no weekday of their own, so the expected one has to follow from the
    // date. Sunday counts as 0: 16 January 2024 is a Tuesday, hence 2.
    const Case cases[] = {
        {at(2024, 1, 15, 17, 0, 0), 2024, 1, 16, 2},
        {at(2024, 1, 31, 17, 0, 0), 2024, 2, 1, 4},
        {at(2024, 2, 28, 17, 0, 0), 2024, 2, 29, 4},  // leap year
        {at(2024, 2, 29, 17, 0, 0), 2024, 3, 1, 5},
        {at(2023, 2, 28, 17, 0, 0), 2023, 3, 1, 3},   // common year
        {at(2100, 2, 28, 17, 0, 0), 2100, 3, 1, 1},   // century, not leap
        {at(2000, 2, 28, 17, 0, 0), 2000, 2, 29, 2},  // 400-year rule, leap
        {at(2024, 4, 30, 17, 0, 0), 2024, 5, 1, 3},
        {at(2024, 12, 31, 23, 59, 59), 2025, 1, 1, 3},
        {at(1969, 12, 31, 12, 0, 0), 1970, 1, 1, 4},
    };
    for (const Case& c : cases) {
        const ScheduleTime r = addOneDay(c.from);
        EXPECT_EQ(r.year, c.year) << c.from.year << "-" << c.from.month << "-" << c.from.day;
        EXPECT_EQ(r.month, c.month) << c.from.year << "-" << c.from.month << "-" << c.from.day;
        EXPECT_EQ(r.day, c.day) << c.from.year << "-" << c.from.month << "-" << c.from.day;
        EXPECT_EQ(r.dayOfWeek, c.dayOfWeek)
            << c.from.year << "-" << c.from.month << "-" << c.from.day;
        // The time of day must survive the change of date, including 23:59:59 on the last day of a
        // year.
        EXPECT_EQ(r.hour, c.from.hour);
        EXPECT_EQ(r.minute, c.from.minute);
        EXPECT_EQ(r.second, c.from.second);
    }
}

TEST(ScheduleCalendar, CompareIgnoresDayOfWeekButNotMilliseconds) {
    ScheduleTime a = at(2024, 5, 6, 10, 0, 0, 5);
    ScheduleTime b = a;
    b.dayOfWeek = 6;
    EXPECT_EQ(compareScheduleTime(a, b), 0);
    // 5 ms against 6 ms decides the order once all larger fields are equal.
    b.millisecond = 6;
    EXPECT_LT(compareScheduleTime(a, b), 0);
    EXPECT_GT(compareScheduleTime(at(2025, 1, 1, 0, 0, 0), at(2024, 12, 31, 23, 59, 59)), 0);
}

// --- next schedule -----------------------------------------------------------------------------

TEST(NextSchedule, StartAt165930StaysTodayAtHour16AndAfterTheStart) {
    // The result keeps the 250 ms of the start, so second 30 would equal the start and not follow
    // it. Only seconds 31 to 59 of minute 59 remain.
    const ScheduleTime ref = at(2024, 6, 3, 16, 59, 30, 250);
    MersenneScheduleRandom random;
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        // Seeding from the loop counter gives each round its own number sequence and keeps the run
        // repeatable.
        random.seed(seed);
        const ScheduleTime next = computeNextSchedule(ref, random);
        EXPECT_EQ(next.day, 3);
        EXPECT_EQ(next.hour, 16);
        EXPECT_EQ(next.minute, 59);
        EXPECT_GT(next.second, 30);
        EXPECT_EQ(next.millisecond, 250);
    }
}

TEST(NextSchedule, EarlierDrawsAreRejectedAndDrawnAgain) {
    ScriptedRandom random;
    // hour offset 0, 16:10:00 is too early; then 16:59:29 (too early), then 16:59:31.
    random.values = {0, 10, 0, 0, 59, 29, 0, 59, 31};
    const ScheduleTime next = computeNextSchedule(at(2024, 6, 3, 16, 59, 30), random);
    EXPECT_TRUE(sameDateTime(next, at(2024, 6, 3, 16, 59, 31)));
    EXPECT_TRUE(random.values.empty());
    // Three attempts of three draws each: a rejected time is thrown away whole and the hour is
    // drawn again too, even when only one hour is possible.
    ASSERT_EQ(random.ranges.size(), 9u);
    EXPECT_EQ(random.ranges[0], std::make_pair(0u, 0u));  // only hour 16 is possible
    EXPECT_EQ(random.ranges[1], std::make_pair(0u, 59u));
    EXPECT_EQ(random.ranges[2], std::make_pair(0u, 59u));
}

TEST(NextSchedule, MorningStartDrawsHourFromNowTo16) {
    ScriptedRandom random;
    // The first number is an offset from the current hour, not an hour: 10 + 6 = 16. Its upper
    // limit is 16 - 10 = 6, which keeps a schedule for today before 17:00.
    random.values = {6, 0, 0};
    const ScheduleTime next = computeNextSchedule(at(2024, 6, 3, 10, 0, 0), random);
    EXPECT_TRUE(sameDateTime(next, at(2024, 6, 3, 16, 0, 0)));
    EXPECT_EQ(random.ranges[0], std::make_pair(0u, 6u));
}

TEST(NextSchedule, From17OnItIsTomorrowBetween0800And165959) {
    const ScheduleTime refs[] = {at(2024, 6, 3, 17, 0, 0), at(2024, 6, 3, 23, 59, 59),
                                 at(2024, 6, 30, 18, 30, 0), at(2024, 12, 31, 20, 0, 0),
                                 // no whole second is left before 17:00
                                 at(2024, 6, 3, 16, 59, 59, 999)};
    const ScheduleTime tomorrow[] = {at(2024, 6, 4, 0, 0, 0), at(2024, 6, 4, 0, 0, 0),
                                     at(2024, 7, 1, 0, 0, 0), at(2025, 1, 1, 0, 0, 0),
                                     at(2024, 6, 4, 0, 0, 0)};
    MersenneScheduleRandom random;
    for (std::size_t i = 0; i < std::size(refs); ++i) {
        for (std::uint64_t seed = 0; seed < 200; ++seed) {
            // i stays below 5, far less than the factor 7919, so no two combinations of reference
            // time and round share a seed.
            random.seed(seed * 7919 + i);
            const ScheduleTime next = computeNextSchedule(refs[i], random);
            EXPECT_EQ(next.year, tomorrow[i].year) << i;
            EXPECT_EQ(next.month, tomorrow[i].month) << i;
            EXPECT_EQ(next.day, tomorrow[i].day) << i;
            EXPECT_GE(next.hour, 8) << i;
            EXPECT_LE(next.hour, 16) << i;
            EXPECT_GE(next.minute, 0);
            EXPECT_LE(next.minute, 59);
            EXPECT_GE(next.second, 0);
            EXPECT_LE(next.second, 59);
        }
    }
}

TEST(NextSchedule, DrawsCoverTheWholeDailyWindow) {
    // The window must be reachable at both ends: 08:00:00 and 16:59:59.
    ScriptedRandom low;
    // For tomorrow the hour offset counts from 8, not from the current hour: 8 + 0 = 8 here and 8
    // + 8 = 16 in the upper case below.
    low.values = {0, 0, 0};
    EXPECT_TRUE(
        sameDateTime(computeNextSchedule(at(2024, 6, 3, 17, 0, 0), low), at(2024, 6, 4, 8, 0, 0)));
    EXPECT_EQ(low.ranges[0], std::make_pair(0u, 8u));
    ScriptedRandom high;
    high.values = {8, 59, 59};
    EXPECT_TRUE(sameDateTime(computeNextSchedule(at(2024, 6, 3, 17, 0, 0), high),
                             at(2024, 6, 4, 16, 59, 59)));
}

// --- decider -----------------------------------------------------------------------------------

struct DeciderParts {
    // The parts are shared with the decider, so a test can change time, numbers and pending
    // resumes after construction. One resume count serves the detector that make() creates.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::shared_ptr<int> resumes = std::make_shared<int>(0);

    // The clock and the numbers must be in place before the decider is built, since its
    // constructor already draws the first schedule from them. The three draws are hour offset,
    // minute and second, so {4, 30, 15} from 10:00:00 gives 14:30:15.
    std::unique_ptr<UpdateDecider> make(const ScheduleTime& start,
                                        std::initializer_list<std::uint32_t> draws) {
        clock->now = start;
        random->values.insert(random->values.end(), draws);
        return std::make_unique<UpdateDecider>(clock, random,
                                               std::make_unique<FakeResume>(resumes));
    }
};

TEST(UpdateDecider, ScheduledTimeTriggersOnceThenMovesToTheNextDay) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {4, 30, 15});  // 14:30:15 today
    EXPECT_TRUE(sameDateTime(decider->nextScheduledTime(), at(2024, 6, 3, 14, 30, 15)));
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);

    p.clock->now = at(2024, 6, 3, 14, 30, 15, 900);  // equal to the second: not passed yet
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);

    // One full second later the schedule counts as passed. The same call that reports it also
    // draws its successor, so the three numbers have to be queued first.
    p.clock->now = at(2024, 6, 3, 14, 30, 16);
    p.random->values = {1, 2, 3};  // tomorrow 09:02:03
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_SCHEDULED);
    EXPECT_TRUE(sameDateTime(decider->nextScheduledTime(), at(2024, 6, 4, 9, 2, 3)));
    EXPECT_EQ(p.random->ranges.back(), std::make_pair(0u, 59u));
    // The third draw from the end is the hour offset. Its range 0 to 8 shows that the window of
    // tomorrow was used; counting from the current hour 14 would have given 0 to 2.
    EXPECT_EQ(p.random->ranges[p.random->ranges.size() - 3], std::make_pair(0u, 8u));

    // The clock still reads 14:30:16, but the schedule now lies tomorrow, so the passed time is
    // not reported twice.
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
    p.clock->now = at(2024, 6, 4, 9, 2, 3);
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
}

TEST(UpdateDecider, AnUpdateAtNineStillSchedulesTheNextOneTomorrow) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 8, 59, 0), {0, 59, 30});  // 08:59:30
    // Today's window is open until 17:00, yet the new time must fall on the next day. Otherwise
    // one day could bring several scheduled updates.
    p.clock->now = at(2024, 6, 3, 9, 0, 0);
    p.random->values = {0, 0, 0};
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_SCHEDULED);
    EXPECT_TRUE(sameDateTime(decider->nextScheduledTime(), at(2024, 6, 4, 8, 0, 0)));
}

TEST(UpdateDecider, NextScheduleCrossesMonthAndYearEnds) {
    struct Case {
        // start is the clock reading at construction, passed the reading at the deciding call, and
        // expected the schedule drawn there.
        ScheduleTime start, passed, expected;
    };
    const Case cases[] = {
        {at(2024, 1, 31, 15, 0, 0), at(2024, 1, 31, 16, 0, 1), at(2024, 2, 1, 12, 10, 20)},
        {at(2023, 2, 28, 15, 0, 0), at(2023, 2, 28, 16, 0, 1), at(2023, 3, 1, 12, 10, 20)},
        {at(2024, 12, 31, 15, 0, 0), at(2024, 12, 31, 16, 0, 1), at(2025, 1, 1, 12, 10, 20)},
        // The schedule passed while the machine was off: the next day counts from now.
        {at(2024, 3, 30, 15, 0, 0), at(2024, 4, 2, 7, 0, 0), at(2024, 4, 3, 12, 10, 20)},
    };
    for (const Case& c : cases) {
        DeciderParts p;
        auto decider = p.make(c.start, {1, 0, 0});  // 16:00:00 on the start day
        p.clock->now = c.passed;
        // 8 + 4 gives hour 12, so each case expects 12:10:20. In the last case the clock reads
        // 07:00 on 2 April, before that day's window opens, and the result is still 3 April.
        p.random->values = {4, 10, 20};
        EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_SCHEDULED);
        EXPECT_TRUE(sameDateTime(decider->nextScheduledTime(), c.expected))
            << c.expected.year << "-" << c.expected.month << "-" << c.expected.day;
    }
}

TEST(UpdateDecider, PanicTriggersEveryFiveMinutesFromTheFirstDecision) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {6, 59, 59});  // 16:59:59, out of the way
    // The tick is set before setPanic() because that call makes a decision itself and takes this
    // value as the start of the interval.
    p.clock->tick = 50'000;
    decider->setPanic(true);  // the first decision: the panic interval starts here
    EXPECT_TRUE(decider->isPanic());

    // One millisecond short of five minutes, which is 5 * 60 * 1000 = 300,000 ms.
    p.clock->tick = 50'000 + 299'999;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
    p.clock->tick = 50'000 + 300'000;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_PANIC);
    // Reporting the panic restarts the interval, so a second call at the same tick finds nothing
    // due. The next one is due 300,000 ms after this report.
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
    p.clock->tick = 50'000 + 599'999;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
    p.clock->tick = 50'000 + 600'000;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_PANIC);

    decider->setPanic(false);
    EXPECT_FALSE(decider->isPanic());
    // Twice the interval has gone by since the last report, so only the cleared panic state keeps
    // this call silent.
    p.clock->tick = 50'000 + 1'200'000;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
}

TEST(UpdateDecider, PanicTriggersAtOnceWhenTheTickCounterWrapped) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {6, 59, 59});
    p.clock->tick = 0xFFFFFF00u;
    decider->setPanic(true);
    // From 0xFFFFFF00 to 0x10 the unsigned difference is 0x110, only 272 ms. The trigger therefore
    // comes from the tick being smaller than the remembered one, not from the interval having
    // elapsed.
    p.clock->tick = 0x10;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_PANIC);
    // The wrapped tick is the new start of the interval, so 16 ms later nothing is due.
    p.clock->tick = 0x20;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
}

TEST(UpdateDecider, PanicTakesPrecedenceAndTheScheduleFollowsOnTheNextPass) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {0, 1, 0});  // 10:01:00
    decider->setPanic(true);
    p.clock->tick += 300'000;
    p.clock->now = at(2024, 6, 3, 10, 5, 0);
    // No numbers are queued here, so a draw would fail the test: the panic pass must leave the
    // passed schedule of 10:01:00 untouched. It is replaced only in the next pass, which reports
    // it.
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_PANIC);
    p.random->values = {0, 0, 0};
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_SCHEDULED);
}

TEST(UpdateDecider, ResumeIsReportedOnceAndWaitsBehindOtherTriggers) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {6, 59, 59});
    *p.resumes = 1;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_RESUMED);
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);

    // A resume seen in the same pass as the schedule is reported on the next pass.
    p.clock->now = at(2024, 6, 3, 17, 0, 0);
    // 17:00:00 is past the schedule of 16:59:59, and the three numbers supply its successor for
    // tomorrow.
    p.random->values = {0, 0, 0};
    *p.resumes = 1;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_SCHEDULED);
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_RESUMED);
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);

    // Likewise behind a panic trigger.
    decider->setPanic(true);
    // The tick has stood at 1000 until here, so the full interval passes in this one step,
    // whichever earlier call started it.
    p.clock->tick += 300'000;
    *p.resumes = 1;
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_PANIC);
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_RESUMED);
}

TEST(UpdateDecider, ResumeDuringALongUpdateIsReportedOnTheNextDecision) {
    // While the worker runs a long update nobody asks the decider; the detector keeps the
    // resume and the first decision afterwards reports it.
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {6, 59, 59});
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
    *p.resumes = 1;
    // The clock moves on but stays before 16:59:59 and panic is off, so no other trigger can hide
    // the resume.
    p.clock->now = at(2024, 6, 3, 10, 30, 0);
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_RESUMED);
}

TEST(UpdateDecider, ClearingPanicAtThePassedScheduleAdvancesItWithoutReporting) {
    DeciderParts p;
    auto decider = p.make(at(2024, 6, 3, 10, 0, 0), {2, 0, 0});  // 12:00:00
    decider->setPanic(true);
    p.clock->now = at(2024, 6, 3, 12, 0, 1);
    p.random->values = {3, 3, 3};
    // setPanic() runs a decision and drops its result. The passed schedule is replaced by tomorrow
    // at 8 + 3 = 11, 11:03:03, and its trigger is lost, which is why the decide() below returns
    // none.
    decider->setPanic(false);
    EXPECT_TRUE(sameDateTime(decider->nextScheduledTime(), at(2024, 6, 4, 11, 3, 3)));
    EXPECT_EQ(decider->decide(), UpdateDecider::TRIGGER_NONE);
}

// Milliseconds since 1970 of a local time in a zone `offsetSeconds` east of UTC.
std::int64_t epochMs(const ScheduleTime& t, int offsetSeconds) {
    // Zeroed first, so fields not set below hold no stray values. tm counts years from 1900 and
    // months from 0.
    tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    // timegm reads the fields as if they were UTC, which puts the result ahead by the offset.
    // Example: 05:30:00 on 1 January 1970 at offset 19800 gives 19800 - 19800 = 0.
    return (static_cast<std::int64_t>(timegm(&fields)) - offsetSeconds) * 1000 + t.millisecond;
}

// unitsPerSecond must divide 1,000,000,000 evenly and not exceed it; a larger value would make the
// divisor zero. With 1000 the nanoseconds are divided by 1,000,000, with 10,000,000 by 100.
std::int64_t sinceEpoch(std::chrono::system_clock::time_point p, std::int64_t unitsPerSecond) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_since_epoch()).count() /
           (1'000'000'000 / unitsPerSecond);
}

TEST(UpdateDecider, SystemClockReadsLocalTimeAndTicks) {
    // Five and a half hours east of UTC, without daylight saving: month, day and weekday
    // all depend on the offset near midnight.
    const testing_support::ScopedTimeZone zone("VKS-5:30");
    const int offset = 5 * 3600 + 30 * 60;
    SystemDeciderClock clock;
    using std::chrono::steady_clock;
    using std::chrono::system_clock;
    // The readings before and after enclose the three calls, so the checks need no guess about how
    // long the calls take.
    const auto wallBefore = system_clock::now();
    const auto tickBefore = steady_clock::now();
    const ScheduleTime now = clock.localNow();
    const std::uint64_t seed = clock.seedTicks();
    const std::uint32_t tick = clock.tickCount();
    const auto tickAfter = steady_clock::now();
    const auto wallAfter = system_clock::now();

    const std::int64_t ms = epochMs(now, offset);
    EXPECT_GE(ms, sinceEpoch(wallBefore, 1000));
    EXPECT_LE(ms, sinceEpoch(wallAfter, 1000));
    // Adding the offset back lets gmtime_r yield the local weekday without consulting the time
    // zone that is under test.
    const time_t seconds = static_cast<time_t>(ms / 1000 + offset);
    tm utcFields{};
    gmtime_r(&seconds, &utcFields);
    EXPECT_EQ(now.dayOfWeek, utcFields.tm_wday);

    // seedTicks: 100-nanosecond units of the wall clock.
    EXPECT_GE(static_cast<std::int64_t>(seed), sinceEpoch(wallBefore, 10'000'000));
    EXPECT_LE(static_cast<std::int64_t>(seed), sinceEpoch(wallAfter, 10'000'000));
    // tickCount: milliseconds of the monotonic clock, wrapping at 32 bits.
    auto tickMs = [](steady_clock::time_point p) {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(p.time_since_epoch()).count());
    };
    // Both sides are distances from tickBefore in 32-bit unsigned arithmetic. They stay correct if
    // the counter wraps between the readings, where comparing the ticks directly would fail.
    EXPECT_LE(static_cast<std::uint32_t>(tick - tickMs(tickBefore)),
              static_cast<std::uint32_t>(tickMs(tickAfter) - tickMs(tickBefore)));
}

TEST(UpdateDecider, DefaultPartsScheduleFromTheSystemClock) {
    SystemDeciderClock clock;
    const ScheduleTime before = clock.localNow();
    UpdateDecider decider;
    const ScheduleTime next = decider.nextScheduledTime();
    EXPECT_GT(compareScheduleTime(next, before), 0);
    // The exact time is random here, so only its limits can be checked: after the reading taken
    // before construction, and no later than the end of tomorrow's window.
    ScheduleTime latest = addOneDay(before);
    latest.hour = 16;
    latest.minute = 59;
    latest.second = 59;
    latest.millisecond = 999;
    EXPECT_LE(compareScheduleTime(next, latest), 0);
    EXPECT_LE(next.hour, 16);
    EXPECT_FALSE(decider.isPanic());
}

// --- resume detection --------------------------------------------------------------------------

TEST(ResumeDetector, GrowthOfSuspendedTimeBeyondToleranceIsOneResume) {
    // Seven seconds of earlier standby are the baseline. The first check must not report them,
    // since they came before the detector was watching.
    auto suspended = std::make_shared<std::int64_t>(7'000'000'000);
    SuspendTimeResumeDetector detector([suspended] { return *suspended; }, 500'000'000);
    EXPECT_FALSE(detector.resumedSinceLastCheck());
    *suspended += 400'000'000;  // jitter, below the tolerance
    EXPECT_FALSE(detector.resumedSinceLastCheck());
    *suspended += 60'000'000'000;  // one minute of standby
    EXPECT_TRUE(detector.resumedSinceLastCheck());
    EXPECT_FALSE(detector.resumedSinceLastCheck());
    *suspended += 2'000'000'000;
    // A report moves the baseline to the current total, so this growth counts as 2 s and exceeds
    // the 0.5 s tolerance on its own.
    EXPECT_TRUE(detector.resumedSinceLastCheck());
    EXPECT_FALSE(detector.resumedSinceLastCheck());
}

TEST(ResumeDetector, SmallGrowthsAddUpAgainstTheLastReport) {
    auto suspended = std::make_shared<std::int64_t>(0);
    SuspendTimeResumeDetector detector([suspended] { return *suspended; }, 500'000'000);
    *suspended += 300'000'000;
    EXPECT_FALSE(detector.resumedSinceLastCheck());
    *suspended += 300'000'000;
    // A check that reports nothing leaves the baseline alone: 0.3 s + 0.3 s = 0.6 s since the
    // start, above 0.5 s. Neither step would be enough by itself.
    EXPECT_TRUE(detector.resumedSinceLastCheck());
}

// Nanoseconds in one signed 64-bit number, so readings of different clocks can be subtracted and
// the difference may be negative.
std::int64_t clockNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The suspended time is the boot-time clock minus the monotonic one. Readings of the two
// clocks around the call bound it from both sides, whatever the machine's standby history;
// and reading the monotonic clock first keeps it from going below zero on a machine that
// never slept.
TEST(ResumeDetector, SystemSuspendedTimeLiesBetweenReadingsOfTheClockPair) {
    for (int round = 0; round < 100; ++round) {
        const std::int64_t monoBefore = clockNs(CLOCK_MONOTONIC);
        const std::int64_t bootBefore = clockNs(CLOCK_BOOTTIME);
        const std::int64_t suspended = systemSuspendedNanoseconds();
        const std::int64_t monoAfter = clockNs(CLOCK_MONOTONIC);
        const std::int64_t bootAfter = clockNs(CLOCK_BOOTTIME);
        ASSERT_GE(suspended, 0) << "round " << round;
        // The call reads boot time no earlier than bootBefore and monotonic time no later than
        // monoAfter, so their difference cannot be smaller than this. The upper limit pairs the
        // latest boot reading with the earliest monotonic one.
        ASSERT_GE(suspended, bootBefore - monoAfter) << "round " << round;
        ASSERT_LE(suspended, bootAfter - monoBefore) << "round " << round;
    }
}

}  // namespace
}  // namespace vks

namespace vks {
namespace {

TEST(OffsetDeciderClock, RunsAheadByTheMillisecondsInItsFile) {
    testing_support::TempDir dir("vks-clock");
    const std::string file = dir / "offset";
    // Built before the file exists. The same object is used throughout, so the later checks also
    // show that a changed file takes effect without a new clock.
    OffsetDeciderClock clock(file);
    SystemDeciderClock system;
    // Without a file it is the system clock.
    EXPECT_LE(clock.tickCount() - system.tickCount() + 5u, 10u);
    { std::ofstream(file) << "86400000\n"; }  // one day ahead
    // 24 * 3600 * 1000 = 86,400,000 ms. Unsigned subtraction gives the right lead even if one of
    // the two tick counts has wrapped.
    const std::uint32_t ahead = clock.tickCount() - system.tickCount();
    // The two clocks are read one after the other, so 5 ms of slack is allowed on either side.
    EXPECT_GE(ahead, 86400000u - 5u);
    EXPECT_LE(ahead, 86400000u + 5u);
    const ScheduleTime now = system.localNow();
    const ScheduleTime later = clock.localNow();
    const ScheduleTime tomorrow = addOneDay(now);
    // The offset has to move the wall time as well as the tick count, including across the end of
    // a month.
    EXPECT_EQ(later.day, tomorrow.day);
    EXPECT_EQ(later.month, tomorrow.month);
    { std::ofstream(file) << "not a number\n"; }
    // Unreadable content counts as no offset. Adding 5 before comparing with 10 accepts
    // differences from -5 to +5: a difference of -3 wraps to a huge unsigned value, and adding 5
    // brings it back to 2.
    EXPECT_LE(clock.tickCount() - system.tickCount() + 5u, 10u);
}

}  // namespace
}  // namespace vks
