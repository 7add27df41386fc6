#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "service/settings/config.h"
#include "tests/support/fixtures.h"

namespace vks {
namespace {

namespace c = vks::constants;
namespace fs = std::filesystem;

// Every test gets a registry of its own below a fresh temporary folder.
class ConfigTest : public ::testing::Test {
protected:
    static void setString(const char16_t* path, const char16_t* name, const char16_t* text) {
        VKRegistry key;
        ASSERT_TRUE(key.create(path));
        ASSERT_TRUE(key.writeString(name, text));
    }
    static void setDword(const char16_t* path, const char16_t* name, uint32_t value) {
        VKRegistry key;
        ASSERT_TRUE(key.create(path));
        ASSERT_TRUE(key.writeDWORD(name, value));
    }
    static bool hasValue(const char16_t* path, const char16_t* name) {
        VKRegistry key;
        return key.open(path) && key.valueExists(name);
    }
    static VKString readString(const char16_t* path, const char16_t* name) {
        VKRegistry key;
        EXPECT_TRUE(key.open(path));
        VKString text;
        EXPECT_TRUE(key.tryReadString(name, text)) << "missing string value";
        return text;
    }
    static uint32_t readDword(const char16_t* path, const char16_t* name) {
        VKRegistry key;
        EXPECT_TRUE(key.open(path));
        uint32_t value = 0xDEADBEEF;
        EXPECT_TRUE(key.tryReadDWORD(name, value)) << "missing DWORD value";
        return value;
    }

    testing_support::TempDir m_temp{"vks-config"};
    const fs::path m_dir{m_temp.path()};
    testing_support::ScopedEnv m_registry{"VKS_REGISTRY_ROOT", m_temp / "registry"};
};

TEST_F(ConfigTest, NewRecordsAreInvalidWithTheirInitialValues) {
    ProxyInfo proxy;
    EXPECT_FALSE(proxy.isValid());
    EXPECT_TRUE(proxy.address().isEmpty());
    EXPECT_EQ(proxy.port(), 0);
    EXPECT_FALSE(proxy.isEnabled());
    EXPECT_EQ(proxy.type(), 1u);
    EXPECT_FALSE(proxy.isAdminSettings());

    ConnectionInfo connection;
    EXPECT_FALSE(connection.isValid());
    EXPECT_TRUE(connection.address().isEmpty());
    EXPECT_EQ(connection.port(), 0);
    EXPECT_EQ(connection.toString(), VKString(u"ConnectionInfo: Invalid"));
    EXPECT_EQ(connection.proxy().toString(), VKString(u"ProxyInfo: Invalid"));
    EXPECT_TRUE(connection.connectionText().isEmpty());
}

TEST_F(ConfigTest, FirstLoadOnACleanMachineWritesTheDefaults) {
    ConnectionInfo connection;
    ASSERT_TRUE(connection.load());
    EXPECT_TRUE(connection.isValid());
    EXPECT_EQ(connection.address(), VKString(u"localhost"));
    EXPECT_EQ(connection.port(), 8097);
    EXPECT_TRUE(connection.proxy().isValid());
    EXPECT_FALSE(connection.proxy().isEnabled());
    EXPECT_EQ(connection.proxy().type(), 1u);

    EXPECT_EQ(readString(c::kConnectionKey, c::kValueAdress), VKString(u"localhost"));
    EXPECT_EQ(readDword(c::kConnectionKey, c::kValuePort), 8097u);
    EXPECT_EQ(readString(c::kProxyKey, c::kValueAdress), VKString());
    EXPECT_EQ(readDword(c::kProxyKey, c::kValuePort), 0u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueEnabled), 0u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueType), 1u);
    EXPECT_FALSE(hasValue(c::kProxyKey, c::kValueAdminSettings));

    EXPECT_EQ(connection.connectionText(), VKStringA("localhost,8097"));
    EXPECT_EQ(connection.toString(),
              VKString(u"Connection Info: localhost:8097 [ProxyInfo: :0 (Active = False)]"));

