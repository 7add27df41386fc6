/*
 * Gives the calling thread's Linux thread ID in upper-case hexadecimal: 255 becomes "FF".
 */
#include <unistd.h>

#include <cstdio>

#include "service/pipeline/internal/currentthread.h"

namespace vks::pipeline_internal {

std::string currentThreadIdHex() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(gettid()));
    return buf;
}

}  // namespace vks::pipeline_internal
