// The download job's update run against the reference update server: the login and
// internal-authentication lines it logs, and the connection setup it shares with the
// web-service client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/pipeline/internalauth.h"
#include "service/pipeline/updaterunner.h"
#include "service/settings/config.h"
#include "tests/service/pipeline/updateserver_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace vks {
namespace {

namespace fs = std::filesystem;
using testing_support::lineContaining;
using testing_support::LogCapture;
using testing_support::pointConnectionAt;
using testing_support::UpdateServer;

class UpdateRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = authProviderLocation();
        AuthProviderLocation location;
        location.folder = VKString((fs::path(VKS_TEST_PROVIDER_ROOT) / "value").string());
        setAuthProviderLocation(location);
    }
    void TearDown() override { setAuthProviderLocation(saved_); }

    // One run for a product version into a fresh folder; a run that has not ended within
    // a generous time is stopped, so that a fault shows as a failure and not as a hang.
    UpdateRunReport run(const char* product, const char* version, bool internal) {
        UpdateRunOptions options;
        options.productName = VKString(product);
        options.version = VKVersion(version);
        options.folder = VKStringA(folder_ / product + "/");
        fs::create_directories(folder_ / product);
        options.isInternal = internal;
        options.maxRetryWaits = 0;
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop = true;
        });
        UpdateRunner runner(options, nullptr);
        UpdateRunReport report = runner.run(&stop);
        const bool stoppedByWatchdog = stop.load();
        done = true;
        watchdog.join();
        EXPECT_FALSE(stoppedByWatchdog) << "the run did not end by itself";
        return report;
    }

    testing_support::TempDir folder_{"vks-runner"};
    AuthProviderLocation saved_;
};

TEST_F(UpdateRunnerTest, InternalSessionIsLoggedAsTheJobsOwn) {
    UpdateServer server({"--internal-auth", "accept"});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());
    LogCapture log;
    const UpdateRunReport report = run("VKSServiceTool", "0.9.0", true);
    EXPECT_EQ(report.loginResult, 0);
    EXPECT_TRUE(log.waitFor(
        "DownloadInstance: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Session is now internal"));
}

TEST_F(UpdateRunnerTest, RefusedInternalAuthenticationLogsTheVerdict) {
    UpdateServer server({"--internal-auth", "refuse"});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());
    LogCapture log;
    (void)run("VKSServiceTool", "0.9.0", true);
    EXPECT_TRUE(
        log.waitFor(lineContaining("DownloadInstance: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT "
                                   "Internal Handling error: (6)\"")));
    EXPECT_FALSE(log.contains(
        "DownloadInstance: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Session is now internal"));
}

TEST_F(UpdateRunnerTest, RefusedLoginIsLoggedWithItsAnswer) {
    UpdateServer server({"--refuse-login", "6"});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());
    LogCapture log;
    const UpdateRunReport report = run("VKSViewer", "1.0.0", false);
    EXPECT_EQ(report.loginResult, 6);
    EXPECT_TRUE(log.waitFor(
        "DownloadInstance: PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER Rovadode returned Error. See "
        "Hexdump below"));
    // The answer itself follows as the dump, with the server's code in it.
    EXPECT_TRUE(log.waitFor(lineContaining("\"Code\": 6,")));
}

// The connection-setup handler is the web-service client's: an address that does not fit the
// library's descriptor refuses the session instead of connecting nowhere.
TEST_F(UpdateRunnerTest, TooLongConnectionTextRefusesTheSession) {
    std::string host;
    for (int i = 0; i < 4; ++i) host += std::string(31, 'a' + i) + ".";
    host += "vkstest";
    host.erase(0, 6);
    ASSERT_EQ(host.size(), 129u);
    ConnectionInfo connection;
    connection.load();
    connection.setAddress(VKString(host));
    connection.setPort(8097);
    ASSERT_TRUE(connection.save());
    LogCapture log;
    const UpdateRunReport report = run("VKSViewer", "1.0.0", false);
    EXPECT_TRUE(report.connectionRefused);
    // The run fails with an update error of its own instead of connecting nowhere.
    EXPECT_FALSE(report.errors.empty());
    EXPECT_TRUE(log.contains(
        "DownloadInstance: the update-server connection text is too long (134 characters, at "
        "most 128): " +
        host + ",8097"));
}

}  // namespace
}  // namespace vks
