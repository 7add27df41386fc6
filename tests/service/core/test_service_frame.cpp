// The service frame driven through its real dispatcher in terminal and systemd mode: the state
// machine, the order of the listener's callbacks and the handling of stop controls.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/core/abstractwindowsservice.h"
#include "service/core/platform/servicecontrol.h"

namespace vks {
namespace {

namespace pf = vks::platform;

// Long enough for anything that must happen; never reached when the code works.
constexpr auto kPatience = std::chrono::seconds(30);

// A callback's name with the service status at the moment it was entered, so a test can check
// which state was reported before the call.
struct Step {
    std::string what;
    uint32_t state;
    uint32_t checkPoint;
    uint32_t controlsAccepted;
};

// A service whose callbacks record what they saw; each test picks what the worker does.
class RecordingService : public AbstractWindowsService, public WindowsServiceListener {
public:
    enum class Worker {
        StopItself,     // posts a stop control and waits for the stop event
        SignalItself,   // raises SIGTERM at the process and waits for the stop event
        WaitForStop,    // waits for a stop posted by someone else
        Throw,          // ends with an exception
        RegisterAgain,  // calls registerService() while running
    };

    // The object is both the service and its own listener, so the frame's callbacks come back to
    // it. The destructor clears the listener again, so the frame keeps no pointer to an object
    // whose members are gone.
    explicit RecordingService(Worker worker)
        : AbstractWindowsService(u"VKSUpdateService"), m_worker(worker) {
        setListener(this);
    }
    ~RecordingService() override { setListener(nullptr); }

    bool onStart() override {
        record("onStart");
        // Holds onStart until the stop has reached onEvent, which pins down the order: the control
        // is handled before a worker exists.
        if (stopDuringStart) {
            pf::postServiceControl(pf::kControlStop);
            waitFor([this] { return eventCount(pf::kControlStop) > 0; });
        }
        return startResult;
    }
    bool onStop() override {
        record("onStop");
        return true;
    }
    void onEvent(uint32_t controlCode) override {
        // record() takes m_mutex itself and the mutex is not recursive, so it must run before the
        // lock below. It also means that whoever sees the event count rise finds the step already
        // recorded.
        record("onEvent " + std::to_string(controlCode));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(controlCode);
    }
    uint32_t execute(void*) override {
        record("execute");
        // A zero time-out only polls: it tells whether a stop was already pending when the worker
        // began.
        stopSetOnEntry = waitForStopEvent(0);
        switch (m_worker) {
            case Worker::StopItself:
                // Interrogate goes first, so the tests expect "onEvent 4" before "onEvent 1", the
                // stop. It must not end the service.
                pf::postServiceControl(pf::kControlInterrogate);
                pf::postServiceControl(pf::kControlStop);
                break;
            // Sent to the process, not to a thread, as a service manager would do it.
            case Worker::SignalItself:
                ::kill(::getpid(), SIGTERM);
                break;
            case Worker::WaitForStop:
                // Tells the controlling thread that the worker is running, so its stop cannot
                // arrive during the start.
                workerStarted.store(true);
                break;
            case Worker::Throw:
                // Leaves before the waiting loop, so such a run has an "execute" step but no
                // "execute ends".
                throw std::runtime_error("worker failure");
            case Worker::RegisterAgain:
                // Caught here so that the worker carries on and stops the outer run in the usual
                // way. The message is kept for the test to compare.
                try {
                    registerService();
                    secondRegistration = "returned";
                } catch (const ServiceAlreadyRunningException& e) {
                    secondRegistration = e.what();
                }
                pf::postServiceControl(pf::kControlStop);
                break;
        }
        // Waits in short slices to be able to check the deadline in between. If the stop never
        // comes, the run ends with a telltale step instead of hanging the test program.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!waitForStopEvent(25)) {
            if (std::chrono::steady_clock::now() > deadline) {
                record("worker gave up waiting");
                return 1;
            }
        }
        record("execute ends");
        return 0;
    }

