// printf-style formatting into VKStringA / VKString.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "base/vkstring.h"

namespace vks {
namespace {

// Several spellings share one value: parseConversion stores `w` as l, `q` and `I64` as ll, and a
// bare `I` as z, while `I32` stays None and is read as a plain int.
enum class LengthMod { None, hh, h, l, ll, L, j, z, t };

// One parsed conversion. A `*` leaves width or prec at 0 and sets its star flag; the caller must
// then take the int from the argument list, width before precision, before it takes the value
// itself.
struct Conversion {
    std::string flags;
    bool widthStar = false;
    bool hasWidth = false;
    long width = 0;
    bool precStar = false;
    // Tells a missing precision from a precision of zero: "%.s" sets it with prec 0 and prints no
    // text, while "%s" leaves it false and prints the whole string.
    bool hasPrec = false;
    long prec = 0;
    LengthMod len = LengthMod::None;
    char conv = 0;  // 0: not a valid conversion
};

// Parses the conversion after a '%'; returns the code units used.
template <class CharT>
size_t parseConversion(const CharT* p, Conversion& c) {
    // Works on the format alone and takes no arguments, so the estimate and the wide formatter can
    // both parse the same text. It stops at the terminating zero; a lone '%' at the end gives conv
    // 0.
    const CharT* q = p;
    // Leading zeros are taken here as flags, before the width is read: "%08d" gives the flag "0"
    // and the width 8.
    while (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '0' || *q == '\'') {
        c.flags += static_cast<char>(*q);
        ++q;
    }
    if (*q == '*') {
        c.widthStar = true;
        ++q;
    } else {
        while (*q >= '0' && *q <= '9') {
            c.hasWidth = true;
            // Digits past the cap are still consumed but no longer counted. The largest result is
            // 99999999 * 10 + 9 = 999999999, which fits a 32-bit long and the width field of
            // snprintf.
            if (c.width < 100000000) c.width = c.width * 10 + (*q - '0');
            ++q;
        }
    }
    if (*q == '.') {
        ++q;
        c.hasPrec = true;
        if (*q == '*') {
            c.precStar = true;
            ++q;
        } else {
            while (*q >= '0' && *q <= '9') {
                if (c.prec < 100000000) c.prec = c.prec * 10 + (*q - '0');
                ++q;
            }
        }
    }
    switch (*q) {
        case 'h':
            ++q;
            if (*q == 'h') {
                ++q;
                c.len = LengthMod::hh;
            } else {
                c.len = LengthMod::h;
            }
            break;
        case 'l':
            ++q;
            if (*q == 'l') {
                ++q;
                c.len = LengthMod::ll;
            } else {
                c.len = LengthMod::l;
            }
            break;
        case 'w':
            ++q;
            c.len = LengthMod::l;
            break;
        case 'q':
            ++q;
            c.len = LengthMod::ll;
            break;
        case 'L':
            ++q;
            c.len = LengthMod::L;
            break;
        case 'j':
            ++q;
            c.len = LengthMod::j;
            break;
        case 'z':
            ++q;
            c.len = LengthMod::z;
            break;
        case 't':
            ++q;
            c.len = LengthMod::t;
            break;
        case 'I':
            // The tests run left to right and stop at the first mismatch, so a format that ends
            // right after `I` is not read past its terminator.
            if (q[1] == '6' && q[2] == '4') {
                q += 3;
                c.len = LengthMod::ll;
            } else if (q[1] == '3' && q[2] == '2') {
                q += 3;
            } else {
                ++q;
                c.len = LengthMod::z;
            }
            break;
        default:
            break;
    }
    // strchr also finds the terminating zero of its list, so zero is ruled out first. The bound of
    // 128 keeps the cast to char from folding a UTF-16 unit onto a letter: U+0164 would become
    // 0x64, which is 'd'.
    if (*q != 0 && *q < 128 && std::strchr("diouxXeEfFgGaAcCsSpn%", static_cast<char>(*q))) {
        c.conv = static_cast<char>(*q);
        ++q;
    }
    return static_cast<size_t>(q - p);
}

// The test for 0 is needed because strchr would report the end of the list as a match, making an
// invalid conversion look like an integer.
bool isInteger(char conv) { return conv != 0 && std::strchr("diouxX", conv) != nullptr; }
bool isFloating(char conv) { return conv != 0 && std::strchr("eEfFgGaA", conv) != nullptr; }
bool isWideLen(LengthMod l) {
    return l == LengthMod::l || l == LengthMod::ll || l == LengthMod::L || l == LengthMod::j ||
           l == LengthMod::z || l == LengthMod::t;
}

// Fetches an integer argument of the conversion's size, widened.
long long fetchSigned(LengthMod len, va_list& ap) {
    // The list comes by reference so that the caller's position moves on with each fetch. The type
    // named in va_arg must match what was passed, or the arguments after it are read from the
    // wrong place.
    switch (len) {
        case LengthMod::l:
            return va_arg(ap, long);
        case LengthMod::ll:
        case LengthMod::L:
            return va_arg(ap, long long);
        case LengthMod::j:
            return va_arg(ap, intmax_t);
        case LengthMod::z:
            return static_cast<long long>(va_arg(ap, size_t));
        case LengthMod::t:
            return va_arg(ap, ptrdiff_t);
        // None, h and hh all arrive as int, since variadic arguments narrower than int are
        // promoted. Cutting the value back to short or char is left to the caller.
        default:
            return va_arg(ap, int);
    }
}

// The count is tested before the unit is read, so with a precision the text needs no terminator
// within that many units. A negative maxCount means no limit.
size_t wideLength(const char16_t* s, long maxCount) {
    size_t n = 0;
    while ((maxCount < 0 || static_cast<long>(n) < maxCount) && s[n] != 0) ++n;
    return n;
}

// Which kind of text a string or character conversion takes.
enum class TextKind { Narrow, Utf16, WcharT };

// The system's wide printf: %s / %c take wide text, %S / %C narrow; h and l force a width.
TextKind wideTextKind(const Conversion& c) {
    // An explicit length wins over the letter's case: "%hs" and "%hS" are both narrow, "%ls" and
    // "%lS" both UTF-16. "%ws" counts as "%ls" because the parser stores `w` as l.
    if (c.len == LengthMod::h) return TextKind::Narrow;
    if (c.len == LengthMod::l) return TextKind::Utf16;
    return (c.conv == 's' || c.conv == 'c') ? TextKind::Utf16 : TextKind::Narrow;
}
// The C library's narrow printf: %ls, %lc, %S and %C take wchar_t.
TextKind narrowTextKind(const Conversion& c) {
    if (c.len == LengthMod::l || c.conv == 'S' || c.conv == 'C') return TextKind::WcharT;
    return TextKind::Narrow;
}

// Walks the format and a copy of the arguments and adds up the room the output may need, starting
// at 1 for the terminator. Every conversion must consume exactly the arguments the formatter will
// consume, because string lengths are measured through the pointers found on the way. The result
// is a guess for numbers, so callers must cope with longer output.
template <class CharT>
uint32_t estimate(const CharT* format, va_list args, bool wideConventions) {
    va_list ap;
    va_copy(ap, args);
    uint64_t total = 1;
    const CharT* p = format;
    while (*p != 0) {
        if (*p != '%') {
            ++total;
            ++p;
            continue;
        }
        Conversion c;
        size_t used = parseConversion(p + 1, c);
        if (c.conv == 0) {
            // Unknown conversion: its argument types are unknown, the rest is literal.
            while (*p != 0) {
                ++total;
                ++p;
            }
            break;
        }
        p += 1 + used;
        if (c.conv == '%') {
            ++total;
            continue;
        }
        long width = c.width;
        long prec = c.hasPrec ? c.prec : -1;
        if (c.widthStar) {
            int w = va_arg(ap, int);
            width = w < 0 ? -static_cast<long>(w) : w;
        }
        // As in C, a negative `*` precision counts as none given; -1 stands for that from here on.
        if (c.precStar) {
            int pr = va_arg(ap, int);
            prec = pr < 0 ? -1 : pr;
        }
        // Width and precision are added to the size of the value instead of taking the larger,
        // which can only overstate the need. Both are non-negative here, so the casts do not wrap.
        total += static_cast<uint64_t>(width) + static_cast<uint64_t>(prec < 0 ? 0 : prec);
        if (isInteger(c.conv)) {
            total += isWideLen(c.len) ? 24 : 16;
            (void)fetchSigned(c.len, ap);
        } else if (isFloating(c.conv)) {
            // long double must be fetched as its own type; a float has already been promoted to
            // double. The plain allowance of 48 is too small for large values under %f, which
            // formatPrintfV makes up for with a second pass.
            if (c.len == LengthMod::L) {
                total += 312;
                (void)va_arg(ap, long double);
            } else {
                total += c.len == LengthMod::l ? 312 : 48;
                (void)va_arg(ap, double);
            }
        } else if (c.conv == 'c' || c.conv == 'C') {
            total += 8;
            (void)va_arg(ap, int);
        } else if (c.conv == 's' || c.conv == 'S') {
            TextKind kind = wideConventions ? wideTextKind(c) : narrowTextKind(c);
            const void* s = va_arg(ap, const void*);
            size_t n = 6;  // "(null)"
            if (s != nullptr) {
                if (kind == TextKind::Utf16) {
                    n = wideLength(static_cast<const char16_t*>(s), prec);
                } else if (kind == TextKind::WcharT) {
                    const auto* w = static_cast<const wchar_t*>(s);
                    // With a precision the search is bounded, as the text may then lack a
                    // terminator.
                    n = prec < 0 ? std::wcslen(w) : ::wcsnlen(w, static_cast<size_t>(prec));
                    n *= 4;  // UTF-8 bytes at most
                } else {
                    const auto* t = static_cast<const char*>(s);
                    n = prec < 0 ? std::strlen(t) : strnlen(t, static_cast<size_t>(prec));
                }
            }
            total += n;
        } else if (c.conv == 'p') {
            total += 24;
            (void)va_arg(ap, void*);
        } else if (c.conv == 'n') {
            (void)va_arg(ap, void*);
        }
    }
    va_end(ap);
    // The sum is kept in 64 bits so that large widths cannot wrap it, and is capped only when it
    // is narrowed for the caller.
    return total > UINT32_MAX - 2 ? UINT32_MAX - 2 : static_cast<uint32_t>(total);
}

// Appends text padded to the field width.
void appendPadded(VKString& out, const VKString& text, const Conversion& c, long width) {
    // Text is padded with blanks even when the '0' flag is set. The width is a separate parameter
    // because c.width stays 0 when the width came from `*`. With width 6, "abc" gets three blanks
    // in front, or behind it with '-'; longer text is never cut.
    bool left = c.flags.find('-') != std::string::npos;
    uint32_t pad = width > static_cast<long>(text.length())
                       ? static_cast<uint32_t>(width - static_cast<long>(text.length()))
                       : 0;
    if (!left) {
        for (uint32_t i = 0; i < pad; ++i) out.append(u' ');
    }
    out.append(text);
    if (left) {
        for (uint32_t i = 0; i < pad; ++i) out.append(u' ');
    }
}

// `spec` must name exactly the type V, since snprintf trusts it when reading the value. A
// formatting error appends nothing.
template <class V>
void appendNumber(VKString& out, const std::string& spec, V value) {
    char small[128];
    int n = std::snprintf(small, sizeof(small), spec.c_str(), value);
    if (n < 0) return;
    // snprintf returns the full length without the terminator, so 127 characters still fit in the
    // 128 bytes and 128 do not. The value 2^500 under %f takes 151 digits plus ".000000", 158 in
    // all, and goes to the larger buffer.
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.append(VKString(std::string_view(small, static_cast<size_t>(n))));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    n = std::snprintf(big.data(), big.size(), spec.c_str(), value);
    if (n >= 0) out.append(VKString(std::string_view(big.data(), static_cast<size_t>(n))));
}

}  // namespace

namespace format_base {
uint32_t printfSizeEstimate(const char* format, va_list args) {
    return estimate(format, args, false);
}
uint32_t printfSizeEstimate(const char16_t* format, va_list args) {
    return estimate(format, args, true);
}
}  // namespace format_base

// Formats through vsnprintf into a buffer of the estimated size. Each pass works on its own
// va_copy, because a list that vsnprintf has walked cannot be used again. A null format or a
// formatting error gives an empty string.
VKStringA formatPrintfV(const char* format, va_list args) {
    if (format == nullptr) return VKStringA();
    uint32_t size = format_base::printfSizeEstimate(format, args);
    std::string buffer(size, '\0');
    va_list ap;
    va_copy(ap, args);
    int n = std::vsnprintf(buffer.data(), buffer.size(), format, ap);
    va_end(ap);
    if (n < 0) return VKStringA();
    // A result equal to the buffer size is already cut short, as the terminator took the last
    // byte. For 2^200 under "%f" the estimate is 1 + 48 = 49, but the output has 61 digits plus 7
    // characters, 68, so a buffer of 69 is used.
    if (static_cast<size_t>(n) >= buffer.size()) {
        // The estimate was short (wide %f values, long numbers): format again, fully.
        buffer.assign(static_cast<size_t>(n) + 1, '\0');
        va_copy(ap, args);
        n = std::vsnprintf(buffer.data(), buffer.size(), format, ap);
        va_end(ap);
        if (n < 0) return VKStringA();
    }
    return VKStringA(buffer.data(), static_cast<uint32_t>(n));
}

VKStringA formatPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    VKStringA r = formatPrintfV(format, ap);
    va_end(ap);
    return r;
}

