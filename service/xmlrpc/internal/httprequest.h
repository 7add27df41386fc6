// HTTP/1.x framing of the control interface: a pure request scanner and the response builder.
// No I/O here, so the byte logic can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vks::xmlrpc {

struct HttpLimits {
    // Request line plus headers, terminator included.
    std::size_t maxHeaderBytes = 16 * 1024;
    // Largest accepted Content-length; larger requests are dropped before any body is read.
    std::size_t maxBodyBytes = 1024 * 1024;
};

enum class HttpParseStatus {
    NeedMore,              // no complete request in the buffer yet
    Complete,              // request (header and body) complete; see HttpRequest
    HeaderTooLarge,        // no end of header within maxHeaderBytes
    Malformed,             // request line or a header line cannot be read
    NoContentLength,       // header complete, but no Content-length header
    InvalidContentLength,  // Content-length not a positive decimal number, or given twice
                           // differently
    BodyTooLarge,          // Content-length above maxBodyBytes
};

const char* toText(HttpParseStatus status);

struct HttpRequest {
    std::string method;
    std::string target;
    int versionMajor = 1;
    int versionMinor = 1;
    // Whether the connection stays open after the answer (HTTP/1.1 unless "Connection: close";
    // HTTP/1.0 only with "Connection: keep-alive").
    bool keepAlive = false;
    std::size_t headerLength = 0;   // bytes up to and including the empty line
    std::size_t contentLength = 0;  // body bytes
    // The Content-length value that made the request invalid, for the log: at most
    // kMaxLoggedLength bytes (then "..."), bytes outside printable ASCII as '?'.
    std::string badContentLength;
    static constexpr std::size_t kMaxLoggedLength = 32;
    // Header plus body: what the caller removes from its buffer once the request is handled.
    std::size_t totalLength() const { return headerLength + contentLength; }
};

// Scans the front of `buffer` for one request. On Complete the body is
// buffer.substr(out.headerLength, out.contentLength). Content-length is checked as soon as
// the header is complete, so a huge length is refused without waiting for (or storing) a body.
// On NoContentLength / InvalidContentLength / BodyTooLarge, out.contentLength is 0 and the
// other header fields are filled.
[[nodiscard]] HttpParseStatus parseHttpRequest(std::string_view buffer, const HttpLimits& limits,
                                               HttpRequest& out);

// The answer to one request: status line, Server, Content-Type and Content-length headers.
std::string buildHttpResponse(std::string_view body);

}  // namespace vks::xmlrpc
