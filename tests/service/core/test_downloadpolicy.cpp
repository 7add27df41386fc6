#include <gtest/gtest.h>

#include <cstdint>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "service/core/downloadpolicy.h"
#include "service/core/systemconditions.h"
#include "tests/support/fixtures.h"

namespace vks {
namespace {

namespace c = vks::constants;

class DownloadPolicyTest : public ::testing::Test {
protected:
    static VKRegistry mainKey() {
        VKRegistry key;
        EXPECT_TRUE(key.create(c::kMainKey));
        return key;
    }
    testing_support::TempDir m_temp{"vks-policy"};
    testing_support::ScopedEnv m_registry{"VKS_REGISTRY_ROOT", m_temp / "registry"};
};

TEST_F(DownloadPolicyTest, DefaultsWithoutAKeyAndWithoutValues) {
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) mainKey();
        const DownloadPolicy p = DownloadPolicy::load();
        EXPECT_TRUE(p.waitOnMetered);
        EXPECT_TRUE(p.waitOnBattery);
        EXPECT_EQ(p.maxDownloadKiBps, 0u);
        EXPECT_FALSE(p.limitUserDownloads);
        EXPECT_EQ(p.byteRateFor(true), 0u);
        EXPECT_EQ(p.byteRateFor(false), 0u);
    }
}

TEST_F(DownloadPolicyTest, ValuesAreReadAndAValueOfAnotherTypeKeepsItsDefault) {
    VKRegistry key = mainKey();
    ASSERT_TRUE(key.writeDWORD(c::kValueWaitOnMetered, 0));
    ASSERT_TRUE(key.writeString(c::kValueWaitOnBattery, u"0"));
    ASSERT_TRUE(key.writeDWORD(c::kValueMaxDownloadKiBps, 512));
    DownloadPolicy p = DownloadPolicy::load();
    EXPECT_FALSE(p.waitOnMetered);
    EXPECT_TRUE(p.waitOnBattery);
    EXPECT_EQ(p.byteRateFor(true), 512u * 1024);
    EXPECT_EQ(p.byteRateFor(false), 0u);  // a user's download is not limited
    ASSERT_TRUE(key.writeDWORD(c::kValueLimitUserDownloads, 1));
    p = DownloadPolicy::load();
    EXPECT_EQ(p.byteRateFor(false), 512u * 1024);
}

TEST(UnattendedWaitTest, ReasonsCountOnlyWhileTheirSwitchIsOn) {
    struct Case {
        bool metered, battery, waitMetered, waitBattery;
        uint32_t reasons;
        const char* text;
    };
    const Case cases[] = {
        {false, false, true, true, c::WAIT_NONE, ""},
        {true, false, true, true, c::WAIT_METERED, "the connection is metered"},
        {false, true, true, true, c::WAIT_ON_BATTERY, "the computer runs on battery"},
        {true, true, true, true, c::WAIT_METERED | c::WAIT_ON_BATTERY,
         "the connection is metered and the computer runs on battery"},
        {true, true, false, true, c::WAIT_ON_BATTERY, "the computer runs on battery"},
        {true, true, true, false, c::WAIT_METERED, "the connection is metered"},
        {true, true, false, false, c::WAIT_NONE, ""},
    };
    for (const Case& k : cases) {
        DownloadPolicy policy;
        policy.waitOnMetered = k.waitMetered;
        policy.waitOnBattery = k.waitBattery;
        const uint32_t reasons = unattendedWaitFor({k.metered, k.battery}, policy);
        EXPECT_EQ(reasons, k.reasons) << k.text;
        EXPECT_EQ(toUtf8(unattendedWaitText(reasons)), k.text);
    }
}

// Without a bus neither condition holds, and the watcher's end does not wait for its re-check.
TEST(SystemConditionsWatcherTest, NoBusMeansNeitherAndTheEndIsPrompt) {
    testing_support::TempDir dir{"vks-nobus"};
    testing_support::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "none")};
    for (int i = 0; i < 3; ++i) {
        SystemConditionsWatcher watcher;
        const SystemConditions now = watcher.current();
        EXPECT_FALSE(now.metered);
        EXPECT_FALSE(now.onBattery);
    }
    EXPECT_FALSE(currentSystemConditions().metered);
}

}  // namespace
}  // namespace vks
