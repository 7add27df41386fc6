// Named events shared between processes: auto-reset, carry no data, initially not set.
// The service sets them; any number of other processes wait on them. Several settings before
// a wait are seen as one, and one setting wakes exactly one waiter (the one that consumes it).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/vkstring.h"

namespace vks {

class VKNamedEvent {
public:
    // `name` may carry the "Global\" prefix, which is dropped. Opens the event, creating it
    // when no process has it yet; isValid() tells whether that worked.
    explicit VKNamedEvent(const VKString& name);
    ~VKNamedEvent();
    VKNamedEvent(const VKNamedEvent&) = delete;
    VKNamedEvent& operator=(const VKNamedEvent&) = delete;

    bool isValid() const { return m_handle >= 0; }
    // Name without the prefix.
    const VKString& name() const { return m_name; }
    // System error number of the failed open or of the last failed set; 0 when none.
    int lastError() const { return m_error; }

    // Sets the event (an event that is set stays set). True when the event is set afterwards.
    bool set();
    // Takes the setting out of the event without waiting; true when it was set.
    [[nodiscard]] bool consume();

    // Platform handle for VKNamedEventWaiter; -1 when invalid.
    int handle() const { return m_handle; }

    // A name is usable when it is non-empty and cannot leave the events folder.
    [[nodiscard]] static bool isValidName(const VKString& nameWithoutPrefix);

private:
    VKString m_name;
    int m_handle = -1;
    int m_error = 0;
};

// Waits on any number of named events at once. wait() runs on one thread; wake() may be called
// from any thread to end the wait for shutdown.
class VKNamedEventWaiter {
public:
    enum class Result { Signalled, Woken, Timeout, Failed };

    VKNamedEventWaiter();
    ~VKNamedEventWaiter();
    VKNamedEventWaiter(const VKNamedEventWaiter&) = delete;
    VKNamedEventWaiter& operator=(const VKNamedEventWaiter&) = delete;

    // Adds an event (not owned; it must outlive the waiter's use). Invalid events are refused.
    // Returns the event's index in the order of adding, or -1.
    [[nodiscard]] int add(VKNamedEvent& event);
    std::size_t count() const { return m_events.size(); }
    VKNamedEvent& event(std::size_t index) const { return *m_events[index]; }

    // Also ends waits when `handle` becomes readable (for example a thread's stop handle).
    // The handle is only watched, never read. -1 removes it.
    void setStopHandle(int handle) { m_stopHandle = handle; }

    // Waits until at least one event was set, wake() was called or `timeoutMs` passed
    // (negative: no limit). Signalled: `fired` holds the indices of the events this call
    // consumed, in index order. A setting taken by another process is not reported; the wait
    // then goes on.
    Result wait(int timeoutMs, std::vector<std::size_t>& fired);

    // Makes the current and every later wait() return Woken. Thread-safe, never blocks.
    void wake();
    bool isWoken() const;

private:
    std::vector<VKNamedEvent*> m_events;
    int m_wakeHandle = -1;
    int m_stopHandle = -1;
    mutable std::mutex m_mutex;
    bool m_woken = false;
};

}  // namespace vks
