#include "service/pipeline/updatemanager.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/vkfile.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"
#include "service/core/downloadpolicy.h"
#include "service/core/folderhandler.h"
#include "service/core/systemconditions.h"
#include "service/pipeline/internal/process.h"
#include "service/state/dataprovider.h"
#include "service/state/instancegate.h"
#include "service/state/workerwake.h"

namespace vks {

namespace c = vks::constants;

namespace {

GatedInstance<UpdateManager> g_instance;

std::mutex g_hooksMutex;
UpdateManager::ThreadStart g_threadStart;
UpdateManager::UnattendedWaitCheck g_waitCheck;

bool startThread(DownloadInstance& job) {
    // The hook is copied under the mutex and called after its release, so a hook that itself calls
    // setThreadStart() does not lock the same mutex twice. Without a hook the job starts its own
    // thread.
    UpdateManager::ThreadStart start;
    {
        std::lock_guard<std::mutex> lock(g_hooksMutex);
        start = g_threadStart;
    }
    return start ? start(job) : job.start(VKThread::PriorityNormal);
}

// Removes the job's own record: the one it was taken over from, else its postponement record.
void removeQueuedRecord(const DownloadInstance& job) {
    VKString path = job.recordKey();
    // A job not taken over from the registry has no record key; its record is then looked up by
    // product name, directly below kQueuedProgramsKey.
    if (path.isEmpty()) path = VKString(c::kQueuedProgramsKey) + u"\\" + job.Name;
    VKRegistry key;
    if (key.open(path) && !key.deleteTree())
        logf(LOG_ERROR, u"UpdateManager: the queued record of \"%1\" cannot be removed", job.Name);
}

// STATE_CANCEL_REQUESTED does not count as ended: such a job is still winding down and keeps its
// claim on the product's folder.
bool hasEnded(int32_t state) {
    return state == c::STATE_INSTALLED || state == c::STATE_CANCELED || state == c::STATE_ERROR;
}

void markForDeletion(const DownloadInstance& job) {
    const VKString folder = job.getDownloadFolder();
    if (!folder.isEmpty() && VKDir(folder).isDirectory()) FolderHandler(folder).markDeleteFolder();
}

}  // namespace

UpdateManager* UpdateManager::getInstance() {
    return g_instance.get([] {
        // The records are taken over before the caller gets the manager, so an installation may
        // already have been started by then. The result is ignored: without the QueuedPrograms key
        // there is simply nothing to take over from it.
        auto* manager = new UpdateManager();
        manager->searchQueuedItems();
        return manager;
    });
}

UpdateManager* UpdateManager::instance() { return g_instance.peek(); }

void UpdateManager::destroyInstance() { g_instance.destroy(); }

void UpdateManager::allowCreation() { g_instance.allowCreation(); }

void UpdateManager::setThreadStart(ThreadStart start) {
    // An empty function brings back the job's own start.
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_threadStart = std::move(start);
}

void UpdateManager::setUnattendedWaitCheck(UnattendedWaitCheck check) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_waitCheck = std::move(check);
}

uint32_t UpdateManager::unattendedWait() {
    UnattendedWaitCheck check;
    {
        std::lock_guard<std::mutex> lock(g_hooksMutex);
        check = g_waitCheck;
    }
    if (check) return check();
    // The switches count only for a condition that holds; the registry is not read otherwise.
    const SystemConditions now = currentSystemConditions();
    if (!now.metered && !now.onBattery) return c::WAIT_NONE;
    return unattendedWaitFor(now, DownloadPolicy::load());
}

std::size_t UpdateManager::queuedUnattendedCount() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    std::size_t n = 0;
    for (const int32_t id : downloadQueue) {
        const auto it = jobs.find(id);
        if (it != jobs.end() && it->second->trigger() == c::TRIGGER_UNATTENDED &&
            it->second->State.load() == c::STATE_QUEUED_DOWNLOAD)
            ++n;
    }
    return n;
}

UpdateManager::UpdateManager() = default;

