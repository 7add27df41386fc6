// The frame scanner over arbitrary receive buffers: every frame it reports lies inside the
// buffer, starts and ends with the frame bytes, has a version the receiver accepts, and carries
// the checksum stored in its header, summed here byte by byte apart from the library's own sum.
// Its header fields are the bytes at their offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pel/internal/frame.h"

namespace {

uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Bytes 1..22 and from 27 up to the end byte.
uint32_t plainSum(const uint8_t* frame, size_t total) {
    uint32_t sum = 0;
    for (size_t i = 1; i <= 22; ++i) sum += frame[i];
    for (size_t i = 27; i + 1 < total; ++i) sum += frame[i];
    return sum;
}

}  // namespace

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
        const uint8_t* f = data + at;
        if (f[0] != 0x01 || f[r.size - 1] != 0x03) abort();
        const uint32_t version = le(f + 1, 2);
        if (version != 1 && version != 2) abort();
        if (le(f + 23, 4) != plainSum(f, r.size)) abort();
        if (pel::frameChecksum(f, r.size) != le(f + 23, 4)) abort();
        if (le(f + 27, 4) + 32u != r.size) abort();
        if (r.info.version != version || r.info.channel != le(f + 3, 2) ||
            r.info.id != le(f + 5, 2) || r.info.flags != f[10] || r.info.code != le(f + 15, 4) ||
            r.info.param != le(f + 19, 4))
            abort();
        if (r.info.payload != f + 31 || r.info.length + 32 != r.size) abort();
        pos = at + r.size;
    }
    return 0;
}
