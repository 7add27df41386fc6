#pragma once
// The base library's one UTF-8 decoder. Strict: a sequence names a character only in its
// shortest form, never a surrogate and never beyond U+10FFFF; anything else is malformed, and
// each caller decides what a malformed byte becomes (an error, U+FFFD, a byte kept apart).

#include <cstddef>
#include <string_view>

namespace vks::utf8 {

// Decodes the character at the start of `text` (which must not be empty) into `cp`. Returns
// the number of bytes it takes, or 0 when the first byte starts no well-formed sequence (a
// stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF, or a
// sequence cut short by the end of the text).
[[nodiscard]] inline size_t decode(std::string_view text, char32_t& cp) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    size_t length;
    char32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (next & 0x3Fu);
    }
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// Whether the whole text is well-formed UTF-8.
[[nodiscard]] inline bool isValid(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const size_t used = decode(text.substr(i), cp);
        if (used == 0) return false;
        i += used;
    }
    return true;
}

}  // namespace vks::utf8
