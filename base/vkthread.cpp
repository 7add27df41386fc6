#include "base/vkthread.h"

#include <chrono>
#include <system_error>

#include "base/internal/vkthread_platform.h"

namespace vks {

VKSyncObject::~VKSyncObject() = default;

// ---- locks

VKSRWLockBasic::~VKSRWLockBasic() = default;

void VKSRWLockBasic::acquireExclusive() {
    std::unique_lock<std::mutex> guard(m_mutex);
    // The condition is rechecked after each wake-up, since another thread may have taken the lock
    // in the meantime.
    m_released.wait(guard, [this] { return !m_held; });
    m_held = true;
}

void VKSRWLockBasic::releaseExclusive() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_held = false;
    }
    // One waiter is enough, as only one can take the lock. Notifying after the mutex is released
    // spares it from blocking on that mutex straight away.
    m_released.notify_one();
}

bool VKSRWLockBasic::tryAcquireExclusive() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_held) return false;
    m_held = true;
    return true;
}

bool VKSRWLockBasic::timedAcquire(uint32_t milliseconds) {
    if (milliseconds == kInfinite) {
        // This call is virtual. For a re-entrant lock it runs the override, which already records
        // the owner and a count of 1; wait() then stores the same values again. It must therefore
        // assign the count there, not increment it.
        acquireExclusive();
        return true;
    }
    std::unique_lock<std::mutex> guard(m_mutex);
    // With 0 milliseconds the condition is tested without sleeping, which makes this a plain
    // attempt.
    if (!m_released.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [this] { return !m_held; })) {
        return false;
    }
    m_held = true;
    return true;
}

uint32_t VKSRWLockBasic::wait(uint32_t milliseconds) {
    return timedAcquire(milliseconds) ? kWaitSignalled : kWaitTimeout;
}

VKSRWLockBasicReentrant::~VKSRWLockBasicReentrant() = default;

