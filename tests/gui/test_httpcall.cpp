/*
 * Checks the HTTP text layer without a socket: canned answers go through scanResponse, and
 * buildRequest's output is compared as plain text.
 */
#include <gtest/gtest.h>

#include "gui/Source/XmlRpcClientHandler/internal/httpcall.h"

using namespace vks::gui::http;

TEST(HttpScanTest, AnswersAreReadByTheirLength) {
    struct Case {
        const char* text;
        bool closed;
        ScanStatus status;
        const char* body;
    };
    // With Content-length 5 and three body bytes, the scan wants more while the connection is open
    // and is Bad once it has closed, as the missing two bytes can no longer come. Without a
    // length, the close itself marks the end of the body. 99999999 is over the 1048576 bytes
    // allowed below, and lengths 3 and 4 contradict each other.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-length: 3\r\n\r\nabc", false, ScanStatus::Complete, "abc"},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH:  3 \r\n\r\nabcdef", false, ScanStatus::Complete,
         "abc"},
        {"HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\nabc", false, ScanStatus::NeedMore, ""},
        {"HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\nabc", true, ScanStatus::Bad, ""},
        {"HTTP/1.1 200 OK\r\nContent-len", false, ScanStatus::NeedMore, ""},
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", false, ScanStatus::NeedMore, ""},
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", true, ScanStatus::Complete, "until close"},
        {"HTTP/1.1 500 Internal\r\nContent-length: 0\r\n\r\n", false, ScanStatus::HttpError, ""},
        {"HTTP/1.1 200 OK\r\nContent-length: 99999999\r\n\r\n", false, ScanStatus::TooLarge, ""},
        {"HTTP/1.1 200 OK\r\nContent-length: 3\r\nContent-length: 4\r\n\r\nabcd", false,
         ScanStatus::Bad, ""},
        {"HTTP/1.1 200 OK\r\nContent-length: -3\r\n\r\n", false, ScanStatus::Bad, ""},
        {"SMTP ready\r\n\r\n", false, ScanStatus::Bad, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ScanResult r = scanResponse(c.text, c.closed, 1024 * 1024);
        EXPECT_EQ(r.status, c.status);
        // Body start and length are compared for complete answers alone; the empty body in the
        // other rows is just a filler.
        if (r.status == ScanStatus::Complete) {
            EXPECT_EQ(std::string(c.text).substr(r.bodyStart, r.bodyLength), c.body);
        }
    }
}

TEST(HttpScanTest, RequestCarriesTheBodyLengthAndClosesTheConnection) {
    const std::string r = buildRequest("127.0.0.1", 49152, "/RPC2", "<x/>");
    EXPECT_EQ(r.rfind("POST /RPC2 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(r.find("Content-length: 4\r\n"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    // Eight characters are the blank line's four plus the four of the body, so nothing may follow
    // the body.
    EXPECT_EQ(r.substr(r.size() - 8), "\r\n\r\n<x/>");
}
