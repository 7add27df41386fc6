#pragma once
// The exception family of the base library. Included through base/vkstring.h only.

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "base/internal/vkstringbasic.h"

namespace vks {

// printf-style formatting into an 8-bit string. The buffer is sized from the format first;
// output that does not fit is formatted again into a buffer of the reported size.
// A failing formatting call (encoding error) yields an empty string.
VKStringA formatPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VKStringA formatPrintfV(const char* format, va_list args);
// Wide variant with the conventions of the system's wide printf: %s and %ls take a
// const char16_t*, %S and %hs a const char*, %c a char16_t, %C and %hc a char.
// %n writes nothing.
VKString formatPrintf(const char16_t* format, ...);
VKString formatPrintfV(const char16_t* format, va_list args);

namespace format_base {
// The buffer size the formatter reserves for a format and its arguments: one character per
// literal character, the width and precision values, 16 per integer conversion (24 with l/L),
// 48 per floating-point conversion (312 with l/L), 8 per character, the length of each
// string argument; '*' values come from the arguments.
uint32_t printfSizeEstimate(const char* format, va_list args);
uint32_t printfSizeEstimate(const char16_t* format, va_list args);

// Turns an argument of VKException's printf-style constructor into something varargs can
// carry: strings become their zero-terminated 8-bit text.
template <class T>
class PrintfArg {
    using D = std::decay_t<const T&>;

public:
    explicit PrintfArg(const T& v) : m_value(v) {}
    auto value() const {
        if constexpr (std::is_same_v<D, VKStringA> || std::is_same_v<D, std::string>) {
            return m_value.c_str();
        } else {
            return m_value;
        }
    }

private:
    static_assert(std::is_arithmetic_v<D> || std::is_enum_v<D> || std::is_pointer_v<D> ||
                      std::is_same_v<D, VKStringA> || std::is_same_v<D, std::string>,
                  "VKException format arguments must be numbers, pointers or strings");
    std::conditional_t<std::is_pointer_v<D> || std::is_arithmetic_v<D> || std::is_enum_v<D>, D,
                       const D&>
        m_value;
};
template <>
class PrintfArg<VKString> {
public:
    explicit PrintfArg(const VKString& v) : m_text(toUtf8(v)) {}
    const char* value() const { return m_text.c_str(); }

private:
    std::string m_text;
};

template <class... H>
VKStringA formatHeld(const char* format, const H&... held) {
    return formatPrintf(format, held.value()...);
}
}  // namespace format_base

// General failure; carries an 8-bit message that what() returns.
class VKException : public std::exception {
public:
    // The message as it stands (never read as a format).
    explicit VKException(const char* message) : m_message(message) {}
    explicit VKException(const VKStringA& message) noexcept : m_message(message) {}
    explicit VKException(const std::string& message) : m_message(message) {}
    // printf-style: VKException("Cannot open %s (%d)", name, code). VKString and VKStringA
    // arguments are passed as their 8-bit text for %s.
    template <class... A>
    requires(sizeof...(A) > 0) VKException(const char* format, const A&... args)
        : m_message(format_base::formatHeld(format, format_base::PrintfArg<A>(args)...)) {}

    VKException(const VKException&) noexcept = default;
    VKException& operator=(const VKException&) noexcept = default;
    ~VKException() override;

    const char* what() const noexcept override { return m_message.c_str(); }
    const VKStringA& message() const noexcept { return m_message; }

private:
    VKStringA m_message;
};

// A synchronisation-object or thread call failed; carries the system's text for the error
// code (an errno value on this platform).
class VKESyncObject : public VKException {
public:
    explicit VKESyncObject(uint32_t errorCode);
    uint32_t errorCode() const noexcept { return m_errorCode; }

private:
    uint32_t m_errorCode;
};
class VKESyncObjectAccessDenied : public VKESyncObject {
public:
    using VKESyncObject::VKESyncObject;
};
class VKESyncObjectInvalidHandle : public VKESyncObject {
public:
    using VKESyncObject::VKESyncObject;
};
class VKESyncObjectAlreadyExists : public VKESyncObject {
public:
    using VKESyncObject::VKESyncObject;
};

// "Failed to write %u bytes!"
class VKEWriteError : public VKException {
public:
    explicit VKEWriteError(uint32_t bytes);
};

// "invalid string position"
class VKERangeError : public VKException {
public:
    VKERangeError();
};

// "invalid argument in string"
class VKEConvertError : public VKException {
public:
    VKEConvertError();
};

// The system's message text for an error code (errno here), in 8 bits.
VKStringA systemMessageText(uint32_t errorCode);

// Raises the VKESyncObject kind that matches the error code; 0 raises nothing.
// EACCES/EPERM: access denied, EBADF: invalid handle, EEXIST: already exists.
void throwSyncObjectError(uint32_t errorCode);

}  // namespace vks
