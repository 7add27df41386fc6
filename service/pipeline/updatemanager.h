// Owner of the jobs and of the download and installation queues. A job lives, with its thread,
// until it has ended; then only its last state is kept, in a history of bounded length.
// Filled by the control interface (user requests), the unattended update check and, at start,
// the installations postponed to the next start; driven by the worker loop through work().
// One download and one installation run at a time, side by side.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "base/vkconstants.h"
#include "base/vkstring.h"
#include "base/vkthread.h"
#include "base/vkversion.h"
#include "service/pipeline/downloadinstance.h"
#include "service/pipeline/installationinstance.h"

namespace vks {

using UpdateJob = DownloadInstance;
// Jobs by identifier: the running ones as themselves, the ended ones as their last state.
using JobMap = std::map<int32_t, VKSharedPtr<DownloadState>>;

class UpdateManager {
public:
    // Created on first use; creation takes over the installations postponed to this start.
    // Never after destroyInstance(): null then, so that a late caller during shut-down cannot
    // start the queues again.
    static UpdateManager* getInstance();
    // The instance when it exists, without creating it.
    static UpdateManager* instance();
    // Stops and waits for the jobs' threads, then deletes the instance.
    static void destroyInstance();
    // Lets getInstance() create the instance again after destroyInstance() (a new run).
    static void allowCreation();
    virtual ~UpdateManager();

    // Ended jobs whose state is still kept; older ones are forgotten.
    static constexpr std::size_t kJobHistoryLimit = 1000;

    // Creates a job (state 16, queued for download), starts it when no download runs and
    // returns its identifier. A product that already has a job that has not ended gets no
    // second one (the two would share its folder): the answer is that job's identifier.
    int32_t addToDownloadQueue(const VKString& baseFolder, const VKString& name,
                               const VKVersion& version, UpdateTrigger trigger, bool isInternal);
    // One processing step of the queues (worker loop, every pass).
    void work();
    void startNextDownload();
    void startNextInstall();
    // No download running or starting, no installation queued or current.
    bool isIdle() const;
    // Copies every job's identifier and a reference to its state into `out` (replacing its
    // contents), in ascending identifier order: the jobs that run or wait, and the history.
    void getJobs(JobMap& out) const;
    // The state of the job with that identifier (running or in the history), or null.
    VKSharedPtr<DownloadState> findJob(int32_t id) const;
    // The job with that identifier while it has not been retired to the history, or null.
    VKSharedPtr<DownloadInstance> findLiveJob(int32_t id) const;
    // Jobs not yet retired to the history, and the length of the history.
    std::size_t liveJobCount() const;
    std::size_t historyLength() const;
    // Takes the RecoveryPrograms and QueuedPrograms records over as installation jobs. False
    // when the QueuedPrograms key cannot be opened.
    bool searchQueuedItems();

    // Acts on a stop request for a job.
    enum class StopResult { NotFound, CancelRequested, AlreadyStopped, Canceled, AlreadyFinished };
    StopResult stopJob(int32_t id, VKString* name = nullptr);

    std::size_t downloadQueueLength() const;
    std::size_t installQueueLength() const;
    int32_t currentDownloadId() const;

    // Starts a job's download thread; replaceable so that a failed start can be shown.
    using ThreadStart = std::function<bool(DownloadInstance&)>;
    static void setThreadStart(ThreadStart start);

    // Why unattended downloads wait now (UnattendedWait bits, 0: they may start). Asked on the
    // worker's passes while an unattended job waits for its download, under the queues' lock:
    // it must not block. Empty: the system's conditions and the registry's switches.
    using UnattendedWaitCheck = std::function<uint32_t()>;
    static void setUnattendedWaitCheck(UnattendedWaitCheck check);
    static uint32_t unattendedWait();
    // Unattended jobs queued for their download and not started.
    std::size_t queuedUnattendedCount() const;

private:
    UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;
    void startNextDownloadLocked();
    void startNextInstallLocked();
    // Moves the jobs that have ended, whose threads are done and that no queue holds, into the
    // history; their objects go into `released`, to be destroyed outside the lock.
    void retireEndedJobsLocked(std::vector<VKSharedPtr<DownloadInstance>>& released);
    // Takes one QueuedPrograms or RecoveryPrograms record over as an installation job.
    void takeOverRecord(const VKString& recordKey, const SoftwareSnapshot& snapshot);
    // A job of that product that has not ended, or null.
    VKSharedPtr<DownloadInstance> liveJobOfLocked(const VKString& name) const;

    // Guards the map, the queues, the current identifiers and the current installation: the
    // worker loop and the control interface's thread use them at the same time.
    mutable VKCriticalSection m_lock;
    std::map<int32_t, VKSharedPtr<DownloadInstance>> jobs;
    JobMap history;
    std::deque<int32_t> downloadQueue;
    std::deque<int32_t> installQueue;
    int32_t m_nCurrentDownloadID = -1;
    // The reason the waiting unattended jobs were last held for, to log each change once.
    uint32_t m_heldFor = 0;
    VKSharedPtr<InstallationInstance> currentInstallation;
};

}  // namespace vks

using vks::JobMap;
using vks::UpdateJob;
using vks::UpdateManager;
