// Sessions through sd-login; launching with fork, a drop to the user's ids and exec.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "gui/Source/main/session.h"

extern char** environ;

namespace vks::gui {

namespace {

std::string takeString(char* s) {
    std::string r = s != nullptr ? s : "";
    std::free(s);
    return r;
}

// The system's default locale, for a session whose processes show none.
std::string systemLang() {
    for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("LANG=", 0) != 0) continue;
            std::string value = line.substr(5);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return value;
        }
    }
    return std::string();
}

// The display values of a session as its own processes have them (the session's compositor
// or desktop shell exports them). Bounded by the processes of the machine.
void takeValuesOfSessionProcesses(SessionInfo& out) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != out.uid) continue;
        char* session = nullptr;
        if (sd_pid_get_session(static_cast<pid_t>(pid), &session) < 0) continue;
        if (takeString(session) != out.id) continue;
        std::ifstream in(dir + "/environ", std::ios::binary);
        std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Not every process shows everything (Xwayland's display, the cookie): go on until
        // all is known or the processes are through.
        if (takeSessionValues(block, out) && !out.display.empty() && !out.xauthority.empty() &&
            (out.type != "wayland" || !out.waylandDisplay.empty()))
            break;
    }
    ::closedir(proc);
}

bool fillSession(const std::string& id, SessionInfo& out) {
    uid_t uid = 0;
    if (sd_session_get_uid(id.c_str(), &uid) < 0) return false;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    out = SessionInfo();
    out.id = id;
    out.uid = uid;
    out.gid = pw.pw_gid;
    out.user = pw.pw_name;
    out.home = pw.pw_dir;
    out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
    char* display = nullptr;
    if (sd_session_get_display(id.c_str(), &display) >= 0) out.display = takeString(display);
    char* type = nullptr;
    if (sd_session_get_type(id.c_str(), &type) >= 0) out.type = takeString(type);
    char* desktop = nullptr;
    if (sd_session_get_desktop(id.c_str(), &desktop) >= 0) out.desktop = takeString(desktop);
    takeValuesOfSessionProcesses(out);
    if (out.type == "wayland" && out.waylandDisplay.empty()) out.waylandDisplay = "wayland-0";
    if (out.lang.empty()) out.lang = systemLang();
    out.runtimeDir = "/run/user/" + std::to_string(uid);
    if (out.busAddress.empty()) out.busAddress = "unix:path=" + out.runtimeDir + "/bus";
    return true;
}

class LoginSessionSource : public ISessionSource {
public:
    bool consoleSession(SessionInfo& out) override {
        char* session = nullptr;
        if (sd_seat_get_active("seat0", &session, nullptr) < 0) return false;
        return fillSession(takeString(session), out);
    }

    std::vector<SessionInfo> allSessions() override {
        std::vector<SessionInfo> all;
        char** ids = nullptr;
        const int n = sd_get_sessions(&ids);
        for (int i = 0; i < n; ++i) {
            SessionInfo info;
            if (fillSession(ids[i], info)) all.push_back(info);
            std::free(ids[i]);
        }
        std::free(ids);
        return all;
    }
};

std::string parameterName(const std::string& arg) {
    std::string name = arg;
    if (!name.empty() && (name[0] == '/' || name[0] == '-')) name.erase(0, 1);
    name = name.substr(0, name.find('='));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<ISessionSource> createLoginSessionSource() {
    return std::make_unique<LoginSessionSource>();
}

std::vector<std::string> removeImpersonateArgument(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (const std::string& a : args)
        if (parameterName(a) != "impersonate") kept.push_back(a);
    return kept;
}

bool takeSessionValues(const std::string& block, SessionInfo& s) {
    std::string display, xauthority, wayland, lang, bus;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\0', start);
        if (end == std::string::npos) end = block.size();
        const std::string entry = block.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        const std::string value = entry.substr(eq + 1);
        if (name == "DISPLAY")
            display = value;
        else if (name == "XAUTHORITY")
            xauthority = value;
        else if (name == "WAYLAND_DISPLAY")
            wayland = value;
        else if (name == "LANG")
            lang = value;
        else if (name == "DBUS_SESSION_BUS_ADDRESS")
            bus = value;
    }
    if (display.empty() && wayland.empty()) return false;
    const auto keep = [](std::string& field, const std::string& value) {
        if (field.empty()) field = value;
    };
    keep(s.display, display);
    // A cookie belongs to the display it came with.
    if (s.display == display) keep(s.xauthority, xauthority);
    keep(s.waylandDisplay, wayland);
    keep(s.lang, lang);
    keep(s.busAddress, bus);
    return true;
}

