// The service frame: connects one service per process to the service manager, runs the
// manager's dispatcher on the calling thread and ServiceMain on a thread of its own, keeps the
// status record and the stop event, and starts the worker thread that runs the listener's
// execute(). Its state is process-wide; the object only names the service.
#pragma once

#include <cstdint>
#include <exception>

#include "base/vkstring.h"
#include "service/core/platform/servicecontrol.h"

namespace vks {

// Receives the frame's callbacks.
class WindowsServiceListener {
public:
    virtual ~WindowsServiceListener() = default;
    // Called on the service thread after RUNNING was reported; false: no worker is started
    // and the service stops.
    virtual bool onStart() = 0;
    // Called on the dispatcher thread by stopService() after the stop event was set.
    virtual bool onStop() = 0;
    // Called on the dispatcher thread for every control, before the frame acts on it.
    virtual void onEvent(uint32_t controlCode) = 0;
    // The worker thread's body; returns its exit code. Ends when the stop event is set.
    virtual uint32_t execute(void* parameter) = 0;
};

// registerService() called while a worker is running.
class ServiceAlreadyRunningException : public std::exception {
public:
    const char* what() const noexcept override { return "Service already Running"; }
};

class AbstractWindowsService {
public:
    // The control code of a stop request, and the result of registerService() when the
    // program was not started by the service manager.
    static constexpr uint32_t kControlStop = platform::kControlStop;
    static constexpr int kErrorFailedServiceControllerConnect =
        platform::kErrorFailedServiceControllerConnect;

    explicit AbstractWindowsService(const VKString& serviceName);
    AbstractWindowsService(const AbstractWindowsService&) = delete;
    AbstractWindowsService& operator=(const AbstractWindowsService&) = delete;

    // Runs the dispatcher until the service has stopped. 0 when it ran, 1063 when the program
    // was not started by the service manager. Shuts the logger down before returning. Throws
    // ServiceAlreadyRunningException while a worker runs.
    virtual int registerService();
    virtual ~AbstractWindowsService();

    // Reports STOP_PENDING, sets the stop event and tells the listener. Only logs when no
    // worker runs.
    static void stopService();

    const VKString& serviceName() const noexcept { return m_serviceName; }
    // A copy of the status last reported.
    static platform::ServiceStatus currentStatus();

protected:
    // The receiver of the callbacks; set before registerService().
    static void setListener(WindowsServiceListener* listener);
    // Waits up to `milliseconds` for the stop event; true once it is set. The worker's loop
    // sleeps here so that a stop request ends the sleep at once.
    static bool waitForStopEvent(uint32_t milliseconds);
    // The same, also ending early when `wakeFd` becomes readable (the descriptor is only
    // watched, not read). True once the stop event is set.
    static bool waitForStopEventOr(uint32_t milliseconds, int wakeFd);
    // Whether a running service was asked to stop (false when no service runs).
    static bool stopEventSet();

private:
    static void serviceMain();
    static void controlHandler(uint32_t controlCode);
    // The one place that changes the reported state; logs old -> new.
    static bool setStatus(uint32_t state, uint32_t controlsAccepted, uint32_t win32ExitCode,
                          uint32_t checkPoint);

    VKString m_serviceName;
};

}  // namespace vks

using vks::AbstractWindowsService;
using vks::ServiceAlreadyRunningException;
using vks::WindowsServiceListener;
