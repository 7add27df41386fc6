// The program on an X display without a tray host (Xvfb), with a private session bus whose
// notification service is a recording stand-in: what users of a desktop without a tray see.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// The first line of `path` once it is complete; empty after the time limit.
std::string firstLine(const std::string& path, int timeoutMs) {
    std::string line;
    vks::test::waitUntil(
        [&] {
            const std::string text = vks::test::readFile(path);
            const std::size_t end = text.find('\n');
            if (end == std::string::npos) return false;
            line = text.substr(0, end);
            return true;
        },
        timeoutMs);
    return line;
}

// Output of a fixed command line.
std::string commandText(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class DesktopTest : public ::testing::Test {
protected:
    vks::test::TempDir root;
    vks::test::ScopedEnv registry{"VKS_REGISTRY_ROOT", root / "registry"};
    vks::test::ScopedEnv events{"VKS_EVENT_DIR", root / "events"};
    std::map<std::string, std::string> env;
    std::unique_ptr<Child> xvfb, bus, notifier;
    std::string display;
    FakeService service;

    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xwininfo"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
        ::mkdir((root / "run").c_str(), 0700);
        ::mkdir((root / "cwd").c_str(), 0700);
        env = vks::test::baseEnvironment();
        env.erase("WAYLAND_DISPLAY");
        env["VKS_REGISTRY_ROOT"] = root / "registry";
        env["VKS_EVENT_DIR"] = root / "events";
        env["VKS_LOG_DIR"] = root / "cwd";
        env["XDG_RUNTIME_DIR"] = root / "run";
        env["XDG_SESSION_ID"] = "desktop-test";
        env["LANG"] = "C.UTF-8";
        env["LSAN_OPTIONS"] =
            std::string("suppressions=") + VKS_TEST_SOURCE_DIR + "/tests/gui/qt-offscreen.supp";

        // A display of its own: Xvfb picks the number and reports it. -noreset: without it the
        // server resets when its last client leaves, refusing whoever connects meanwhile.
        xvfb = std::make_unique<Child>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            env, root.path(), root / "xvfb-stderr.txt", root / "xvfb-display.txt");
        const std::string number = firstLine(root / "xvfb-display.txt", 30000);
        ASSERT_FALSE(number.empty()) << vks::test::readFile(root / "xvfb-stderr.txt");
        display = ":" + number;
        // The number comes before the server takes clients: a client started at once may be
        // refused.
        ASSERT_TRUE(vks::test::waitUntil(
            [&] {
                return std::system(
                           ("/usr/bin/xwininfo -display " + display + " -root >/dev/null 2>&1")
                               .c_str()) == 0;
            },
            30000))
            << vks::test::readFile(root / "xvfb-stderr.txt");
        env["DISPLAY"] = display;
        env["QT_QPA_PLATFORM"] = "xcb";
        // No OpenGL: the window is plain widgets. Xvfb has no GPU, so Qt's GLX probe loads the
        // software rasterizer, which on some processors keeps a topology table in a global of
        // its own and is unloaded before the leak check: a "leak" from an unloaded module that
        // no suppression can name.
        env["QT_XCB_GL_INTEGRATION"] = "none";

        // A session bus of its own, with the stand-in as notification service.
        bus = std::make_unique<Child>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1"},
            env, root.path(), root / "bus-stderr.txt", root / "bus-address.txt");
        const std::string address = firstLine(root / "bus-address.txt", 30000);
        ASSERT_FALSE(address.empty()) << vks::test::readFile(root / "bus-stderr.txt");
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
        std::vector<std::string> standinArgs;
        if (withTrayHost()) standinArgs.push_back("--watcher");
        notifier = std::make_unique<Child>(vks::test::binDir() + "/vks_gui_notify_standin",
                                           standinArgs, env, root.path(),
                                           root / "notify-stderr.txt", root / "notify.txt");
        ASSERT_EQ(firstLine(root / "notify.txt", 30000), "ready")
            << vks::test::readFile(root / "notify-stderr.txt");

        service.on(constants::kMethodSetProxy,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
        service.on(constants::kMethodGuiClosed,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
        for (const char* m :
             {constants::kMethodGetSoftwareList, constants::kMethodGetDownloadStates})
            service.on(m, [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
        VKRegistry reg(VKRegistryRoot::LocalMachine);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kXmlRpcKey));
        ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, service.port()));
    }

    // A StatusNotifierItem host on the bus (the stand-in's watcher).
    virtual bool withTrayHost() const { return false; }

    void TearDown() override {
        if (notifier) notifier->terminate();
        if (bus) bus->terminate();
        if (xvfb) xvfb->terminate();
    }

    std::unique_ptr<Child> startGui(const std::vector<std::string>& args, const char* tag) {
        return std::make_unique<Child>(vks::test::binDir() + "/VKSUpdateServiceGUI", args, env,
                                       root / "cwd", root / (std::string("gui-") + tag + ".txt"));
    }
    std::string guiStderr(const char* tag) {
        return vks::test::readFile(root / (std::string("gui-") + tag + ".txt"));
    }
    // The main window's map state as xwininfo reports it ("IsViewable", ...); empty when the
    // display has no such window.
    std::string windowMapState() {
        const std::string info =
            commandText("/usr/bin/xwininfo -display " + display + " -name 'VKS Update Service'");
        const std::string key = "Map State: ";
        const std::size_t at = info.find(key);
        if (at == std::string::npos) return std::string();
        return info.substr(at + key.size(), info.find('\n', at) - at - key.size());
    }
    std::size_t callsOf(const char* method) { return service.paramsOf(method).size(); }
};

