// The shared life cycle of the gated singletons, seen through the update queues.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/pipeline/updatemanager.h"
#include "service/state/instancegate.h"
#include "tests/service/pipeline/jobs_fixture.h"

namespace vks::testing_support {
namespace {

// A late caller during shut-down (the control interface, the registry watcher) must not bring
// the queues back: a new manager would take over the postponed installations again.
TEST_F(JobsTest, ReleasedUpdateManagerIsNotMadeAgainUntilANewRun) {
    UpdateManager* first = UpdateManager::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(UpdateManager::getInstance(), first);
    EXPECT_EQ(UpdateManager::instance(), first);

    UpdateManager::destroyInstance();
    EXPECT_EQ(UpdateManager::instance(), nullptr);
    EXPECT_EQ(UpdateManager::getInstance(), nullptr);
    EXPECT_EQ(UpdateManager::instance(), nullptr);

    UpdateManager::allowCreation();
    EXPECT_NE(UpdateManager::getInstance(), nullptr);
}

// Releasing waits for a user that holds the gate, and the instance it used stays whole until
// the use ends.
TEST(GatedInstanceTest, ReleaseWaitsForTheUse) {
    struct Counted {
        explicit Counted(std::atomic<int>& alive) : m_alive(alive) { ++m_alive; }
        ~Counted() { --m_alive; }
        std::atomic<int>& m_alive;
    };
    std::atomic<int> alive{0};
    GatedInstance<Counted> gate;
    Counted* made = gate.get([&] { return new Counted(alive); });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(alive.load(), 1);

    std::atomic<bool> released{false};
    std::thread releaser;
    {
        InstanceGate::Use use;
        releaser = std::thread([&] {
            gate.destroy();
            released = true;
        });
        // The release cannot pass the use: the instance is still there while it is held.
        for (int i = 0; i < 50 && !released.load(); ++i) std::this_thread::yield();
        EXPECT_FALSE(released.load());
        EXPECT_EQ(alive.load(), 1);
    }
    releaser.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(gate.get([&] { return new Counted(alive); }), nullptr);
    gate.allowCreation();
    EXPECT_NE(gate.get([&] { return new Counted(alive); }), nullptr);
    gate.destroy();
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace vks::testing_support
