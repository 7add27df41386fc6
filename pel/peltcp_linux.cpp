// TCP layer: socket tables, polled name resolution, non-blocking connect, send and receive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "pel/internal/bytes.h"
#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/internal/tcp.h"
#include "pel/pel.h"

namespace pel {

namespace {

// Size of each table, and so the limit for pending connects and for open sockets.
constexpr int kTableSlots = 200;
// Module number in this layer's error reports. The code next to it tells the step, from 1 for name
// resolution to 8 for receiving.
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

// A slot holding -1 is free. Returns false if none is left, and also before tcpInitialize has
// given the tables their slots. The table only notes the descriptor; the TcpSocket owns it.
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

// Does nothing if fd is not in the table, so close() can call it whatever state the socket is in.
void tableRemove(std::mutex& m, std::vector<int>& t, int fd) {
    std::lock_guard<std::mutex> g(m);
    for (int& s : t) {
        if (s == fd) s = -1;
    }
}

// A file that cannot be opened gives the same empty text as an empty one. Reading stops at about 1
// MiB.
std::string readSmallFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && out.size() < (1u << 20))
        out.append(buf, n);
    std::fclose(f);
    return out;
}

std::string settingText(const char* name, const char* def) {
    char buf[512];
    return PelEnvironmentGet(name, buf, sizeof(buf)) ? std::string(buf) : std::string(def);
}

// Closes the lookup's socket before the object goes, and does nothing if no lookup is running.
void dropResolve(std::unique_ptr<Resolve>& r) {
    if (r && r->fd >= 0) ::close(r->fd);
    r.reset();
}

// Accepts 1 to 65535 with nothing behind the digits; "", "0", "80x" and "65536" set ok to false.
uint16_t parsePort(const std::string& s, bool& ok) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    ok = !s.empty() && end && *end == '\0' && v > 0 && v < 65536;
    return ok ? static_cast<uint16_t>(v) : 0;
}

}  // namespace

namespace dns {

// Encodes one question for an IPv4 address. The name is sent as labels with a length byte each:
// "a.bc" becomes 1 a 2 b c, then 0 for the root. A name that cannot be encoded gives an empty
// vector.
std::vector<uint8_t> buildQuery(const std::string& name, uint16_t id) {
    // Header, high bytes first: the id, flags with only "recursion desired" set, one question, and
    // zero for the three record counts.
    std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id),
                              0x01,
                              0x00,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
    size_t start = 0;
    std::string n = name;
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty() || n.size() > 253) return {};
    // The comparison includes the end so that a name still ending in a dot, such as "a.." after
    // one dot is removed, meets an empty label and is refused.
    while (start <= n.size()) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        const size_t len = dot - start;
        // A label is limited to 63 because the two top bits of the length byte mark a compression
        // pointer.
        if (len == 0 || len > 63) return {};
        q.push_back(static_cast<uint8_t>(len));
        q.insert(q.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
    return q;
}

namespace {
// Skips a possibly compressed name.
bool skipName(ByteReader& r) {
    for (int labels = 0; labels < 128; ++labels) {
        uint8_t len = 0;
        if (!r.u8(len)) return false;
        if (len == 0) return true;
        // A pointer is two bytes long and ends the name. It is not followed, since only the
        // position behind the name matters here.
        if ((len & 0xC0) == 0xC0) return r.skip(1);
        if (len > 63 || !r.skip(len)) return false;
    }
    return false;
}
// DNS sends the high byte first, so each 16-bit value from the reader is swapped before use:
// 0x0100 becomes 1.
uint16_t be16(uint16_t le) { return static_cast<uint16_t>((le >> 8) | (le << 8)); }
}  // namespace

// Returns 1 with the address in out, 0 for a message to ignore while waiting goes on, and -1 for a
// final answer without an IPv4 address.
int parseAnswer(const uint8_t* d, size_t n, uint16_t id, in_addr& out) {
    ByteReader r(d, n);
    uint16_t rid = 0, flags = 0, qd = 0, an = 0;
    if (!r.u16(rid) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.skip(4)) return 0;
    rid = be16(rid);
    flags = be16(flags);
    qd = be16(qd);
    an = be16(an);
    // Another id, or a message without the response bit, does not answer this query.
    if (rid != id || !(flags & 0x8000)) return 0;
    // The low four bits are the response code; a value other than 0, such as 3 for an unknown
    // name, ends the lookup.
    if ((flags & 0x000F) != 0) return -1;
    for (uint16_t i = 0; i < qd; ++i) {
        if (!skipName(r) || !r.skip(4)) return 0;
    }
    for (uint16_t i = 0; i < an; ++i) {
        uint16_t type = 0, cls = 0, rdlen = 0;
        if (!skipName(r) || !r.u16(type) || !r.u16(cls) || !r.skip(4) || !r.u16(rdlen)) return 0;
        type = be16(type);
        cls = be16(cls);
        rdlen = be16(rdlen);
        const uint8_t* rd = nullptr;
        if (!r.view(rd, rdlen)) return 0;
        // Other records, such as the aliases in front of an address, are passed over; the first
        // IPv4 record wins. Its bytes are already in network order.
        if (type == 1 && cls == 1 && rdlen == 4) {
            std::memcpy(&out.s_addr, rd, 4);
            return 1;
        }
    }
    return -1;
}

