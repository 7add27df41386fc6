/*
 * Turns the JSON text of a client's login and authentication into plain structs and builds the
 * JSON answers. Both parsers work alike: they strip trailing NULs, parse without exceptions, check
 * the shape and copy the members, and each refusal puts its reason in `why`. The output struct is
 * filled while the checks run, so after false it may be partly written and must not be used.
 */
#include "tools/update-server/login.h"

#include <nlohmann/json.hpp>

#include "tools/update-server/catalogue.h"

namespace updsrv {

namespace {

using Json = nlohmann::ordered_json;

// "{}\0\0" becomes "{}"; text made of NULs alone becomes empty and then fails as JSON. The view is
// shortened, nothing is copied.
std::string_view withoutTerminator(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

bool readString(const Json& object, const char* name, std::string& out) {
    const auto it = object.find(name);
    // A missing member counts as success and leaves `out` as it was, so a caller that needs the
    // member tests for an empty string afterwards. A present null is not a string and fails.
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A 32-bit quantity written either signed or unsigned; keeps its bit pattern.
bool readBits32(const Json& object, const char* name, std::uint32_t& out) {
    const auto it = object.find(name);
    // Unlike in readString, a missing member fails here. So does 1.0, which the parser stores as a
    // floating-point number.
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > 0xFFFFFFFFull) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    const auto v = it->get<std::int64_t>();
    if (v < INT32_MIN || v > static_cast<std::int64_t>(0xFFFFFFFFll)) return false;
    // The conversion is modulo 2^32, so -1 gives 0xFFFFFFFF, the same pattern as the unsigned
    // 4294967295.
    out = static_cast<std::uint32_t>(v);
    return true;
}

Json parseJson(std::string_view text) {
    // The last argument turns exceptions off: bad text yields a discarded value, which callers
    // must test before using the result.
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

bool parseLoginDocument(std::string_view text, LoginDocument& document, std::string& why) {
    const Json json = parseJson(withoutTerminator(text));
    if (json.is_discarded()) {
        why = "login text is not JSON";
        return false;
    }
    if (!json.is_object()) {
        why = "login document is not a JSON object";
        return false;
    }
    const auto device = json.find("Device");
    if (device == json.end() || !device->is_object()) {
        why = "login document has no Device object";
        return false;
    }
    if (!readString(*device, "Name", document.deviceName) ||
        !readString(*device, "SW Version", document.swVersion) ||
        !readString(*device, "UUID", document.uuid)) {
        why = "Device members must be strings";
        return false;
    }
    if (const auto internal = json.find("IsInternal"); internal != json.end()) {
        if (!internal->is_boolean()) {
            why = "IsInternal must be a boolean";
            return false;
        }
        document.isInternal = internal->get<bool>();
    }
    if (const auto requested = json.find("RequestedSW"); requested != json.end()) {
        if (!requested->is_object()) {
            why = "RequestedSW must be an object";
            return false;
        }
        // Filled apart from the document, so `requested` is set only when the whole object passes.
        // CurrentVersion may be missing; an empty Name or ReqVersion is refused like a missing
        // one.
        RequestedSoftware sw;
        if (!readString(*requested, "Name", sw.name) ||
            !readString(*requested, "CurrentVersion", sw.currentVersion) ||
            !readString(*requested, "ReqVersion", sw.reqVersion) || sw.name.empty() ||
            sw.reqVersion.empty()) {
            why = "RequestedSW needs the strings Name and ReqVersion";
            return false;
        }
        document.requested = std::move(sw);
    }
    return true;
}

bool parseAuthDocument(std::string_view text, AuthDocument& document, std::string& why) {
    const Json json = parseJson(withoutTerminator(text));
    if (json.is_discarded() || !json.is_object()) {
        why = "authentication text is not a JSON object";
        return false;
    }
    if (!readBits32(json, "ReqAuthKey", document.key) ||
        !readBits32(json, "ReqAuthVal", document.value)) {
        why = "authentication document needs the numbers ReqAuthKey and ReqAuthVal";
        return false;
    }
    return true;
}

std::string acceptAnswer(std::optional<std::uint32_t> reqAuthKey) {
    Json json = Json::object();
    json["Success"] = true;
    // Presence decides, not the value: a key of 0 would still be written.
    if (reqAuthKey) json["ReqAuthKey"] = *reqAuthKey;
    return json.dump();
}

std::string refuseAnswer(long long code, std::string_view description) {
    Json json = Json::object();
    json["Success"] = false;
    json["Code"] = code;
    // dump() throws on a string that is not valid UTF-8, so the description goes through
    // sanitizeUtf8 first.
    json["Desc"] = sanitizeUtf8(description);
    return json.dump();
}

}  // namespace updsrv
