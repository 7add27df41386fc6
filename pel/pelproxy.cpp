/*
 * Builds and parses the client side of the SOCKS5 handshake; no socket is touched here. Builders
 * return the bytes to send, or an empty vector if the input cannot be encoded. Parsers take the
 * bytes received so far and return NeedMore until they can decide, with used telling how many to
 * drop after Ok. Ok means only well formed: the caller must still check method, status or reply.
 * The order is greeting, authentication if the proxy picks it, then connect.
 */
#include <arpa/inet.h>

#include "pel/internal/bytes.h"
#include "pel/internal/socks.h"

namespace pel::socks {

std::vector<uint8_t> greeting(int methods) {
    std::vector<uint8_t> m;
    // methods is a bit mask: 3 offers both methods and yields 5, 2 and the two method codes.
    if (methods & 1) m.push_back(kMethodNone);
    if (methods & 2) m.push_back(kMethodUserPassword);
    if (m.empty()) return {};
    std::vector<uint8_t> out{5, static_cast<uint8_t>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

Parse methodReply(const uint8_t* d, size_t n, size_t& used, int& method) {
    ByteReader r(d, n);
    uint8_t ver = 0, m = 0;
    if (!r.u8(ver) || !r.u8(m)) return Parse::NeedMore;
    used = 2;
    method = m;
    return ver == 5 ? Parse::Ok : Parse::Bad;
}

std::vector<uint8_t> authRequest(const std::string& user, const std::string& password) {
    // Each length travels in a single byte, so 255 is the limit.
    if (user.size() > 255 || password.size() > 255) return {};
    std::vector<uint8_t> out{1, static_cast<uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Parse authReply(const uint8_t* d, size_t n, size_t& used, int& status) {
    ByteReader r(d, n);
    uint8_t ver = 0, st = 0;
    if (!r.u8(ver) || !r.u8(st)) return Parse::NeedMore;
    used = 2;
    status = st;
    return ver == 1 ? Parse::Ok : Parse::Bad;
}

std::vector<uint8_t> connectRequest(const std::string& host, uint16_t port) {
    std::vector<uint8_t> out{5, 1, 0};
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        out.push_back(1);
        // s_addr is already in network byte order, so its bytes go out as they lie in memory.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
        out.insert(out.end(), b, b + 4);
    } else {
        if (host.empty() || host.size() > 255) return {};
        out.push_back(3);
        out.push_back(static_cast<uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    // High byte first: port 1080 becomes 4 and 56.
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
    return out;
}

Parse connectReply(const uint8_t* d, size_t n, size_t& used, int& reply) {
    ByteReader r(d, n);
    uint8_t ver = 0, rep = 0, rsv = 0, atyp = 0;
    if (!r.u8(ver) || !r.u8(rep)) return Parse::NeedMore;
    reply = rep;
    if (ver != 5) return Parse::Bad;
    // A refusal is settled by the first two bytes, so the rest is not waited for.
    if (rep != 0) {
        used = 2;
        return Parse::Ok;
    }
    // The whole reply is consumed so that no proxy byte is taken for a frame.
    if (!r.u8(rsv) || !r.u8(atyp)) return Parse::NeedMore;
    size_t addrLen = 0;
    if (atyp == 1) {
        addrLen = 4;
    } else if (atyp == 4) {
        addrLen = 16;
    } else if (atyp == 3) {
        uint8_t l = 0;
        if (!r.u8(l)) return Parse::NeedMore;
        addrLen = l;
    } else {
        return Parse::Bad;
    }
    // The 2 is the port behind the address. An IPv4 reply takes 4 + 4 + 2 = 10 bytes in all.
    if (!r.skip(addrLen + 2)) return Parse::NeedMore;
    used = r.pos();
    return Parse::Ok;
}

}  // namespace pel::socks
