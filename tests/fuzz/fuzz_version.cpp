// Version parsing with arbitrary text: never raises, and a parsed version's text parses back
// to the same numbers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/vkversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    VKString text(bytes);
    VKVersion v(1, 1, 1, 1);
    bool ok = v.fromText(text);
    if (!ok && v.isValid()) std::abort();
    if (ok && text.isEmpty()) std::abort();

    for (uint32_t n = 0; n <= 5; ++n) {
        VKString t = v.toText(n);
        VKVersion back(t);
        if (n >= 4 && !(back == v)) std::abort();
        if (back.greater(v)) std::abort();  // fewer components never make it larger
    }
    VKVersion other(VKString(bytes.substr(size / 2)));
    if (v.less(other) && v.greater(other)) std::abort();
    if ((v == other) != (!v.less(other) && !v.greater(other))) std::abort();
    (void)vks::format(u"%1", v);
    return 0;
}
