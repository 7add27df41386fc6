#include <gtest/gtest.h>

#include <set>

#include "service/core/xmlrpcport.h"

namespace vks {
namespace {

TEST(XmlRpcPortOrder, NextPortTable) {
    struct Case {
        uint16_t port;
        uint16_t next;
    };
    const Case cases[] = {
        {49152, 49153}, {49153, 49154}, {65534, 65535}, {65535, 1024},
        {1024, 1025},   {49151, 49152}, {0, 1},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(nextXmlRpcPort(tc.port), tc.next) << "after " << tc.port;
    }
}

TEST(XmlRpcPortOrder, TheAttemptsVisitEveryPortFrom1024Once) {
    EXPECT_EQ(kFirstXmlRpcPort, 49152);
    std::set<uint16_t> seen;
    uint16_t port = kFirstXmlRpcPort;
    for (uint32_t attempt = 0; attempt < kMaxXmlRpcPortAttempts; ++attempt) {
        ASSERT_GE(port, 1024) << "attempt " << attempt;
        seen.insert(port);
        port = nextXmlRpcPort(port);
    }
    // 65535 - 1024 + 1 distinct ports, then the search has come round to its start again.
    EXPECT_EQ(seen.size(), 65535u - 1024u + 1u);
    EXPECT_EQ(*seen.begin(), 1024);
    EXPECT_EQ(*seen.rbegin(), 65535);
}

}  // namespace
}  // namespace vks
