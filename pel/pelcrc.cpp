// Reflected CRC-32 (polynomial 0xEDB88320): carry-less multiplication folding where the CPU
// has it (chosen once at run time), else slicing by eight over tables built once.
#include <array>
#include <cstring>

#include "pel/internal/update.h"
#include "pel/pel.h"

namespace {

struct CrcTables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
};

const CrcTables& tables() {
    static const CrcTables tab;
    return tab;
}

}  // namespace

namespace pel {

uint32_t crc32Table(uint32_t crc, const void* data, size_t length) {
    if (!data) return crc;
    const auto& t = tables().t;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    while (length >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace pel

extern "C" uint32_t PelCrc32(uint32_t crc, const void* data, size_t length) {
    static const bool folding = pel::crc32FoldingAvailable();
    if (!data) return crc;
    // Short pieces are not worth the set-up of the folding loop.
    if (folding && length >= 64) return pel::crc32Folding(crc, data, length);
    return pel::crc32Table(crc, data, length);
}
