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
    std::string display;         // X11 display, empty when none
    std::string waylandDisplay;  // empty when the session is not a Wayland one
    std::string runtimeDir;
    std::string busAddress;
};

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

// The environment of the copy started in `session`: this process's environment with the
// session's display, runtime folder, bus and user set.
std::vector<std::string> sessionEnvironment(const std::vector<std::string>& current,
                                            const SessionInfo& session);

// Starts `program` with `args` in the session, as its user (dropping to the user's uid, gid
// and groups needs root; a process may only start copies for its own user otherwise). True
// once the program runs; the child is not waited for. `childPid` receives its id.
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

// The flock that allows one GUI per login session, in $XDG_RUNTIME_DIR.
class SingleInstanceLock {
public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    // False when another process of this session holds the lock. A lock file that cannot be
    // created does not stop the GUI (true). The lock is held until destruction.
    bool acquire();
    const std::string& path() const { return m_path; }
    // "<runtime folder>/IVKusGuiAlreadyOpen-<session id>".
    static std::string lockPath();

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace vks::gui
