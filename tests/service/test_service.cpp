#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"
#include "pel/pel.h"
#include "service/core/updatedecider.h"
#include "service/pipeline/installedsoftwaresearcher.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/updatemanager.h"
#include "service/settings/config.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "service/vkupdatewindowsservice.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace vks {
namespace {

namespace c = vks::constants;
namespace fs = std::filesystem;
using testing_support::lineContaining;
using testing_support::LogCapture;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// googletest runs an environment once around the whole set of tests, so the library is initialised
// a single time and not per fixture. Both calls take the PEL lock.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(withPelLock([] { return PelInit(); }), PEL_OK);
    }
    void TearDown() override {
        withPelLock([] { PelExit(); });
    }
};
// Registered while static objects are initialised, before the tests run. googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// The reference update server on a port of its own, serving `catalogue`.
class UpdateServer {
public:
    // Starts the child and waits until it reports its port. A missing VKS_BIN_DIR, a failed pipe,
    // a child that ends early or 30 seconds of silence leave m_port at 0, which SetUp() turns into
    // a failed test.
    explicit UpdateServer(const std::string& catalogue) {
        const char* bin = getenv("VKS_BIN_DIR");
        if (bin == nullptr) return;
        // The strings are built before the fork and stay alive until execv(), which needs writable
        // char pointers into them. The port in use is not known here; it is read back from the
        // child's first line.
        std::vector<std::string> args = {std::string(bin) + "/update-server", "--port", "0",
                                         "--catalogue", catalogue};
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // The pipe becomes the child's standard output and survives execv(); the two original
            // descriptors are closed because they are no longer needed under their old numbers.
            dup2(out[1], STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv() fails. _exit() skips the exit handlers and stream buffers
            // copied from the test process, which must not run twice.
            _exit(127);
        }
        // The parent has to drop its copy of the write end. Otherwise a child that dies early
        // would not show up as end of file, and the loop below would sit out its timeout.
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The line can arrive in pieces, so chunks are collected until a newline, end of file, an
        // error or a timeout. The 30000 ms apply to each wait, not to the loop as a whole.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
            char chunk[128];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            line.append(chunk, static_cast<std::size_t>(n));
        }
        close(out[0]);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on", 0) == 0 && colon != std::string::npos)
            m_port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }
    ~UpdateServer() { stop(); }
    // A non-zero exit (a sanitizer report, a crash) fails the running test.
    void stop() {
        // Setting m_pid to -1 makes a second call harmless, so a test may stop the server itself
        // before the destructor does. The guard also matters after a failed fork, because kill()
        // with -1 addresses every process the user may signal. The server has to handle SIGTERM
        // and exit with 0: death by the signal itself fails WIFEXITED.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "update-server ended with status " << status;
        }
    }
    uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// A scheduler clock the test moves by hand.
class ManualClock : public IDeciderClock {
public:
    ScheduleTime localNow() override { return now; }
    std::uint32_t tickCount() override { return tick; }
    // A constant, so whatever a scheduler derives from it is the same in each run.
    std::uint64_t seedTicks() override { return 42; }
    // The third value is the weekday and the fourth the day of the month: Tuesday, 10 March 2026,
    // 09:00.
    ScheduleTime now{2026, 3, 2, 10, 9, 0, 0, 0};  // a Tuesday morning
    std::uint32_t tick = 1000;
};

// Reports one resume for each time a test sets `pending`; the exchange clears it, so the next
// check sees none.
class OnceResumed : public IResumeDetector {
public:
    bool resumedSinceLastCheck() override { return std::exchange(pending, false); }
    bool pending = false;
};

