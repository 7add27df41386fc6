#include "service/settings/config.h"

#include "base/vkconstants.h"
#include "base/vkregistry.h"

namespace vks {
namespace {

namespace c = vks::constants;

bool readPort(const VKRegistry& key, uint16_t& port) {
    uint32_t value = 0;
    if (!key.tryReadDWORD(c::kValuePort, value)) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool ProxyInfo::load() {
    bool loaded = false;
    VKRegistry key;
    key.setAccessMask(KEY_ALL_ACCESS);
    if (key.open(c::kProxyKey) && key.valueExists(c::kValueAdress)) {
        VKString address;
        uint16_t port = 0;
        bool enabled = false;
        if (key.tryReadString(c::kValueAdress, address)) {
            m_address = address;
            if (readPort(key, port)) {
                m_port = port;
                if (key.tryReadBool(c::kValueEnabled, enabled)) {
                    setEnabled(enabled);
                    loaded = true;
                }
            }
        }
        setAdminSettings(key.readDWORD(c::kValueAdminSettings, 0u) != 0);
    } else {
        VKRegistry created;
        created.setAccessMask(KEY_ALL_ACCESS);
        if (created.create(c::kProxyKey) && created.writeString(c::kValueAdress, VKString()) &&
            created.writeDWORD(c::kValuePort, 0) && created.writeDWORD(c::kValueEnabled, 0) &&
            created.writeDWORD(c::kValueType, 1)) {
            m_address = VKString();
            m_port = 0;
            m_enabled = 0;
            m_type = 1;
            m_adminSettings = 0;
            loaded = true;
        }
    }
    setValid(loaded);
    return loaded;
}

bool ProxyInfo::save() {
    VKRegistry key;
    key.setAccessMask(KEY_ALL_ACCESS);
    if (key.open(c::kProxyKey)) {
        if (key.readDWORD(c::kValueAdminSettings, 0u) != 0) {
            return false;
        }
    } else if (!key.create(c::kProxyKey)) {
        return false;
    }
    const bool addressWritten = key.writeString(c::kValueAdress, m_address);
    const bool portWritten = key.writeDWORD(c::kValuePort, m_port);
    const bool enabledWritten = key.writeDWORD(c::kValueEnabled, m_enabled != 0 ? 1 : 0);
    return addressWritten && portWritten && enabledWritten;
}

VKString ProxyInfo::toString() const {
    if (!isValid()) {
        return u"ProxyInfo: Invalid";
    }
    return vks::format(u"ProxyInfo: %1:%2 (Active = %3)", m_address, static_cast<unsigned>(m_port),
                       isEnabled() ? u"True" : u"False");
}

bool ConnectionInfo::load() {
    bool loaded = false;
    VKRegistry key;
    key.setAccessMask(KEY_READ);
    if (key.open(c::kConnectionKey) && key.valueExists(c::kValueAdress)) {
        VKString address;
        uint16_t port = 0;
        if (key.tryReadString(c::kValueAdress, address)) {
            m_address = address;
            if (readPort(key, port)) {
                m_port = port;
                loaded = true;
            }
        }
    } else {
        VKRegistry created;
        created.setAccessMask(KEY_WRITE);
        if (created.create(c::kConnectionKey) &&
            created.writeString(c::kValueAdress, c::kDefaultServerHost) &&
            created.writeDWORD(c::kValuePort, c::kDefaultServerPort)) {
            m_address = c::kDefaultServerHost;
            m_port = c::kDefaultServerPort;
            loaded = true;
        }
    }
    m_proxy.load();
    setValid(loaded);
    return loaded;
}

bool ConnectionInfo::save() {
    VKRegistry key;
    key.setAccessMask(KEY_WRITE);
    bool saved = false;
    if (key.create(c::kConnectionKey)) {
        const bool addressWritten = key.writeString(c::kValueAdress, m_address);
        const bool portWritten = key.writeDWORD(c::kValuePort, m_port);
        saved = addressWritten && portWritten;
    }
    if (m_proxy.isValid()) {
        m_proxy.save();
    }
    return saved;
}

VKString ConnectionInfo::toString() const {
    if (!isValid()) {
        return u"ConnectionInfo: Invalid";
    }
    return vks::format(u"Connection Info: %1:%2 [%3]", m_address, static_cast<unsigned>(m_port),
                       m_proxy.toString());
}

void ConnectionInfo::setProxy(const ProxyInfo& proxy) {
    m_proxy.setValid(proxy.isValid());
    m_proxy.setAddress(proxy.address());
    m_proxy.setPort(proxy.port());
    m_proxy.setEnabled(proxy.isEnabled());
    m_proxy.setType(proxy.type());
    m_proxy.setAdminSettings(proxy.isAdminSettings());
}

VKStringA ConnectionInfo::connectionText() const {
    if (!isValid() || m_address.isEmpty() || m_port == 0) {
        return VKStringA();
    }
    VKString text = vks::format(u"%1,%2", m_address, static_cast<unsigned>(m_port));
    if (m_proxy.isEnabled() && !m_proxy.address().isEmpty() && m_proxy.port() != 0) {
        text += vks::format(u",%1,%2,%3,1", static_cast<unsigned>(m_proxy.type()),
                            m_proxy.address(), static_cast<unsigned>(m_proxy.port()));
    }
    return toAnsi(text);
}

}  // namespace vks
