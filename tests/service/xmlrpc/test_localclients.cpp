// Who the control port serves: the service's own clients and ordinary XML-RPC clients, but not
// a web page, which a browser lets post to the loopback address (or, through DNS rebinding,
// under a name of its own) without asking.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <xmlrpc-c/client_simple.hpp>

#include "gui/Source/XmlRpcClientHandler/internal/httpcall.h"
#include "service/xmlrpc/internal/httprequest.h"
#include "service/xmlrpc/internal/httpserver.h"
#include "tests/support/logcapture.h"

namespace vks::xmlrpc {
namespace {

using testing_support::lineContaining;
using testing_support::LogCapture;

// The fixed reply to whatever is executed, so a test can tell from this text that a request
// reached the callback.
constexpr char kAnswer[] =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><boolean>1</boolean></value>"
    "</param></params></methodResponse>";
constexpr char kCall[] =
    "<?xml version=\"1.0\"?><methodCall><methodName>XmlRpc_SetDeveloperMode</methodName><params>"
    "<param><value><boolean>1</boolean></value></param></params></methodCall>";

// A transport served on a thread of its own, counting the requests it executed.
class ServedTransport {
public:
    ServedTransport()
        : m_server([this](std::string_view, RequestPeer&) {
              // Runs on the serving thread while the tests read the count from theirs, hence the
              // atomic. The request text is ignored: what counts is whether a request gets this
              // far.
              ++m_executed;
              return std::string(kAnswer);
          }) {
        // The port is read before the thread starts, so from then on the serving thread has the
        // server to itself. If listen() fails no thread is created, and tests see it through
        // listening().
        m_listening = m_server.listen(0, 5);
        m_port = m_server.port();
        if (m_listening)
            m_thread = std::thread([this] {
                while (!m_stop.load()) m_server.work(0.02);
            });
    }
    ~ServedTransport() {
        // The loop looks at m_stop between rounds of 0.02 s, so the join is short. It has to
        // happen here, before the members the thread uses are destroyed.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool listening() const { return m_listening; }
    int port() const { return m_port; }
    int executed() const { return m_executed.load(); }

    // Sends `request` on a new connection and returns everything until the server closes it.
    std::string exchange(const std::string& request) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Ends with the close, so a connection kept open costs the full ten seconds: a request
            // that will be served should carry Connection: close. The caller can't tell a close
            // from a timeout; it gets what has arrived, or "" when connecting or sending failed.
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{fd, POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
                char buf[4096];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
        }
        close(fd);
        return out;
    }

private:
    std::atomic<int> m_executed{0};
    // Declared after m_executed because its callback uses that counter: members are built in this
    // order and destroyed in reverse.
    HttpServer m_server;
    bool m_listening = false;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string post(const std::string& headers, const std::string& version = "HTTP/1.1") {
    // sizeof counts the array's terminating zero, which isn't sent, hence the - 1. Host and
    // Content-Type are left to the caller, as they are what the tests vary; each header needs its
    // own CR LF.
    return "POST /RPC2 " + version + "\r\n" + headers +
           "Content-length: " + std::to_string(sizeof kCall - 1) + "\r\n\r\n" + kCall;
}

TEST(LocalClientsTest, TableOfHeaders) {
    // No socket is involved: this is just the number the port in a Host header is compared with.
    constexpr int kPort = 49152;
    struct Case {
        const char* name;
        std::string headers;
        const char* version;
        HttpRefusal expected;
    };
    // The rows fix how close a match has to be. Origin counts by being present, even empty, and
    // comes first: the browser page is wrong in host and type too. The type is compared up to its
    // parameters, so text/xml; charset=utf-8 passes and text/xmlx doesn't. A Host may leave out
    // the port, but a colon with nothing behind it is refused. HTTP/1.0 may omit Host; 1.1 needs
    // exactly one, so two are reported as MissingHost.
    const Case cases[] = {
        {"service clients", "Host: 127.0.0.1:49152\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::None},
        {"by name", "Host: localhost:49152\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::None},
        {"names in any case", "HOST: LocalHost:49152\r\ncontent-type: TEXT/XML\r\n", "HTTP/1.1",
         HttpRefusal::None},
        {"host without port", "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::None},
        {"charset", "Host: 127.0.0.1:49152\r\nContent-Type: text/xml; charset=utf-8\r\n",
         "HTTP/1.1", HttpRefusal::None},
        {"1.0 without Host", "Content-Type: text/xml\r\n", "HTTP/1.0", HttpRefusal::None},
        {"browser page",
         "Host: evil.example\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n",
         "HTTP/1.1", HttpRefusal::Origin},
        {"origin of the loopback",
         "Host: 127.0.0.1:49152\r\nOrigin: http://127.0.0.1:8080\r\nContent-Type: text/xml\r\n",
         "HTTP/1.1", HttpRefusal::Origin},
        {"empty origin", "Host: 127.0.0.1:49152\r\nOrigin:\r\nContent-Type: text/xml\r\n",
         "HTTP/1.1", HttpRefusal::Origin},
        {"plain text", "Host: 127.0.0.1:49152\r\nContent-Type: text/plain\r\n", "HTTP/1.1",
         HttpRefusal::ContentType},
        {"form", "Host: 127.0.0.1:49152\r\nContent-Type: application/x-www-form-urlencoded\r\n",
         "HTTP/1.1", HttpRefusal::ContentType},
        {"no type", "Host: 127.0.0.1:49152\r\n", "HTTP/1.1", HttpRefusal::ContentType},
        {"type prefix", "Host: 127.0.0.1:49152\r\nContent-Type: text/xmlx\r\n", "HTTP/1.1",
         HttpRefusal::ContentType},
        {"two types",
         "Host: 127.0.0.1:49152\r\nContent-Type: text/xml\r\nContent-Type: text/plain\r\n",
         "HTTP/1.1", HttpRefusal::ContentType},
        {"rebinding", "Host: evil.example:49152\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::Host},
        {"other port", "Host: 127.0.0.1:8080\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::Host},
        {"empty port", "Host: localhost:\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::Host},
        {"other loopback name", "Host: 127.0.0.2:49152\r\nContent-Type: text/xml\r\n", "HTTP/1.1",
         HttpRefusal::Host},
        {"name ending alike", "Host: evil.localhost:49152\r\nContent-Type: text/xml\r\n",
         "HTTP/1.1", HttpRefusal::Host},
        {"1.1 without Host", "Content-Type: text/xml\r\n", "HTTP/1.1", HttpRefusal::MissingHost},
        {"two Hosts", "Host: 127.0.0.1:49152\r\nHost: evil.example\r\nContent-Type: text/xml\r\n",
         "HTTP/1.1", HttpRefusal::MissingHost},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpRequest request;
        // Every row has to parse completely, so that a refusal comes from checkLocalClient() and
        // not from broken syntax.
        ASSERT_EQ(parseHttpRequest(post(k.headers, k.version), HttpLimits{}, request),
                  HttpParseStatus::Complete);
        EXPECT_EQ(checkLocalClient(request, kPort), k.expected) << toText(k.expected);
    }
}

// What a page in any browser may send to the loopback address without asking: refused without
// executing, logged once for the peer however often it tries.
TEST(LocalClientsTest, BrowserShapedRequestIsRefusedAndLoggedOnce) {
    // Created before the transport and so destroyed after it, which keeps the capture in place
    // until the serving thread has ended.
    LogCapture log;
    ServedTransport transport;
    ASSERT_TRUE(transport.listening());
    const std::string browser =
        post("Host: evil.example\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n");
    // Each round opens a new connection, so the single log line expected below has to be tied to
    // the peer's address and not to a connection.
    for (int i = 0; i < 3; ++i) {
        const std::string answer = transport.exchange(browser);
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.find("methodResponse"), std::string::npos);
    }
    // A rebinding page sends no Origin on a simple request, but names its own host.
    const std::string rebinding =
        transport.exchange(post("Host: evil.example:" + std::to_string(transport.port()) +
                                "\r\nContent-Type: text/xml\r\n"));
    EXPECT_EQ(rebinding.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << rebinding;
    // HTTP/1.1 requires a Host header, so leaving it out makes the request malformed: the answer
    // is 400, where a foreign Host gets 403.
    const std::string noHost = transport.exchange(post("Content-Type: text/xml\r\n"));
    EXPECT_EQ(noHost.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << noHost;
    EXPECT_EQ(transport.executed(), 0);
    // Five requests have been refused by now, three from the loop and one each for the foreign and
    // the missing Host, yet one line is logged, with the reason of the first.
    EXPECT_EQ(log.count(lineContaining("XmlRpcServer: request from 127.0.0.1 refused")), 1u);
    EXPECT_TRUE(log.contains(
        "XmlRpcServer: request from 127.0.0.1 refused: request carries an Origin header"));

    // The service's own clients are still served afterwards.
    const std::string own =
        transport.exchange(post("Host: 127.0.0.1:" + std::to_string(transport.port()) +
                                "\r\nContent-Type: text/xml\r\nConnection: close\r\n"));
    // An earlier refusal doesn't bar the peer: the same address is served once its headers are
    // right.
    EXPECT_EQ(own.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << own;
    EXPECT_EQ(transport.executed(), 1);
}

// The tray application's and vksupdatectl's request, as the GUI's client sends it.
TEST(LocalClientsTest, TheGuiClientIsServed) {
    ServedTransport transport;
    ASSERT_TRUE(transport.listening());
    std::string body;
    // The client writes its own headers here, so this test fails if they and the server's checks
    // drift apart.
    EXPECT_EQ(gui::http::post("127.0.0.1", static_cast<uint16_t>(transport.port()), "/RPC2", kCall,
                              gui::http::CallLimits{}, body),
              gui::http::CallStatus::Ok);
    EXPECT_EQ(body, kAnswer);
    EXPECT_EQ(transport.executed(), 1);
}

// An ordinary XML-RPC client library, by address and by name.
TEST(LocalClientsTest, AnXmlRpcLibraryClientIsServed) {
    ServedTransport transport;
    ASSERT_TRUE(transport.listening());
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string url =
            std::string("http://") + host + ":" + std::to_string(transport.port()) + "/RPC2";
        xmlrpc_c::clientSimple client;
        xmlrpc_c::value result;
        try {
            // "b" announces one boolean argument, the true at the end. A failed call throws;
            // catching it records the failure and still lets the other host name be tried.
            client.call(url, "XmlRpc_SetDeveloperMode", "b", &result, true);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(result)));
    }
    // One execution per host name, so neither call was refused or sent twice.
    EXPECT_EQ(transport.executed(), 2);
}

}  // namespace
}  // namespace vks::xmlrpc
