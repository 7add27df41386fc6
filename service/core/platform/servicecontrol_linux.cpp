// systemd and terminal side of the service control: stop signals arrive through a self-pipe that
// the dispatcher thread polls, status changes go to sd_notify.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "service/core/platform/servicecontrol.h"

namespace vks::platform {
namespace {

// Written by the service thread's wrapper when serviceMain has returned; no control has it.
constexpr uint8_t kServiceMainReturned = 0xFF;

std::atomic<ServiceLaunch> g_launch{ServiceLaunch::Unmanaged};
// Write end of the control pipe; -1 while no dispatcher runs. Read by the signal handler.
std::atomic<int> g_controlWriteFd{-1};

// Not taken in the signal handler: a signal could interrupt a thread that holds it and would then
// wait forever.
std::mutex g_mutex;  // guards the fields below
ControlHandlerFunction g_handler = nullptr;
bool g_dispatching = false;
uint32_t g_controlsAccepted = 0;
// A stop seen while kAcceptStop was not set; setServiceStatus sends it through the pipe again and
// clears this.
bool g_stopPending = false;

// Runs in the signal handler as well as on ordinary threads, so it uses just an atomic load and
// write. Without a dispatcher the code is dropped.
void writeControl(uint8_t code) {
    const int fd = g_controlWriteFd.load();
    if (fd < 0) {
        return;
    }
    // A full pipe already holds unread controls; dropping one more changes nothing.
    ssize_t rc;
    do {
        rc = ::write(fd, &code, 1);
    } while (rc < 0 && errno == EINTR);
}

extern "C" void onStopSignal(int sig) {
    // write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    writeControl(sig == SIGUSR1 ? static_cast<uint8_t>(kControlInterrogate)
                                : static_cast<uint8_t>(kControlStop));
    errno = savedErrno;
}

struct SignalSet {
    struct sigaction term {};
    struct sigaction intr {};
    struct sigaction usr1 {};
    bool console = false;
};

void installSignals(SignalSet& saved, bool console) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that support restarting resume after the signal instead of failing with EINTR;
    // poll is not among them, hence the EINTR checks in the poll loops.
    action.sa_flags = SA_RESTART;
    saved.console = console;
    ::sigaction(SIGTERM, &action, &saved.term);
    ::sigaction(SIGUSR1, &action, &saved.usr1);
    if (console) {
        ::sigaction(SIGINT, &action, &saved.intr);
    }
}

void restoreSignals(const SignalSet& saved) {
    ::sigaction(SIGTERM, &saved.term, nullptr);
    ::sigaction(SIGUSR1, &saved.usr1, nullptr);
    // Without a console `intr` is still all zero, and installing it would set SIGINT to its
    // default action instead of leaving it as it was.
    if (saved.console) {
        ::sigaction(SIGINT, &saved.intr, nullptr);
    }
}

std::string notifyText(const ServiceStatus& status) {
    switch (status.currentState) {
        case kServiceStartPending:
            return "STATUS=Starting";
        case kServiceRunning:
            return "READY=1\nSTATUS=Running";
        case kServiceStopPending:
            return "STOPPING=1\nSTATUS=Stopping";
        case kServiceStopped:
            if (status.win32ExitCode != 0) {
                return "STATUS=Stopped, error " + std::to_string(status.win32ExitCode) +
                       "\nERRNO=" + std::to_string(status.win32ExitCode);
            }
            return "STATUS=Stopped";
        default:
            return "STATUS=Unknown state " + std::to_string(status.currentState);
    }
}

}  // namespace

ServiceLaunch detectServiceLaunch(bool consoleRequested) {
    if (consoleRequested) {
        return ServiceLaunch::Console;
    }
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return (socket != nullptr && socket[0] != '\0') ? ServiceLaunch::Manager
                                                    : ServiceLaunch::Unmanaged;
}

void setServiceLaunch(ServiceLaunch launch) { g_launch.store(launch); }

ServiceLaunch serviceLaunch() { return g_launch.load(); }

