// The library's own log lines and error reports in the service's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "pel/pel.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/pellog.h"
#include "tests/support/logcapture.h"

namespace vks {
namespace {
using testing_support::LogCapture;

// Connects the library's log before each test and disconnects it afterwards. The capture is a
// member, so it exists before SetUp and outlives TearDown.
class PelLogTest : public ::testing::Test {
protected:
    void SetUp() override { connectPelLog(); }
    void TearDown() override { disconnectPelLog(); }

    LogCapture log;
};

TEST_F(PelLogTest, StartFailureOfTheLibraryIsLogged) {
    PelCallGuard guard;
    // A start can only fail while the library is down, so the running one is ended first. The
    // default name is then restored and the library started again, because later tests in the same
    // process rely on it.
    PelExit();
    PelZlibSetLibraryName("libz-missing-for-this-test.so.9");
    EXPECT_EQ(PelInit(), PEL_ERR_INIT_ZLIB);
    PelZlibSetLibraryName(nullptr);
    ASSERT_EQ(PelInit(), PEL_OK);
    EXPECT_TRUE(log.waitFor("PelInit failed on PelZlibSystemInit"));
}

TEST_F(PelLogTest, SocketReportsAreLoggedAsWarnings) {
    // A port that is bound but not listening refuses the connection.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // The port was left at 0 in bind, so the system chose one; getsockname reads it back for the
    // descriptor.
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    PelCommDescriptor descriptor;
    PelCommDescriptorInit(&descriptor);
    std::snprintf(descriptor.address, sizeof(descriptor.address), "127.0.0.1,%u",
                  static_cast<unsigned>(ntohs(address.sin_port)));
    PelCommObject* connection = withPelLock([&] { return PelCommCreate(nullptr, &descriptor); });
    ASSERT_NE(connection, nullptr);
    // The library gets the address of this pointer and sets it to null once the object is gone.
    // The last loop waits for that, so the variable must stay in place until then.
    withPelLock([&] { return PelCommSetOwner(connection, &connection); });
    // Ends through the refusal, or at the latest through the library's connect time-out.
    for (bool ended = false; !ended;) {
        ended = withPelLock([&] {
            PelCommWork();
            return PelCommGetState(connection) == PELCOMM_STATE_CLOSED;
        });
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Close only begins the end of the connection; further work calls finish it.
    withPelLock([&] { return PelCommClose(connection); });
    while (withPelLock([&] {
        PelCommWork();
        return connection != nullptr;
    })) {
    }
    ::close(holder);
    EXPECT_TRUE(log.waitFor("PEL report 37/5: connect: Connection refused"));
}

}  // namespace
}  // namespace vks