bool hostsLookup(const std::string& text, const std::string& name, in_addr& out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // Without a "#" find returns npos, and substr then keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words;
        size_t w = 0;
        while (w < line.size()) {
            size_t b = line.find_first_not_of(" \t\r", w);
            if (b == std::string::npos) break;
            size_t e = line.find_first_of(" \t\r", b);
            if (e == std::string::npos) e = line.size();
            words.push_back(line.substr(b, e - b));
            w = e;
        }
        if (words.size() < 2) continue;
        in_addr a{};
        // Lines with an IPv6 address fail here and are skipped.
        if (::inet_pton(AF_INET, words[0].c_str(), &a) != 1) continue;
        for (size_t i = 1; i < words.size(); ++i) {
            if (::strcasecmp(words[i].c_str(), name.c_str()) == 0) {
                out = a;
                return true;
            }
        }
    }
    return false;
}

}  // namespace dns

// Splits "host,port,proxy flag,proxy host,proxy port,methods,user,password", of which the first
// two are required. "srv,80" is a direct target; "srv,80,1,gate,1080" goes through gate on port
// 1080. Use out only after a true result, since a late failure leaves it partly filled.
bool parseAddress(const std::string& text, TcpTarget& out) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string f =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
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
        // Without a methods field the mask is 1, which socks::greeting turns into an offer without
        // a password.
        out.methods = fields.size() > 5 && !fields[5].empty() ? std::atoi(fields[5].c_str()) : 1;
        if (fields.size() > 6) out.user = fields[6];
        if (fields.size() > 7) out.password = fields[7];
    }
    return true;
}

TcpSocket::~TcpSocket() { close(); }

// Begins a connection and does not wait for it: true means only that poll() can carry on. An IPv4
// literal or a hosts entry connects at once, while other names start a DNS lookup whose first
// query is sent by poll().
bool TcpSocket::start(const std::string& host, uint16_t port) {
    // Drops an earlier connection or lookup, so one object can be started again.
    close();
    // Kept because poll() needs the port once the name has been resolved.
    port_ = port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return connectTo(addr);
    // Names from the hosts file need no network.
    in_addr hosted{};
    if (dns::hostsLookup(readSmallFile(settingText("HostsFile", "/etc/hosts")), host, hosted)) {
        addr.sin_addr = hosted;
        return connectTo(addr);
    }
    auto r = std::make_unique<Resolve>();
    r->host = host;
    const uint16_t dnsPort = static_cast<uint16_t>(settingInt("DnsPort", 53));
    const std::string conf = readSmallFile(settingText("ResolvConf", "/etc/resolv.conf"));
    size_t pos = 0;
    while (pos < conf.size()) {
        size_t eol = conf.find('\n', pos);
        if (eol == std::string::npos) eol = conf.size();
        std::string line = conf.substr(pos, eol - pos);
        pos = eol + 1;
        char word[16] = {0}, ip[64] = {0};
        // The widths leave room for the terminator in both buffers. Lines with another keyword and
        // servers with an IPv6 address are passed over.
        if (std::sscanf(line.c_str(), "%15s %63s", word, ip) == 2 &&
            std::strcmp(word, "nameserver") == 0) {
            sockaddr_in ns{};
            ns.sin_family = AF_INET;
            ns.sin_port = htons(dnsPort);
            if (::inet_pton(AF_INET, ip, &ns.sin_addr) == 1) r->servers.push_back(ns);
        }
    }
    // With no usable server listed, the local machine is asked.
    if (r->servers.empty()) {
        sockaddr_in ns{};
        ns.sin_family = AF_INET;
        ns.sin_port = htons(dnsPort);
        ns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r->servers.push_back(ns);
    }
    r->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    r->id = static_cast<uint16_t>(nowMs() * 2654435761u >> 7);
    r->query = dns::buildQuery(host, r->id);
    // An empty query means that the host name cannot be encoded, so the start fails here and not
    // after endless retries.
    if (r->fd < 0 || r->query.empty()) {
        if (r->fd >= 0) ::close(r->fd);
        PEL_REPORT(kModuleSocket, 1, "name resolution could not start", host);
        return false;
    }
    resolve_ = std::move(r);
    return true;
}

