// Socket side of the control interface's transport (Linux): poll() over the listening socket,
// the connections and an optional wake handle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "base/vklogger.h"
#include "service/xmlrpc/internal/httpserver.h"
#include "service/xmlrpc/internal/peercred.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"

namespace vks::xmlrpc {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection final : RequestPeer {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t outPos = 0;
    bool closeAfterWrite = false;
    bool dead = false;
    Clock::time_point lastActivity;
    // The peer's uid once the kernel told it; a failed lookup is tried again at the next need.
    std::optional<uint32_t> peerUid;

    std::optional<uint32_t> uid(std::string& why) override {
        if (!peerUid) peerUid = connectionPeerUid(fd, why);
        return peerUid;
    }
};

constexpr std::size_t kReadChunk = 64 * 1024;
// Connections accepted per poll round, so a flood cannot starve the open ones.
constexpr int kAcceptsPerRound = 64;
// Peers whose refused requests were logged; beyond this many, refusals go unlogged.
constexpr std::size_t kMaxRefusedPeers = 256;

// Gives "?" when the address cannot be read, so such peers count as one in refusedPeers.
std::string peerAddress(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET)
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

// While accept() fails for want of descriptors or memory, the listening socket stays readable:
// it is left out of the poll for this long instead of being retried at once.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(250);
constexpr auto kShortageQuiet = std::chrono::minutes(1);

// The errors that pass once descriptors or memory are free again, so waiting helps where retrying
// at once would not.
bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

std::mutex g_reporterMutex;
AcceptFailureReporter g_reporter = nullptr;

// The pointer is copied under the lock and called without it, so the reporter does not run with
// the mutex held.
void reportAcceptFailure(const char* text) {
    AcceptFailureReporter reporter;
    {
        std::lock_guard<std::mutex> lock(g_reporterMutex);
        reporter = g_reporter;
    }
    if (reporter != nullptr) reporter(text);
}

}  // namespace

struct HttpServer::Impl {
    Handler handler;
    HttpServerOptions options;
    int listenFd = -1;
    int boundPort = 0;
    // Not owned: it is polled but never read or closed here.
    int wakeHandle = -1;
    // A list, because work() keeps pointers to its elements while acceptAll() appends new ones; a
    // vector could move them.
    std::list<Connection> connections;
    // Never emptied, so a peer's refusal is logged at most once in the server's lifetime.
    std::set<std::string> refusedPeers;

    // Accepting is paused until then after a shortage. A shortage is reported once: again
    // only after accepting has gone without one for kShortageQuiet.
    Clock::time_point acceptPausedUntil{};
    bool shortageReported = false;
    Clock::time_point lastShortage{};

    ~Impl() {
        // Closes without looking at `dead`, which relies on work() having removed the dead entries
        // before it returned.
        for (Connection& c : connections) close(c.fd);
        if (listenFd >= 0) close(listenFd);
    }

    void closeConnection(Connection& c) {
        // A descriptor must be closed once only: the kernel may give the same number to a new
        // socket straight away, and a second close would hit that one.
        if (!c.dead) {
            close(c.fd);
            c.dead = true;
        }
    }