class ServiceTest : public ::testing::Test {
protected:
    // The environment is redirected by the member initialisers before m_server forks, so the child
    // inherits the private TMPDIR and PATH. The private bin folder comes first in PATH, which lets
    // the stub written below win over an installed dpkg-query.
    ServiceTest()
        : m_registry("VKS_REGISTRY_ROOT", m_dir / "registry"),
          m_events("VKS_EVENT_DIR", m_dir / "events"),
          m_tmp("TMPDIR", m_dir / "tmp"),
          m_path("PATH", m_dir / "bin" + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")),
          m_server(std::string(VKS_TEST_SOURCE_DIR) + "/share/catalogue") {
        // Every test is a new run: the singletons released by the last one may be made again.
        DataProvider::allowCreation();
        ServiceMessageSender::allowCreation();
        UpdateManager::allowCreation();
        // An empty package database that records its questions.
        const std::string dpkg = m_dir / "bin/dpkg-query";
        // The temporary stream is closed at the end of the statement, so the script is complete
        // before anything can run it. Each call appends its first argument as one line to
        // dpkg.calls, which dpkgCalls() counts, and exits with 1.
        std::ofstream(dpkg)
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/dpkg.calls\"\nexit 1\n";
        chmod(dpkg.c_str(), 0755);
        connectTo(m_server.port());
        m_service = VKUpdateWindowsService::getInstance();
        // Records the length of each retry pause in place of waiting. The lambda holds `this`,
        // which is why the destructor body releases the service while m_pauses still exists.
        m_service->setRetryPause([this](uint32_t ms) { m_pauses.push_back(ms); });
    }
    ~ServiceTest() override {
        // The manager goes first, while a download hook set by the test is still in place. Only
        // then is the hook cleared, so that it does not carry over into the next test.
        UpdateManager::destroyInstance();
        DownloadInstance::setDownloadRun({});
        InstalledSoftwareSearcher::destroyInstance();
        ServiceMessageSender::destroyInstance();
        DataProvider::destroyInstance();
        // Later tests in this process start from fresh singletons.
        DataProvider::allowCreation();
        ServiceMessageSender::allowCreation();
        UpdateManager::allowCreation();
        VKUpdateWindowsService::destroyInstance();
    }
    // Checked here and not in the constructor, where ASSERT macros cannot be used. A fatal failure
    // in SetUp() also keeps the test body from running.
    void SetUp() override { ASSERT_NE(m_server.port(), 0) << "update-server did not start"; }

    // Tests call this again in mid-run to point the service elsewhere; the new values count from
    // its next connection. A failed ASSERT leaves only this helper, not the calling test.
    static void connectTo(uint16_t port) {
        VKRegistry key;
        ASSERT_TRUE(key.create(c::kConnectionKey));
        ASSERT_TRUE(key.writeString(c::kValueAdress, u"127.0.0.1"));
        ASSERT_TRUE(key.writeDWORD(c::kValuePort, port));
    }
    static uint16_t deadPort() {
        // A port nobody listens on: bound, never listened, closed.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address carries port 0, so bind() lets the kernel choose a free one and
        // getsockname() reads back which it was. After the close a connection to it is refused, as
        // long as no other process takes the port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }
    // Writes the registry record of an installed product. A second call with the same name
    // overwrites the values, which is how a test changes an installed version.
    static void installed(const VKString& name, const VKString& version, uint32_t isDev = 0) {
        VKRegistry key;
        ASSERT_TRUE(key.create(VKString(c::kInstalledProgramsKey) + u"\\" + name));
        ASSERT_TRUE(key.writeString(u"OsteroName", name));
        ASSERT_TRUE(key.writeString(u"installVersion", version));
        ASSERT_TRUE(key.writeDWORD(u"isDevVersion", isDev));
        ASSERT_TRUE(key.writeString(u"InstallLocation", u"/opt/Veskaro/" + name + u"/"));
    }
    // Returned by value: a reference into the result of list() dies with the statement, so tests
    // either keep the snapshot or copy the entry.
    static SoftwareSnapshot list() {
        SoftwareSnapshot s;
        DataProvider::getInstance()->getSoftwareSnapshot(s);
        return s;
    }
    // Gives 0 when the stub has not run yet: the file does not exist, the stream fails and the
    // loop is not entered.
    int dpkgCalls() {
        std::ifstream in(m_dir / "bin/dpkg.calls");
        int n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    std::vector<std::string> retryLines() {
        std::vector<std::string> out;
        for (const auto& l : m_log.lines())
            if (l.message.rfind("LongUpdate(): Retry", 0) == 0) out.push_back(l.message);
        return out;
    }

    // The order of these members matters. The directory is created before the variables that point
    // into it, and the server after all of them. Destruction runs backwards: the server stops, the
    // variables get their old values, and the folder goes last.
    TempDir m_dir{"vks-service"};
    ScopedEnv m_registry;
    ScopedEnv m_events;
    ScopedEnv m_tmp;
    ScopedEnv m_path;
    // The folders exist before the server starts (it keeps its uploads below TMPDIR).
    bool m_folders = fs::create_directories(m_dir / "tmp") && fs::create_directories(m_dir / "bin");
    UpdateServer m_server;
    LogCapture m_log;
    VKUpdateWindowsService* m_service = nullptr;
    std::vector<uint32_t> m_pauses;
};

// --- the list rebuild --------------------------------------------------------------------------

TEST_F(ServiceTest, ListIsMergedWithTheInstalledProducts) {
    installed(u"VKSViewer", u"1.1.0.0");
    installed(u"VKSPruefer", u"9.9", 1);
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    const SoftwareSnapshot s = list();
    ASSERT_EQ(s.count(u"VKSViewer"), 1u);
    ASSERT_EQ(s.count(u"VKSPruefer"), 1u);
    EXPECT_EQ(s.count(u"VKSServiceTool"), 0u);  // internal: needs an internal session
    const Software& viewer = s.at(u"VKSViewer");
    EXPECT_EQ(viewer.DisplayName, VKString(u"VKS Viewer"));
    EXPECT_EQ(viewer.installedVersion.version, VKVersion(1, 1, 0, 0));
    EXPECT_TRUE(viewer.installedVersion.isOfficial());
    EXPECT_FALSE(viewer.availableVersions.empty());
    const Software& pruefer = s.at(u"VKSPruefer");
    EXPECT_EQ(pruefer.installedVersion.version, VKVersion(9, 9, 0, 0));
    EXPECT_FALSE(pruefer.installedVersion.isOfficial());
    EXPECT_TRUE(pruefer.installedVersion.isDev());
    EXPECT_TRUE(m_log.contains("VKSViewer set installed version to 1.1.0.0"));
    EXPECT_TRUE(m_log.contains("VKSPruefer added unofficial version 9.9.0.0"));
}

TEST_F(ServiceTest, TheRebuildKeepsACopyOfTheConnectionItUsed) {
    ConnectionInfo kept;
    EXPECT_FALSE(DataProvider::getInstance()->getConnection(kept));
    ASSERT_TRUE(m_service->updateSoftwareList(false));
    EXPECT_FALSE(DataProvider::getInstance()->getConnection(kept));  // no server asked
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    ASSERT_TRUE(DataProvider::getInstance()->getConnection(kept));
    EXPECT_TRUE(kept.isValid());
    EXPECT_EQ(kept.address(), VKString(u"127.0.0.1"));
    EXPECT_EQ(kept.port(), m_server.port());
}

TEST_F(ServiceTest, OlderGenerationsAreSearchedOnceUntilAskedAgain) {
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    const int first = dpkgCalls();
    EXPECT_EQ(first, 3);  // every legacy package asked once
    VKRegistry key;
    ASSERT_TRUE(key.open(c::kMainKey));
    // The default of 9 differs from the expected 0, so a value that was never written would fail
    // here too.
    EXPECT_EQ(key.readDWORD(c::kValueSearchOldVKSSoftware, 9), 0u);
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    EXPECT_EQ(dpkgCalls(), first);
    ASSERT_TRUE(key.writeDWORD(c::kValueSearchOldVKSSoftware, 1));
    // A rebuild without the server obeys the flag as well: three more questions bring the count
    // from 3 to 6.
    ASSERT_TRUE(m_service->updateSoftwareList(false));
    EXPECT_EQ(dpkgCalls(), 2 * first);
}

TEST_F(ServiceTest, UnreachableServerKeepsThePreviousList) {
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    const std::size_t before = list().size();
    // Without this check, comparing an empty list with an empty list would pass and prove nothing.
    ASSERT_GT(before, 0u);
    connectTo(deadPort());
    EXPECT_FALSE(m_service->updateSoftwareList(true));
    EXPECT_EQ(list().size(), before);
    EXPECT_TRUE(
        m_log.count(lineContaining("getProduktListe() Failed to Establish Ostero connection")) > 0);
}

TEST_F(ServiceTest, ChangedRecordsRebuildTheListWithoutTheServer) {
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    const std::size_t versions = list().at(u"VKSViewer").availableVersions.size();
    // With the server gone, the offered versions compared below can come only from the list
    // already held. The installed version must still follow the changed record.
    m_server.stop();
    installed(u"VKSViewer", u"1.0.0.0");
    VKSharedPtr<VKRegistry> key = VKRegistry::createInstance();
    ASSERT_TRUE(key->open(c::kInstalledProgramsKey));
    m_service->onRegistryKeyChange(key);
    const SoftwareSnapshot s = list();
    EXPECT_EQ(s.at(u"VKSViewer").installedVersion.version, VKVersion(1, 0, 0, 0));
    EXPECT_EQ(s.at(u"VKSViewer").availableVersions.size(), versions);
    EXPECT_TRUE(m_log.count(lineContaining(
                    "onRegistryKeyChange(): reg change occured (\"\\HKEY_LOCAL_MACHINE\\")) > 0);
}

TEST_F(ServiceTest, RebuildsOnTwoThreadsEachEndWithACompleteList) {
    installed(u"VKSViewer", u"1.0.0.0");
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    const std::size_t complete = list().size();
    std::atomic<bool> go{false};
    // The thread spins until `go` is set, so that its five local rebuilds overlap with the three
    // server rebuilds of the main thread.
    std::thread watcher([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 5; ++i) m_service->updateSoftwareList(false);
    });
    go = true;
    // EXPECT and not ASSERT: leaving the test body while the watcher is still joinable would
    // terminate the process.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m_service->updateSoftwareList(true));
    watcher.join();
    EXPECT_EQ(list().size(), complete);
    EXPECT_EQ(list().at(u"VKSViewer").installedVersion.version, VKVersion(1, 0, 0, 0));
}

// --- unattended updates --------------------------------------------------------------------

TEST_F(ServiceTest, UnattendedUpdatesAreQueuedOncePerActiveJob) {
    EXPECT_FALSE(m_service->checkForSoftwareUpdates());  // empty list
    // Downloads wait until the test lets them end. The gate outlives the test body: the job
    // queued at its end may still be running when the body returns.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool finish = false;
    };
    const auto gate = std::make_shared<Gate>();
    DownloadInstance::setDownloadRun([gate](DownloadInstance& job) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->finish || job.downloadShouldEnd(); });
        job.setState(c::STATE_ERROR);
    });
    installed(u"VKSViewer", u"1.0.0.0");
    installed(u"VKSPruefer", u"2.0.0.0");
    ASSERT_TRUE(m_service->updateSoftwareList(true));
    // Switched off directly in the provider after the rebuild. The product then has a newer
    // version but must not get a job; the log line is expected twice, once per check.
    Software pruefer = list().at(u"VKSPruefer");
    pruefer.AutoUpdateEnabled = false;
    DataProvider::getInstance()->setSoftware(pruefer);

    EXPECT_TRUE(m_service->checkForSoftwareUpdates());
    // The second check finds the job of the first still held at the gate and must not add another.
    EXPECT_TRUE(m_service->checkForSoftwareUpdates());
    JobMap jobs;
    UpdateManager::getInstance()->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1u);
    const VKSharedPtr<DownloadInstance> job =
        UpdateManager::getInstance()->findLiveJob(jobs.begin()->first);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Name, VKString(u"VKSViewer"));
    EXPECT_EQ(job->trigger(), c::TRIGGER_UNATTENDED);
    EXPECT_EQ(job->version(), list().at(u"VKSViewer").newestVersion().version);
    EXPECT_EQ(
        m_log.count(lineContaining("New version for VKSPruefer found but AutoUpdate is Disabled!")),
        2u);
    EXPECT_EQ(
        m_log.count(lineContaining("Unattended update added VKSViewer to the Download Queue")), 1u);

    // Once the job has left the active states, the next check queues it again.
    {
        // The lock is released before the notification, so the woken thread can take the mutex at
        // once.
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->finish = true;
    }
    gate->cv.notify_all();
    // Waiting for the job's exit makes its state final; before that, the next check could still
    // find it active. The finished job stays in the map, hence two entries below.
    job->waitForExit(kInfinite);
    EXPECT_EQ(job->State.load(), c::STATE_ERROR);
    EXPECT_TRUE(m_service->checkForSoftwareUpdates());
    UpdateManager::getInstance()->getJobs(jobs);
    EXPECT_EQ(jobs.size(), 2u);
}

