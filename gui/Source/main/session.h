// Login sessions of this machine: the relaunch into users' sessions, the check that this
// process belongs to an interactive user, and the one-GUI-per-session lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vks::gui {

struct SessionInfo {
    std::string id;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::string home;
    std::string shell;
    std::string display;         // X11 display (Xwayland's too), empty when none
    std::string xauthority;      // the X display's cookie file, empty when none is known
    std::string waylandDisplay;  // empty when the session is not a Wayland one
    std::string runtimeDir;
    std::string busAddress;
    std::string lang;
    std::string type;     // "x11", "wayland", "tty", ...
    std::string desktop;  // "GNOME", "KDE", ...; empty when unknown
};

// The search path of programs started in a session.
inline constexpr const char* kSessionPath = "/usr/local/bin:/usr/bin:/bin";

class ISessionSource {
public:
    virtual ~ISessionSource() = default;
    // The active session of seat0; false when there is none.
    virtual bool consoleSession(SessionInfo& out) = 0;
    // Every session whose user can be found.
    virtual std::vector<SessionInfo> allSessions() = 0;
};

// Sessions as logind knows them.
std::unique_ptr<ISessionSource> createLoginSessionSource();

// The arguments (without the program) for the copy started in a session: every form of the
// impersonate parameter ("/impersonate", "-IMPERSONATE=alluser", "impersonate=user") removed.
std::vector<std::string> removeImpersonateArgument(const std::vector<std::string>& args);

// The environment of the copy started in `session`, built for the session only: the user's
// names, home and shell, a standard PATH, the session's locale, runtime folder, bus and
// display. Of `current` (this process's environment) only the settings that say where this
// system's registry and events live pass on, so that the copy reaches the same service.
std::vector<std::string> sessionEnvironment(const SessionInfo& session,
                                            const std::vector<std::string>& current);

// Takes the display, cookie, Wayland display, locale and bus of a session from the environment
// of one of its processes (the NUL-separated text of /proc/PID/environ). Fields already set
// are kept; false when the process shows no display.
bool takeSessionValues(const std::string& environBlock, SessionInfo& session);

// Starts `program` with `args` in the session, as its user (dropping to the user's uid, gid
// and groups needs root; a process may only start copies for its own user otherwise). The
// copy gets standard streams on /dev/null and no other descriptor, the user's home as working
// folder and sessionEnvironment(). True once the program runs; the child is not waited for.
// `childPid` receives its id.
bool launchInSession(const SessionInfo& session, const std::string& program,
                     const std::vector<std::string>& args, pid_t* childPid = nullptr);
bool launchInConsoleSession(ISessionSource& sessions, const std::string& program,
                            const std::vector<std::string>& args);
// True when at least one launch succeeded.
bool launchInAllSessions(ISessionSource& sessions, const std::string& program,
                         const std::vector<std::string>& args);

// True unless this process belongs to a system unit or to a session without a seat. When
// nothing can be found out (no logind), true.
bool isInteractiveUserProcess();

// The flock that allows one GUI per login session, in a folder of the running user.
class SingleInstanceLock {
public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    // False when another process of this session holds the lock, and also when the lock
    // cannot be taken at all (no folder of this user, a file that cannot be opened or locked):
    // that is never taken for "no other copy". The lock is held until destruction.
    bool acquire();
    const std::string& path() const { return m_path; }
    // "<folder>/IVKusGuiAlreadyOpen-<session id>", where folder is the first of
    // $XDG_RUNTIME_DIR, /run/user/<euid> and /tmp/vks-gui-<euid> (made when missing) that is a
    // folder owned by the effective user and writable by no one else. Empty when none is.
    static std::string lockPath();
    // Whether `dir` is a real folder (no link) owned by the effective user, not group- or
    // world-writable.
    static bool isOwnPrivateFolder(const std::string& dir);

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace vks::gui
