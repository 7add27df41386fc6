/*
 * Turns registry names into file names and values into file contents, and back, without touching
 * the disk. splitKeyPath() passes each name through checkName(), which measures the escaped form
 * from escapeName(), as that is what has to fit into a file name. encodeValue() writes a header
 * with the payload's byte count, and decodeValue() checks type, count and closing newline before
 * it accepts anything. Failures are returned as error codes.
 */
#include "base/platform/registry_codec.h"

#include <algorithm>
#include <charconv>

#include "base/internal/vkutf8.h"

namespace vks::regstore {

namespace {
constexpr const char* kHeaderMagic = "vksreg1 ";
}  // namespace

int checkName(std::string_view name, bool isValue) {
    if (name.find('\0') != std::string_view::npos) {
        return kInvalidParameter;
    }
    if (!isValue && (name.empty() || name.find('\\') != std::string_view::npos)) {
        return kInvalidParameter;
    }
    // The extra 1 is the "@" in front of a value's file name: 255 plain letters fit as a key name
    // but not as a value name. Escapes count in full, so each "/" takes 3 bytes.
    if (escapeName(name).size() + (isValue ? 1 : 0) > kMaxFileName) {
        return kNameTooLong;
    }
    return kOk;
}

std::string escapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            out += "%25";
        } else if (c == '/') {
            // A "/" would otherwise separate directories. "." and "@" matter only in first place,
            // so ".a.b" becomes "%2Ea.b".
            out += "%2F";
        } else if (i == 0 && c == '.') {
            out += "%2E";
        } else if (i == 0 && c == '@') {
            out += "%40";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeName(std::string_view fileName) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(fileName.size());
    for (size_t i = 0; i < fileName.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands. For "%2F" the digits give
        // 2 * 16 + 15 = 47, which is "/".
        if (fileName[i] == '%' && i + 2 < fileName.size() && hex(fileName[i + 1]) >= 0 &&
            hex(fileName[i + 2]) >= 0) {
            out += static_cast<char>(hex(fileName[i + 1]) * 16 + hex(fileName[i + 2]));
            i += 2;
        } else {
            out += fileName[i];
        }
    }
    return out;
}

std::string encodeValue(const Value& value) {
    std::string payload;
    const char* type = "REG_SZ";
    if (value.type == ValueType::DWord) {
        type = "REG_DWORD";
        payload = std::to_string(value.dword);
    } else {
        payload = value.text;
    }
    std::string out = kHeaderMagic;
    out += type;
    out += ' ';
    // The size counts bytes, so a text may itself contain newlines or zeros. The number 42 is
    // stored as "vksreg1 REG_DWORD 2\n42\n".
    out += std::to_string(payload.size());
    out += '\n';
    out += payload;
    out += '\n';
    return out;
}

int decodeValue(std::string_view file, Value& out) {
    const std::string_view magic = kHeaderMagic;
    if (file.substr(0, magic.size()) != magic) {
        return kRegistryCorrupt;
    }
    std::string_view rest = file.substr(magic.size());
    const size_t space = rest.find(' ');
    const size_t newline = rest.find('\n');
    // A space after the newline belongs to the payload, which means the header has no length
    // field.
    if (space == std::string_view::npos || newline == std::string_view::npos || space > newline) {
        return kRegistryCorrupt;
    }
    const std::string_view type = rest.substr(0, space);
    const std::string_view lengthText = rest.substr(space + 1, newline - space - 1);
    size_t length = 0;
    // Nine digits at most keep the number below 2^32, so the conversion below cannot overflow and
    // its result needs no check.
    if (lengthText.empty() || lengthText.size() > 9 ||
        !std::all_of(lengthText.begin(), lengthText.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return kRegistryCorrupt;
    }
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    rest = rest.substr(newline + 1);
    // The 1 is the closing newline: length 2 needs exactly "42\n", 3 bytes. Both cut-off files and
    // extra bytes at the end fail here.
    if (rest.size() != length + 1 || rest.back() != '\n') {
        return kRegistryCorrupt;
    }
    const std::string_view payload = rest.substr(0, length);
    Value value;
    if (type == "REG_SZ") {
        if (!utf8::isValid(payload)) {
            return kRegistryCorrupt;
        }
        value.type = ValueType::String;
        value.text.assign(payload);
    } else if (type == "REG_DWORD") {
        uint32_t number = 0;
        // The largest value, 4294967295, has ten digits. 4294967296 passes this test too, but
        // from_chars then reports it as out of range.
        if (payload.empty() || payload.size() > 10 ||
            !std::all_of(payload.begin(), payload.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return kRegistryCorrupt;
        }
        auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), number);
        if (ec != std::errc() || end != payload.data() + payload.size()) {
            return kRegistryCorrupt;
        }
        value.type = ValueType::DWord;
        value.dword = number;
    } else {
        return kRegistryCorrupt;
    }
    out = std::move(value);
    return kOk;
}

int splitKeyPath(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    if (path.empty()) {
        return kOk;
    }
    // Only one backslash is removed. A path of a single backslash becomes an empty name and is
    // refused by checkName(), unlike the empty path above.
    if (path.back() == '\\') {
        path.remove_suffix(1);
    }
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        // For the last name end is npos, and substr() cuts the huge count down to what is left.
        const std::string_view name = path.substr(start, end - start);
        if (int rc = checkName(name, false); rc != kOk) {
            // Names split off before the bad one stay in out, so callers should use it only after
            // kOk.
            return rc;
        }
        out.emplace_back(name);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return kOk;
}

}  // namespace vks::regstore