UpdateManager::~UpdateManager() {
    // Every thread is asked first, so that they wind down side by side.
    VKSharedPtr<InstallationInstance> installation;
    // References are copied so that the waits below run without m_lock; a thread that calls into
    // the manager while it winds down is then not blocked by this destructor.
    std::map<int32_t, VKSharedPtr<DownloadInstance>> all;
    {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        installation = currentInstallation;
        all = jobs;
    }
    if (installation) installation->terminateThread(false);
    for (auto& [id, job] : all) {
        job->requestEnd();
        job->terminateThread(false);
    }
    // These waits have no time limit: destruction takes as long as the slowest thread.
    if (installation) installation->terminateThread(true, kInfinite);
    for (auto& [id, job] : all) job->terminateThread(true, kInfinite);
}

// The search for a live job and the insertion of the new one happen under one lock, so two
// simultaneous requests for a product cannot both create a job. The caller gets an identifier even
// when the job fails at once, and can read the failure from its state.
int32_t UpdateManager::addToDownloadQueue(const VKString& baseFolder, const VKString& name,
                                          const VKVersion& version, UpdateTrigger trigger,
                                          bool isInternal) {
    VKSharedPtr<DownloadInstance> job;
    int32_t id = -1;
    bool usable = false;
    {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        // Only the name is compared, not the version: a request for 2.0 while 1.0 is being
        // downloaded returns the identifier of the 1.0 job.
        if (const VKSharedPtr<DownloadInstance> live = liveJobOfLocked(name)) {
            // Both would work in the product's one folder: the running job is the answer.
            logf(LOG_WARNING,
                 u"addToDownloadQueue(): %1 already has a job (id %2, state %3): the request for "
                 u"version %4 is answered with that job",
                 name, live->ID.load(), live->State.load(), version.toText(4));
            return live->ID;
        }
        job = VKSharedPtr<DownloadInstance>(
            new DownloadInstance(baseFolder, name, version, trigger, isInternal));
        id = job->ID;
        // The two causes are tested separately because the log lines below tell them apart: no
        // base folder at all, or a name from which no folder can be made.
        usable = !baseFolder.isEmpty() && !job->getDownloadFolder().isEmpty();
        // Unusable jobs are entered too, so that getJobs() and findJob() can show the error. They
        // never reach downloadQueue and so never start.
        jobs[id] = job;
        if (!usable) {
            // No usable download folder: the job would write where it must not. It fails at
            // once instead.
            job->fail(c::DLERR_FILE);
        } else {
            job->setState(c::STATE_QUEUED_DOWNLOAD);
            downloadQueue.push_back(id);
        }
    }
    if (baseFolder.isEmpty())
        logf(LOG_ERROR, u"addToDownloadQueue(): %1 (id %2) failed: no usable download folder", name,
             id);
    else if (!usable)
        logf(LOG_ERROR, u"addToDownloadQueue(): %1 (id %2) refused: the name cannot name a folder",
             name, id);
    logf(LOG_DEBUG_MIDDLE, u"addToDownloadQueue(): added: %1 | id: %2 | version: %3 | trigger: %4",
         name, id, version.toText(4), static_cast<uint32_t>(trigger));
    // Takes m_lock itself, hence the call after the block above. While another download is current
    // it leaves the queue alone, and the new job waits for a later pass.
    startNextDownload();
    WorkerWake::wake();
    return id;
}

void UpdateManager::work() {
    pipeline_internal::reapChildren();
    std::vector<VKSharedPtr<DownloadInstance>> released;
    {
        VKLockGuard<VKCriticalSection> lock(m_lock);
        // The order matters: a download found finished here is put into installQueue and can begin
        // its installation in the same pass. Retiring comes last, when the queues have let go of
        // canceled jobs.
        startNextDownloadLocked();
        startNextInstallLocked();
        retireEndedJobsLocked(released);
    }
    // The last references go here, outside the lock: each joins its ended thread.
    released.clear();
}

