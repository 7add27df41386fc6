// The control interface's HTTP request scanner on arbitrary bytes: never reads outside the
// buffer, and every complete request lies inside it within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/xmlrpc/internal/httprequest.h"

using vks::xmlrpc::HttpLimits;
using vks::xmlrpc::HttpParseStatus;
using vks::xmlrpc::HttpRequest;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void scanAll(std::string_view buffer, const HttpLimits& limits) {
    // Consume pipelined requests the way a connection does.
    for (int i = 0; i < 64 && !buffer.empty(); ++i) {
        HttpRequest req;
        const HttpParseStatus st = vks::xmlrpc::parseHttpRequest(buffer, limits, req);
        if (st != HttpParseStatus::Complete) return;
        check(req.contentLength > 0);
        check(req.contentLength <= limits.maxBodyBytes);
        check(req.headerLength <= limits.maxHeaderBytes);
        check(req.totalLength() <= buffer.size());
        // Whatever the headers say, the answer to a refusal is a whole HTTP answer.
        const vks::xmlrpc::HttpRefusal refusal = vks::xmlrpc::checkLocalClient(req, 49152);
        if (refusal != vks::xmlrpc::HttpRefusal::None)
            check(vks::xmlrpc::buildHttpRefusal(refusal).rfind("HTTP/1.1 4", 0) == 0);
        const std::string response =
            vks::xmlrpc::buildHttpResponse(buffer.substr(req.headerLength, req.contentLength));
        check(response.size() > req.contentLength);
        buffer.remove_prefix(req.totalLength());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    scanAll(buffer, HttpLimits{});
    HttpLimits tight;
    tight.maxHeaderBytes = 64;
    tight.maxBodyBytes = 16;
    scanAll(buffer, tight);
    return 0;
}
