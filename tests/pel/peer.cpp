/*
 * Plays the far side of a connection: a Peer accepts one client on loopback and runs the test's
 * script against it in its own thread. Received bytes collect in buf_, readRaw cuts exact counts
 * from them, and read turns those into checked frames; encode does the reverse for send. The
 * script's thread records problems through fail, and the test collects them with finish, which
 * joins that thread first. Meanwhile pump drives the library from the calling thread.
 */
#include "tests/pel/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace peltest {

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
std::vector<uint8_t> le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// A read that would pass the end of the buffer yields 0. The top byte is widened to unsigned
// first, because a value such as 0x80 shifted left by 24 does not fit in an int.
uint32_t readLe32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Sums single bytes, leaving out the first byte, the sum's own field at 23 to 26 and the closing
// byte. A one-byte payload of 16 adds 1 through the length at 27 and 16 through the byte at 31.
// The frame must hold at least 23 bytes.
uint32_t checksum(const std::vector<uint8_t>& f) {
    uint32_t sum = 0;
    for (size_t i = 1; i <= 22; ++i) sum += f[i];
    for (size_t i = 27; i + 1 < f.size(); ++i) sum += f[i];
    return sum;
}

std::vector<uint8_t> encode(const WireFrame& w) {
    std::vector<uint8_t> f(31, 0);
    f[0] = 0x01;
    auto put16 = [&](size_t at, uint16_t v) {
        f[at] = static_cast<uint8_t>(v);
        f[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put16(1, w.version);
    put16(3, w.channel);
    put16(5, w.id);
    f[10] = w.flags;
    put32(15, w.code);
    put32(19, w.param);
    put32(27, static_cast<uint32_t>(w.payload.size()));
    f.insert(f.end(), w.payload.begin(), w.payload.end());
    f.push_back(0x03);
    // Comes last because the sum covers the length and the payload, and its second loop relies on
    // the closing byte being in place.
    put32(23, checksum(f));
    return f;
}

Conn::~Conn() { close(); }

// Resetting fd_ makes a second call harmless, so the destructor cannot close a descriptor number
// that has since been reused. Bytes already in buf_ stay readable.
void Conn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Waits for input once and appends whatever arrives, which may be part of a frame or several
// frames. Receive errors are reported as "end of stream" too, so a reset connection counts as
// closed in waitClosed.
bool Conn::fill(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        lastError = "time-out";
        return false;
    }
    uint8_t tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) {
        lastError = "end of stream";
        return false;
    }
    buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
}

// Takes exactly n bytes, or none: on failure whatever has arrived stays in buf_ for the next call.
// Surplus bytes also stay there, so frames sent back to back are not lost.
bool Conn::readRaw(size_t n, std::vector<uint8_t>& out, int timeoutMs) {
    // One deadline covers all the fills: if 3000 ms are allowed and the first bytes take 1200, the
    // next wait gets at most 1800.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buf_.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || !fill(left)) return false;
    }
    out.assign(buf_.begin(), buf_.begin() + static_cast<long>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
    return true;
}

bool Conn::read(WireFrame& out, int timeoutMs) {
    std::vector<uint8_t> head;
    if (!readRaw(31, head, timeoutMs)) return false;
    const uint32_t n = readLe32(head, 27);
    std::vector<uint8_t> rest;
    // The length is checked before waiting, so a corrupt one above 64 MiB fails at once. The extra
    // byte is the closing 0x03; an empty payload still needs it.
    if (n > (64u << 20) || !readRaw(n + 1, rest, timeoutMs)) {
        lastError = "incomplete frame";
        return false;
    }
    std::vector<uint8_t> f = head;
    f.insert(f.end(), rest.begin(), rest.end());
    if (f[0] != 0x01 || f.back() != 0x03 || readLe32(f, 23) != checksum(f)) {
        lastError = "malformed frame";
        return false;
    }
    // These header bytes are the ones encode leaves at zero; the checksum alone would accept other
    // values here.
    for (size_t z : {7, 8, 9, 11, 12, 13, 14}) {
        if (f[z] != 0) {
            lastError = "nonzero reserved byte";
            return false;
        }
    }
    out.version = static_cast<uint16_t>(f[1] | (f[2] << 8));
    out.channel = static_cast<uint16_t>(f[3] | (f[4] << 8));
    out.id = static_cast<uint16_t>(f[5] | (f[6] << 8));
    out.flags = f[10];
    out.code = readLe32(f, 15);
    out.param = readLe32(f, 19);
    out.payload.assign(f.begin() + 31, f.end() - 1);
    return true;
}

void Conn::sendRaw(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (fd_ >= 0 && off < b.size()) {
        // send may take only part of the data, hence the offset. Without MSG_NOSIGNAL, writing to
        // a connection the client has closed would raise SIGPIPE and end the test process.
        ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void Conn::send(const WireFrame& f) { sendRaw(encode(f)); }

// Reads and drops frames, or collects them in extra, until the stream ends; the time limit is for
// the whole wait, not per frame. A malformed frame or a stream cut inside a payload gives false.
bool Conn::waitClosed(int timeoutMs, std::vector<WireFrame>* extra) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        WireFrame f;
        if (read(f, left)) {
            if (extra) extra->push_back(f);
            continue;
        }
        return lastError == "end of stream";
    }
}

