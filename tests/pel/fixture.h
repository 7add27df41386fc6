/*
 * Pairs one PelInit with one PelExit around each test that derives from it, and sets the time-outs
 * in between, before the test body runs.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pel/pel.h"

namespace peltest {

// Starts the library for each test with short connection time-outs.
class PelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here leaves SetUp at once and skips the test body; GoogleTest still calls
        // TearDown.
        ASSERT_EQ(PelInit(), PEL_OK);
        PelEnvironmentSet(PEL_SETTING_TCP_CONNECT_TIMEOUT, "3000");
        PelEnvironmentSet(PEL_SETTING_TCP_CLOSE_TIMEOUT, "500");
        PelEnvironmentSet(PEL_SETTING_PROXY_TIMEOUT, "3000");
        PelEnvironmentSet(PEL_SETTING_CHECK_CAPABILITY_TIMEOUT, "300");
        PelEnvironmentSet(PEL_SETTING_CHECK_CONNECTING_TIMEOUT, "3000");
        PelEnvironmentSet(PEL_SETTING_CHECK_READY_TIMEOUT, "300");
        PelEnvironmentSet(PEL_SETTING_CHECK_REQUEST_TIMEOUT, "3000");
    }
    void TearDown() override { PelExit(); }
};

}  // namespace peltest
