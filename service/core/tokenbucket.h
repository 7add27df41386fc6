// A token bucket that paces a stream of requests to a byte rate. Tokens (bytes) flow in at the
// rate up to the burst; a request is granted when the bucket holds enough for it, and a request
// larger than the burst is granted once the bucket is full, the debt being paid off before the
// next one. Over any long stretch the granted bytes come to the rate times the time, plus one
// burst and one request at most. Not thread-safe: one thread asks.
#pragma once

#include <cstdint>
#include <functional>

namespace vks {

class TokenBucket {
public:
    // A monotonic clock in microseconds.
    using Clock = std::function<uint64_t()>;

    // bytesPerSecond > 0; burstBytes 0 means a quarter second's worth. The bucket starts full.
    TokenBucket(uint64_t bytesPerSecond, uint64_t burstBytes = 0, Clock clock = {});

    // True when `bytes` may be sent now; they are then counted as spent.
    bool take(uint64_t bytes);
    // Microseconds until take(bytes) would succeed (0: now).
    uint64_t waitMicroseconds(uint64_t bytes);

    uint64_t rate() const { return m_rate; }
    uint64_t burst() const { return m_burst; }

    // The system's monotonic clock.
    static uint64_t steadyMicroseconds();

private:
    void refill();
    // What the bucket must hold before `bytes` are granted.
    int64_t neededFor(uint64_t bytes) const;

    uint64_t m_rate;
    uint64_t m_burst;
    Clock m_clock;
    // Bytes in the bucket, scaled by a million so that the refill of each microsecond is exact;
    // negative while a large request is paid off.
    int64_t m_scaled;
    uint64_t m_last;
};

}  // namespace vks

using vks::TokenBucket;
