#include "service/pipeline/logindocuments.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/vklogger.h"
#include "base/vksysinfo.h"
#include "pel/pel.h"

namespace vks {

namespace {

std::string utf8(const VKString& text) { return toUtf8(text); }

// The product version up to its first "-": "2.3.1-beta" is sent as "2.3.1".
VKString versionWithoutSuffix(const VKString& version) {
    const int dash = version.find(u'-');
    // A dash at index 0 gives an empty version.
    return dash < 0 ? version : version.left(static_cast<std::uint32_t>(dash));
}

// Parses an answer without raising; a discarded value for invalid JSON.
JsonDocument parseAnswer(std::string_view answer) {
    try {
        // The last argument turns parse exceptions off; the catch covers others, such as a failed
        // allocation.
        return JsonDocument::parse(answer.begin(), answer.end(), nullptr, false);
    } catch (...) {
        return JsonDocument(JsonDocument::value_t::discarded);
    }
}

// A JSON number as a 32-bit pattern; false for anything that is not a number.
bool numberAs32Bits(const JsonDocument& value, std::uint32_t& out) {
    // Tested first because is_number_integer() is also true for unsigned values. Only the low 32
    // bits are kept: 4294967295 becomes 0xFFFFFFFF, and so does -1 in the signed branch below.
    if (value.is_number_unsigned()) {
        out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        out = static_cast<std::uint32_t>(value.get<std::int64_t>());
        return true;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting a double outside the 64-bit range is undefined; the limits lie just inside
        // it, at about 9.22e18.
        if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return false;
        // Goes through a signed type because a negative double cannot be converted directly to an
        // unsigned one: -1.0 gives 0xFFFFFFFF, 2.9 gives 2.
        out = static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
        return true;
    }
    return false;
}

// The version record of the program's own file, read once (a program without one leaves it
// empty).
const VersionInfo& ownVersionBlock() {
    static const VersionInfo block = [] {
        VersionInfo record;
        (void)readOwnVersionInfo(record);
        return record;
    }();
    return block;
}

}  // namespace

LoginDevice currentLoginDevice() {
    LoginDevice device;
    const VersionInfo& block = ownVersionBlock();
    device.productName = fromAnsi(block.productName.view());
    device.productVersion = fromAnsi(block.productVersion.view());
    device.osName = currentOsRelease().name;
    device.machineId = machineId(false, false);
    return device;
}

VKStringA writeJSONDocument(const JsonDocument& document) {
    // Unformatted; invalid text in a member is replaced rather than raising.
    return VKStringA(document.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

bool copyJSONText(const VKStringA& text, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return false;
    // Equality is too long as well, since the terminator needs a byte: 10 characters need a buffer
    // of 11.
    if (text.length() >= size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.length() + 1);
    return true;
}

bool getBasicJSONLogin(JsonDocument& document, bool isInternal) {
    return getBasicJSONLogin(document, isInternal, currentLoginDevice());
}

bool getBasicJSONLogin(JsonDocument& document, bool isInternal, const LoginDevice& device) {
    JsonDocument deviceObject = JsonDocument::object();
    deviceObject["Name"] = utf8(device.productName);
    deviceObject["SW Version"] = utf8(versionWithoutSuffix(device.productVersion));
    deviceObject["OS Version"] = utf8(device.osName);
    deviceObject["DeviceType"] = "x86/x64-Machine";
    // Written as decimal text, so the 64-bit value keeps its digits in readers that hold JSON
    // numbers as doubles.
    deviceObject["UUID"] = std::to_string(device.machineId);
    document["Device"] = std::move(deviceObject);
    document["IsInternal"] = isInternal;
    logf(LOG_DEBUG_FINE, u"getBasicJSONLogin() returning: \"%1\"", writeJSONDocument(document));
    return true;
}

bool getSoftwareJSONLogin(JsonDocument& document, bool isInternal, const Software& product,
                          const VKVersion& requestedVersion) {
    return getSoftwareJSONLogin(document, isInternal, product, requestedVersion,
                                currentLoginDevice());
}

bool getSoftwareJSONLogin(JsonDocument& document, bool isInternal, const Software& product,
                          const VKVersion& requestedVersion, const LoginDevice& device) {
    getBasicJSONLogin(document, isInternal, device);
    JsonDocument requested = JsonDocument::object();
    requested["Name"] = utf8(product.OsteroName);
    const VKVersion& installed = product.installedVersion.version;
    // A product that is not installed sends an empty string; the member itself is still present.
    requested["CurrentVersion"] = installed.isValid() ? utf8(installed.toText(3)) : std::string();
    bool added = false;
    // If either test fails, the prepared object is dropped and the document keeps just the basic
    // members.
    if (requestedVersion.isValid() && product.findVersion(requestedVersion).has_value()) {
        requested["ReqVersion"] = utf8(requestedVersion.toText(3));
        document["RequestedSW"] = std::move(requested);
        added = true;
    }
    logf(LOG_DEBUG_FINE, u"getSoftwareJSONLogin() returning: \"%1\"", writeJSONDocument(document));
    return added;
}

bool parseResult(std::string_view answer, std::int32_t& code, VKString& description) {
    const JsonDocument json = parseAnswer(answer);
    if (!json.is_object()) return false;
    const auto success = json.find("Success");
    // The type is checked strictly: 1 or "true" in place of a boolean gives false with both
    // outputs unchanged, so callers should preset them.
    if (success == json.end() || !success->is_boolean()) return false;
    if (success->get<bool>()) return true;
    const auto codeMember = json.find("Code");
    std::uint32_t number = 0;
    if (codeMember != json.end() && numberAs32Bits(*codeMember, number)) {
        // Codes sent as unsigned numbers regain their sign: 4294967295 becomes -1.
        code = static_cast<std::int32_t>(number);
    }
    const auto desc = json.find("Desc");
    if (desc != json.end() && desc->is_string()) {
        description = fromAnsi(desc->get_ref<const std::string&>());
    }
    return false;
}

bool readReqAuthKey(std::string_view answer, std::uint32_t& key) {
    const JsonDocument json = parseAnswer(answer);
    if (!json.is_object()) return false;
    const auto member = json.find("ReqAuthKey");
    if (member == json.end()) return false;
    // Converted into a local first, so `key` keeps its old value on failure.
    std::uint32_t value = 0;
    if (!numberAs32Bits(*member, value)) return false;
    key = value;
    return true;
}

const char* loginResultCodeName(int code) {
    // The library owns the code names; the login answers reuse them.
    return PelCommAppErrorToText(code);
}

}  // namespace vks
