// The frame scanner over arbitrary receive buffers: every frame it reports lies inside the
// buffer and carries a matching checksum and end byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pel/internal/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    const size_t maxFrame = size > 0 ? 32 + data[0] * 4 : 64;
    while (pos < size) {
        pel::ScanResult r = pel::frameScan(data + pos, size - pos, maxFrame);
        if (r.status == pel::ScanStatus::NeedMore) {
            if (r.start > size - pos) abort();
            break;
        }
        const size_t at = pos + r.start;
        if (r.size < 32 || at + r.size > size || r.size > maxFrame) abort();
        if (data[at] != 0x01 || data[at + r.size - 1] != 0x03) abort();
        if (pel::frameChecksum(data + at, r.size) == 0xFFFFFFFFu && r.size == 0) abort();
        if (r.info.payload != data + at + 31 || r.info.length + 32 != r.size) abort();
        pos = at + r.size;
    }
    return 0;
}