    // Hands out a copy made under the lock, so callers can walk through it while other threads
    // still record. names() and stepNamed() build on it and take no lock of their own.
    std::vector<Step> steps() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_steps;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Step& s : steps()) out.push_back(s.what);
        return out;
    }
    size_t eventCount(uint32_t code) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (uint32_t e : m_events) n += (e == code) ? 1 : 0;
        return n;
    }
    // Returns the first step of that name. If there is none, the test is marked as failed and a
    // zeroed step comes back, so the caller's further checks still run.
    Step stepNamed(const std::string& what) const {
        for (const Step& s : steps()) {
            if (s.what == what) return s;
        }
        ADD_FAILURE() << "no step " << what;
        return {};
    }

    template <class Pred>
    static void waitFor(Pred pred) {
        // Gives up silently at the deadline; the assertions after the call have to notice that the
        // condition was not met.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The two plain flags are set before registerService() and not changed during the run. The
    // atomics below are shared between threads while the service runs.
    bool startResult = true;
    bool stopDuringStart = false;
    std::atomic<bool> stopSetOnEntry{false};
    std::atomic<bool> workerStarted{false};
    std::string secondRegistration;

private:
    void record(const std::string& what) {
        // The status is fetched before m_mutex is taken, so the lock is not held during a call
        // into the frame.
        const pf::ServiceStatus status = currentStatus();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back({what, status.currentState, status.checkPoint, status.controlsAccepted});
    }

    Worker m_worker;
    mutable std::mutex m_mutex;
    std::vector<Step> m_steps;
    std::vector<uint32_t> m_events;
};

// onStop runs on the dispatcher thread while the worker ends on its own: only the order
// within each thread is fixed, so the steps are compared as two sequences.
void expectSteps(const std::vector<std::string>& steps, const std::vector<std::string>& dispatcher,
                 const std::vector<std::string>& worker) {
    // Steps are sorted by prefix: names beginning with "execute" come from the worker. "worker
    // gave up waiting" lacks the prefix and lands in the dispatcher's list, where no test expects
    // it, so a time-out fails the comparison.
    std::vector<std::string> fromDispatcher;
    std::vector<std::string> fromWorker;
    for (const std::string& s : steps) {
        (s.rfind("execute", 0) == 0 ? fromWorker : fromDispatcher).push_back(s);
    }
    EXPECT_EQ(fromDispatcher, dispatcher);
    EXPECT_EQ(fromWorker, worker);
}

// The launch mode outlives a single test, so each one starts in console mode and puts it back to
// unmanaged, even after switching to another mode itself.
class ServiceFrameTest : public ::testing::Test {
protected:
    void SetUp() override { pf::setServiceLaunch(pf::ServiceLaunch::Console); }
    void TearDown() override { pf::setServiceLaunch(pf::ServiceLaunch::Unmanaged); }

    // currentStatus() is static, so the last report can be read after the run. A refused start and
    // a throwing worker are held to this too: both end with exit code 0.
    static void expectStoppedCleanly() {
        const pf::ServiceStatus status = AbstractWindowsService::currentStatus();
        EXPECT_EQ(status.currentState, pf::kServiceStopped);
        EXPECT_EQ(status.checkPoint, 3u);
        EXPECT_EQ(status.win32ExitCode, 0u);
        EXPECT_EQ(status.controlsAccepted, 0u);
        EXPECT_EQ(status.serviceType, pf::kServiceOwnProcess);
    }
};

TEST_F(ServiceFrameTest, WithoutManagerOrConsoleRegistrationFailsWith1063) {
    pf::setServiceLaunch(pf::ServiceLaunch::Unmanaged);
    RecordingService service(RecordingService::Worker::StopItself);
    // 1063 is the Windows error for a process that cannot connect to the service controller.
    // Registration fails before a callback runs, hence the empty step list.
    EXPECT_EQ(service.registerService(), 1063);
    EXPECT_TRUE(service.steps().empty());
}

