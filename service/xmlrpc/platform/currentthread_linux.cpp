/*
 * Gives the kernel's id of the calling thread in upper-case hex: 4660 becomes "1234".
 */
#include <unistd.h>

#include <cstdio>

#include "service/xmlrpc/internal/currentthread.h"

namespace vks::xmlrpc_internal {

std::string currentThreadIdHex() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(gettid()));
    return buf;
}

}  // namespace vks::xmlrpc_internal