// An ended state alone is not enough to retire a job. Its thread must be done, and neither the
// current download, the current installation nor a queue may still refer to it. When the history
// exceeds its limit, the lowest identifiers go first, as the map is ordered by them.
void UpdateManager::retireEndedJobsLocked(std::vector<VKSharedPtr<DownloadInstance>>& released) {
    const DownloadInstance* installing =
        currentInstallation ? currentInstallation->job().get() : nullptr;
    for (auto it = jobs.begin(); it != jobs.end();) {
        const VKSharedPtr<DownloadInstance>& job = it->second;
        const int32_t id = it->first;
        if (!hasEnded(job->State.load()) || job->isRunning() || id == m_nCurrentDownloadID ||
            job.get() == installing ||
            std::find(downloadQueue.begin(), downloadQueue.end(), id) != downloadQueue.end() ||
            std::find(installQueue.begin(), installQueue.end(), id) != installQueue.end()) {
            ++it;
            continue;
        }
        // Copies only the DownloadState part, so the history holds neither the job object nor its
        // thread.
        history[id] = VKSharedPtr<DownloadState>(new DownloadState(*job));
        // Must come before the erase: job is a reference into the map entry, which the erase
        // destroys.
        released.push_back(job);
        it = jobs.erase(it);
    }
    while (history.size() > kJobHistoryLimit) history.erase(history.begin());
}

VKSharedPtr<DownloadInstance> UpdateManager::liveJobOfLocked(const VKString& name) const {
    for (const auto& [id, job] : jobs)
        if (job->Name == name && !hasEnded(job->State.load())) return job;
    return VKSharedPtr<DownloadInstance>();
}

void UpdateManager::startNextDownload() {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    startNextDownloadLocked();
}

void UpdateManager::startNextDownloadLocked() {
    bool free = m_nCurrentDownloadID == -1;
    if (m_nCurrentDownloadID != -1) {
        const auto it = jobs.find(m_nCurrentDownloadID);
        if (it == jobs.end()) {
            free = true;
        } else {
            DownloadInstance& job = *it->second;
            const bool finished = job.hasFinished();
            const int32_t state = job.State.load();
            if ((finished && state >= c::STATE_DOWNLOAD_FINISHED) ||
                job.trigger() == c::TRIGGER_RECOVERED) {
                if (state >= c::STATE_STARTED && state <= c::STATE_DOWNLOAD_FINISHED) {
                    installQueue.push_back(job.ID);
                    job.changeState(state, c::STATE_QUEUED_INSTALL);
                    logf(LOG_DEBUG_RAW,
                         u"UpdateManager::startNextInstall(): Added a new entry to the "
                         u"Installation Queue: \"%1\"",
                         job.Name);
                    free = true;
                } else if (state == c::STATE_CANCEL_REQUESTED) {
                    logf(LOG_DEBUG_RAW,
                         u"UpdateManager::startNextInstall(): m_nCurrentDownloadID: %1 | %2 is "
                         u"still canceling",
                         job.ID.load(), job.Name);
                    free = false;
                } else {
                    free = true;
                }
            }
            if (state == c::STATE_CANCELED && finished) {
                log(LOG_DEBUG_RAW, u"UpdateManager::startNextInstall(): DOWNLOAD CANCELED");
                free = true;
            }
        }
        // Its download is over: it is no longer the current one.
        if (free) m_nCurrentDownloadID = -1;
    }
    if (!free) return;
    // Unattended jobs wait in their place while the conditions hold them back; a job a user
    // asked for behind them starts all the same. Asked at most once per step.
    std::optional<uint32_t> held;
    bool anyHeld = false;
    for (auto pos = downloadQueue.begin(); pos != downloadQueue.end();) {
        const int32_t front = *pos;
        const auto it = jobs.find(front);
        if (it == jobs.end() || it->second->State.load() == c::STATE_CANCELED) {
            // Stopped while it waited: it never starts.
            log(LOG_DEBUG_FINE, u"UpdateManager::startNextDownload(): Download was cancelled");
            pos = downloadQueue.erase(pos);
            continue;
        }
        DownloadInstance& job = *it->second;
        if (job.trigger() == c::TRIGGER_UNATTENDED) {
            if (!held) held = unattendedWait();
            if (*held != 0) {
                anyHeld = true;
                ++pos;
                continue;
            }
        }
        bool started = false;
        try {
            started = startThread(job);
        } catch (...) {
            log(LOG_ERROR, u"UpdateManager::startNextDownload(): failed to create instance");
        }
        pos = downloadQueue.erase(pos);
        if (!started) {
            // A job whose thread cannot start ends here instead of blocking every later one.
            log(LOG_ERROR, u"UpdateManager::startNextDownload(): failed to start download");
            job.fail(c::DLERR_GENERAL);
            continue;
        }
        m_nCurrentDownloadID = front;
        log(LOG_DEBUG_RAW, u"UpdateManager::startNextDownload(): removed first entry");
        break;
    }
    const uint32_t heldFor = anyHeld ? *held : 0;
    if (heldFor != m_heldFor) {
        if (heldFor != 0)
            logf(LOG_INFO, u"UpdateManager::startNextDownload(): Unattended downloads wait: %1",
                 unattendedWaitText(heldFor));
        else if (held)
            log(LOG_INFO, u"UpdateManager::startNextDownload(): Unattended downloads go on");
        m_heldFor = heldFor;
    }
}

