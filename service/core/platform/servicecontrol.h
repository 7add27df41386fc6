// Connection between the service frame and the system's service manager: a control dispatcher
// on the calling (main) thread, the service thread, status reports and control codes. The frame
// above is written against this small interface only.
#pragma once

#include <cstdint>

namespace vks::platform {

// Service states as reported to the manager.
enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};

// Control codes the manager hands to the control handler.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;

// Bits of ServiceStatus::controlsAccepted.
inline constexpr uint32_t kAcceptStop = 1;

// The service runs in a process of its own.
inline constexpr uint32_t kServiceOwnProcess = 0x10;

// Result of runServiceDispatcher when the process is neither under a service manager nor
// started for a terminal.
inline constexpr int kErrorFailedServiceControllerConnect = 1063;

struct ServiceStatus {
    uint32_t serviceType = kServiceOwnProcess;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// Runs on the service thread that runServiceDispatcher creates; the dispatcher returns after it
// has returned.
using ServiceMainFunction = void (*)();
// Runs on the dispatcher's thread, once per control, never inside a signal handler; may block
// briefly (it only sets events and reports status).
using ControlHandlerFunction = void (*)(uint32_t control);

// How the process talks to its manager; chosen once by the program before dispatching.
enum class ServiceLaunch {
    Manager,    // systemd: NOTIFY_SOCKET is set
    Console,    // started for a terminal with --console
    Unmanaged,  // neither: dispatching fails
};
ServiceLaunch detectServiceLaunch(bool consoleRequested);
void setServiceLaunch(ServiceLaunch launch);
ServiceLaunch serviceLaunch();

// Blocks the calling thread: installs the stop signals (SIGTERM, and SIGINT for a console),
// starts `serviceMain` on a thread of its own and hands every control to the registered handler
// until `serviceMain` has returned. Returns 0, or kErrorFailedServiceControllerConnect when the
// launch is Unmanaged, or an errno value when the dispatcher cannot be set up.
int runServiceDispatcher(ServiceMainFunction serviceMain);

// Called by the service thread: the handler that receives the controls. False outside a
// running dispatcher.
bool registerServiceControlHandler(ControlHandlerFunction handler);

// Tells the manager the service's status (systemd: READY=1, STOPPING=1, STATUS=...). A stop
// control that arrived while stop was not accepted is handed over again once a status accepts
// it, because a signal cannot be refused the way the manager refuses such a control.
// False when the manager could not be told.
bool setServiceStatus(const ServiceStatus& status);

// Tells the manager that the worker still makes progress (systemd: WATCHDOG=1), at most once per
// kWatchdogPeriodMs however often it is called; the unit's WatchdogSec= must be well above that
// period. Called from the worker loop and from the polling loops of its long steps, so a worker
// that hangs stops sending it and is restarted. Thread-safe; true when a notification went out.
inline constexpr int64_t kWatchdogPeriodMs = 1000;
bool keepWatchdogAlive();

// Hands a control to the running dispatcher as if the manager had sent it. Async-signal-safe.
void postServiceControl(uint32_t control);

// Waits up to `milliseconds` until one of the two descriptors is readable (a negative one is
// left out). Returns 0 or 1 for the first readable one, -1 on time-out or failure.
int waitForReadable(int first, int second, uint32_t milliseconds);

}  // namespace vks::platform
