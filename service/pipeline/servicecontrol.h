// The service's engine behind the control interface: the operations of IServiceControl over
// DataProvider, UpdateManager and the event sender. The XML-RPC methods are a thin adapter over
// this, so the operations can be driven without sockets.
#pragma once

#include <functional>

#include "base/vkcontrol.h"
#include "service/state/downloadstate.h"
#include "service/state/software.h"

namespace vks {

// Replaceable parts of the implementation (tests use them to drive both outcomes).
struct ServiceControlHooks {
    // Loads and releases the internal-session authentication library; true when it loaded.
    // Empty: the service's own loader.
    std::function<bool()> authProviderAvailable;
};

// Each operation holds the singletons' gate while it runs, so the service can release them
// while the control thread still serves; once they are gone the operations give no answer.
class ServiceControl : public IServiceControl {
public:
    explicit ServiceControl(ServiceControlHooks hooks = {});

    std::optional<bool> guiOpened() override;
    std::optional<bool> guiClosed() override;
    bool getFinishedDownloads() override;
    bool startSelfUpdate() override;
    std::optional<std::vector<Notification>> getNotifications() override;
    std::optional<DownloadStateInfo> getDownloadState(int32_t id) override;
    std::optional<std::vector<DownloadStateInfo>> getDownloadStates() override;
    std::optional<std::vector<SoftwareInfo>> getSoftwareList() override;
    std::optional<bool> stopDownload(int32_t id) override;
    std::optional<int32_t> startDownload(const VKString& name, const VKVersion& version,
                                         bool checkInternal) override;
    std::optional<bool> setProxy(const VKString& address, int32_t port, bool active) override;
    std::optional<DeveloperModeInfo> getDeveloperMode() override;
    std::optional<DeveloperModeChange> setDeveloperMode(bool developerMode,
                                                        bool checkInternal) override;
    bool setSoftwareAutoUpdate(const VKString& name, bool enabled) override;
    std::optional<bool> requestRefresh() override;
    std::optional<bool> setEulaAccepted(bool accepted) override;
    std::optional<EulaShowRequest> getEulaShowRequest() override;
    bool setGuiLanguageIso(const VKString& iso) override;
    std::optional<UnattendedWaitInfo> getUnattendedWait() override;

private:
    ServiceControlHooks m_hooks;
};

// The records as they leave the service. `key` is the product's key in the software list.
SoftwareInfo toSoftwareInfo(const VKString& key, const Software& software);
DownloadStateInfo toDownloadStateInfo(const DownloadState& state);

}  // namespace vks

using vks::ServiceControl;