void UpdateManager::startNextInstall() {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    startNextInstallLocked();
}

void UpdateManager::startNextInstallLocked() {
    // One installation at a time: while its thread runs, the queue stays untouched.
    if (currentInstallation && currentInstallation->isRunning()) return;
    while (!installQueue.empty()) {
        const int32_t front = installQueue.front();
        installQueue.pop_front();
        const auto it = jobs.find(front);
        if (it == jobs.end()) continue;
        VKSharedPtr<DownloadInstance> job = it->second;
        if (job->State.load() == c::STATE_CANCELED) {
            // Stopped while it waited for its installation: never installed.
            logf(LOG_DEBUG_RAW,
                 u"UpdateManager::startNextInstall(): \"%1\" was stopped before "
                 u"its installation",
                 job->Name);
            markForDeletion(*job);
            // A recovered job still has its registry record, and the next start would take it over
            // again.
            if (job->trigger() == c::TRIGGER_RECOVERED) removeQueuedRecord(*job);
            continue;
        }
        // Replaces an earlier installation whose thread is no longer running.
        currentInstallation = VKSharedPtr<InstallationInstance>(new InstallationInstance(job));
        // On a refusal the state becomes an error only if it is still STATE_QUEUED_INSTALL, so a
        // state set in the meantime, such as a cancellation, is not overwritten.
        if (!currentInstallation->deciceUpdateTime(job->trigger()) &&
            job->changeState(c::STATE_QUEUED_INSTALL, c::STATE_ERROR))
            logf(LOG_ERROR, u"UpdateManager::startNextInstall(): \"%1\" cannot be installed (%2)",
                 job->Name, job->ErrorCode.load());
        logf(LOG_DEBUG_RAW,
             u"UpdateManager::startNextInstall(): removed first entry ID=%1 QSize=%2 & started "
             u"installation of \"%3\".",
             front, static_cast<uint32_t>(jobs.size()), job->software().OsteroName);
        // Ends the call after one installation object, even a refused one; the next entry gets its
        // turn in a later call.
        return;
    }
    // Reached only when no queued entry was left to install. Dropping the finished object lets
    // isIdle() become true and lets its job be retired.
    if (currentInstallation) {
        log(LOG_DEBUG_RAW,
            u"UpdateManager::startNextInstall(): Old installation finished, deleting the object");
        currentInstallation = VKSharedPtr<InstallationInstance>();
    }
}

bool UpdateManager::isIdle() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    // A finished installation still counts until startNextInstallLocked() has dropped it, so a
    // worker pass may be needed before this turns true.
    return m_nCurrentDownloadID == -1 && installQueue.empty() && !currentInstallation;
}