    // A second load reads what the first one wrote.
    ConnectionInfo again;
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.address(), VKString(u"localhost"));
    EXPECT_EQ(again.port(), 8097);
}

TEST_F(ConfigTest, StoredValuesAreReadAndNotOverwritten) {
    setString(c::kConnectionKey, c::kValueAdress, u"updates.example.test");
    setDword(c::kConnectionKey, c::kValuePort, 9000);
    setString(c::kProxyKey, c::kValueAdress, u"proxy.example.test");
    setDword(c::kProxyKey, c::kValuePort, 1080);
    setDword(c::kProxyKey, c::kValueEnabled, 1);

    ConnectionInfo connection;
    ASSERT_TRUE(connection.load());
    EXPECT_EQ(connection.address(), VKString(u"updates.example.test"));
    EXPECT_EQ(connection.port(), 9000);
    EXPECT_TRUE(connection.proxy().isValid());
    EXPECT_TRUE(connection.proxy().isEnabled());
    EXPECT_EQ(connection.connectionText(),
              VKStringA("updates.example.test,9000,1,proxy.example.test,1080,1"));
    EXPECT_EQ(connection.toString(),
              VKString(u"Connection Info: updates.example.test:9000 [ProxyInfo: "
                       u"proxy.example.test:1080 (Active = True)]"));
    EXPECT_EQ(readString(c::kConnectionKey, c::kValueAdress), VKString(u"updates.example.test"));
    EXPECT_EQ(readDword(c::kConnectionKey, c::kValuePort), 9000u);
    // Type is written only with the defaults.
    EXPECT_FALSE(hasValue(c::kProxyKey, c::kValueType));
}

TEST_F(ConfigTest, MissingAddressRewritesBothDefaults) {
    setDword(c::kConnectionKey, c::kValuePort, 1234);
    setDword(c::kProxyKey, c::kValuePort, 3128);  // proxy key without an address, too

    ConnectionInfo connection;
    ASSERT_TRUE(connection.load());
    EXPECT_EQ(connection.address(), VKString(u"localhost"));
    EXPECT_EQ(connection.port(), 8097);
    EXPECT_EQ(readDword(c::kConnectionKey, c::kValuePort), 8097u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValuePort), 0u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueType), 1u);
}

TEST_F(ConfigTest, UnreadableValuesMakeTheRecordInvalid) {
    struct Case {
        const char* what;
        bool portMissing;
        bool portAsText;
    };
    const Case cases[] = {
        {"port missing", true, false},
        {"port stored as text", false, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        VKRegistry key;
        ASSERT_TRUE(key.create(c::kConnectionKey));
        ASSERT_TRUE(key.deleteTree());
        setString(c::kConnectionKey, c::kValueAdress, u"host.example.test");
        if (tc.portAsText) {
            setString(c::kConnectionKey, c::kValuePort, u"8097");
        }
        ConnectionInfo connection;
        EXPECT_FALSE(connection.load());
        EXPECT_FALSE(connection.isValid());
        EXPECT_TRUE(connection.connectionText().isEmpty());
        EXPECT_EQ(connection.toString(), VKString(u"ConnectionInfo: Invalid"));
        // Nothing was "repaired": the address stays and no default port appears.
        EXPECT_EQ(readString(c::kConnectionKey, c::kValueAdress), VKString(u"host.example.test"));
        EXPECT_EQ(hasValue(c::kConnectionKey, c::kValuePort), !tc.portMissing);
    }
}

TEST_F(ConfigTest, ProxyWithoutEnabledValueFailsToLoad) {
    setString(c::kProxyKey, c::kValueAdress, u"proxy.example.test");
    setDword(c::kProxyKey, c::kValuePort, 1080);
    ProxyInfo proxy;
    EXPECT_FALSE(proxy.load());
    EXPECT_FALSE(proxy.isValid());
    EXPECT_EQ(proxy.toString(), VKString(u"ProxyInfo: Invalid"));
}

TEST_F(ConfigTest, AdminSettingsRefuseSavingButTheProxyIsStillUsed) {
    setString(c::kProxyKey, c::kValueAdress, u"corporate.example.test");
    setDword(c::kProxyKey, c::kValuePort, 1080);
    setDword(c::kProxyKey, c::kValueEnabled, 1);
    setDword(c::kProxyKey, c::kValueAdminSettings, 1);

    ConnectionInfo connection;
    ASSERT_TRUE(connection.load());
    ASSERT_TRUE(connection.proxy().isValid());
    EXPECT_TRUE(connection.proxy().isAdminSettings());
    EXPECT_EQ(connection.connectionText(),
              VKStringA("localhost,8097,1,corporate.example.test,1080,1"));

    ProxyInfo changed = connection.proxy();
    changed.setAddress(u"other.example.test");
    changed.setPort(8080);
    changed.setEnabled(false);
    EXPECT_FALSE(changed.save());
    EXPECT_EQ(readString(c::kProxyKey, c::kValueAdress), VKString(u"corporate.example.test"));
    EXPECT_EQ(readDword(c::kProxyKey, c::kValuePort), 1080u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueEnabled), 1u);

    // Saving the connection still stores its own values; the refused proxy does not change
    // its result.
    connection.setAddress(u"server.example.test");
    connection.setProxy(changed);
    EXPECT_TRUE(connection.save());
    EXPECT_EQ(readString(c::kConnectionKey, c::kValueAdress), VKString(u"server.example.test"));
    EXPECT_EQ(readString(c::kProxyKey, c::kValueAdress), VKString(u"corporate.example.test"));
}

