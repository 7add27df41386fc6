/*
 * Holds the one lock that every Use shares and Release takes exclusively.
 */
#include "service/state/instancegate.h"

namespace vks {

std::shared_mutex& InstanceGate::mutex() {
    static std::shared_mutex m;
    return m;
}

}  // namespace vks
