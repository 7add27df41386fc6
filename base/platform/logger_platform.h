// Operating-system side of the logger and the profiling stopwatch.
#pragma once

#include <cstdint>
#include <string>

namespace vks::platform {

// Full path of the running program (native, UTF-8); empty when it cannot be read.
std::string programPath();
// Folder named by the environment variable VKS_LOG_DIR; empty when unset or empty.
std::string logDirectoryOverride();
// Kernel thread id of the calling thread.
uint32_t currentThreadId();
// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t tickCountMs();
// Wall-clock seconds since 1970.
int64_t secondsSinceEpoch();
// The stamps of one log record at the least cost: wall-clock seconds (a coarse clock, which
// may lag by a few milliseconds) and the monotonic clock in nanoseconds, whose milliseconds
// are tickCountMs().
void logStamps(int64_t& seconds, uint64_t& monotonicNs);

struct LocalTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
// Local calendar time of a wall-clock second; false when it cannot be converted.
bool toLocalTime(int64_t seconds, LocalTime& out);

// A barrier that every thread of the process passes before processBarrier() returns, so
// that the often-run side of a store-then-load handshake between two threads needs only a
// compiler barrier. Registered once; false when the system has none (then both sides of the
// handshake take a full fence).
bool registerProcessBarrier();
void processBarrier();

// Monotonic clock reading in nanoseconds; false with the error number in `error`.
bool monotonicNanoseconds(int64_t& value, int& error);

}  // namespace vks::platform
