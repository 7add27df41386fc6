/*
 * Implements named events addressed by a UTF-8 name, and a waiter that blocks until at least one
 * of several events fires, a wake arrives or the time runs out. An event strips and checks its
 * name, then opens a platform handle; a failure is kept as an error code in the object. The waiter
 * collects pointers to valid events, waits on their handles together with its wake handles, and
 * reports an event only after consuming its setting.
 */
#include "base/vknamedevent.h"

#include <cerrno>
#include <chrono>

#include "base/platform/namedevent_platform.h"

namespace vks {

namespace {

// Removes one leading prefix, matched case-sensitively: "Global\Foo" becomes "Foo", while
// "Global\" alone becomes empty and is then refused by isValidName().
VKString stripGlobalPrefix(const VKString& name) {
    const std::string utf8 = toUtf8(name);
    static constexpr std::string_view kPrefix = "Global\\";
    if (utf8.size() >= kPrefix.size() && utf8.compare(0, kPrefix.size(), kPrefix) == 0)
        return fromUtf8(std::string_view(utf8).substr(kPrefix.size()));
    return name;
}

}  // namespace

bool VKNamedEvent::isValidName(const VKString& nameWithoutPrefix) {
    const std::string utf8 = toUtf8(nameWithoutPrefix);
    // The limit counts UTF-8 bytes, not characters: 100 two-byte letters fit, 101 do not.
    if (utf8.empty() || utf8 == "." || utf8 == ".." || utf8.size() > 200) return false;
    for (char c : utf8)
        if (c == '/' || c == '\0') return false;
    return true;
}

VKNamedEvent::VKNamedEvent(const VKString& name) : m_name(stripGlobalPrefix(name)) {
    if (!isValidName(m_name)) {
        m_error = EINVAL;
        return;
    }
    m_handle = platform::namedEventOpen(toUtf8(m_name), m_error);
}

VKNamedEvent::~VKNamedEvent() { platform::namedEventClose(m_handle); }

bool VKNamedEvent::set() {
    if (m_handle < 0) {
        // An error left by the constructor, such as EINVAL, is kept because it tells more than
        // EBADF.
        if (m_error == 0) m_error = EBADF;
        return false;
    }
    int error = 0;
    if (platform::namedEventSet(m_handle, error)) return true;
    m_error = error;
    return false;
}

bool VKNamedEvent::consume() { return m_handle >= 0 && platform::namedEventConsume(m_handle); }

VKNamedEventWaiter::VKNamedEventWaiter() {
    int error = 0;
    m_wakeHandle = platform::wakeHandleCreate(error);
}

VKNamedEventWaiter::~VKNamedEventWaiter() { platform::wakeHandleClose(m_wakeHandle); }

// The returned index is the one wait() puts into `fired`. Only the pointer is stored, so the event
// must outlive every later wait().
int VKNamedEventWaiter::add(VKNamedEvent& event) {
    if (!event.isValid()) return -1;
    m_events.push_back(&event);
    return static_cast<int>(m_events.size() - 1);
}

void VKNamedEventWaiter::wake() {
    {
        // The flag is set before the signal, so a wait() that starts afterwards returns Woken at
        // its first check.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    platform::wakeHandleSignal(m_wakeHandle);
}

bool VKNamedEventWaiter::isWoken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_woken;
}

VKNamedEventWaiter::Result VKNamedEventWaiter::wait(int timeoutMs,
                                                    std::vector<std::size_t>& fired) {
    fired.clear();
    if (isWoken()) return Result::Woken;
    // Without its own wake handle the waiter could never be ended from outside.
    if (m_wakeHandle < 0) return Result::Failed;

    std::vector<int> handles;
    handles.reserve(m_events.size());
    for (VKNamedEvent* e : m_events) handles.push_back(e->handle());
    const std::vector<int> wakeHandles{m_wakeHandle, m_stopHandle};

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<bool> ready;
    for (;;) {
        // Recomputed each round against the fixed deadline: with a timeout of 500 ms, a fruitless
        // round ending after 200 leaves about 300. A negative timeout stays -1 and sets no
        // deadline.
        int left = -1;
        if (timeoutMs >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                          .count();
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        int error = 0;
        switch (platform::waitForAny(handles, wakeHandles, left, ready, error)) {
            case platform::WaitOutcome::Woken:
                return Result::Woken;
            case platform::WaitOutcome::Timeout:
                return Result::Timeout;
            case platform::WaitOutcome::Failed:
                return Result::Failed;
            case platform::WaitOutcome::Ready:
                break;
        }
        // Readiness alone is not enough, since another waiter may take the setting first;
        // consume() decides. `ready` follows the order of m_events, so i fits both.
        for (std::size_t i = 0; i < ready.size(); ++i)
            if (ready[i] && m_events[i]->consume()) fired.push_back(i);
        if (!fired.empty()) return Result::Signalled;
        // Another waiter consumed the settings first.
        if (timeoutMs >= 0 && Clock::now() >= deadline) return Result::Timeout;
    }
}

}  // namespace vks
