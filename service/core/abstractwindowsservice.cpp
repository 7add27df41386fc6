/*
 * Takes one service per process through its life, from START_PENDING to STOPPED, with the state in
 * a single process-wide record. registerService() hands serviceMain() to the dispatcher;
 * serviceMain() reports the states, creates the stop event, asks the listener's onStart() and then
 * waits for the worker thread that runs execute(). A stop control goes through controlHandler() to
 * stopService(), which sets the stop event that the worker watches. Once the worker returns,
 * serviceMain() drops the event and reports STOPPED. The mutex covers the status and the event
 * pointer, and listener callbacks are made without holding it.
 */
#include "service/core/abstractwindowsservice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/vklogger.h"
#include "base/vkthread.h"

namespace vks {
namespace {

namespace pf = vks::platform;

// Process-wide, like the manager's view of the one service of this process.
struct FrameState {
    std::mutex mutex;  // guards status and stopEvent
    pf::ServiceStatus status;
    // Shared so that a waiter can copy the pointer under the lock and wait outside it; its copy
    // keeps the event alive when serviceMain() resets this one.
    std::shared_ptr<VKEvent> stopEvent;
    // Not owned: nothing here deletes the listener, so it must outlive the service run.
    std::atomic<WindowsServiceListener*> listener{nullptr};
    std::atomic<bool> workerRunning{false};  // the messages call it m_bServiceAlreadyRegistered
};

FrameState& frame() {
    // Built on the first call, which the language makes thread-safe, so it does not depend on the
    // order in which other statics are initialised.
    static FrameState state;
    return state;
}

const char16_t* stateName(uint32_t state) {
    switch (state) {
        case pf::kServiceStopped:
            return u"STOPPED";
        case pf::kServiceStartPending:
            return u"START_PENDING";
        case pf::kServiceStopPending:
            return u"STOP_PENDING";
        case pf::kServiceRunning:
            return u"RUNNING";
        default:
            return u"UNKNOWN";
    }
}

// Logs a failed status report for the operation that made it.
void logStatusFailure(int line, const char16_t* function) {
    // The line and function come from the caller, so the log names the failed report and not this
    // helper.
    logf(LOG_ERROR, u"L:%1_%2(): SetServiceStatus call failed", line, function);
}

}  // namespace

AbstractWindowsService::AbstractWindowsService(const VKString& serviceName)
    : m_serviceName(serviceName) {}

AbstractWindowsService::~AbstractWindowsService() = default;

void AbstractWindowsService::setListener(WindowsServiceListener* listener) {
    // With a null listener the service still starts: onStart() is skipped, the worker returns at
    // once and STOPPED follows.
    frame().listener.store(listener);
}

pf::ServiceStatus AbstractWindowsService::currentStatus() {
    FrameState& f = frame();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.status;
}

bool AbstractWindowsService::setStatus(uint32_t state, uint32_t controlsAccepted,
                                       uint32_t win32ExitCode, uint32_t checkPoint) {
    FrameState& f = frame();
    pf::ServiceStatus status;
    uint32_t oldState;
    {
        // The record is filled under the lock, but logging and the manager call work on local
        // copies after it, so a slow report does not hold up threads that need the mutex. The
        // record already has the new state when the report fails.
        std::lock_guard<std::mutex> lock(f.mutex);
        oldState = f.status.currentState;
        f.status.serviceType = pf::kServiceOwnProcess;
        f.status.currentState = state;
        f.status.controlsAccepted = controlsAccepted;
        f.status.win32ExitCode = win32ExitCode;
        f.status.serviceSpecificExitCode = 0;
        f.status.checkPoint = checkPoint;
        f.status.waitHint = 0;
        status = f.status;
    }
    logf(LOG_DEBUG_RAW, u"Service state %1 -> %2 (checkpoint %3, exit code %4)",
         stateName(oldState), stateName(state), checkPoint, win32ExitCode);
    return pf::setServiceStatus(status);
}

bool AbstractWindowsService::waitForStopEvent(uint32_t milliseconds) {
    std::shared_ptr<VKEvent> event;
    {
        FrameState& f = frame();
        std::lock_guard<std::mutex> lock(f.mutex);
        event = f.stopEvent;
    }
    // No event means that no service is running. Returning true ends a worker loop that would
    // otherwise spin without sleeping.
    if (!event) {
        return true;
    }
    return event->wait(milliseconds) == kWaitSignalled;
}

bool AbstractWindowsService::stopEventSet() {
    std::shared_ptr<VKEvent> event;
    {
        FrameState& f = frame();
        std::lock_guard<std::mutex> lock(f.mutex);
        event = f.stopEvent;
    }
    // Without an event the answer is false here, the opposite of waitForStopEvent(). The zero
    // timeout makes this a poll, and it does not clear the manual-reset event.
    return event && event->wait(0) == kWaitSignalled;
}

bool AbstractWindowsService::waitForStopEventOr(uint32_t milliseconds, int wakeFd) {
    std::shared_ptr<VKEvent> event;
    {
        FrameState& f = frame();
        std::lock_guard<std::mutex> lock(f.mutex);
        event = f.stopEvent;
    }
    if (!event) {
        return true;
    }
    // The stop event is manual-reset: readable while set, so watching it takes nothing.
    if (pf::waitForReadable(event->fd(), wakeFd, milliseconds) == 0) return true;
    // Reached after a timeout as well as after activity on wakeFd. Polling once more reports a
    // stop that came in at the same moment, instead of leaving it for the caller's next round.
    return event->wait(0) == kWaitSignalled;
}

int AbstractWindowsService::registerService() {
    // Checked before anything is logged or shut down, so a refused second call leaves the running
    // service its logger.
    if (frame().workerRunning.load()) {
        throw ServiceAlreadyRunningException();
    }
    log(LOG_DEBUG_RAW, u"Service starting now");
    int result = 0;
    try {
        if (pf::runServiceDispatcher(&AbstractWindowsService::serviceMain) != 0) {
            result = kErrorFailedServiceControllerConnect;
            logf(LOG_ERROR,
                 u"L:%1_%2(): StartServiceCtrlDispatcher - call failed with Error: "
                 u"ERROR_FAILED_SERVICE_CONTROLLER_CONNECT",
                 __LINE__, u"AbstractWindowsService::registerService");
            logf(LOG_ERROR,
                 u"L:%1_%2(): StartServiceCtrlDispatcher - Please start this Program via the "
                 u"\"sc start\" command",
                 __LINE__, u"AbstractWindowsService::registerService");
        }
    } catch (const std::exception&) {
        logf(LOG_ERROR, u"L:%1_%2(): Failed to start Service", __LINE__,
             u"AbstractWindowsService::registerService");
    }
    // Comes last because the branches above still log; a caught exception passes through here too.
    VKLogger::shutdown();
    return result;
}

void AbstractWindowsService::serviceMain() {
    FrameState& f = frame();
    // Drops to false at the first step that fails. Later start steps are then skipped, but control
    // still reaches the final block that reports STOPPED.
    bool startWorker = true;
    if (!pf::registerServiceControlHandler(&AbstractWindowsService::controlHandler)) {
        startWorker = false;
    }
    if (startWorker) {
        if (!setStatus(pf::kServiceStartPending, 0, 0, 0)) {
            logStatusFailure(__LINE__, u"AbstractWindowsService::ServiceMain");
        }
        // The event has to exist before RUNNING is reported with kAcceptStop: from then on a stop
        // may arrive, and stopService() records it in this event.
        try {
            auto event = std::make_shared<VKEvent>(true, false);
            std::lock_guard<std::mutex> lock(f.mutex);
            f.stopEvent = std::move(event);
        } catch (const VKESyncObject& e) {
            const uint32_t error = static_cast<uint32_t>(e.errorCode());
            if (!setStatus(pf::kServiceStopped, 0, error, 1)) {
                logStatusFailure(__LINE__, u"AbstractWindowsService::ServiceMain");
            }
            startWorker = false;
        }
    }
    if (startWorker) {
        if (!setStatus(pf::kServiceRunning, pf::kAcceptStop, 0, 0)) {
            logStatusFailure(__LINE__, u"AbstractWindowsService::ServiceMain");
        }
        WindowsServiceListener* listener = f.listener.load();
        // A missing listener counts as consent; only an onStart() that returns false prevents the
        // worker.
        if (listener != nullptr && !listener->onStart()) {
            startWorker = false;
        }
    }
    if (startWorker) {
        log(LOG_DEBUG_FINE, u"Attempting to Start Worker");
        // Raised before the thread exists: a stop control that arrives while the new worker
        // is still starting then takes the full stop path instead of being dropped.
        f.workerRunning.store(true);
        std::thread worker;
        try {
            // The pointer is captured once, so a later setListener() does not change the listener
            // of a running worker.
            worker = std::thread([listener = f.listener.load()] {
                if (listener == nullptr) {
                    return;
                }
                // An exception that left the thread function would call std::terminate and end the
                // process. Caught here, it becomes a log line and the service goes on to its
                // normal end.
                try {
                    listener->execute(nullptr);
                } catch (const std::exception& e) {
                    logf(LOG_ERROR, u"L:%1_%2(): Worker ended by an exception: %3", __LINE__,
                         u"AbstractWindowsService::ServiceMain", e.what());
                } catch (...) {
                    logf(LOG_ERROR, u"L:%1_%2(): Worker ended by an exception", __LINE__,
                         u"AbstractWindowsService::ServiceMain");
                }
            });
        } catch (const std::system_error&) {
            logf(LOG_ERROR, u"L:%1_%2(): CreateThread returned Invalid Handle", __LINE__,
                 u"AbstractWindowsService::ServiceMain");
        }
        // Not joinable when the thread could not be created. Otherwise the join keeps STOPPED from
        // being reported while execute() is still running.
        if (worker.joinable()) {
            worker.join();
        }
        // A worker that ended (or never started) without a stop request is not running either.
        f.workerRunning.store(false);
    }
    try {
        {
            std::lock_guard<std::mutex> lock(f.mutex);
            // From here on waitForStopEvent() returns true at once and stopEventSet() returns
            // false.
            f.stopEvent.reset();
        }
        if (!setStatus(pf::kServiceStopped, 0, 0, 3)) {
            logStatusFailure(__LINE__, u"AbstractWindowsService::ServiceMain");
        }
    } catch (const std::exception&) {
        logf(LOG_ERROR, u"L:%1_%2(): Failed cleaning up", __LINE__,
             u"AbstractWindowsService::ServiceMain");
    }
}

void AbstractWindowsService::controlHandler(uint32_t controlCode) {
    FrameState& f = frame();
    if (WindowsServiceListener* listener = f.listener.load(); listener != nullptr) {
        listener->onEvent(controlCode);
    }
    // Other controls reach the listener alone. A stop repeated during STOP_PENDING also ends at
    // onEvent(), so the stop sequence is not run twice.
    if (controlCode == pf::kControlStop && currentStatus().currentState == pf::kServiceRunning) {
        log(LOG_INFO, u"received stop command");
        stopService();
    }
}

void AbstractWindowsService::stopService() {
    FrameState& f = frame();
    if (!f.workerRunning.load()) {
        log(LOG_DEBUG_FINE, u"m_bServiceAlreadyRegistered == false ");
        // A stop that arrives after RUNNING but before the worker is up must not be lost: the
        // worker meets the set event on its first check and ends.
        std::lock_guard<std::mutex> lock(f.mutex);
        if (f.stopEvent) {
            f.stopEvent->set();
        }
        return;
    }
    log(LOG_DEBUG_RAW, u"Seting service stop command");
    // Reported before the event is set: a quick worker could otherwise end first, and STOP_PENDING
    // would then overwrite the STOPPED from serviceMain().
    if (!setStatus(pf::kServiceStopPending, 0, 0, 4)) {
        logStatusFailure(__LINE__, u"AbstractWindowsService::stopService");
    }
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        // The worker may have ended by itself in the meantime, in which case serviceMain() has
        // already dropped the event.
        if (f.stopEvent) {
            f.stopEvent->set();
        }
    }
    // Called after the lock is released, so the listener may use currentStatus() or the wait
    // functions, which take the same non-recursive mutex.
    if (WindowsServiceListener* listener = f.listener.load(); listener != nullptr) {
        listener->onStop();
    }
    // A further direct call then takes the short branch above: it sets the event again, without a
    // second report or onStop(). serviceMain() clears the flag once more after the join.
    f.workerRunning.store(false);
}

}  // namespace vks