class DesktopWithTrayHostTest : public DesktopTest {
protected:
    bool withTrayHost() const override { return true; }
};

}  // namespace

TEST_F(DesktopTest, WithoutATrayTheHiddenStartShowsTheWindowAndTellsTheNotificationService) {
    // The service does not accept the GUI: "CONNECTION FAIL" is a tray message.
    auto gui = startGui({"/show=TNA"}, "tna");
    ASSERT_TRUE(vks::test::waitUntil([&] { return windowMapState() == "IsViewable"; }, 60000))
        << "map state '" << windowMapState() << "' on " << display << "\n"
        << guiStderr("tna") << vks::test::readFile(root / "xvfb-stderr.txt");
    std::string notified;
    ASSERT_TRUE(vks::test::waitUntil(
        [&] {
            notified = vks::test::readFile(root / "notify.txt");
            return notified.find("Notify\t") != std::string::npos;
        },
        60000))
        << guiStderr("tna");
    EXPECT_NE(notified.find("Notify\tVKS Update Service\tVKS Update Service - "), std::string::npos)
        << notified;
    // Translated, and urgent as the message is important.
    EXPECT_EQ(notified.find("CONNECTION FAIL"), std::string::npos) << notified;
    EXPECT_NE(notified.find("\t2\n"), std::string::npos) << notified;

    // A second start brings the window to the front: it shows itself again and with it
    // sends the session's proxy to the service.
    ASSERT_TRUE(
        vks::test::waitUntil([&] { return callsOf(constants::kMethodSetProxy) >= 1; }, 60000));
    const std::size_t proxies = callsOf(constants::kMethodSetProxy);
    auto second = startGui({}, "second");
    EXPECT_EQ(second->waitExit(60000), std::optional<int>(1)) << guiStderr("second");
    EXPECT_TRUE(
        vks::test::waitUntil([&] { return callsOf(constants::kMethodSetProxy) > proxies; }, 60000))
        << guiStderr("tna");
    EXPECT_EQ(windowMapState(), "IsViewable");

    VKNamedEvent close(VKString(constants::kGlobalPrefix) +
                       VKString(constants::kEventGuiCloseRequest));
    ASSERT_TRUE(close.set());
    EXPECT_EQ(gui->waitExit(60000), std::optional<int>(0)) << guiStderr("tna");
}

// A desktop whose tray is a StatusNotifierItem host (no X tray): Qt's tray icon registers with
// it, the window stays hidden and the message goes through the tray.
TEST_F(DesktopWithTrayHostTest, AStatusNotifierHostGetsTheTrayIconAndTheWindowStaysHidden) {
    auto gui = startGui({"/show=TNA"}, "sni");
    std::string seen;
    ASSERT_TRUE(vks::test::waitUntil(
        [&] {
            seen = vks::test::readFile(root / "notify.txt");
            return seen.find("Register\t") != std::string::npos &&
                   seen.find("Notify\t") != std::string::npos;
        },
        60000))
        << seen << guiStderr("sni");
    EXPECT_EQ(seen.find("CONNECTION FAIL"), std::string::npos) << seen;
    EXPECT_TRUE(vks::test::waitUntil([&] { return windowMapState() == "IsUnMapped"; }, 30000))
        << "map state '" << windowMapState() << "'";
    VKNamedEvent close(VKString(constants::kGlobalPrefix) +
                       VKString(constants::kEventGuiCloseRequest));
    ASSERT_TRUE(close.set());
    EXPECT_EQ(gui->waitExit(60000), std::optional<int>(0)) << guiStderr("sni");
}
