// CRC-32 by folding with carry-less multiplication (PCLMULQDQ): four 128-bit lanes are folded
// 64 bytes at a time (or four 512-bit ones 256 bytes at a time where VPCLMULQDQ exists), then
// reduced to 32 bits with a Barrett reduction. Each routine is compiled for the instructions
// it needs only; the caller asks crc32FoldingAvailable() first.
#include <cstddef>
#include <cstdint>

#include "pel/internal/update.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace pel {

namespace {

// Folding constants of the reflected polynomial 0xEDB88320: x^(4*128+32), x^(4*128-32),
// x^(128+32), x^(128-32), x^64, and the polynomial with its Barrett constant.
alignas(16) const uint64_t kFold4[2] = {0x0154442bd4ull, 0x01c6e41596ull};
// Element 0 multiplies the low quadword of the accumulator and element 1 the high one, so the
// order within a pair matters. _mm_load_si128 needs the 16-byte alignment and faults without it.
alignas(16) const uint64_t kFold1[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) const uint64_t kFold64[2] = {0x0163cd6124ull, 0x0000000000ull};
alignas(16) const uint64_t kBarrett[2] = {0x01db710641ull, 0x01f7011641ull};

// Folds 16-byte blocks into the 128-bit accumulator, then reduces it to the CRC register.
// len is a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t finish128(__m128i x1, const uint8_t* buf,
                                                            size_t len) {
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    while (len >= 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
        // In the reflected layout the low quadword holds the earlier bytes, so it has to travel 64
        // bits further than the high one and takes the other constant. XORing both products with y
        // moves the old 128 bits onto the next block.
        const __m128i lo = _mm_clmulepi64_si128(x1, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, y), lo);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64.
    __m128i x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    // The 0x10 product took the low quadword times the second constant. Adding it to the old high
    // quadword, now shifted down, leaves at most 96 significant bits.
    x1 = _mm_xor_si128(x1, x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    // The masked low 32 bits times the second constant estimate the quotient; that estimate times
    // the polynomial, the first constant, is XORed away. The remainder ends up in 32-bit element
    // 1, hence the extract.
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// len >= 64 and a multiple of 16; crc is the running (inverted) register.
__attribute__((target("pclmul,sse4.1"))) uint32_t foldBlocks(const uint8_t* buf, size_t len,
                                                             uint32_t crc) {
    // The first 64 bytes are loaded without a test and taken off len, which would wrap round for a
    // shorter input.
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    // The old register is XORed into the first four message bytes, the same as starting a bytewise
    // CRC from it. _mm_cvtsi32_si128 clears the other 96 bits.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
    buf += 64;
    len -= 64;

    // Each lane jumps 512 bits, onto the block 64 bytes later, and none depends on another. With
    // len 112 at entry, 48 bytes remain here, the loop is skipped and finish128 takes three
    // blocks.
    while (len >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        const __m128i y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
        const __m128i y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
        const __m128i y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
        buf += 64;
        len -= 64;
    }

    // Four lanes into one.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    // x1 holds the oldest data, so it is moved 128 bits onto x2, the result onto x3 and then onto
    // x4. Another order would give a different CRC.
    for (const __m128i& lane : {x2, x3, x4}) {
        const __m128i lo = _mm_clmulepi64_si128(x1, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, lane), lo);
    }
    return finish128(x1, buf, len);
}

// The same with 512-bit registers (VPCLMULQDQ): four of them, 256 bytes per round.
// Constants x^(D+32), x^(D-32) for the fold distances D of 2048, 512, 384 and 256 bits.
alignas(16) const uint64_t kFold2048[2] = {0x011542778aull, 0x01322d1430ull};
alignas(16) const uint64_t kFold384[2] = {0x003db1ecdcull, 0x0174359406ull};
alignas(16) const uint64_t kFold256[2] = {0x00f1da05aaull, 0x015a546366ull};

#define PEL_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// The products stay within their 128-bit lanes, so all four lanes move by the one distance k
// stands for.
PEL_WIDE_TARGET inline __m512i fold512(__m512i x, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                            _mm512_clmulepi64_epi128(x, k, 0x11));
}

