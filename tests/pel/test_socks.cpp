// SOCKS5 through a real proxy (microsocks) and refusals from a scripted proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/pel/fixture.h"
#include "tests/pel/peer.h"

// Runs the client against a SOCKS5 proxy in two ways: a spawned microsocks process that relays to
// a local Peer, and Peer handlers that play the proxy byte by byte. A test opens an object from an
// address string that names server and proxy, pumps while the connection is negotiated, exchanges
// one framed request where success is expected, then closes and asks the peer for its complaints.
// EventLog and Reports gather what the callbacks deliver through raw user pointers, so both have
// to outlive their registration. The fixture tracks one object at a time in owner_, so each must
// be closed before the next is opened.
extern char** environ;

namespace {

using namespace peltest;

struct EventLog {
    std::vector<int> codes;
    static int cb(PelCommObject*, const PelCommEvent* ev, void* user) {
        static_cast<EventLog*>(user)->codes.push_back(ev->code);
        return 0;
    }
    bool has(int c) const {
        for (int x : codes)
            if (x == c) return true;
        return false;
    }
};

struct Reports {
    std::vector<int> codes;
    static void cb(void* user, int module, int code, const char*, const char*, const char*, int) {
        // Codes from other modules are dropped, so the last entry is the latest one from module
        // 37, which the reply code check depends on.
        if (module == 37) static_cast<Reports*>(user)->codes.push_back(code);
    }
};

class PelSocks : public PelTest {
protected:
    // The address is a comma-separated list: server host, server port, a 1, proxy host, proxy
    // port, then optional fields that choose the authentication. Text longer than the descriptor's
    // field is cut by snprintf.
    PelCommObject* open(const std::string& address, EventLog* ev) {
        PelCommDescriptor d;
        PelCommDescriptorInit(&d);
        std::snprintf(d.address, sizeof(d.address), "%s", address.c_str());
        d.eventCb = EventLog::cb;
        d.eventUser = ev;
        PelCommObject* o = PelCommCreate(nullptr, &d);
        // The library receives the address of owner_, not its value. closeAndWait depends on that
        // variable becoming null once the object is gone.
        PelCommSetOwner(o, &owner_);
        owner_ = o;
        return o;
    }
    // Closing completes while the loop is pumped, so this waits for owner_ to turn null instead of
    // returning after the call. With nothing open it does nothing.
    void closeAndWait() {
        if (!owner_) return;
        PelCommClose(owner_);
        EXPECT_TRUE(pump([&] { return owner_ == nullptr; }));
    }
    // Returns the request's final result, or -1 when the send is not accepted and -2 when the pump
    // gives up while the result is still pending.
    int exchange(PelCommObject* o) {
        volatile int result = -1;
        PelRequest r{};
        r.kind = PELCOMM_REQ_FRAMED;
        r.payload = "hi";
        r.length = 2;
        r.timeout = 5000;
        r.result = &result;
        // The code has to equal the 29 that echoServer expects and answers with.
        r.code = 29;
        r.channel = 1;
        if (PelCommSend(o, &r) != PEL_OK) return -1;
        if (!pump([&] { return result != PELCOMM_RESULT_PENDING; })) return -2;
        return result;
    }
    PelCommObject* owner_ = nullptr;
};

// The server behind the proxy answers one request.
void echoServer(Peer& p, Conn& c) {
    WireFrame f;
    if (p.expect(c, 29, &f)) p.answer(c, f, 29, 0, bytes("ok"));
    c.waitClosed(5000);
}

TEST_F(PelSocks, ConnectsThroughRealProxy) {
    const char* bin = "/usr/bin/microsocks";
    if (::access(bin, X_OK) != 0) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh)";
    const uint16_t proxyPort = deadPort();
    const std::string portText = std::to_string(proxyPort);
    // posix_spawn wants an array of non-const pointers closed by a null entry, hence the casts.
    // The port entry points into portText, which must stay unchanged until the spawn.
    char* argv[] = {const_cast<char*>(bin),
                    const_cast<char*>("-i"),
                    const_cast<char*>("127.0.0.1"),
                    const_cast<char*>("-p"),
                    const_cast<char*>(portText.c_str()),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, bin, nullptr, nullptr, argv, environ), 0);
    // Wait until the proxy listens.
    bool up = false;
    // Up to 500 tries with 10 ms pauses give the proxy about five seconds. Each try takes a new
    // socket, because POSIX leaves a socket's state unspecified after a failed connect.
    for (int i = 0; i < 500 && !up; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(proxyPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (!up) usleep(10000);
    }
    ASSERT_TRUE(up) << "microsocks did not start";
    // A dotted server address (type 1) and a name (type 3) the proxy resolves: "localhost"
    // may lead to 127.0.0.1 or ::1 (Debian's hosts file names both), so the server listens on
    // both.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Peer server(echoServer, Peer::Listen::EveryLoopback);
        EventLog ev;
        PelCommObject* o = open(std::string(host) + "," + std::to_string(server.port()) +
                                    ",1,127.0.0.1," + portText + ",1",
                                ev.codes.empty() ? &ev : &ev);
        // The comparison also ends the wait on states numbered above connected, so a failed
        // connection is noticed at once; the next check then demands the exact state.
        ASSERT_TRUE(pump([&] { return PelCommGetState(o) >= PELCOMM_STATE_CONNECTED; }));
        EXPECT_EQ(PelCommGetState(o), PELCOMM_STATE_CONNECTED) << host;
        EXPECT_EQ(exchange(o), PELCOMM_RESULT_DONE) << host;
        closeAndWait();
        EXPECT_TRUE(server.finish().empty()) << host;
    }
    ::kill(pid, SIGTERM);
    // Waiting for the terminated child reaps it, so no zombie stays behind for the rest of the
    // test run.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct ProxyCase {
    const char* name;
    std::string options;            // fields after the proxy port
    std::vector<uint8_t> greeting;  // what the proxy must receive first
    std::vector<uint8_t> methodAnswer;
    std::vector<uint8_t> auth;  // expected RFC 1929 request, empty: none
    std::vector<uint8_t> authAnswer;
    uint8_t connectReply;  // reply code to CONNECT; 0xFF: not reached
    bool success;
};

