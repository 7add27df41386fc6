// Non-blocking HTTP/1.1 transport of the control interface: one listening socket on the
// loopback address and a bounded set of connections, served only inside work().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/xmlrpc/internal/httprequest.h"

namespace vks::xmlrpc {

struct HttpServerOptions {
    HttpLimits limits;
    // Open connections at most; a new one beyond that replaces the one idle the longest.
    std::size_t maxConnections = 64;
    // A connection that neither sends nor receives for this long is closed.
    int idleTimeoutMs = 60000;
};

// Told, once per shortage, when new connections cannot be accepted for want of descriptors or
// memory (the engine's own log channel may be silenced). Process-wide; none by default.
using AcceptFailureReporter = void (*)(const char* message);
void setAcceptFailureReporter(AcceptFailureReporter reporter);

// The connection a request came on, valid during the handler's call.
class RequestPeer {
public:
    // The uid owning the socket at the other end, asked of the kernel on first use and kept
    // for the connection; nothing, with `why` set, when the kernel cannot tell.
    virtual std::optional<uint32_t> uid(std::string& why) = 0;

protected:
    ~RequestPeer() = default;
};

class HttpServer {
public:
    // Turns the body of one complete request into the body of its answer. Called inside work()
    // on the serving thread, one request at a time. The view and the peer are valid only during
    // the call.
    using Handler = std::function<std::string(std::string_view body, RequestPeer& peer)>;

    explicit HttpServer(Handler handler, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port (reuse-address, non-blocking) and listens. Port 0 picks a free one.
    [[nodiscard]] bool listen(int port, int backlog);
    bool isListening() const;
    // The bound port, 0 when not listening.
    int port() const;

    // Serves network events for at most `seconds`, or until the wake handle is readable.
    void work(double seconds);
    void setWakeHandle(int handle);

    std::size_t connectionCount() const;
    const HttpServerOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vks::xmlrpc
