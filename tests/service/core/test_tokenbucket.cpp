#include <gtest/gtest.h>

#include <cstdint>

#include "service/core/tokenbucket.h"

namespace vks {
namespace {

class TokenBucketTest : public ::testing::Test {
protected:
    TokenBucket bucket(uint64_t rate, uint64_t burst) {
        return TokenBucket(rate, burst, [this] { return m_nowUs; });
    }
    // Asks for `block` bytes every `stepUs` for `totalUs`; the bytes granted.
    uint64_t drive(TokenBucket& b, uint64_t block, uint64_t stepUs, uint64_t totalUs) {
        uint64_t granted = 0;
        const uint64_t end = m_nowUs + totalUs;
        while (m_nowUs < end) {
            while (b.take(block)) granted += block;
            m_nowUs += stepUs;
        }
        return granted;
    }
    uint64_t m_nowUs = 50'000'000;
};

TEST_F(TokenBucketTest, StartsFullAndRefusesOnceTheBurstIsSpent) {
    TokenBucket b = bucket(1000, 400);
    EXPECT_TRUE(b.take(300));
    EXPECT_TRUE(b.take(100));
    EXPECT_FALSE(b.take(1));
    EXPECT_EQ(b.waitMicroseconds(100), 100'000u);  // 100 bytes at 1000 bytes/s
    m_nowUs += 99'999;
    EXPECT_FALSE(b.take(100));
    m_nowUs += 1;
    EXPECT_TRUE(b.take(100));
}

TEST_F(TokenBucketTest, NeverHoldsMoreThanTheBurst) {
    TokenBucket b = bucket(1000, 400);
    m_nowUs += 3600'000'000ull;  // an hour idle
    EXPECT_TRUE(b.take(400));
    EXPECT_FALSE(b.take(1));
}

TEST_F(TokenBucketTest, ARequestLargerThanTheBurstWaitsForAFullBucketAndRunsIntoDebt) {
    TokenBucket b = bucket(1000, 400);
    EXPECT_TRUE(b.take(2000));  // full bucket: granted, 1600 bytes owed
    EXPECT_FALSE(b.take(2000));
    // The debt and then a full bucket: (1600 + 400) bytes at 1000 bytes/s.
    EXPECT_EQ(b.waitMicroseconds(2000), 2'000'000u);
    m_nowUs += 1'999'999;
    EXPECT_FALSE(b.take(2000));
    m_nowUs += 1;
    EXPECT_TRUE(b.take(2000));
}

TEST_F(TokenBucketTest, AClockThatGoesBackAddsNothing) {
    TokenBucket b = bucket(1000, 400);
    EXPECT_TRUE(b.take(400));
    m_nowUs -= 10'000'000;
    EXPECT_FALSE(b.take(1));
    m_nowUs += 1'000;  // still before the last reading
    EXPECT_FALSE(b.take(1));
}

TEST_F(TokenBucketTest, DefaultBurstIsAQuarterSecond) {
    EXPECT_EQ(bucket(4096, 0).burst(), 1024u);
    EXPECT_EQ(bucket(2, 0).burst(), 1u);
}

// The long-run rate is the set rate, whatever the block size and polling interval: within one
// burst and one block of rate x time.
TEST_F(TokenBucketTest, LongRunRateMatchesTheLimit) {
    struct Case {
        uint64_t rate;
        uint64_t block;
        uint64_t stepUs;
    };
    const Case cases[] = {
        {100 * 1024, 16384, 1000},      // blocks below the burst, 1 ms polling
        {64 * 1024, 0x7FFE0, 1000},     // blocks far above the burst
        {1024 * 1024, 16384, 25'000},   // coarse polling
        {10 * 1024 * 1024, 4096, 100},  // fast line, small blocks
        {1, 1, 1000},                   // one byte a second
    };
    for (const Case& c : cases) {
        TokenBucket b = bucket(c.rate, 0);
        const uint64_t totalUs = 20'000'000;
        const uint64_t granted = drive(b, c.block, c.stepUs, totalUs);
        const uint64_t ideal = c.rate * totalUs / 1'000'000;
        EXPECT_LE(granted, ideal + b.burst() + c.block) << c.rate << " " << c.block;
        // Short by at most the polling step's worth and one block still being paid for.
        EXPECT_GE(granted + c.block + c.rate * c.stepUs / 1'000'000 + 1, ideal)
            << c.rate << " " << c.block;
    }
}

TEST_F(TokenBucketTest, HighRatesDoNotOverflow) {
    const uint64_t rate = 4'294'967'295ull * 1024;  // the largest limit the registry can hold
    TokenBucket b = bucket(rate, 0);
    EXPECT_TRUE(b.take(rate / 4));
    EXPECT_FALSE(b.take(rate / 4));
    m_nowUs += 250'000;
    EXPECT_TRUE(b.take(rate / 4));
    m_nowUs += 3600'000'000ull;
    EXPECT_TRUE(b.take(rate / 4));
    EXPECT_FALSE(b.take(1));
}

}  // namespace
}  // namespace vks
