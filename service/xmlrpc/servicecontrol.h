// The operations of the control interface as one C++ interface. The XML-RPC methods are a thin
// adapter over it, so the operations can be driven without sockets, and the GUI's client is
// its counterpart on the other side of the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/vkstring.h"
#include "service/state/downloadstate.h"
#include "service/state/software.h"

namespace vks {

struct DeveloperModeInfo {
    bool developerMode = false;
    bool isInternal = false;  // check-internal set and the authentication library loads
};

struct DeveloperModeChange {
    bool success = false;
    std::optional<bool> changed;  // absent when storing failed
};

struct EulaShowRequest {
    VKString text;
    VKString title;
};

class IServiceControl {
public:
    virtual ~IServiceControl() = default;

    // Set the GUI-open flag; the new value.
    virtual bool guiOpened() = 0;
    virtual bool guiClosed() = 0;
    // Not implemented by the service: only logged.
    virtual void getFinishedDownloads() = 0;
    virtual void startSelfUpdate() = 0;
    // Takes every pending notification out of the queue; debug ones are dropped.
    virtual std::vector<Notification> getNotifications() = 0;
    // A copy of the job's state, or nothing for an unknown identifier.
    virtual std::optional<DownloadState> getDownloadState(int32_t id) = 0;
    // All jobs, in ascending identifier order.
    virtual std::vector<DownloadState> getDownloadStates() = 0;
    // All products, in the software list's order.
    virtual SoftwareSnapshot getSoftwareList() = 0;
    // False for an unknown identifier.
    virtual bool stopDownload(int32_t id) = 0;
    // The new job's identifier, -1 for an unknown product.
    virtual int32_t startDownload(const VKString& name, const VKString& version,
                                  bool checkInternal) = 0;
    virtual bool setProxy(const VKString& address, int32_t port, bool active) = 0;
    virtual DeveloperModeInfo getDeveloperMode() = 0;
    virtual DeveloperModeChange setDeveloperMode(bool developerMode, bool checkInternal) = 0;
    virtual void setSoftwareAutoUpdate(const VKString& name, bool enabled) = 0;
    // True when this call asked for the refresh, false when one was already pending.
    virtual bool requestRefresh() = 0;
    virtual bool setEulaAccepted(bool accepted) = 0;
    virtual EulaShowRequest getEulaShowRequest() = 0;
    virtual void setGuiLanguageIso(const VKString& iso) = 0;
};

// Replaceable parts of the implementation (tests use them to drive both outcomes).
struct ServiceControlHooks {
    // Loads and releases the internal-session authentication library; true when it loaded.
    // Empty: the service's own loader.
    std::function<bool()> authProviderAvailable;
};

// The service's implementation over DataProvider, UpdateManager and the event sender.
class ServiceControl : public IServiceControl {
public:
    explicit ServiceControl(ServiceControlHooks hooks = {});

    bool guiOpened() override;
    bool guiClosed() override;
    void getFinishedDownloads() override;
    void startSelfUpdate() override;
    std::vector<Notification> getNotifications() override;
    std::optional<DownloadState> getDownloadState(int32_t id) override;
    std::vector<DownloadState> getDownloadStates() override;
    SoftwareSnapshot getSoftwareList() override;
    bool stopDownload(int32_t id) override;
    int32_t startDownload(const VKString& name, const VKString& version,
                          bool checkInternal) override;
    bool setProxy(const VKString& address, int32_t port, bool active) override;
    DeveloperModeInfo getDeveloperMode() override;
    DeveloperModeChange setDeveloperMode(bool developerMode, bool checkInternal) override;
    void setSoftwareAutoUpdate(const VKString& name, bool enabled) override;
    bool requestRefresh() override;
    bool setEulaAccepted(bool accepted) override;
    EulaShowRequest getEulaShowRequest() override;
    void setGuiLanguageIso(const VKString& iso) override;

private:
    ServiceControlHooks m_hooks;
};

}  // namespace vks

using vks::IServiceControl;
using vks::ServiceControl;
