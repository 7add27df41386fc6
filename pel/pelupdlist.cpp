// List lines and the names the server sends: parsing, matching keys and local path parts.
// Pure functions over text; the only dependency is the base library's text conversions.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vkstring.h"
#include "pel/internal/support.h"
#include "pel/internal/update.h"

namespace pel {

namespace {

// Splits at each comma, with no quoting or escaping. The fields are views into line, so they are
// valid only as long as the caller's text. There is one field more than there are commas: "a,,b"
// gives "a", "" and "b", and an empty line gives one empty field, so callers may read f[0] without
// a size check.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// A whole field of decimal digits that fits 32 bits.
bool parseU32(std::string_view text, uint32_t& out) {
    // Ten digits is the length of 4294967295. The limit keeps v far below the 64-bit range, so the
    // test after the loop sees the true value. On failure out is left as it was.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Leading digits only; anything else reads as 0. For the number that is only carried along.
uint32_t lenientU32(std::string_view text) {
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Testing inside the loop stops a long run of digits before v can wrap. "12ab" gives 12,
        // while 4294967296 gives 0.
        if (v > 0xFFFFFFFFull) return 0;
    }
    return static_cast<uint32_t>(v);
}

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Pairs are taken from left to right and the second character of a pair can't start another one:
// three backslashes in a row become two, and four also become two. A single one stays.
std::string reduceBackslashes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        out.push_back(name[i]);
        if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '\\') ++i;
    }
    return out;
}

// out is cleared first and then filled field by field, so after Invalid it may hold the fields
// read before the failure. Use it only after Ok.
ListParse parseListLine(std::string_view line, ListLine& out) {
    out = ListLine{};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return ListParse::Empty;
    if (line.size() > kListLineMax) return ListParse::Invalid;
    // Line ends at the back are gone by now, so one found here means the text holds more than one
    // line. A zero byte would cut the name short wherever it is used as a C string.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos ||
        line.find('\0') != std::string_view::npos)
        return ListParse::Invalid;

    const std::vector<std::string_view> f = splitFields(line);
    // The checksum in f[7] is the last required field. Fields 1, 5 and 6 are not read.
    if (f.size() < 8) return ListParse::Invalid;

    out.name = reduceBackslashes(f[0]);
    if (out.name.empty() || out.name.size() > kListNameMax) return ListParse::Invalid;
    if (!parseU32(trimSpaces(f[2]), out.size)) return ListParse::Invalid;
    out.number = lenientU32(trimSpaces(f[3]));
    for (char c : f[4]) {
        switch (c) {
            case 'Z':
            case 'z':
                out.flags |= PELUPDATE_FLAG_COMPRESSED;
                break;
            case 'S':
            case 's':
                out.flags |= PELUPDATE_FLAG_LANGUAGE;
                break;
            case 'O':
            case 'o':
                out.flags |= PELUPDATE_FLAG_OPTION;
                break;
            case 'B':
            case 'b':
                out.flags |= PELUPDATE_FLAG_MINIMAL;
                break;
            default:
                break;  // letters of later servers are carried along unread
        }
    }
    std::string_view crc = trimSpaces(f[7]);
    // The checksum may carry a leading letter: "C123", "c 123" and "123" all give 123. A "C" with
    // nothing after it leaves an empty text, which parseU32 rejects.
    if (!crc.empty() && (crc.front() == 'C' || crc.front() == 'c')) crc = trimSpaces(crc.substr(1));
    if (!parseU32(crc, out.crc)) return ListParse::Invalid;
    if (f.size() > 8) {
        const std::string_view packed = trimSpaces(f[8]);
        if (!packed.empty() && !parseU32(packed, out.compressedSize)) return ListParse::Invalid;
    }
    // A compressed entry needs the ninth field to be there, though an empty one is accepted and
    // leaves compressedSize at its initial value.
    if ((out.flags & PELUPDATE_FLAG_COMPRESSED) && f.size() <= 8) return ListParse::Invalid;
    return ListParse::Ok;
}

// Names that differ only in case or in doubled backslashes get the same key. The text is decoded
// before it is upper-cased, so letters outside ASCII are handled as characters and not as bytes.
std::string matchKey(std::string_view name) {
    const std::string reduced = reduceBackslashes(name);
    try {
        return vks::toUtf8(vks::toUpperCase(vks::fromServerText(reduced)));
    } catch (...) {
        // Not expected (the server-text rule accepts every byte); keep an exact key then.
        return reduced;
    }
}

// The name is converted first and split afterwards, so the checks see the text that will form the
// path. "a\.\b\\c" gives a, b and c: empty parts and "." are dropped, while "..", a leading
// separator or a colon in second place refuses the whole name.
std::optional<std::vector<std::string>> relativeParts(std::string_view wireName) {
    if (wireName.empty() || wireName.find('\0') != std::string_view::npos) return std::nullopt;
    std::string name;
    try {
        name = vks::serverTextToUtf8(wireName);
    } catch (...) {
        return std::nullopt;
    }
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.front() == '/') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    // With a trailing separator start equals name.size() once, which yields an empty part that is
    // dropped; the next start is past the end and stops the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// The parts are joined without any check, so they should come from relativeParts. An empty base
// gives a relative path.
std::string joinLocal(const std::string& workDir, const std::vector<std::string>& parts) {
    std::string out = nativePath(workDir.c_str());
    if (!out.empty() && out.back() != '/') out += '/';
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

bool validLanguageDir(std::string_view dir) {
    if (dir == ".") return true;
    if (dir.empty() || dir.size() > 3) return false;
    for (char c : dir) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Explains a size that parseListLine turns down as too large. 4294967296 passes the digit test but
// not parseU32, so it gets a message. Fields that are missing, empty or not plain digits are
// passed over, and the unpacked size in field 2 is looked at before the packed size in field 8.
std::optional<std::string> listLineOversize(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::vector<std::string_view> f = splitFields(line);
    for (const size_t field : {size_t{2}, size_t{8}}) {
        if (f.size() <= field) continue;
        const std::string_view digits = trimSpaces(f[field]);
        if (digits.empty() || digits.size() > 20 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        uint32_t fits = 0;
        if (parseU32(digits, fits)) continue;
        return "\"" + reduceBackslashes(f[0]) + "\" is listed with " + std::string(digits) +
               (field == 2 ? " bytes" : " bytes packed") +
               "; the update protocol carries at most 4294967295 bytes per file";
    }
    return std::nullopt;
}

}  // namespace pel