// --- the periodic update -------------------------------------------------------------------

TEST_F(ServiceTest, NothingDueDoesNothing) {
    // With no request, no resume and no panic, longUpdate() returns true although no update ran:
    // true means that nothing failed. The log and the empty list show that it stayed idle.
    auto clock = std::make_shared<ManualClock>();
    UpdateDecider scheduler(clock, nullptr, std::make_unique<OnceResumed>());
    EXPECT_TRUE(m_service->longUpdate(scheduler));
    EXPECT_FALSE(m_log.count(lineContaining("LongUpdate [Trigger")) > 0);
    EXPECT_TRUE(list().empty());
}

TEST_F(ServiceTest, ARefreshRequestRunsOneUpdateAndIsCleared) {
    auto clock = std::make_shared<ManualClock>();
    UpdateDecider scheduler(clock, nullptr, std::make_unique<OnceResumed>());
    DataProvider::getInstance()->setRefreshRequested(true);
    EXPECT_TRUE(m_service->longUpdate(scheduler));
    EXPECT_FALSE(DataProvider::getInstance()->isRefreshRequested());
    // The logged number tells the cause: 0 for a refresh request here, and in the tests below 1
    // for panic, 2 for the schedule and 3 for a resume.
    EXPECT_TRUE(m_log.contains("VKUpdateWindowsService::longUpdate(): LongUpdate [Trigger: 0]"));
    EXPECT_FALSE(list().empty());
    // Also a failed one clears the request.
    connectTo(deadPort());
    DataProvider::getInstance()->setRefreshRequested(true);
    EXPECT_FALSE(m_service->longUpdate(scheduler));
    EXPECT_FALSE(DataProvider::getInstance()->isRefreshRequested());
    EXPECT_TRUE(scheduler.isPanic());
}