TEST_F(ConfigTest, SavingWritesAddressPortAndEnabledOnly) {
    ConnectionInfo connection;
    ASSERT_TRUE(connection.load());
    ProxyInfo proxy;
    proxy.setValid(true);
    proxy.setAddress(u"proxy.example.test");
    proxy.setPort(3128);
    proxy.setEnabled(true);
    proxy.setType(7);  // never stored by a save
    connection.setProxy(proxy);
    connection.setAddress(u"server.example.test");
    connection.setPort(18097);
    ASSERT_TRUE(connection.save());

    EXPECT_EQ(readString(c::kConnectionKey, c::kValueAdress), VKString(u"server.example.test"));
    EXPECT_EQ(readDword(c::kConnectionKey, c::kValuePort), 18097u);
    EXPECT_EQ(readString(c::kProxyKey, c::kValueAdress), VKString(u"proxy.example.test"));
    EXPECT_EQ(readDword(c::kProxyKey, c::kValuePort), 3128u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueEnabled), 1u);
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueType), 1u);
    EXPECT_FALSE(hasValue(c::kProxyKey, c::kValueAdminSettings));

    ConnectionInfo reloaded;
    ASSERT_TRUE(reloaded.load());
    EXPECT_EQ(reloaded.connectionText(),
              VKStringA("server.example.test,18097,1,proxy.example.test,3128,1"));
}

TEST_F(ConfigTest, InvalidProxyIsNotSavedWithTheConnection) {
    ConnectionInfo connection;
    connection.setValid(true);
    connection.setAddress(u"server.example.test");
    connection.setPort(8097);
    ASSERT_TRUE(connection.save());
    EXPECT_TRUE(hasValue(c::kConnectionKey, c::kValueAdress));
    VKRegistry proxyKey;
    EXPECT_FALSE(proxyKey.open(c::kProxyKey));
}

TEST_F(ConfigTest, ProxySaveCreatesItsKey) {
    ProxyInfo proxy;
    proxy.setAddress(u"proxy.example.test");
    proxy.setPort(1080);
    proxy.setEnabled(false);
    EXPECT_TRUE(proxy.save());
    EXPECT_EQ(readString(c::kProxyKey, c::kValueAdress), VKString(u"proxy.example.test"));
    EXPECT_EQ(readDword(c::kProxyKey, c::kValueEnabled), 0u);
}

