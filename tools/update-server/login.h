// JSON login documents of clients and the server's JSON answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updsrv {

// Error numbers ("Code") of refused logins and internal authentications.
enum LoginRefusal : int {
    kLoginMalformed = 5,  // the document is not a login document
    kLoginNoAccess = 6,   // requested software not offered, or authentication failed
};

struct RequestedSoftware {
    std::string name;
    std::string currentVersion;
    std::string reqVersion;
};

struct LoginDocument {
    bool isInternal = false;
    std::string deviceName;
    std::string swVersion;
    std::string uuid;
    std::optional<RequestedSoftware> requested;
};

// False with a reason when `text` is not a login document: a JSON object with a "Device"
// object, an optional boolean "IsInternal" and an optional "RequestedSW" object.
bool parseLoginDocument(std::string_view text, LoginDocument& document, std::string& why);

struct AuthDocument {
    std::uint32_t key = 0;
    std::uint32_t value = 0;  // the 32-bit pattern of the signed value
};

// {"ReqAuthKey":K,"ReqAuthVal":V}; false with a reason otherwise (also for {}).
bool parseAuthDocument(std::string_view text, AuthDocument& document, std::string& why);

// {"Success":true} or {"Success":true,"ReqAuthKey":K}.
std::string acceptAnswer(std::optional<std::uint32_t> reqAuthKey);
// {"Success":false,"Code":C,"Desc":"..."}.
std::string refuseAnswer(long long code, std::string_view description);

}  // namespace updsrv
