// TCP layer: socket tables, polled name resolution, non-blocking connect, send and receive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "pel/internal/support.h"
#include "pel/internal/tcp.h"
#include "pel/pel.h"

namespace pel {

namespace {

constexpr int kTableSlots = 200;
constexpr int kModuleSocket = 37;

// Pending connects, and the sockets open for sending and receiving; each with its own lock.
struct Tables {
    std::mutex connectLock;
    std::vector<int> connecting;
    std::mutex sendLock;
    std::vector<int> sending;
    std::mutex recvLock;
    std::vector<int> receiving;
    bool ready = false;
};
Tables gTables;

// Look-ups that could not be cancelled stay here until glibc has finished with them.
std::mutex gOrphanLock;
std::list<std::unique_ptr<Resolve>> gOrphans;

bool tableAdd(std::mutex& m, std::vector<int>& t, int fd) {
    std::lock_guard<std::mutex> g(m);
    for (int& s : t) {
        if (s < 0) {
            s = fd;
            return true;
        }
    }
    return false;
}

void tableRemove(std::mutex& m, std::vector<int>& t, int fd) {
    std::lock_guard<std::mutex> g(m);
    for (int& s : t) {
        if (s == fd) s = -1;
    }
}

void reapOrphans(bool wait) {
    std::lock_guard<std::mutex> g(gOrphanLock);
    for (auto it = gOrphans.begin(); it != gOrphans.end();) {
        gaicb* cb = &(*it)->cb;
        if (wait && gai_error(cb) == EAI_INPROGRESS) {
            timespec ts{5, 0};
            const gaicb* one[1] = {cb};
            gai_suspend(one, 1, &ts);
        }
        if (gai_error(cb) != EAI_INPROGRESS) {
            if (cb->ar_result) freeaddrinfo(cb->ar_result);
            it = gOrphans.erase(it);
        } else {
            ++it;
        }
    }
}

void dropResolve(std::unique_ptr<Resolve>& r) {
    if (!r) return;
    int c = gai_cancel(&r->cb);
    if (c == EAI_NOTCANCELED || gai_error(&r->cb) == EAI_INPROGRESS) {
        std::lock_guard<std::mutex> g(gOrphanLock);
        gOrphans.push_back(std::move(r));
        return;
    }
    if (r->cb.ar_result) freeaddrinfo(r->cb.ar_result);
    r.reset();
}

uint16_t parsePort(const std::string& s, bool& ok) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    ok = !s.empty() && end && *end == '\0' && v > 0 && v < 65536;
    return ok ? static_cast<uint16_t>(v) : 0;
}

}  // namespace

bool parseAddress(const std::string& text, TcpTarget& out) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string f = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                       : comma - start);
        // Role prefixes belong to server roles and are not positional fields.
        if (f.rfind("A:", 0) != 0 && f.rfind("K:", 0) != 0) fields.push_back(f);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() < 2 || fields[0].empty()) return false;
    bool ok = false;
    out = TcpTarget{};
    out.host = fields[0];
    out.port = parsePort(fields[1], ok);
    if (!ok) return false;
    out.proxy = fields.size() > 2 && !fields[2].empty() && fields[2] != "0";
    if (out.proxy) {
        if (fields.size() < 5 || fields[3].empty()) return false;
        out.proxyHost = fields[3];
        out.proxyPort = parsePort(fields[4], ok);
        if (!ok) return false;
        out.methods = fields.size() > 5 && !fields[5].empty() ? std::atoi(fields[5].c_str()) : 1;
        if (fields.size() > 6) out.user = fields[6];
        if (fields.size() > 7) out.password = fields[7];
    }
    return true;
}

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::start(const std::string& host, uint16_t port) {
    close();
    port_ = port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return connectTo(addr);
    resolve_ = std::make_unique<Resolve>();
    resolve_->host = host;
    resolve_->hints.ai_family = AF_INET;
    resolve_->hints.ai_socktype = SOCK_STREAM;
    resolve_->cb.ar_name = resolve_->host.c_str();
    resolve_->cb.ar_request = &resolve_->hints;
    if (getaddrinfo_a(GAI_NOWAIT, resolve_->list, 1, nullptr) != 0) {
        resolve_.reset();
        PEL_REPORT(kModuleSocket, 1, "name resolution could not start", host);
        return false;
    }
    return true;
}

