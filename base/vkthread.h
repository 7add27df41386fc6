#pragma once
// Synchronisation objects and threads: events, re-entrant locks, critical sections, the
// message-carrying VKSynchronizer and VKThread with its stop flag.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/vkstring.h"

namespace vks {

// Results of VKSyncObject::wait().
inline constexpr uint32_t kWaitSignalled = 0;
inline constexpr uint32_t kWaitTimeout = 128;
inline constexpr uint32_t kWaitAbandoned = 129;
inline constexpr uint32_t kWaitFailed = 130;
// A wait without time limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Exit code of a thread that is still running, and the marker for "no thread".
inline constexpr uint32_t kThreadStillActive = 259;
inline constexpr uint32_t kThreadNoHandle = 0xC0000008u;

class VKSyncObject {
public:
    VKSyncObject() = default;
    VKSyncObject(const VKSyncObject&) = delete;
    VKSyncObject& operator=(const VKSyncObject&) = delete;
    virtual ~VKSyncObject();
    // Acquire, or wait without time limit.
    virtual void lock() = 0;
    // Release, or signal.
    virtual void unlock() = 0;
    // One of the kWait* codes.
    virtual uint32_t wait(uint32_t milliseconds) = 0;
};

// A pollable file descriptor standing in for a system handle; closed by the destructor.
class VKHandle : public VKSyncObject {
public:
    VKHandle() noexcept = default;
    explicit VKHandle(int fd) noexcept : m_fd(fd) {}
    ~VKHandle() override;
    void lock() override { wait(kInfinite); }
    void unlock() override {}
    // Waits until the descriptor is readable.
    uint32_t wait(uint32_t milliseconds) override;
    int fd() const noexcept { return m_fd; }
    bool isNull() const noexcept { return m_fd < 0; }

protected:
    int m_fd = -1;
};

// An unnamed event: auto-reset (a successful wait consumes the setting) or manual-reset.
// Its descriptor can be poll()ed together with sockets; it is readable while set.
class VKEvent : public VKHandle {
public:
    // Raises a VKESyncObject kind when the event cannot be created.
    explicit VKEvent(bool manualReset = false, bool initiallySet = false);
    ~VKEvent() override;
    // unlock() sets the event; lock() waits without time limit.
    void unlock() override { set(); }
    uint32_t wait(uint32_t milliseconds) override;
    void set();
    void reset();
    bool isManualReset() const noexcept { return m_manualReset; }

private:
    bool m_manualReset;
    // Bumped before every setting, read after a wait succeeds: orders the setter's earlier
    // writes before the waiter's later reads also when the wait consumes nothing.
    std::atomic<uint32_t> m_settings{0};
};

// Exclusive lock; not re-entrant. lock()/unlock() acquire and release it; wait(ms) tries
// to acquire it within the time and returns kWaitSignalled when it holds it.
class VKSRWLockBasic : public VKHandle {
public:
    VKSRWLockBasic() = default;
    ~VKSRWLockBasic() override;
    void lock() override { acquireExclusive(); }
    void unlock() override { releaseExclusive(); }
    uint32_t wait(uint32_t milliseconds) override;
    virtual void acquireExclusive();
    virtual void releaseExclusive();
    [[nodiscard]] virtual bool tryAcquireExclusive();

protected:
    [[nodiscard]] bool timedAcquire(uint32_t milliseconds);

private:
    // A flag under a mutex rather than a timed mutex: its timed waits are visible to the
    // thread sanitizer, and waiters sleep on the condition variable.
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
};

// Re-entrant per thread: the owning thread may take it again; it is released when the
// count of acquisitions returns to 0.
class VKSRWLockBasicReentrant : public VKSRWLockBasic {
public:
    VKSRWLockBasicReentrant() = default;
    ~VKSRWLockBasicReentrant() override;
    uint32_t wait(uint32_t milliseconds) override;
    void acquireExclusive() override;
    void releaseExclusive() override;
    [[nodiscard]] bool tryAcquireExclusive() override;
    // Whether the calling thread holds the lock.
    bool isHeldByCurrentThread() const noexcept;

private:
    std::atomic<std::thread::id> m_owner{};
    uint32_t m_count = 0;  // changed by the owner only
};

class VKSRWLock : public VKSRWLockBasicReentrant {
public:
    VKSRWLock() = default;
    ~VKSRWLock() override;
};

// Re-entrant lock; wait() is not supported and returns kWaitFailed.
class VKCriticalSection {
public:
    VKCriticalSection() = default;
    VKCriticalSection(const VKCriticalSection&) = delete;
    VKCriticalSection& operator=(const VKCriticalSection&) = delete;
    virtual ~VKCriticalSection();
    virtual void lock() { m_mutex.lock(); }
    virtual void unlock() { m_mutex.unlock(); }
    virtual uint32_t wait(uint32_t) { return kWaitFailed; }
    [[nodiscard]] bool tryLock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds any of the locks above for its scope.
template <class Lock>
class VKLockGuard {
public:
    explicit VKLockGuard(Lock& lock) : m_lock(lock) { m_lock.lock(); }
    ~VKLockGuard() { m_lock.unlock(); }
    VKLockGuard(const VKLockGuard&) = delete;
    VKLockGuard& operator=(const VKLockGuard&) = delete;

private:
    Lock& m_lock;
};

// Base of VKThread: a re-entrant lock for derived classes and a list of messages.
class VKSynchronizer {
public:
    class MsgBase {
    public:
        MsgBase(uint32_t code, uint32_t arg1, uint32_t arg2) noexcept
            : m_code(code), m_arg1(arg1), m_arg2(arg2) {}
        virtual ~MsgBase() = default;
        uint32_t code() const noexcept { return m_code; }
        uint32_t arg1() const noexcept { return m_arg1; }
        uint32_t arg2() const noexcept { return m_arg2; }

