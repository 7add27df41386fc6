// The one holder of the service's shared state: the software list, the user-switchable modes,
// the notification queue, the download base folder, the own version record and the EULA
// request. Every operation takes the provider's lock for its own copy or update only.
#pragma once

#include <any>
#include <atomic>
#include <deque>

#include "base/vkstring.h"
#include "base/vksysinfo.h"
#include "base/vkthread.h"
#include "service/state/downloadstate.h"
#include "service/state/software.h"

namespace vks {

// The EULA question of an installation and the GUI's answer.
struct EulaRequest {
    VKString eulaText;   // the EULA to show
    VKString eulaTitle;  // the product's display name
    bool answered = false;
    bool accepted = false;
    VKString guiLanguage;  // the GUI's language code; selects the EULA file
};

class DataProvider {
public:
    // Created on first use, but never after destroyInstance(): null then, so that a late
    // caller during shut-down cannot bring back what was just released.
    static DataProvider* getInstance();
    static void destroyInstance();
    // Lets getInstance() create the instance again after destroyInstance() (a new run).
    static void allowCreation();
    virtual ~DataProvider();

    // Replaces the contents of `snapshot` with a copy of the software list.
    void getSoftwareSnapshot(SoftwareSnapshot& snapshot) const;
    // Inserts the product under its OsteroName, replacing an entry of the same name.
    void setSoftware(const Software& software);
    void clearSoftwareList();
    // Replaces the whole list in one step, so that no reader sees it half built.
    void setSoftwareList(const SoftwareSnapshot& list);

    bool isGuiOpen() const;
    void setGuiOpen(bool open);
    bool isDeveloperMode() const;
    void setDeveloperMode(bool enabled);
    bool isCheckInternal() const;
    void setCheckInternal(bool enabled);
    // A list refresh was asked for; a lost or repeated refresh is harmless. Asking wakes the
    // worker loop.
    bool isRefreshRequested() const { return m_refreshRequested.load(std::memory_order_relaxed); }
    void setRefreshRequested(bool requested);

    // The connection setting last used for a server connection and the proxy setting last
    // handed over by the GUI. The records belong to the configuration layer; the provider only
    // keeps copies (empty until first set).
    template <class ConnectionRecord>
    void setConnection(const ConnectionRecord& connection) {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        m_connection = connection;
    }
    template <class ProxyRecord>
    void setProxy(const ProxyRecord& proxy) {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        m_proxy = proxy;
    }
    // Copies the stored record into `out`; false when none of that type is stored.
    template <class ConnectionRecord>
    bool getConnection(ConnectionRecord& out) const {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        const auto* p = std::any_cast<ConnectionRecord>(&m_connection);
        if (p == nullptr) return false;
        out = *p;
        return true;
    }
    template <class ProxyRecord>
    bool getProxy(ProxyRecord& out) const {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        const auto* p = std::any_cast<ProxyRecord>(&m_proxy);
        if (p == nullptr) return false;
        out = *p;
        return true;
    }

    // The version record of the service's own program, read once at creation (its product
    // name and version go into the login document).
    const VersionInfo& getServiceVersionBlock() const { return m_serviceVersionBlock; }

    // The folder every job folder lies below: the state folder + "VKUS/", with a trailing
    // "/". The folder is created (mode 0700) when missing. When it is no directory of this
    // account alone (another owner, writable by others, a symbolic link, a file) it must not
    // be used: the result is then empty and an Error is logged.
    VKString getDownloadBaseFolder() const;
    // The path alone, unchecked.
    VKString downloadBaseFolderPath() const { return m_downloadBaseFolder; }

    // Appends a copy and signals newNotification, while still holding the lock.
    void pushNotification(const Notification& notification);
    // Takes the front notification into `out`; false (out unchanged) on an empty queue.
    bool popNotification(Notification& out);

    // The EULA request record, under the provider's lock for the length of `f(record)`.
    template <class F>
    auto withEulaRequest(F&& f) {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        return f(m_eula);
    }
    // A copy of the record.
    EulaRequest getEulaRequest() const;
    // A new question: text and title stored, answer cleared.
    void setEulaRequest(const VKString& text, const VKString& title);
    // The GUI's answer.
    void setEulaAnswer(bool accepted);
    VKString getGuiLanguage() const;
    void setGuiLanguage(const VKString& iso);

    // Temporary folder of the service: $TMPDIR when it is an absolute path, else /tmp.
    static VKString temporaryFolder();
    // Folder that outlives a restart: $STATE_DIRECTORY (its first entry) when it is an
    // absolute path, else the temporary folder.
    static VKString stateFolder();

private:
    DataProvider();
    DataProvider(const DataProvider&) = delete;
    DataProvider& operator=(const DataProvider&) = delete;

    mutable VKCriticalSection m_lock;
    SoftwareSnapshot m_software;
    bool m_guiOpen = false;
    bool m_developerMode = false;
    bool m_checkInternal = true;
    std::atomic<bool> m_refreshRequested{false};
    std::any m_connection;
    std::any m_proxy;
    VersionInfo m_serviceVersionBlock;
    VKString m_downloadBaseFolder;
    std::deque<Notification> m_notifications;
    EulaRequest m_eula;
};

}  // namespace vks

using vks::DataProvider;
using vks::EulaRequest;