bool VKSRWLockBasicReentrant::isHeldByCurrentThread() const noexcept {
    // Relaxed order suffices because only the calling thread ever stores its own id. Whatever
    // another thread is storing compares unequal, and a free lock holds the default id, which
    // matches no running thread.
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void VKSRWLockBasicReentrant::acquireExclusive() {
    if (isHeldByCurrentThread()) {
        ++m_count;
        return;
    }
    VKSRWLockBasic::acquireExclusive();
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_count = 1;
}

void VKSRWLockBasicReentrant::releaseExclusive() {
    // Only the owner can release; a stray release must not free another thread's hold.
    if (!isHeldByCurrentThread()) return;
    // After two acquisitions the first release leaves the count at 1 and the lock stays held; the
    // second one frees it.
    if (--m_count == 0) {
        // The owner is cleared while the lock is still held. Done after the release, it could
        // erase the id of the next owner.
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        VKSRWLockBasic::releaseExclusive();
    }
}

bool VKSRWLockBasicReentrant::tryAcquireExclusive() {
    if (isHeldByCurrentThread()) {
        ++m_count;
        return true;
    }
    if (!VKSRWLockBasic::tryAcquireExclusive()) return false;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_count = 1;
    return true;
}

uint32_t VKSRWLockBasicReentrant::wait(uint32_t milliseconds) {
    if (isHeldByCurrentThread()) {
        // A wait by the owner is a further acquisition and needs its own release.
        ++m_count;
        return kWaitSignalled;
    }
    if (!timedAcquire(milliseconds)) return kWaitTimeout;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_count = 1;
    return kWaitSignalled;
}

VKSRWLock::~VKSRWLock() = default;

VKCriticalSection::~VKCriticalSection() = default;

// ---- synchronizer

VKSynchronizer::~VKSynchronizer() {
    // The list is freed without taking m_listMutex, so no thread may still be appending.
    MsgBase* m = m_head;
    while (m != nullptr) {
        MsgBase* next = m->m_next;
        delete m;
        m = next;
    }
}

void VKSynchronizer::appendMessage(MsgBase* message) {
    if (message == nullptr) return;
    std::lock_guard<std::mutex> guard(m_listMutex);
    message->m_next = nullptr;
    if (m_tail != nullptr) {
        m_tail->m_next = message;
    } else {
        m_head = message;
    }
    m_tail = message;
}

void VKSynchronizer::appendMessage(uint32_t code, uint32_t arg1, uint32_t arg2) {
    appendMessage(new MsgBase(code, arg1, arg2));
}

std::vector<VKSynchronizer::MsgInfo> VKSynchronizer::messages() const {
    std::lock_guard<std::mutex> guard(m_listMutex);
    std::vector<MsgInfo> out;
    for (const MsgBase* m = m_head; m != nullptr; m = m->m_next) {
        out.push_back({m->m_code, m->m_arg1, m->m_arg2});
    }
    return out;
}

// ---- thread

VKThread::VKThread(bool autoDelete) : m_autoDelete(autoDelete) {}

VKThread::~VKThread() {
    // An auto-delete object is destroyed by its own thread, which cannot wait for itself.
    if (!m_autoDelete && isRunning()) {
        requestStop();
        waitForExit(kInfinite);
    }
    // Waits for a start() still in progress. A short auto-delete run can get here before start()
    // has detached the thread.
    std::lock_guard<std::mutex> guard(m_startMutex);
    joinFinished();
}

void VKThread::joinFinished() {
    // A thread joining itself would raise an error, hence the id comparison.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool VKThread::start(int priority) {
    std::lock_guard<std::mutex> guard(m_startMutex);
    if (isRunning()) return false;
    // A finished run leaves its std::thread joinable, and assigning a new thread over it would end
    // the program.
    joinFinished();
    m_priority = priority;
    // Set before the thread exists; set afterwards, it could overwrite the exit code of a run that
    // had already ended.
    m_exitCode.store(kThreadStillActive, std::memory_order_release);
    try {
        m_thread = std::thread([this] { threadMain(); });
    } catch (const std::system_error&) {
        m_exitCode.store(kThreadNoHandle, std::memory_order_release);
        return false;
    }
    if (m_autoDelete) m_thread.detach();
    return true;
}

void VKThread::threadMain() {
    m_threadId.store(thread_platform::currentThreadId(), std::memory_order_release);
    thread_platform::applyPriority(m_priority);
    uint32_t code = 0;
    // A stop requested before the start skips the body, and the run ends with code 0.
    if (!stopRequested()) {
        try {
            code = executeThread();
        } catch (...) {
            // Exceptions never leave a thread body; the message records that one ended it.
            try {
                appendMessage(1, 0, 0);
            } catch (...) {
            }
            code = 0;
        }
    }
    {
        // Clearing the flag and publishing the exit code are one step for terminateThread():
        // a stop request either reaches this run before the flag is cleared, or finds the
        // thread ended. One that landed in between would stay behind and make the next
        // start skip executeThread.
        std::lock_guard<std::mutex> guard(m_doneMutex);
        m_stop.store(false, std::memory_order_release);
        m_stopEvent.reset();
        m_exitCode.store(code, std::memory_order_release);
    }
    if (m_autoDelete) {
        // No member may be touched after this, so the return has to follow directly.
        delete this;
        return;
    }
    // A waiter may see the exit code before this call is made; the destructor's join keeps
    // m_doneCv alive until it is finished.
    m_doneCv.notify_all();
}

bool VKThread::hasFinished() const noexcept {
    uint32_t code = exitCode();
    return code != kThreadStillActive && code != kThreadNoHandle;
}

void VKThread::requestStop() {
    // The flag is set before the event, so a thread woken by the event finds the flag set.
    m_stop.store(true, std::memory_order_release);
    m_stopEvent.set();
}

void VKThread::requestStopIfRunning() {
    std::lock_guard<std::mutex> guard(m_doneMutex);
    if (isRunning()) requestStop();
}

bool VKThread::terminateThread(bool wait, uint32_t milliseconds) {
    requestStopIfRunning();
    if (wait) return waitForExit(milliseconds) != kThreadStillActive;
    return !isRunning();
}

uint32_t VKThread::waitForExit(uint32_t milliseconds) {
    if (milliseconds != 0) {
        std::unique_lock<std::mutex> lock(m_doneMutex);
        // An object that was never started holds kThreadNoHandle and so passes at once.
        auto done = [this] { return exitCode() != kThreadStillActive; };
        if (milliseconds == kInfinite) {
            m_doneCv.wait(lock, done);
        } else {
            m_doneCv.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
        }
    }
    return exitCode();
}

bool VKThread::terminate() {
    if (!isRunning()) return false;
    requestStopIfRunning();
    return !isRunning();
}

bool VKThread::waitForStop(uint32_t milliseconds) {
    if (stopRequested()) return true;
    m_stopEvent.wait(milliseconds);
    // The flag decides, not the result of the wait, so a request arriving just as the time runs
    // out is still reported.
    return stopRequested();
}

void setCurrentThreadPriority(int priority) noexcept { thread_platform::applyPriority(priority); }

}  // namespace vks
