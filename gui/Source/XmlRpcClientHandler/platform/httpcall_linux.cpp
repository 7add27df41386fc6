// Socket side of one control-interface call: non-blocking connect, send and receive under one
// overall deadline, so a service that accepts and never answers cannot hold the GUI.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "gui/Source/XmlRpcClientHandler/internal/httpcall.h"

namespace vks::gui::http {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so each return from post closes the connection. Copying is off because two
// owners would close the same number twice. A failed socket() leaves -1, which the user of the
// class must test.
class Socket {
public:
    // Non-blocking, so connect, send and recv return at once and the waiting happens in poll,
    // where the deadline applies.
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Never negative, because poll takes a negative time as "wait forever". Less than a whole
// millisecond counts as 0, that is, as expired.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline, bool& timedOut) {
    timedOut = false;
    for (;;) {
        // Taken anew in each round: after a signal at 1200 ms of 3000 the next poll gets 1800, not
        // the full limit again.
        const int left = msLeft(deadline);
        if (left == 0) {
            timedOut = true;
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            timedOut = true;
            return false;
        }
        // Also reached when poll reports an error or hang-up on fd; the caller's next socket call
        // brings that to light.
        return true;
    }
}

}  // namespace

// Runs connect, send and receive in turn against one deadline. answerBody is empty unless the
// result is Ok.
CallStatus post(const std::string& host, uint16_t port, const std::string& path,
                const std::string& body, const CallLimits& limits, std::string& answerBody) {
    answerBody.clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only a dotted IPv4 address passes; a name such as localhost is not looked up and fails here.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return CallStatus::ConnectFailed;

    Socket sock;
    if (sock.fd() < 0) return CallStatus::ConnectFailed;
    bool timedOut = false;
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return CallStatus::ConnectFailed;
        if (!waitFor(sock.fd(), POLLOUT, deadline, timedOut))
            return timedOut ? CallStatus::Timeout : CallStatus::ConnectFailed;
        // Writable only means that the attempt has ended. SO_ERROR tells whether it succeeded;
        // without it a refused connection would show up later as a send failure.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return CallStatus::ConnectFailed;
    }

    const std::string request = buildRequest(host, port, path, body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the process. send may take only a part, so sent marks where to go on.
        const ssize_t n =
            ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(sock.fd(), POLLOUT, deadline, timedOut))
                return timedOut ? CallStatus::Timeout : CallStatus::SendFailed;
            continue;
        }
        return CallStatus::SendFailed;
    }

    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(sock.fd(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return CallStatus::ReceiveFailed;
            if (!waitFor(sock.fd(), POLLIN, deadline, timedOut))
                return timedOut ? CallStatus::Timeout : CallStatus::ReceiveFailed;
            continue;
        }
        // The close is scanned too, though it adds no bytes: it is what completes an answer
        // without Content-length.
        const bool closed = n == 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
        const ScanResult scan = scanResponse(buffer, closed, limits.maxAnswerBytes);
        switch (scan.status) {
            case ScanStatus::Complete:
                answerBody.assign(buffer, scan.bodyStart, scan.bodyLength);
                return CallStatus::Ok;
            case ScanStatus::HttpError:
                return CallStatus::HttpError;
            case ScanStatus::TooLarge:
                return CallStatus::TooLarge;
            // The second scan treats the connection as open: 3 of 5 body bytes then give NeedMore,
            // hence ClosedEarly, while a broken status line gives Bad again.
            case ScanStatus::Bad:
                // A complete header with a cut body is an early close, not a malformed answer.
                if (closed && scanResponse(buffer, false, limits.maxAnswerBytes).status ==
                                  ScanStatus::NeedMore)
                    return CallStatus::ClosedEarly;
                return closed && buffer.empty() ? CallStatus::ClosedEarly : CallStatus::BadAnswer;
            case ScanStatus::NeedMore:
                if (closed) return CallStatus::ClosedEarly;
                break;
        }
    }
}

}  // namespace vks::gui::http
