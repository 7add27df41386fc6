#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/vklogger.h"
#include "service/pipeline/internal/process.h"

extern char** environ;

namespace vks::pipeline_internal {

namespace {

// More output than any program we ask writes; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 1 << 20;

std::mutex g_childrenMutex;
std::vector<pid_t> g_children;  // started without waiting, not yet reaped

void fillEnd(ProcessResult& result, int status) {
    result.ended = true;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

class SpawnActions {
public:
    SpawnActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnActions() {
        if (m_ok) posix_spawn_file_actions_destroy(&m_actions);
    }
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

std::vector<std::string> splitArguments(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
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
    const bool capture = request.output != nullptr && request.wait;
    int pipeFds[2] = {-1, -1};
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

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int r = actions.ok() ? posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ)
                         : ENOMEM;
    if (capture) ::close(pipeFds[1]);
    if (r != 0) {
        if (capture) ::close(pipeFds[0]);
        result.error = r;
        return result;
    }
    result.started = true;
    result.pid = pid;

    if (capture) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const std::size_t room = kMaxOutput - std::min(kMaxOutput, request.output->size());
            request.output->append(buffer,
                                   std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        }
        ::close(pipeFds[0]);
    }
    if (!request.wait) {
        std::lock_guard<std::mutex> lock(g_childrenMutex);
        g_children.push_back(pid);
        return result;
    }
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) {
        result.error = errno;
        return result;
    }
    fillEnd(result, status);
    return result;
}

void reapChildren() {
    std::vector<std::pair<pid_t, int>> ended;
    {
        std::lock_guard<std::mutex> lock(g_childrenMutex);
        for (auto it = g_children.begin(); it != g_children.end();) {
            int status = 0;
            const pid_t w = ::waitpid(*it, &status, WNOHANG);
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

std::string describeEnd(const ProcessResult& result) {
    if (!result.started) return "not started (error " + std::to_string(result.error) + ")";
    if (!result.ended) return "not waited for";
    if (result.exited) return "exit status " + std::to_string(result.exitStatus);
    return "signal " + std::to_string(result.signal);
}

}  // namespace vks::pipeline_internal
