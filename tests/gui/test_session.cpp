#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "gui/Source/main/session.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks::gui;

namespace {

SessionInfo ownSession(const std::string& id) {
    SessionInfo s;
    s.id = id;
    s.uid = ::getuid();
    s.gid = ::getgid();
    passwd* pw = ::getpwuid(s.uid);
    s.user = pw != nullptr ? pw->pw_name : "user";
    s.home = pw != nullptr ? pw->pw_dir : "/";
    s.display = ":" + id;
    s.runtimeDir = "/run/user/" + std::to_string(s.uid);
    s.busAddress = "unix:path=" + s.runtimeDir + "/bus";
    return s;
}

class FakeSessions : public ISessionSource {
public:
    std::vector<SessionInfo> sessions;
    bool consoleSession(SessionInfo& out) override {
        if (sessions.empty()) return false;
        out = sessions.front();
        return true;
    }
    std::vector<SessionInfo> allSessions() override { return sessions; }
};

int reapAll() {
    int n = 0;
    while (::waitpid(-1, nullptr, 0) > 0) ++n;
    return n;
}

}  // namespace

TEST(SessionTest, EnvironmentIsBuiltForTheSessionOnly) {
    SessionInfo s = ownSession("7");
    s.shell = "/bin/zsh";
    s.lang = "de_DE.UTF-8";
    s.xauthority = "/run/user/1000/gdm/Xauthority";
    s.type = "x11";
    const std::vector<std::string> current = {"PATH=/root/bin:/usr/sbin",
                                              "DISPLAY=:99",
                                              "WAYLAND_DISPLAY=w-1",
                                              "LANG=C",
                                              "PWD=/root",
                                              "SHELL=/bin/bash",
                                              "SECRET_TOKEN=hunter2",
                                              "VKS_EVENT_DIR=/e1",
                                              "VKS_REGISTRY_ROOT=/r1",
                                              "VKS_LOG_DIR=/var/log/x"};
    std::vector<std::string> env = sessionEnvironment(s, current);
    std::sort(env.begin(), env.end());
    std::vector<std::string> expected = {
        "HOME=" + s.home,
        "USER=" + s.user,
        "LOGNAME=" + s.user,
        "SHELL=/bin/zsh",
        std::string("PATH=") + kSessionPath,
        "LANG=de_DE.UTF-8",
        "XDG_RUNTIME_DIR=" + s.runtimeDir,
        "DBUS_SESSION_BUS_ADDRESS=" + s.busAddress,
        "DISPLAY=:7",
        "XAUTHORITY=/run/user/1000/gdm/Xauthority",
        "XDG_SESSION_ID=7",
        "XDG_SESSION_TYPE=x11",
        // Where the service's registry and events are, so that the copy finds the service.
        "VKS_EVENT_DIR=/e1",
        "VKS_REGISTRY_ROOT=/r1",
    };
    std::sort(expected.begin(), expected.end());
    // Nothing else of ours: no PWD, no secret, no Wayland display of an X11 session.
    EXPECT_EQ(env, expected);

    // A Wayland session; a user without a shell gets the standard one.
    s.display.clear();
    s.xauthority.clear();
    s.shell.clear();
    s.waylandDisplay = "wayland-1";
    s.type = "wayland";
    s.desktop = "KDE";
    env = sessionEnvironment(s, {});
    auto has = [&](const std::string& e) { return std::count(env.begin(), env.end(), e) == 1; };
    EXPECT_TRUE(has("WAYLAND_DISPLAY=wayland-1"));
    EXPECT_TRUE(has("XDG_SESSION_TYPE=wayland"));
    EXPECT_TRUE(has("XDG_CURRENT_DESKTOP=KDE"));
    EXPECT_TRUE(has("SHELL=/bin/sh"));
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }),
              0);
}