TEST_F(ServiceTest, AfterAResumeFiveAttemptsAreMadeThenPanic) {
    connectTo(deadPort());
    auto clock = std::make_shared<ManualClock>();
    auto resume = std::make_unique<OnceResumed>();
    // The scheduler takes ownership of the detector in the next statement. The raw pointer remains
    // valid as long as the scheduler exists and is used to report the resume.
    OnceResumed* resumed = resume.get();
    UpdateDecider scheduler(clock, nullptr, std::move(resume));
    resumed->pending = true;
    EXPECT_FALSE(m_service->longUpdate(scheduler));
    EXPECT_EQ(retryLines(),
              (std::vector<std::string>{
                  "LongUpdate(): Retry 1/5. Trigger(3)", "LongUpdate(): Retry 2/5. Trigger(3)",
                  "LongUpdate(): Retry 3/5. Trigger(3)", "LongUpdate(): Retry 4/5. Trigger(3)",
                  "LongUpdate(): Retry 5/5. Trigger(3)"}));
    // Round brackets: five elements of 5000 each, one pause for each retry line.
    EXPECT_EQ(m_pauses, std::vector<uint32_t>(5, 5000));
    EXPECT_TRUE(
        m_log.contains("LongUpdate(): all retrys failed. Throw your hands in the air and run "
                       "in circles. Rovadode is not available."));
    EXPECT_TRUE(scheduler.isPanic());
}

