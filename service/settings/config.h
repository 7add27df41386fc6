// Connection settings of the update server and its proxy, kept in the registry below
// SOFTWARE\Veskaro\VKSUpdateService\Connection. Loading creates the defaults on a fresh
// machine; registry errors never raise here, they show as a false result and an invalid record.
#pragma once

#include <cstdint>

#include "base/vkstring.h"

namespace vks {

// Common part of the connection records: a host address and a port.
class AMetaConectionInfo {
public:
    AMetaConectionInfo() = default;
    AMetaConectionInfo(const AMetaConectionInfo&) = default;
    AMetaConectionInfo& operator=(const AMetaConectionInfo&) = default;
    virtual ~AMetaConectionInfo() = default;

    // Reads the record from the registry; the valid flag becomes the result.
    virtual bool load() = 0;
    // Writes the record to the registry.
    virtual bool save() = 0;
    // Text form for log lines.
    virtual VKString toString() const = 0;

    bool isValid() const noexcept { return m_valid != 0; }
    void setValid(bool valid) noexcept { m_valid = valid ? 1 : 0; }
    const VKString& address() const noexcept { return m_address; }
    void setAddress(const VKString& address) { m_address = address; }
    uint16_t port() const noexcept { return m_port; }
    void setPort(uint16_t port) noexcept { m_port = port; }

protected:
    uint8_t m_valid = 0;
    VKString m_address;
    uint16_t m_port = 0;
};

// The proxy the update-server connection goes through (SOCKS5, type 1).
class ProxyInfo : public AMetaConectionInfo {
public:
    ProxyInfo() = default;

    // Reads Connection\Proxy; creates it with an empty, disabled proxy when it has no address.
    bool load() override;
    // Writes address, port and enabled; refused (false, nothing written) when the proxy is
    // managed by the administrator (AdminSettings 1).
    bool save() override;
    VKString toString() const override;

    bool isEnabled() const noexcept { return m_enabled != 0; }
    void setEnabled(bool enabled) noexcept { m_enabled = enabled ? 1 : 0; }
    uint32_t type() const noexcept { return m_type; }
    void setType(uint32_t type) noexcept { m_type = type; }
    bool isAdminSettings() const noexcept { return m_adminSettings != 0; }
    void setAdminSettings(bool admin) noexcept { m_adminSettings = admin ? 1 : 0; }

private:
    uint8_t m_enabled = 0;
    uint32_t m_type = 1;
    uint8_t m_adminSettings = 0;
};

// The update server's address and port with the proxy to reach it.
class ConnectionInfo : public AMetaConectionInfo {
public:
    ConnectionInfo() = default;

    // Reads Connection (creating "localhost", 8097 when there is no address), then the proxy.
    // The result and the valid flag are those of the connection alone.
    bool load() override;
    // Writes address and port, then the proxy when it is valid; the result is that of the
    // connection alone.
    bool save() override;
    VKString toString() const override;

    virtual ProxyInfo& proxy() { return m_proxy; }
    virtual void setProxy(const ProxyInfo& proxy);
    const ProxyInfo& proxy() const { return m_proxy; }

    // The description of the connection to open: "host,port", with ",1,proxyhost,proxyport,1"
    // appended when an enabled proxy is set; empty when the record has no usable address.
    VKStringA connectionText() const;

private:
    ProxyInfo m_proxy;
};

}  // namespace vks

using vks::AMetaConectionInfo;
using vks::ConnectionInfo;
using vks::ProxyInfo;
