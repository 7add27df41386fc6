#include "service/pipeline/pellock.h"

namespace vks {

VKSRWLock& pelLibraryLock() {
    // Never destroyed: library calls may still come from threads that end after main().
    static VKSRWLock* lock = new VKSRWLock();
    return *lock;
}

}  // namespace vks