TEST_F(ServiceFrameTest, LaunchIsDetectedFromOptionAndNotifySocket) {
    const char* saved = std::getenv("NOTIFY_SOCKET");
    // Copied at once, because changing the environment may invalidate the pointer getenv returned.
    // Later the pointer is only compared with null, which keeps an unset variable apart from an
    // empty one when restoring.
    const std::string savedValue = saved != nullptr ? saved : "";
    ::unsetenv("NOTIFY_SOCKET");
    // The console option wins over the socket, and an empty NOTIFY_SOCKET counts the same as an
    // unset one.
    EXPECT_EQ(pf::detectServiceLaunch(false), pf::ServiceLaunch::Unmanaged);
    EXPECT_EQ(pf::detectServiceLaunch(true), pf::ServiceLaunch::Console);
    ::setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_EQ(pf::detectServiceLaunch(false), pf::ServiceLaunch::Unmanaged);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    EXPECT_EQ(pf::detectServiceLaunch(false), pf::ServiceLaunch::Manager);
    EXPECT_EQ(pf::detectServiceLaunch(true), pf::ServiceLaunch::Console);
    if (saved != nullptr) {
        ::setenv("NOTIFY_SOCKET", savedValue.c_str(), 1);
    } else {
        ::unsetenv("NOTIFY_SOCKET");
    }
}

TEST_F(ServiceFrameTest, RunsTheStateMachineAroundTheWorker) {
    RecordingService service(RecordingService::Worker::StopItself);
    EXPECT_EQ(service.registerService(), 0);
    expectSteps(service.names(), {"onStart", "onEvent 4", "onEvent 1", "onStop"},
                {"execute", "execute ends"});
    // Running is reported before onStart is called, and stop is accepted from then on. A stop can
    // therefore arrive while onStart is still at work.
    const Step start = service.stepNamed("onStart");
    EXPECT_EQ(start.state, pf::kServiceRunning);
    EXPECT_EQ(start.controlsAccepted, pf::kAcceptStop);
    EXPECT_EQ(start.checkPoint, 0u);
    // STOP_PENDING is reported before the stop event is set, STOPPED only after the worker
    // ended: what the worker sees when it notices the stop is fixed.
    const Step stop = service.stepNamed("execute ends");
    EXPECT_EQ(stop.state, pf::kServiceStopPending);
    EXPECT_EQ(stop.checkPoint, 4u);
    EXPECT_EQ(stop.controlsAccepted, 0u);
    // The worker posts the stop itself, so the event must still be clear when execute begins.
    EXPECT_FALSE(service.stopSetOnEntry);
    expectStoppedCleanly();
    // Only logs now: the worker is gone.
    AbstractWindowsService::stopService();
    expectStoppedCleanly();
}

TEST_F(ServiceFrameTest, TwoRunsInARowInOneProcess) {
    // The second pass shows that the first leaves nothing behind that blocks a new registration or
    // changes the callbacks.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RecordingService service(RecordingService::Worker::StopItself);
        EXPECT_EQ(service.registerService(), 0);
        expectSteps(service.names(), {"onStart", "onEvent 4", "onEvent 1", "onStop"},
                    {"execute", "execute ends"});
        expectStoppedCleanly();
    }
}

TEST_F(ServiceFrameTest, StopSignalEndsTheService) {
    RecordingService service(RecordingService::Worker::SignalItself);
    EXPECT_EQ(service.registerService(), 0);
    // The signal comes through as the ordinary stop control 1 and takes the same path from there,
    // including onStop.
    expectSteps(service.names(), {"onStart", "onEvent 1", "onStop"}, {"execute", "execute ends"});
    expectStoppedCleanly();
}

TEST_F(ServiceFrameTest, StopFromAnotherThreadWhileTheWorkerWaits) {
    RecordingService service(RecordingService::Worker::WaitForStop);
    // Has to be started first, because registerService() does not return until the service has
    // stopped.
    std::thread controller([&service] {
        RecordingService::waitFor([&service] { return service.workerStarted.load(); });
        pf::postServiceControl(pf::kControlStop);
    });
    EXPECT_EQ(service.registerService(), 0);
    // The thread uses the service by reference, so it must finish before the object goes out of
    // scope.
    controller.join();
    EXPECT_EQ(service.eventCount(pf::kControlStop), 1u);
    expectSteps(service.names(), {"onStart", "onEvent 1", "onStop"}, {"execute", "execute ends"});
    expectStoppedCleanly();
}

