#include <gtest/gtest.h>

#include <cstdint>

#include "service/core/workerpacer.h"

namespace vks {
namespace {

class WorkerPacerTest : public ::testing::Test {
protected:
    // One pass at `now`, the loop's sleep after it then passing on the clock.
    WorkerPacer::Pass pass(bool active) {
        const WorkerPacer::Pass p = m_pacer.onPass(active);
        m_now += p.sleepMs;
        return p;
    }
    uint64_t m_now = 10000;
    WorkerPacer m_pacer{[this] { return m_now; }};
};

TEST_F(WorkerPacerTest, ActiveJobsAreSignalledOnEveryPassAndFor3000MsAfter) {
    for (int i = 0; i < 200; ++i) {
        const WorkerPacer::Pass p = pass(true);
        ASSERT_TRUE(p.sendDownloadState) << i;
        ASSERT_EQ(p.sleepMs, 25u);
    }
    const uint64_t lastActive = m_now - 25;
    uint64_t lastSignal = 0;
    int idlePasses = 0;
    for (;;) {
        const uint64_t at = m_now;
        const WorkerPacer::Pass p = pass(false);
        ++idlePasses;
        if (!p.sendDownloadState) break;
        EXPECT_EQ(p.sleepMs, 25u);  // still every pass while signalling
        lastSignal = at;
        ASSERT_LT(idlePasses, 1000);
    }
    EXPECT_GE(lastSignal - lastActive, 2975u);
    EXPECT_LT(lastSignal - lastActive, 3000u);
    // From then on the loop sleeps and signals nothing but the Heartbeat.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(pass(false).sendDownloadState);
}

TEST_F(WorkerPacerTest, IdleLoopSleepsUntilTheHeartbeatButAtMostASecond) {
    uint64_t lastBeat = m_now;
    int beats = 0;
    for (int i = 0; i < 40; ++i) {
        const uint64_t at = m_now;
        const WorkerPacer::Pass p = pass(false);
        EXPECT_FALSE(p.sendDownloadState);
        EXPECT_LE(p.sleepMs, 1000u);
        EXPECT_GE(p.sleepMs, 1u);
        if (p.sendHeartbeat) {
            ++beats;
            EXPECT_EQ(at - lastBeat, 2000u);
            lastBeat = at;
        }
    }
    // Passes at 0, 1000, ... 39000 ms: beats at 2000, 4000, ... 38000.
    EXPECT_EQ(beats, 19);
}

TEST_F(WorkerPacerTest, HeartbeatEvery2000MsAlsoWhileActive) {
    int beats = 0;
    // Passes at 0, 25, ... 9975 ms: beats at 2000, 4000, 6000 and 8000.
    for (int i = 0; i < 400; ++i) beats += pass(true).sendHeartbeat ? 1 : 0;
    EXPECT_EQ(beats, 4);
}

TEST_F(WorkerPacerTest, AnEarlyWakeShortensTheNextSleep) {
    pass(false);
    // Woken 300 ms into a sleep: the next sleep ends at the same Heartbeat.
    const WorkerPacer::Pass first = m_pacer.onPass(false);
    m_now += 300;
    const WorkerPacer::Pass second = m_pacer.onPass(false);
    EXPECT_EQ(second.sleepMs, first.sleepMs == 1000u ? 700u : first.sleepMs - 300);
}

}  // namespace
}  // namespace vks
