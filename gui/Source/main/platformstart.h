// Opening the GUI's platform (the display connection) only when a window is needed, and
// without a crash report when it cannot be opened.
#pragma once

namespace vks::gui {

// Exit code of a start that needs a window and cannot have one: the GUI did not run.
inline constexpr int kExitNoWindow = 1;

// Whether a window can be opened at all: a Qt platform is named (QT_QPA_PLATFORM, or
// "-platform" among the arguments), or the environment names an X11 or Wayland display.
// Otherwise prints why on stderr and returns false.
bool checkDisplay(int argc, char** argv);

// While it lives, a platform that fails to start (a display that does not answer, a missing
// platform plugin) prints why on stderr and ends the process with kExitNoWindow, instead of
// Qt's abort and the crash report that would follow it.
class PlatformStartGuard {
public:
    PlatformStartGuard();
    ~PlatformStartGuard();
    PlatformStartGuard(const PlatformStartGuard&) = delete;
    PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;
};

}  // namespace vks::gui
