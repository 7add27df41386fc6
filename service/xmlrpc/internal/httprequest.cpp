/*
 * Recognises one HTTP request at the front of a byte buffer, decides whether a local client may
 * have sent it, and builds the answer text. The parser keeps nothing between calls: it rescans
 * from the first byte each time, so a caller appends received data and calls again while the
 * status is NeedMore. Once a request is Complete, its recorded headers are what checkLocalClient
 * judges, together with the server's port. The outcome then leads either to a refusal or to a
 * normal response around a body supplied by the caller.
 */
#include "service/xmlrpc/internal/httprequest.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vks::xmlrpc {

namespace {

// The characters HTTP allows in a token, which is the form of method and header names. Blanks,
// colons and control characters are not among them.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// Folds ASCII letters only and ignores the locale, so header names compare the same on every
// system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits off one line ending in "\n" (an optional "\r" before it is dropped).
// Returns false when no complete line is left.
bool nextLine(std::string_view buffer, std::size_t& pos, std::string_view& line) {
    std::size_t nl = buffer.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    std::size_t end = nl;
    // The test against pos keeps an empty line from looking at the byte before it: for a lone "\n"
    // at position 0 there is none.
    if (end > pos && buffer[end - 1] == '\r') --end;
    line = buffer.substr(pos, end - pos);
    pos = nl + 1;
    return true;
}

bool parseRequestLine(std::string_view line, HttpRequest& out) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    // Cuts at the first two blanks only. A third blank ends up in the version, which then misses
    // its fixed length of 8 and fails.
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method) || target.empty()) return false;
    // The cast to unsigned matters where char is signed: bytes from 0x80 on would otherwise be
    // negative and be refused together with the control characters.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return false;
    out.method.assign(method);
    out.target.assign(target);
    out.versionMajor = version[5] - '0';
    out.versionMinor = version[7] - '0';
    return true;
}

// Strict decimal: digits only, no sign, no overflow.
bool parseLength(std::string_view text, std::uint64_t& value) {
    // 19 digits reach at most 9999999999999999999, which is below the 64-bit maximum of
    // 18446744073709551615, so the loop needs no overflow check. Leading zeros count towards the
    // 19.
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    value = v;
    return true;
}

// What a length text reads as: an optional sign and the digits that follow, held to the
// range of an int. Only the number reaches the log, never the header's bytes.
int leadingNumber(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Negated in 64 bits because 2147483648 does not fit an int. The limit differs by sign so that
    // both ends of the int range can be reached.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
    std::int64_t v = 0;
    // Clamping at each digit keeps v small enough for the next multiplication. "99999999999" reads
    // as 2147483647, "-5x" as -5 and "abc" as 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<std::int64_t>(limit, v * 10 + (text[i] - '0'));
    return static_cast<int>(negative ? -v : v);
}

}  // namespace

const char* toText(HttpParseStatus status) {
    switch (status) {
        case HttpParseStatus::NeedMore:
            return "need more data";
        case HttpParseStatus::Complete:
            return "complete";
        case HttpParseStatus::HeaderTooLarge:
            return "header too large";
        case HttpParseStatus::Malformed:
            return "malformed request";
        case HttpParseStatus::NoContentLength:
            return "no Content-length specified";
        case HttpParseStatus::InvalidContentLength:
            return "invalid Content-length specified";
        case HttpParseStatus::BodyTooLarge:
            return "Content-length too large";
    }
    return "unknown";
}