TEST_F(ServiceFrameTest, RefusedStartStopsWithoutWorker) {
    RecordingService service(RecordingService::Worker::StopItself);
    service.startResult = false;
    EXPECT_EQ(service.registerService(), 0);
    // StopItself would post two controls, but execute is never reached, so no event shows up
    // either. The refusal is not an error for the caller: registerService() still returns 0.
    EXPECT_EQ(service.names(), (std::vector<std::string>{"onStart"}));
    expectStoppedCleanly();
}

TEST_F(ServiceFrameTest, StopBeforeTheWorkerStartedIsNotLost) {
    // This worker posts no stop of its own, so the run can end only because the early stop was
    // kept.
    RecordingService service(RecordingService::Worker::WaitForStop);
    service.stopDuringStart = true;
    EXPECT_EQ(service.registerService(), 0);
    // The control reached the handler while no worker ran, so no onStop; the worker found the
    // stop event already set and ended at once.
    EXPECT_EQ(service.names(),
              (std::vector<std::string>{"onStart", "onEvent 1", "execute", "execute ends"}));
    EXPECT_TRUE(service.stopSetOnEntry);
    expectStoppedCleanly();
}

TEST_F(ServiceFrameTest, WorkerExceptionEndsTheServiceQuietly) {
    RecordingService service(RecordingService::Worker::Throw);
    // The exception stays inside the frame and does not reach the caller. No stop control was
    // sent, so onEvent and onStop are absent from the steps.
    EXPECT_EQ(service.registerService(), 0);
    EXPECT_EQ(service.names(), (std::vector<std::string>{"onStart", "execute"}));
    expectStoppedCleanly();
    // The worker is gone, so a late stop only logs and reports nothing.
    AbstractWindowsService::stopService();
    expectStoppedCleanly();
}

TEST_F(ServiceFrameTest, RegisteringWhileRunningThrows) {
    RecordingService service(RecordingService::Worker::RegisterAgain);
    // The inner call fails with the exception checked below, while the outer run it was made from
    // goes on and ends normally.
    EXPECT_EQ(service.registerService(), 0);
    EXPECT_EQ(service.secondRegistration, "Service already Running");
    expectStoppedCleanly();
}

// A stop control that arrives while stop is not accepted reaches the handler (which only
// logs it) and is handed over again once a status accepts stop: a signal cannot be refused.
std::vector<uint32_t> g_controls;
// Guards g_controls, which the handler fills while the service main polls its size from waitFor().
std::mutex g_controlsMutex;

// The handler is registered as a plain function without an object to carry state, hence the
// globals.
void recordControl(uint32_t control) {
    std::lock_guard<std::mutex> lock(g_controlsMutex);
    g_controls.push_back(control);
}
size_t controlCount() {
    std::lock_guard<std::mutex> lock(g_controlsMutex);
    return g_controls.size();
}

// Plays a service that is slow to start. The first status accepts no controls, so the stop is
// delivered once and remains open. Reporting Running with stop accepted brings the second
// delivery, taking the count from 1 to 2. The Stopped report at the end lets the dispatcher
// return.
void deferringServiceMain() {
    pf::registerServiceControlHandler(&recordControl);
    pf::ServiceStatus status;
    status.currentState = pf::kServiceStartPending;
    pf::setServiceStatus(status);
    pf::postServiceControl(pf::kControlStop);
    // The first delivery must be over before Running is reported; otherwise the stop could meet a
    // status that already accepts it and arrive just once.
    RecordingService::waitFor([] { return controlCount() >= 1; });
    status.currentState = pf::kServiceRunning;
    status.controlsAccepted = pf::kAcceptStop;
    pf::setServiceStatus(status);
    RecordingService::waitFor([] { return controlCount() >= 2; });
    status.currentState = pf::kServiceStopped;
    status.controlsAccepted = 0;
    pf::setServiceStatus(status);
}

