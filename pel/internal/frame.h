// The binary frame: 31 header bytes, payload, end byte. Pure functions over buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pel/pel.h"

namespace pel {

constexpr uint8_t kFrameStart = 0x01;
constexpr uint8_t kFrameEnd = 0x03;
constexpr size_t kFrameHeader = 31;
constexpr size_t kFrameOverhead = 32;

struct FrameHeader {
    uint16_t version = 1;
    uint16_t channel = 0;
    uint16_t id = 0;
    uint8_t flags = 0;  // bit 0: request
    uint32_t code = 0;
    uint32_t param = 0;
};

// Writes a whole frame into out; returns its size, or 0 when it does not fit.
size_t frameEncode(const FrameHeader& h, const uint8_t* payload, uint32_t length, uint8_t* out,
                   size_t capacity);

// Sum of n bytes, the frame checksum's addition.
uint64_t byteSum(const uint8_t* p, size_t n);

// Sum of bytes 1..22 and 27..end of payload of a complete frame of `total` bytes.
uint32_t frameChecksum(const uint8_t* frame, size_t total);

enum class ScanStatus {
    NeedMore,  // no complete frame; bytes before `start` are garbage
    Frame,     // a valid frame at [start, start + size)
};

struct ScanResult {
    ScanStatus status = ScanStatus::NeedMore;
    size_t start = 0;
    size_t size = 0;
    PelFrameInfo info{};
};

// Finds the first valid frame in buf. Bytes that cannot start a valid frame (wrong version,
// wrong end byte, wrong checksum, larger than maxFrame) are skipped.
ScanResult frameScan(const uint8_t* buf, size_t length, size_t maxFrame);

}  // namespace pel
