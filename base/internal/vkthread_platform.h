#pragma once
// Operating-system services behind VKThread. Implemented per platform.

#include <cstdint>

namespace vks::thread_platform {

// The kernel's id of the calling thread.
uint32_t currentThreadId() noexcept;
// Applies a thread priority (0 normal, below 0 lower, above 0 higher) to the calling
// thread where the system permits it; failures leave the priority unchanged.
void applyPriority(int priority) noexcept;

}  // namespace vks::thread_platform
