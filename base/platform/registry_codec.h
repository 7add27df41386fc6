#pragma once
// The registry store's byte formats, apart from its file input and output: pure functions
// over names and file contents, so that they can be tested and fuzzed on their own.
//
// Escaping keeps every name a single safe file name: "%" and "/" become "%25" and "%2F", and a
// leading "." or "@" becomes "%2E" or "%40" (so ".." can never step out of a key).
//
// A value file is one header line, the payload and a closing newline:
//   "vksreg1 <TYPE> <payload bytes>\n" <payload> "\n"
// TYPE is REG_SZ (payload: the text in UTF-8, zero characters kept as zero bytes) or
// REG_DWORD (payload: the number in decimal). A file that does not match this exactly is
// damaged and reads as kRegistryCorrupt.
//
// Results are the system's error codes (0 = success).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vks::regstore {

enum : int {
    kOk = 0,
    kNotFound = 2,             // ERROR_FILE_NOT_FOUND: key or value missing
    kAccessDenied = 5,         // ERROR_ACCESS_DENIED
    kInvalidParameter = 87,    // ERROR_INVALID_PARAMETER: bad name or path
    kOpenFailed = 110,         // ERROR_OPEN_FAILED: no key open
    kDirNotEmpty = 145,        // ERROR_DIR_NOT_EMPTY: key still has subkeys
    kNameTooLong = 206,        // ERROR_FILENAME_EXCED_RANGE
    kRegistryCorrupt = 1015,   // ERROR_REGISTRY_CORRUPT: damaged value file or tree
    kRegistryIoFailed = 1016,  // ERROR_REGISTRY_IO_FAILED: other I/O failure
    kKeyDeleted = 1018,        // ERROR_KEY_DELETED: the open key was deleted
    kDatatypeMismatch = 1629,  // ERROR_DATATYPE_MISMATCH
};

// The longest file name the store writes (a value's file adds "@" to its escaped name).
inline constexpr size_t kMaxFileName = 255;

enum class ValueType : uint32_t { String = 1, DWord = 4 };

struct Value {
    ValueType type = ValueType::String;
    std::string text;    // String: UTF-8
    uint32_t dword = 0;  // DWord

    bool operator==(const Value&) const = default;
};

// Encodes a value as the file contents described above, and decodes them (kRegistryCorrupt
// for anything damaged, including a String payload that is not valid UTF-8). `out` is left
// as it was on failure.
[[nodiscard]] std::string encodeValue(const Value& value);
[[nodiscard]] int decodeValue(std::string_view file, Value& out);

// Escaping of one key or value name into a file name, and back.
[[nodiscard]] std::string escapeName(std::string_view name);
[[nodiscard]] std::string unescapeName(std::string_view fileName);

// Whether a name may be stored: no zero character; a key name also not empty and without a
// backslash; its file name no longer than kMaxFileName (kNameTooLong).
[[nodiscard]] int checkName(std::string_view name, bool isValue);

// Splits a backslash-separated key path into names. A single trailing backslash is allowed;
// empty names elsewhere, or names with a zero character, are kInvalidParameter.
[[nodiscard]] int splitKeyPath(std::string_view path, std::vector<std::string>& out);

}  // namespace vks::regstore
