// Test support for the update protocol: the real update-server as a child process, a catalogue
// in a temporary folder, a clock the tests move, and a driver that runs one update and records
// every update message.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pel/pel.h"

// POSIX leaves the declaration of environ to the program; start() passes it on so that the server
// inherits the test's environment.
extern char** environ;

namespace peltest {

namespace fs = std::filesystem;

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A bare file name has no parent path, and creating an empty path would throw, hence the check.
// The temporary stream closes at the end of its statement, so the content is written out before
// the function returns.
inline void spit(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline uint32_t crcOf(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Waits for a child to exit (a pidfd becomes readable), at most timeoutMs; its status or -1.
inline int waitChild(pid_t pid, int timeoutMs) {
    // If no pidfd can be had, the wait falls back to a blocking waitpid and timeoutMs has no
    // effect.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, timeoutMs);
        ::close(pidfd);
    }
    int status = 0;
    // After the poll, WNOHANG keeps a timeout from turning into a block: waitpid then returns 0
    // and the result is -1. The child is not reaped in that case, so the caller can kill it and
    // wait again.
    if (::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0) != pid) return -1;
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137 and cannot be
    // mistaken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The reference update server, started with its own folders and the given options.
class UpdateServer {
public:
    ~UpdateServer() { stop(); }

    // Spawns the server with its standard output on a pipe, reads the first line from it and takes
    // the port from there. A false result can leave a child running, for instance when the line is
    // not the expected one; stop() or the destructor ends it.
    bool start(const fs::path& catalogue, const fs::path& folder,
               const std::vector<std::string>& options = {}) {
        const char* bin = std::getenv("VKS_BIN_DIR");
        const std::string program = std::string(bin ? bin : "") + "/update-server";
        fs::create_directories(folder / "uploads");
        fs::create_directories(folder / "packets");
        log_ = folder / "server.log";
        // Port 0 lets the system choose a free port, so several servers can run side by side. The
        // real number comes from the line the server prints.
        std::vector<std::string> all{program,
                                     "--port",
                                     "0",
                                     "--catalogue",
                                     catalogue.string(),
                                     "--upload-dir",
                                     (folder / "uploads").string(),
                                     "--packet-dir",
                                     (folder / "packets").string()};
        all.insert(all.end(), options.begin(), options.end());
        // argv points into the strings of "all", so that vector must not change from here until
        // the spawn. The null pointer ends the list.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // O_CLOEXEC closes the original pipe ends in the child, while the copy made by dup2 on
        // descriptor 1 stays open. Together with closing the write end here after the spawn, this
        // lets the read loop see end of file if the server dies early.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            // The limit of 30 seconds applies to each byte, not to the whole line. A failed spawn
            // skips the reading.
            if (rc != 0 || ::poll(&p, 1, 30000) <= 0) break;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        ::close(fds[0]);
        // A failed spawn leaves pid_ unspecified, and stop() must not signal a foreign process.
        if (rc != 0) pid_ = -1;
        const auto colon = line.rfind(':');
        if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) return false;
        port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return true;
    }

    // Stops the server with its stop signal. Anything but exit status 0 (a sanitizer report,
    // a crash, a hang that needed SIGKILL) fails the running test. Returns the status.
    int stop() {
        // Makes a second stop, or one without a start, do nothing. It also matters for kill, where
        // a pid of -1 would address every process the user may signal.
        if (pid_ <= 0) return 0;
        ::kill(pid_, SIGTERM);
        int status = waitChild(pid_, 30000);
        // Negative means no exit status within 30 seconds. The SIGKILL that follows gives status
        // 137, so a hang is reported as a failure as well.
        if (status < 0) {
            ::kill(pid_, SIGKILL);
            status = waitChild(pid_, 30000);
        }
        pid_ = -1;
        if (status != 0) {
            const std::string l = log();
            // Shows at most the last 4000 characters of the log, where the reason for the exit is
            // most likely to be.
            ADD_FAILURE() << "update-server exited with status " << status << "\n"
                          << l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
        }
        return status;
    }

    uint16_t port() const { return port_; }
    // Reads the file anew on each call, so a test sees what the running server has written up to
    // now.
    std::string log() const { return slurp(log_); }
    size_t count(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    fs::path log_;
};

// The run's clock: moved by the driver while the run waits, or by each reading.
struct FakeClock {
    uint64_t now = 1000000;
    // Added before the value is returned: with 5, the first reading gives 1000005. With 0, time
    // stands still until someone changes now.
    uint64_t stepPerRead = 0;
    static uint64_t read(void* user) {
        auto* c = static_cast<FakeClock*>(user);
        c->now += c->stepPerRead;
        return c->now;
    }
};

// A copy of one message. Texts are held as strings so that they stay readable after the callback
// has returned.
struct UpdateEvent {
    int code = 0;
    uint32_t value = 0, value2 = 0;
    std::string text1, text2, entry;
    uint64_t at = 0;  // fake time
    int call = 0;     // the PelUpdateStep call it came from (0: elsewhere)
};

// Runs one update of product/version into a folder against a server on 127.0.0.1:port (0:
// without a context, for steps that need no server).
class UpdateDriver {
public:
    // Keeps a reference to the clock, which must therefore outlive the driver. No connection is
    // made before run().
    UpdateDriver(uint16_t port, std::string product, std::string version, fs::path folder,
                 FakeClock& clock)
        : port_(port),
          product_(std::move(product)),
          version_(std::move(version)),
          folder_(std::move(folder)),
          clock_(clock) {}

    // The context holds a pointer to this driver for its callbacks, so it has to be gone before
    // the members are.
    ~UpdateDriver() { closeContext(); }

    // Answer of the application to code 13 (nullptr: 0) and to code 16 (0).
    std::function<int(const PelUpdateMsg&)> onCompare;
    // Called after every PelUpdateStep with its result (may cancel, change the clock...).
    std::function<void(int)> afterStep;
    // Used for the next run alone: run() hands the pointer over and resets it.
    PelUpdateExclusions* exclusions = nullptr;
    // Fake milliseconds added on a pass that brought no message.
    uint64_t idleStep = 10;

    // Runs until PelUpdateStep returns nonzero; returns that result.
    int run(int stepsAfterStop = 0, int realTimeoutMs = 120000) {
        // The context is opened once and serves later runs of the same driver too.
        if (port_ != 0 && !ctx_) openContext();
        PelUpdateParams p;
        PelUpdateParamsClear(&p);
        // The lengths 3 and 2 include the terminating zero.
        std::memcpy(p.language, "DE", 3);
        std::memcpy(p.languageDir, ".", 2);
        const std::string dir = folder_.string() + "/";
        // Copies no terminating zero and leaves at least the last byte untouched, so the end of
        // the string relies on the clear above. A longer path is cut.
        std::memcpy(p.workDir, dir.c_str(), std::min(dir.size(), sizeof p.workDir - 1));
        p.messageCb = &UpdateDriver::onMessage;
        p.context = ctx_;
        p.user = this;
        p.excluded = exclusions;
        exclusions = nullptr;
        // Installed before the start and removed after the end, so the library does not keep a
        // pointer to a clock that belongs to the test.
        PelUpdateSetClock(&FakeClock::read, &clock_);
        EXPECT_EQ(PelUpdateStart(&p), 1);
        // The deadline uses real time, because the fake clock says nothing about how long the test
        // has been running.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
        int r = PELUPDATE_STEP_AGAIN;
        int stops = stepsAfterStop;
        for (;;) {
            const size_t before = progressEvents_;
            PelCommWork();
            // Raised before the step so that messages sent during it carry its number. Counting
            // goes on over several runs.
            ++call_;
            r = PelUpdateStep();
            inStep_ = false;
            if (afterStep) afterStep(r);
            PelCommAppWork();
            PelCommWork();
            if (r != PELUPDATE_STEP_AGAIN) {
                // A finished update ends the loop at once. After any other stop, stepsAfterStop
                // further stopping steps are allowed: 0 leaves immediately, 2 steps twice more.
                if (r == PELUPDATE_STEP_FINISHED || stops-- <= 0) break;
            }
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the update did not end in time";
                PelUpdateCancel();
            }
            // Countdown ticks come on every pass of a wait; the wait is what time must pass for.
            if (progressEvents_ == before) {
                // Fake time moves only on passes without progress. With the default of 10, a wait
                // of 30 seconds takes 3000 passes, about 1.5 seconds of real sleep. The sleep also
                // gives the server time to answer.
                clock_.now += idleStep;
                ::usleep(500);
            }
        }
        PelUpdateEnd();
        PelUpdateSetClock(nullptr, nullptr);
        return r;
    }

    void closeContext() {
        if (!ctx_) return;
        PelCommAppDelete(&ctx_);
        // Deletion completes during later work calls, and the library clears ctx_ through the
        // pointer it was given. The loop gives up after 30000 passes, at least 15 seconds.
        for (int i = 0; i < 30000 && ctx_; ++i) {
            PelCommAppWork();
            PelCommWork();
            ::usleep(500);
        }
    }

    std::vector<UpdateEvent> of(int code) const {
        std::vector<UpdateEvent> out;
        for (const auto& e : events)
            if (e.code == code) out.push_back(e);
        return out;
    }
    std::vector<uint32_t> phases() const {
        std::vector<uint32_t> out;
        for (const auto& e : of(PELUPDATE_MSG_STATE)) out.push_back(e.value);
        return out;
    }
    bool hasPhase(uint32_t phase) const {
        for (uint32_t p : phases())
            if (p == phase) return true;
        return false;
    }
    // The result is the second value of the first state message with the finished phase; -1 means
    // the update did not get that far.
    int result() const {
        for (const auto& e : of(PELUPDATE_MSG_STATE))
            if (e.value == PELUPDATE_PHASE_FINISHED) return static_cast<int>(e.value2);
        return -1;
    }
    std::vector<int> errors() const {
        std::vector<int> out;
        for (const auto& e : of(PELUPDATE_MSG_ERROR)) out.push_back(static_cast<int>(e.value));
        return out;
    }

    // Grows over all runs, since run() does not clear it; a test that looks at a second run alone
    // has to empty it first.
    std::vector<UpdateEvent> events;

private:
    static int onMessage(int code, const PelUpdateMsg* m) {
        auto* self = static_cast<UpdateDriver*>(m->user);
        UpdateEvent e;
        e.code = code;
        e.value = m->value;
        e.value2 = m->value2;
        // A std::string must not be built from a null pointer, so missing texts become empty.
        e.text1 = m->text1 ? m->text1 : "";
        e.text2 = m->text2 ? m->text2 : "";
        if (m->entry) e.entry = m->entry->name;
        e.at = self->clock_.now;
        e.call = self->call_;
        self->events.push_back(e);
        // The waiting messages of the install countdown are recorded but do not count as progress.
        // Otherwise the pass would look busy, the clock would stand still and the countdown would
        // not end.
        if (!(code == PELUPDATE_MSG_INSTALL && m->value == PELUPDATE_INSTALL_WAITING))
            ++self->progressEvents_;
        if (code == PELUPDATE_MSG_COMPARE && self->onCompare) return self->onCompare(*m);
        return 0;
    }

    static int onContext(PelCommApp* ctx, PelSession*, int cls, int code, void* data) {
        auto* self = static_cast<UpdateDriver*>(PelCommAppGetUser(ctx));
        if (cls == PELCOMMAPP_CLASS_CONNECTION && code == PELCOMMAPP_CONNMSG_SETUP && data) {
            auto* d = static_cast<PelConnectionDescriptor*>(data);
            std::snprintf(d->address, sizeof d->address, "127.0.0.1,%u", self->port_);
            // 0x80020 is 524320 bytes, 64 more than the download block size of 0x7FFE0 set in
            // openContext, so a full block fits with room for 64 further bytes.
            d->recvBufferSize = d->sendBufferSize = 0x80020;
            return 1;
        }
        if (cls == PELCOMMAPP_CLASS_CHECK && code == PELCOMMAPP_CHECKMSG_CAPABILITIES && data) {
            std::snprintf(static_cast<PelCapabilityText*>(data)->text, PELCOMMAPP_TEXT_SIZE,
                          "1,4,104");
            return 1;
        }
        if (cls == PELCOMMAPP_CLASS_LOGIN && code == PELCOMMAPP_LOGINMSG_START && data) {
            // Product and version go into the JSON text unescaped, so they must not contain quotes
            // or backslashes.
            auto* login = static_cast<PelLoginRecord*>(data);
            login->kind = PELLOGIN_KIND_JSON;
            std::snprintf(
                login->text, sizeof login->text,
                "{\"Device\":{\"Name\":\"pel test\",\"SW Version\":\"1.0\",\"UUID\":\"1\"},"
                "\"IsInternal\":false,\"RequestedSW\":{\"Name\":\"%s\",\"ReqVersion\":\"%s\"}}",
                self->product_.c_str(), self->version_.c_str());
            return 1;
        }
        if (cls == PELCOMMAPP_CLASS_LOGIN2 && code == PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL) return 2;
        if (cls == PELCOMMAPP_CLASS_LOGIN && code == PELCOMMAPP_LOGINMSG_RESULT) {
            // Login result 0 is answered with 1; another result, or none at all, with 2.
            return data && *static_cast<int*>(data) == 0 ? 1 : 2;
        }
        return 1;
    }

    void openContext() {
        PelCommAppSettings s;
        PelCommAppSettingsInit(&s);
        s.timeout = 30000;
        s.messageCb = &UpdateDriver::onContext;
        s.user = this;
        s.appId = 42;
        s.flags = PELCOMMAPP_FLAG_OWN_CONNECTION;
        s.downloadBlockSize = 0x7FFE0;
        ctx_ = PelCommAppCreate(nullptr, &s);
        // ASSERT_NE returns without a value, so it needs a void function; this is why the context
        // is stored in a member and not returned.
        ASSERT_NE(ctx_, nullptr);
    }

    uint16_t port_;
    std::string product_, version_;
    fs::path folder_;
    FakeClock& clock_;
    PelCommApp* ctx_ = nullptr;
    int call_ = 0;
    bool inStep_ = false;
    size_t progressEvents_ = 0;
};

}  // namespace peltest
