/*
 * Converts text between UTF-16, UTF-8 and Windows-1252, maps letter case, raises the string and
 * system-error exceptions and fills numbered placeholders such as %1. The UTF converters gather
 * output in small stack buffers and append it in blocks. Strict decoding, used by fromUtf8, throws
 * on malformed input, while the two append functions put U+FFFD in its place. formatList copies
 * literal text and calls appendTo on the arguments; a number then writes its digits directly or
 * goes through toString, which pairs the printf text from conversion() with a value of the
 * matching C type. Case mapping shares one locale, created on first use.
 */
#include "base/vkstring.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <ostream>
#include <string>

#include "base/internal/vkutf8.h"

namespace vks {

// Explicit instantiation generates the members of both string types here, so a member that does
// not compile for one of them fails in this file even when nothing calls it.
template class VKStringBasic<char16_t, VKStringTraitsW>;
template class VKStringBasic<char, VKStringTraitsA>;

// ---------------------------------------------------------------------------------------
// Errors raised from the string template

namespace string_base {

void throwRangeError() { throw VKERangeError(); }
void throwConvertError() { throw VKEConvertError(); }

// The caller's buffer must hold at least 24 characters. The longest result has 20, for example
// -9223372036854775808, so to_chars cannot run out of room. No terminating zero is written; the
// caller has to use the returned length.
size_t toDecimal(char* buffer, long long value) noexcept {
    auto r = std::to_chars(buffer, buffer + 24, value);
    return static_cast<size_t>(r.ptr - buffer);
}
size_t toDecimal(char* buffer, unsigned long long value) noexcept {
    auto r = std::to_chars(buffer, buffer + 24, value);
    return static_cast<size_t>(r.ptr - buffer);
}

// ---------------------------------------------------------------------------------------
// Case mapping

namespace {
// A fixed UTF-8 locale makes the folding independent of the process's setlocale().
locale_t unicodeLocale() {
    // Created once, on the first call, and kept for the life of the process. A failed newlocale is
    // not tried again: the result stays null, and both callers test for that.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool isSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
}  // namespace

// Independent of any locale; characters outside a to z come back unchanged.
char16_t upperAscii(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Gives one comparable form per UTF-16 unit, so two characters that differ only in case fold to
// the same value. ASCII takes the short path without the locale. A surrogate is half a character
// and has no case of its own, so it is returned as it is.
char16_t foldSimple(char16_t c) noexcept {
    if (c < 0x80) return upperAscii(c);
    if (isSurrogate(c)) return c;
    locale_t loc = unicodeLocale();
    if (loc == static_cast<locale_t>(nullptr)) {
        // Latin-1 letters only, when the UTF-8 locale is missing.
        if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
        return c;
    }
    // Upper then lower maps variants such as the long s or the Kelvin sign together.
    wint_t u = towupper_l(static_cast<wint_t>(c), loc);
    wint_t l = towlower_l(u, loc);
    // The last step back to upper case makes the result agree with upperAscii: the long s (U+017F)
    // goes to S, s, S and the Kelvin sign (U+212A) stays, then goes to k and K.
    wint_t r = towupper_l(l, loc);
    // A mapping that does not fit one UTF-16 unit is dropped and the character keeps its own
    // value.
    return r <= 0xFFFF && !isSurrogate(static_cast<char16_t>(r)) ? static_cast<char16_t>(r) : c;
}

// ---------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

namespace {
constexpr char16_t kReplacement = 0xFFFD;

// Returns false at the first malformed sequence when strict.
bool decodeUtf8(VKString& out, const char* text, size_t count, bool strict) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + count;
    char16_t chunk[256];
    size_t n = 0;
    auto flush = [&] {
        out.append(chunk, static_cast<uint32_t>(n));
        n = 0;
    };
    while (p < end) {
        // One pass adds at most two units, a surrogate pair, so the block is flushed once fewer
        // than two places are left.
        if (n > sizeof(chunk) / sizeof(chunk[0]) - 2) flush();
        char32_t cp;
        const size_t used = utf8::decode(
            std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)), cp);
        if (used == 0) {
            // In the lenient mode one bad byte becomes one U+FFFD and decoding resumes at the very
            // next byte, so a valid character after it is not lost.
            if (strict) return false;
            chunk[n++] = kReplacement;
            ++p;
            continue;
        }
        p += used;
        if (cp >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600,
            // which gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            chunk[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            chunk[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            chunk[n++] = static_cast<char16_t>(cp);
        }
    }
    flush();
    return true;
}
}  // namespace

void appendUtf8AsUtf16(VKString& out, const char* text, size_t count) {
    decodeUtf8(out, text, count, false);
}

void appendUtf16AsUtf8(VKStringA& out, const char16_t* text, size_t count) {
    char chunk[512];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        // A character takes at most four bytes, so at least four must be free before the next one
        // is encoded.
        if (n > sizeof(chunk) - 4) {
            out.append(chunk, static_cast<uint32_t>(n));
            n = 0;
        }
        char32_t cp = text[i];
        // A high surrogate counts only together with the low one right after it: 0xD83D 0xDE00
        // becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. The index then skips the second half. A half
        // left alone, also at the end of the text, falls to the next branch and becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            chunk[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            chunk[n++] = static_cast<char>(0xC0 | (cp >> 6));
            chunk[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            chunk[n++] = static_cast<char>(0xE0 | (cp >> 12));
            chunk[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            chunk[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            chunk[n++] = static_cast<char>(0xF0 | (cp >> 18));
            chunk[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            chunk[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            chunk[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out.append(chunk, static_cast<uint32_t>(n));
}

}  // namespace string_base

std::string toUtf8(const VKString& text) {
    VKStringA a(text);
    // The length is passed along, so zero characters inside the text survive.
    return std::string(a.c_str(), a.length());
}

VKString fromUtf8(std::string_view text) {
    VKString out;
    // The partial result left by a failed strict decode is dropped with `out` when the exception
    // leaves this function.
    if (!string_base::decodeUtf8(out, text.data(), text.size(), true)) {
        throw VKException("UTF8 decoding failed!");
    }
    return out;
}

std::u16string toU16(const VKString& text) { return std::u16string(text.c_str(), text.length()); }

VKStringA toAnsi(const VKString& text) { return VKStringA(text); }

VKString fromAnsi(std::string_view text) { return VKString(text); }

bool isValidUtf8(std::string_view text) { return utf8::isValid(text); }

VKString fromWindows1252(std::string_view text) {
    // 0x80..0x9F; the rest of the code page equals Latin-1.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    VKString out;
    // Each byte yields exactly one UTF-16 unit, so this reservation is the final length.
    out.reserve(static_cast<uint32_t>(text.size()));
    for (char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xE4 would be negative and
        // widen to 0xFFE4.
        auto b = static_cast<unsigned char>(c);
        // 0x85 takes kHigh[5], which is 0x2026, while 0xE4 lies outside the table and stays
        // U+00E4. No byte is rejected.
        char16_t u = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : static_cast<char16_t>(b);
        out.append(&u, 1);
    }
    return out;
}

// The decision covers the whole text: a single malformed sequence makes every byte read as
// Windows-1252. Plain ASCII gives the same result either way.
VKString fromServerText(std::string_view text) {
    return isValidUtf8(text) ? VKString(text) : fromWindows1252(text);
}

// Makes the same choice as fromServerText, but text that is already valid UTF-8 is copied byte for
// byte without a detour through UTF-16.
std::string serverTextToUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    return toUtf8(fromWindows1252(text));
}

namespace {
// Maps unit by unit, so the result has the same length as the input. Surrogates pass through,
// which leaves characters above U+FFFF unchanged. Without the locale only ASCII letters are
// mapped, unlike foldSimple, which then still covers Latin-1.
VKString mapEach(const VKString& text, bool upper) {
    VKString out;
    out.reserve(text.length());
    for (char16_t c : text) {
        char16_t m = c;
        if (c < 0x80) {
            if (upper && c >= u'a' && c <= u'z') m = static_cast<char16_t>(c - 32);
            if (!upper && c >= u'A' && c <= u'Z') m = static_cast<char16_t>(c + 32);
        } else if (c < 0xD800 || c > 0xDFFF) {
            locale_t loc = string_base::unicodeLocale();
            if (loc != static_cast<locale_t>(nullptr)) {
                wint_t r = upper ? towupper_l(c, loc) : towlower_l(c, loc);
                // A result that one unit cannot hold is ignored and the original character stays.
                if (r <= 0xFFFF && (r < 0xD800 || r > 0xDFFF)) m = static_cast<char16_t>(r);
            }
        }
        out.append(m);
    }
    return out;
}
}  // namespace

VKString toUpperCase(const VKString& text) { return mapEach(text, true); }
VKString toLowerCase(const VKString& text) { return mapEach(text, false); }

std::ostream& operator<<(std::ostream& out, const VKString& text) { return out << toUtf8(text); }
std::ostream& operator<<(std::ostream& out, const VKStringA& text) {
    // Writes by length, so zeros inside the text are output too.
    return out.write(text.c_str(), text.length());
}

// ---------------------------------------------------------------------------------------
// Exceptions

VKException::~VKException() = default;

VKESyncObject::VKESyncObject(uint32_t errorCode)
    : VKException(systemMessageText(errorCode)), m_errorCode(errorCode) {}

VKEWriteError::VKEWriteError(uint32_t bytes) : VKException("Failed to write %u bytes!", bytes) {}

VKERangeError::VKERangeError() : VKException("invalid string position") {}

VKEConvertError::VKEConvertError() : VKException("invalid argument in string") {}

VKStringA systemMessageText(uint32_t errorCode) {
    char buffer[1024];
    // This is the GNU form of strerror_r. It may return a fixed string and leave the buffer
    // untouched, so the returned pointer has to be used, not `buffer`.
    const char* text = strerror_r(static_cast<int>(errorCode), buffer, sizeof(buffer));
    return VKStringA(text != nullptr ? text : "");
}

// Takes an errno value and picks the exception type for it. Zero returns normally, so a caller can
// pass on a result code without testing it first.
void throwSyncObjectError(uint32_t errorCode) {
    switch (errorCode) {
        case 0:
            return;
        case EACCES:
        case EPERM:
            throw VKESyncObjectAccessDenied(errorCode);
        case EBADF:
            throw VKESyncObjectInvalidHandle(errorCode);
        case EEXIST:
            throw VKESyncObjectAlreadyExists(errorCode);
        default:
            throw VKESyncObject(errorCode);
    }
}

// ---------------------------------------------------------------------------------------
// Placeholder formatting

std::string FmtNumberBasic::conversion() const {
    std::string c = "%";
    if (m_left) c += '-';
    if (m_plus) c += '+';
    if (m_width != 0) c += std::to_string(m_width);
    // A negative precision has no printf spelling; it counts as none.
    bool precise = m_precision > 0;
    if (precise) {
        c += '.';
        c += std::to_string(m_precision);
    }
    switch (m_kind) {
        case kSigned32:
            c += m_hex ? "X" : "d";
            break;
        case kUnsigned32:
            c += m_hex ? "X" : "u";
            break;
        case kSignedLong:
            c += m_hex ? "lX" : "ld";
            break;
        case kUnsignedLong:
            c += m_hex ? "lX" : "lu";
            break;
        case kSigned64:
            c += m_hex ? "llX" : "lld";
            break;
        case kUnsigned64:
            c += m_hex ? "llX" : "llu";
            break;
        case kFloat:
        case kDouble:
            c += precise ? "f" : "g";
            break;
        case kLongDouble:
            c += precise ? "Lg" : "Lf";
            break;
        default:
            return std::string();
    }
    return c;
}

namespace {
// V must be the exact type that `conv` names, since snprintf cannot check it; toString ensures
// this by its casts.
template <class V>
VKString snprintfNumber(const std::string& conv, V value) {
    char small[128];
    int n = std::snprintf(small, sizeof(small), conv.c_str(), value);
    if (n < 0) return VKString();
    // The count from snprintf leaves out the terminating zero, so 127 characters still fit. A
    // width of 200 returns 200 and is printed again into 201 bytes.
    if (static_cast<size_t>(n) < sizeof(small)) {
        return VKString(std::string_view(small, static_cast<size_t>(n)));
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    n = std::snprintf(big.data(), big.size(), conv.c_str(), value);
    if (n < 0) return VKString();
    return VKString(std::string_view(big.data(), static_cast<size_t>(n)));
}
}  // namespace

VKString FmtNumberBasic::toString() const {
    std::string conv = conversion();
    if (conv.empty()) return VKString();
    switch (m_kind) {
        case kSigned32:
            // The X conversion expects an unsigned argument, so a signed value is passed as its
            // bit pattern: -1 prints as FFFFFFFF.
            if (m_hex) return snprintfNumber(conv, static_cast<unsigned>(m_value));
            return snprintfNumber(conv, static_cast<int>(static_cast<uint32_t>(m_value)));
        case kUnsigned32:
            return snprintfNumber(conv, static_cast<unsigned>(m_value));
        case kSignedLong:
            if (m_hex) return snprintfNumber(conv, static_cast<unsigned long>(m_value));
            return snprintfNumber(conv, static_cast<long>(m_value));
        case kUnsignedLong:
            return snprintfNumber(conv, static_cast<unsigned long>(m_value));
        case kSigned64:
            if (m_hex) return snprintfNumber(conv, static_cast<unsigned long long>(m_value));
            return snprintfNumber(conv, static_cast<long long>(m_value));
        case kUnsigned64:
            return snprintfNumber(conv, static_cast<unsigned long long>(m_value));
        case kFloat:
        case kDouble:
            // The f and g conversions take a double; only the long double kind may pass m_real
            // uncast.
            return snprintfNumber(conv, static_cast<double>(m_real));
        case kLongDouble:
            return snprintfNumber(conv, m_real);
        default:
            return VKString();
    }
}

void FmtNumberBasic::appendTo(VKString& out) const {
    // Integers without sign, width or precision (1 and 0 both mean "at least one digit") are
    // the common case; they need no printf.
    const bool plainInteger =
        m_kind >= kSigned32 && m_kind <= kUnsigned64 && !m_plus && m_width == 0 && m_precision <= 1;
    // The test above compares kinds by range, so it depends on the integer kinds being contiguous
    // from kSigned32 to kUnsigned64. Everything else takes the printf path.
    if (!plainInteger) {
        out.append(toString());
        return;
    }
    uint64_t magnitude = m_value;
    bool negative = false;
    switch (m_kind) {
        case kSigned32:
        case kUnsigned32:
            magnitude = static_cast<uint32_t>(m_value);
            if (m_kind == kSigned32 && !m_hex && static_cast<int32_t>(magnitude) < 0) {
                negative = true;
                // Negates in unsigned arithmetic: -5 widens to 0xFFFFFFFFFFFFFFFB and gives 5, and
                // the smallest value gives 2147483648 without signed overflow.
                magnitude = uint64_t{0} - static_cast<uint64_t>(static_cast<int32_t>(magnitude));
            }
            break;
        default:
            if (!m_hex && (m_kind == kSignedLong || m_kind == kSigned64) &&
                static_cast<int64_t>(m_value) < 0) {
                negative = true;
                magnitude = uint64_t{0} - m_value;
            }
            break;
    }
    // 24 places are enough for 20 decimal digits, or 19 and a sign. The digits are filled in from
    // the end, lowest first.
    char16_t digits[24];
    char16_t* end = digits + 24;
    char16_t* p = end;
    if (m_hex) {
        // The body runs before the test so that zero still yields one digit. 0x2F writes F, then 2
        // in front of it.
        do {
            const unsigned d = static_cast<unsigned>(magnitude & 15u);
            *--p = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
            magnitude >>= 4;
        } while (magnitude != 0);
    } else {
        do {
            *--p = static_cast<char16_t>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
    }
    if (negative) *--p = u'-';
    out.append(p, static_cast<uint32_t>(end - p));
}

// Expands %1 to %count in one pass over `format`. The text of an argument goes straight to the
// result and is not scanned again, so a percent sign in it stays literal.
VKString formatList(const VKString& format, const IFormatableBasic* const* args, size_t count) {
    VKString out;
    // Room for the format and short arguments at once, instead of growing step by step; a
    // short format is left to the inline buffer.
    if (format.length() > 15) out.reserve(format.length() + static_cast<uint32_t>(count) * 24u);
    const char16_t* p = format.c_str();
    const char16_t* end = p + format.length();
    while (p < end) {
        const char16_t* pct = p;
        while (pct < end && *pct != u'%') ++pct;
        out.append(p, static_cast<uint32_t>(pct - p));
        if (pct == end) break;
        const char16_t* after = pct + 1;
        uint64_t value = 0;
        bool negative = false;
        bool overflow = false;
        size_t used = string_base::readUnsigned(after, end, UINT32_MAX, value, negative, overflow);
        p = after + used;
        // Numbers start at 1 and all their digits are read together: with one argument, %12 is not
        // argument 1 followed by a 2. A null argument adds nothing.
        if (used > 0 && !overflow && !negative && value >= 1 && value <= count) {
            const IFormatableBasic* arg = args[value - 1];
            if (arg != nullptr) arg->appendTo(out);
        } else {
            // A number without an argument is copied as it stands, so %7 with two arguments stays
            // %7. A doubled percent sign gives one, because the second is skipped below.
            out.append(u'%');
            out.append(after, static_cast<uint32_t>(used));
            if (p < end && *p == u'%') ++p;
        }
    }
    return out;
}

VKString format(const VKString& format, const std::vector<const IFormatableBasic*>& args) {
    return formatList(format, args.data(), args.size());
}

}  // namespace vks