// Interprets the format itself, since the C library's char16_t text has no printf of its own.
// Literal runs are copied, numbers go through snprintf with a rebuilt narrow format, and text is
// converted, cut and padded here. The estimate only reserves room; the string grows if it was too
// low.
VKString formatPrintfV(const char16_t* format, va_list args) {
    VKString out;
    if (format == nullptr) return out;
    out.reserve(format_base::printfSizeEstimate(format, args));
    va_list ap;
    va_copy(ap, args);
    const char16_t* p = format;
    while (*p != 0) {
        const char16_t* lit = p;
        while (*p != 0 && *p != u'%') ++p;
        out.append(lit, static_cast<uint32_t>(p - lit));
        if (*p == 0) break;
        Conversion c;
        size_t used = parseConversion(p + 1, c);
        // p still points at the '%', so the unknown conversion and all that follows are copied
        // unchanged. Going on would mean fetching arguments of unknown type.
        if (c.conv == 0) {
            out.append(p);
            break;
        }
        p += 1 + used;
        if (c.conv == '%') {
            out.append(u'%');
            continue;
        }
        long width = c.width;
        long prec = c.hasPrec ? c.prec : -1;
        std::string flags = c.flags;
        if (c.widthStar) {
            int w = va_arg(ap, int);
            // A negative `*` width means left alignment in the positive width: -8 acts like "%-8".
            // The flag is added to the copy, which serves both the number format and appendPadded.
            if (w < 0) {
                flags += '-';
                width = -static_cast<long>(w);
            } else {
                width = w;
            }
        }
        if (c.precStar) {
            int pr = va_arg(ap, int);
            prec = pr < 0 ? -1 : pr;
        }
        Conversion effective = c;
        effective.flags = flags;
        if (isInteger(c.conv) || isFloating(c.conv) || c.conv == 'p') {
            // Width and precision from `*` are written out as digits, so snprintf receives the
            // value as its single argument. A precision of 0 is kept, because "%.0f" and "%f"
            // differ.
            std::string spec = "%" + flags;
            if (width > 0) spec += std::to_string(width);
            if (prec >= 0) spec += "." + std::to_string(prec);
            if (isInteger(c.conv)) {
                // Narrowed to the argument's own size, then printed as 64 bits.
                spec += "ll";
                spec += c.conv;
                long long v = fetchSigned(c.len, ap);
                bool isSigned = c.conv == 'd' || c.conv == 'i';
                // fetchSigned has sign-extended an int to 64 bits, so the extra bits must go
                // before printing with "ll". For "%x" and -1 the unsigned cast gives ffffffff;
                // without it sixteen f's would appear. "%hhd" with 300 gives 44.
                switch (c.len) {
                    case LengthMod::None:
                        v = isSigned ? static_cast<int>(v)
                                     : static_cast<long long>(static_cast<unsigned>(v));
                        break;
                    case LengthMod::hh:
                        v = isSigned ? static_cast<signed char>(v)
                                     : static_cast<long long>(static_cast<unsigned char>(v));
                        break;
                    case LengthMod::h:
                        v = isSigned ? static_cast<short>(v)
                                     : static_cast<long long>(static_cast<unsigned short>(v));
                        break;
                    default:
                        break;
                }
                if (isSigned) {
                    appendNumber(out, spec, v);
                } else {
                    appendNumber(out, spec, static_cast<unsigned long long>(v));
                }
            } else if (isFloating(c.conv)) {
                if (c.len == LengthMod::L) {
                    spec += 'L';
                    spec += c.conv;
                    appendNumber(out, spec, va_arg(ap, long double));
                } else {
                    spec += c.conv;
                    appendNumber(out, spec, va_arg(ap, double));
                }
            } else {
                spec += 'p';
                appendNumber(out, spec, va_arg(ap, void*));
            }
        } else if (c.conv == 'c' || c.conv == 'C') {
            int ch = va_arg(ap, int);
            VKString text;
            if (wideTextKind(c) == TextKind::Utf16) {
                text = VKString(static_cast<char16_t>(ch));
            } else {
                char b = static_cast<char>(ch);
                text = fromAnsi(std::string_view(&b, 1));
            }
            appendPadded(out, text, effective, width);
        } else if (c.conv == 's' || c.conv == 'S') {
            const void* s = va_arg(ap, const void*);
            VKString text;
            if (s == nullptr) {
                text = u"(null)";
            } else if (wideTextKind(c) == TextKind::Utf16) {
                const auto* w = static_cast<const char16_t*>(s);
                text = VKString(w, static_cast<uint32_t>(wideLength(w, prec)));
            } else {
                const auto* t = static_cast<const char*>(s);
                // The precision limits how many bytes are read, so a longer or unterminated text
                // is not scanned beyond it.
                size_t n = prec < 0 ? std::strlen(t) : strnlen(t, static_cast<size_t>(prec));
                text = fromAnsi(std::string_view(t, n));
            }
            // Also applies to the substitute for a null pointer: "%.3s" then gives "(nu". For
            // narrow text it limits the converted length, after the bytes were limited above.
            if (prec >= 0 && text.length() > static_cast<unsigned long>(prec)) {
                text = text.substr(0, static_cast<uint32_t>(prec));
            }
            appendPadded(out, text, effective, width);
        } else if (c.conv == 'n') {
            // Writing through a pointer from the argument list is never done.
            (void)va_arg(ap, void*);
        }
    }
    va_end(ap);
    return out;
}

VKString formatPrintf(const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    VKString r = formatPrintfV(format, ap);
    va_end(ap);
    return r;
}

}  // namespace vks