std::vector<std::string> sessionEnvironment(const SessionInfo& s,
                                            const std::vector<std::string>& current) {
    const std::vector<std::pair<std::string, std::string>> set = {
        {"HOME", s.home},
        {"USER", s.user},
        {"LOGNAME", s.user},
        {"SHELL", s.shell.empty() ? std::string("/bin/sh") : s.shell},
        {"PATH", kSessionPath},
        {"LANG", s.lang},
        {"XDG_RUNTIME_DIR", s.runtimeDir},
        {"DBUS_SESSION_BUS_ADDRESS", s.busAddress},
        {"DISPLAY", s.display},
        {"XAUTHORITY", s.xauthority},
        {"WAYLAND_DISPLAY", s.waylandDisplay},
        {"XDG_SESSION_ID", s.id},
        // Qt picks its platform from these, as in a program the session started itself.
        {"XDG_SESSION_TYPE", s.type},
        {"XDG_CURRENT_DESKTOP", s.desktop},
    };
    std::vector<std::string> env;
    // An empty value is left out (no Wayland display in an X11 session, and so on).
    for (const auto& [n, v] : set)
        if (!v.empty()) env.push_back(n + "=" + v);
    // Where this system's registry and events live: the copy must reach the same service.
    for (const std::string& e : current)
        for (const char* own : {"VKS_REGISTRY_ROOT=", "VKS_EVENT_DIR="})
            if (e.rfind(own, 0) == 0 && e.size() > std::strlen(own)) env.push_back(e);
    return env;
}