TEST_F(ConfigTest, NoRightsLeaveTheRecordInvalid) {
    // A registry root below a plain file cannot be created, not even by root.
    const fs::path blocker = m_dir / "not-a-folder";
    std::FILE* file = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    ::setenv("VKS_REGISTRY_ROOT", (blocker / "registry").c_str(), 1);

    ConnectionInfo connection;
    EXPECT_FALSE(connection.load());
    EXPECT_FALSE(connection.isValid());
    EXPECT_FALSE(connection.proxy().isValid());
    EXPECT_TRUE(connection.connectionText().isEmpty());
    EXPECT_FALSE(connection.save());
    EXPECT_FALSE(connection.proxy().save());
}

TEST_F(ConfigTest, SetProxyCopiesEveryField) {
    ProxyInfo proxy;
    proxy.setValid(true);
    proxy.setAddress(u"p.example.test");
    proxy.setPort(1081);
    proxy.setEnabled(true);
    proxy.setType(5);
    proxy.setAdminSettings(true);
    ConnectionInfo connection;
    connection.setProxy(proxy);
    const ProxyInfo& copy = connection.proxy();
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(copy.address(), VKString(u"p.example.test"));
    EXPECT_EQ(copy.port(), 1081);
    EXPECT_TRUE(copy.isEnabled());
    EXPECT_EQ(copy.type(), 5u);
    EXPECT_TRUE(copy.isAdminSettings());
}

TEST(ConfigConnectionText, TableOfRecords) {
    struct Case {
        const char* what;
        bool valid;
        const char16_t* address;
        uint16_t port;
        bool proxyEnabled;
        const char16_t* proxyAddress;
        uint16_t proxyPort;
        const char* text;
        const char16_t* logText;
    };
    const Case cases[] = {
        {"direct", true, u"host", 8097, false, u"", 0, "host,8097",
         u"Connection Info: host:8097 [ProxyInfo: :0 (Active = False)]"},
        {"proxied", true, u"host", 8097, true, u"proxy", 1080, "host,8097,1,proxy,1080,1",
         u"Connection Info: host:8097 [ProxyInfo: proxy:1080 (Active = True)]"},
        {"proxy set but disabled", true, u"host", 8097, false, u"proxy", 1080, "host,8097",
         u"Connection Info: host:8097 [ProxyInfo: proxy:1080 (Active = False)]"},
        {"enabled proxy without port", true, u"host", 8097, true, u"proxy", 0, "host,8097",
         u"Connection Info: host:8097 [ProxyInfo: proxy:0 (Active = True)]"},
        {"enabled proxy without address", true, u"host", 8097, true, u"", 1080, "host,8097",
         u"Connection Info: host:8097 [ProxyInfo: :1080 (Active = True)]"},
        {"invalid record", false, u"host", 8097, true, u"proxy", 1080, "",
         u"ConnectionInfo: Invalid"},
        {"no address", true, u"", 8097, true, u"proxy", 1080, "",
         u"Connection Info: :8097 [ProxyInfo: proxy:1080 (Active = True)]"},
        {"port 0", true, u"host", 0, false, u"", 0, "",
         u"Connection Info: host:0 [ProxyInfo: :0 (Active = False)]"},
        {"highest ports", true, u"h", 65535, true, u"p", 65535, "h,65535,1,p,65535,1",
         u"Connection Info: h:65535 [ProxyInfo: p:65535 (Active = True)]"},
        {"non-ASCII host", true, u"s\u00fcd.example", 1, false, u"", 0,
         "s\xc3\xbc"
         "d.example,1",
         u"Connection Info: s\u00fcd.example:1 [ProxyInfo: :0 (Active = False)]"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        ConnectionInfo connection;
        connection.setValid(tc.valid);
        connection.setAddress(tc.address);
        connection.setPort(tc.port);
        ProxyInfo proxy;
        proxy.setValid(true);
        proxy.setAddress(tc.proxyAddress);
        proxy.setPort(tc.proxyPort);
        proxy.setEnabled(tc.proxyEnabled);
        connection.setProxy(proxy);
        EXPECT_EQ(connection.connectionText(), VKStringA(tc.text));
        EXPECT_EQ(connection.toString(), VKString(tc.logText));
    }
}

}  // namespace
}  // namespace vks
