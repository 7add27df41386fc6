// The event dispatcher on the real named events (FIFOs in a folder of the test's own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "gui/Source/ServiceMassageDispatcher/servicemassagedispatcher.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using namespace vks::gui;

namespace {

struct RecordingListener : IServiceEventListener {
    std::vector<VKString> names;
    void onServiceEvent(const VKString& name) override { names.push_back(name); }
};

class DispatcherTest : public ::testing::Test {
protected:
    vks::test::TempDir dir;
    vks::test::ScopedEnv events{"VKS_EVENT_DIR", dir.path()};

    // Kept open until the test ends: a setting lives only while the event is held open.
    std::vector<std::unique_ptr<VKNamedEvent>> held;
    void setEvent(const char16_t* name) {
        auto e =
            std::make_unique<VKNamedEvent>(VKString(constants::kGlobalPrefix) + VKString(name));
        ASSERT_TRUE(e->isValid());
        ASSERT_TRUE(e->set());
        held.push_back(std::move(e));
    }
};

}  // namespace

TEST_F(DispatcherTest, EventsAreQueuedAndDeliveredInOrderToEveryListener) {
    ServiceMassageDispatcher dispatcher;
    RecordingListener listener, second;
    dispatcher.addListener(&listener);
    dispatcher.addListener(&second);
    ASSERT_TRUE(dispatcher.start());
    // The thread creates all twelve events itself.
    ASSERT_TRUE(vks::test::waitUntil(
        [&] {
            for (const char16_t* n : constants::kEventNames)
                if (::access((dir.path() + "/" + toUtf8(VKString(n))).c_str(), F_OK) != 0)
                    return false;
            return true;
        },
        10000));

    setEvent(constants::kEventHeartbeat);
    ASSERT_TRUE(vks::test::waitUntil([&] { return dispatcher.pendingCount() == 1; }, 10000));
    // The same event again before delivery: a second entry, a second reaction.
    setEvent(constants::kEventHeartbeat);
    ASSERT_TRUE(vks::test::waitUntil([&] { return dispatcher.pendingCount() == 2; }, 10000));
    setEvent(constants::kEventServiceInit);
    ASSERT_TRUE(vks::test::waitUntil([&] { return dispatcher.pendingCount() == 3; }, 10000));

    dispatcher.deliverPending();
    const std::vector<VKString> expected = {VKString(constants::kEventHeartbeat),
                                            VKString(constants::kEventHeartbeat),
                                            VKString(constants::kEventServiceInit)};
    EXPECT_EQ(listener.names, expected);
    EXPECT_EQ(second.names, expected);
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
}

TEST_F(DispatcherTest, StopsWithoutAnyFurtherEvent) {
    auto dispatcher = std::make_unique<ServiceMassageDispatcher>();
    ASSERT_TRUE(dispatcher->start());
    ASSERT_TRUE(vks::test::waitUntil([&] { return dispatcher->isRunning(); }, 10000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dispatcher->terminateThread(true, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(dispatcher->exitCode(), 0u);
    dispatcher.reset();
}

TEST_F(DispatcherTest, WithoutUsableEventsTheThreadEnds) {
    // The events folder is a plain file: no event can be created.
    vks::test::writeFile(dir / "notafolder", "x");
    vks::test::ScopedEnv broken("VKS_EVENT_DIR", dir / "notafolder");
    ServiceMassageDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.start());
    ASSERT_TRUE(vks::test::waitUntil([&] { return dispatcher.hasFinished(); }, 10000));
    EXPECT_EQ(dispatcher.exitCode(), 1u);
}

// A reaction may run a dialog's own event loop; meanwhile the thread must go on queueing, so
// no reaction runs under the dispatcher's lock.
TEST_F(DispatcherTest, ReactionsRunWithoutTheLockAndTheThreadWakesTheGuiThread) {
    ServiceMassageDispatcher dispatcher;
    std::atomic<int> wakeUps{0};
    dispatcher.setWakeUp([&] { ++wakeUps; });
    struct NestedLoopListener : IServiceEventListener {
        ServiceMassageDispatcher* dispatcher = nullptr;
        std::function<void()> setHeartbeat;
        bool queuedMeanwhile = false;
        // Kept beyond the reaction: under a held lock it can only end after the reaction.
        std::future<bool> count;
        void onServiceEvent(const VKString& name) override {
            if (name != VKString(constants::kEventShowEula)) return;
            // As a modal dialog would: wait here for something the event thread must do.
            setHeartbeat();
            count = std::async(std::launch::async, [this] {
                return vks::test::waitUntil([this] { return dispatcher->pendingCount() == 1; },
                                            10000);
            });
            queuedMeanwhile =
                count.wait_for(std::chrono::seconds(15)) == std::future_status::ready &&
                count.get();
        }
    } listener;
    listener.dispatcher = &dispatcher;
    listener.setHeartbeat = [this] { setEvent(constants::kEventHeartbeat); };
    dispatcher.addListener(&listener);
    ASSERT_TRUE(dispatcher.start());
    setEvent(constants::kEventShowEula);
    ASSERT_TRUE(vks::test::waitUntil([&] { return dispatcher.pendingCount() == 1; }, 10000));
    EXPECT_GE(wakeUps.load(), 1);
    dispatcher.deliverPending();
    if (listener.count.valid()) listener.count.wait();
    EXPECT_TRUE(listener.queuedMeanwhile);
    EXPECT_EQ(dispatcher.pendingCount(), 1u);
    EXPECT_GE(wakeUps.load(), 2);
}
