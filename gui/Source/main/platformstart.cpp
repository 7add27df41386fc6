/*
 * Checks whether the environment or the arguments give Qt a display to try, and while a guard
 * lives, turns a fatal Qt message into one stderr line and a plain exit. The replaced handler is
 * kept in a single global, so guards must not overlap: a second one would save onStartMessage as
 * its own predecessor.
 */
#include "gui/Source/main/platformstart.h"

#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vks::gui {

namespace {

constexpr const char* kNoDisplay =
    "VKSUpdateServiceGUI: no display: the window needs a graphical session (DISPLAY or "
    "WAYLAND_DISPLAY is not set)\n";

QtMessageHandler g_previous = nullptr;

// A variable that is set but empty counts as not set.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

void onStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (g_previous != nullptr) g_previous(type, context, text);
        return;
    }
    std::fprintf(stderr, "VKSUpdateServiceGUI: no display: the window cannot be opened: %s\n",
                 text.toLocal8Bit().constData());
    // _exit runs no exit handlers and flushes no stdio, so the text goes out first.
    std::fflush(stderr);
    ::_exit(kExitNoWindow);
}

}  // namespace

bool checkDisplay(int argc, char** argv) {
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    std::fputs(kNoDisplay, stderr);
    return false;
}

PlatformStartGuard::PlatformStartGuard() { g_previous = qInstallMessageHandler(onStartMessage); }

PlatformStartGuard::~PlatformStartGuard() { qInstallMessageHandler(g_previous); }

}  // namespace vks::gui
