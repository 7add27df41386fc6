#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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

TEST(SessionTest, EnvironmentOfTheSessionReplacesOursAndLeavesEmptyValuesOut) {
    SessionInfo s = ownSession("7");
    const std::vector<std::string> current = {"PATH=/bin", "DISPLAY=:99", "WAYLAND_DISPLAY=w-1",
                                              "LANG=de_DE.UTF-8"};
    std::vector<std::string> env = sessionEnvironment(current, s);
    auto has = [&](const std::string& e) { return std::count(env.begin(), env.end(), e) == 1; };
    EXPECT_TRUE(has("PATH=/bin"));
    EXPECT_TRUE(has("LANG=de_DE.UTF-8"));
    EXPECT_TRUE(has("DISPLAY=:7"));
    EXPECT_TRUE(has("XDG_RUNTIME_DIR=" + s.runtimeDir));
    EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=" + s.busAddress));
    EXPECT_TRUE(has("XDG_SESSION_ID=7"));
    // An X11 session: no Wayland display is passed on.
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(),
                      [](const std::string& e) { return e.rfind("WAYLAND_DISPLAY=", 0) == 0; }),
        0);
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
