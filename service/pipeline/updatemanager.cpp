#include "service/pipeline/updatemanager.h"

#include <mutex>

#include "base/vklogger.h"
#include "service/state/instancegate.h"

namespace vks {

namespace {

std::mutex g_instanceMutex;
UpdateManager* g_instance = nullptr;

VKString jobFolder(const VKString& baseFolder, const VKString& name) {
    VKString folder = baseFolder;
    if (!folder.isEmpty() && folder.at(folder.length() - 1) != u'/') folder += u"/";
    return folder + name + u"/";
}

}  // namespace

UpdateJob::UpdateJob(const VKString& baseFolder, const VKString& name, const VKVersion& version,
                     UpdateTrigger trigger, bool isInternal)
    : DownloadState(name),
      m_downloadFolder(jobFolder(baseFolder, name)),
      m_trigger(trigger),
      m_version(version),
      m_isInternal(isInternal) {
    State = constants::STATE_NEW;
}

UpdateManager* UpdateManager::getInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance == nullptr) g_instance = new UpdateManager();
    return g_instance;
}

UpdateManager* UpdateManager::instance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    return g_instance;
}

void UpdateManager::destroyInstance() {
    InstanceGate::Release gate;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

UpdateManager::UpdateManager() = default;

UpdateManager::~UpdateManager() = default;

int32_t UpdateManager::addToDownloadQueue(const VKString& baseFolder, const VKString& name,
                                          const VKVersion& version, UpdateTrigger trigger,
                                          bool isInternal) {
    VKSharedPtr<UpdateJob> job(new UpdateJob(baseFolder, name, version, trigger, isInternal));
    const int32_t id = job->ID;
    {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        jobs[id] = job;
        if (baseFolder.isEmpty()) {
            // No usable download folder: a job folder would end up relative to the working
            // directory. The job fails at once instead.
            job->State = constants::STATE_ERROR;
            job->ErrorCode = constants::DLERR_FILE;
        } else {
            job->State = constants::STATE_QUEUED_DOWNLOAD;
            downloadQueue.push_back(id);
        }
    }
    if (baseFolder.isEmpty())
        logf(LOG_ERROR, u"addToDownloadQueue(): %1 (id %2) failed: no usable download folder",
             name, id);
    logf(LOG_DEBUG_MIDDLE, u"addToDownloadQueue(): added: %1 | id: %2 | version: %3 | trigger: %4",
         name, id, version.toText(4), static_cast<uint32_t>(trigger));
    startNextDownload();
    return id;
}

void UpdateManager::work() {
    startNextDownload();
    startNextInstall();
}

void UpdateManager::startNextDownload() {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    // Jobs stopped while they waited leave the queue when they reach its front.
    while (m_nCurrentDownloadID == -1 && !downloadQueue.empty()) {
        auto it = jobs.find(downloadQueue.front());
        if (it == jobs.end() || it->second->State.load() != constants::STATE_CANCELED) break;
        logf(LOG_DEBUG_FINE, u"UpdateManager::startNextDownload(): Download was cancelled");
        downloadQueue.pop_front();
    }
    // The download worker is not part of this build: the remaining jobs stay queued (16).
}

void UpdateManager::startNextInstall() {
    // The installation worker is not part of this build: nothing is ever queued for it.
}

bool UpdateManager::isIdle() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_nCurrentDownloadID == -1 && installQueue.empty();
}

void UpdateManager::getJobs(JobMap& out) const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    out = jobs;
}

VKSharedPtr<UpdateJob> UpdateManager::findJob(int32_t id) const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    auto it = jobs.find(id);
    return it == jobs.end() ? VKSharedPtr<UpdateJob>() : it->second;
}

UpdateManager::StopResult UpdateManager::stopJob(int32_t id, VKString* name) {
    VKSharedPtr<UpdateJob> job = findJob(id);
    if (!job) return StopResult::NotFound;
    if (name != nullptr) *name = job->Name;
    const int32_t state = job->State.load();
    if (state < constants::STATE_CANCEL_REQUESTED && state != constants::STATE_QUEUED_DOWNLOAD &&
        state != constants::STATE_QUEUED_INSTALL) {
        // A running job winds down by itself.
        job->State = constants::STATE_CANCEL_REQUESTED;
        return StopResult::CancelRequested;
    }
    if (state == constants::STATE_CANCELED) return StopResult::AlreadyStopped;
    job->State = constants::STATE_CANCELED;
    return StopResult::Canceled;
}

std::size_t UpdateManager::downloadQueueLength() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return downloadQueue.size();
}

std::size_t UpdateManager::installQueueLength() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return installQueue.size();
}

int32_t UpdateManager::currentDownloadId() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_nCurrentDownloadID;
}

}  // namespace vks
