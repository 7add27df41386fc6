#pragma once
// The placeholder formatter vks::format and its argument types. Included through
// base/vkstring.h only.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/internal/vkstringbasic.h"

namespace vks {

// Anything that can fill a placeholder of vks::format.
class IFormatableBasic {
public:
    virtual ~IFormatableBasic() = default;
    // The text that replaces the placeholder.
    virtual VKString toString() const = 0;
    // Appends that text; types that can skip the temporary string override it.
    virtual void appendTo(VKString& out) const { out.append(toString()); }
};

// A number and its printf conversion (see kinds below).
class FmtNumberBasic : public IFormatableBasic {
public:
    enum Kind : int32_t {
        kSigned32 = 0,
        kUnsigned32 = 1,
        kSignedLong = 2,
        kUnsignedLong = 3,
        kSigned64 = 4,
        kUnsigned64 = 5,
        kFloat = 6,
        kDouble = 7,
        kLongDouble = 8,
    };

    FmtNumberBasic(int value, bool hex = false, bool plus = false, bool left = false,
                   int32_t width = 0, int32_t precision = 1)
        : FmtNumberBasic(static_cast<uint64_t>(static_cast<uint32_t>(value)), kSigned32, hex, plus,
                         left, width, precision) {}
    FmtNumberBasic(unsigned value, bool hex = false, bool plus = false, bool left = false,
                   int32_t width = 0, int32_t precision = 1)
        : FmtNumberBasic(static_cast<uint64_t>(value), kUnsigned32, hex, plus, left, width,
                         precision) {}
    FmtNumberBasic(long value, bool hex = false, bool plus = false, bool left = false,
                   int32_t width = 0, int32_t precision = 1)
        : FmtNumberBasic(static_cast<uint64_t>(value), kSignedLong, hex, plus, left, width,
                         precision) {}
    FmtNumberBasic(unsigned long value, bool hex = false, bool plus = false, bool left = false,
                   int32_t width = 0, int32_t precision = 1)
        : FmtNumberBasic(static_cast<uint64_t>(value), kUnsignedLong, hex, plus, left, width,
                         precision) {}
    FmtNumberBasic(long long value, bool hex = false, bool plus = false, bool left = false,
                   int32_t width = 0, int32_t precision = 1)
        : FmtNumberBasic(static_cast<uint64_t>(value), kSigned64, hex, plus, left, width,
                         precision) {}
    FmtNumberBasic(unsigned long long value, bool hex = false, bool plus = false, bool left = false,
                   int32_t width = 0, int32_t precision = 1)
        : FmtNumberBasic(static_cast<uint64_t>(value), kUnsigned64, hex, plus, left, width,
                         precision) {}
    FmtNumberBasic(float value, bool plus = false, bool left = false, int32_t width = 0,
                   int32_t precision = 1)
        : FmtNumberBasic(0, kFloat, false, plus, left, width, precision) {
        m_real = value;
    }
    FmtNumberBasic(double value, bool plus = false, bool left = false, int32_t width = 0,
                   int32_t precision = 1)
        : FmtNumberBasic(0, kDouble, false, plus, left, width, precision) {
        m_real = value;
    }
    FmtNumberBasic(long double value, bool plus = false, bool left = false, int32_t width = 0,
                   int32_t precision = 1)
        : FmtNumberBasic(0, kLongDouble, false, plus, left, width, precision) {
        m_real = value;
    }
    // Every field given; value holds the bits of an integer kind (the low 32 bits for the
    // 32-bit kinds). Kinds outside 0..8 produce an empty text.
    FmtNumberBasic(uint64_t value, int32_t kind, bool hex, bool plus, bool left, int32_t width,
                   int32_t precision)
        : m_value(value),
          m_kind(kind),
          m_hex(hex),
          m_plus(plus),
          m_left(left),
          m_width(width),
          m_precision(precision) {}

    // The printf conversion this number is formatted with, e.g. "%.1lX".
    std::string conversion() const;
    VKString toString() const override;
    void appendTo(VKString& out) const override;

