// The program itself as a child process: command line, single instance, crash report,
// unreachable and hung services. Each run has its own registry, events, runtime folder and a
// scripted control port; xdg-open is a recording stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "base/vkregistry.h"
#include "tests/gui/support/fakeservice.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using vks::test::Child;
using vks::test::FakeService;
using Members = std::map<std::string, xmlrpc_c::value>;

namespace {

class StartupTest : public ::testing::Test {
protected:
    vks::test::TempDir root;
    vks::test::ScopedEnv registry{"VKS_REGISTRY_ROOT", root / "registry"};
    vks::test::ScopedEnv events{"VKS_EVENT_DIR", root / "events"};
    std::map<std::string, std::string> env;
    FakeService service;

    void SetUp() override {
        ::mkdir((root / "run").c_str(), 0700);
        ::mkdir((root / "bin").c_str(), 0700);
        ::mkdir((root / "cwd").c_str(), 0700);
        ASSERT_EQ(::mkfifo((root / "viewer.fifo").c_str(), 0600), 0);
        vks::test::writeFile(root / "bin/xdg-open",
                             "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$VIEWER_FIFO\"\n", 0755);
        env = vks::test::baseEnvironment();
        env["VKS_REGISTRY_ROOT"] = root / "registry";
        env["VKS_EVENT_DIR"] = root / "events";
        env["VKS_LOG_DIR"] = root / "cwd";
        env["XDG_RUNTIME_DIR"] = root / "run";
        env["XDG_SESSION_ID"] = "gui-test";
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["PATH"] = root / "bin" + ":" + env["PATH"];
        env["VIEWER_FIFO"] = root / "viewer.fifo";
        env["LSAN_OPTIONS"] =
            std::string("suppressions=") + VKS_TEST_SOURCE_DIR + "/tests/gui/qt-offscreen.supp";
        service.on(constants::kMethodGuiOpened,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
        service.on(constants::kMethodGuiClosed,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(false); });
        service.on(constants::kMethodSetDeveloperMode, [](const xmlrpc_c::paramList&) {
            return xmlrpc_c::value_struct(Members{{"success", xmlrpc_c::value_boolean(true)},
                                                  {"changed", xmlrpc_c::value_boolean(false)}});
        });
        for (const char* m :
             {constants::kMethodGetSoftwareList, constants::kMethodGetDownloadStates})
            service.on(m, [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
        publishPort(service.port());
    }

    void publishPort(uint32_t port) {
        VKRegistry reg(VKRegistryRoot::LocalMachine);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kXmlRpcKey));
        ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, port));
    }

    std::unique_ptr<Child> startGui(const std::vector<std::string>& args, const char* tag) {
        return std::make_unique<Child>(vks::test::binDir() + "/VKSUpdateServiceGUI", args, env,
                                       root / "cwd", root / (std::string("gui-") + tag + ".txt"));
    }

    // No display of any kind, as under a system unit or in a console login; the viewer
    // stand-in records into a plain file, so that a call is seen rather than blocking.
    std::map<std::string, std::string> withoutDisplay() {
        std::map<std::string, std::string> e = env;
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) e.erase(name);
        e["VIEWER_FIFO"] = root / "viewer-calls.txt";
        return e;
    }

    std::unique_ptr<Child> startGuiWith(const std::map<std::string, std::string>& e,
                                        const std::vector<std::string>& args, const char* tag) {
        return std::make_unique<Child>(vks::test::binDir() + "/VKSUpdateServiceGUI", args, e,
                                       root / "cwd", root / (std::string("gui-") + tag + ".txt"));
    }

    // Neither a crash report nor a viewer for one.
    void expectNoCrashReport() {
        struct stat st {};
        EXPECT_NE(::stat((root / "cwd/CrashReport_Protocol_001.txt").c_str(), &st), 0);
        EXPECT_NE(::stat((root / "viewer-calls.txt").c_str(), &st), 0);
    }

    std::string guiStderr(const char* tag) {
        return vks::test::readFile(root / (std::string("gui-") + tag + ".txt"));
    }

    // Asks the running GUI to close for good, as the service does.
    static std::unique_ptr<VKNamedEvent> requestClose() {
        auto e = std::make_unique<VKNamedEvent>(VKString(constants::kGlobalPrefix) +
                                                VKString(constants::kEventGuiCloseRequest));
        EXPECT_TRUE(e->set());
        return e;
    }

    static bool boolMember(const xmlrpc_c::paramList& p, const char* name) {
        return static_cast<bool>(
            xmlrpc_c::value_boolean(static_cast<Members>(xmlrpc_c::value_struct(p[0])).at(name)));
    }
};

}  // namespace