int runServiceDispatcher(ServiceMainFunction serviceMain) {
    const ServiceLaunch launch = g_launch.load();
    if (launch == ServiceLaunch::Unmanaged) {
        return kErrorFailedServiceControllerConnect;
    }
    if (serviceMain == nullptr) {
        return EINVAL;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_dispatching) {
            return EBUSY;
        }
        g_dispatching = true;
        g_handler = nullptr;
        g_controlsAccepted = 0;
        g_stopPending = false;
    }
    int fds[2];
    // Non-blocking, so that a signal handler does not stall on a full pipe; close-on-exec keeps
    // the pipe out of programs the process starts.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_dispatching = false;
        return error;
    }
    // Published before the signals are installed, since writeControl discards codes while this is
    // -1.
    g_controlWriteFd.store(fds[1]);
    SignalSet saved;
    installSignals(saved, launch == ServiceLaunch::Console);

    int result = 0;
    std::thread serviceThread;
    try {
        // The mark goes through the same pipe as the controls, which wakes the endless poll below
        // once serviceMain is done.
        serviceThread = std::thread([serviceMain] {
            serviceMain();
            writeControl(kServiceMainReturned);
        });
    } catch (const std::system_error& e) {
        result = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }

    // False when the thread could not be started; the loop is then skipped and the clean-up below
    // still runs.
    bool running = serviceThread.joinable();
    while (running) {
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without the pipe no control can arrive any more; still wait for the service.
            break;
        }
        uint8_t codes[64];
        const ssize_t count = ::read(fds[0], codes, sizeof(codes));
        for (ssize_t i = 0; i < count; ++i) {
            // Controls behind the mark in the same read are still handed over; the outer loop ends
            // after this batch.
            if (codes[i] == kServiceMainReturned) {
                running = false;
                continue;
            }
            const uint32_t control = codes[i];
            ControlHandlerFunction handler;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                handler = g_handler;
                // Noted even when a handler is registered and gets the stop now, so the handler
                // may see the same stop a second time.
                if (control == kControlStop && (g_controlsAccepted & kAcceptStop) == 0) {
                    g_stopPending = true;
                }
            }
            // Called with the mutex released, because the handler may report status, and
            // setServiceStatus locks the same mutex.
            if (handler != nullptr) {
                handler(control);
            }
        }
    }
    if (serviceThread.joinable()) {
        serviceThread.join();
    }

    // Signals go back first, then the descriptor is withdrawn and only then closed, so a later
    // control finds -1 instead of a number that may already belong to another file.
    restoreSignals(saved);
    g_controlWriteFd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dispatching = false;
    g_handler = nullptr;
    g_stopPending = false;
    return result;
}

bool registerServiceControlHandler(ControlHandlerFunction handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_dispatching) {
        return false;
    }
    g_handler = handler;
    return true;
}

bool setServiceStatus(const ServiceStatus& status) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_dispatching) {
            return false;
        }
        g_controlsAccepted = status.controlsAccepted;
        if ((g_controlsAccepted & kAcceptStop) != 0 && g_stopPending) {
            g_stopPending = false;
            // Only queues the code, so the handler runs later on the dispatcher's thread and not
            // inside this call.
            writeControl(static_cast<uint8_t>(kControlStop));
        }
    }
    if (g_launch.load() != ServiceLaunch::Manager) {
        return true;
    }
    // The 0 keeps NOTIFY_SOCKET in the environment for later calls. sd_notify returns 0 when that
    // variable is missing and a negative value on error, so both give false.
    return ::sd_notify(0, notifyText(status).c_str()) > 0;
}

bool keepWatchdogAlive() {
    // Starting one period below zero lets the first call through even at clock value 0: 0 -
    // (-1000) = 1000, which is not less than 1000.
    static std::atomic<int64_t> lastMs{-kWatchdogPeriodMs};
    if (g_launch.load() != ServiceLaunch::Manager) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastMs.load();
    if (now - last < kWatchdogPeriodMs) return false;
    // One caller of several threads sends it.
    if (!lastMs.compare_exchange_strong(last, now)) return false;
    return ::sd_notify(0, "WATCHDOG=1") > 0;
}

void postServiceControl(uint32_t control) {
    // 255 is the end mark and must not be posted as a control; larger values would be cut to one
    // byte, so 257 would turn into 1, a stop.
    if (control > 0 && control < kServiceMainReturned) {
        writeControl(static_cast<uint8_t>(control));
    }
}

int waitForReadable(int first, int second, uint32_t milliseconds) {
    pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Recomputed on each round so that EINTR does not extend the wait. Rounding up turns 0.4
        // ms into 1; rounding down would give 0 and time out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        // Hang-up and error bits count as readable too, and the first descriptor wins when both
        // are ready.
        if (fds[0].revents != 0) return 0;
        if (fds[1].revents != 0) return 1;
        return -1;
    }
}

}  // namespace vks::platform