    std::size_t liveConnections() const {
        return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                      [](const Connection& c) { return !c.dead; }));
    }

    void acceptAll() {
        for (int i = 0; i < kAcceptsPerRound; ++i) {
            // Non-blocking, because the read and write loops run until the socket reports EAGAIN;
            // close-on-exec, so that programs started by the service do not inherit the
            // connection.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Kept in a local, since the calls below may change errno.
                const int error = errno;
                if (error == EINTR) continue;
                if (isResourceShortage(error)) {
                    // The waiting connections stay in the backlog until descriptors are free.
                    lastShortage = Clock::now();
                    acceptPausedUntil = lastShortage + kAcceptBackOff;
                    if (!shortageReported) {
                        shortageReported = true;
                        char text[160];
                        std::snprintf(text, sizeof text,
                                      "XmlRpcServer::acceptConnection: Could not accept "
                                      "connection (%d): %s; new connections wait",
                                      error, std::strerror(error));
                        // Also when the engine's channel is silenced: this one must be seen.
                        if (logCallback() != nullptr)
                            engineError("%s", text);
                        else
                            reportAcceptFailure(text);
                    }
                    return;
                }
                // An empty queue and a peer that gave up before being accepted are normal and not
                // logged. In each case the next poll round tries again.
                if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED)
                    engineError("XmlRpcServer::acceptConnection: Could not accept connection (%d).",
                                error);
                return;
            }
            // After failures at 0 s and 40 s, a connection accepted at 70 s does not end the
            // shortage, since only 30 s have passed since the last failure; one accepted at 100 s
            // does.
            if (shortageReported && Clock::now() - lastShortage >= kShortageQuiet) {
                // Descriptors come and go near the limit; only a quiet spell ends a shortage.
                shortageReported = false;
                engineLog(1, "XmlRpcServer::acceptConnection: accepting connections again");
            }
            // Closing one before adding one keeps the number of live connections within the limit.
            // Dead entries are not counted, as their descriptors are already free.
            if (liveConnections() >= options.maxConnections) {
                // Keep the service reachable: the connection that was quiet the longest goes.
                // It is only marked dead here; the poll pass still holds pointers to the list.
                Connection* oldest = nullptr;
                for (Connection& c : connections)
                    if (!c.dead && (oldest == nullptr || c.lastActivity < oldest->lastActivity))
                        oldest = &c;
                if (oldest != nullptr) {
                    engineLog(2,
                              "XmlRpcServer::acceptConnection: too many connections, "
                              "closing socket %d",
                              oldest->fd);
                    closeConnection(*oldest);
                }
            }
            Connection c;
            c.fd = fd;
            c.lastActivity = Clock::now();
            // Not among the sockets of the current poll pass, so its first data is read in the
            // next round.
            connections.push_back(std::move(c));
            engineLog(2, "XmlRpcServer::acceptConnection: socket %d", fd);
        }
    }

    // Answers every complete request in the buffer while nothing waits to be written.
    void processInput(Connection& c) {
        while (!c.dead && c.outPos >= c.out.size() && !c.in.empty()) {
            HttpRequest req;
            const HttpParseStatus st = parseHttpRequest(c.in, options.limits, req);
            if (st == HttpParseStatus::NeedMore) return;
            if (st != HttpParseStatus::Complete) {
                if (st == HttpParseStatus::NoContentLength)
                    engineError("XmlRpcServerConnection::readHeader: No Content-length specified");
                else if (st == HttpParseStatus::InvalidContentLength)
                    engineError(
                        "XmlRpcServerConnection::readHeader: Invalid Content-length "
                        "specified (%d).",
                        req.badContentLength);
                else
                    engineError("XmlRpcServerConnection::readHeader: request dropped: %s.",
                                toText(st));
                closeConnection(c);
                return;
            }
            const HttpRefusal refusal = checkLocalClient(req, boundPort);
            if (refusal != HttpRefusal::None) {
                refuse(c, refusal);
                return;
            }
            std::string answer =
                handler(std::string_view(c.in).substr(req.headerLength, req.contentLength), c);
            c.in.erase(0, req.totalLength());
            c.out = buildHttpResponse(answer);
            c.outPos = 0;
            c.closeAfterWrite = !req.keepAlive;
            writeOutput(c);
        }
    }

    // Answers without executing and closes the connection; the first refusal of each peer is
    // logged, so that a page that keeps trying cannot flood the log.
    void refuse(Connection& c, HttpRefusal refusal) {
        const std::string peer = peerAddress(c.fd);
        // The size test comes first, so the set stops growing at its limit; insert() reports true
        // only for a peer not seen before.
        if (refusedPeers.size() < kMaxRefusedPeers && refusedPeers.insert(peer).second)
            logf(LOG_WARNING, u"XmlRpcServer: request from %1 refused: %2", VKStringA(peer),
                 VKStringA(toText(refusal)));
        // Requests already buffered behind the refused one are dropped as well.
        c.in.clear();
        c.out = buildHttpRefusal(refusal);
        c.outPos = 0;
        c.closeAfterWrite = true;
        writeOutput(c);
    }

    void readInput(Connection& c) {
        // Never hold more than one request of the largest allowed size.
        const std::size_t cap = options.limits.maxHeaderBytes + options.limits.maxBodyBytes;
        char buf[kReadChunk];
        for (;;) {
            // Tested before each read, so the buffer can pass the cap by at most one chunk of
            // 65536 bytes. What is not read stays in the kernel's buffer, and poll() reports it
            // again.
            if (c.in.size() > cap) break;
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                c.lastActivity = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // End of stream or a broken connection: a partial request is dropped.
            processInput(c);
            // A peer that has finished sending may still be reading, so an unfinished answer is
            // sent to its end before the socket is closed.
            if (c.outPos >= c.out.size())
                closeConnection(c);
            else
                c.closeAfterWrite = true;
            return;
        }
        processInput(c);
    }

    void writeOutput(Connection& c) {
        while (!c.dead && c.outPos < c.out.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which ends the process by default.
            ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n > 0) {
                c.outPos += static_cast<std::size_t>(n);
                c.lastActivity = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The send buffer is full: outPos marks the place, and work() waits for POLLOUT to
            // continue from there.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closeConnection(c);
            return;
        }
        if (c.dead) return;
        c.out.clear();
        c.outPos = 0;
        // Otherwise the buffer may already hold the next request. It has left the socket, so
        // poll() would not report it, and it has to be processed from here.
        if (c.closeAfterWrite)
            closeConnection(c);
        else
            processInput(c);
    }

    void work(double seconds) {
        // Written this way round so that NaN becomes 0 too. With 0 the loop makes one pass with a
        // poll that does not wait.
        if (!(seconds > 0)) seconds = 0;
        const auto deadline =
            Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
        std::vector<pollfd> fds;
        std::vector<Connection*> polled;
        for (;;) {
            const auto now = Clock::now();
            // Idle connections are closed; so are those a peer keeps half-sent.
            const auto idle = std::chrono::milliseconds(options.idleTimeoutMs);
            for (Connection& c : connections)
                if (now - c.lastActivity >= idle) closeConnection(c);
            // Entries are removed only here and after the event loop below, when no pointer in
            // `polled` is still to be used.
            connections.remove_if([](const Connection& c) { return c.dead; });

            // Wakes at the earliest of the deadline and the idle limits: with 5000 ms left and a
            // connection that expires in 1200 ms, the wait is 1200 ms.
            auto until = deadline;
            for (const Connection& c : connections) until = std::min(until, c.lastActivity + idle);
            long long waitMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            const bool acceptPaused = now < acceptPausedUntil;
            if (acceptPaused) {
                // Rounded up, so that the pause is over on waking: 249.6 ms left gives 249 + 1 =
                // 250.
                const long long pauseMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil - now)
                        .count() +
                    1;
                waitMs = std::min(waitMs, pauseMs);
            }
            // A remainder below one millisecond is cut to 0, which would make the loop spin until
            // it has passed.
            if (until > now && waitMs == 0) waitMs = 1;
            if (now >= deadline) waitMs = 0;

            fds.clear();
            polled.clear();
            // The order is fixed: entry 0 is the wake handle, entry 1 the listener, and entry i +
            // 2 belongs to polled[i]. A wake handle of -1 is skipped by poll().
            fds.push_back(pollfd{wakeHandle, POLLIN, 0});
            // A negative descriptor is skipped by poll(): the paused listener is not watched.
            fds.push_back(pollfd{acceptPaused ? -1 : listenFd, POLLIN, 0});
            for (Connection& c : connections) {
                // While an answer is pending only writability is watched, so a client that does
                // not read its answers cannot pile up further requests here.
                const bool writing = c.outPos < c.out.size();
                fds.push_back(pollfd{c.fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
                polled.push_back(&c);
            }
            int n = poll(fds.data(), fds.size(), static_cast<int>(std::max(0LL, waitMs)));
            // An interrupted poll is no failure: the loop goes round again with a newly computed
            // wait, unless the deadline has passed.
            if (n < 0 && errno != EINTR) {
                engineError("XmlRpcDispatch::work: poll failed (%d).", errno);
                return;
            }
            if (n > 0) {
                // Looked at before any socket is served; events left over are reported again at
                // the next poll. The handle is not read, so while it stays readable later calls to
                // work() return early too.
                if (fds[0].revents != 0) return;  // asked to stop serving
                if (fds[1].revents & POLLIN) acceptAll();
                for (std::size_t i = 0; i < polled.size(); ++i) {
                    Connection& c = *polled[i];
                    const short re = fds[i + 2].revents;
                    // acceptAll() may just have closed this connection to make room, and its
                    // events then no longer count.
                    if (re == 0 || c.dead) continue;
                    // A hang-up or error without POLLOUT goes to readInput(), where recv() tells
                    // what happened.
                    if (re & POLLOUT)
                        writeOutput(c);
                    else if (re & (POLLIN | POLLHUP | POLLERR))
                        readInput(c);
                }
                connections.remove_if([](const Connection& c) { return c.dead; });
            }
            if (Clock::now() >= deadline) return;
        }
    }
};