TEST_F(StartupTest, DeveloperModeFromTheCommandLineIsSentAndTheGuiRuns) {
    auto gui = startGui({"/isDev=1", "-CHKINTERN=0"}, "a");
    ASSERT_TRUE(service.waitForCall(constants::kMethodGuiOpened, 1, 60000)) << guiStderr("a");
    const auto sent = service.paramsOf(constants::kMethodSetDeveloperMode);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(boolMember(sent[0], "DeveloperMode"));
    EXPECT_FALSE(boolMember(sent[0], "CheckInternal"));
    auto close = requestClose();
    EXPECT_EQ(gui->waitExit(60000), std::optional<int>(0)) << guiStderr("a");
    // The GUI that announced itself says goodbye.
    EXPECT_EQ(service.paramsOf(constants::kMethodGuiClosed).size(), 1u);

    auto second = startGui({"/isdev=true"}, "b");
    ASSERT_TRUE(service.waitForCall(constants::kMethodSetDeveloperMode, 2, 60000));
    EXPECT_FALSE(
        boolMember(service.paramsOf(constants::kMethodSetDeveloperMode)[1], "DeveloperMode"));
    EXPECT_TRUE(
        boolMember(service.paramsOf(constants::kMethodSetDeveloperMode)[1], "CheckInternal"));
    ASSERT_TRUE(service.waitForCall(constants::kMethodGuiOpened, 2, 60000));
    auto close2 = requestClose();
    EXPECT_EQ(second->waitExit(60000), std::optional<int>(0)) << guiStderr("b");
}

