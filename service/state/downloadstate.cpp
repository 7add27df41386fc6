/*
 * Numbers new job records from a shared atomic counter and copies records field by field, with
 * copies keeping their number.
 */
#include "service/state/downloadstate.h"

namespace vks {

namespace {

constexpr uint32_t kCounterEnd = 0xFFFFFFFEu;
std::atomic<uint32_t> g_nextId{0};

}  // namespace

int32_t DownloadState::takeNextId() {
    uint32_t current = g_nextId.load(std::memory_order_relaxed);
    for (;;) {
        if (current >= kCounterEnd) return 0;
        // A failed exchange reloads current, so the end is checked again before each retry.
        // Starting at 0xFFFFFFFD, one caller gets that value (-3 as int32_t) and later ones get 0.
        if (g_nextId.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
            return static_cast<int32_t>(current);
    }
}

uint32_t DownloadState::peekNextId() { return g_nextId.load(std::memory_order_relaxed); }

void state_internal::setJobIdCounter(uint32_t value) {
    g_nextId.store(value, std::memory_order_relaxed);
}

DownloadState::DownloadState() : ID(takeNextId()) {}

DownloadState::DownloadState(const VKString& name) : Name(name), ID(takeNextId()) {}

DownloadState::DownloadState(const DownloadState& other) { copyFrom(other); }

DownloadState& DownloadState::operator=(const DownloadState& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

// Each field is loaded separately, so a copy taken during an update may mix older and newer
// values.
void DownloadState::copyFrom(const DownloadState& other) {
    Name = other.Name;
    Pos = other.Pos.load();
    State = other.State.load();
    Speed = other.Speed.load();
    Size = other.Size.load();
    ErrorCode = other.ErrorCode.load();
    ID = other.ID.load();
}

}  // namespace vks
