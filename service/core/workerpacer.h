// The rhythm of the service's worker loop: which signals a pass sends to the GUIs and how long
// the loop may sleep afterwards. While jobs are active the loop runs every 25 ms and tells the
// GUIs on every pass, and keeps telling them for 3000 ms after the last job ended; a Heartbeat
// goes out every 2000 ms. An idle loop sleeps until the next Heartbeat, but at most a second
// (the scheduler looks for a resume from standby at least that often); anything that brings
// work wakes it earlier.
#pragma once

#include <cstdint>

#include "base/vksysinfo.h"

namespace vks {

class WorkerPacer {
public:
    static constexpr uint32_t kActivePeriodMs = 25;
    static constexpr uint32_t kDownloadStateAfterMs = 3000;
    static constexpr uint32_t kHeartbeatPeriodMs = 2000;
    static constexpr uint32_t kMaxIdleSleepMs = 1000;

    struct Pass {
        bool sendDownloadState = false;
        bool sendHeartbeat = false;
        uint32_t sleepMs = kActivePeriodMs;
    };

    // ticks: the millisecond tick source (the system's monotonic clock when empty).
    explicit WorkerPacer(Timer::TickSource ticks = Timer::TickSource());

    // One pass of the loop; `jobsActive` tells whether downloads or installations are active.
    Pass onPass(bool jobsActive);

private:
    Timer m_downloadState;
    Timer m_heartbeat;
    bool m_keepSignalling = false;
};

}  // namespace vks

using vks::WorkerPacer;
