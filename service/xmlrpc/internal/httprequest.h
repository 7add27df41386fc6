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
    // The Content-length value that made the request invalid, as the number it reads as for
    // the log: leading digits with an optional sign, held to the range of an int; 0 without.
    int badContentLength = 0;
    // Headers that tell a local client from a web page (which a browser lets any site send to
    // the loopback address): values as given, trimmed; counts catch repeated headers.
    bool hasOrigin = false;
    int hostCount = 0;
    std::string host;
    int contentTypeCount = 0;
    std::string contentType;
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

// Why a complete request is not executed. Web pages can post to the loopback address, and
// through DNS rebinding under a name of their own: the control interface takes requests only
// from clients that a browser cannot imitate without asking.
enum class HttpRefusal {
    None,
    Origin,       // an Origin header: sent by browsers, never by the service's clients
    ContentType,  // not text/xml (parameters allowed): a page may send text/plain unasked
    Host,         // a Host other than 127.0.0.1 or localhost, or with another port
    MissingHost,  // HTTP/1.1 without Host, or Host given more than once
};

const char* toText(HttpRefusal refusal);

// Whether a complete request may be executed by the server listening on 127.0.0.1:`port`.
HttpRefusal checkLocalClient(const HttpRequest& request, int port);

// The answer to a refused request: 403 (400 for a missing Host), closing the connection.
std::string buildHttpRefusal(HttpRefusal refusal);

// The answer to one request: status line, Server, Content-Type and Content-length headers.
std::string buildHttpResponse(std::string_view body);

}  // namespace vks::xmlrpc
