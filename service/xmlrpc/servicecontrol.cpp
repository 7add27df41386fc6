/*
 * Carries out the operations of the control interface by calling the process-wide DataProvider,
 * UpdateManager and ServiceMessageSender. Apart from its hooks the class holds no state: flags,
 * products and pending notifications live in the provider, jobs in the manager. Most lookups fetch
 * a local snapshot or job map and search that, so results are handed out as values. A missing
 * manager is answered like an unknown job or product. An identifier from startDownload is what
 * getDownloadState and stopDownload take.
 */
#include "service/xmlrpc/servicecontrol.h"

#include "base/vklogger.h"
#include "base/vkversion.h"
#include "service/core/config.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/updatemanager.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "service/xmlrpc/internal/currentthread.h"

namespace vks {

namespace {

// Tests only whether the library can be loaded: the handle is released again before returning, on
// failure too, and the tried path is discarded. Nothing is cached, so each call loads anew.
bool authProviderLoads() {
    AuthProviderHandle handle = nullptr;
    VKStringA triedPath;
    const bool loaded = loadAuthProvider(handle, triedPath);
    releaseAuthProvider(handle);
    return loaded;
}

}  // namespace

ServiceControl::ServiceControl(ServiceControlHooks hooks) : m_hooks(std::move(hooks)) {
    // Calling an empty std::function throws, so the default is filled in here and getDeveloperMode
    // can call the hook without checking it.
    if (!m_hooks.authProviderAvailable) m_hooks.authProviderAvailable = &authProviderLoads;
}

bool ServiceControl::guiOpened() {
    DataProvider::getInstance()->setGuiOpen(true);
    log(LOG_DEBUG_MIDDLE, u"Client Opened");
    return DataProvider::getInstance()->isGuiOpen();
}

// The result is the flag read back, not a success sign: after a normal close it is false.
bool ServiceControl::guiClosed() {
    DataProvider::getInstance()->setGuiOpen(false);
    log(LOG_DEBUG_MIDDLE, u"Client Closed");
    return DataProvider::getInstance()->isGuiOpen();
}

void ServiceControl::getFinishedDownloads() {
    logf(LOG_WARNING, u"L:%1_%2(): Not Implemented!", __LINE__,
         u"GetFinishedDownloads::executeInternal");
}

void ServiceControl::startSelfUpdate() {
    logf(LOG_WARNING, u"L:%1_%2(): Not Implemented!", __LINE__, u"StartSelfUpdate::executeInternal");
}

std::vector<Notification> ServiceControl::getNotifications() {
    std::vector<Notification> out;
    DataProvider* provider = DataProvider::getInstance();
    Notification n;
    // Popping empties the queue for everyone, so a notification reaches one caller only. With
    // three pending, one of them a debug message, this call returns two and an immediate second
    // call returns none, unless new ones have arrived.
    while (provider->popNotification(n))
        if (!n.debugMessage) out.push_back(n);
    return out;
}

std::optional<DownloadState> ServiceControl::getDownloadState(int32_t id) {
    UpdateManager* manager = UpdateManager::instance();
    // Without a manager there are no jobs, so the caller gets the same empty answer as for an
    // unknown identifier.
    if (manager == nullptr) return std::nullopt;
    JobMap jobs;
    manager->getJobs(jobs);
    auto it = jobs.find(id);
    if (it == jobs.end()) return std::nullopt;
    return DownloadState(*it->second);
}

std::vector<DownloadState> ServiceControl::getDownloadStates() {
    std::vector<DownloadState> out;
    UpdateManager* manager = UpdateManager::instance();
    if (manager == nullptr) return out;
    JobMap jobs;
    manager->getJobs(jobs);
    out.reserve(jobs.size());
    for (const auto& [id, job] : jobs) out.emplace_back(*job);
    return out;
}

SoftwareSnapshot ServiceControl::getSoftwareList() {
    SoftwareSnapshot snapshot;
    DataProvider::getInstance()->getSoftwareSnapshot(snapshot);
    return snapshot;
}

bool ServiceControl::stopDownload(int32_t id) {
    UpdateManager* manager = UpdateManager::instance();
    // The job is looked up before stopping for two reasons: an unknown identifier can be told
    // apart, and the log lines after stopJob() still need its name. A non-null job also implies a
    // non-null manager, which the call below relies on.
    VKSharedPtr<UpdateJob> job = manager != nullptr ? manager->findJob(id) : VKSharedPtr<UpdateJob>();
    if (!job) {
        logf(LOG_DEBUG_RAW,
             u"L:%1_%2(): Failed Download Stop for: %3 - There was no such Download", __LINE__,
             u"StopDownload::executeInternal", id);
        return false;
    }
    logf(LOG_DEBUG_RAW, u"L:%1_%2(): Received Download Stop for: %3", __LINE__,
         u"StopDownload::executeInternal", job->Name);
    // Stopping a job that has already stopped is only logged; the caller still gets true, because
    // the identifier was known.
    if (manager->stopJob(id) == UpdateManager::StopResult::AlreadyStopped)
        logf(LOG_DEBUG_RAW, u"L:%1_%2(): %3 was already stopped", __LINE__,
             u"StopDownload::executeInternal", job->Name);
    return true;
}

int32_t ServiceControl::startDownload(const VKString& name, const VKString& versionText,
                                      bool checkInternal) {
    logf(LOG_INFO, u"StartDownload::executeInternal(), TID=0x%1",
         VKString(fromUtf8(xmlrpc_internal::currentThreadIdHex())));
    const VKVersion version(versionText);
    DataProvider* provider = DataProvider::getInstance();
    SoftwareSnapshot snapshot;
    provider->getSoftwareSnapshot(snapshot);
    UpdateManager* manager = UpdateManager::instance();
    // The name must match a key of the software list exactly. A missing manager takes the same
    // path, so -1 means that nothing was queued.
    if (snapshot.find(name) == snapshot.end() || manager == nullptr) {
        logf(LOG_DEBUG_RAW,
             u"L:%1_%2(): Download attempt for \"%3\" failed because there was no such Program",
             __LINE__, u"StartDownload::executeInternal", name);
        return -1;
    }
    const int32_t id = manager->addToDownloadQueue(provider->getDownloadBaseFolder(), name, version,
                                                   constants::TRIGGER_USER, checkInternal);
    logf(LOG_DEBUG_RAW, u"L:%1_%2(): Received Download Attempt for: %3", __LINE__,
         u"StartDownload::executeInternal", name);
    return id;
}

bool ServiceControl::setProxy(const VKString& address, int32_t port, bool active) {
    try {
        // The proxy is completed in a local object before it is handed over, so an exception while
        // filling it leaves the stored one untouched. It is marked valid even when active is
        // false.
        ProxyInfo proxy;
        proxy.setAddress(address);
        proxy.setPort(static_cast<uint16_t>(port));
        proxy.setEnabled(active);
        proxy.setValid(true);
        // Kept for reference only: the service's own connections read the registry.
        DataProvider::getInstance()->setProxy(proxy);
        logf(LOG_DEBUG_RAW, u"Proxy set to: %1", proxy.toString());
    } catch (...) {
        log(LOG_ERROR, u"Failed to set Proxy");
    }
    return true;
}

DeveloperModeInfo ServiceControl::getDeveloperMode() {
    DeveloperModeInfo info;
    try {
        DataProvider* provider = DataProvider::getInstance();
        info.developerMode = provider->isDeveloperMode();
        // The order matters: the hook runs only when check-internal is set, which spares loading
        // the library otherwise. If it throws, developerMode keeps the value read above and
        // isInternal stays false.
        info.isInternal = provider->isCheckInternal() && m_hooks.authProviderAvailable();
    } catch (...) {
        log(LOG_ERROR, u"Failed to send DevMode");
    }
    return info;
}

DeveloperModeChange ServiceControl::setDeveloperMode(bool developerMode, bool checkInternal) {
    DeveloperModeChange result;
    try {
        DataProvider* provider = DataProvider::getInstance();
        // Must be compared before the setters run, or the values would always match. Going from
        // false/false to true/false gives changed = true; repeating the same call gives changed =
        // false, still with success = true.
        const bool changed = provider->isDeveloperMode() != developerMode ||
                             provider->isCheckInternal() != checkInternal;
        provider->setDeveloperMode(developerMode);
        provider->setCheckInternal(checkInternal);
        result.changed = changed;
        if (changed) {
            // Only a real change asks for a refresh and notifies; repeating the current settings
            // causes neither.
            provider->setRefreshRequested(true);
            ServiceMessageSender::getInstance()->sendDeveloperModeChanged();
        }
        logf(LOG_DEBUG_RAW, u"DeveloperMode set to: %1 | Checking Internal: %2",
             VKString::fromBool(provider->isDeveloperMode()),
             VKString::fromBool(provider->isCheckInternal()));
        result.success = true;
    } catch (...) {
        log(LOG_ERROR, u"Failed to set DevMode");
        // changed may already hold a value if the exception came from a later step, such as
        // sending the event, so it is cleared to keep failure and changed apart.
        result.changed.reset();
        result.success = false;
    }
    return result;
}

void ServiceControl::setSoftwareAutoUpdate(const VKString& name, bool enabled) {
    DataProvider* provider = DataProvider::getInstance();
    SoftwareSnapshot snapshot;
    provider->getSoftwareSnapshot(snapshot);
    auto it = snapshot.find(name);
    if (it != snapshot.end()) {
        // The flag is changed on a copy, which reaches the provider only after saveAutoUpdate()
        // succeeds. A failed save therefore leaves the provider's entry as it was and falls
        // through to the same log line as an unknown name.
        Software software = it->second;
        software.AutoUpdateEnabled = enabled;
        if (software.saveAutoUpdate()) {
            provider->setSoftware(software);
            logf(LOG_DEBUG_FINE, u"SetSoftwareAutoUpate::executeInternal(): %1 autoUpdate enabled: %2",
                 name, enabled ? u"true" : u"false");
            return;
        }
    }
    logf(LOG_DEBUG_FINE,
         u"SetSoftwareAutoUpate::executeInternal(): Error setting autoUpdate. Params: Name:%1 "
         u"Enabled: %2",
         name, enabled ? u"true" : u"false");
}

bool ServiceControl::requestRefresh() {
    DataProvider* provider = DataProvider::getInstance();
    // setDeveloperMode raises the same flag, so a request made after such a change returns false
    // while that refresh is still pending.
    if (provider->isRefreshRequested()) return false;
    provider->setRefreshRequested(true);
    return true;
}

bool ServiceControl::setEulaAccepted(bool accepted) {
    DataProvider::getInstance()->setEulaAnswer(accepted);
    // Confirms receipt, not consent: a declined EULA also returns true.
    return true;
}

EulaShowRequest ServiceControl::getEulaShowRequest() {
    const EulaRequest request = DataProvider::getInstance()->getEulaRequest();
    return EulaShowRequest{request.eulaText, request.eulaTitle};
}

void ServiceControl::setGuiLanguageIso(const VKString& iso) {
    DataProvider::getInstance()->setGuiLanguage(iso);
    logf(LOG_DEBUG_FINE, u"GUI Language ISO set to %1", iso);
}

}  // namespace vks