TEST_F(ServiceFrameTest, StopDuringStartPendingIsDeliveredAgainWhenAccepted) {
    // Global, so entries from an earlier run in the same process have to go first. No dispatcher
    // is running yet, so this needs no lock.
    g_controls.clear();
    EXPECT_EQ(pf::runServiceDispatcher(&deferringServiceMain), 0);
    std::lock_guard<std::mutex> lock(g_controlsMutex);
    EXPECT_EQ(g_controls, (std::vector<uint32_t>{pf::kControlStop, pf::kControlStop}));
}

TEST_F(ServiceFrameTest, NoDispatcherNoStatus) {
    // Outside a dispatcher run there is nobody to report to, so both calls return false instead of
    // keeping the values for later.
    pf::ServiceStatus status;
    status.currentState = pf::kServiceRunning;
    EXPECT_FALSE(pf::setServiceStatus(status));
    EXPECT_FALSE(pf::registerServiceControlHandler(&recordControl));
}

// systemd mode: the status reports become notification datagrams on NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket() {
        // A writable array, because mkdtemp replaces the X characters in place. If a step fails,
        // m_fd stays or becomes -1 and ok() tells the test.
        char pattern[] = "/tmp/vks-notify-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        m_dir = pattern;
        m_path = m_dir + "/notify";
        // Datagrams keep message boundaries, so one recv returns exactly one status report and the
        // reports can be compared one by one.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies one byte less than the field holds. The struct was zeroed before, so the path
        // remains terminated.
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        // Five seconds limit the wait in drain(), so a service that sends nothing fails the
        // comparison and does not block the tests.
        timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~NotifySocket() {
        if (m_fd >= 0) ::close(m_fd);
        // Closing the socket does not remove the file that bind created, so the whole folder is
        // deleted, ignoring errors as a destructor should not throw.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    bool ok() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }
    // Every datagram received so far (waits up to the socket's time-out for the first).
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        char buffer[4096];
        for (;;) {
            // Only the first receive may wait. Later ones return at once when the queue is empty,
            // which ends the loop.
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), out.empty() ? 0 : MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    std::string m_dir;
    std::string m_path;
    int m_fd = -1;
};

TEST_F(ServiceFrameTest, ManagerModeSendsReadyAndStopping) {
    NotifySocket socket;
    ASSERT_TRUE(socket.ok());
    ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    pf::setServiceLaunch(pf::ServiceLaunch::Manager);
    {
        // The service runs to its end inside this block while the socket still has its name in the
        // environment. The reports queue up in the socket until drain() reads them.
        RecordingService service(RecordingService::Worker::StopItself);
        EXPECT_EQ(service.registerService(), 0);
    }
    ::unsetenv("NOTIFY_SOCKET");
    // READY=1 comes with Running, not with Starting, so systemd counts the unit as started only
    // from that report on. STOPPING=1 precedes the final status.
    EXPECT_EQ(socket.drain(),
              (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                        "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

TEST_F(ServiceFrameTest, ManagerModeWithoutItsSocketReportsFailuresButRuns) {
    ::setenv("NOTIFY_SOCKET", "/nonexistent/vks-notify", 1);
    // Nothing listens at this path, so notifications cannot be delivered. Callbacks, return value
    // and final status must still equal those of a console run.
    pf::setServiceLaunch(pf::ServiceLaunch::Manager);
    RecordingService service(RecordingService::Worker::StopItself);
    EXPECT_EQ(service.registerService(), 0);
    ::unsetenv("NOTIFY_SOCKET");
    expectSteps(service.names(), {"onStart", "onEvent 4", "onEvent 1", "onStop"},
                {"execute", "execute ends"});
    expectStoppedCleanly();
}

}  // namespace
}  // namespace vks