    private:
        friend class VKSynchronizer;
        uint32_t m_code;
        uint32_t m_arg1;
        uint32_t m_arg2;
        MsgBase* m_next = nullptr;
    };
    struct MsgInfo {
        uint32_t code;
        uint32_t arg1;
        uint32_t arg2;
    };

    VKSynchronizer() = default;
    VKSynchronizer(const VKSynchronizer&) = delete;
    VKSynchronizer& operator=(const VKSynchronizer&) = delete;
    virtual ~VKSynchronizer();

    // Takes ownership of the message; any thread may append.
    void appendMessage(MsgBase* message);
    void appendMessage(uint32_t code, uint32_t arg1, uint32_t arg2);
    // A copy of the messages, oldest first.
    std::vector<MsgInfo> messages() const;

    // The synchronizer's re-entrant lock.
    void lock() { m_lock.acquireExclusive(); }
    void unlock() { m_lock.releaseExclusive(); }
    VKSRWLock& syncLock() noexcept { return m_lock; }

private:
    mutable VKSRWLock m_lock;
    mutable std::mutex m_listMutex;
    MsgBase* m_head = nullptr;
    MsgBase* m_tail = nullptr;
};

// A thread with a stop flag. Derived classes implement executeThread() and poll
// stopRequested() (or block in waitForStop() / poll() on stopFd()) to end their loops.
//
// A thread is never killed: terminate() only asks it to stop. Derived classes whose
// executeThread() uses their own members must stop the thread in their own destructor
// (terminateThread(true, kInfinite)), because the base destructor runs after theirs.
class VKThread : public VKSynchronizer {
public:
    // Values for start(priority).
    enum Priority : int {
        PriorityIdle = -15,
        PriorityLowest = -2,
        PriorityBelowNormal = -1,
        PriorityNormal = 0,
        PriorityAboveNormal = 1,
        PriorityHighest = 2,
        PriorityTimeCritical = 15,
    };

    explicit VKThread(bool autoDelete = false);
    ~VKThread() override;

    // false when the thread is already running. priority: 0 normal, below 0 lower,
    // above 0 higher (applied as the thread's nice value where permitted).
    [[nodiscard]] bool start(int priority = 0);
    bool isRunning() const noexcept { return exitCode() == kThreadStillActive; }
    // The thread ran and ended.
    bool hasFinished() const noexcept;
    // Sets the stop flag if the thread is running; with wait, waits up to milliseconds and
    // returns whether the thread has ended.
    bool terminateThread(bool wait = false, uint32_t milliseconds = kInfinite);
    // Waits (when milliseconds is not 0), then returns the exit code: kThreadStillActive
    // while running, kThreadNoHandle when the thread never ran.
    uint32_t waitForExit(uint32_t milliseconds);
    // Asks the thread to stop and returns whether it has ended. Does not kill it.
    bool terminate();

    // Sets the stop flag whether or not the thread runs (a thread started with the flag
    // set ends at once with exit code 0). To stop the current run only, use
    // terminateThread(): a request that meets the run's end is then dropped, not kept for
    // the next start.
    void requestStop();
    bool stopRequested() const noexcept { return m_stop.load(std::memory_order_acquire); }
    // Sleeps up to milliseconds; returns true at once when stop is requested.
    bool waitForStop(uint32_t milliseconds);
    // Readable once stop is requested, for poll() together with other descriptors.
    int stopFd() const noexcept { return m_stopEvent.fd(); }

    // Exit code as waitForExit(0) reports it.
    uint32_t exitCode() const noexcept { return m_exitCode.load(std::memory_order_acquire); }
    // Kernel thread id of the last run (0 before the first).
    uint32_t threadId() const noexcept { return m_threadId.load(std::memory_order_acquire); }
    bool isAutoDelete() const noexcept { return m_autoDelete; }

protected:
    // The thread's work; the result is its exit code.
    virtual uint32_t executeThread() = 0;

private:
    void threadMain();
    void joinFinished();
    // Sets the stop flag only for a run that has not yet ended.
    void requestStopIfRunning();

    const bool m_autoDelete;
    std::atomic<bool> m_stop{false};
    VKEvent m_stopEvent{true, false};
    std::atomic<uint32_t> m_exitCode{kThreadNoHandle};
    std::atomic<uint32_t> m_threadId{0};
    int m_priority = 0;
    std::thread m_thread;
    std::mutex m_startMutex;
    mutable std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
};

// Gives the calling thread, which need not be a VKThread, a priority as start() does.
void setCurrentThreadPriority(int priority) noexcept;

}  // namespace vks

using vks::VKCriticalSection;
using vks::VKEvent;
using vks::VKHandle;
using vks::VKLockGuard;
using vks::VKSRWLock;
using vks::VKSRWLockBasic;
using vks::VKSRWLockBasicReentrant;
using vks::VKSynchronizer;
using vks::VKSyncObject;
using vks::VKThread;
