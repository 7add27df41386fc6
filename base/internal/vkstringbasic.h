#pragma once
// The counted, reference-counted, copy-on-write string template behind VKString and VKStringA.
// Included through base/vkstring.h only.

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vks {

// How two texts are matched by equals(), replace() and the case-insensitive searches.
enum class VKCompareMode {
    Exact = 0,             // code unit by code unit
    IgnoreCase = 1,        // each character upper-cased like toupper() (ASCII letters only)
    IgnoreCaseLocale = 2,  // simple Unicode case folding
};

struct VKStringTraitsW {
    using char_type = char16_t;
    // Heap capacities are multiples of this many characters.
    static constexpr uint32_t kRounding = 8;
};

struct VKStringTraitsA {
    using char_type = char;
    static constexpr uint32_t kRounding = 16;
};

template <class CharT, class Traits>
class VKStringBasic;

using VKString = VKStringBasic<char16_t, VKStringTraitsW>;
using VKStringA = VKStringBasic<char, VKStringTraitsA>;

namespace string_base {

// Three 32-bit words in front of the characters of every buffer.
struct BufferHeader {
    uint32_t length;            // characters, without the terminator
    uint32_t capacity;          // characters, with the terminator
    std::atomic<int32_t> refs;  // -1 for the inline buffer, which is never shared
};

template <class T>
inline constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t> ||
    std::is_same_v<T, wchar_t>;

// Integral numbers that are not characters and not bool: these become decimal text.
template <class T>
concept NumberType = std::integral<T> && !isCharType<T> && !std::is_same_v<T, bool>;

[[noreturn]] void throwRangeError();
[[noreturn]] void throwConvertError();

// Case mapping of single code units for the modes of VKCompareMode.
char16_t upperAscii(char16_t c) noexcept;
char16_t foldSimple(char16_t c) noexcept;
inline char upperAscii(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char foldSimple(char c) noexcept { return upperAscii(c); }

template <class CharT>
inline CharT mapCase(CharT c, VKCompareMode mode) noexcept {
    switch (mode) {
        case VKCompareMode::IgnoreCase:
            return upperAscii(c);
        case VKCompareMode::IgnoreCaseLocale:
            return foldSimple(c);
        default:
            return c;
    }
}

// Text conversions between the two widths; the 8-bit side is UTF-8 on this platform.
// Lenient: malformed input becomes U+FFFD, like a code-page conversion that never fails.
void appendUtf8AsUtf16(VKString& out, const char* text, size_t count);
void appendUtf16AsUtf8(VKStringA& out, const char16_t* text, size_t count);

// Decimal text of a number.
size_t toDecimal(char* buffer, long long value) noexcept;
size_t toDecimal(char* buffer, unsigned long long value) noexcept;

// Reads a decimal number like strtoul() with a 32-bit result. Returns the number of code
// units consumed (0: no digits); 'overflow' tells whether the value did not fit.
template <class CharT>
size_t readUnsigned(const CharT* p, const CharT* end, uint64_t limit, uint64_t& value,
                    bool& negative, bool& overflow) noexcept {
    const CharT* q = p;
    while (q < end && (*q == ' ' || (*q >= 9 && *q <= 13))) ++q;
    negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
        negative = (*q == '-');
        ++q;
    }
    const CharT* digits = q;
    value = 0;
    overflow = false;
    while (q < end && *q >= '0' && *q <= '9') {
        uint64_t d = static_cast<uint64_t>(*q - '0');
        if (!overflow) {
            if (value > (limit - d) / 10) {
                overflow = true;
            } else {
                value = value * 10 + d;
            }
        }
        ++q;
    }
    if (q == digits) return 0;
    return static_cast<size_t>(q - p);
}

}  // namespace string_base

template <class CharT, class Traits>
class VKStringBasic {
    using OtherChar = std::conditional_t<std::is_same_v<CharT, char>, char16_t, char>;
    using OtherTraits =
        std::conditional_t<std::is_same_v<CharT, char>, VKStringTraitsW, VKStringTraitsA>;
    using Other = VKStringBasic<OtherChar, OtherTraits>;
    static constexpr bool kNarrow = std::is_same_v<CharT, char>;

public:
    using value_type = CharT;
    using traits_type = Traits;
    using Header = string_base::BufferHeader;

    // Characters of the inline buffer, terminator included.
    static constexpr uint32_t kInlineCapacity = 16;
    static constexpr int npos = -1;

    VKStringBasic() noexcept { initInline(); }
    VKStringBasic(const CharT* text) {
        initInline();
        if (text != nullptr) assignRaw(text, lengthOf(text));
    }
    VKStringBasic(const CharT* text, uint32_t count) {
        initInline();
        if (text != nullptr) assignRaw(text, count);
    }
    explicit VKStringBasic(std::basic_string_view<CharT> text) {
        initInline();
        assignRaw(text.data(), checkedLength(text.size()));
    }
    explicit VKStringBasic(const std::basic_string<CharT>& text) {
        initInline();
        assignRaw(text.data(), checkedLength(text.size()));
    }
    explicit VKStringBasic(CharT ch) {
        initInline();
        assignRaw(&ch, 1);
    }
    // Decimal text of a number.
    template <string_base::NumberType I>
    explicit VKStringBasic(I value) {
        initInline();
        char digits[24];
        size_t n;
        if constexpr (std::is_signed_v<I>) {
            n = string_base::toDecimal(digits, static_cast<long long>(value));
        } else {
            n = string_base::toDecimal(digits, static_cast<unsigned long long>(value));
        }
        reserveFor(static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i) m_data[i] = static_cast<CharT>(digits[i]);
        setLength(static_cast<uint32_t>(n));
    }
    // Text of the other width, converted (the 8-bit side is UTF-8). Narrowing is explicit.
    explicit(kNarrow) VKStringBasic(const OtherChar* text) {
        initInline();
        if (text != nullptr) appendOther(text, Other::lengthOf(text));
    }
    explicit VKStringBasic(std::basic_string_view<OtherChar> text) {
        initInline();
        appendOther(text.data(), text.size());
    }
    explicit VKStringBasic(const std::basic_string<OtherChar>& text) {
        initInline();
        appendOther(text.data(), text.size());
    }
    explicit(kNarrow) VKStringBasic(const Other& text) {
        initInline();
        appendOther(text.c_str(), text.length());
    }

    VKStringBasic(const VKStringBasic& other) noexcept {
        initInline();
        shareFrom(other);
    }
    VKStringBasic(VKStringBasic&& other) noexcept {
        initInline();
        takeFrom(other);
    }
    ~VKStringBasic() { release(); }

    VKStringBasic& operator=(const VKStringBasic& other) noexcept {
        if (this != &other && m_data != other.m_data) {
            release();
            initInline();
            shareFrom(other);
        }
        return *this;
    }
    VKStringBasic& operator=(VKStringBasic&& other) noexcept {
        if (this != &other) {
            release();
            initInline();
            takeFrom(other);
        }
        return *this;
    }
    VKStringBasic& operator=(const CharT* text) {
        assign(text, text != nullptr ? lengthOf(text) : 0);
        return *this;
    }

    // ---- access
    const CharT* c_str() const noexcept { return m_data; }
    const CharT* data() const noexcept { return m_data; }
    uint32_t length() const noexcept { return header()->length; }
    uint32_t size() const noexcept { return header()->length; }
    bool isEmpty() const noexcept { return header()->length == 0; }
    bool empty() const noexcept { return isEmpty(); }
    // Capacity of the current buffer in characters, terminator included.
    uint32_t capacity() const noexcept { return header()->capacity; }
    // True while the characters lie in the object's own inline buffer.
    bool isInline() const noexcept { return m_data == m_inline.chars; }
    // True while another string shares the heap buffer.
    bool isShared() const noexcept {
        return !isInline() && header()->refs.load(std::memory_order_acquire) > 1;
    }
    std::basic_string_view<CharT> view() const noexcept { return {m_data, length()}; }
    const CharT* begin() const noexcept { return m_data; }
    const CharT* end() const noexcept { return m_data + length(); }

    // The character at pos; pos must lie inside the text.
    CharT at(uint32_t pos) const {
        if (pos >= length()) string_base::throwRangeError();
        return m_data[pos];
    }
    CharT operator[](uint32_t pos) const noexcept { return m_data[pos]; }
    void setAt(uint32_t pos, CharT ch) {
        if (pos >= length()) string_base::throwRangeError();
        reserveFor(length());
        m_data[pos] = ch;
    }

    // ---- modification
    // Makes the buffer private with room for count characters (plus the terminator).
    void reserve(uint32_t count) { reserveFor(count); }
    void clear() noexcept {
        release();
        initInline();
    }
    VKStringBasic& assign(const VKStringBasic& other) { return *this = other; }
    VKStringBasic& assign(const CharT* text, uint32_t count) {
        if (count == 0 || text == nullptr) {
            clear();
            return *this;
        }
        if (aliases(text)) {
            VKStringBasic copy(text, count);
            return *this = std::move(copy);
        }
        if (!isInline() && !isShared() && capacity() > count) {
            std::memcpy(m_data, text, count * sizeof(CharT));
            setLength(count);
            return *this;
        }
        VKStringBasic fresh;
        fresh.assignRaw(text, count);
        return *this = std::move(fresh);
    }
    VKStringBasic& append(const VKStringBasic& other) {
        if (isEmpty() && !other.isEmpty()) return *this = other;
        return append(other.m_data, other.length());
    }
    VKStringBasic& append(const CharT* text, uint32_t count) {
        if (count == 0) return *this;
        if (aliases(text)) {
            VKStringBasic copy(text, count);
            return append(copy.m_data, count);
        }
        uint32_t len = length();
        uint32_t newLen = addLengths(len, count);
        reserveFor(newLen);
        std::memcpy(m_data + len, text, count * sizeof(CharT));
        setLength(newLen);
        return *this;
    }
    VKStringBasic& append(const CharT* text) {
        return text == nullptr ? *this : append(text, lengthOf(text));
    }
    VKStringBasic& append(CharT ch) { return append(&ch, 1); }
    VKStringBasic& operator+=(const VKStringBasic& other) { return append(other); }
    VKStringBasic& operator+=(const CharT* text) { return append(text); }
    VKStringBasic& operator+=(CharT ch) { return append(ch); }
    template <string_base::NumberType I>
    VKStringBasic& operator+=(I) = delete;  // use VKString(number) or vks::format

    // Inserts text at pos; a position beyond the end appends.
    VKStringBasic& insert(uint32_t pos, const CharT* text, uint32_t count) {
        uint32_t len = length();
        if (pos >= len) return append(text, count);
        if (count == 0) return *this;
        if (aliases(text)) {
            VKStringBasic copy(text, count);
            return insert(pos, copy.m_data, count);
        }
        uint32_t newLen = addLengths(len, count);
        reserveFor(newLen);
        std::memmove(m_data + pos + count, m_data + pos, (len - pos) * sizeof(CharT));
        std::memcpy(m_data + pos, text, count * sizeof(CharT));
        setLength(newLen);
        return *this;
    }
    VKStringBasic& insert(uint32_t pos, const VKStringBasic& text) {
        return insert(pos, text.m_data, text.length());
    }
    // Removes count characters from pos (clipped to the end).
    VKStringBasic& erase(uint32_t pos, uint32_t count = UINT32_MAX) {
        uint32_t len = length();
        if (pos > len) string_base::throwRangeError();
        if (count > len - pos) count = len - pos;
        if (count == 0) return *this;
        if (pos == 0 && count == len) {
            clear();
            return *this;
        }
        reserveFor(len);
        std::memmove(m_data + pos, m_data + pos + count, (len - pos - count) * sizeof(CharT));
        setLength(len - count);
        return *this;
    }

    // ---- derived strings
    // count is clipped to the end; a start beyond the length raises VKERangeError.
    VKStringBasic substr(uint32_t start, uint32_t count = UINT32_MAX) const {
        uint32_t len = length();
        if (start > len) string_base::throwRangeError();
        if (count > len - start) count = len - start;
        if (start == 0 && count == len) return *this;
        return VKStringBasic(m_data + start, count);
    }
    VKStringBasic left(uint32_t count) const { return substr(0, count); }
    VKStringBasic toUpper() const { return mapped(VKCompareMode::IgnoreCase); }

    // ---- searching: a position, or -1
    int find(CharT ch, uint32_t start = 0) const noexcept {
        uint32_t len = length();
        for (uint32_t i = start; i < len; ++i) {
            if (m_data[i] == ch) return static_cast<int>(i);
        }
        return npos;
    }
    int find(const VKStringBasic& text, uint32_t start = 0,
             VKCompareMode mode = VKCompareMode::Exact) const noexcept {
        return findIn(text.m_data, text.length(), start, mode);
    }
    int find(const CharT* text, uint32_t start = 0,
             VKCompareMode mode = VKCompareMode::Exact) const noexcept {
        return findIn(text, text != nullptr ? lengthOf(text) : 0, start, mode);
    }
    // Case-insensitive search, simple Unicode case folding.
    int findNoCase(const VKStringBasic& text, uint32_t start = 0) const noexcept {
        return find(text, start, VKCompareMode::IgnoreCaseLocale);
    }
    // The position of the last character that belongs to the set.
    int findLastOf(const VKStringBasic& set) const noexcept {
        for (uint32_t i = length(); i > 0; --i) {
            if (set.find(m_data[i - 1]) != npos) return static_cast<int>(i - 1);
        }
        return npos;
    }
    bool startsWith(const VKStringBasic& text,
                    VKCompareMode mode = VKCompareMode::Exact) const noexcept {
        return text.length() <= length() && matchAt(0, text.m_data, text.length(), mode);
    }
    bool endsWith(const VKStringBasic& text,
                  VKCompareMode mode = VKCompareMode::Exact) const noexcept {
        return text.length() <= length() &&
               matchAt(length() - text.length(), text.m_data, text.length(), mode);
    }

    // Replaces what by with from start on: every occurrence or only the first. Returns the
    // number of replacements. A start beyond the length raises VKERangeError.
    uint32_t replace(const VKStringBasic& what, const VKStringBasic& with, uint32_t start = 0,
                     bool all = true, VKCompareMode mode = VKCompareMode::Exact) {
        uint32_t len = length();
        if (start > len) string_base::throwRangeError();
        uint32_t wl = what.length();
        if (wl == 0) return 0;
        VKStringBasic result(m_data, start);
        uint32_t count = 0;
        uint32_t pos = start;
        uint32_t copied = start;
        while (pos + wl <= len) {
            if (matchAt(pos, what.m_data, wl, mode)) {
                result.append(m_data + copied, pos - copied);
                result.append(with);
                pos += wl;
                copied = pos;
                ++count;
                if (!all) break;
            } else {
                ++pos;
            }
        }
        if (count == 0) return 0;
        result.append(m_data + copied, len - copied);
        *this = std::move(result);
        return count;
    }

    // Removes trailing blanks and control characters (1 to 32) and characters of the set.
    VKStringBasic& trimRight(const VKStringBasic& set = VKStringBasic()) {
        uint32_t len = length();
        uint32_t n = len;
        while (n > 0) {
            CharT c = m_data[n - 1];
            auto u = static_cast<std::make_unsigned_t<CharT>>(c);
            if ((u >= 1 && u <= 32) || set.find(c) != npos) {
                --n;
            } else {
                break;
            }
        }
        if (n != len) erase(n);
        return *this;
    }

    // ---- comparison
    // Lexicographic by code unit: -1, 0 or 1; a prefix is smaller than the longer string.
    int compare(const VKStringBasic& other) const noexcept {
        return compareUnits(m_data, length(), other.m_data, other.length());
    }
    bool equals(const VKStringBasic& other, VKCompareMode mode = VKCompareMode::Exact) const;

    friend bool operator==(const VKStringBasic& a, const VKStringBasic& b) noexcept {
        return a.length() == b.length() &&
               (a.m_data == b.m_data ||
                std::memcmp(a.m_data, b.m_data, a.length() * sizeof(CharT)) == 0);
    }
    friend bool operator==(const VKStringBasic& a, const CharT* b) noexcept {
        if (b == nullptr) return a.isEmpty();
        uint32_t n = lengthOf(b);
        return a.length() == n && std::memcmp(a.m_data, b, n * sizeof(CharT)) == 0;
    }
    friend std::strong_ordering operator<=>(const VKStringBasic& a,
                                            const VKStringBasic& b) noexcept {
        return a.compare(b) <=> 0;
    }

    // ---- concatenation
    friend VKStringBasic operator+(const VKStringBasic& a, const VKStringBasic& b) {
        VKStringBasic r(a);
        r.append(b);
        return r;
    }
    friend VKStringBasic operator+(VKStringBasic&& a, const VKStringBasic& b) {
        VKStringBasic r(std::move(a));
        r.append(b);
        return r;
    }
    friend VKStringBasic operator+(const VKStringBasic& a, const CharT* b) {
        VKStringBasic r(a);
        r.append(b);
        return r;
    }
    friend VKStringBasic operator+(VKStringBasic&& a, const CharT* b) {
        VKStringBasic r(std::move(a));
        r.append(b);
        return r;
    }
    friend VKStringBasic operator+(const CharT* a, const VKStringBasic& b) {
        VKStringBasic r(a);
        r.append(b);
        return r;
    }
    friend VKStringBasic operator+(const VKStringBasic& a, CharT b) {
        VKStringBasic r(a);
        r.append(b);
        return r;
    }
    friend VKStringBasic operator+(VKStringBasic&& a, CharT b) {
        VKStringBasic r(std::move(a));
        r.append(b);
        return r;
    }
    template <string_base::NumberType I>
    friend VKStringBasic operator+(const VKStringBasic&, I) = delete;

    // ---- numbers
    // Reads a decimal number from start like strtoul() (leading blanks and a sign accepted).
    // With endPos: where the digits ended (start when there were none); overflow reads as
    // 4294967295. Without endPos: no digits or overflow raise VKEConvertError.
    uint32_t toUInt(uint32_t start = 0, uint32_t* endPos = nullptr) const {
        uint64_t value;
        bool negative;
        bool overflow;
        size_t n = readAt(start, UINT32_MAX, value, negative, overflow);
        if (endPos != nullptr) {
            *endPos = start + static_cast<uint32_t>(n);
        } else if (n == 0 || overflow) {
            string_base::throwConvertError();
        }
        if (n == 0) return 0;
        if (overflow) return UINT32_MAX;
        uint32_t v = static_cast<uint32_t>(value);
        return negative ? static_cast<uint32_t>(0u - v) : v;
    }
    // Signed variant: overflow reads as INT32_MAX / INT32_MIN with endPos.
    int32_t toInt(uint32_t start = 0, uint32_t* endPos = nullptr) const {
        uint64_t value;
        bool negative;
        bool overflow;
        size_t n = readAt(start, static_cast<uint64_t>(INT32_MAX) + 1, value, negative, overflow);
        if (!overflow && !negative && value > static_cast<uint64_t>(INT32_MAX)) overflow = true;
        if (endPos != nullptr) {
            *endPos = start + static_cast<uint32_t>(n);
        } else if (n == 0 || overflow) {
            string_base::throwConvertError();
        }
        if (n == 0) return 0;
        if (overflow) return negative ? INT32_MIN : INT32_MAX;
        return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                        : static_cast<int32_t>(value);
    }
    static VKStringBasic fromBool(bool value) {
        if constexpr (kNarrow) {
            return VKStringBasic(value ? "True" : "False");
        } else {
            return VKStringBasic(value ? u"True" : u"False");
        }
    }

    // ---- conversions between the widths (the 8-bit "ANSI" side is UTF-8 here)
    Other toOther() const { return Other(*this); }

    static uint32_t lengthOf(const CharT* text) noexcept {
        return checkedLengthNoThrow(std::char_traits<CharT>::length(text));
    }

private:
    template <class, class>
    friend class VKStringBasic;

    struct InlineBuffer {
        Header header;
        CharT chars[kInlineCapacity];
    };
    static_assert(offsetof(InlineBuffer, chars) == sizeof(Header));

    CharT* m_data;
    InlineBuffer m_inline;

    static uint32_t checkedLengthNoThrow(size_t n) noexcept {
        return n >= UINT32_MAX - 1 ? UINT32_MAX - 2 : static_cast<uint32_t>(n);
    }
    static uint32_t checkedLength(size_t n) {
        if (n >= UINT32_MAX - 1) string_base::throwRangeError();
        return static_cast<uint32_t>(n);
    }
    static uint32_t addLengths(uint32_t a, uint32_t b) {
        if (b >= UINT32_MAX - 1 - a) string_base::throwRangeError();
        return a + b;
    }

    Header* header() const noexcept {
        return reinterpret_cast<Header*>(reinterpret_cast<char*>(m_data) - sizeof(Header));
    }
    void initInline() noexcept {
        m_inline.header.length = 0;
        m_inline.header.capacity = kInlineCapacity;
        m_inline.header.refs.store(-1, std::memory_order_relaxed);
        m_inline.chars[0] = CharT();
        m_data = m_inline.chars;
    }
    void setLength(uint32_t n) noexcept {
        header()->length = n;
        m_data[n] = CharT();
    }
    bool aliases(const CharT* p) const noexcept { return p >= m_data && p <= m_data + length(); }
    static CharT* allocate(uint32_t capacity) {
        void* raw = ::operator new(sizeof(Header) + static_cast<size_t>(capacity) * sizeof(CharT));
        Header* h = new (raw) Header;
        h->length = 0;
        h->capacity = capacity;
        h->refs.store(1, std::memory_order_relaxed);
        CharT* chars = reinterpret_cast<CharT*>(static_cast<char*>(raw) + sizeof(Header));
        chars[0] = CharT();
        return chars;
    }
    // Drops this object's hold on a heap buffer; the inline buffer needs nothing.
    void release() noexcept {
        if (isInline()) return;
        Header* h = header();
        if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            h->~Header();
            ::operator delete(static_cast<void*>(h));
        }
    }
    // Expects an inline, empty object.
    void shareFrom(const VKStringBasic& other) noexcept {
        if (other.isInline()) {
            std::memcpy(m_inline.chars, other.m_inline.chars, (other.length() + 1) * sizeof(CharT));
            m_inline.header.length = other.length();
        } else {
            other.header()->refs.fetch_add(1, std::memory_order_relaxed);
            m_data = other.m_data;
        }
    }
    // Expects an inline, empty object; leaves the other one empty.
    void takeFrom(VKStringBasic& other) noexcept {
        if (other.isInline()) {
            shareFrom(other);
        } else {
            m_data = other.m_data;
        }
        other.initInline();
    }
    // Expects an inline, empty object.
    void assignRaw(const CharT* text, uint32_t count) {
        if (count == 0) return;
        reserveFor(count);
        std::memcpy(m_data, text, count * sizeof(CharT));
        setLength(count);
    }
    static uint32_t roundUp(uint32_t needed) {
        uint64_t r = (static_cast<uint64_t>(needed) + Traits::kRounding - 1) / Traits::kRounding *
                     Traits::kRounding;
        if (r > UINT32_MAX) string_base::throwRangeError();
        return static_cast<uint32_t>(r);
    }
    // Makes the buffer private with room for newLength characters plus the terminator,
    // keeping the text. Nothing changes when the allocation fails.
    void reserveFor(uint32_t newLength) {
        Header* h = header();
        uint32_t len = h->length;
        uint32_t needed = (newLength > len ? newLength : len) + 1;
        if (needed == 0) string_base::throwRangeError();
        bool inl = isInline();
        bool shared = !inl && h->refs.load(std::memory_order_acquire) > 1;
        if (!shared && h->capacity >= needed) return;
        if (shared && needed <= kInlineCapacity) {
            CharT* old = m_data;
            std::memcpy(m_inline.chars, old, (len + 1) * sizeof(CharT));
            release();
            m_inline.header.length = len;
            m_data = m_inline.chars;
            return;
        }
        uint32_t cap = roundUp(needed);
        if (!shared) {
            uint64_t grown = static_cast<uint64_t>(h->capacity) + h->capacity / 2;
            if (grown > cap)
                cap = grown > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(grown);
        }
        CharT* fresh = allocate(cap);
        std::memcpy(fresh, m_data, (len + 1) * sizeof(CharT));
        reinterpret_cast<Header*>(reinterpret_cast<char*>(fresh) - sizeof(Header))->length = len;
        release();
        m_data = fresh;
    }
    template <class Src>
    void appendOther(const Src* text, size_t count) {
        if (count == 0) return;
        if constexpr (kNarrow) {
            string_base::appendUtf16AsUtf8(*this, text, count);
        } else {
            string_base::appendUtf8AsUtf16(*this, text, count);
        }
    }
    static int compareUnits(const CharT* a, uint32_t la, const CharT* b, uint32_t lb) noexcept {
        using U = std::make_unsigned_t<CharT>;
        uint32_t n = la < lb ? la : lb;
        for (uint32_t i = 0; i < n; ++i) {
            U x = static_cast<U>(a[i]);
            U y = static_cast<U>(b[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        return la == lb ? 0 : (la < lb ? -1 : 1);
    }
    bool matchAt(uint32_t pos, const CharT* text, uint32_t count,
                 VKCompareMode mode) const noexcept {
        if (mode == VKCompareMode::Exact) {
            return std::memcmp(m_data + pos, text, count * sizeof(CharT)) == 0;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (string_base::mapCase(m_data[pos + i], mode) != string_base::mapCase(text[i], mode))
                return false;
        }
        return true;
    }
    int findIn(const CharT* text, uint32_t count, uint32_t start,
               VKCompareMode mode) const noexcept {
        uint32_t len = length();
        if (start > len || count > len - start) return npos;
        for (uint32_t pos = start; pos + count <= len; ++pos) {
            if (matchAt(pos, text, count, mode)) return static_cast<int>(pos);
        }
        return npos;
    }
    VKStringBasic mapped(VKCompareMode mode) const {
        VKStringBasic r(*this);
        uint32_t len = length();
        for (uint32_t i = 0; i < len; ++i) {
            CharT c = string_base::mapCase(m_data[i], mode);
            if (c != m_data[i]) {
                if (r.m_data == m_data) r.reserveFor(len);
                r.m_data[i] = c;
            }
        }
        return r;
    }
    size_t readAt(uint32_t start, uint64_t limit, uint64_t& value, bool& negative,
                  bool& overflow) const {
        uint32_t len = length();
        if (start > len) string_base::throwRangeError();
        return string_base::readUnsigned(m_data + start, m_data + len, limit, value, negative,
                                         overflow);
    }
};

template <class CharT, class Traits>
bool VKStringBasic<CharT, Traits>::equals(const VKStringBasic& other, VKCompareMode mode) const {
    if (mode == VKCompareMode::Exact) return *this == other;
    if constexpr (kNarrow) {
        if (mode == VKCompareMode::IgnoreCaseLocale) {
            return Other(*this).equals(Other(other), mode);
        }
    }
    return length() == other.length() && matchAt(0, other.m_data, other.length(), mode);
}

extern template class VKStringBasic<char16_t, VKStringTraitsW>;
extern template class VKStringBasic<char, VKStringTraitsA>;

// Interop with the standard library; the 8-bit side is UTF-8.
[[nodiscard]] std::string toUtf8(const VKString& text);
// Strict: raises VKException("UTF8 decoding failed!") for text that is not valid UTF-8.
[[nodiscard]] VKString fromUtf8(std::string_view text);
[[nodiscard]] std::u16string toU16(const VKString& text);
// The 8-bit ("ANSI") conversions: UTF-8 here, lenient (malformed bytes become U+FFFD).
[[nodiscard]] VKStringA toAnsi(const VKString& text);
[[nodiscard]] VKString fromAnsi(std::string_view text);

// Texts from the update server: a server on Windows writes 8-bit text in Windows-1252. Valid
// UTF-8 is taken as UTF-8, anything else as Windows-1252. Only displayed texts and local paths
// are converted; names that go back to the server keep their original bytes.
[[nodiscard]] bool isValidUtf8(std::string_view text);
[[nodiscard]] VKString fromServerText(std::string_view text);
[[nodiscard]] std::string serverTextToUtf8(std::string_view text);
// Windows-1252 bytes as UTF-16 (the five undefined bytes map to the C1 controls, as Windows does).
[[nodiscard]] VKString fromWindows1252(std::string_view text);

// Case-insensitive (simple Unicode case folding) upper-case copy, for names.
[[nodiscard]] VKString toUpperCase(const VKString& text);
[[nodiscard]] VKString toLowerCase(const VKString& text);

// Writes the text as UTF-8 (test output, diagnostics).
std::ostream& operator<<(std::ostream& out, const VKString& text);
std::ostream& operator<<(std::ostream& out, const VKStringA& text);

}  // namespace vks

template <class CharT, class Traits>
struct std::hash<vks::VKStringBasic<CharT, Traits>> {
    size_t operator()(const vks::VKStringBasic<CharT, Traits>& s) const noexcept {
        return std::hash<std::basic_string_view<CharT>>()(s.view());
    }
};
