/*
 * Connects the library's C callbacks to the service's logger. One receiver takes plain log lines
 * and maps their level, the other formats error reports; both convert the library's text before
 * logging it, and neither uses its context pointer.
 */
#include "service/pipeline/pellog.h"

#include "base/vklogger.h"
#include "pel/pel.h"

namespace vks {

namespace {

std::uint32_t serviceLevel(int level) {
    switch (level) {
        case PEL_LOG_ERROR:
            return LOG_ERROR;
        case PEL_LOG_WARNING:
            return LOG_WARNING;
        case PEL_LOG_INFO:
            return LOG_INFO;
        // An unknown level is still logged, at the finest level used here.
        default:
            return LOG_DEBUG_FINE;
    }
}

// Both receivers run on whichever thread is inside the library; the logger takes lines from
// any thread.
void logLine(void*, int level, const char* text) {
    if (text == nullptr) return;
    log(serviceLevel(level), fromAnsi(text));
}

void logReport(void*, int module, int code, const char* text1, const char* text2, const char*,
               int) {
    const VKString first = fromAnsi(text1 != nullptr ? text1 : "");
    // Without a detail text the second colon is left out: "PEL report 3/7: text".
    if (text2 == nullptr || *text2 == '\0') {
        logf(LOG_WARNING, u"PEL report %1/%2: %3", module, code, first);
    } else {
        logf(LOG_WARNING, u"PEL report %1/%2: %3: %4", module, code, first, fromAnsi(text2));
    }
}

}  // namespace

void connectPelLog() {
    PelSetLogCallback(&logLine, nullptr);
    PelSetErrorReceiver(&logReport, nullptr);
}

void disconnectPelLog() {
    PelSetLogCallback(nullptr, nullptr);
    PelSetErrorReceiver(nullptr, nullptr);
}

}  // namespace vks
