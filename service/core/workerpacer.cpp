/*
 * Derives a pass's signals and sleep from two timers: active jobs restart the download-state
 * timer, whose expiry ends the signalling after the last job.
 */
#include "service/core/workerpacer.h"

#include <algorithm>

namespace vks {

WorkerPacer::WorkerPacer(Timer::TickSource ticks)
    : m_downloadState(kDownloadStateAfterMs, false, ticks),
      m_heartbeat(kHeartbeatPeriodMs, true, ticks) {}

WorkerPacer::Pass WorkerPacer::onPass(bool jobsActive) {
    Pass pass;
    if (jobsActive) {
        m_downloadState.restart();
        m_downloadState.setRunning(true);
        m_keepSignalling = true;
        pass.sendDownloadState = true;
    } else if (m_keepSignalling) {
        if (m_downloadState.expired(false)) {
            m_keepSignalling = false;
        } else {
            pass.sendDownloadState = true;
        }
    }
    pass.sendHeartbeat = m_heartbeat.expired(true);
    if (jobsActive || m_keepSignalling) {
        pass.sleepMs = kActivePeriodMs;
    } else {
        // Capping at 2000 keeps the unsigned subtraction from wrapping when a pass comes late.
        // With 300 ms elapsed, 1700 remain and the sleep is 1000; 1500 gives 500; 2000 gives 1.
        const uint64_t elapsed = std::min<uint64_t>(m_heartbeat.elapsed(), kHeartbeatPeriodMs);
        const uint64_t untilHeartbeat = kHeartbeatPeriodMs - elapsed;
        pass.sleepMs =
            static_cast<uint32_t>(std::clamp<uint64_t>(untilHeartbeat, 1, kMaxIdleSleepMs));
    }
    return pass;
}

}  // namespace vks