void UpdateManager::getJobs(JobMap& out) const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    // The history goes in first and the live jobs are laid over it. The entries are shared
    // references: the state of a live job can go on changing after the copy.
    out = history;
    for (const auto& [id, job] : jobs) out[id] = job;
}

VKSharedPtr<DownloadState> UpdateManager::findJob(int32_t id) const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    if (auto it = jobs.find(id); it != jobs.end()) return it->second;
    auto it = history.find(id);
    return it == history.end() ? VKSharedPtr<DownloadState>() : it->second;
}

// The returned reference keeps the job alive after it is retired, so the last release, which joins
// the ended thread, may fall to the caller.
VKSharedPtr<DownloadInstance> UpdateManager::findLiveJob(int32_t id) const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    auto it = jobs.find(id);
    return it == jobs.end() ? VKSharedPtr<DownloadInstance>() : it->second;
}

std::size_t UpdateManager::liveJobCount() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return jobs.size();
}

std::size_t UpdateManager::historyLength() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return history.size();
}

bool UpdateManager::searchQueuedItems() {
    SoftwareSnapshot snapshot;
    DataProvider::getInstance()->getSoftwareSnapshot(snapshot);
    // Installations that were cut off come first, then those postponed to this start.
    VKRegistry recovery;
    // A missing recovery key is no error. Because these records come first, a queued record for
    // the same product is left waiting while the recovered job has not ended.
    if (recovery.open(c::kRecoveryProgramsKey))
        for (const VKString& subkey : recovery.enumSubKeys())
            takeOverRecord(VKString(c::kRecoveryProgramsKey) + u"\\" + subkey, snapshot);
    VKRegistry key;
    if (!key.open(c::kQueuedProgramsKey)) {
        logf(LOG_ERROR, u"searchQueuedItems(): failed to open \"%1\"",
             VKString(u"\\HKEY_LOCAL_MACHINE\\") + c::kQueuedProgramsKey + u"\\");
        // Jobs from the recovery key may have been taken over already; false speaks only of the
        // QueuedPrograms key.
        return false;
    }
    for (const VKString& subkey : key.enumSubKeys())
        takeOverRecord(VKString(c::kQueuedProgramsKey) + u"\\" + subkey, snapshot);
    return true;
}

void UpdateManager::takeOverRecord(const VKString& recordKey, const SoftwareSnapshot& snapshot) {
    VKRegistry record;
    if (!record.open(recordKey)) return;
    VKString name, path, versionText;
    // A record that lacks one of the three values is passed over without a log line and stays in
    // the registry.
    if (!record.tryReadString(c::kValueOsteroName, name) ||
        !record.tryReadString(c::kValuePath, path) ||
        !record.tryReadString(c::kValueVersion, versionText))
        return;
    const VKVersion version(versionText);
    const auto product = snapshot.find(name);
    // Only a known product can be rejected here. If the snapshot lists 1.0 and 2.0, a record for
    // 3.0 is refused, while a product the snapshot does not contain is accepted with whatever
    // version its record names.
    if (product != snapshot.end() && !product->second.findVersion(version)) {
        logf(LOG_WARNING,
             u"searchQueuedItems(): item \"%1\" was rejected from install because Version: "
             u"%2 was not found",
             name, versionText);
        return;
    }
    const bool isInternal = record.readBool(c::kValueIsInternalSoftware, false);
    VKSharedPtr<DownloadInstance> job(
        new DownloadInstance(path, name, version, c::TRIGGER_RECOVERED, isInternal));
    if (job->getDownloadFolder().isEmpty()) {
        logf(LOG_ERROR, u"searchQueuedItems(): item \"%1\" cannot name a download folder", name);
        return;
    }
    // Lets removeQueuedRecord() delete exactly this record, which may lie below the recovery key
    // and not under the product's name in QueuedPrograms.
    job->setRecordKey(recordKey);
    VKLockGuard<VKCriticalSection> lock(m_lock);
    if (const VKSharedPtr<DownloadInstance> live = liveJobOfLocked(name)) {
        // Its folder is in use: the record waits for a later start.
        logf(LOG_WARNING,
             u"searchQueuedItems(): item \"%1\" already has a job (id %2): the record \"%3\" "
             u"waits for a later start",
             name, live->ID.load(), recordKey);
        return;
    }
    // The download is skipped: the job begins as one waiting for its installation.
    job->setState(c::STATE_QUEUED_INSTALL);
    jobs[job->ID] = job;
    installQueue.push_back(job->ID);
    // The first record accepted can start installing at once; later ones wait in the queue while
    // it runs. The sizes logged below are taken after this step.
    startNextInstallLocked();
    logf(LOG_DEBUG_RAW,
         u"\"%1\"Installation was recovered from the registry: its now in the Installing "
         u"queue (ID= %2 | DLHistorySize= %3 | installQSize= %4",
         name, job->ID.load(), static_cast<uint32_t>(jobs.size()),
         static_cast<uint32_t>(installQueue.size()));
}

