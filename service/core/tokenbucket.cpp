/*
 * Paces bytes with a balance that grows with elapsed clock time and shrinks with each grant.
 * take() and waitMicroseconds() both refill first and share the neededFor() threshold, so a caller
 * can wait the returned time and retry. A refused take() spends nothing.
 */
#include "service/core/tokenbucket.h"

#include <algorithm>
#include <chrono>

namespace vks {

namespace {
constexpr int64_t kScale = 1'000'000;  // microseconds per second
}

uint64_t TokenBucket::steadyMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

TokenBucket::TokenBucket(uint64_t bytesPerSecond, uint64_t burstBytes, Clock clock)
    : m_rate(std::max<uint64_t>(bytesPerSecond, 1)),
      m_burst(burstBytes != 0 ? burstBytes : std::max<uint64_t>(m_rate / 4, 1)),
      m_clock(clock ? std::move(clock) : Clock(&TokenBucket::steadyMicroseconds)),
      m_scaled(static_cast<int64_t>(m_burst) * kScale),
      m_last(m_clock()) {}

void TokenBucket::refill() {
    const uint64_t now = m_clock();
    if (now <= m_last) return;  // a clock that stands still or goes back adds nothing
    const uint64_t elapsed = now - m_last;
    m_last = now;
    const int64_t full = static_cast<int64_t>(m_burst) * kScale;
    // Past the time that fills the bucket from its lowest point, it is full whatever it held.
    const uint64_t fillTime =
        (static_cast<uint64_t>(full - std::min<int64_t>(m_scaled, 0)) + m_rate - 1) / m_rate;
    if (elapsed >= fillTime) {
        m_scaled = full;
        return;
    }
    // The early return above keeps this product below the missing amount, however long the bucket
    // sat idle.
    m_scaled = std::min(full, m_scaled + static_cast<int64_t>(elapsed * m_rate));
}

int64_t TokenBucket::neededFor(uint64_t bytes) const {
    return static_cast<int64_t>(std::min(bytes, m_burst)) * kScale;
}

bool TokenBucket::take(uint64_t bytes) {
    refill();
    if (m_scaled < neededFor(bytes)) return false;
    // Charges the full size, not the capped one: at rate 1000 and burst 250, take(1000) from full
    // leaves -750 bytes, so take(250) then waits one second.
    m_scaled -= static_cast<int64_t>(bytes) * kScale;
    return true;
}

uint64_t TokenBucket::waitMicroseconds(uint64_t bytes) {
    refill();
    const int64_t missing = neededFor(bytes) - m_scaled;
    if (missing <= 0) return 0;
    // Rounded up, since a wait short by a fraction would find take() still refusing.
    return (static_cast<uint64_t>(missing) + m_rate - 1) / m_rate;
}

}  // namespace vks