bool TcpSocket::connectTo(const sockaddr_in& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        PEL_REPORT(kModuleSocket, 2, "socket", std::strerror(errno));
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!tableAdd(gTables.connectLock, gTables.connecting, fd_)) {
        PEL_REPORT(kModuleSocket, 3, "too many pending connects", "");
        close();
        return false;
    }
    connecting_ = true;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
        errno != EINPROGRESS) {
        PEL_REPORT(kModuleSocket, 4, "connect", std::strerror(errno));
        close();
        return false;
    }
    return true;
}

TcpSocket::Status TcpSocket::poll() {
    reapOrphans(false);
    if (resolve_) {
        int e = gai_error(&resolve_->cb);
        if (e == EAI_INPROGRESS) return Status::Pending;
        addrinfo* res = resolve_->cb.ar_result;
        sockaddr_in addr{};
        bool found = false;
        if (e == 0) {
            for (addrinfo* a = res; a; a = a->ai_next) {
                if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
                    std::memcpy(&addr, a->ai_addr, sizeof(addr));
                    found = true;
                    break;
                }
            }
        }
        if (res) freeaddrinfo(res);
        resolve_->cb.ar_result = nullptr;
        std::string host = resolve_->host;
        resolve_.reset();
        if (!found) {
            PEL_REPORT(kModuleSocket, 1, "name not resolved", host);
            return Status::Failed;
        }
        addr.sin_port = htons(port_);
        if (!connectTo(addr)) return Status::Failed;
    }
    if (fd_ < 0) return Status::Failed;
    if (!connecting_) return Status::Connected;
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, 0);
    if (r == 0) return Status::Pending;
    int err = 0;
    socklen_t len = sizeof(err);
    if (r < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        if (err) PEL_REPORT(kModuleSocket, 5, "connect", std::strerror(err));
        return Status::Failed;
    }
    tableRemove(gTables.connectLock, gTables.connecting, fd_);
    connecting_ = false;
    registered_ = tableAdd(gTables.sendLock, gTables.sending, fd_) &&
                  tableAdd(gTables.recvLock, gTables.receiving, fd_);
    if (!registered_) {
        PEL_REPORT(kModuleSocket, 6, "socket table full", "");
        return Status::Failed;
    }
    return Status::Connected;
}

TcpSocket::Io TcpSocket::send(const uint8_t* data, size_t len, size_t& n) {
    n = 0;
    if (fd_ < 0) return Io::Error;
    while (n < len) {
        ssize_t r = ::send(fd_, data + n, len - n, MSG_NOSIGNAL);
        if (r > 0) {
            n += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::WouldBlock;
        PEL_REPORT(kModuleSocket, 7, "send", std::strerror(errno));
        return Io::Error;
    }
    return Io::Ok;
}

TcpSocket::Io TcpSocket::recv(uint8_t* data, size_t len, size_t& n) {
    n = 0;
    if (fd_ < 0) return Io::Error;
    while (n < len) {
        ssize_t r = ::recv(fd_, data + n, len - n, 0);
        if (r > 0) {
            n += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WouldBlock;
        if (errno != ECONNRESET) PEL_REPORT(kModuleSocket, 8, "recv", std::strerror(errno));
        return Io::Error;
    }
    return Io::Ok;
}

void TcpSocket::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpSocket::close() {
    dropResolve(resolve_);
    if (fd_ < 0) return;
    tableRemove(gTables.connectLock, gTables.connecting, fd_);
    if (registered_) {
        tableRemove(gTables.sendLock, gTables.sending, fd_);
        tableRemove(gTables.recvLock, gTables.receiving, fd_);
    }
    ::close(fd_);
    fd_ = -1;
    connecting_ = false;
    registered_ = false;
}

}  // namespace pel

extern "C" {

int PelTCPInitialize(void) {
    using pel::gTables;
    {
        std::lock_guard<std::mutex> g(gTables.connectLock);
        gTables.connecting.assign(pel::kTableSlots, -1);
    }
    {
        std::lock_guard<std::mutex> g(gTables.sendLock);
        gTables.sending.assign(pel::kTableSlots, -1);
    }
    {
        std::lock_guard<std::mutex> g(gTables.recvLock);
        gTables.receiving.assign(pel::kTableSlots, -1);
    }
    gTables.ready = true;
    return PEL_OK;
}

void PelTCPExit(void) {
    pel::reapOrphans(true);
    pel::gTables.ready = false;
}

}  // extern "C"