Peer::Peer(Script script, Listen where) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listenFd_, 4);
    // The bind asked for port 0, so the system picked a free port; it is read back here for the
    // test to connect to.
    socklen_t len = sizeof(a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (where == Listen::EveryLoopback) {
        listenFd6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int only = 1;
        ::setsockopt(listenFd6_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        // Both sockets share the port number, so a client reaches this peer whichever loopback
        // address it tries.
        a6.sin6_port = htons(port_);
        // A machine without IPv6 loopback cannot lead a client to ::1 either.
        if (::bind(listenFd6_, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) != 0 ||
            ::listen(listenFd6_, 4) != 0) {
            ::close(listenFd6_);
            listenFd6_ = -1;
        }
    }
    // Starts only after the sockets are listening, so a client may connect as soon as the
    // constructor returns. The thread uses this object, which must outlive it.
    thread_ = std::thread([this, script] {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {listenFd6_, POLLIN, 0}};
        if (::poll(p, listenFd6_ >= 0 ? 2 : 1, 15000) <= 0) {
            fail("no client connected");
            return;
        }
        int fd = ::accept((p[0].revents & POLLIN) != 0 ? listenFd_ : listenFd6_, nullptr, nullptr);
        if (fd < 0) {
            fail("accept failed");
            return;
        }
        // Owns the accepted socket: when the script returns, the connection closes.
        Conn c(fd);
        script(*this, c);
    });
}

Peer::~Peer() { finish(); }

void Peer::fail(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    failures_.push_back(what);
}

// Blocks until the script ends, or up to 15 seconds if no client comes. Later calls skip the join
// and return the same list plus anything added since.
std::vector<std::string> Peer::finish() {
    if (!joined_) {
        // The join precedes the closing because the thread polls and accepts on these descriptors.
        if (thread_.joinable()) thread_.join();
        joined_ = true;
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        if (listenFd6_ >= 0) ::close(listenFd6_);
        listenFd6_ = -1;
    }
    std::lock_guard<std::mutex> g(lock_);
    return failures_;
}

// A request must have flag bit 0 set and version 1. On failure the reason is recorded and out is
// left untouched.
bool Peer::expect(Conn& c, uint32_t code, WireFrame* out, int timeoutMs) {
    WireFrame f;
    if (!c.read(f, timeoutMs)) {
        fail("expected message " + std::to_string(code) + ": " + c.lastError);
        return false;
    }
    if (f.code != code || !(f.flags & 1) || f.version != 1) {
        fail("expected request " + std::to_string(code) + ", got " + std::to_string(f.code) +
             " flags " + std::to_string(f.flags));
        return false;
    }
    if (out) *out = f;
    return true;
}

void Peer::answer(Conn& c, const WireFrame& req, uint32_t code, uint32_t param,
                  const std::vector<uint8_t>& payload) {
    WireFrame a;
    // Channel and id are echoed from the request, and flags 0 marks the frame as an answer, since
    // expect takes bit 0 for a request.
    a.channel = req.channel;
    a.id = req.id;
    a.flags = 0;
    a.code = code;
    a.param = param;
    a.payload = payload;
    c.send(a);
}

bool Peer::serveJsonLogin(Conn& c, const std::string& json) {
    WireFrame f;
    if (!expect(c, PELMSG_LOGIN_START, &f)) return false;
    // A wrong payload is recorded but still answered, so the login runs on and later steps are
    // checked too.
    if (f.payload != std::vector<uint8_t>{16}) fail("login start payload is not 16");
    answer(c, f, PELMSG_LOGIN_START, 0, {});
    if (!expect(c, PELMSG_LOGIN_JSON, &f)) return false;
    if (f.param != 1) fail("JSON login not sent with parameter 1");
    answer(c, f, PELMSG_LOGIN_JSON, 1, bytes(json));
    return true;
}

// Answers range requests in any order and number until a frame with code until arrives. That frame
// is handed over in last and not answered; the caller has to do it.
bool Peer::serveRanges(Conn& c, const std::vector<uint8_t>& data, uint32_t until, WireFrame* last) {
    while (true) {
        WireFrame f;
        if (!c.read(f)) {
            fail("range serving: " + c.lastError);
            return false;
        }
        if (f.code == until) {
            if (last) *last = f;
            return true;
        }
        if (f.code != PELMSG_RANGE || f.payload.size() != 8) {
            fail("unexpected message " + std::to_string(f.code) + " while serving ranges");
            return false;
        }
        const uint32_t off = readLe32(f.payload, 0), len = readLe32(f.payload, 4);
        // Added in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass.
        if (static_cast<uint64_t>(off) + len > data.size()) {
            fail("range beyond the data");
            return false;
        }
        // The answer repeats offset and length before the data, so a request for 3 bytes at offset
        // 4 gets 8 + 3 = 11 bytes.
        std::vector<uint8_t> p = le32(off);
        auto l = le32(len);
        p.insert(p.end(), l.begin(), l.end());
        p.insert(p.end(), data.begin() + off, data.begin() + off + len);
        answer(c, f, PELMSG_RANGE, 0, p);
    }
}

bool Peer::serveLogout(Conn& c) {
    WireFrame f;
    if (!expect(c, PELMSG_LOGOUT, &f)) return false;
    if (!f.payload.empty()) fail("logout with payload");
    answer(c, f, PELMSG_LOGOUT, 0, {});
    return true;
}

// Lets the system choose a free port, then releases it without ever listening, so connecting there
// is refused as long as nothing else takes the port.
uint16_t deadPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Tests done before the clock, so a condition that already holds succeeds even with a time-out of
// 0. The library's work runs on the calling thread, and so does done.
bool pump(const std::function<bool()>& done, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        PelCommWork();
        PelCommAppWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace peltest