TEST_F(StartupTest, ADuplicatedParameterEndsInACrashReport) {
    const int fifo = ::open((root / "viewer.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    auto gui = startGui({"/isDev=1", "/ISDEV=0"}, "dup");
    EXPECT_EQ(gui->waitExit(60000), std::optional<int>(0)) << guiStderr("dup");
    std::string opened;
    vks::test::waitUntil(
        [&] {
            char buf[256];
            const ssize_t n = ::read(fifo, buf, sizeof buf);
            if (n > 0) opened.append(buf, static_cast<std::size_t>(n));
            return opened.find('\n') != std::string::npos;
        },
        20000);
    ::close(fifo);
    EXPECT_EQ(opened, "./CrashReport_Protocol_001.txt\n");
    const std::string report = vks::test::readFile(root / "cwd/CrashReport_Protocol_001.txt");
    EXPECT_NE(report.find("\r\nError:            Unknown\r\n"), std::string::npos) << report;
    // The exception's own text is not part of the report.
    EXPECT_EQ(report.find("already present"), std::string::npos);
    // Parsing comes before anything is sent.
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(StartupTest, ASecondStartInTheSessionWakesTheFirstAndEnds) {
    auto first = startGui({}, "first");
    ASSERT_TRUE(service.waitForCall(constants::kMethodGuiOpened, 1, 60000)) << guiStderr("first");
    const auto listCalls = [&] {
        std::size_t n = 0;
        for (const std::string& c : service.calls()) n += c == constants::kMethodGetSoftwareList;
        return n;
    };
    // The second start needs no window, so it does its part without a display as well.
    struct Case {
        const char* tag;
        bool display;
    };
    std::size_t modeCalls = 1;
    for (const Case& c : {Case{"second", true}, Case{"second-nodisplay", false}}) {
        SCOPED_TRACE(c.tag);
        const std::size_t before = listCalls();
        auto second = startGuiWith(c.display ? env : withoutDisplay(), {"/isDev=1"}, c.tag);
        EXPECT_EQ(second->waitExit(60000), std::optional<int>(1)) << guiStderr(c.tag);
        // The second copy still told the service its mode, and never announced itself.
        EXPECT_EQ(service.paramsOf(constants::kMethodSetDeveloperMode).size(), ++modeCalls);
        EXPECT_EQ(service.paramsOf(constants::kMethodGuiOpened).size(), 1u);
        // The first copy refreshes its list.
        ASSERT_TRUE(service.waitForCall(constants::kMethodGetSoftwareList, before + 1, 60000));
    }
    expectNoCrashReport();
    auto close = requestClose();
    EXPECT_EQ(first->waitExit(60000), std::optional<int>(0)) << guiStderr("first");
}

TEST_F(StartupTest, AStartThatNeedsAWindowWithoutADisplayEndsWithAMessage) {
    struct Case {
        const char* tag;
        const char* display;  // nullptr: none at all
    };
    // No display named, and one named that nobody serves.
    for (const Case& c : {Case{"nodisplay", nullptr}, Case{"deaddisplay", ":97"}}) {
        SCOPED_TRACE(c.tag);
        std::map<std::string, std::string> e = withoutDisplay();
        if (c.display != nullptr) e["DISPLAY"] = c.display;
        auto gui = startGuiWith(e, {}, c.tag);
        EXPECT_EQ(gui->waitExit(60000), std::optional<int>(1)) << guiStderr(c.tag);
        EXPECT_NE(guiStderr(c.tag).find("VKSUpdateServiceGUI: no display: "), std::string::npos)
            << guiStderr(c.tag);
        expectNoCrashReport();
    }
    EXPECT_EQ(service.paramsOf(constants::kMethodGuiOpened).size(), 0u);
}

// Root relaunching into the console session needs no display itself. The session is a fake
// one: logind's seat and session records, in a mount namespace of the test's own.
TEST_F(StartupTest, ImpersonateByRootRunsWithoutADisplayAndEndsWithOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "launching as another user needs root";
    if (::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespaces here (unshare -m fails)";
    // The copy runs as nobody and reads the service's port from this registry.
    ::chmod(root.path().c_str(), 0755);
    const std::string script =
        "mkdir -p /run/systemd && mount -t tmpfs vks-test-logind /run/systemd || exit 200\n"
        "mkdir /run/systemd/seats /run/systemd/sessions\n"
        "printf 'IS_SEAT0=1\\nACTIVE=c7\\nACTIVE_UID=65534\\n' > /run/systemd/seats/seat0\n"
        "printf 'UID=65534\\nUSER=nobody\\nACTIVE=1\\nSTATE=active\\nTYPE=tty\\n"
        "SEAT=seat0\\n' > /run/systemd/sessions/c7\n"
        "exec \"$@\"\n";
    auto launcher = std::make_unique<Child>(
        "/usr/bin/unshare",
        std::vector<std::string>{"-m", "sh", "-c", script, "sh",
                                 vks::test::binDir() + "/VKSUpdateServiceGUI", "/impersonate"},
        withoutDisplay(), root / "cwd", root / "gui-launcher.txt");
    EXPECT_EQ(launcher->waitExit(60000), std::optional<int>(1)) << guiStderr("launcher");
    // The copy in the session reached the service too: as the session's user, through the
    // registry the launcher named.
    EXPECT_TRUE(service.waitForCall(constants::kMethodSetDeveloperMode, 2, 60000))
        << guiStderr("launcher");
    expectNoCrashReport();
    EXPECT_EQ(service.paramsOf(constants::kMethodGuiOpened).size(), 0u);
}

TEST_F(StartupTest, ShowTnaStartsInTheTrayAndKeepsRunning) {
    auto gui = startGui({"/show=TNA"}, "tna");
    ASSERT_TRUE(service.waitForCall(constants::kMethodGuiOpened, 1, 60000)) << guiStderr("tna");
    // Still running: a refresh request from the service's side is answered.
    VKNamedEvent list(VKString(constants::kGlobalPrefix) +
                      VKString(constants::kEventNewSoftwareListAvailable));
    const std::size_t before = service.paramsOf(constants::kMethodGetSoftwareList).size();
    ASSERT_TRUE(list.set());
    ASSERT_TRUE(service.waitForCall(constants::kMethodGetSoftwareList, before + 1, 60000));
    auto close = requestClose();
    EXPECT_EQ(gui->waitExit(60000), std::optional<int>(0)) << guiStderr("tna");

    // Any other value: no window, and the process ends by itself.
    auto other = startGui({"/show=hidden"}, "other");
    EXPECT_EQ(other->waitExit(60000), std::optional<int>(0)) << guiStderr("other");
    EXPECT_EQ(service.paramsOf(constants::kMethodGuiOpened).size(), 1u);
}

TEST_F(StartupTest, WithoutTheServiceTheGuiStillRuns) {
    publishPort(0);
    auto gui = startGui({}, "nosvc");
    // Running and listening to events, although every call fails.
    auto close = requestClose();
    EXPECT_EQ(gui->waitExit(60000), std::optional<int>(0)) << guiStderr("nosvc");
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(StartupTest, AServiceThatNeverAnswersDoesNotHoldTheGui) {
    service.setSilent(true);
    auto gui = startGui({}, "silent");
    ASSERT_TRUE(service.waitForCall(constants::kMethodSetDeveloperMode, 1, 60000));
    auto close = requestClose();
    // Each unanswered call ends at its time limit; the close request is still obeyed.
    EXPECT_EQ(gui->waitExit(90000), std::optional<int>(0)) << guiStderr("silent");
}
