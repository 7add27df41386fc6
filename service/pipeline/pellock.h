// The one process-wide lock around every call into the communication library, which has no
// locks of its own. Re-entrant, so nested calls from one thread are safe.
#pragma once

#include "base/vkthread.h"

namespace vks {

VKSRWLock& pelLibraryLock();

// Holds the library lock for its scope.
class PelCallGuard {
public:
    PelCallGuard() { pelLibraryLock().acquireExclusive(); }
    ~PelCallGuard() { pelLibraryLock().releaseExclusive(); }
    PelCallGuard(const PelCallGuard&) = delete;
    PelCallGuard& operator=(const PelCallGuard&) = delete;
};

// Runs one library call under the lock and returns its result.
template <class F>
auto withPelLock(F&& call) {
    PelCallGuard guard;
    return call();
}

}  // namespace vks
