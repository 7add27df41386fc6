/*
 * Reads process identity, clocks and calendar time from the Linux kernel and C library for the
 * logger. The functions keep no state of their own, so the one required order concerns the
 * barrier: registerProcessBarrier() must have returned true before processBarrier() is relied on.
 * Elapsed time comes from CLOCK_MONOTONIC, which wall-clock adjustments do not set back, and dates
 * come from the realtime clocks through toLocalTime().
 */
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/platform/logger_platform.h"

namespace vks::platform {

std::string programPath() {
    // Paths up to 4096 bytes; readlink does not terminate and truncates silently, so a
    // result that fills the buffer is treated as a failure.
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string logDirectoryOverride() {
    const char* value = std::getenv("VKS_LOG_DIR");
    return value ? std::string(value) : std::string();
}

uint32_t currentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t tickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the count restarts after about 49.7 days: 4294967301 ms yields 5.
    // Unsigned subtraction of two readings still gives the right interval across one wrap.
    return static_cast<uint32_t>(ms);
}

int64_t secondsSinceEpoch() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

void logStamps(int64_t& seconds, uint64_t& monotonicNs) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    seconds = static_cast<int64_t>(ts.tv_sec);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Same clock as tickCountMs(): 1 s and 234567890 ns give 1234567890, which is 1234 in whole
    // milliseconds.
    monotonicNs =
        static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool registerProcessBarrier() {
    // The query returns a bit mask of supported commands, or a negative value where the system
    // call is unavailable.
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    // The kernel refuses the private expedited barrier to a process that has not registered for
    // it.
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void processBarrier() { syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

bool toLocalTime(int64_t seconds, LocalTime& out) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    // localtime_r fills the caller's own buffer, so threads do not share a result; on failure
    // `out` is left untouched.
    if (!localtime_r(&t, &parts)) return false;
    // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    return true;
}

bool monotonicNanoseconds(int64_t& value, int& error) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        // Only `error` is written on this path; `value` keeps what the caller had in it.
        error = errno;
        return false;
    }
    value = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + static_cast<int64_t>(ts.tv_nsec);
    error = 0;
    return true;
}

}  // namespace vks::platform
