/*
 * Builds the text of one HTTP POST and reads the answer as far as it has arrived, without touching
 * a socket. The sender transmits what buildRequest returns, then hands its growing buffer to
 * scanResponse after each read until the result is no longer NeedMore. Nothing is remembered
 * between two scans: each starts at the first byte, so the buffer must keep everything from the
 * status line on. bodyStart and bodyLength are offsets into that buffer and count only with
 * Complete. toText puts the outcome of a whole call into words for the error message.
 */
#include "gui/Source/XmlRpcClientHandler/internal/httpcall.h"

#include <charconv>

namespace vks::gui::http {

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

const char* toText(CallStatus status) {
    switch (status) {
        case CallStatus::Ok:
            return "ok";
        case CallStatus::ConnectFailed:
            return "connect failed";
        case CallStatus::SendFailed:
            return "send failed";
        case CallStatus::ReceiveFailed:
            return "receive failed";
        case CallStatus::Timeout:
            return "no answer within the time limit";
        case CallStatus::ClosedEarly:
            return "connection closed before the answer was complete";
        case CallStatus::BadAnswer:
            return "malformed HTTP answer";
        case CallStatus::HttpError:
            return "HTTP status other than 200";
        case CallStatus::TooLarge:
            return "answer too large";
    }
    return "unknown";
}

std::string buildRequest(std::string_view host, uint16_t port, std::string_view path,
                         std::string_view body) {
    std::string r;
    r.reserve(body.size() + 200);
    r += "POST ";
    r += path;
    r += " HTTP/1.1\r\nUser-Agent: VKSUpdateServiceGUI\r\nHost: ";
    r += host;
    r += ':';
    r += std::to_string(port);
    r += "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-length: ";
    r += std::to_string(body.size());
    r += "\r\n\r\n";
    r += body;
    return r;
}

ScanResult scanResponse(std::string_view buffer, bool peerClosed, std::size_t maxBody) {
    ScanResult result;
    const std::size_t headerEnd = buffer.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
        // Until the blank line shows up, all that arrived counts as header, so an endless header
        // is refused here instead of filling the buffer.
        if (buffer.size() > kMaxHeaderBytes)
            result.status = ScanStatus::Bad;
        else if (peerClosed)
            result.status = ScanStatus::Bad;
        return result;
    }
    if (headerEnd > kMaxHeaderBytes) {
        result.status = ScanStatus::Bad;
        return result;
    }
    std::string_view head = buffer.substr(0, headerEnd);
    const std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ') {
        result.status = ScanStatus::Bad;
        return result;
    }
    int code = 0;
    // The end pointer must reach the third character: "20x" stops after two and is Bad, not status
    // 20.
    auto [p, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, code);
    if (ec != std::errc() || p != statusLine.data() + 12) {
        result.status = ScanStatus::Bad;
        return result;
    }
    result.httpStatus = code;

    bool haveLength = false;
    std::size_t length = 0;
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const std::size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!equalsNoCase(trim(line.substr(0, colon)), "content-length")) continue;
        std::string_view value = trim(line.substr(colon + 1));
        std::size_t n = 0;
        auto [q, err] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Overflowing numbers, trailing text as in "5x" and an empty value are refused, since a
        // wrong length would cut or stretch the body. A repeated header passes only if it names
        // the same number.
        if (err != std::errc() || q != value.data() + value.size() || value.empty() ||
            (haveLength && n != length)) {
            result.status = ScanStatus::Bad;
            return result;
        }
        haveLength = true;
        length = n;
    }
    // Decided before the body is looked at, so a 500 is reported as soon as its header is
    // complete.
    if (code != 200) {
        result.status = ScanStatus::HttpError;
        return result;
    }
    // Example: "HTTP/1.1 200 OK", CRLF and "Content-length: 5" end at 34, so the body starts at
    // 38. With 41 bytes in the buffer 3 of 5 have arrived and more are needed; with 43 the answer
    // is complete.
    result.bodyStart = headerEnd + 4;
    const std::size_t arrived = buffer.size() - result.bodyStart;
    if (haveLength) {
        // The announced length is enough to refuse the answer before its body is collected.
        if (length > maxBody) {
            result.status = ScanStatus::TooLarge;
            return result;
        }
        if (arrived < length) {
            result.status = peerClosed ? ScanStatus::Bad : ScanStatus::NeedMore;
            return result;
        }
        result.bodyLength = length;
        result.status = ScanStatus::Complete;
        return result;
    }
    // Without Content-length the answer ends with the connection.
    if (arrived > maxBody) {
        result.status = ScanStatus::TooLarge;
        return result;
    }
    // status is still NeedMore here: only the close can tell that this body is whole.
    if (!peerClosed) return result;
    result.bodyLength = arrived;
    result.status = ScanStatus::Complete;
    return result;
}

}  // namespace vks::gui::http
