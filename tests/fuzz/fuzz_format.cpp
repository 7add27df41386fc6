// Placeholder formatting, number reading and text conversion with arbitrary input.
// The first byte chooses how the rest is split into a format and up to three arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/vkstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = data[0] % (input.size() + 1);
    std::string_view formatBytes = input.substr(0, cut);
    std::string_view argBytes = input.substr(cut);

    VKString format(formatBytes);  // lenient: never fails
    VKString a(argBytes.substr(0, argBytes.size() / 2));
    VKString b(argBytes.substr(argBytes.size() / 2));

    VKString out = vks::format(format, a, b, static_cast<int>(size));
    if (format.find(u'%') == -1 && out != format) std::abort();
    VKString none = vks::format(format);
    if (none.length() > format.length()) std::abort();  // only "%%" shrinks, nothing grows
    (void)out.length();

    // Numbers never raise with an end report, and the end lies inside the text.
    for (uint32_t start = 0; start <= format.length() && start < 8; ++start) {
        uint32_t end = 0;
        (void)format.toUInt(start, &end);
        if (end > format.length()) std::abort();
        (void)format.toInt(start, &end);
        if (end > format.length()) std::abort();
        try {
            (void)format.toUInt(start);
        } catch (const VKEConvertError&) {
        }
    }

    // Strict UTF-8 decoding either fails with its exception or round-trips exactly.
    try {
        VKString decoded = vks::fromUtf8(input);
        if (vks::toUtf8(decoded) != input) std::abort();
    } catch (const VKException& e) {
        if (std::string_view(e.what()) != "UTF8 decoding failed!") std::abort();
    }

    // Searching and replacing with the argument as pattern.
    VKString copy = format;
    if (!a.isEmpty()) {
        uint32_t n = copy.replace(a, b, 0, true, VKCompareMode::IgnoreCaseLocale);
        if (n == 0 && copy != format) std::abort();
    }
    (void)format.findLastOf(a);
    (void)format.equals(a, VKCompareMode::IgnoreCase);

    // A number with fields from the input.
    if (size >= 12) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | data[1 + i];
        FmtNumberBasic n(bits, data[9] % 10, (data[10] & 1) != 0, (data[10] & 2) != 0,
                         (data[10] & 4) != 0, data[11] % 40, (data[11] >> 4) % 12);
        (void)n.toString();
    }
    return 0;
}
