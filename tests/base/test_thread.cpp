/*
 * Checks events, locks, the synchronizer's message list and VKThread, mostly with real threads
 * running against each other. Outcomes that must happen are waited for with kMust or kInfinite,
 * while outcomes that must not happen are probed with zero or short timeouts. The thread tests
 * mostly pass a function to FnThread, start it, wait on `entered` where the body has to be running
 * first, and then read the exit code through waitForExit. That code shows how a run ended: a body
 * returns its own number, while a run that was skipped or threw gives 0.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/vkthread.h"

namespace {

using vks::kInfinite;
using vks::kWaitFailed;
using vks::kWaitSignalled;
using vks::kWaitTimeout;

// Generous limit for things that must happen; never a measure of speed.
constexpr uint32_t kMust = 30000;

// Runs a function as its body; stops in its own destructor as every derived class must.
class FnThread : public VKThread {
public:
    explicit FnThread(std::function<uint32_t(FnThread&)> body, bool autoDelete = false)
        : VKThread(autoDelete), m_body(std::move(body)) {}
    // The stop has to happen here because m_body and entered are destroyed before the base
    // destructor runs, and a body still running would use dead members. The wait has no limit, so
    // a body that ignores the stop flag hangs the test unless it is released first.
    ~FnThread() override { terminateThread(true, kInfinite); }
    std::atomic<int> calls{0};
    // Manual reset, so it stays set after the first run. On a restarted thread it no longer proves
    // that the new run has reached its body.
    VKEvent entered{true, false};

protected:
    // The count rises before the body runs, so `calls` tells how many runs got this far. A run
    // skipped by a stop request leaves it unchanged.
    uint32_t executeThread() override {
        ++calls;
        entered.set();
        return m_body(*this);
    }

private:
    std::function<uint32_t(FnThread&)> m_body;
};

// A wait that times out returns false and simply starts again, so the function returns after a
// stop request and not after a delay. The 7 tells such a run from a skipped one, which ends with
// 0.
uint32_t untilStopped(FnThread& t) {
    while (!t.waitForStop(kMust)) {
    }
    return 7;
}

// ---------------------------------------------------------------------------------------
// Events

TEST(VKEventTest, AutoResetWaitConsumesTheSetting) {
    VKEvent e;
    EXPECT_EQ(e.wait(0), kWaitTimeout);
    e.set();
    e.set();  // several settings read as one
    EXPECT_EQ(e.wait(0), kWaitSignalled);
    EXPECT_EQ(e.wait(0), kWaitTimeout);
    e.unlock();  // unlock() sets
    EXPECT_EQ(e.wait(kMust), kWaitSignalled);
    // The arguments are manual reset, then initial state. This event is auto-reset and starts set,
    // so the first wait uses up the setting and the second times out.
    VKEvent initially(false, true);
    EXPECT_EQ(initially.wait(0), kWaitSignalled);
    EXPECT_EQ(initially.wait(0), kWaitTimeout);
}

TEST(VKEventTest, ManualResetStaysSetUntilReset) {
    VKEvent e(true, false);
    EXPECT_TRUE(e.isManualReset());
    EXPECT_EQ(e.wait(0), kWaitTimeout);
    e.set();
    EXPECT_EQ(e.wait(0), kWaitSignalled);
    EXPECT_EQ(e.wait(0), kWaitSignalled);
    e.reset();
    EXPECT_EQ(e.wait(0), kWaitTimeout);
}

TEST(VKEventTest, TimedWaitRunsItsTime) {
    VKEvent e;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(e.wait(50), kWaitTimeout);
    // Only a lower bound is checked, since a loaded machine may stretch the wait by any amount.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(VKEventTest, OneSettingWakesExactlyOneWaiter) {
    VKEvent e;
    e.set();
    std::atomic<int> signalled{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            // The event is set before either thread starts, so one wait takes the setting and the
            // other has to run out its 500 ms. Which thread wins is open, so the test counts
            // results and ignores who got them.
            uint32_t r = e.wait(500);
            (r == kWaitSignalled ? signalled : timedOut)++;
        });
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(signalled.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
}

TEST(VKEventTest, WakesAWaiterInAnotherThread) {
    VKEvent e;
    std::atomic<uint32_t> result{kWaitFailed};
    std::thread waiter([&] { result = e.wait(kInfinite); });
    // No handshake is needed: the setting is kept until a wait takes it, so it does not matter
    // whether the waiter is already blocked.
    e.set();
    waiter.join();
    EXPECT_EQ(result.load(), kWaitSignalled);
}

TEST(VKEventTest, DescriptorIsPollable) {
    VKEvent e(true);
    pollfd p{e.fd(), POLLIN, 0};
    // poll returns the number of ready descriptors, so 0 means the event is unset and 1 means it
    // is set and readable.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    e.set();
    EXPECT_EQ(::poll(&p, 1, kMust), 1);
}

TEST(VKHandleTest, NullHandleWaitFails) {
    VKHandle h;
    EXPECT_TRUE(h.isNull());
    // A null handle reports failure and not a timeout, even with a limit of 0, so callers can tell
    // the two apart.
    EXPECT_EQ(h.wait(0), kWaitFailed);
}

// Exit status 0 when creating an event without free descriptors raises VKESyncObject.
void createEventWithoutDescriptors() {
    // One event made and destroyed first, so that sanitizer checks of these classes need
    // no descriptors of their own later.
    { VKEvent warmUp; }
    // The throw path is also run once while descriptors are still available. Exit status 3 marks
    // an exception that carries the wrong code.
    try {
        vks::throwSyncObjectError(EMFILE);
    } catch (const VKESyncObject& warmUp) {
        if (warmUp.errorCode() != EMFILE) std::_Exit(3);
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Lowering the soft limit to 0 makes every new descriptor fail with EMFILE, while those
    // already open keep working. The hard limit is left as it was.
    rlimit none{};
    none.rlim_cur = 0;
    none.rlim_max = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &none);
    try {
        VKEvent e;
        std::_Exit(1);
    } catch (const VKESyncObject& ex) {
        // Status 1 above means the event was created after all, and 2 means the exception held
        // another error number. _Exit ends the child without running exit handlers or static
        // destructors.
        std::_Exit(ex.errorCode() == EMFILE ? 0 : 2);
    }
}

TEST(VKEventTest, CreationFailureRaisesSyncObjectError) {
    // Runs in a child so that the lowered descriptor limit affects nothing else.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createEventWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------
// Locks

TEST(VKSRWLockTest, ReentrantInOneThreadBlocksOthersUntilLastRelease) {
    VKSRWLock lock;
    lock.lock();
    lock.lock();
    EXPECT_TRUE(lock.isHeldByCurrentThread());
    std::atomic<bool> acquired{false};
    std::atomic<bool> triedWhileHeld{false};
    std::atomic<bool> tookHeldLock{false};
    VKEvent firstReleased(true);
    std::thread other([&] {
        // Held twice, then once: both tries must fail.
        if (lock.tryAcquireExclusive()) {
            // A hold gained by mistake is recorded and given back, so the error shows up in the
            // check of this flag and does not upset the later steps.
            tookHeldLock = true;
            lock.unlock();
        }
        firstReleased.wait(kInfinite);
        if (lock.tryAcquireExclusive()) {
            tookHeldLock = true;
            lock.unlock();
        }
        // Set after both tries and before the blocking lock(). The main thread spins on it before
        // its last release; otherwise the second try could meet a free lock and rightly succeed.
        triedWhileHeld = true;
        lock.lock();
        acquired = true;
        EXPECT_TRUE(lock.isHeldByCurrentThread());
        lock.unlock();
    });
    lock.unlock();
    firstReleased.set();
    while (!triedWhileHeld) std::this_thread::yield();
    // This holds wherever the other thread is by now, because one of the two holds is still in
    // place and its lock() cannot return.
    EXPECT_FALSE(acquired.load());
    EXPECT_FALSE(tookHeldLock.load());
    lock.unlock();  // second release frees it
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_FALSE(lock.isHeldByCurrentThread());
    EXPECT_EQ(lock.wait(0), kWaitSignalled);  // free again: wait takes it
    lock.unlock();
}

TEST(VKSRWLockTest, TimedWaitOnLockHeldElsewhere) {
    VKSRWLock lock;
    VKEvent held(true);
    VKEvent release(true);
    std::thread owner([&] {
        VKLockGuard<VKSRWLock> guard(lock);
        held.set();
        release.wait(kInfinite);
    });
    // Without this handshake the timed wait below could run before the owner has the lock, and
    // would then take it.
    held.wait(kInfinite);
    EXPECT_EQ(lock.wait(20), kWaitTimeout);
    EXPECT_FALSE(lock.tryAcquireExclusive());
    release.set();
    owner.join();
    EXPECT_EQ(lock.wait(kMust), kWaitSignalled);
    EXPECT_EQ(lock.wait(0), kWaitSignalled);  // re-entrant through wait as well
    // Both successful waits count as holds, just as lock() does, so two releases are needed.
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(lock.isHeldByCurrentThread());
}

TEST(VKSRWLockTest, StrayReleaseDoesNotFreeAnotherThreadsHold) {
    VKSRWLock lock;
    VKEvent held(true);
    VKEvent release(true);
    std::thread owner([&] {
        lock.lock();
        held.set();
        release.wait(kInfinite);
        lock.unlock();
    });
    held.wait(kInfinite);
    lock.unlock();  // not the owner
    // The owner is still blocked on `release`, so a failing try shows that its hold survived the
    // foreign unlock.
    EXPECT_FALSE(lock.tryAcquireExclusive());
    release.set();
    owner.join();
    // Once the owner has released, a single try succeeds, so the stray unlock has not upset the
    // hold count either.
    EXPECT_TRUE(lock.tryAcquireExclusive());
    lock.unlock();
}

TEST(VKSRWLockTest, GuardsCounterUnderContention) {
    VKSRWLock lock;
    VKCriticalSection cs;
    long counterA = 0;
    long counterB = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // The guards are released in reverse order, so `lock` is held throughout the time
                // `cs` is. All threads take the two in the same order and cannot deadlock.
                VKLockGuard<VKSRWLock> outer(lock);
                VKLockGuard<VKSRWLock> inner(lock);
                ++counterA;
                VKLockGuard<VKCriticalSection> c1(cs);
                VKLockGuard<VKCriticalSection> c2(cs);
                ++counterB;
            }
        });
    }
    for (auto& th : threads) th.join();
    // The counters are plain longs, so lost updates would show if a lock let two threads in: 4
    // threads times 5000 rounds is 20000.
    EXPECT_EQ(counterA, 20000);
    EXPECT_EQ(counterB, 20000);
}

TEST(VKSRWLockBasicTest, ExclusiveAndNotReentrant) {
    VKSRWLockBasic lock;
    lock.lock();
    EXPECT_FALSE(lock.tryAcquireExclusive());  // not re-entrant
    EXPECT_EQ(lock.wait(0), kWaitTimeout);
    lock.unlock();
    // A wait that succeeds takes the lock, which is why another unlock follows.
    EXPECT_EQ(lock.wait(0), kWaitSignalled);
    lock.unlock();
}

TEST(VKCriticalSectionTest, ReentrantAndWaitUnsupported) {
    VKCriticalSection cs;
    cs.lock();
    cs.lock();
    std::atomic<bool> otherGot{true};
    // The probe needs a thread of its own, since the owner's try would succeed by re-entry. The
    // three probes meet hold counts of 2, 1 and 0, and only the last may get in.
    std::thread([&] {
        otherGot = cs.tryLock();
        if (otherGot) cs.unlock();
    }).join();
    EXPECT_FALSE(otherGot.load());
    cs.unlock();
    std::thread([&] {
        otherGot = cs.tryLock();
        if (otherGot) cs.unlock();
    }).join();
    EXPECT_FALSE(otherGot.load());
    cs.unlock();
    std::thread([&] {
        otherGot = cs.tryLock();
        if (otherGot) cs.unlock();
    }).join();
    EXPECT_TRUE(otherGot.load());
    // Waiting with a timeout is not supported here: even on a free section the call fails, and
    // with kInfinite it returns instead of blocking.
    EXPECT_EQ(cs.wait(0), kWaitFailed);
    EXPECT_EQ(cs.wait(kInfinite), kWaitFailed);
}

// ---------------------------------------------------------------------------------------
// Synchronizer messages

TEST(VKSynchronizerTest, MessagesFromManyThreadsAreKept) {
    struct Sync : VKSynchronizer {};
    Sync sync;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&sync, t] {
            // The code carries the thread's number and arg1 its running index, which lets the
            // order be checked per thread afterwards.
            for (uint32_t i = 0; i < 500; ++i) sync.appendMessage(t, i, 0);
        });
    }
    for (auto& th : threads) th.join();
    auto messages = sync.messages();
    ASSERT_EQ(messages.size(), 2000u);
    // Each thread's messages stay in its own order.
    uint32_t next[4] = {0, 0, 0, 0};
    for (const auto& m : messages) {
        // An ASSERT, because the code is used as an index into `next` right below.
        ASSERT_LT(m.code, 4u);
        // Messages of different threads may interleave freely. If thread 2's first two arrive with
        // others between them, next[2] still goes from 0 to 1 to 2 and matches arg1 each time.
        EXPECT_EQ(m.arg1, next[m.code]);
        ++next[m.code];
    }
    sync.lock();
    sync.lock();
    sync.unlock();
    sync.unlock();
}

// ---------------------------------------------------------------------------------------
// Threads

TEST(VKThreadTest, NeverStartedThread) {
    FnThread t([](FnThread&) { return 1u; });
    EXPECT_FALSE(t.isRunning());
    EXPECT_FALSE(t.hasFinished());
    EXPECT_EQ(t.waitForExit(0), vks::kThreadNoHandle);
    EXPECT_EQ(t.waitForExit(10), vks::kThreadNoHandle);
    EXPECT_FALSE(t.terminate());
    // With no run to wait for, the request counts as fulfilled, whereas terminate() above returns
    // false.
    EXPECT_TRUE(t.terminateThread(true, 10));
}

TEST(VKThreadTest, RunsAndReportsExitCode) {
    FnThread t([](FnThread&) { return 42u; });
    ASSERT_TRUE(t.start());
    EXPECT_EQ(t.waitForExit(kMust), 42u);
    EXPECT_TRUE(t.hasFinished());
    EXPECT_FALSE(t.isRunning());
    EXPECT_NE(t.threadId(), 0u);
    // A normal end leaves no message, unlike a run that ends by an exception.
    EXPECT_TRUE(t.messages().empty());
    // A finished thread can run again.
    ASSERT_TRUE(t.start(VKThread::PriorityBelowNormal));
    EXPECT_EQ(t.waitForExit(kMust), 42u);
    EXPECT_EQ(t.calls.load(), 2);
}

TEST(VKThreadTest, StartOnRunningThreadReturnsFalse) {
    FnThread t(untilStopped);
    ASSERT_TRUE(t.start());
    // The body must have begun before the stop is requested. A request that comes earlier would
    // skip executeThread and give 0 instead of 7.
    ASSERT_EQ(t.entered.wait(kMust), kWaitSignalled);
    EXPECT_FALSE(t.start());
    EXPECT_TRUE(t.isRunning());
    EXPECT_FALSE(t.stopRequested());
    EXPECT_TRUE(t.terminateThread(true, kMust));
    // A limit of 0 is enough, as terminateThread(true, ...) has already waited for the end and the
    // exit code stays readable.
    EXPECT_EQ(t.waitForExit(0), 7u);
    EXPECT_EQ(t.calls.load(), 1);
    EXPECT_FALSE(t.stopRequested());  // cleared when the thread ended
}

TEST(VKThreadTest, StopFlagSetBeforeStartSkipsExecuteThread) {
    FnThread t([](FnThread&) { return 5u; });
    t.requestStop();
    ASSERT_TRUE(t.start());
    // The request outlives the time before the start, so the run ends with 0 and not with the
    // body's 5.
    EXPECT_EQ(t.waitForExit(kMust), 0u);
    EXPECT_EQ(t.calls.load(), 0);
    EXPECT_FALSE(t.stopRequested());
    ASSERT_TRUE(t.start());  // the flag was cleared: this run executes
    EXPECT_EQ(t.waitForExit(kMust), 5u);
    EXPECT_EQ(t.calls.load(), 1);
}

// A stop request that meets a run as it ends belongs to that run: it must not stay behind
// and make the next start skip executeThread. Each round, a stopper keeps asking the thread to
// stop from the moment its body begins until it sees the run over, so requests keep arriving
// while the run clears its flag and publishes its exit code.
TEST(VKThreadTest, StopRacingTheEndOfARunNeverSkipsTheNextRun) {
    constexpr int kRounds = 1000;
    // Points to the current round's event. The thread's own `entered` member stays set after the
    // first round and could not announce later ones.
    std::atomic<VKEvent*> entered{nullptr};
    FnThread t([&entered](FnThread& self) {
        entered.load()->set();
        return untilStopped(self);
    });
    int skipped = 0;
    int flagLeftSet = 0;
    for (int round = 0; round < kRounds; ++round) {
        VKEvent roundEntered;
        entered.store(&roundEntered);
        ASSERT_TRUE(t.start()) << "round " << round;
        std::thread stopper([&t, &roundEntered] {
            // Asking before the body begins would rightly skip it, and the round would be counted
            // as an error.
            roundEntered.wait(kInfinite);
            while (t.isRunning()) t.terminateThread();
        });
        const uint32_t code = t.waitForExit(kMust);
        roundEntered.set();  // lets the stopper go when the body never began
        stopper.join();
        // A skipped run ends with 0, so any code other than 7 means that a stop request from an
        // earlier round was carried over.
        if (code != 7u) ++skipped;
        // The run can end between the stopper's isRunning() check and its terminateThread() call,
        // so the last request may reach a finished thread. Even that one must leave no flag
        // behind.
        if (t.stopRequested()) ++flagLeftSet;
    }
    EXPECT_EQ(skipped, 0) << "runs that skipped executeThread";
    EXPECT_EQ(flagLeftSet, 0) << "rounds that left the stop flag set after the run ended";
    EXPECT_EQ(t.calls.load(), kRounds);
}

TEST(VKThreadTest, TerminateThreadTimesOutWhileBodyBlocks) {
    // Declared before the thread, so it still exists while the thread's destructor waits for the
    // body.
    VKEvent release(true);
    FnThread t([&release](FnThread&) {
        release.wait(kInfinite);  // ignores the stop flag
        return 3u;
    });
    ASSERT_TRUE(t.start());
    ASSERT_EQ(t.entered.wait(kMust), kWaitSignalled);
    auto t0 = std::chrono::steady_clock::now();
    // The call gives up after its 1000 ms and returns false, but the request stays in force and
    // the thread keeps running.
    EXPECT_FALSE(t.terminateThread(true, 1000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(t.stopRequested());
    EXPECT_FALSE(t.terminate());  // asks again, kills nothing
    EXPECT_TRUE(t.isRunning());
    release.set();
    // The body's own code comes through although a stop was requested, because the flag alone does
    // not change the result.
    EXPECT_EQ(t.waitForExit(kMust), 3u);
}

TEST(VKThreadTest, ExceptionInExecuteThreadEndsWithZero) {
    FnThread t([](FnThread&) -> uint32_t { throw std::runtime_error("boom"); });
    ASSERT_TRUE(t.start());
    EXPECT_EQ(t.waitForExit(kMust), 0u);
    EXPECT_TRUE(t.hasFinished());
    auto messages = t.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The exception is caught inside the thread and leaves one message with code 1 and both
    // arguments 0.
    EXPECT_EQ(messages[0].code, 1u);
    EXPECT_EQ(messages[0].arg1, 0u);
    EXPECT_EQ(messages[0].arg2, 0u);
    // An int is not derived from std::exception, so this covers the handling of arbitrary thrown
    // types.
    FnThread other([](FnThread&) -> uint32_t { throw 17; });
    ASSERT_TRUE(other.start());
    EXPECT_EQ(other.waitForExit(kMust), 0u);
}

TEST(VKThreadTest, StopFdWakesPoll) {
    FnThread t([](FnThread& self) {
        pollfd p{self.stopFd(), POLLIN, 0};
        // The poll has no time limit, so it is the stop request that wakes it. 11 means the
        // descriptor became ready, 12 that poll failed.
        return ::poll(&p, 1, -1) == 1 ? 11u : 12u;
    });
    ASSERT_TRUE(t.start());
    ASSERT_EQ(t.entered.wait(kMust), kWaitSignalled);
    EXPECT_TRUE(t.terminateThread(true, kMust));
    EXPECT_EQ(t.waitForExit(0), 11u);
}

TEST(VKThreadTest, WaitForStopSleepsItsTimeWithoutStop) {
    // Starts as true so that a run which never reached the body fails the check at the end.
    std::atomic<bool> stoppedEarly{true};
    FnThread t([&stoppedEarly](FnThread& self) {
        stoppedEarly = self.waitForStop(20);
        return 0u;
    });
    ASSERT_TRUE(t.start());
    EXPECT_EQ(t.waitForExit(kMust), 0u);
    EXPECT_FALSE(stoppedEarly.load());
}

TEST(VKThreadTest, DestructorStopsRunningThread) {
    std::atomic<bool> ended{false};
    {
        FnThread t([&ended](FnThread& self) {
            untilStopped(self);
            ended = true;
            return 0u;
        });
        ASSERT_TRUE(t.start());
        ASSERT_EQ(t.entered.wait(kMust), kWaitSignalled);
    }
    // Readable without a further wait: the destructor returned only after the body had ended, and
    // the body sets the flag after seeing the stop.
    EXPECT_TRUE(ended.load());
}

// Passes true for auto-delete, so the object is deleted after its run without the test doing it.
// The event belongs to the test and must outlive the object, whose destructor sets it.
class SelfDeleting : public VKThread {
public:
    explicit SelfDeleting(VKEvent& destroyed) : VKThread(true), m_destroyed(destroyed) {}
    ~SelfDeleting() override { m_destroyed.set(); }

protected:
    uint32_t executeThread() override { return 0; }

private:
    VKEvent& m_destroyed;
};

TEST(VKThreadTest, AutoDeleteObjectDeletesItself) {
    VKEvent destroyed;
    auto* t = new SelfDeleting(destroyed);
    // Has to be asked before start(), since afterwards the object may be gone at any moment and
    // `t` must not be used.
    EXPECT_TRUE(t->isAutoDelete());
    ASSERT_TRUE(t->start());
    EXPECT_EQ(destroyed.wait(kMust), kWaitSignalled);
}

TEST(VKThreadTest, ReentrantLockAcrossThreads) {
    // Two threads each take the synchronizer's lock twice around a shared update.
    struct Worker : FnThread {
        using FnThread::FnThread;
    };
    VKSRWLock lock;
    long shared = 0;
    auto body = [&](FnThread&) {
        for (int i = 0; i < 2000; ++i) {
            lock.lock();
            lock.lock();
            ++shared;
            lock.unlock();
            // Runs under the one hold that is left. If the first unlock freed the lock, the two
            // threads could lose updates here; 2 threads times 2000 rounds times 2 increments
            // gives 8000.
            ++shared;
            lock.unlock();
        }
        return 0u;
    };
    Worker a(body);
    Worker b(body);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    EXPECT_EQ(a.waitForExit(kMust), 0u);
    EXPECT_EQ(b.waitForExit(kMust), 0u);
    EXPECT_EQ(shared, 8000);
}

}  // namespace