    uint64_t value() const noexcept { return m_value; }
    int32_t kind() const noexcept { return m_kind; }

private:
    uint64_t m_value;
    int32_t m_kind;
    bool m_hex;
    bool m_plus;
    bool m_left;
    int32_t m_width;
    int32_t m_precision;
    long double m_real = 0;
};

namespace format_base {

// A copy of a string that fills a placeholder.
class FormatableArgBasic : public IFormatableBasic {
public:
    explicit FormatableArgBasic(VKString text) noexcept : m_text(std::move(text)) {}
    VKString toString() const override { return m_text; }
    void appendTo(VKString& out) const override { out.append(m_text); }
    const VKString& text() const noexcept { return m_text; }

private:
    VKString m_text;
};

// A VKString argument during one vks::format call, which it outlives: no copy is needed.
class FormatableRefArg : public IFormatableBasic {
public:
    explicit FormatableRefArg(const VKString& text) noexcept : m_text(&text) {}
    VKString toString() const override { return *m_text; }
    void appendTo(VKString& out) const override { out.append(*m_text); }

private:
    const VKString* m_text;
};

template <class T>
inline constexpr bool isNarrowText =
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> || std::is_same_v<T, VKStringA> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
template <class T>
inline constexpr bool isWideText =
    std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*> ||
    std::is_same_v<T, std::u16string> || std::is_same_v<T, std::u16string_view>;

// Holds what a format argument turns into for the duration of one vks::format call.
template <class T>
class ArgHolder {
    using D = std::decay_t<const T&>;
    static constexpr bool kFormatable = std::is_base_of_v<IFormatableBasic, D>;
    static constexpr bool kNumber = string_base::NumberType<D> || std::is_floating_point_v<D> ||
                                    std::is_enum_v<D> || std::is_same_v<D, bool>;

public:
    explicit ArgHolder(const T& v) : m_value(convert(v)) {}
    const IFormatableBasic* get() const noexcept {
        if constexpr (kFormatable) {
            return m_value;
        } else {
            return &m_value;
        }
    }

private:
    static constexpr bool kString = std::is_same_v<D, VKString>;
    using Stored = std::conditional_t<
        kFormatable, const IFormatableBasic*,
        std::conditional_t<kNumber, FmtNumberBasic,
                           std::conditional_t<kString, FormatableRefArg, FormatableArgBasic>>>;

    static Stored convert(const T& v) {
        if constexpr (kFormatable) {
            return &v;
        } else if constexpr (std::is_enum_v<D>) {
            return FmtNumberBasic(static_cast<std::underlying_type_t<D>>(v));
        } else if constexpr (std::is_same_v<D, bool>) {
            return FmtNumberBasic(static_cast<int>(v));
        } else if constexpr (std::is_same_v<D, short> || std::is_same_v<D, unsigned short>) {
            return FmtNumberBasic(static_cast<int>(v));
        } else if constexpr (std::is_same_v<D, signed char> || std::is_same_v<D, unsigned char>) {
            return FmtNumberBasic(static_cast<int>(v));
        } else if constexpr (kNumber) {
            return FmtNumberBasic(v);
        } else if constexpr (kString) {
            return FormatableRefArg(v);
        } else if constexpr (std::is_same_v<D, char16_t>) {
            return FormatableArgBasic(VKString(v));
        } else if constexpr (std::is_same_v<D, char>) {
            return FormatableArgBasic(VKString(std::string_view(&v, 1)));
        } else if constexpr (isWideText<D>) {
            if constexpr (std::is_pointer_v<D>) {
                return FormatableArgBasic(VKString(v));
            } else {
                return FormatableArgBasic(VKString(std::u16string_view(v)));
            }
        } else if constexpr (isNarrowText<D>) {
            if constexpr (std::is_array_v<T>) {
                return FormatableArgBasic(fromAnsi(std::string_view(v)));
            } else if constexpr (std::is_pointer_v<D>) {
                const char* text = v;
                return FormatableArgBasic(text != nullptr ? fromAnsi(text) : VKString());
            } else {
                return FormatableArgBasic(fromAnsi(std::string_view(v.data(), v.size())));
            }
        } else {
            static_assert(sizeof(D) == 0, "vks::format: unsupported argument type");
        }
    }

    Stored m_value;
};

template <class... H>
VKString formatHeld(const VKString& format, const H&... held);

}  // namespace format_base

// Replaces %1..%n in the format by the texts of the arguments: placeholders may repeat and
// come in any order; %10 is the tenth argument; a placeholder without its argument stays as
// it is; two percent signs give one.
VKString formatList(const VKString& format, const IFormatableBasic* const* args, size_t count);
VKString format(const VKString& format, const std::vector<const IFormatableBasic*>& args);

// Each argument becomes an IFormatableBasic on the fly: VKString (copied), numbers
// (FmtNumberBasic of their kind), 8-bit text (UTF-8), 16-bit text, single characters,
// and anything that is an IFormatableBasic itself (VKVersion, FmtNumberBasic, ...).
template <class... Args>
VKString format(const VKString& fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return formatList(fmt, nullptr, 0);
    } else {
        return format_base::formatHeld(fmt, format_base::ArgHolder<Args>(args)...);
    }
}

namespace format_base {
template <class... H>
VKString formatHeld(const VKString& fmt, const H&... held) {
    const IFormatableBasic* ptrs[] = {held.get()...};
    return formatList(fmt, ptrs, sizeof...(H));
}
}  // namespace format_base

}  // namespace vks
