#pragma once
// A profiling stopwatch for one thread: ProfilingStart() takes a reading of a monotonic clock,
// ProfilingStop() returns the seconds since then and logs the duration at Warning when it
// reaches the threshold.

#include <cstdint>

#include "base/vkstring.h"

namespace vks {

class VKProfiler {
public:
    // Reads a monotonic clock in nanoseconds; false with an error number when it fails.
    using Clock = bool (*)(int64_t& nanoseconds, int& error);

    // Without a clock the system's monotonic clock is used.
    explicit VKProfiler(Clock clock = nullptr);

    // An empty label is replaced by a text that says so.
    void ProfilingStart(const VKString& label = VKString(), double thresholdMilliseconds = 0.0);
    // The duration in seconds (0 when not running). With `log`, a duration of at least the
    // threshold is logged as "<label> - duration: N.NNN s" above one second, else "... ms".
    // The stopwatch is reset afterwards.
    double ProfilingStop(bool log = true);
    bool isRunning() const { return m_running; }

private:
    void reset();

    VKString m_label;
    bool m_running = false;
    int64_t m_start = 0;
    int64_t m_end = 0;
    int64_t m_frequency = 0;  // clock counts per second
    double m_thresholdMs = 0.0;
    Clock m_clock;
};

}  // namespace vks

using vks::VKProfiler;
