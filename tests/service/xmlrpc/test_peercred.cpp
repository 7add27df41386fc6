// The owner of the other end of a loopback connection, as the kernel reports it: a client in a
// child process that switched to another user, on 127.0.0.1 and on ::1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "service/xmlrpc/internal/peercred.h"

namespace vks::xmlrpc {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kWaitMs = 10000;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

struct Family {
    const char* name;
    int family;
};

// A listening socket on the loopback address of `family`; false when this machine has none.
bool listenOnLoopback(int family, Fd& listener, sockaddr_storage& addr, socklen_t& len) {
    listener.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return false;
    addr = {};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
    }
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener.get(), 4) != 0)
        return false;
    return getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

int acceptWithin(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Forks a client that becomes uid and gid 65534 without supplementary groups, connects to
// `to`, and then either closes its socket and ends (`closeAtOnce`) or reports "r" on
// `ready` and keeps the connection until `release` is closed. `parentEnds` are the pipe ends
// the child must not hold. Only async-signal-safe calls in the child.
pid_t startClient(const sockaddr_storage& to, socklen_t len, int ready, int release,
                  bool closeAtOnce, std::initializer_list<int> parentEnds = {}) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (int fd : parentEnds) close(fd);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    const int s = socket(to.ss_family, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), len) != 0) _exit(4);
    if (closeAtOnce) {
        close(s);
        _exit(0);
    }
    if (write(ready, "r", 1) != 1) _exit(5);
    char c;
    while (read(release, &c, 1) > 0) {
    }
    _exit(0);
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PeerCredTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        if (!listenOnLoopback(GetParam().family, m_listener, m_addr, m_len))
            GTEST_SKIP() << "no " << GetParam().name << " loopback address on this machine";
    }

    Fd m_listener;
    sockaddr_storage m_addr{};
    socklen_t m_len = 0;
};

TEST_P(PeerCredTest, OwnConnectionIsOursAndAnUnknownFourTupleIsNobodys) {
    Fd client(socket(GetParam().family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&m_addr), m_len), 0);
    Fd server(acceptWithin(m_listener.get()));
    ASSERT_GE(server.get(), 0);
    std::string why;
    const std::optional<uint32_t> uid = connectionPeerUid(server.get(), why);
    ASSERT_TRUE(uid) << why;
    EXPECT_EQ(*uid, getuid());

    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t l = sizeof local;
    socklen_t p = sizeof peer;
    ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&local), &l), 0);
    ASSERT_EQ(getpeername(server.get(), reinterpret_cast<sockaddr*>(&peer), &p), 0);
    ASSERT_TRUE(socketPeerUid(local, peer, why)) << why;

    // The peer's port on another address: no socket has that 4-tuple.
    sockaddr_storage elsewhere = peer;
    if (elsewhere.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(elsewhere).sin_addr.s_addr = htonl(0x7f000002);
    } else {
        // 2001:db8::1, which no socket of this machine uses.
        in6_addr doc{};
        ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &doc), 1);
        reinterpret_cast<sockaddr_in6&>(elsewhere).sin6_addr = doc;
    }
    why.clear();
    EXPECT_FALSE(socketPeerUid(local, elsewhere, why));
    EXPECT_FALSE(why.empty());

    // A "peer" that is the listening socket's own address: the kernel's lookup would fall back
    // to the listener, whose owner is not the peer of anything.
    why.clear();
    EXPECT_FALSE(socketPeerUid(local, m_addr, why));
    EXPECT_FALSE(why.empty());
}

TEST_P(PeerCredTest, ClientOfAnotherUserIsThatUser) {
    if (geteuid() != 0) GTEST_SKIP() << "switching a child to uid 65534 needs root";
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    Fd readyRead(ready[0]), readyWrite(ready[1]), releaseRead(release[0]), releaseWrite(release[1]);
    const pid_t child = startClient(m_addr, m_len, readyWrite.get(), releaseRead.get(),
                                    /*closeAtOnce=*/false, {readyRead.get(), releaseWrite.get()});
    ASSERT_GT(child, 0);
    readyWrite.reset();
    releaseRead.reset();

    Fd server(acceptWithin(m_listener.get()));
    pollfd p{readyRead.get(), POLLIN, 0};
    const bool connected = poll(&p, 1, kWaitMs) == 1;
    char c = 0;
    const bool reported = connected && read(readyRead.get(), &c, 1) == 1 && c == 'r';
    std::string why;
    const std::optional<uint32_t> uid =
        server.get() >= 0 ? connectionPeerUid(server.get(), why) : std::nullopt;
    releaseWrite.reset();
    EXPECT_EQ(waitChild(child), 0);
    ASSERT_GE(server.get(), 0);
    ASSERT_TRUE(reported);
    ASSERT_TRUE(uid) << why;
    EXPECT_EQ(*uid, kNobody);
}

TEST_P(PeerCredTest, ClientThatClosedItsSocketIsNobodyKnown) {
    if (geteuid() != 0) GTEST_SKIP() << "switching a child to uid 65534 needs root";
    const pid_t child = startClient(m_addr, m_len, -1, -1, /*closeAtOnce=*/true);
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitChild(child), 0);
    Fd server(acceptWithin(m_listener.get()));
    ASSERT_GE(server.get(), 0);
    // The client's end has gone (its FIN arrived): an orphaned socket, which the kernel may
    // report as root's.
    pollfd p{server.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    char c;
    ASSERT_EQ(recv(server.get(), &c, 1, 0), 0);
    std::string why;
    const std::optional<uint32_t> uid = connectionPeerUid(server.get(), why);
    EXPECT_FALSE(uid) << "reported uid " << (uid ? *uid : 0);
    EXPECT_FALSE(why.empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerCredTest,
                         ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vks::xmlrpc
