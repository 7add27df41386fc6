// The session proxy and its bypass list, as pure rules.
#include <gtest/gtest.h>

#include "gui/Source/SystemProxy/systemproxy.h"

using vks::gui::bypassesProxy;
using vks::gui::lookupSystemProxy;
using vks::gui::ProxySettings;

TEST(SystemProxyTest, PicksTheProtocolsSettingThenTheGeneralOne) {
    struct Case {
        ProxySettings settings;
        std::string scheme;
        bool applies;
        std::string host;
        uint16_t port;
    };
    const Case cases[] = {
        {{"http://proxy1:8080", "https://secure:443", "", ""}, "", true, "proxy1", 8080},
        {{"http://proxy1:8080", "https://secure:8443", "", ""}, "https", true, "secure", 8443},
        {{"", "", "socks5h://proxy:3128", ""}, "", true, "proxy", 3128},
        {{"", "", "socks5://proxy:3128", ""}, "https", true, "proxy", 3128},
        {{"", "https://secure:443", "", ""}, "", false, "", 0},
        {{"http://alice:pa55@proxy1:8080/path", "", "", ""}, "", true, "proxy1", 8080},
        {{"proxy1", "", "", ""}, "", true, "proxy1", 80},
        {{"[fd00::1]:3128", "", "", ""}, "", true, "fd00::1", 3128},
        {{"proxy1:notaport", "", "", ""}, "", false, "", 0},
        {{"proxy1:70000", "", "", ""}, "", false, "", 0},
        {{"", "", "", ""}, "", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto got = lookupSystemProxy(c.settings, "updates.example.org:8097", c.scheme);
        EXPECT_EQ(got.applies, c.applies) << c.settings.http << c.settings.all << c.scheme;
        EXPECT_EQ(got.host, c.host) << c.settings.http << c.settings.all;
        EXPECT_EQ(got.port, c.port) << c.settings.http << c.settings.all;
    }
}

TEST(SystemProxyTest, BypassListMatchesHostsDomainsAndPorts) {
    struct Case {
        const char* list;
        const char* host;
        uint16_t port;
        bool bypass;
    };
    const Case cases[] = {
        {"localhost,127.0.0.1", "localhost", 8097, true},
        {"localhost 127.0.0.1", "127.0.0.1", 8097, true},
        {"LOCALHOST", "localhost", 0, true},
        {".example.org", "updates.example.org", 0, true},
        {".example.org", "example.org", 0, true},
        {"*.example.org", "updates.example.org", 0, true},
        {"example.org", "updates.example.org", 0, true},
        {"example.org", "badexample.org", 0, false},
        {"http://updates.example.org", "updates.example.org", 0, true},
        {"updates.example.org:8097", "updates.example.org", 8097, true},
        {"updates.example.org:443", "updates.example.org", 8097, false},
        {"*", "anything", 1, true},
        {"", "localhost", 1, false},
        {"other.org", "updates.example.org", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bypassesProxy(c.list, c.host, c.port), c.bypass) << c.list << " / " << c.host;
    const ProxySettings s{"proxy1:8080", "", "", "localhost, .example.org"};
    EXPECT_FALSE(lookupSystemProxy(s, "updates.example.org:8097").applies);
    EXPECT_TRUE(lookupSystemProxy(s, "updates.other.org:8097").applies);
    // Without a target the bypass list plays no part.
    EXPECT_TRUE(lookupSystemProxy(s, "").applies);
}
