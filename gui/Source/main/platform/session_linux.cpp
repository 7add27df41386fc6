// Sessions through sd-login; launching with fork, a drop to the user's ids and exec.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gui/Source/main/session.h"

extern char** environ;

namespace vks::gui {

namespace {

std::string takeString(char* s) {
    std::string r = s != nullptr ? s : "";
    std::free(s);
    return r;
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
    char* display = nullptr;
    if (sd_session_get_display(id.c_str(), &display) >= 0) out.display = takeString(display);
    char* type = nullptr;
    if (sd_session_get_type(id.c_str(), &type) >= 0 && takeString(type) == "wayland")
        out.waylandDisplay = "wayland-0";
    out.runtimeDir = "/run/user/" + std::to_string(uid);
    out.busAddress = "unix:path=" + out.runtimeDir + "/bus";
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

std::vector<std::string> sessionEnvironment(const std::vector<std::string>& current,
                                            const SessionInfo& s) {
    const std::vector<std::pair<std::string, std::string>> set = {
        {"DISPLAY", s.display},
        {"WAYLAND_DISPLAY", s.waylandDisplay},
        {"XDG_RUNTIME_DIR", s.runtimeDir},
        {"DBUS_SESSION_BUS_ADDRESS", s.busAddress},
        {"XDG_SESSION_ID", s.id},
        {"HOME", s.home},
        {"USER", s.user},
        {"LOGNAME", s.user},
    };
    std::vector<std::string> env;
    for (const std::string& e : current) {
        const std::string name = e.substr(0, e.find('='));
        bool replaced = false;
        for (const auto& [n, v] : set) replaced = replaced || n == name;
        if (!replaced) env.push_back(e);
    }
    // An empty value is left out (no Wayland display in an X11 session, and so on).
    for (const auto& [n, v] : set)
        if (!v.empty()) env.push_back(n + "=" + v);
    return env;
}

bool launchInSession(const SessionInfo& session, const std::string& program,
                     const std::vector<std::string>& args, pid_t* childPid) {
    const bool root = ::geteuid() == 0;
    if (!root && session.uid != ::geteuid()) return false;

    std::vector<std::string> current;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
    const std::vector<std::string> env = sessionEnvironment(current, session);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : argvText) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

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
        ::setsid();
        int error = 0;
        if (root && (::initgroups(session.user.c_str(), session.gid) != 0 ||
                     ::setgid(session.gid) != 0 || ::setuid(session.uid) != 0))
            error = errno != 0 ? errno : EPERM;
        // Never go on with more rights than the session's user.
        if (error == 0 && (::getuid() != session.uid || ::geteuid() != session.uid)) error = EPERM;
        if (error == 0) {
            ::execve(program.c_str(), argv.data(), envp.data());
            error = errno;
        }
        writeAll(pipeFds[1], &error, sizeof error);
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

std::string SingleInstanceLock::lockPath() {
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        dir = runtime;
    } else {
        // Without a runtime folder: a private folder of this user under /tmp.
        dir = "/tmp/vks-gui-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            return std::string();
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

bool SingleInstanceLock::acquire() {
    if (m_fd >= 0) return true;
    m_path = lockPath();
    if (m_path.empty()) return true;
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    m_fd = fd;
    return true;
}

}  // namespace vks::gui
