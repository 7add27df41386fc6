#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "pel/internal/bytes.h"
#include "pel/internal/frame.h"

namespace pel {

// With SSE2 sixty-four at a time (the sum of absolute differences against zero
// adds eight bytes into a 64-bit lane); otherwise eight at a time, byte lanes widened to 16-bit
// lanes before adding. Every block answer is summed once on arrival.
uint64_t byteSum(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
#if defined(__SSE2__)
    if (n >= 64) {
        const __m128i zero = _mm_setzero_si128();
        __m128i a = zero, b = zero, c = zero, d = zero;
        for (; n >= 64; p += 64, n -= 64) {
            a = _mm_add_epi64(
                a, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
            b = _mm_add_epi64(
                b, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero));
            c = _mm_add_epi64(
                c, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), zero));
            d = _mm_add_epi64(
                d, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), zero));
        }
        const __m128i all = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
        uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), all);
        sum = lanes[0] + lanes[1];
    }
#endif
    while (n >= 8) {
        uint64_t lanes = 0;
        const size_t chunk = std::min<size_t>(n / 8, 128) * 8;  // 128 * 510 fits a 16-bit lane
        for (size_t i = 0; i < chunk; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            lanes += (w & 0x00FF00FF00FF00FFull) + ((w >> 8) & 0x00FF00FF00FF00FFull);
        }
        sum +=
            (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
        p += chunk;
        n -= chunk;
    }
    while (n--) sum += *p++;
    return sum;
}

uint32_t frameChecksum(const uint8_t* frame, size_t total) {
    // The size test keeps total - 28 from wrapping. Bytes 23 to 26, the checksum itself, are left
    // out of the sum.
    if (total < kFrameOverhead) return 0;
    // Bytes 1..22, then the length field and the payload; the end byte is not summed.
    return static_cast<uint32_t>(byteSum(frame + 1, 22) + byteSum(frame + 27, total - 28));
}

size_t frameEncode(const FrameHeader& h, const uint8_t* payload, uint32_t length, uint8_t* out,
                   size_t capacity) {
    const size_t total = static_cast<size_t>(length) + kFrameOverhead;
    if (!out || capacity < total) return 0;
    // Clearing first gives the bytes with no field, 7 to 9 and 11 to 14, a fixed value; they are
    // part of the checksum.
    std::memset(out, 0, kFrameHeader);
    out[0] = kFrameStart;
    putLe16(out + 1, h.version);
    putLe16(out + 3, h.channel);
    putLe16(out + 5, h.id);
    out[10] = h.flags & 1;
    putLe32(out + 15, h.code);
    putLe32(out + 19, h.param);
    putLe32(out + 27, length);
    if (length) std::memcpy(out + kFrameHeader, payload, length);
    out[total - 1] = kFrameEnd;
    putLe32(out + 23, frameChecksum(out, total));
    return total;
}

ScanResult frameScan(const uint8_t* buf, size_t length, size_t maxFrame) {
    ScanResult r;
    size_t p = 0;
    while (p < length) {
        const void* hit = std::memchr(buf + p, kFrameStart, length - p);
        if (!hit) {
            r.start = length;
            return r;
        }
        p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf);
        if (length - p < kFrameOverhead) {
            r.start = p;
            return r;
        }
        ByteReader rd(buf + p, length - p);
        uint8_t start = 0, flags = 0;
        uint16_t version = 0, channel = 0, id = 0;
        uint32_t code = 0, param = 0, sum = 0, n = 0;
        rd.u8(start);
        rd.u16(version);
        rd.u16(channel);
        rd.u16(id);
        rd.skip(3);
        rd.u8(flags);
        rd.skip(4);
        rd.u32(code);
        rd.u32(param);
        rd.u32(sum);
        rd.u32(n);
        if (!rd.ok() || (version != 1 && version != 2)) {
            ++p;
            continue;
        }
        const uint64_t total = static_cast<uint64_t>(n) + kFrameOverhead;
        // The limit is tested before completeness, so a corrupt huge length moves the search on by
        // one byte instead of making the caller wait for it.
        if (total > maxFrame) {
            ++p;
            continue;
        }
        if (total > length - p) {
            r.start = p;
            return r;
        }
        if (buf[p + total - 1] != kFrameEnd) {
            ++p;
            continue;
        }
        if (frameChecksum(buf + p, static_cast<size_t>(total)) != sum) {
            // A damaged frame is dropped as a whole.
            p += static_cast<size_t>(total);
            continue;
        }
        r.status = ScanStatus::Frame;
        r.start = p;
        r.size = static_cast<size_t>(total);
        r.info.version = version;
        r.info.channel = channel;
        r.info.id = id;
        r.info.flags = flags;
        r.info.code = code;
        r.info.param = param;
        // Points into buf, so it lasts no longer than the caller's bytes.
        r.info.payload = buf + p + kFrameHeader;
        r.info.length = n;
        return r;
    }
    r.start = length;
    return r;
}

}  // namespace pel
