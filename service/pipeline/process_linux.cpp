/*
 * Starts programs with posix_spawnp(), captures their output, waits for them and reaps those left
 * running. A run prepares file actions, argument and environment arrays and signal attributes,
 * spawns the child, drains its pipe and then waits. A child that is not waited for, or whose wait
 * was given up, is put in a mutex-guarded list, and reapChildren() has to be called from time to
 * time to collect it. Splitting arguments and searching PATH are separate helpers that start
 * nothing.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/vklogger.h"
#include "service/pipeline/internal/process.h"

extern char** environ;

namespace vks::pipeline_internal {

namespace {

// More output than any program we ask writes; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 1 << 20;

// Children find their programs here, whatever the caller's PATH is.
constexpr char kChildPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::mutex g_childrenMutex;
std::vector<pid_t> g_children;  // started without waiting (or left), not yet reaped

bool passesToChildren(const char* entry) {
    // Entries match as prefixes: "LC_" covers LC_ALL and LC_TIME, while "LANG=" does not match
    // LANGUAGE, which therefore has its own entry.
    static const char* const kNames[] = {"LANG=", "LANGUAGE=", "LC_", "VKS_REGISTRY_ROOT="};
    for (const char* name : kNames)
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    return false;
}

void remember(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    g_children.push_back(pid);
}

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // The kernel makes this descriptor close-on-exec, so other children do not inherit it. A
    // kernel without the call returns -1 here too.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for the child's end, or until stopFd is readable (left set, the child still runs).
// False when the wait failed (errno) or was given up.
bool waitChild(pid_t pid, int stopFd, int& status, bool& left) {
    if (stopFd < 0) {
        pid_t w;
        // A signal handler may interrupt the wait while the child still runs, so EINTR starts it
        // again.
        while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        return w == pid;
    }
    const int pidFd = openPidFd(pid);
    bool ended = false;
    for (;;) {
        // Checked before each poll, so a child that has already ended is collected at once. When
        // the process descriptor wakes the poll, the next pass collects the status here.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            ended = true;
            break;
        }
        // Zero means the child still runs. An error such as ECHILD cannot improve by waiting, so
        // it ends the loop.
        if (w < 0 && errno != EINTR) break;
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
        // Without a process descriptor the child's end is looked for every 50 ms.
        const int n = ::poll(fds, pidFd >= 0 ? 2 : 1, pidFd >= 0 ? -1 : 50);
        // A stop request wins even if the child ended during the same poll; its status is then
        // collected later by reapChildren().
        if (n > 0 && (fds[0].revents & POLLIN) != 0) {
            left = true;
            break;
        }
    }
    if (pidFd >= 0) ::close(pidFd);
    return ended;
}

void fillEnd(ProcessResult& result, int status) {
    result.ended = true;
    // The exit status and the signal number are meaningful just for their own kind of end, so each
    // is read after its test.
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

// Gathers the results of all the add calls into one flag: after a failure ok() stays false, so
// runProcess() can add its actions in a row and test once before spawning.
class SpawnActions {
public:
    SpawnActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnActions() {
        if (m_ok) posix_spawn_file_actions_destroy(&m_actions);
    }
    // A copy would destroy the same actions twice.
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return m_ok; }
    void check(int r) {
        if (r != 0) m_ok = false;
    }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

}  // namespace

// Splits at spaces and tabs outside quotes. A backslash is special just before a quote, so C:\dir
// stays as it is and \" gives a literal quote. An unclosed quote runs to the end of the text.
std::vector<std::string> splitArguments(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    // Kept apart from `current` being empty, so that "" yields an empty argument: a "b c" "" gives
    // three arguments, the last one empty.
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument) out.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) out.push_back(std::move(current));
    return out;
}

ProcessResult runProcess(const ProcessRequest& request) {
    ProcessResult result;
    if (request.argv.empty() || request.argv[0].empty()) {
        result.error = EINVAL;
        return result;
    }
    // Output is captured just for a waited run, as nobody would read the pipe otherwise.
    const bool capture = request.output != nullptr && request.wait;
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the write end out of children started by other threads, which would hold
    // the pipe open and delay its end. The dup2 copy on descriptor 1 does not carry the flag.
    if (capture && pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    SpawnActions actions;
    actions.check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
    if (capture) actions.check(posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], 1));
    if (request.quietErrors)
        actions.check(posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0));
    if (!request.workDir.empty())
        actions.check(posix_spawn_file_actions_addchdir_np(actions.get(), request.workDir.c_str()));

    // The pointers refer to the strings in the request, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // dup2 onto itself would keep the close-on-exec flag: a copy elsewhere is handed on.
    int passFd = request.passFd;
    // 10 is the lowest number the copy may get, clear of descriptors 0 to 3, which the file
    // actions set.
    if (passFd == 3) passFd = ::fcntl(passFd, F_DUPFD_CLOEXEC, 10);
    if (request.passFd >= 0) {
        if (passFd < 0)
            actions.check(EBADF);
        else
            actions.check(posix_spawn_file_actions_adddup2(actions.get(), passFd, 3));
    }

    // Must outlive `envp`, which points into its strings.
    const std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    const bool attrMade = posix_spawnattr_init(&attr) == 0;
    bool attrOk = attrMade;
    if (attrOk) {
        // Signals the caller blocks or ignores are the child's default again.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (request.newSession) flags |= POSIX_SPAWN_SETSID;
        attrOk = posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                 posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                 posix_spawnattr_setflags(&attr, flags) == 0;
    }

    // The program is looked up on the caller's PATH; the child gets the fixed one.
    pid_t pid = -1;
    // posix_spawnp() returns its error number instead of setting errno. ENOMEM stands for a failed
    // preparation.
    int r = actions.ok() && attrOk
                ? posix_spawnp(&pid, argv[0], actions.get(), &attr, argv.data(), envp.data())
                : ENOMEM;
    if (attrMade) posix_spawnattr_destroy(&attr);
    // Closes just the copy made above; the caller's own descriptor stays open.
    if (passFd >= 0 && passFd != request.passFd) ::close(passFd);
    // The read loop sees the end of the output only once this process has closed its write end
    // too.
    if (capture) ::close(pipeFds[1]);
    if (r != 0) {
        if (capture) ::close(pipeFds[0]);
        result.error = r;
        return result;
    }
    result.started = true;
    result.pid = pid;

    // Drained before waiting: a child that fills the pipe would block on writing and not end.
    if (capture) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // The limit counts text already in the output string, and min() prevents an underflow
            // if that exceeds it. With 1048000 bytes held, 576 of the next 4096 are appended and
            // the rest is dropped.
            const std::size_t room = kMaxOutput - std::min(kMaxOutput, request.output->size());
            request.output->append(buffer,
                                   std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        }
        ::close(pipeFds[0]);
    }
    if (!request.wait) {
        remember(pid);
        return result;
    }
    int status = 0;
    // `left` tells a wait that was given up from one that failed.
    if (!waitChild(pid, request.stopFd, status, result.left)) {
        result.error = errno;
        // Still ours: reaped once it ends, while the caller lives.
        if (result.left) remember(pid);
        return result;
    }
    fillEnd(result, status);
    return result;
}

std::vector<std::string> childEnvironment() {
    std::vector<std::string> env{kChildPath};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (passesToChildren(*e)) env.emplace_back(*e);
    return env;
}

void reapChildren() {
    std::vector<std::pair<pid_t, int>> ended;
    {
        // Held just for the scan; logging happens after it is released, so starting processes does
        // not wait for the logger.
        std::lock_guard<std::mutex> lock(g_childrenMutex);
        for (auto it = g_children.begin(); it != g_children.end();) {
            int status = 0;
            // Asks for each remembered process by its number. Waiting for any child would also
            // take the status of one that waitChild() is waiting for.
            const pid_t w = ::waitpid(*it, &status, WNOHANG);
            // ECHILD means there is no such child to collect, so the entry is dropped without a
            // log line.
            if (w == *it || (w < 0 && errno == ECHILD)) {
                if (w == *it) ended.emplace_back(*it, status);
                it = g_children.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [pid, status] : ended) {
        ProcessResult r;
        r.pid = pid;
        fillEnd(r, status);
        logf(LOG_INFO, u"Process %1 ended: %2", static_cast<int32_t>(pid),
             VKStringA(describeEnd(r)));
    }
}

// Returns the first regular, executable file on PATH, or an empty string if there is none. A name
// with a slash is returned unchecked.
std::string findProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty PATH entry means the current folder: for "/a::/b" the order is /a, the current
        // folder, /b.
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        // The file type is tested as well because directories also pass the X_OK check.
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::string();
        rest.remove_prefix(colon + 1);
    }
}

std::string describeEnd(const ProcessResult& result) {
    if (!result.started) return "not started (error " + std::to_string(result.error) + ")";
    if (!result.ended) return "not waited for";
    if (result.exited) return "exit status " + std::to_string(result.exitStatus);
    return "signal " + std::to_string(result.signal);
}

}  // namespace vks::pipeline_internal
