#include "service/pipeline/servicecontrol.h"

#include "base/vklogger.h"
#include "base/vkversion.h"
#include "service/core/downloadpolicy.h"
#include "service/pipeline/internal/currentthread.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/updatemanager.h"
#include "service/settings/config.h"
#include "service/state/dataprovider.h"
#include "service/state/instancegate.h"
#include "service/state/servicemessagesender.h"

namespace vks {

SoftwareInfo toSoftwareInfo(const VKString& key, const Software& software) {
    SoftwareInfo info;
    // The name comes from the map key, not from the record's own name field, so it is the one that
    // look-ups such as startDownload() accept.
    info.OsteroName = key;
    info.DisplayName = software.DisplayName;
    info.isInternal = software.isInternal;
    info.AutoUpdateEnabled = software.AutoUpdateEnabled;
    info.installedVersion = software.installedVersion.version;
    info.availableVersions.reserve(software.availableVersions.size());
    for (const SoftwareVersion& v : software.availableVersions)
        info.availableVersions.push_back(v.version);
    return info;
}

// The numbers are loaded one by one while the download may be running, so position and state can
// belong to slightly different moments.
DownloadStateInfo toDownloadStateInfo(const DownloadState& state) {
    DownloadStateInfo info;
    info.Name = state.Name;
    info.ID = state.ID.load();
    info.Pos = state.Pos.load();
    info.State = state.State.load();
    info.Speed = state.Speed.load();
    info.Size = state.Size.load();
    info.ErrorCode = state.ErrorCode.load();
    return info;
}

ServiceControl::ServiceControl(ServiceControlHooks hooks) : m_hooks(std::move(hooks)) {
    // A hook supplied by the caller is kept. Filling in the default here lets getDeveloperMode()
    // call the hook without testing it.
    if (!m_hooks.authProviderAvailable) m_hooks.authProviderAvailable = &authProviderLoads;
}

std::optional<bool> ServiceControl::guiOpened() {
    // Entered before the instance is fetched and held until the method returns. Keep this order in
    // new methods, so that the pointer is used entirely inside the gate.
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    provider->setGuiOpen(true);
    log(LOG_DEBUG_MIDDLE, u"Client Opened");
    return provider->isGuiOpen();
}

std::optional<bool> ServiceControl::guiClosed() {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    provider->setGuiOpen(false);
    log(LOG_DEBUG_MIDDLE, u"Client Closed");
    return provider->isGuiOpen();
}

bool ServiceControl::getFinishedDownloads() {
    logf(LOG_WARNING, u"L:%1_%2(): Not Implemented!", __LINE__,
         u"GetFinishedDownloads::executeInternal");
    return true;
}

bool ServiceControl::startSelfUpdate() {
    logf(LOG_WARNING, u"L:%1_%2(): Not Implemented!", __LINE__,
         u"StartSelfUpdate::executeInternal");
    return true;
}

// Empties the queue: what is returned here is gone from the provider, so a second call gives just
// what arrived in between.
std::optional<std::vector<Notification>> ServiceControl::getNotifications() {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    std::vector<Notification> out;
    Notification n;
    // Debug messages are popped as well but left out of the answer, so they are lost to later
    // callers too.
    while (provider->popNotification(n))
        if (!n.debugMessage) out.push_back(n);
    return out;
}

std::optional<DownloadStateInfo> ServiceControl::getDownloadState(int32_t id) {
    InstanceGate::Use gate;
    UpdateManager* manager = UpdateManager::instance();
    if (manager == nullptr) return std::nullopt;
    VKSharedPtr<DownloadState> job = manager->findJob(id);
    // An unknown id gives the same empty answer as a missing manager.
    if (!job) return std::nullopt;
    return toDownloadStateInfo(*job);
}

std::optional<std::vector<DownloadStateInfo>> ServiceControl::getDownloadStates() {
    InstanceGate::Use gate;
    UpdateManager* manager = UpdateManager::instance();
    if (manager == nullptr) return std::nullopt;
    // Works on a local map that the manager fills. No jobs gives an empty list, which differs from
    // the empty optional for a missing manager.
    JobMap jobs;
    manager->getJobs(jobs);
    std::vector<DownloadStateInfo> out;
    out.reserve(jobs.size());
    for (const auto& [id, job] : jobs) out.push_back(toDownloadStateInfo(*job));
    return out;
}

std::optional<std::vector<SoftwareInfo>> ServiceControl::getSoftwareList() {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    // The conversion runs over this local snapshot rather than inside the provider.
    SoftwareSnapshot snapshot;
    provider->getSoftwareSnapshot(snapshot);
    std::vector<SoftwareInfo> out;
    out.reserve(snapshot.size());
    for (const auto& [key, software] : snapshot) out.push_back(toSoftwareInfo(key, software));
    return out;
}

std::optional<bool> ServiceControl::stopDownload(int32_t id) {
    InstanceGate::Use gate;
    UpdateManager* manager = UpdateManager::instance();
    // A missing manager is treated like an unknown id, so the answer is false and not an empty
    // optional. Past the test below, a job implies a manager, which is why stopJob() is called
    // without another check.
    VKSharedPtr<DownloadState> job =
        manager != nullptr ? manager->findJob(id) : VKSharedPtr<DownloadState>();
    if (!job) {
        logf(LOG_DEBUG_RAW, u"L:%1_%2(): Failed Download Stop for: %3 - There was no such Download",
             __LINE__, u"StopDownload::executeInternal", id);
        return false;
    }
    logf(LOG_DEBUG_RAW, u"L:%1_%2(): Received Download Stop for: %3", __LINE__,
         u"StopDownload::executeInternal", job->Name);
    // Stopping a download that has already stopped counts as success; it is merely logged.
    if (manager->stopJob(id) == UpdateManager::StopResult::AlreadyStopped)
        logf(LOG_DEBUG_RAW, u"L:%1_%2(): %3 was already stopped", __LINE__,
             u"StopDownload::executeInternal", job->Name);
    return true;
}

// Has three kinds of answer: empty without a provider, -1 when the program is unknown or there is
// no manager, and otherwise the id given by the download queue.
std::optional<int32_t> ServiceControl::startDownload(const VKString& name, const VKVersion& version,
                                                     bool checkInternal) {
    InstanceGate::Use gate;
    logf(LOG_INFO, u"StartDownload::executeInternal(), TID=0x%1",
         VKString(fromUtf8(pipeline_internal::currentThreadIdHex())));
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    SoftwareSnapshot snapshot;
    provider->getSoftwareSnapshot(snapshot);
    UpdateManager* manager = UpdateManager::instance();
    // Only the name is checked here; the requested version is passed on to the queue as it came.
    if (snapshot.find(name) == snapshot.end() || manager == nullptr) {
        logf(LOG_DEBUG_RAW,
             u"L:%1_%2(): Download attempt for \"%3\" failed because there was no such Program",
             __LINE__, u"StartDownload::executeInternal", name);
        return -1;
    }
    // Marked as triggered by the user.
    const int32_t id = manager->addToDownloadQueue(provider->getDownloadBaseFolder(), name, version,
                                                   constants::TRIGGER_USER, checkInternal);
    logf(LOG_DEBUG_RAW, u"L:%1_%2(): Received Download Attempt for: %3", __LINE__,
         u"StartDownload::executeInternal", name);
    return id;
}

std::optional<bool> ServiceControl::setProxy(const VKString& address, int32_t port, bool active) {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    try {
        ProxyInfo proxy;
        proxy.setAddress(address);
        proxy.setPort(static_cast<uint16_t>(port));
        proxy.setEnabled(active);
        proxy.setValid(true);
        // Kept for reference only: the service's own connections read the registry.
        provider->setProxy(proxy);
        logf(LOG_DEBUG_RAW, u"Proxy set to: %1", proxy.toString());
    } catch (...) {
        log(LOG_ERROR, u"Failed to set Proxy");
    }
    return true;
}

std::optional<DeveloperModeInfo> ServiceControl::getDeveloperMode() {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    DeveloperModeInfo info;
    try {
        info.developerMode = provider->isDeveloperMode();
        // The hook is asked only when internal checking is switched on, so the provider library is
        // not tried otherwise. Both must hold for the client to be told that it is internal.
        info.isInternal = provider->isCheckInternal() && m_hooks.authProviderAvailable();
    } catch (...) {
        log(LOG_ERROR, u"Failed to send DevMode");
    }
    return info;
}

std::optional<DeveloperModeChange> ServiceControl::setDeveloperMode(bool developerMode,
                                                                    bool checkInternal) {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    // Built in place: a plain local copied into the optional trips a false uninitialised-use
    // warning of the compiler.
    std::optional<DeveloperModeChange> result(std::in_place);
    try {
        // Has to be worked out before the setters run; afterwards the stored values would equal
        // the requested ones and no change would be seen.
        const bool changed = provider->isDeveloperMode() != developerMode ||
                             provider->isCheckInternal() != checkInternal;
        provider->setDeveloperMode(developerMode);
        provider->setCheckInternal(checkInternal);
        result->changed = changed;
        // A refresh and a message to clients follow just a real change, so repeating the current
        // setting has no such effect. The sender may not exist, in which case the refresh is still
        // requested.
        if (changed) {
            provider->setRefreshRequested(true);
            if (ServiceMessageSender* sender = ServiceMessageSender::getInstance();
                sender != nullptr)
                sender->sendDeveloperModeChanged();
        }
        logf(LOG_DEBUG_RAW, u"DeveloperMode set to: %1 | Checking Internal: %2",
             VKString::fromBool(provider->isDeveloperMode()),
             VKString::fromBool(provider->isCheckInternal()));
        result->success = true;
    } catch (...) {
        log(LOG_ERROR, u"Failed to set DevMode");
        // After an exception it is unknown which setters took effect, so `changed` is emptied
        // rather than left at a value that may be wrong.
        result->changed.reset();
        result->success = false;
    }
    return result;
}

bool ServiceControl::setSoftwareAutoUpdate(const VKString& name, bool enabled) {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return false;
    SoftwareSnapshot snapshot;
    provider->getSoftwareSnapshot(snapshot);
    auto it = snapshot.find(name);
    if (it != snapshot.end()) {
        // Changes a copy, since the snapshot is no more than this method's view of the list.
        Software software = it->second;
        software.AutoUpdateEnabled = enabled;
        // Saved first and published afterwards: if saving fails, the provider keeps its old
        // setting and does not run ahead of the stored one.
        if (software.saveAutoUpdate()) {
            provider->setSoftware(software);
            logf(LOG_DEBUG_FINE,
                 u"SetSoftwareAutoUpate::executeInternal(): %1 autoUpdate enabled: %2", name,
                 enabled ? u"true" : u"false");
            return true;
        }
    }
    logf(LOG_DEBUG_FINE,
         u"SetSoftwareAutoUpate::executeInternal(): Error setting autoUpdate. Params: Name:%1 "
         u"Enabled: %2",
         name, enabled ? u"true" : u"false");
    return true;
}

std::optional<bool> ServiceControl::requestRefresh() {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    // False means that a refresh is already pending, so repeated requests merge into one; true
    // means that this call made the request.
    if (provider->isRefreshRequested()) return false;
    provider->setRefreshRequested(true);
    return true;
}

std::optional<bool> ServiceControl::setEulaAccepted(bool accepted) {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    // Just stores the answer in the provider; nothing here waits for it or acts on it.
    provider->setEulaAnswer(accepted);
    return true;
}

std::optional<EulaShowRequest> ServiceControl::getEulaShowRequest() {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return std::nullopt;
    // One copy is taken and both text and title come from it, so they belong to the same request.
    const EulaRequest request = provider->getEulaRequest();
    return EulaShowRequest{request.eulaText, request.eulaTitle};
}

std::optional<UnattendedWaitInfo> ServiceControl::getUnattendedWait() {
    InstanceGate::Use gate;
    UpdateManager* manager = UpdateManager::instance();
    if (manager == nullptr) return std::nullopt;
    UnattendedWaitInfo info;
    info.reasons = UpdateManager::unattendedWait();
    info.text = unattendedWaitText(info.reasons);
    if (info.reasons != 0)
        info.waitingJobs = static_cast<uint32_t>(manager->queuedUnattendedCount());
    return info;
}

bool ServiceControl::setGuiLanguageIso(const VKString& iso) {
    InstanceGate::Use gate;
    DataProvider* provider = DataProvider::getInstance();
    if (provider == nullptr) return false;
    // The code is stored as given, without a check of its form.
    provider->setGuiLanguage(iso);
    logf(LOG_DEBUG_FINE, u"GUI Language ISO set to %1", iso);
    return true;
}

}  // namespace vks
