#include "tools/update-server/frame.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace updsrv {

namespace {

// Offsets count from the start byte. Bytes 7 to 9 and 11 to 14 belong to no field: the encoder
// leaves them zero and the scanner does not interpret them, yet they count in the checksum.
constexpr std::size_t kOffVersion = 1;
constexpr std::size_t kOffChannel = 3;
constexpr std::size_t kOffRequestId = 5;
constexpr std::size_t kOffFlags = 10;
constexpr std::size_t kOffCode = 15;
constexpr std::size_t kOffParam = 19;
constexpr std::size_t kOffChecksum = 23;
constexpr std::size_t kOffLength = 27;
constexpr std::size_t kHeaderSize = 31;

std::uint16_t readLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readLe32(const std::uint8_t* p) {
    // Widened before shifting, because a top byte of 0x80 or more shifted by 24 as an int would
    // run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void writeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void writeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each entry is the effect of shifting one byte value through the reflected polynomial bit by bit,
// which lets crc32 handle a whole byte per lookup.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

namespace {

// Sum of n bytes, eight at a time: byte lanes are widened to 16-bit lanes before adding. A byte
// at a time, the sum over a block answer cost more than reading the block.
std::uint64_t byteSum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t sum = 0;
#if defined(__SSE2__)
    // Sixty-four at a time: the sum of absolute differences against zero adds eight bytes
    // into a 64-bit lane.
    if (n >= 64) {
        const __m128i zero = _mm_setzero_si128();
        __m128i a = zero, b = zero, c = zero, d = zero;
        for (; n >= 64; p += 64, n -= 64) {
            const auto* v = reinterpret_cast<const __m128i*>(p);
            a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(v), zero));
            b = _mm_add_epi64(b, _mm_sad_epu8(_mm_loadu_si128(v + 1), zero));
            c = _mm_add_epi64(c, _mm_sad_epu8(_mm_loadu_si128(v + 2), zero));
            d = _mm_add_epi64(d, _mm_sad_epu8(_mm_loadu_si128(v + 3), zero));
        }
        const __m128i all = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), all);
        sum = lanes[0] + lanes[1];
    }
#endif
    while (n >= 8) {
        std::uint64_t lanes = 0;
        const std::size_t chunk = std::min<std::size_t>(n / 8, 128) * 8;  // 128 * 510 < 65536
        for (std::size_t i = 0; i < chunk; i += 8) {
            std::uint64_t w;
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

}  // namespace

std::uint32_t frameChecksum(std::span<const std::uint8_t> frame) {
    const std::uint32_t length = readLe32(frame.data() + kOffLength);
    const std::size_t end = kHeaderSize + length;
    return static_cast<std::uint32_t>(
        byteSum(frame.data() + kOffVersion, kOffChecksum - kOffVersion) +
        byteSum(frame.data() + kOffLength, end - kOffLength));
}

std::vector<std::uint8_t> encodeFrame(const Frame& frame) {
    std::vector<std::uint8_t> out;
    encodeFrameInto(frame, out);
    return out;
}

void encodeFrameInto(const Frame& frame, std::vector<std::uint8_t>& out) {
    // Only the header is cleared: the payload is copied over the rest at once.
    out.clear();
    out.reserve(kFrameOverhead + frame.payloadSize());
    out.resize(kHeaderSize, 0);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    if (!frame.tail.empty()) out.insert(out.end(), frame.tail.begin(), frame.tail.end());
    out.push_back(0);
    out[0] = kFrameStart;
    writeLe16(&out[kOffVersion], frame.version);
    writeLe16(&out[kOffChannel], frame.channel);
    writeLe16(&out[kOffRequestId], frame.requestId);
    out[kOffFlags] = frame.isRequest ? 1 : 0;
    writeLe32(&out[kOffCode], frame.code);
    writeLe32(&out[kOffParam], frame.param);
    writeLe32(&out[kOffLength], static_cast<std::uint32_t>(frame.payloadSize()));
    out.back() = kFrameEnd;
    writeLe32(&out[kOffChecksum], frameChecksum(out));
}

void encodeFrameHeader(const Frame& frame, std::uint8_t (&header)[kFrameHeaderSize]) {
    static_assert(kFrameHeaderSize == kHeaderSize);
    std::memset(header, 0, sizeof header);
    header[0] = kFrameStart;
    writeLe16(&header[kOffVersion], frame.version);
    writeLe16(&header[kOffChannel], frame.channel);
    writeLe16(&header[kOffRequestId], frame.requestId);
    header[kOffFlags] = frame.isRequest ? 1 : 0;
    writeLe32(&header[kOffCode], frame.code);
    writeLe32(&header[kOffParam], frame.param);
    writeLe32(&header[kOffLength], static_cast<std::uint32_t>(frame.payloadSize()));
    const std::uint64_t sum =
        byteSum(header + kOffVersion, kOffChecksum - kOffVersion) +
        byteSum(header + kOffLength, kHeaderSize - kOffLength) +
        byteSum(frame.payload.data(), frame.payload.size()) +
        (frame.tailSum ? *frame.tailSum : byteSum(frame.tail.data(), frame.tail.size()));
    writeLe32(&header[kOffChecksum], static_cast<std::uint32_t>(sum));
}

void PageSums::add(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t used = static_cast<std::size_t>(size_ % kPage);
        if (used == 0) pages_.push_back(0);
        const std::size_t take = std::min(kPage - used, bytes.size());
        pages_.back() += static_cast<std::uint32_t>(byteSum(bytes.data(), take));
        size_ += take;
        bytes = bytes.subspan(take);
    }
}