TEST(SessionTest, DisplayValuesComeFromASessionProcessThatHasADisplay) {
    using namespace std::string_literals;
    SessionInfo s;
    // A process without a display (a bus daemon, an agent) tells nothing.
    EXPECT_FALSE(takeSessionValues("LANG=fr_FR.UTF-8\0HOME=/home/u\0"s, s));
    EXPECT_TRUE(s.lang.empty());

    EXPECT_TRUE(
        takeSessionValues("LANG=fr_FR.UTF-8\0DISPLAY=:1\0XAUTHORITY=/run/user/5/x\0"
                          "WAYLAND_DISPLAY=wayland-0\0DBUS_SESSION_BUS_ADDRESS=unix:"
                          "path=/run/user/5/bus\0BROKEN\0"s,
                          s));
    EXPECT_EQ(s.display, ":1");
    EXPECT_EQ(s.xauthority, "/run/user/5/x");
    EXPECT_EQ(s.waylandDisplay, "wayland-0");
    EXPECT_EQ(s.lang, "fr_FR.UTF-8");
    EXPECT_EQ(s.busAddress, "unix:path=/run/user/5/bus");

    // What logind said stays; a cookie of another display is not taken.
    SessionInfo x;
    x.display = ":0";
    EXPECT_TRUE(takeSessionValues("DISPLAY=:1\0XAUTHORITY=/tmp/other\0"s, x));
    EXPECT_EQ(x.display, ":0");
    EXPECT_TRUE(x.xauthority.empty());
}

TEST(SessionTest, LaunchesRunTheProgramInEachSessionWithItsEnvironment) {
    vks::test::TempDir dir;
    FakeSessions sessions;
    sessions.sessions = {ownSession("1"), ownSession("2")};
    // The started program records its display and arguments.
    const std::string script = dir / "record.sh";
    vks::test::writeFile(script,
                         "#!/bin/sh\nprintf '%s|%s\\n' \"$DISPLAY\" \"$*\" > \"" + dir.path() +
                             "/out-$XDG_SESSION_ID\"\n",
                         0755);
    const std::vector<std::string> args = {"/isDev=1"};
    ASSERT_TRUE(launchInConsoleSession(sessions, script, args));
    EXPECT_EQ(reapAll(), 1);
    EXPECT_EQ(vks::test::readFile(dir / "out-1"), ":1|/isDev=1\n");

    ASSERT_TRUE(launchInAllSessions(sessions, script, args));
    EXPECT_EQ(reapAll(), 2);
    EXPECT_EQ(vks::test::readFile(dir / "out-2"), ":2|/isDev=1\n");

    // A program that cannot be started is a failed launch; no session is none either.
    EXPECT_FALSE(launchInConsoleSession(sessions, dir / "missing", args));
    FakeSessions none;
    EXPECT_FALSE(launchInConsoleSession(none, script, args));
    EXPECT_FALSE(launchInAllSessions(none, script, args));
}

TEST(SessionTest, AnotherUsersSessionNeedsRootAndGetsThatUsersIds) {
    vks::test::TempDir dir;
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    SessionInfo s = ownSession("3");
    s.uid = nobody->pw_uid;
    s.gid = nobody->pw_gid;
    s.user = nobody->pw_name;
    ::chmod(dir.path().c_str(), 0777);
    const std::string script = dir / "ids.sh";
    vks::test::writeFile(script, "#!/bin/sh\nid -u > \"" + dir.path() + "/uid\"\n", 0755);
    pid_t child = -1;
    const bool launched = launchInSession(s, script, {}, &child);
    if (::geteuid() != 0) {
        EXPECT_FALSE(launched);
        return;
    }
    ASSERT_TRUE(launched);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(vks::test::readFile(dir / "uid"), std::to_string(nobody->pw_uid) + "\n");
}

TEST(SessionTest, OneLockHolderPerSession) {
    vks::test::TempDir dir;
    vks::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    SingleInstanceLock first;
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(first.path().rfind(dir.path() + "/IVKusGuiAlreadyOpen-", 0), 0u);
    SingleInstanceLock second;
    EXPECT_FALSE(second.acquire());
    {
        // Another session's lock is another file.
        vks::test::ScopedEnv otherRuntime("XDG_RUNTIME_DIR", dir / "other");
        ::mkdir((dir / "other").c_str(), 0700);
        SingleInstanceLock other;
        EXPECT_TRUE(other.acquire());
    }
}