// The reporter is used for a shortage only while no log callback is set; a null pointer turns it
// off.
void setAcceptFailureReporter(AcceptFailureReporter reporter) {
    std::lock_guard<std::mutex> lock(g_reporterMutex);
    g_reporter = reporter;
}

// Opens no socket; that is left to listen().
HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->handler = std::move(handler);
    m_impl->options = options;
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(int port, int backlog) {
    if (port < 0 || port > 65535) return false;
    // Closed before the new socket is bound, so the same port can be taken again. If a later step
    // fails, the server is left not listening.
    if (m_impl->listenFd >= 0) {
        // Listening anew: the old socket goes, open connections stay.
        close(m_impl->listenFd);
        m_impl->listenFd = -1;
        m_impl->boundPort = 0;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        engineError("XmlRpcSocket::socket: Could not create socket (%d).", errno);
        return false;
    }
    int on = 1;
    // Allows binding the port again after a restart while old connections still linger in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        engineError("XmlRpcServer::bindAndListen: Could not set SO_REUSEADDR socket option (%d).",
                    errno);
        close(fd);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only: the interface can start installations as root.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // In the failure branches errno is reported before close(), which could overwrite it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        engineError("XmlRpcServer::bindAndListen: Could not bind to specified port (%d).", errno);
        close(fd);
        return false;
    }
    if (::listen(fd, backlog) != 0) {
        engineError("XmlRpcServer::bindAndListen: Could not set socket in listening mode (%d).",
                    errno);
        close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    // Asks for the port in use, because port 0 lets the kernel choose one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        m_impl->boundPort = ntohs(addr.sin_port);
    // Stored only after every step that can fail, so isListening() never reports a half-prepared
    // socket.
    m_impl->listenFd = fd;
    engineLog(2, "XmlRpcServer::bindAndListen: server listening on port %d fd %d",
              m_impl->boundPort, fd);
    return true;
}

bool HttpServer::isListening() const { return m_impl->listenFd >= 0; }
int HttpServer::port() const { return m_impl->listenFd >= 0 ? m_impl->boundPort : 0; }
void HttpServer::work(double seconds) { m_impl->work(seconds); }
void HttpServer::setWakeHandle(int handle) { m_impl->wakeHandle = handle; }
std::size_t HttpServer::connectionCount() const { return m_impl->connections.size(); }
const HttpServerOptions& HttpServer::options() const { return m_impl->options; }

}  // namespace vks::xmlrpc
