/*
 * Checks the HTTP request parser and the response builder on strings in memory, without sockets.
 * parseHttpRequest() gets the text received so far together with the limits, returns a status and
 * fills an HttpRequest. NeedMore asks for another call with the longer text, again from its
 * beginning, and Complete gives the lengths that locate the body inside the input. The table
 * covers accepted, unfinished and refused requests; the tests after it cover the limits, piecewise
 * arrival and the exact response text.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/xmlrpc/internal/httprequest.h"

using vks::xmlrpc::buildHttpResponse;
using vks::xmlrpc::HttpLimits;
using vks::xmlrpc::HttpParseStatus;
using vks::xmlrpc::HttpRequest;
using vks::xmlrpc::parseHttpRequest;

namespace {

struct Case {
    const char* name;
    std::string input;
    HttpParseStatus status;
    // Left at false for NeedMore and Malformed, where the loop does not look at it.
    bool keepAlive = false;  // checked when the header was complete
    std::string body = "";   // checked on Complete
};

// The length always fits the body, so a case can go wrong only through its version or extra
// headers. Each extra header has to bring its own CRLF.
std::string post(const std::string& version, const std::string& extraHeaders,
                 const std::string& body) {
    return "POST /RPC2 " + version + "\r\nHost: 127.0.0.1\r\n" + extraHeaders +
           "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(HttpRequestTest, TableOfRequests) {
    // A length must be plain digits: "+5" and "5x" are refused, though a lenient number conversion
    // would read 5 from both. Two equal Content-length lines are accepted, while 2 followed by 3
    // is refused, since the end of the body would be ambiguous. 1048577 is one byte above 1048576,
    // the default body limit. The binary case gives its size of 7 explicitly because its first
    // byte is a NUL, which would otherwise end the string.
    const Case cases[] = {
        {"complete 1.1", post("HTTP/1.1", "", "<x/>"), HttpParseStatus::Complete, true, "<x/>"},
        {"1.1 close", post("HTTP/1.1", "Connection: close\r\n", "ab"), HttpParseStatus::Complete,
         false, "ab"},
        {"1.1 close any case", post("HTTP/1.1", "connection: CLOSE\r\n", "ab"),
         HttpParseStatus::Complete, false, "ab"},
        {"1.0 default", post("HTTP/1.0", "", "ab"), HttpParseStatus::Complete, false, "ab"},
        {"1.0 keep-alive", post("HTTP/1.0", "Connection: Keep-Alive\r\n", "ab"),
         HttpParseStatus::Complete, true, "ab"},
        {"token list", post("HTTP/1.1", "Connection: TE, close\r\n", "ab"),
         HttpParseStatus::Complete, false, "ab"},
        {"header name any case", "POST / HTTP/1.1\r\ncontent-LENGTH: 2\r\n\r\nab",
         HttpParseStatus::Complete, true, "ab"},
        {"bare LF lines", "POST / HTTP/1.1\nContent-length: 2\n\nab", HttpParseStatus::Complete,
         true, "ab"},
        {"blank lines before request", "\r\n\r\n" + post("HTTP/1.1", "", "ab"),
         HttpParseStatus::Complete, true, "ab"},
        {"value blanks", "POST / HTTP/1.1\r\nContent-length:   2  \r\n\r\nab",
         HttpParseStatus::Complete, true, "ab"},
        {"same length twice", "POST / HTTP/1.1\r\nContent-length: 2\r\nContent-Length: 2\r\n\r\nab",
         HttpParseStatus::Complete, true, "ab"},
        {"pipelined: only the first", post("HTTP/1.1", "", "ab") + post("HTTP/1.1", "", "cd"),
         HttpParseStatus::Complete, true, "ab"},
        {"empty", "", HttpParseStatus::NeedMore},
        {"half request line", "POST /RPC2 HT", HttpParseStatus::NeedMore},
        {"header incomplete", "POST / HTTP/1.1\r\nContent-length: 4\r\n",
         HttpParseStatus::NeedMore},
        {"body incomplete", "POST / HTTP/1.1\r\nContent-length: 4\r\n\r\nab",
         HttpParseStatus::NeedMore},
        {"no Content-length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n<x/>",
         HttpParseStatus::NoContentLength, true},
        {"no Content-length, 1.0", "POST / HTTP/1.0\r\n\r\n", HttpParseStatus::NoContentLength,
         false},
        {"zero length", "POST / HTTP/1.1\r\nContent-length: 0\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"negative length", "POST / HTTP/1.1\r\nContent-length: -5\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"sign", "POST / HTTP/1.1\r\nContent-length: +5\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"not a number", "POST / HTTP/1.1\r\nContent-length: abc\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"trailing junk", "POST / HTTP/1.1\r\nContent-length: 5x\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"empty value", "POST / HTTP/1.1\r\nContent-length:\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"two different lengths",
         "POST / HTTP/1.1\r\nContent-length: 2\r\nContent-length: 3\r\n\r\nabc",
         HttpParseStatus::InvalidContentLength, true},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-length: 99999999999999999999999\r\n\r\n",
         HttpParseStatus::InvalidContentLength, true},
        {"100 MB", "POST / HTTP/1.1\r\nContent-length: 104857600\r\n\r\n",
         HttpParseStatus::BodyTooLarge, true},
        {"just above the limit", "POST / HTTP/1.1\r\nContent-length: 1048577\r\n\r\n",
         HttpParseStatus::BodyTooLarge, true},
        {"garbage line", "hello world\r\n\r\n", HttpParseStatus::Malformed},
        {"no version", "POST /\r\nContent-length: 1\r\n\r\nx", HttpParseStatus::Malformed},
        {"bad version", "POST / HTTP/x.1\r\nContent-length: 1\r\n\r\nx",
         HttpParseStatus::Malformed},
        {"control in target", std::string("POST /a\x01 HTTP/1.1\r\nContent-length: 1\r\n\r\nx"),
         HttpParseStatus::Malformed},
        {"header without colon", "POST / HTTP/1.1\r\nContent-length 1\r\n\r\nx",
         HttpParseStatus::Malformed},
        {"folded header", "POST / HTTP/1.1\r\nX: a\r\n b\r\nContent-length: 1\r\n\r\nx",
         HttpParseStatus::Malformed},
        {"blank before colon", "POST / HTTP/1.1\r\nContent-length : 1\r\n\r\nx",
         HttpParseStatus::Malformed},
        {"binary", std::string("\0\xff\xfe\r\n\r\n", 7), HttpParseStatus::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req;
        const HttpParseStatus st = parseHttpRequest(c.input, HttpLimits{}, req);
        EXPECT_EQ(st, c.status) << toText(st);
        if (st == HttpParseStatus::Complete) {
            // The parser reports positions in the input. For the pipelined case, headerLength and
            // a contentLength of 2 select "ab" and leave the second request alone.
            EXPECT_EQ(c.input.substr(req.headerLength, req.contentLength), c.body);
            // The request may not claim more bytes than have arrived; with pipelined input it
            // claims fewer, and the rest belongs to the next request.
            EXPECT_LE(req.totalLength(), c.input.size());
        }
        // With these four results the header was read to its end, so keepAlive is meaningful even
        // though three of them refuse the request.
        if (st == HttpParseStatus::Complete || st == HttpParseStatus::NoContentLength ||
            st == HttpParseStatus::InvalidContentLength || st == HttpParseStatus::BodyTooLarge) {
            EXPECT_EQ(req.keepAlive, c.keepAlive);
        }
    }
}

// Version 1.0 has two different digits, so swapped major and minor numbers would show.
TEST(HttpRequestTest, RequestLineFieldsAreRead) {
    HttpRequest req;
    ASSERT_EQ(parseHttpRequest(post("HTTP/1.0", "", "x"), HttpLimits{}, req),
              HttpParseStatus::Complete);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/RPC2");
    EXPECT_EQ(req.versionMajor, 1);
    EXPECT_EQ(req.versionMinor, 0);
}

TEST(HttpRequestTest, HeaderLimitIsEnforcedWithoutAnEnd) {
    HttpLimits limits;
    limits.maxHeaderBytes = 64;
    HttpRequest req;
    // 17 bytes of request line, 7 of header name and 100 of padding make 124 bytes without a blank
    // line. That is above the limit of 64, so the parser must give up instead of asking for more.
    std::string longHeader = "POST / HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
    EXPECT_EQ(parseHttpRequest(longHeader, limits, req), HttpParseStatus::HeaderTooLarge);
    // Below the limit an unfinished header waits for more.
    EXPECT_EQ(parseHttpRequest(longHeader.substr(0, 40), limits, req), HttpParseStatus::NeedMore);
    // A complete header that ends within the limit is fine even if the body makes it longer.
    limits.maxHeaderBytes = 40;
    // The header takes 17 + 20 + 2 = 39 bytes, just within the limit of 40. With its body the
    // request has 69 bytes, which must not count against the header.
    EXPECT_EQ(
        parseHttpRequest("POST / HTTP/1.1\r\nContent-length: 30\r\n\r\n" + std::string(30, 'b'),
                         limits, req),
        HttpParseStatus::Complete);
}

// The bound is inclusive: 10 bytes pass and 11 are refused. The table's 100 MB case shows that the
// refusal needs only the header, before any of the body arrives.
TEST(HttpRequestTest, BodyLimitIsAConfiguredBound) {
    HttpLimits limits;
    limits.maxBodyBytes = 10;
    HttpRequest req;
    EXPECT_EQ(parseHttpRequest(post("HTTP/1.1", "", std::string(10, 'a')), limits, req),
              HttpParseStatus::Complete);
    EXPECT_EQ(parseHttpRequest(post("HTTP/1.1", "", std::string(11, 'a')), limits, req),
              HttpParseStatus::BodyTooLarge);
}

TEST(HttpRequestTest, ByteByByteArrivalCompletesOnlyAtTheEnd) {
    const std::string full = post("HTTP/1.1", "Connection: keep-alive\r\n", "<methodCall/>");
    HttpRequest req;
    // Runs from the empty text to one byte short of the whole request, so a parser that finishes
    // early fails at the exact length printed. The same HttpRequest is reused throughout, so
    // values left by one call must not disturb the next.
    for (std::size_t n = 0; n < full.size(); ++n)
        ASSERT_EQ(parseHttpRequest(full.substr(0, n), HttpLimits{}, req), HttpParseStatus::NeedMore)
            << n;
    EXPECT_EQ(parseHttpRequest(full, HttpLimits{}, req), HttpParseStatus::Complete);
}

// Compares the complete text, so a change in header order, spelling or line ends fails here. The
// length 4 counts only the bytes of "<a/>" and not the header.
TEST(HttpRequestTest, ResponseCarriesStatusServerTypeAndLength) {
    EXPECT_EQ(buildHttpResponse("<a/>"),
              "HTTP/1.1 200 OK\r\nServer: XMLRPC++ 0.7\r\nContent-Type: text/xml\r\n"
              "Content-length: 4\r\n\r\n<a/>");
}