// Holds m_lock only inside the two lookups. The state is changed by compare and retry, since the
// job's thread or the worker may change it at the same moment.
UpdateManager::StopResult UpdateManager::stopJob(int32_t id, VKString* name) {
    VKSharedPtr<DownloadInstance> job = findLiveJob(id);
    if (!job) {
        // An ended job in the history keeps its last state.
        const VKSharedPtr<DownloadState> ended = findJob(id);
        if (!ended) return StopResult::NotFound;
        if (name != nullptr) *name = ended->Name;
        return ended->State.load() == c::STATE_CANCELED ? StopResult::AlreadyStopped
                                                        : StopResult::AlreadyFinished;
    }
    if (name != nullptr) *name = job->Name;
    StopResult result = StopResult::Canceled;
    for (;;) {
        const int32_t state = job->State.load();
        if (state == c::STATE_CANCELED) return StopResult::AlreadyStopped;
        if (state == c::STATE_INSTALLED) return StopResult::AlreadyFinished;
        // A job in STATE_QUEUED_DOWNLOAD, for example, has no thread to ask, so it goes straight
        // to STATE_CANCELED, and startNextDownloadLocked() later removes it from the queue.
        const bool running =
            state < c::STATE_CANCEL_REQUESTED && state != c::STATE_QUEUED_DOWNLOAD &&
            state != c::STATE_QUEUED_INSTALL && state != c::STATE_DOWNLOAD_FINISHED;
        // A running download or installation winds down by itself; anything else ends now.
        const int32_t next = running ? c::STATE_CANCEL_REQUESTED : c::STATE_CANCELED;
        // If the state moved on since it was read, nothing is changed and the loop judges the new
        // state afresh.
        if (job->changeState(state, next)) {
            result = running ? StopResult::CancelRequested : StopResult::Canceled;
            // In these two states the download is complete and no installation has begun, so the
            // folder is left without a use.
            if (next == c::STATE_CANCELED &&
                (state == c::STATE_DOWNLOAD_FINISHED || state == c::STATE_QUEUED_INSTALL))
                markForDeletion(*job);
            if (next == c::STATE_CANCELED && job->isPostponed()) {
                // A postponed installation must not come back at the next start.
                removeQueuedRecord(*job);
                job->setPostponed(false);
            }
            break;
        }
    }
    // Lets the worker clear the queues soon instead of at its next regular pass. The early returns
    // above skip this because they changed nothing.
    WorkerWake::wake();
    return result;
}

std::size_t UpdateManager::downloadQueueLength() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    // The current download is not included, as its identifier leaves the queue on starting;
    // canceled entries count until a pass removes them.
    return downloadQueue.size();
}

std::size_t UpdateManager::installQueueLength() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return installQueue.size();
}

int32_t UpdateManager::currentDownloadId() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    // Gives -1 when no download is current. A finished download keeps its identifier here until
    // startNextDownloadLocked() next looks at it.
    return m_nCurrentDownloadID;
}

}  // namespace vks
