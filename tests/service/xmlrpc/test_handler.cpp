/*
 * Exercises the XML-RPC control port over real loopback sockets, from the exported functions
 * through the handler singleton down to the bare HTTP server. Raw text from request() goes out
 * through a Client, and readResponse() and bodyOf() take the answer apart. HandlerTest runs the
 * handler on its own thread; the HttpServerTest cases drive work() themselves and move client or
 * server to a second thread where one would block the other. Engine messages reach the tests
 * through collectMessages() and a list behind a mutex, which must not be held while server code
 * runs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/vkconstants.h"
#include "catalogue_fixture.h"
#include "service/core/eulaprovider.h"
#include "service/xmlrpc/internal/httpserver.h"
#include "service/xmlrpc/xmlrpchandler.h"
#include "wirexml.h"

using namespace vks::testing_support;
using vks::xmlrpc::HttpServer;
using vks::xmlrpc::HttpServerOptions;
using vks::xmlrpc::RequestPeer;

namespace {

constexpr int kGenerousMs = 10000;

// A plain TCP client for the loopback port.
class Client {
public:
    // A failed connection doesn't throw; tests ask connected() or miss the answer. connect()
    // returns once the kernel has queued the connection in the listener's backlog, so a Client can
    // exist before work() has accepted it.
    explicit Client(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    // MSG_NOSIGNAL turns a write to a closed connection into a false return; without it SIGPIPE
    // would end the whole test process.
    bool send(const std::string& data) {
        return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }
    // Reads until `n` bytes arrived, the peer closed or the time ran out.
    std::string read(std::size_t n, int timeoutMs = kGenerousMs) {
        std::string out;
        // One deadline covers the whole call, so a peer that trickles single bytes can't extend
        // the wait.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            // Asking for no more than is still wanted leaves later bytes in the socket. With n =
            // 5000 and 4096 bytes read, the next recv() takes at most 904, and a pipelined answer
            // behind them stays for the next call.
            const ssize_t r = recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                // Set for an orderly close (0) as well as for an error such as a reset (-1), which
                // TCP can send when the server closes with unread input. A timeout leaves the flag
                // alone.
                m_closed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // One whole HTTP answer (header and Content-length bytes of body), or "" on close.
    std::string readResponse() {
        // The header's length is unknown, so it is taken byte by byte: a larger read could wait
        // for bytes that don't come or swallow part of the body fetched below.
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string c = read(1);
            if (c.empty()) return "";
            head += c;
        }
        const auto pos = head.find("Content-length: ");
        if (pos == std::string::npos) return head;
        // The 16 skips "Content-length: " with its blank, and stoul() stops at the CR. A header
        // without this exact spelling is returned alone, with no body read.
        const std::size_t len = std::stoul(head.substr(pos + 16));
        return head + read(len);
    }
    // True when the peer closes the connection (within the generous time).
    bool closedByPeer() {
        // An empty read could also be a timeout, so m_closed has to confirm it. A byte that does
        // arrive is consumed and makes the result false, so pending answers must be read first.
        const std::string rest = read(1);
        return rest.empty() && m_closed;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
};

// Builds a call without parameters. Each entry in headers must end with its own CR LF, since the
// Content-length line follows directly.
std::string request(const std::string& method, const std::string& headers = "",
                    const std::string& version = "HTTP/1.1") {
    const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
                             "</methodName><params></params></methodCall>";
    return "POST /RPC2 " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + headers +
           "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bodyOf(const std::string& response) {
    const auto pos = response.find("\r\n\r\n");
    return pos == std::string::npos ? "" : response.substr(pos + 4);
}

// Engine messages of the exported functions, collected by the log callback.
std::mutex g_messagesMutex;
std::vector<std::pair<int, std::string>> g_messages;
// Copies the text, so nothing depends on the pointer after the return. It takes g_messagesMutex,
// possibly on the server's thread.
extern "C" int collectMessages(int kind, const char* message) {
    std::lock_guard<std::mutex> lock(g_messagesMutex);
    g_messages.emplace_back(kind, message);
    return 0;
}

bool sawMessage(int kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_messagesMutex);
    for (const auto& [k, m] : g_messages)
        if (k == kind && m.find(text) != std::string::npos) return true;
    return false;
}

class ExportedFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes a server left from before, ahead of taking the lock: a message logged during
        // this call would enter collectMessages(), which takes the same mutex, and deadlock.
        // Clearing comes last so that such messages don't count for the new test.
        I_DeInitXmlRpc();
        std::lock_guard<std::mutex> lock(g_messagesMutex);
        g_messages.clear();
    }
    void TearDown() override { I_DeInitXmlRpc(); }
};

class HandlerTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        handler = XmlRpcHandler::GetInstance();
        ASSERT_NE(handler, nullptr);
        handler->setServiceControl(m_control);
        // Port 0 lets the system choose a free port, so parallel runs don't collide. The real
        // number is read back from the transport before the thread starts.
        ASSERT_TRUE(handler->StartDispatching(255, 0));
        port = vks::xmlrpc_internal::server()->transport().port();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(handler->start());
    }
    void TearDown() override {
        // The thread ends before the instance and the catalogue go, so no request runs on state
        // being torn down. One test has stopped it already, so a second call has to work too.
        handler->terminateThread(true, kGenerousMs);
        EXPECT_TRUE(XmlRpcHandler::ReleaseInstance());
        EXPECT_EQ(vks::xmlrpc_internal::server(), nullptr);
        CatalogueTest::TearDown();
    }

    std::string roundTrip(const std::string& method) {
        Client c(port);
        EXPECT_TRUE(c.connected());
        c.send(request(method, "Connection: close\r\n"));
        return c.readResponse();
    }

    XmlRpcHandler* handler = nullptr;
    int port = 0;
};

}  // namespace

TEST_F(ExportedFunctionsTest, NothingWorksBeforeInit) {
    // SetUp() has removed any server: the calls that need one return false, while taking down what
    // isn't there counts as success.
    EXPECT_FALSE(I_ServerWork(0.5));
    EXPECT_FALSE(I_AddMethodToServer(nullptr));
    EXPECT_FALSE(I_RemoveMethodFromServer(nullptr));
    EXPECT_TRUE(I_DeInitXmlRpc());
}

TEST_F(ExportedFunctionsTest, NullMethodIsRefusedAlsoWithAServer) {
    ASSERT_TRUE(I_InitXmlRpc(0, 0, &collectMessages));
    EXPECT_FALSE(I_AddMethodToServer(nullptr));
    // The message shows that null was the reason; without a server the same call returns false as
    // well.
    EXPECT_TRUE(sawMessage(2, "I_AddMethodToServer() called, but pMethod is NULL"));
    EXPECT_FALSE(I_RemoveMethodFromServer(nullptr));
    EXPECT_TRUE(sawMessage(2, "I_RemoveMethodFromServer() called, but pMethod is NULL"));
    // The server is unharmed: it still lists its introspection methods and no null entry.
    ASSERT_NE(vks::xmlrpc_internal::server(), nullptr);
    EXPECT_TRUE(vks::xmlrpc_internal::server()->methodNames().empty());
    EXPECT_TRUE(I_ServerWork(0.0));
}

TEST_F(ExportedFunctionsTest, VerbosityAboveFiveInstallsNoCallback) {
    // The limit lies between 5 and 6. With 6 the server still comes up, but verbosity stays 0 and
    // no callback is set, so not even the start message arrives; 5 is stored as given.
    ASSERT_TRUE(I_InitXmlRpc(6, 0, &collectMessages));
    EXPECT_EQ(vks::xmlrpc::logVerbosity(), 0);
    EXPECT_EQ(vks::xmlrpc::logCallback(), nullptr);
    EXPECT_FALSE(sawMessage(1, "I_InitXmlRpc()"));
    ASSERT_TRUE(I_DeInitXmlRpc());
    ASSERT_TRUE(I_InitXmlRpc(5, 0, &collectMessages));
    EXPECT_EQ(vks::xmlrpc::logVerbosity(), 5);
    EXPECT_EQ(vks::xmlrpc::logCallback(), &collectMessages);
    EXPECT_TRUE(sawMessage(1, "I_InitXmlRpc()"));
    // DeInit forgets the callback again.
    ASSERT_TRUE(I_DeInitXmlRpc());
    EXPECT_EQ(vks::xmlrpc::logCallback(), nullptr);
}

TEST_F(ExportedFunctionsTest, PortInUseFailsAndForgetsTheServer) {
    ASSERT_TRUE(I_InitXmlRpc(0, 0, &collectMessages));
    // Borrows a port number known to be free: the system picks it for the first server, which then
    // gives it up.
    const int taken = vks::xmlrpc_internal::server()->transport().port();
    ASSERT_TRUE(I_DeInitXmlRpc());
    // Hold the port with a plain listening socket.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Binding isn't enough: on Linux, sockets with SO_REUSEADDR may share a port as long as none
    // of them listens, so listen() makes the conflict certain.
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_FALSE(I_InitXmlRpc(0, taken, &collectMessages));
    EXPECT_EQ(vks::xmlrpc_internal::server(), nullptr);
    EXPECT_TRUE(sawMessage(2, "bindAndListen( iPort ) failed, port " + std::to_string(taken)));
    EXPECT_FALSE(I_ServerWork(0.1));
    // The failed start drops the server but keeps the callback, or this message wouldn't be
    // collected.
    EXPECT_TRUE(sawMessage(2, "I_ServerWork() called, but pServer is NULL"));
    close(holder);
}

TEST_F(HandlerTest, GuiOpenedAndGuiClosedOverTheWire) {
    std::string r = roundTrip(vks::constants::kMethodGuiOpened);
    // rfind() with start 0 can match at the beginning alone, so this compares a prefix: status
    // line and headers in this spelling and order, up to the length value.
    EXPECT_EQ(
        r.rfind(
            "HTTP/1.1 200 OK\r\nServer: XMLRPC++ 0.7\r\nContent-Type: text/xml\r\nContent-length: ",
            0),
        0u)
        << r;
    EXPECT_NE(bodyOf(r).find("<boolean>1</boolean>"), std::string::npos) << r;
    EXPECT_EQ(bodyOf(r).rfind("<?xml version=\"1.0\"?>", 0), 0u);
    r = roundTrip(vks::constants::kMethodGuiClosed);
    EXPECT_NE(bodyOf(r).find("<boolean>0</boolean>"), std::string::npos) << r;
}

TEST_F(HandlerTest, KeepAliveRules) {
    struct Case {
        const char* what;
        std::string version;
        std::string headers;
        bool staysOpen;
    };
    const Case cases[] = {
        {"1.1 default", "HTTP/1.1", "", true},
        {"1.1 close", "HTTP/1.1", "Connection: close\r\n", false},
        {"1.0 default", "HTTP/1.0", "", false},
        {"1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        ASSERT_TRUE(client.send(request(vks::constants::kMethodGuiOpened, c.headers, c.version)));
        EXPECT_FALSE(client.readResponse().empty());
        // The first answer doesn't show whether the connection lives on. Where it should, a second
        // request on the same socket has to bring the 0 of GuiClosed; otherwise the close itself
        // is awaited.
        if (c.staysOpen) {
            ASSERT_TRUE(
                client.send(request(vks::constants::kMethodGuiClosed, c.headers, c.version)));
            EXPECT_NE(bodyOf(client.readResponse()).find("<boolean>0</boolean>"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(client.closedByPeer());
        }
    }
}

TEST_F(HandlerTest, PipelinedRequestsAreAnsweredInOrder) {
    Client c(port);
    // Both requests leave in one send(), so the server may find the second behind the first body
    // in the same read and has to keep those bytes.
    ASSERT_TRUE(c.send(request(vks::constants::kMethodGuiOpened) +
                       request(vks::constants::kMethodGuiClosed)));
    EXPECT_NE(bodyOf(c.readResponse()).find("<boolean>1</boolean>"), std::string::npos);
    EXPECT_NE(bodyOf(c.readResponse()).find("<boolean>0</boolean>"), std::string::npos);
}

TEST_F(HandlerTest, BadRequestsGetNoAnswerAndTheConnectionIsClosed) {
    // Each case has to be decided from what was sent, as nothing more follows. The 100 MB case
    // announces 104857600 bytes but sends 8, so a server waiting for the body would not close. The
    // 20000 letters contain no line end and have to run into a limit on the header size.
    const std::string cases[] = {
        "POST /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n<methodCall/>",               // no Content-length
        "POST /RPC2 HTTP/1.1\r\nContent-length: 0\r\n\r\n",                  // zero
        "POST /RPC2 HTTP/1.1\r\nContent-length: -3\r\n\r\n",                 // negative
        "POST /RPC2 HTTP/1.1\r\nContent-length: 104857600\r\n\r\n<methodC",  // 100 MB
        "GARBAGE\r\n\r\n",
        std::string(20000, 'A'),  // endless header
    };
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad.substr(0, 40));
        Client c(port);
        ASSERT_TRUE(c.send(bad));
        EXPECT_TRUE(c.closedByPeer());
    }
    // The server still answers the next good request.
    EXPECT_NE(bodyOf(roundTrip(vks::constants::kMethodGuiOpened)).find("<boolean>1</boolean>"),
              std::string::npos);
}

TEST_F(HandlerTest, SlowRequestArrivingByteByByteIsAnswered) {
    Client c(port);
    const std::string r = request(vks::constants::kMethodGuiOpened);
    // The request can be split anywhere, even inside the blank line or a header name, and the
    // server has to pick up where it stopped.
    for (char ch : r) ASSERT_TRUE(c.send(std::string(1, ch)));
    EXPECT_NE(bodyOf(c.readResponse()).find("<boolean>1</boolean>"), std::string::npos);
}

TEST_F(HandlerTest, ManyIdleConnectionsDoNotLockTheServiceOut) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        // The listen backlog is 5: pacing keeps the kernel from dropping handshakes, which
        // would only make the test slow.
        if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A new client gets its answer although more connections than allowed are open.
    EXPECT_NE(bodyOf(roundTrip(vks::constants::kMethodGuiOpened)).find("<boolean>1</boolean>"),
              std::string::npos);
    // Closes the clients together; the server has to clear away their connections and still serve
    // the next caller.
    idle.clear();
    EXPECT_NE(bodyOf(roundTrip(vks::constants::kMethodGuiClosed)).find("<boolean>0</boolean>"),
              std::string::npos);
}

TEST_F(HandlerTest, UnknownMethodIsAFaultAndIntrospectionListsTheCatalogue) {
    // The handler doesn't offer this method, so its name must also be missing from the list
    // fetched below.
    const std::string fault = bodyOf(roundTrip(vks::constants::kMethodGetLastError));
    EXPECT_NE(fault.find("<fault>"), std::string::npos) << fault;
    const std::string list = bodyOf(roundTrip("system.listMethods"));
    for (const char* name :
         {vks::constants::kMethodGuiOpened, vks::constants::kMethodSetSoftwareAutoUpate,
          vks::constants::kMethodSetGUILanguageIso, "system.multicall"})
        EXPECT_NE(list.find(std::string("<string>") + name + "</string>"), std::string::npos)
            << name;
    EXPECT_EQ(list.find(vks::constants::kMethodGetLastError), std::string::npos);
}

TEST_F(HandlerTest, StopEndsTheWorkLoopWhileAClientIsConnected) {
    // The client stays silent, so the handler's thread has an open connection with nothing to read
    // when told to stop. A loop that waited for this client would run into the time limit.
    Client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(handler->terminateThread(true, kGenerousMs));
    EXPECT_TRUE(handler->hasFinished());
}

TEST(HttpServerTest, IdleConnectionsAreClosedAfterTheirTimeOut) {
    HttpServerOptions options;
    options.idleTimeoutMs = 100;
    HttpServer server([](std::string_view, RequestPeer&) { return std::string("<ok/>"); }, options);
    ASSERT_TRUE(server.listen(0, 5));
    std::atomic<bool> stop{false};
    // The server needs its own thread because closedByPeer() blocks this one. Short rounds let it
    // see stop soon, and the join comes before connectionCount(), so no other thread is using the
    // server then.
    std::thread t([&] {
        while (!stop) server.work(0.05);
    });
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.closedByPeer());
    stop = true;
    t.join();
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(HttpServerTest, ConnectionCountStaysBounded) {
    HttpServerOptions options;
    options.maxConnections = 8;
    HttpServer server([](std::string_view, RequestPeer&) { return std::string("<ok/>"); }, options);
    ASSERT_TRUE(server.listen(0, 5));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        // One round per new client accepts it on this thread. From the ninth on, a connection has
        // to make way each time.
        server.work(0.001);
        EXPECT_LE(server.connectionCount(), 8u);
    }
    // The connection quiet the longest was closed to make room.
    EXPECT_TRUE(clients.front()->closedByPeer());
}

TEST(HttpServerTest, ConnectionClosedForRoomWhileItHasDataIsNotTouchedAgain) {
    HttpServerOptions options;
    options.maxConnections = 2;
    HttpServer server([](std::string_view, RequestPeer&) { return std::string("<ok/>"); }, options);
    ASSERT_TRUE(server.listen(0, 5));
    Client first(server.port()), second(server.port());
    server.work(0.05);
    ASSERT_EQ(server.connectionCount(), 2u);
    // In one poll round: data on both open connections and a new connection that needs room.
    ASSERT_TRUE(first.send("POST / HTTP/1.1\r\n"));
    ASSERT_TRUE(second.send("POST / HTTP/1.1\r\n"));
    Client third(server.port());
    server.work(0.05);
    EXPECT_LE(server.connectionCount(), 2u);
    EXPECT_TRUE(first.closedByPeer());
    // The survivors are served normally.
    ASSERT_TRUE(third.send(request("x")));
    // work() has to run while readResponse() blocks this thread. The callback ignores the request,
    // so the method name "x" still gets <ok/>.
    std::thread t([&] { server.work(0.5); });
    EXPECT_NE(third.readResponse().find("<ok/>"), std::string::npos);
    t.join();
}

// The length is logged as the number it reads as (leading digits with their sign, held to the
// range of an int), never as the raw header text.
TEST(HttpServerTest, InvalidContentLengthIsLoggedAsANumber) {
    struct Case {
        std::string header;  // after "Content-length:"
        std::string logged;  // the text between the parentheses
    };
    // Every case is refused, even those that read as a positive number: " +5" and " 5x" are not
    // plain digits. Of two headers the later value, 3, is logged, and a hundred nines are held to
    // 2147483647. The explicit length 4 takes the blank, the 7 and two raw bytes.
    const Case cases[] = {
        {" 0", "0"},
        {" -3", "-3"},
        {" +5", "5"},
        {" 5x", "5"},
        {" abc", "0"},
        {"", "0"},
        {" 99999999999999999999999", "2147483647"},
        {" -99999999999999999999999", "-2147483648"},
        {" 2\r\nContent-length: 3", "3"},
        {std::string(" 7\x01\xff", 4), "7"},
        {" " + std::string(100, '9'), "2147483647"},
    };
    HttpServer server([](std::string_view, RequestPeer&) { return std::string("<ok/>"); });
    ASSERT_TRUE(server.listen(0, 5));
    vks::xmlrpc::setLogChannel(0, &collectMessages);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.header);
        {
            // The inner block releases the mutex before work() runs, because the callback locks it
            // on this same thread.
            std::lock_guard<std::mutex> lock(g_messagesMutex);
            g_messages.clear();
        }
        Client c(server.port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send("POST /RPC2 HTTP/1.1\r\nContent-length:" + k.header + "\r\n\r\n"));
        // The client's read ends when the server drops the request; serve until then.
        std::atomic<bool> closed{false};
        // Roles are swapped here: the client waits on the second thread, and the test's own thread
        // serves until closed is set.
        std::thread t([&] {
            EXPECT_TRUE(c.closedByPeer());
            closed = true;
        });
        while (!closed) server.work(0.05);
        t.join();
        EXPECT_TRUE(sawMessage(2,
                               "XmlRpcServerConnection::readHeader: Invalid Content-length "
                               "specified (" +
                                   k.logged + ")."));
    }
    // The callback is shared by the whole process, so it is taken out again for later tests.
    vks::xmlrpc::setLogChannel(0, nullptr);
}

namespace {

// Files of this process that are open below `folder`.
std::size_t openFilesBelow(const std::string& folder) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between listing it and reading its link; the error code lets
        // it be skipped instead of throwing.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The added slash keeps a neighbour such as events2 from matching events.
        if (!ec && target.rfind(folder + "/", 0) == 0) ++n;
    }
    return n;
}

}  // namespace

TEST_F(HandlerTest, RequestsAfterTheStateIsReleasedDoNotCreateItAgain) {
    const std::string events = dir() + "/events";
    ASSERT_NE(DataProvider::getInstance(), nullptr);
    ASSERT_NE(ServiceMessageSender::getInstance(), nullptr);
    // Without an open file at the start, the zero counts further down would prove nothing.
    ASSERT_GT(openFilesBelow(events), 0u);
    // The service's shut-down order: the state goes first, the control thread ends later.
    UpdateManager::destroyInstance();
    ServiceMessageSender::destroyInstance();
    DataProvider::destroyInstance();
    ASSERT_EQ(openFilesBelow(events), 0u);

    const std::string changeMode =
        "<param><value><struct><member><name>DeveloperMode</name><value><boolean>1</boolean>"
        "</value></member></struct></value></param>";
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {vks::constants::kMethodGuiOpened, ""},
             {vks::constants::kMethodSetDeveloperMode, changeMode},
             {vks::constants::kMethodGetNotifications, ""},
             {vks::constants::kMethodGetSoftwareList, ""},
             {vks::constants::kMethodRequestRefresh, ""},
             {vks::constants::kMethodGetEulaShowRequest, ""},
             {vks::constants::kMethodStartDownload, ""},
         }) {
        SCOPED_TRACE(method);
        // Built by hand because request() sends an empty parameter list, while
        // kMethodSetDeveloperMode carries a struct here.
        const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
                                 "</methodName><params>" + params + "</params></methodCall>";
        Client c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(
            "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: "
            "close\r\nContent-length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body));
        xmlrpc_c::rpcOutcome outcome;
        xmlrpc_c::xml::parseResponse(bodyOf(c.readResponse()), &outcome);
        // A fault would fail here: the released state has to show as a successful call with an
        // empty string.
        ASSERT_TRUE(outcome.succeeded());
        // No answer: the service is shutting down.
        EXPECT_TRUE(isEmptyString(outcome.getResult()));
    }
    // Nothing was created again: no event reopened, no provider, nothing to release later.
    EXPECT_EQ(openFilesBelow(events), 0u);
    EXPECT_EQ(DataProvider::getInstance(), nullptr);
    EXPECT_EQ(ServiceMessageSender::getInstance(), nullptr);
    EXPECT_EQ(UpdateManager::instance(), nullptr);
}

TEST_F(HandlerTest, EulaTextTravelsByteForByte) {
    // A package's licence text as the service reads it for the GUI: Windows, old Mac and Unix
    // line ends, the five XML specials, non-ASCII text and a tab.
    const std::string package = dir() + "/package";
    std::filesystem::create_directories(package + "/en");
    const std::string eula =
        "Licence\r\n\r\n1. Terms\r\nold line\rnext\nlast <&> \"\xC3\xA9\" ' \t end\r\n";
    // The temporary stream is flushed and closed at the end of this statement, before loadEula()
    // reads the file. Binary mode writes the line ends as they stand.
    std::ofstream(package + "/en/EULA.txt", std::ios::binary) << eula;
    const VKString text = vks::EulaProvider::loadEula(u"en", vks::fromUtf8(package));
    // Checks the loader by itself first, so a later difference comes from the trip over the wire.
    ASSERT_EQ(vks::toUtf8(text), eula);
    DataProvider::getInstance()->setEulaRequest(text, u"Product\r\nName");

    const std::optional<WireValue> answer =
        decodeWireResult(bodyOf(roundTrip(vks::constants::kMethodGetEulaShowRequest)));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->kind, WireValue::Kind::Struct);
    // XML parsers turn a raw CR or CR LF into one LF, so these line ends arrive intact when the CR
    // travels as a character reference.
    EXPECT_EQ(answer->members.at("Text").text, eula);
    EXPECT_EQ(answer->members.at("Title").text, "Product\r\nName");
}

namespace {

std::atomic<int> g_acceptReports{0};
std::mutex g_acceptReportMutex;
std::string g_acceptReport;

void countAcceptReport(const char* message) {
    std::lock_guard<std::mutex> lock(g_acceptReportMutex);
    g_acceptReport = message;
    ++g_acceptReports;
}

double threadCpuSeconds() {
    timespec t{};
    // Counts the calling thread's CPU time alone, so it has to be read on the thread that runs
    // work(). Time asleep in poll() hardly adds to it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

TEST(HttpServerTest, AcceptWithoutFreeDescriptorsIsReportedOnceAndWaitsInsteadOfSpinning) {
    g_acceptReports = 0;
    vks::xmlrpc::setAcceptFailureReporter(&countAcceptReport);
    HttpServer server([](std::string_view, RequestPeer&) { return std::string("<ok/>"); });
    ASSERT_TRUE(server.listen(0, 5));
    // A caller waits in the listening socket's backlog, its request sent.
    Client waiting(server.port());
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(request("anything")));

    // No descriptor left for the process: a low limit, filled up.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers just the soft limit, which a process may raise again up to the unchanged hard one;
    // 256 at most keeps the filling short.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(waiting.fd())) >= 0;) fillers.push_back(fd);
    // Saved at once, before another call can overwrite errno.
    const int fillError = errno;

    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    // The queued caller keeps the listener readable while accept() gets no descriptor, so polling
    // it again would return at once. Comparing wall and CPU time over this call tells waiting from
    // spinning: a spin would use about 1.5 s of CPU.
    server.work(1.5);
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    // The fillers are copies of the client's socket and would keep its connection open after
    // Client closes its own. They go, and the limit returns, before the results are checked.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(fillError, EMFILE);
    EXPECT_GE(wall, 1.4);
    // Waiting, not retrying the readable listener at once: a spin burns the whole time.
    EXPECT_LT(cpu, 0.1) << "of " << wall << " s";
    EXPECT_EQ(g_acceptReports.load(), 1);
    {
        std::lock_guard<std::mutex> lock(g_acceptReportMutex);
        EXPECT_NE(g_acceptReport.find("Could not accept connection (24)"), std::string::npos)
            << g_acceptReport;
    }

    // Descriptors free again: the waiting caller is served.
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) server.work(0.05);
    });
    const std::string answer = waiting.readResponse();
    stop = true;
    t.join();
    vks::xmlrpc::setAcceptFailureReporter(nullptr);
    EXPECT_EQ(bodyOf(answer), "<ok/>");
    // Still one: the successful accept after the shortage adds no second report.
    EXPECT_EQ(g_acceptReports.load(), 1);
}