HttpParseStatus parseHttpRequest(std::string_view buffer, const HttpLimits& limits,
                                 HttpRequest& out) {
    // Clears what an earlier call left, since the header counters below only ever add up.
    out = HttpRequest{};
    // Only the allowed header size is ever scanned.
    std::string_view head = buffer.substr(0, limits.maxHeaderBytes);
    std::size_t pos = 0;
    std::string_view line;

    // Stray empty lines between keep-alive requests are skipped.
    for (;;) {
        // A full window without a line end cannot be helped by more data, so waiting would never
        // finish. With a limit of 16384, a buffer of 16383 bytes still asks for more and one of
        // 16384 is refused.
        if (!nextLine(head, pos, line))
            return buffer.size() >= limits.maxHeaderBytes ? HttpParseStatus::HeaderTooLarge
                                                          : HttpParseStatus::NeedMore;
        // Skipped empty lines stay part of the scanned bytes: they count against the header limit
        // and are included in headerLength, so the caller removes them with the request.
        if (!line.empty()) break;
    }
    if (!parseRequestLine(line, out)) return HttpParseStatus::Malformed;

    bool haveLength = false;
    bool badLength = false;
    std::uint64_t length = 0;
    bool connClose = false;
    bool connKeepAlive = false;
    for (;;) {
        if (!nextLine(head, pos, line))
            return buffer.size() >= limits.maxHeaderBytes ? HttpParseStatus::HeaderTooLarge
                                                          : HttpParseStatus::NeedMore;
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return HttpParseStatus::Malformed;
        std::string_view name = line.substr(0, colon);
        // Folded continuation lines and blanks before the colon are not accepted.
        if (!isToken(name)) return HttpParseStatus::Malformed;
        std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "Content-length")) {
            std::uint64_t v = 0;
            // A bad length is final: no later header can repair it, and the number kept for the
            // log is the first offending one. "5" given twice is accepted; "5" followed by "6" is
            // bad and records 6.
            if (!badLength && (!parseLength(value, v) || (haveLength && v != length))) {
                badLength = true;
                out.badContentLength = leadingNumber(value);
            }
            length = v;
            haveLength = true;
        } else if (equalsIgnoreCase(name, "Origin")) {
            // The presence alone counts, even with an empty value.
            out.hasOrigin = true;
        } else if (equalsIgnoreCase(name, "Host")) {
            ++out.hostCount;
            out.host.assign(value);
        } else if (equalsIgnoreCase(name, "Content-Type")) {
            ++out.contentTypeCount;
            out.contentType.assign(value);
        } else if (equalsIgnoreCase(name, "Connection")) {
            // The value is a comma-separated list, and several Connection headers add up. For
            // "keep-alive, close" both flags are set, and close wins below.
            while (!value.empty()) {
                std::size_t comma = value.find(',');
                std::string_view token = trim(value.substr(0, comma));
                if (equalsIgnoreCase(token, "close")) connClose = true;
                if (equalsIgnoreCase(token, "keep-alive")) connKeepAlive = true;
                if (comma == std::string_view::npos) break;
                value.remove_prefix(comma + 1);
            }
        }
    }
    // pos now stands just behind the empty line, which is where the body begins.
    out.headerLength = pos;
    if (out.versionMajor == 1 && out.versionMinor >= 1)
        out.keepAlive = !connClose;
    else
        out.keepAlive = connKeepAlive && !connClose;

    if (!haveLength) return HttpParseStatus::NoContentLength;
    // A zero length is refused too, so a Complete request has at least one body byte.
    if (badLength || length == 0) return HttpParseStatus::InvalidContentLength;
    if (length > limits.maxBodyBytes) return HttpParseStatus::BodyTooLarge;
    // Subtracting cannot wrap, because headerLength never exceeds the buffer's size. With a header
    // of 120 bytes, a length of 50 and 150 bytes received, only 30 body bytes are there and more
    // are needed.
    if (buffer.size() - out.headerLength < length) return HttpParseStatus::NeedMore;
    // Set last, so that totalLength() includes a body only for a Complete request. The cast loses
    // nothing, as the length was just held to maxBodyBytes.
    out.contentLength = static_cast<std::size_t>(length);
    return HttpParseStatus::Complete;
}

const char* toText(HttpRefusal refusal) {
    switch (refusal) {
        case HttpRefusal::None:
            return "accepted";
        case HttpRefusal::Origin:
            return "request carries an Origin header";
        case HttpRefusal::ContentType:
            return "Content-Type is not text/xml";
        case HttpRefusal::Host:
            return "Host is not this server's loopback address";
        case HttpRefusal::MissingHost:
            return "no single Host header";
    }
    return "unknown";
}

// Expects a request that parsed as Complete. The checks run in a fixed order and the first failure
// is the one reported.
HttpRefusal checkLocalClient(const HttpRequest& request, int port) {
    if (request.hasOrigin) return HttpRefusal::Origin;

    // The media type before any parameter, e.g. "text/xml; charset=utf-8".
    const std::string_view type =
        trim(std::string_view(request.contentType)
                 .substr(0, std::string_view(request.contentType).find(';')));
    // The count must be exactly one, since the parser keeps just the last value and a repeated
    // header would hide the earlier ones.
    if (request.contentTypeCount != 1 || !equalsIgnoreCase(type, "text/xml"))
        return HttpRefusal::ContentType;

    if (request.hostCount > 1) return HttpRefusal::MissingHost;
    if (request.hostCount == 0)
        // HTTP/1.0 clients may leave it out; browsers always send it.
        return request.versionMajor == 1 && request.versionMinor == 0 ? HttpRefusal::None
                                                                      : HttpRefusal::MissingHost;
    std::string_view host = request.host;
    std::string_view hostPort;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        hostPort = host.substr(colon + 1);
        host = host.substr(0, colon);
        std::uint64_t value = 0;
        if (!parseLength(hostPort, value) || value != static_cast<std::uint64_t>(port))
            return HttpRefusal::Host;
    }
    // Without a port the client names the address alone, which a browser never does for a
    // port other than 80.
    if (!equalsIgnoreCase(host, "127.0.0.1") && !equalsIgnoreCase(host, "localhost"))
        return HttpRefusal::Host;
    return HttpRefusal::None;
}

std::string buildHttpRefusal(HttpRefusal refusal) {
    const bool bad = refusal == HttpRefusal::MissingHost;
    std::string body = bad ? "Bad Request" : "Forbidden";
    std::string r = bad ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 403 Forbidden\r\n";
    r +=
        "Server: XMLRPC++ 0.7\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-length: ";
    // Taken from the body itself, so the length stays right if the text changes: 9 for
    // "Forbidden", 11 for "Bad Request".
    r += std::to_string(body.size());
    r += "\r\n\r\n";
    r += body;
    return r;
}

std::string buildHttpResponse(std::string_view body) {
    std::string r;
    // The fixed header text takes 83 bytes, which leaves 17 for the digits of the length, so the
    // string is allocated once.
    r.reserve(body.size() + 100);
    r += "HTTP/1.1 200 OK\r\nServer: XMLRPC++ 0.7\r\nContent-Type: text/xml\r\nContent-length: ";
    r += std::to_string(body.size());
    r += "\r\n\r\n";
    r += body;
    return r;
}

}  // namespace vks::xmlrpc
