// One XML-RPC request over HTTP/1.1 to the service's control port: the request text, the scan
// of the answer (pure, over a buffer) and the socket exchange with an overall time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/vkcontrol.h"

namespace vks::gui::http {

struct CallLimits {
    // Connect, send and receive together; a service that never answers fails the call.
    int timeoutMs = 3000;
    // Answers up to this size are accepted (the bound every control client shares).
    std::size_t maxAnswerBytes = vks::wire::kMaxAnswerBytes;
};

enum class CallStatus {
    Ok,
    ConnectFailed,
    SendFailed,
    ReceiveFailed,
    Timeout,
    ClosedEarly,  // the peer closed before the whole answer arrived
    BadAnswer,    // not an HTTP answer we can read
    HttpError,    // a status other than 200
    TooLarge,
};
const char* toText(CallStatus status);

// The request as the service's transport expects it; the connection is closed after the answer.
std::string buildRequest(std::string_view host, uint16_t port, std::string_view path,
                         std::string_view body);

enum class ScanStatus { NeedMore, Complete, Bad, HttpError, TooLarge };

struct ScanResult {
    ScanStatus status = ScanStatus::NeedMore;
    int httpStatus = 0;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;
};

// Scans what arrived so far. `peerClosed`: no more bytes will come, so an answer without
// Content-length ends here. Header lines are limited to 64 KiB in all.
ScanResult scanResponse(std::string_view buffer, bool peerClosed, std::size_t maxBody);

// Connects to host:port (IPv4 literal), sends the request and reads the answer body.
CallStatus post(const std::string& host, uint16_t port, const std::string& path,
                const std::string& body, const CallLimits& limits, std::string& answerBody);

}  // namespace vks::gui::http
