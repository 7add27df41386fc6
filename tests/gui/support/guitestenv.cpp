/*
 * Runs real programs as child processes and waits for them by polling against a deadline. Child
 * forks and executes one program; UpdateServerRun and ServiceRun each own a Child, and their
 * start() returns true only once the program is usable. For the update server that means a
 * complete port line in its stdout file, for the service a port in the registry that answers a
 * call. A restart is stop() followed by start().
 */
#include "tests/gui/support/guitestenv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "gui/Source/XmlRpcClientHandler/xmlrpcclienthandler.h"

extern char** environ;

namespace vks::test {

// The condition is tested before the deadline, so a timeout of 0 still gives one check, which
// waitExit(0) relies on. A slow `done` or `step` is not interrupted.
bool waitUntil(const std::function<bool()>& done, int timeoutMs,
               const std::function<void()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (step)
            step();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string binDir() {
    if (const char* dir = std::getenv("VKS_BIN_DIR")) return dir;
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::filesystem::path(std::string(path, n > 0 ? static_cast<size_t>(n) : 0))
        .parent_path()
        .string();
}

// A file that does not exist reads as empty text, so an output file can be polled before the child
// has created it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

std::map<std::string, std::string> baseEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        // Only the first '=' separates, since values may hold more: "A=b=c" gives A the value
        // "b=c".
        const std::size_t eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // systemd sets these for one particular process; a child inheriting them could report to a
    // supervisor that did not start it.
    for (const char* drop : {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID"}) env.erase(drop);
    return env;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd,
             const std::string& stderrFile, const std::string& stdoutFile) {
    // Strings and pointer arrays are built before fork(): a child forked from a threaded process
    // may only make async-signal-safe calls, which rules out allocating. The pointers refer into
    // argvText and envText, so neither may grow once they are taken.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        // The forked child leaves through _exit(), so exit handlers and buffers copied from the
        // test process are not run or flushed a second time. Code 126 means the folder could not
        // be entered, 127 that the program could not be executed.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        const int out = stdoutFile.empty()
                            ? devnull
                            : ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out >= 0 ? out : devnull, 1);
        const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) ::dup2(err, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

Child::~Child() {
    // Once reaped, the pid may be given to another process, so it must not be signalled any more.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
}

// Gives nullopt when the time runs out. After the child is reaped the stored status is used, so
// later calls return the same result at once; UpdateServerRun::stop() depends on this after
// terminate().
std::optional<int> Child::waitExit(int timeoutMs) {
    if (!m_reaped) {
        const bool ended = waitUntil(
            [&] {
                const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
                return r == m_pid;
            },
            timeoutMs);
        if (!ended) return std::nullopt;
        m_reaped = true;
    }
    // Exit code 3 gives 3; an end by SIGKILL (9) gives -9.
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    return -WTERMSIG(m_status);
}

void Child::terminate() {
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGTERM);
        waitExit(20000);
    }
}

UpdateServerRun::UpdateServerRun(const TempDir& root, const std::string& catalogue)
    : m_root(root.path()), m_catalogue(catalogue) {}

UpdateServerRun::~UpdateServerRun() { stop(); }

bool UpdateServerRun::start() {
    const std::string out = m_root + "/update-server-stdout.txt";
    // Child appends to this file, so a line left by an earlier run would be read first and yield
    // its old port.
    std::filesystem::remove(out);
    m_child = std::make_unique<Child>(
        binDir() + "/update-server",
        std::vector<std::string>{"--port", "0", "--listen", "127.0.0.1", "--catalogue",
                                 m_catalogue},
        baseEnvironment(), m_root, m_root + "/update-server-stderr.txt", out);
    // It prints "listening on ADDR:PORT" once the port is open.
    const std::string prefix = "listening on 127.0.0.1:";
    std::string line;
    const bool reported = waitUntil(
        [&] {
            const std::string text = readFile(out);
            const std::size_t end = text.find('\n');
            // Only a complete line counts, as the file may be read while the port is half written.
            if (end != std::string::npos) {
                line = text.substr(0, end);
                return true;
            }
            return m_child->waitExit(0).has_value();  // ended without a word
        },
        60000);
    if (!reported || line.rfind(prefix, 0) != 0) return false;
    const unsigned long port = std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
    // Checked before narrowing: 65616 would otherwise turn into port 80.
    if (port == 0 || port > 65535) return false;
    m_port = static_cast<uint16_t>(port);
    return true;
}

// Gives nullopt when nothing runs, so the destructor may follow an explicit stop(). A server that
// outlasts both waits is killed when its Child is destroyed.
std::optional<int> UpdateServerRun::stop() {
    if (!m_child) return std::nullopt;
    m_child->terminate();  // nothing is signalled once it was reaped
    const std::optional<int> code = m_child->waitExit(30000);
    m_child.reset();
    return code;
}

std::string UpdateServerRun::logText() const {
    return readFile(m_root + "/update-server-stderr.txt");
}

ServiceRun::ServiceRun(const TempDir& root) : m_root(root.path()) {
    m_env = baseEnvironment();
    m_env["VKS_REGISTRY_ROOT"] = registryRoot();
    m_env["VKS_EVENT_DIR"] = eventDir();
    m_env["VKS_LOG_DIR"] = m_root + "/log";
    m_env["TMPDIR"] = m_root + "/tmp";
    std::filesystem::create_directories(m_root + "/log");
    std::filesystem::create_directories(m_root + "/tmp");
}

ServiceRun::~ServiceRun() { stop(); }

namespace {

// The registry of the service's folders for this scope; left alone when already selected, so
// that tests which select it for good do not change the environment under running threads.
std::unique_ptr<ScopedEnv> selectRegistry(const std::string& root) {
    const char* current = std::getenv("VKS_REGISTRY_ROOT");
    if (current == nullptr || root != current)
        return std::make_unique<ScopedEnv>("VKS_REGISTRY_ROOT", root);
    return nullptr;
}

}  // namespace

bool ServiceRun::start() {
    {
        auto reg = selectRegistry(registryRoot());
        VKRegistry r(VKRegistryRoot::LocalMachine);
        r.setAccessMask(0xF003F);
        if (!r.create(constants::kConnectionKey) ||
            !r.writeString(constants::kValueAdress, u"127.0.0.1") ||
            !r.writeDWORD(constants::kValuePort, m_serverPort))
            return false;
        // A new run publishes its port anew.
        VKRegistry x(VKRegistryRoot::LocalMachine);
        x.setAccessMask(0xF003F);
        // A port left from the previous run would make the poll below call a dead address; 0
        // counts as not yet published. On a first run the key may not exist, which is no failure.
        if (x.open(constants::kXmlRpcKey) && !x.writeDWORD(constants::kValuePort, 0)) return false;
    }
    m_child = new Child(binDir() + "/VKSUpdateService", {"--console"}, m_env, m_root,
                        m_root + "/service-stderr.txt");
    ++m_runs;
    // Published and answering. Sanitizer builds on a busy machine can take long to start.
    return waitUntil(
        [&] {
            uint32_t port = 0;
            {
                auto reg = selectRegistry(registryRoot());
                VKRegistry r(VKRegistryRoot::LocalMachine);
                r.setAccessMask(0x20019);
                if (!r.open(constants::kXmlRpcKey) ||
                    !r.tryReadDWORD(constants::kValuePort, port) || port == 0)
                    return false;
            }
            // A published port alone does not prove that calls are served, so one has to be
            // answered.
            gui::XmlRpcClientHandler link(static_cast<uint16_t>(port));
            return link.getDeveloperMode().has_value();
        },
        120000);
}

// The pid stays taken until waitExit() reaps the child, so signalling a service that already ended
// hits no other process. After 30 s without an end the result is nullopt and deleting the Child
// kills it.
std::optional<int> ServiceRun::stop() {
    if (m_child == nullptr) return std::nullopt;
    ::kill(m_child->pid(), SIGTERM);
    const std::optional<int> code = m_child->waitExit(30000);
    delete m_child;
    m_child = nullptr;
    return code;
}

std::string ServiceRun::stderrText() const { return readFile(m_root + "/service-stderr.txt"); }

}  // namespace vks::test
