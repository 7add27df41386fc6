#pragma once
// Case-insensitive name comparison for registry keys and values: simple Unicode case folding
// over UTF-8 names.

#include <string>
#include <string_view>

namespace vks::regstore {

// The simple case folding of one code point (itself when it has none).
char32_t foldCodePoint(char32_t c);

// The folded code points of a UTF-8 name; bytes that are not valid UTF-8 are kept distinct.
[[nodiscard]] std::u32string foldUtf8(std::string_view text);

// True when both UTF-8 names are equal after simple case folding.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vks::regstore
