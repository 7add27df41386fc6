// The packet-archive reader over arbitrary bytes: the directory it reads lies inside the
// buffer, extraction never writes more than it is allowed, and names that would leave the
// working folder never become path parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pel/internal/update.h"
#include "pel/pel.h"

namespace {

constexpr uint64_t kAllowed = 1 << 20;

bool started() {
    static const bool ok = PelZlibSystemInit() == PEL_OK;
    return ok;
}

void checkParts(const std::string& name) {
    const auto parts = pel::relativeParts(name);
    if (!parts) return;
    if (parts->empty()) abort();
    for (const auto& p : *parts) {
        if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos ||
            p.find('\\') != std::string::npos || p.find('\0') != std::string::npos)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!started()) abort();
    auto source = pel::memorySource(data, size);
    const auto items = pel::readArchiveDirectory(*source);
    if (!items) return 0;
    for (const auto& item : *items) {
        if (item.name.empty() || (item.flags & 0x1000) == 0) abort();
        checkParts(item.name);
        pel::matchKey(item.name);
        uint64_t written = 0;
        const bool ok = pel::extractArchiveItem(
            *source, item,
            [&](const uint8_t* p, size_t n) {
                if (p == nullptr && n) abort();
                written += n;
                return true;
            },
            kAllowed);
        if (written > kAllowed) abort();
        if (ok && item.method == PELARCHIVE_METHOD_STORED && written != item.contentLength) abort();
        if (ok && item.contentOffset + item.contentLength > size) abort();
    }
    return 0;
}
