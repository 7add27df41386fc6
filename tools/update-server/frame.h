// Binary frame of the update-server protocol: codec, stream scanner and CRC-32.
// Pure functions over buffers; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updsrv {

inline constexpr std::uint8_t kFrameStart = 0x01;
inline constexpr std::uint8_t kFrameEnd = 0x03;
// 31 header bytes plus the end byte.
inline constexpr std::size_t kFrameOverhead = 32;

struct Frame {
    std::uint16_t version = 1;
    std::uint16_t channel = 0;
    std::uint16_t requestId = 0;
    bool isRequest = false;
    std::uint32_t code = 0;
    std::uint32_t param = 0;
    std::vector<std::uint8_t> payload;
    // Bytes sent after the payload as part of it, without being copied into it (a block of a
    // mapped packet); they must stay valid until the frame is sent.
    std::span<const std::uint8_t> tail;
    // Set when the tail is a range of a file: the server hands that range to the socket
    // without reading it, and with its byte sum given the checksum needs no pass over it either.
    int tailFd = -1;
    std::uint64_t tailFileOffset = 0;
    std::optional<std::uint64_t> tailSum;

    std::size_t payloadSize() const { return payload.size() + tail.size(); }
};

// Builds the wire form of a frame, checksum included.
std::vector<std::uint8_t> encodeFrame(const Frame& frame);
// The same into out, whose memory is used again: a connection sends block after block of half
// a megabyte, and fresh memory for each costs more than the copy.
void encodeFrameInto(const Frame& frame, std::vector<std::uint8_t>& out);
// The header of the wire form (checksum included); payload and end byte follow it as they are.
inline constexpr std::size_t kFrameHeaderSize = 31;
void encodeFrameHeader(const Frame& frame, std::uint8_t (&header)[kFrameHeaderSize]);

// An answer to `request`: same channel and request identifier, answer flag, version 1.
Frame makeAnswer(const Frame& request, std::uint32_t code, std::uint32_t param,
                 std::vector<std::uint8_t> payload);

// Sum of the bytes 1..22 and of the bytes from offset 27 to the end of the payload of a
// complete frame (`frame` holds at least 31 + payload-length bytes).
std::uint32_t frameChecksum(std::span<const std::uint8_t> frame);

// Byte sums of a file's 4 KiB pages, taken as the file is written, so that the checksum of an
// answer carrying any range of it costs a few additions instead of a pass over the range.
class PageSums {
public:
    static constexpr std::size_t kPage = 4096;

    void reserve(std::uint64_t fileSize) { pages_.reserve(fileSize / kPage + 1); }
    // The file's next bytes, in order.
    void add(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    // The byte sum of data[offset, offset + length), data being the file's bytes; the pages the
    // range cuts are summed from data. Data of another size than the sums were taken over is
    // summed whole, as the sums cannot be its own.
    std::uint64_t rangeSum(std::span<const std::uint8_t> data, std::uint64_t offset,
                           std::size_t length) const;

private:
    std::vector<std::uint32_t> pages_;  // a page's sum is at most 4096 * 255
    std::uint64_t size_ = 0;
};

// Cuts frames out of a byte stream. Bytes that cannot start a valid frame are skipped one at a
// time; a complete frame with a wrong end byte is skipped by one byte, one with a wrong
// checksum is dropped whole.
class FrameScanner {
public:
    explicit FrameScanner(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    void append(std::span<const std::uint8_t> bytes);

    // Takes the next complete frame out of the buffer; false when more bytes are needed.
    bool next(Frame& frame);

    // Bytes skipped and frames dropped for a bad checksum since the last call.
    std::size_t takeSkippedBytes();
    std::size_t takeDroppedFrames();

    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    void consume(std::size_t n);

    std::size_t maxPayload_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t skipped_ = 0;
    std::size_t dropped_ = 0;
};

// Reflected CRC-32 (polynomial 0xEDB88320); pass the previous result to continue a running value.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t previous = 0);

// Little-endian helpers.
void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v);
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v);

// Bounds-checked little-endian reader; a read past the end sets failed() and yields 0.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint16_t le16();
    std::uint32_t le32();
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool failed() const { return failed_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

std::string describeFrame(const Frame& frame);

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace updsrv
