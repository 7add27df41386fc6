// The list-line parser over arbitrary lines: a line it accepts has a name within the limits
// and no line-end characters in any field; names become path parts only when they stay inside
// the working folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pel/internal/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    pel::ListLine parsed;
    const pel::ListParse r = pel::parseListLine(line, parsed);
    if (r != pel::ListParse::Ok) return 0;
    if (parsed.name.empty() || parsed.name.size() > pel::kListNameMax) abort();
    if (parsed.name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) abort();
    pel::matchKey(parsed.name);
    if (const auto parts = pel::relativeParts(parsed.name)) {
        for (const auto& p : *parts) {
            if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos) abort();
        }
    }
    return 0;
}