TEST_F(PelSocks, ScriptedProxyNegotiation) {
    // The first option decides which methods the greeting offers: 1 gives {5, 1, 0}, only method
    // 0; 2 gives {5, 1, 2}, only method 2; 3 gives {5, 2, 0, 2}, both. In "unoffered method" the
    // proxy picks 2 although only 0 was offered, which must count as a failure.
    const std::vector<ProxyCase> cases = {
        {"method 255 refused", "1", {5, 1, 0}, {5, 255}, {}, {}, 0xFF, false},
        {"unoffered method", "1", {5, 1, 0}, {5, 2}, {}, {}, 0xFF, false},
        {"connect reply 5", "1", {5, 1, 0}, {5, 0}, {}, {}, 5, false},
        {"password refused",
         "2,user,pw",
         {5, 1, 2},
         {5, 2},
         {1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'},
         {1, 1},
         0xFF,
         false},
        {"password accepted",
         "3,user,pw",
         {5, 2, 0, 2},
         {5, 2},
         {1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'},
         {1, 0},
         0,
         true},
        {"no authentication", "1", {5, 1, 0}, {5, 0}, {}, {}, 0, true},
    };
    for (const ProxyCase& pc : cases) {
        Reports reports;
        PelSetErrorReceiver(Reports::cb, &reports);
        Peer proxy([&pc](Peer& p, Conn& c) {
            std::vector<uint8_t> got;
            // Reads exactly the expected number of bytes. Surplus bytes from the client would stay
            // in the stream and spoil the next comparison.
            if (!c.readRaw(pc.greeting.size(), got) || got != pc.greeting) {
                p.fail("greeting differs");
                return;
            }
            c.sendRaw(pc.methodAnswer);
            if (!pc.auth.empty()) {
                if (!c.readRaw(pc.auth.size(), got) || got != pc.auth) {
                    p.fail("authentication request differs");
                    return;
                }
                c.sendRaw(pc.authAnswer);
            }
            if (pc.connectReply == 0xFF) {
                c.waitClosed(5000);
                return;
            }
            // CONNECT to 10.1.2.3:8097 as address type 1.
            const std::vector<uint8_t> want = {5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0xA1};
            if (!c.readRaw(want.size(), got) || got != want) {
                p.fail("connect request differs");
                return;
            }
            c.sendRaw({5, pc.connectReply, 0, 1, 127, 0, 0, 1, 0x1F, 0xA1});
            if (pc.success) {
                // After reply code 0 the same connection carries the tunnelled traffic, so the
                // proxy script simply goes on as the server.
                echoServer(p, c);
            } else {
                c.waitClosed(5000);
            }
        });
        EventLog ev;
        PelCommObject* o = open(
            "10.1.2.3,8097,1,127.0.0.1," + std::to_string(proxy.port()) + "," + pc.options, &ev);
        ASSERT_TRUE(pump([&] {
            return ev.has(PELCOMM_EVENT_CONNECTED) || ev.has(PELCOMM_EVENT_CANNOT_CONNECT);
        })) << pc.name;
        EXPECT_EQ(ev.has(PELCOMM_EVENT_CONNECTED), pc.success) << pc.name;
        // Checking both events in both directions also catches an object that reports connected
        // and cannot connect for one attempt.
        EXPECT_EQ(ev.has(PELCOMM_EVENT_CANNOT_CONNECT), !pc.success) << pc.name;
        if (pc.success) {
            EXPECT_EQ(exchange(o), PELCOMM_RESULT_DONE) << pc.name;
        } else {
            int64_t err = 0;
            PelCommGetOption(o, PELCOMM_OPT_ERROR, &err);
            EXPECT_EQ(err, PELCOMM_ERROR_PROXY) << pc.name;
            EXPECT_FALSE(reports.codes.empty()) << pc.name;
        }
        if (pc.connectReply != 0 && pc.connectReply != 0xFF) {
            EXPECT_EQ(reports.codes.back(), pc.connectReply) << "reply code reported";
        }
        closeAndWait();
        EXPECT_TRUE(proxy.finish().empty()) << pc.name;
        // The receiver points at this round's reports, so it is removed before they go out of
        // scope.
        PelSetErrorReceiver(nullptr, nullptr);
    }
}

TEST_F(PelSocks, NameIsSentAsAddressType3) {
    Peer proxy([](Peer& p, Conn& c) {
        std::vector<uint8_t> got;
        // Three bytes are a greeting with a single method. The content is not compared here, but a
        // greeting of another length would shift the request read below.
        c.readRaw(3, got);
        c.sendRaw({5, 0});
        // Type 3 puts a length byte before the name: 9 for "upd.local", with no terminator, then
        // the port.
        const std::vector<uint8_t> want = {5,   1,   0,   3,   9,   'u', 'p',  'd',
                                           '.', 'l', 'o', 'c', 'a', 'l', 0x1F, 0xA1};
        if (!c.readRaw(want.size(), got) || got != want) p.fail("connect request differs");
        // A name in the reply as well, consumed completely before frames follow.
        c.sendRaw({5, 0, 0, 3, 2, 'a', 'b', 0, 1});
        echoServer(p, c);
    });
    EventLog ev;
    PelCommObject* o = open("upd.local,8097,1,127.0.0.1," + std::to_string(proxy.port()), &ev);
    // The request is sent without waiting for the connected event, so it must be accepted while
    // the negotiation may still be under way.
    EXPECT_EQ(exchange(o), PELCOMM_RESULT_DONE);
    closeAndWait();
    EXPECT_TRUE(proxy.finish().empty());
}

}  // namespace
