// Linux side of the synchronisation objects: descriptors, eventfd events, poll() waits.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/internal/vkthread_platform.h"
#include "base/vkthread.h"

namespace vks {
namespace {

using Clock = std::chrono::steady_clock;

// Polls fd for readability until the deadline; kWaitSignalled, kWaitTimeout or kWaitFailed.
uint32_t pollReadable(int fd, uint32_t milliseconds, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (milliseconds != kInfinite) {
            // Rounded up, so that a wait never ends before its time.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r > 0) return (p.revents & POLLNVAL) ? kWaitFailed : kWaitSignalled;
        if (r == 0) {
            if (milliseconds == kInfinite || Clock::now() < deadline) continue;
            return kWaitTimeout;
        }
        if (errno != EINTR) return kWaitFailed;
    }
}

Clock::time_point deadlineFor(uint32_t milliseconds) {
    return milliseconds == kInfinite ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

VKHandle::~VKHandle() {
    if (m_fd >= 0) ::close(m_fd);
}

uint32_t VKHandle::wait(uint32_t milliseconds) {
    if (m_fd < 0) return kWaitFailed;
    return pollReadable(m_fd, milliseconds, deadlineFor(milliseconds));
}

VKEvent::VKEvent(bool manualReset, bool initiallySet) : m_manualReset(manualReset) {
    m_fd = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        uint32_t err = static_cast<uint32_t>(errno);
        throwSyncObjectError(err != 0 ? err : EMFILE);
    }
}

VKEvent::~VKEvent() = default;

void VKEvent::set() {
    const int fd = m_fd;
    m_settings.fetch_add(1, std::memory_order_release);
    uint64_t one = 1;
    // A full counter (EAGAIN) means the event is set already.
    while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void VKEvent::reset() {
    uint64_t value;
    while (::read(m_fd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

uint32_t VKEvent::wait(uint32_t milliseconds) {
    auto deadline = deadlineFor(milliseconds);
    for (;;) {
        uint32_t r = pollReadable(m_fd, milliseconds, deadline);
        if (r != kWaitSignalled) return r;
        (void)m_settings.load(std::memory_order_acquire);
        if (m_manualReset) return r;
        // Auto-reset: the waiter whose read succeeds consumes the setting; the others
        // wait again for what is left of their time.
        uint64_t value;
        ssize_t n = ::read(m_fd, &value, sizeof(value));
        if (n == static_cast<ssize_t>(sizeof(value))) return kWaitSignalled;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return kWaitFailed;
    }
}

namespace thread_platform {

uint32_t currentThreadId() noexcept { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void applyPriority(int priority) noexcept {
    if (priority == 0) return;
    int nice = -priority * 5;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    // Raising the priority needs privileges; without them the thread keeps its priority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()), nice);
}

}  // namespace thread_platform
}  // namespace vks
