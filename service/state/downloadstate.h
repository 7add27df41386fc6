// Progress of one job (download and installation of one product version). The message record
// for the GUI's tray is shared with the GUI (base/vkcontrol.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/vkconstants.h"
#include "base/vkcontrol.h"
#include "base/vkstring.h"

namespace vks {

// The numeric fields are written by the job's worker and by stop requests and read by other
// threads without a lock, so each is atomic; copies take a value of each field.
class DownloadState {
public:
    // Defaults with a new identifier.
    DownloadState();
    explicit DownloadState(const VKString& name);
    // Copies keep the identifier.
    DownloadState(const DownloadState& other);
    DownloadState& operator=(const DownloadState& other);
    virtual ~DownloadState() = default;

    VKString Name;                 // the product's OsteroName
    std::atomic<uint32_t> Pos{0};  // bytes downloaded so far
    std::atomic<int32_t> State{constants::STATE_STARTED};
    std::atomic<uint32_t> Speed{0};  // nothing measures a speed: stays 0
    std::atomic<uint32_t> Size{0};   // total bytes announced
    std::atomic<uint32_t> ErrorCode{constants::DLERR_NONE};
    std::atomic<int32_t> ID{0};

    // Identifiers come from one process-wide counter that starts at 0 and is never reset;
    // once it reaches 0xFFFFFFFE it stops and every further record gets 0.
    static int32_t takeNextId();
    // The identifier the next record would get (counter value as an identifier).
    static uint32_t peekNextId();

private:
    void copyFrom(const DownloadState& other);
};

namespace state_internal {
// Moves the process-wide job counter (tests of the counter's end only).
void setJobIdCounter(uint32_t value);
}  // namespace state_internal

}  // namespace vks

using vks::DownloadState;
using vks::Notification;
