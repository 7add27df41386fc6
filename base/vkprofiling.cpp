/*
 * Measures the time between a start and a stop reading of a clock function, which can be passed in
 * or defaults to the platform's monotonic clock. A start stores the label, the threshold and the
 * first reading; the stop takes the second, logs if asked to and returns to the idle state. A
 * second start without a stop simply begins again.
 */
#include "base/vkprofiling.h"

#include "base/platform/logger_platform.h"
#include "base/vklogger.h"

namespace vks {

namespace {
bool systemClock(int64_t& nanoseconds, int& error) {
    return platform::monotonicNanoseconds(nanoseconds, error);
}
}  // namespace

VKProfiler::VKProfiler(Clock clock) : m_clock(clock ? clock : &systemClock) {}

// Leaves label, threshold and frequency alone. It clears m_running, so a failed restart also ends
// a measurement that was under way.
void VKProfiler::reset() {
    m_running = false;
    m_start = 0;
    m_end = 0;
}

void VKProfiler::ProfilingStart(const VKString& label, double thresholdMilliseconds) {
    m_label =
        label.isEmpty() ? VKString(u"<no string provided by caller of ProfilingStart()>") : label;
    m_thresholdMs = thresholdMilliseconds;
    // The clock counts nanoseconds; there is no frequency to ask for.
    if (m_frequency == 0) m_frequency = 1000000000LL;
    int error = 0;
    if (!m_clock(m_start, error)) {
        logf(LOG_WARNING, u"ProfilingStart(), QueryPerformanceCounter() failed, last error 0x%1",
             FmtNumberBasic(static_cast<unsigned>(error), true));
        // Without a start reading any duration would be meaningless.
        reset();
        return;
    }
    m_running = true;
}

double VKProfiler::ProfilingStop(bool log) {
    if (!m_running) {
        vks::log(LOG_WARNING, VKString(u"ProfilingStop() called, but profiling is not running "
                                       u"(did you call ProfilingStart())?"));
        return 0.0;
    }
    int error = 0;
    if (!m_clock(m_end, error)) {
        logf(LOG_WARNING, u"ProfilingStop(), QueryPerformanceCounter() failed, last error 0x%1",
             FmtNumberBasic(static_cast<unsigned>(error), true));
        reset();
        return 0.0;
    }
    // Readings of 1000000000 and 2500000000 give 1.5 seconds, logged in seconds. The threshold is
    // compared in milliseconds; exactly one second is still logged as 1000 ms.
    const double seconds = static_cast<double>(m_end - m_start) / static_cast<double>(m_frequency);
    const double milliseconds = seconds * 1000.0;
    if (log && milliseconds >= m_thresholdMs) {
        if (seconds > 1.0) {
            logf(LOG_WARNING, u"%1 - duration: %2 s", m_label,
                 FmtNumberBasic(seconds, false, false, 0, 3));
        } else {
            logf(LOG_WARNING, u"%1 - duration: %2 ms", m_label,
                 FmtNumberBasic(milliseconds, false, false, 0, 3));
        }
    }
    reset();
    return seconds;
}

}  // namespace vks