namespace {

std::string linkTarget(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "Name:\tvalues" of /proc/PID/status.
std::string statusLine(pid_t pid, const std::string& name) {
    std::istringstream in(vks::test::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return std::string();
}

// Whether the process is blocked in a sleep call (the first field of /proc/PID/syscall).
bool sleepsInSyscall(const std::string& proc) {
    std::istringstream in(vks::test::readFile(proc + "/syscall"));
    long number = -1;
    if (!(in >> number)) return false;  // "running", or gone
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) return true;
#endif
    return number == SYS_clock_nanosleep;
}

std::vector<std::string> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string n; in >> n;) out.push_back(n);
    return out;
}

}  // namespace

// Run as root (as the system account would), the copy gets the state of the session's user
// and nothing of the launcher's; run as a user, the user's own session the same way.
TEST(SessionTest, ALaunchedCopyGetsNothingOfTheLaunchersState) {
    const bool root = ::geteuid() == 0;
    const passwd* pw = root ? ::getpwnam("nobody") : ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    vks::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    SessionInfo s = ownSession("11");
    s.uid = pw->pw_uid;
    s.gid = pw->pw_gid;
    s.user = pw->pw_name;
    s.shell = pw->pw_shell;
    s.home = dir / "home";
    s.lang = "de_DE.UTF-8";
    s.xauthority = dir / "home/.Xauthority";
    ASSERT_EQ(::mkdir(s.home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(s.home.c_str(), s.uid, s.gid), 0);

    // The launcher's state: a secret in its environment, its own folder, a descriptor without
    // close-on-exec, a root-only file behind its standard error.
    vks::test::ScopedEnv secret("VKS_TEST_PLANTED_SECRET", "hunter2");
    vks::test::ScopedEnv path("PATH", "/root/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    const int leaked = ::open((dir / "rootonly").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);
    const int savedErr = ::dup(2);
    ASSERT_EQ(::dup2(leaked, 2), 2);
    pid_t child = -1;
    const bool launched = launchInSession(s, "/bin/sleep", {"60"}, &child);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ASSERT_TRUE(launched);
    const std::string proc = "/proc/" + std::to_string(child);

    std::map<std::string, std::string> env;
    {
        // The launch returns once the descriptors closed on exec are gone; the new program's
        // environment is laid out a moment later.
        std::string block;
        EXPECT_TRUE(vks::test::waitUntil(
            [&] { return !(block = vks::test::readFile(proc + "/environ")).empty(); }, 10000));
        std::size_t start = 0;
        while (start < block.size()) {
            std::size_t end = block.find('\0', start);
            if (end == std::string::npos) end = block.size();
            const std::string e = block.substr(start, end - start);
            env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
            start = end + 1;
        }
    }
    const std::map<std::string, std::string> expectedEnv = {
        {"HOME", s.home},
        {"USER", s.user},
        {"LOGNAME", s.user},
        {"SHELL", s.shell},
        {"PATH", kSessionPath},
        {"LANG", "de_DE.UTF-8"},
        {"XDG_RUNTIME_DIR", s.runtimeDir},
        {"DBUS_SESSION_BUS_ADDRESS", s.busAddress},
        {"DISPLAY", ":11"},
        {"XAUTHORITY", s.xauthority},
        {"XDG_SESSION_ID", "11"},
    };
    for (const char* name : {"VKS_REGISTRY_ROOT", "VKS_EVENT_DIR"})
        if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') env.erase(name);
    EXPECT_EQ(env, expectedEnv);

    EXPECT_EQ(linkTarget(proc + "/cwd"), s.home);

    // The program's own start opens files on descriptor 3 for a moment (the loader's cache,
    // the C library, the locale's aliases): only once it sleeps is its set of descriptors
    // what it got from the launch.
    EXPECT_TRUE(vks::test::waitUntil([&] { return sleepsInSyscall(proc); }, 10000));
    std::set<std::string> fds;
    if (DIR* d = ::opendir((proc + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') fds.insert(e->d_name);
        ::closedir(d);
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(linkTarget(proc + "/fd/" + fd), "/dev/null") << "descriptor " << fd;

    const std::string uid = std::to_string(s.uid), gid = std::to_string(s.gid);
    EXPECT_EQ(numbers(statusLine(child, "Uid")), (std::vector<std::string>{uid, uid, uid, uid}));
    EXPECT_EQ(numbers(statusLine(child, "Gid")), (std::vector<std::string>{gid, gid, gid, gid}));
    if (root) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        ASSERT_GE(::getgrouplist(s.user.c_str(), s.gid, groups.data(), &count), 0);
        std::set<std::string> expectedGroups;
        for (int i = 0; i < count; ++i) expectedGroups.insert(std::to_string(groups[i]));
        const std::vector<std::string> got = numbers(statusLine(child, "Groups"));
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expectedGroups);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(leaked);
    // Nothing reached the launcher's files.
    EXPECT_EQ(vks::test::readFile(dir / "rootonly"), "");
}

namespace {

// Runs `body` in a child process with the user's ids; its exit code.
int runAs(const passwd& user, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 ||
            ::setuid(user.pw_uid) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(SessionTest, TheLockIsNeverInAFolderOfSomeoneElse) {
    vks::test::TempDir dir;
    ::mkdir((dir / "own").c_str(), 0700);
    ::symlink((dir / "own").c_str(), (dir / "link").c_str());
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
    };
    const Case cases[] = {{"worldwritable", 0777, false},
                          {"groupwritable", 0770, false},
                          {"link", 0, false},
                          {"otheruser", 0700, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir / c.name;
        if (c.mode != 0) {
            ::mkdir(folder.c_str(), c.mode);
            ::chmod(folder.c_str(), c.mode);
        }
        if (c.otherOwner) {
            if (::geteuid() != 0) continue;  // only root can give a folder away
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        EXPECT_FALSE(SingleInstanceLock::isOwnPrivateFolder(folder));
        vks::test::ScopedEnv runtime("XDG_RUNTIME_DIR", folder);
        const std::string path = SingleInstanceLock::lockPath();
        EXPECT_FALSE(path.empty());
        EXPECT_NE(path.rfind(folder + "/", 0), 0u) << path;
        EXPECT_TRUE(SingleInstanceLock::isOwnPrivateFolder(path.substr(0, path.rfind('/'))));
    }
    EXPECT_TRUE(SingleInstanceLock::isOwnPrivateFolder(dir / "own"));
}

// A copy run as root with the user's runtime folder (after su or sudo -E) left its lock file
// there; the user's copies must still exclude each other.
TEST(SessionTest, ALockFileOfAnotherUserDoesNotLetTwoCopiesRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    const passwd* found = ::getpwnam("nobody");
    ASSERT_NE(found, nullptr);
    const passwd nobody = *found;
    vks::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string runtime = dir / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    vks::test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime);
    // Root's own lock lies outside the test's folders: a name of this run's own.
    vks::test::ScopedEnv session("XDG_SESSION_ID", "lock-test-" + std::to_string(::getpid()));

    std::string name;
    {
        // Root's own copy keeps out of the user's folder.
        SingleInstanceLock rootCopy;
        ASSERT_TRUE(rootCopy.acquire());
        EXPECT_NE(rootCopy.path().rfind(runtime + "/", 0), 0u) << rootCopy.path();
        name = rootCopy.path().substr(rootCopy.path().rfind('/'));
        ::unlink(rootCopy.path().c_str());
    }
    // What a copy that trusted the folder left behind.
    vks::test::writeFile(runtime + name, "", 0600);
    const std::string expected = runtime + name;
    const int code = runAs(nobody, [&] {
        SingleInstanceLock first, second;
        int result = 0;
        if (!first.acquire()) result |= 1;
        if (first.path() != expected) result |= 2;
        if (second.acquire()) result |= 4;
        return result;
    });
    // 1: the first copy did not run, 2: its lock is elsewhere, 4: the second one ran too.
    EXPECT_EQ(code, 0);
}