namespace {

// Closes every descriptor from `from` on; async-signal-safe.
void closeFrom(unsigned from, long maxFd) {
    if (::close_range(from, ~0U, 0) == 0) return;
    for (long fd = from; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

bool launchInSession(const SessionInfo& session, const std::string& program,
                     const std::vector<std::string>& args, pid_t* childPid) {
    const bool root = ::geteuid() == 0;
    if (!root && session.uid != ::geteuid()) return false;

    // Everything that can allocate or take a lock happens before fork: the child of a process
    // with threads may only make async-signal-safe calls.
    std::vector<gid_t> groups;
    if (root) {
        int count = 32;
        for (int tries = 0; tries < 8; ++tries) {
            groups.resize(static_cast<std::size_t>(count));
            const int want = count;
            if (::getgrouplist(session.user.c_str(), session.gid, groups.data(), &count) >= 0)
                break;
            if (count <= want) count = want * 2;
        }
        if (count < 1 || static_cast<std::size_t>(count) > groups.size()) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    std::vector<std::string> current;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
    const std::vector<std::string> env = sessionEnvironment(session, current);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : argvText) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string home = session.home.empty() ? std::string("/") : session.home;
    rlimit files{};
    const long maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 65536;

    // The child reports a failure before exec through this pipe; end of file means it runs.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Above the standard streams, so that setting them up cannot close it.
        int report = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
        if (report < 0) report = pipeFds[1];
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::setsid();
        int error = 0;
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull < 0) error = errno;
        for (int fd = 0; error == 0 && fd < 3; ++fd)
            if (::dup2(devNull, fd) < 0) error = errno;
        if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
        closeFrom(static_cast<unsigned>(report + 1), maxFd);
        if (error == 0 && root &&
            (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(session.gid) != 0 ||
             ::setuid(session.uid) != 0))
            error = errno != 0 ? errno : EPERM;
        // Never go on with more rights than the session's user.
        if (error == 0 && (::getuid() != session.uid || ::geteuid() != session.uid)) error = EPERM;
        // As the user, so that the user's own rights decide; a home that is gone leaves "/".
        if (error == 0 && ::chdir(home.c_str()) != 0 && ::chdir("/") != 0) error = errno;
        if (error == 0) {
            ::execve(program.c_str(), argv.data(), envp.data());
            error = errno;
        }
        writeAll(report, &error, sizeof error);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(pipeFds[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(pipeFds[0]);
    if (n > 0) {
        // The child ended without exec: collect it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    if (childPid != nullptr) *childPid = pid;
    return true;
}

bool launchInConsoleSession(ISessionSource& sessions, const std::string& program,
                            const std::vector<std::string>& args) {
    SessionInfo console;
    return sessions.consoleSession(console) && launchInSession(console, program, args);
}

bool launchInAllSessions(ISessionSource& sessions, const std::string& program,
                         const std::vector<std::string>& args) {
    bool any = false;
    for (const SessionInfo& s : sessions.allSessions())
        if (launchInSession(s, program, args)) any = true;
    return any;
}

bool isInteractiveUserProcess() {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) >= 0) {
        const std::string id = takeString(session);
        char* seat = nullptr;
        const bool hasSeat = sd_session_get_seat(id.c_str(), &seat) >= 0;
        std::free(seat);
        return hasSeat;
    }
    // A process of a user's service manager counts as the user's; one of a system unit does not.
    char* unit = nullptr;
    if (sd_pid_get_user_unit(0, &unit) >= 0) {
        std::free(unit);
        return true;
    }
    if (sd_pid_get_unit(0, &unit) >= 0) {
        std::free(unit);
        return false;
    }
    return true;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool SingleInstanceLock::isOwnPrivateFolder(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && dir[0] == '/' && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::string SingleInstanceLock::lockPath() {
    // A runtime folder taken over with `su` or `sudo -E` belongs to someone else: a lock file
    // made there would lock that user out, and theirs would not count here.
    std::string dir;
    const std::string euid = std::to_string(::geteuid());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && isOwnPrivateFolder(runtime)) {
        dir = runtime;
    } else if (isOwnPrivateFolder("/run/user/" + euid)) {
        dir = "/run/user/" + euid;
    } else {
        dir = "/tmp/vks-gui-" + euid;
        ::mkdir(dir.c_str(), 0700);
        if (!isOwnPrivateFolder(dir)) return std::string();
    }
    std::string session;
    char* s = nullptr;
    if (sd_pid_get_session(0, &s) >= 0) {
        session = takeString(s);
    } else {
        const char* env = std::getenv("XDG_SESSION_ID");
        session = env != nullptr && env[0] != '\0' ? env : "none";
    }
    for (char& c : session)
        if (c == '/') c = '_';
    return dir + "/IVKusGuiAlreadyOpen-" + session;
}

namespace {

// The lock file, ours and a plain file; -1 when it cannot be had.
int openOwnLockFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool SingleInstanceLock::acquire() {
    if (m_fd >= 0) return true;
    m_path = lockPath();
    if (m_path.empty()) {
        std::fprintf(stderr,
                     "VKSUpdateServiceGUI: no private folder for the single-instance lock\n");
        return false;
    }
    int fd = openOwnLockFile(m_path);
    if (fd < 0) {
        // Something not ours under the name (left by a copy of another user, or a link): the
        // folder is ours, so it is replaced. Under a lock on the folder, so that two copies
        // doing this at once cannot each remove the file the other one just made.
        const std::string dir = m_path.substr(0, m_path.rfind('/'));
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd >= 0 && ::flock(dirFd, LOCK_EX) == 0) {
            fd = openOwnLockFile(m_path);
            if (fd < 0 && ::unlink(m_path.c_str()) == 0) fd = openOwnLockFile(m_path);
        }
        if (dirFd >= 0) ::close(dirFd);
        if (fd < 0) {
            std::fprintf(stderr, "VKSUpdateServiceGUI: cannot open the lock file %s\n",
                         m_path.c_str());
            return false;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held: another copy runs. Anything else is no proof that none does.
        if (errno != EWOULDBLOCK)
            std::fprintf(stderr, "VKSUpdateServiceGUI: cannot lock %s: %s\n", m_path.c_str(),
                         std::strerror(errno));
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

}  // namespace vks::gui
