// Wakes the service's worker loop when work arrives while it sleeps: a refresh request, a new
// job, a stop request, a changed product record. Any thread may wake it; the loop waits on the
// descriptor together with its stop event.
#pragma once

namespace vks {

class WorkerWake {
public:
    // Sets the wake-up (several before the next wait count as one). Never blocks.
    static void wake();
    // Readable while a wake-up is pending.
    static int fd();
    // Takes a pending wake-up; true when there was one.
    static bool consume();
};

}  // namespace vks

using vks::WorkerWake;