// _mm512_set_epi64 takes its arguments from the highest element down, so k[1] comes first to leave
// k[0] in the low half of each lane.
PEL_WIDE_TARGET inline __m512i broadcast(const uint64_t* k) {
    return _mm512_set_epi64(static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                            static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                            static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                            static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

PEL_WIDE_TARGET inline __m128i fold128(__m128i x, const uint64_t* k) {
    const __m128i kk = _mm_load_si128(reinterpret_cast<const __m128i*>(k));
    return _mm_xor_si128(_mm_clmulepi64_si128(x, kk, 0x00), _mm_clmulepi64_si128(x, kk, 0x11));
}

// len >= 256 and a multiple of 16.
PEL_WIDE_TARGET uint32_t foldBlocksWide(const uint8_t* buf, size_t len, uint32_t crc) {
    __m512i z0 = _mm512_loadu_si512(buf + 0x00);
    __m512i z1 = _mm512_loadu_si512(buf + 0x40);
    __m512i z2 = _mm512_loadu_si512(buf + 0x80);
    __m512i z3 = _mm512_loadu_si512(buf + 0xC0);
    // The crc is the last argument and so lands in the lowest element, over the first four message
    // bytes.
    z0 = _mm512_xor_si512(
        z0, _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc)));
    buf += 256;
    len -= 256;
    const __m512i k2048 = broadcast(kFold2048);
    while (len >= 256) {
        z0 = _mm512_xor_si512(fold512(z0, k2048), _mm512_loadu_si512(buf + 0x00));
        z1 = _mm512_xor_si512(fold512(z1, k2048), _mm512_loadu_si512(buf + 0x40));
        z2 = _mm512_xor_si512(fold512(z2, k2048), _mm512_loadu_si512(buf + 0x80));
        z3 = _mm512_xor_si512(fold512(z3, k2048), _mm512_loadu_si512(buf + 0xC0));
        buf += 256;
        len -= 256;
    }
    // z0 is the oldest register and moves 64 bytes at each step, so z1, z2 and z3 are merged in
    // that order. The same constants then serve single blocks: a len of 432 leaves 176 after the
    // first load, two rounds here, and 48 bytes for finish128.
    const __m512i k512 = broadcast(kFold4);
    z0 = _mm512_xor_si512(fold512(z0, k512), z1);
    z0 = _mm512_xor_si512(fold512(z0, k512), z2);
    z0 = _mm512_xor_si512(fold512(z0, k512), z3);
    while (len >= 64) {
        z0 = _mm512_xor_si512(fold512(z0, k512), _mm512_loadu_si512(buf));
        buf += 64;
        len -= 64;
    }
    // The four 128-bit lanes of one register into one.
    alignas(64) __m128i lane[4];
    _mm512_store_si512(lane, z0);
    // lane[3] is the newest data and stays put. The others are brought up to it by their distance:
    // lane[0] by 384 bits, lane[1] by 256 and lane[2] by 128.
    __m128i x = lane[3];
    x = _mm_xor_si128(x, fold128(lane[0], kFold384));
    x = _mm_xor_si128(x, fold128(lane[1], kFold256));
    x = _mm_xor_si128(x, fold128(lane[2], kFold1));
    return finish128(x, buf, len);
}

bool wideAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

}  // namespace

bool crc32FoldingAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

uint32_t crc32Folding(uint32_t crc, const void* data, size_t length) {
    static const bool wide = wideAvailable();
    const auto* p = static_cast<const uint8_t*>(data);
    if (length < 64) return crc32Table(crc, p, length);
    const size_t bulk = length & ~static_cast<size_t>(15);
    const uint32_t reg =
        wide && bulk >= 256 ? foldBlocksWide(p, bulk, ~crc) : foldBlocks(p, bulk, ~crc);
    // The fold routines work on the inverted register, while crc32Table inverts on entry and again
    // on exit. Passing ~reg hands over an ordinary CRC, and an empty tail returns it unchanged.
    return crc32Table(~reg, p + bulk, length - bulk);
}

// Gives the same result as crc32Folding but stays on the 128-bit routine. The CPU still needs
// PCLMULQDQ and SSE4.1 for 64 bytes or more.
uint32_t crc32Folding128(uint32_t crc, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (length < 64) return crc32Table(crc, p, length);
    const size_t bulk = length & ~static_cast<size_t>(15);
    return crc32Table(~foldBlocks(p, bulk, ~crc), p + bulk, length - bulk);
}

bool crc32FoldingWideAvailable() { return wideAvailable(); }

}  // namespace pel

#else

namespace pel {
// On other processors the answer is no, so PelCrc32 keeps to the tables; the folding entry points
// still work, by the same route.
bool crc32FoldingAvailable() { return false; }
bool crc32FoldingWideAvailable() { return false; }
uint32_t crc32Folding(uint32_t crc, const void* data, size_t length) {
    return crc32Table(crc, data, length);
}
uint32_t crc32Folding128(uint32_t crc, const void* data, size_t length) {
    return crc32Table(crc, data, length);
}
}  // namespace pel

#endif
