#include <gtest/gtest.h>

#include "base/vkthread.h"

namespace {
class StopLoopThread : public VKThread {
public:
    ~StopLoopThread() override { terminateThread(true, vks::kInfinite); }
    VKEvent entered{true, false};

protected:
    uint32_t executeThread() override {
        entered.set();
        while (!waitForStop(10000)) {
        }
        return 7;
    }
};
}  // namespace

TEST(VKThreadSmoke, StopWakesBlockingWait) {
    StopLoopThread t;
    ASSERT_TRUE(t.start());
    EXPECT_TRUE(t.isRunning());
    ASSERT_EQ(t.entered.wait(10000), vks::kWaitSignalled);
    EXPECT_TRUE(t.terminateThread(true, 10000));
    EXPECT_EQ(t.waitForExit(0), 7u);
}
