// The JSON documents of a login to the update server, the readers of the server's JSON
// answers, and the names of the library's login result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/vkstring.h"
#include "base/vkversion.h"
#include "service/state/software.h"

namespace vks {

// Members keep the order in which they are added.
using JsonDocument = nlohmann::ordered_json;

// What the login document tells the server about this machine.
struct LoginDevice {
    VKString productName;     // product name of the service's own version record
    VKString productVersion;  // its product version, as recorded (cut at "-" when written)
    VKString osName;          // the operating system's name
    std::uint64_t machineId = 0;
};

// The facts of this machine and of the running service.
LoginDevice currentLoginDevice();

// Adds "Device" and "IsInternal" to the (empty) document. Always true.
bool getBasicJSONLogin(JsonDocument& document, bool isInternal);
bool getBasicJSONLogin(JsonDocument& document, bool isInternal, const LoginDevice& device);

// The basic members, then "RequestedSW" when the requested version is set and the product
// lists it among its available versions; true exactly when "RequestedSW" was added.
bool getSoftwareJSONLogin(JsonDocument& document, bool isInternal, const Software& product,
                          const VKVersion& requestedVersion);
bool getSoftwareJSONLogin(JsonDocument& document, bool isInternal, const Software& product,
                          const VKVersion& requestedVersion, const LoginDevice& device);

// The unformatted text of a document (UTF-8). Never raises.
VKStringA writeJSONDocument(const JsonDocument& document);

// Copies a document's text into a library buffer of `size` bytes, terminated. False (and an
// empty buffer) when the text does not fit: a cut document would be malformed.
bool copyJSONText(const VKStringA& text, char* buffer, std::size_t size);

// The server's verdict: true when the answer says "Success": true. When it says false,
// "Code" and "Desc" are copied into `code` and `description` where present. Invalid JSON
// gives false with both unchanged.
bool parseResult(std::string_view answer, std::int32_t& code, VKString& description);

// True when the answer holds a numeric "ReqAuthKey", which is stored as a 32-bit pattern.
bool readReqAuthKey(std::string_view answer, std::uint32_t& key);

// The name of a login result code, e.g. "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS"; "" for an
// unknown code.
const char* loginResultCodeName(int code);

}  // namespace vks