TEST_F(ServiceTest, PanicRetriesEveryFiveMinutesUntilTheServerAnswers) {
    auto clock = std::make_shared<ManualClock>();
    UpdateDecider scheduler(clock, nullptr, std::make_unique<OnceResumed>());
    connectTo(deadPort());
    scheduler.setPanic(true);  // as after "PANIC from INIT"
    // One millisecond short of the interval, so nothing is due yet and the call returns true. With
    // an interval of 300000 ms the tick goes from 1000 to 300999, and the single step further on
    // reaches 301000, where the retry runs.
    clock->tick += UpdateDecider::kPanicIntervalMs - 1;
    EXPECT_TRUE(m_service->longUpdate(scheduler));
    EXPECT_FALSE(m_log.count(lineContaining("LongUpdate [Trigger")) > 0);
    clock->tick += 1;
    EXPECT_FALSE(m_service->longUpdate(scheduler));
    EXPECT_TRUE(m_log.contains("VKUpdateWindowsService::longUpdate(): LongUpdate [Trigger: 1]"));
    // A panic run makes no series of retries: no retry line appears and a single pause is
    // recorded.
    EXPECT_TRUE(retryLines().empty());
    EXPECT_EQ(m_pauses, std::vector<uint32_t>{5000});
    EXPECT_TRUE(scheduler.isPanic());
    // Five minutes later the server answers: the list is built and the panic is over.
    connectTo(m_server.port());
    clock->tick += UpdateDecider::kPanicIntervalMs;
    EXPECT_TRUE(m_service->longUpdate(scheduler));
    EXPECT_FALSE(scheduler.isPanic());
    EXPECT_FALSE(list().empty());
}

TEST_F(ServiceTest, AScheduledUpdateAlsoQueuesUnattendedUpdates) {
    DownloadInstance::setDownloadRun([](DownloadInstance& job) { job.setState(c::STATE_ERROR); });
    installed(u"VKSViewer", u"1.0.0.0");
    auto clock = std::make_shared<ManualClock>();
    UpdateDecider scheduler(clock, nullptr, std::make_unique<OnceResumed>());
    EXPECT_TRUE(m_service->longUpdate(scheduler));  // first decision: schedule computed
    clock->now.day += 1;                            // the next day, past any schedule
    EXPECT_TRUE(m_service->longUpdate(scheduler));
    EXPECT_TRUE(m_log.contains("VKUpdateWindowsService::longUpdate(): LongUpdate [Trigger: 2]"));
    JobMap jobs;
    UpdateManager::getInstance()->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second->Name, VKString(u"VKSViewer"));
}

}  // namespace
}  // namespace vks
