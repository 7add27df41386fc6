// Asks the kernel who owns the other end of a TCP connection: one exact-match request of
// sock_diag (SOCK_DIAG_BY_FAMILY with the peer's 4-tuple), answered with the socket's uid.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/xmlrpc/internal/peercred.h"

namespace vks::xmlrpc {

namespace {

constexpr int kReplyWaitMs = 1000;

// One end of the connection in the form the request carries it: address words and port in
// network order.
struct Endpoint {
    uint8_t family = AF_UNSPEC;
    uint32_t addr[4] = {0, 0, 0, 0};
    uint16_t port = 0;
};

bool toEndpoint(const sockaddr_storage& in, Endpoint& out) {
    if (in.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(in);
        out.family = AF_INET;
        std::memcpy(&out.addr[0], &a.sin_addr, 4);
        out.port = a.sin_port;
        return true;
    }
    if (in.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(in);
        out.port = a.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            // The peer of a dual-stack socket that an IPv4 client reached is an IPv4 socket.
            out.family = AF_INET;
            std::memcpy(&out.addr[0], &a.sin6_addr.s6_addr[12], 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.addr, &a.sin6_addr, 16);
        }
        return true;
    }
    return false;
}

bool sameAddress(const Endpoint& e, const uint32_t (&words)[4]) {
    const std::size_t n = e.family == AF_INET ? 1 : 4;
    return std::memcmp(e.addr, words, n * sizeof(uint32_t)) == 0;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string errnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::optional<uint32_t> socketPeerUid(const sockaddr_storage& local, const sockaddr_storage& peer,
                                      std::string& why) {
    Endpoint ours;
    Endpoint theirs;
    if (!toEndpoint(local, ours) || !toEndpoint(peer, theirs) || ours.family != theirs.family) {
        why = "not a TCP/IP connection";
        return std::nullopt;
    }

    Descriptor nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) {
        why = errnoText("sock_diag socket", errno);
        return std::nullopt;
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel looks up the one socket of the exact 4-tuple.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& req = message.request;
    req.sdiag_family = ours.family;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    // The client's socket: its own end is the peer's address, its far end ours.
    req.id.idiag_sport = theirs.port;
    req.id.idiag_dport = ours.port;
    std::memcpy(req.id.idiag_src, theirs.addr, sizeof theirs.addr);
    std::memcpy(req.id.idiag_dst, ours.addr, sizeof ours.addr);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        why = errnoText("sock_diag request", sent < 0 ? errno : EIO);
        return std::nullopt;
    }

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        pollfd p{nl.get(), POLLIN, 0};
        const int ready = poll(&p, 1, kReplyWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            why = ready == 0 ? "sock_diag gave no answer" : errnoText("sock_diag poll", errno);
            return std::nullopt;
        }
        const ssize_t n = recv(nl.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            why = errnoText("sock_diag answer", n < 0 ? errno : EIO);
            return std::nullopt;
        }
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                why = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0
                          ? errnoText("no such connection", -e->error)
                          : "sock_diag refused the request";
                return std::nullopt;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                why = "no such connection";
                return std::nullopt;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The exact lookup falls back to a listening socket of the source address; only
            // the connection itself counts.
            if (m->idiag_family != ours.family || m->id.idiag_sport != theirs.port ||
                m->id.idiag_dport != ours.port || !sameAddress(theirs, m->id.idiag_src) ||
                !sameAddress(ours, m->id.idiag_dst) || m->idiag_state == TCP_LISTEN) {
                why = "no such connection";
                return std::nullopt;
            }
            // A socket its owner closed is reported without an inode and, by older kernels,
            // as root's.
            if (m->idiag_inode == 0) {
                why = "the peer closed its socket";
                return std::nullopt;
            }
            return m->idiag_uid;
        }
    }
}

std::optional<uint32_t> connectionPeerUid(int fd, std::string& why) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
        why = errnoText("getsockname", errno);
        return std::nullopt;
    }
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        why = errnoText("getpeername", errno);
        return std::nullopt;
    }
    return socketPeerUid(local, peer, why);
}

}  // namespace vks::xmlrpc
