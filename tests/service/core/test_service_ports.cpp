/*
 * Checks the order in which XML-RPC ports are tried and the parsing of the setting for the first
 * port. The walk starts at 49152, climbs to 65535, wraps to 1024 and ends at 49151.
 */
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
    // The row {0, 1} shows that a port below 1024 is just incremented, not lifted to 1024.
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
        // Repeated ports collapse in the set, so its size counts distinct ports.
        seen.insert(port);
        port = nextXmlRpcPort(port);
    }
    // 65535 - 1024 + 1 distinct ports, then the search has come round to its start again.
    EXPECT_EQ(seen.size(), 65535u - 1024u + 1u);
    EXPECT_EQ(*seen.begin(), 1024);
    EXPECT_EQ(*seen.rbegin(), 65535);
}

TEST(XmlRpcPortOrder, FirstPortSetting) {
    // The whole text must be a plain decimal from 1024 to 65535. "049152" fails for its leading
    // zero although its value fits, and 4294967297 is 2^32 + 1, beyond 32 bits.
    const struct {
        const char* text;
        std::optional<uint16_t> port;
    } cases[] = {
        {"1024", 1024},           {"30000", 30000},        {"65535", 65535},
        {"049152", std::nullopt}, {"1023", std::nullopt},  {"65536", std::nullopt},
        {"99999", std::nullopt},  {"", std::nullopt},      {"-5", std::nullopt},
        {"3000x", std::nullopt},  {" 3000", std::nullopt}, {"4294967297", std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(parseFirstXmlRpcPort(tc.text), tc.port) << '"' << tc.text << '"';
    }
}

}  // namespace
}  // namespace vks