bool TcpSocket::connectTo(const sockaddr_in& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        PEL_REPORT(kModuleSocket, 2, "socket", std::strerror(errno));
        return false;
    }
    // Turns off the gathering of small writes, so short messages leave without delay. A failure is
    // ignored because the connection works without it.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The slot is taken before connecting, so a full table refuses the attempt without any network
    // traffic.
    if (!tableAdd(gTables.connectLock, gTables.connecting, fd_)) {
        PEL_REPORT(kModuleSocket, 3, "too many pending connects", "");
        close();
        return false;
    }
    // Set even if connect succeeds at once; poll() then completes the move to the open tables in
    // the same way for both cases.
    connecting_ = true;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
        errno != EINPROGRESS) {
        PEL_REPORT(kModuleSocket, 4, "connect", std::strerror(errno));
        close();
        return false;
    }
    return true;
}

// Moves the connection on by as much as is possible without waiting, from lookup to connect to
// open, and must be called again while it returns Pending. It sets no overall time limit, so the
// caller has to.
TcpSocket::Status TcpSocket::poll() {
    if (resolve_) {
        Resolve& r = *resolve_;
        const uint64_t now = nowMs();
        if (now >= r.resendAt) {
            // One query per second, going round the servers: with two of them the order is 0, 1,
            // 0. A lost or unsent query is made up for by the next one.
            const sockaddr_in& ns = r.servers[r.next++ % r.servers.size()];
            ::sendto(r.fd, r.query.data(), r.query.size(), 0,
                     reinterpret_cast<const sockaddr*>(&ns), sizeof(ns));
            r.resendAt = now + 1000;
        }
        uint8_t msg[1500];
        int found = 0;
        in_addr a{};
        // Reads on through queued datagrams until one settles the lookup or none is left.
        while (found == 0) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n =
                ::recvfrom(r.fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) break;
            bool known = false;
            for (const sockaddr_in& ns : r.servers)
                known = known || (ns.sin_addr.s_addr == from.sin_addr.s_addr &&
                                  ns.sin_port == from.sin_port);
            // Datagrams count only if they come from the address and port of a listed server. A
            // late answer from an earlier server is still welcome, as all queries share one id.
            if (known) found = dns::parseAnswer(msg, static_cast<size_t>(n), r.id, a);
        }
        if (found == 0) return Status::Pending;
        // Copied because dropResolve frees the object that r refers to; r must not be used after
        // that.
        const std::string host = r.host;
        dropResolve(resolve_);
        if (found < 0) {
            PEL_REPORT(kModuleSocket, 1, "name not resolved", host);
            return Status::Failed;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr = a;
        if (!connectTo(addr)) return Status::Failed;
    }
    if (fd_ < 0) return Status::Failed;
    if (!connecting_) return Status::Connected;
    pollfd p{fd_, POLLOUT, 0};
    // A zero timeout only asks for the state. The socket also becomes writable when the connect
    // has failed, so SO_ERROR is needed to tell the two apart.
    int r = ::poll(&p, 1, 0);
    if (r == 0) return Status::Pending;
    int err = 0;
    socklen_t len = sizeof(err);
    if (r < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        if (err) PEL_REPORT(kModuleSocket, 5, "connect", std::strerror(err));
        return Status::Failed;
    }
    // Frees the pending slot, so connected sockets do not use up the limit for connects.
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

// n counts the bytes accepted, whatever the result. If 600 of 1000 bytes go out before WouldBlock,
// the caller continues later at data + 600.
TcpSocket::Io TcpSocket::send(const uint8_t* data, size_t len, size_t& n) {
    n = 0;
    if (fd_ < 0) return Io::Error;
    while (n < len) {
        // Without MSG_NOSIGNAL, writing to a connection closed by the peer would raise SIGPIPE,
        // which by default ends the process.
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

// Reads until the buffer is full or nothing more is waiting. Closed and WouldBlock can come with n
// above 0, so the bytes must be used before the result is acted on.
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
        // A reset by the peer is a usual way for a connection to end, so it returns Error without
        // a report.
        if (errno != ECONNRESET) PEL_REPORT(kModuleSocket, 8, "recv", std::strerror(errno));
        return Io::Error;
    }
    return Io::Ok;
}

// Tells the peer that no more data will come, while receiving still works.
void TcpSocket::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpSocket::close() {
    dropResolve(resolve_);
    if (fd_ < 0) return;
    // The entries go before the descriptor is closed. The system may give the same number to
    // another thread's socket at once, and a later removal would then delete that socket's entry.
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

// Sets every slot to free and forgets earlier entries, so it belongs before the first socket. The
// locks are taken one after another, not nested.
static int tcpInitialize() {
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

int PelTCPInitialize(void) {
    return pel::guard("PelTCPInitialize", PEL_ERR_INIT_TCP, tcpInitialize);
}

// Closes no socket; each one stays open until its TcpSocket is closed or destroyed.
void PelTCPExit(void) { pel::gTables.ready = false; }

}  // extern "C"
