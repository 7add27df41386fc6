// The frame scanner and encoder as pure functions.
#include <gtest/gtest.h>

#include <vector>

#include "pel/internal/frame.h"
#include "tests/pel/peer.h"

namespace {

using peltest::WireFrame;

// Checks the frame encoder, scanner and checksum as pure functions on byte buffers, with no
// sockets. Frames built by the test side's own encoder serve as the reference, so the library is
// compared with a second implementation. The scanner tests put garbage, damaged or cut frames into
// a buffer and check the status, the offset from which bytes must be kept, and the decoded fields.
WireFrame sample(uint32_t code, std::vector<uint8_t> payload) {
    WireFrame w;
    w.channel = 3;
    w.id = 0xBEEF;
    w.code = code;
    w.param = 9;
    w.payload = std::move(payload);
    return w;
}

TEST(PelFrame, EncoderWritesTheDocumentedLayout) {
    pel::FrameHeader h;
    h.channel = 3;
    h.id = 0xBEEF;
    h.flags = 1;
    h.code = 29;
    h.param = 9;
    std::vector<uint8_t> out(64);
    const uint8_t payload[] = {'a', 'b', 'c'};
    // Three payload bytes plus 32 bytes of framing give 35; the 64-byte buffer is larger than
    // needed and is cut before the comparison.
    ASSERT_EQ(pel::frameEncode(h, payload, 3, out.data(), out.size()), 35u);
    out.resize(35);
    WireFrame w = sample(29, {'a', 'b', 'c'});
    w.flags = 1;
    EXPECT_EQ(out, peltest::encode(w));
    // One byte too little gives 0 and not a shortened frame.
    EXPECT_EQ(pel::frameEncode(h, payload, 3, out.data(), 34), 0u);
}

TEST(PelFrame, ScannerSkipsDamagedFrames) {
    const std::vector<uint8_t> good = peltest::encode(sample(86, {1, 2, 3, 4}));
    auto damaged = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> f = good;
        f[at] = value;
        return f;
    };
    std::vector<uint8_t> v2 = good;
    v2[1] = 2;
    v2[23] = static_cast<uint8_t>(v2[23] + 1);  // the version byte is part of the sum
    struct Case {
        const char* what;
        std::vector<uint8_t> before;
    } cases[] = {
        {"garbage", {0x00, 0x7F, 0x03}},
        {"wrong end byte", damaged(good.size() - 1, 0x04)},
        {"wrong checksum", damaged(23, static_cast<uint8_t>(good[23] ^ 0x55))},
        {"payload changed", damaged(31, 9)},
        {"version 3", damaged(1, 3)},
        {"lone start byte", {0x01}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = c.before;
        buf.insert(buf.end(), good.begin(), good.end());
        pel::ScanResult r = pel::frameScan(buf.data(), buf.size(), 4096);
        ASSERT_EQ(r.status, pel::ScanStatus::Frame) << c.what;
        // The start must equal the length of the bad bytes in front: the scanner has to step over
        // a rejected candidate without losing the good frame right behind it.
        EXPECT_EQ(r.start, c.before.size()) << c.what;
        EXPECT_EQ(r.size, good.size()) << c.what;
        EXPECT_EQ(r.info.code, 86u);
        EXPECT_EQ(r.info.id, 0xBEEF);
        EXPECT_EQ(r.info.length, 4u);
        EXPECT_EQ(r.info.payload[3], 4);
    }
    // Version 2 is accepted.
    pel::ScanResult r2 = pel::frameScan(v2.data(), v2.size(), 4096);
    ASSERT_EQ(r2.status, pel::ScanStatus::Frame);
    EXPECT_EQ(r2.info.version, 2);
}

TEST(PelFrame, ScannerWaitsForIncompleteAndSkipsOversizedFrames) {
    const std::vector<uint8_t> good = peltest::encode(sample(86, std::vector<uint8_t>(100, 7)));
    // The frame has 132 bytes, so the cuts leave 1, 31 and 131 of them. All three must be kept for
    // the next read.
    for (size_t cut : {size_t{1}, size_t{31}, good.size() - 1}) {
        std::vector<uint8_t> buf = {0x55, 0x66};
        buf.insert(buf.end(), good.begin(), good.begin() + static_cast<long>(cut));
        pel::ScanResult r = pel::frameScan(buf.data(), buf.size(), 4096);
        EXPECT_EQ(r.status, pel::ScanStatus::NeedMore);
        EXPECT_EQ(r.start, 2u) << cut;  // the garbage before the start byte can go
    }
    // The limit is 131 for a frame of 132. The scanner steps over all of it, so start equals the
    // buffer size and nothing needs to be kept.
    pel::ScanResult big = pel::frameScan(good.data(), good.size(), good.size() - 1);
    EXPECT_EQ(big.status, pel::ScanStatus::NeedMore);
    EXPECT_EQ(big.start, good.size());
    std::vector<uint8_t> none = {1, 2, 3};
    EXPECT_EQ(pel::frameScan(none.data(), 0, 100).status, pel::ScanStatus::NeedMore);
}

}  // namespace

namespace {

TEST(PelFrame, ChecksumOfLargePayloadsMatchesAPlainByteSum) {
    // 524256 bytes of 0xFF add up to 133685280, well past 16 bits, so a running sum that is too
    // narrow shows up. Fill 0x80 would expose bytes read as signed.
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x80}}) {
        for (size_t n : {size_t{0}, size_t{7}, size_t{1023}, size_t{1025}, size_t{524256}}) {
            peltest::WireFrame w = sample(86, std::vector<uint8_t>(n, fill));
            const std::vector<uint8_t> f = peltest::encode(w);
            EXPECT_EQ(pel::frameChecksum(f.data(), f.size()), peltest::checksum(f)) << n;
            pel::ScanResult r = pel::frameScan(f.data(), f.size(), f.size());
            EXPECT_EQ(r.status, pel::ScanStatus::Frame) << n;
        }
    }
}

}  // namespace