std::uint64_t PageSums::rangeSum(std::span<const std::uint8_t> data, std::uint64_t offset,
                                 std::size_t length) const {
    const std::uint8_t* p = data.data();
    const std::uint64_t end = offset + length;
    const std::uint64_t firstWhole = (offset + kPage - 1) / kPage, lastWhole = end / kPage;
    if (data.size() != size_ || firstWhole >= lastWhole) return byteSum(p + offset, length);
    std::uint64_t sum = byteSum(p + offset, static_cast<std::size_t>(firstWhole * kPage - offset));
    for (std::uint64_t i = firstWhole; i < lastWhole; ++i) sum += pages_[i];
    return sum + byteSum(p + lastWhole * kPage, static_cast<std::size_t>(end - lastWhole * kPage));
}

Frame makeAnswer(const Frame& request, std::uint32_t code, std::uint32_t param,
                 std::vector<std::uint8_t> payload) {
    Frame answer;
    answer.version = 1;
    answer.channel = request.channel;
    answer.requestId = request.requestId;
    answer.isRequest = false;
    answer.code = code;
    answer.param = param;
    answer.payload = std::move(payload);
    return answer;
}

void FrameScanner::append(std::span<const std::uint8_t> bytes) {
    // Compact lazily so that taking frames off the front stays cheap.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // At least half the buffer is used up here, so no more bytes are moved than were already
        // consumed.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// n must not exceed buffered(). An emptied buffer is reset at once, without moving anything.
void FrameScanner::consume(std::size_t n) {
    start_ += n;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

bool FrameScanner::next(Frame& frame) {
    for (;;) {
        if (start_ >= buffer_.size()) return false;
        const std::uint8_t* data = buffer_.data() + start_;
        const std::size_t size = buffer_.size() - start_;
        std::size_t lead = 0;
        while (lead < size && data[lead] != kFrameStart) ++lead;
        if (lead > 0) {
            skipped_ += lead;
            consume(lead);
            continue;
        }
        if (size < kFrameOverhead) return false;

        const std::uint16_t version = readLe16(data + kOffVersion);
        const std::uint32_t length = readLe32(data + kOffLength);
        if ((version != 1 && version != 2) || length > maxPayload_) {
            ++skipped_;
            consume(1);
            continue;
        }
        const std::size_t total = kFrameOverhead + length;
        if (size < total) return false;
        if (data[total - 1] != kFrameEnd) {
            ++skipped_;
            consume(1);
            continue;
        }
        const std::span<const std::uint8_t> whole(data, total);
        if (frameChecksum(whole) != readLe32(data + kOffChecksum)) {
            ++dropped_;
            consume(total);
            continue;
        }
        frame.version = version;
        frame.channel = readLe16(data + kOffChannel);
        frame.requestId = readLe16(data + kOffRequestId);
        frame.isRequest = (data[kOffFlags] & 1) != 0;
        frame.code = readLe32(data + kOffCode);
        frame.param = readLe32(data + kOffParam);
        frame.payload.assign(data + kHeaderSize, data + kHeaderSize + length);
        frame.tail = {};
        consume(total);
        return true;
    }
}

std::size_t FrameScanner::takeSkippedBytes() {
    const std::size_t n = skipped_;
    skipped_ = 0;
    return n;
}

std::size_t FrameScanner::takeDroppedFrames() {
    const std::size_t n = dropped_;
    dropped_ = 0;
    return n;
}

// Inverting on entry undoes the inversion on exit, so crc32(b, crc32(a)) equals the CRC of a
// followed by b. Empty data returns previous unchanged.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t previous) {
    std::uint32_t c = ~previous;
    for (std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFFu] ^ (c >> 8);
    return ~c;
}

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A short read moves to the end, so later reads fail too and a caller can read several fields
// before testing failed() once.
std::uint16_t ByteReader::le16() {
    if (remaining() < 2) {
        failed_ = true;
        pos_ = data_.size();
        return 0;
    }
    const std::uint16_t v = readLe16(data_.data() + pos_);
    pos_ += 2;
    return v;
}

std::uint32_t ByteReader::le32() {
    if (remaining() < 4) {
        failed_ = true;
        pos_ = data_.size();
        return 0;
    }
    const std::uint32_t v = readLe32(data_.data() + pos_);
    pos_ += 4;
    return v;
}

std::string describeFrame(const Frame& frame) {
    return "ch=" + std::to_string(frame.channel) + " id=" + std::to_string(frame.requestId) +
           (frame.isRequest ? " request" : " answer") + " code=" + std::to_string(frame.code) +
           " param=" + std::to_string(frame.param) + " len=" + std::to_string(frame.payloadSize());
}

}  // namespace updsrv
