// Owner of every job of the service's lifetime and of the download and installation queues.
// Filled by the control interface (user requests), the unattended update check and, at start,
// the installations postponed to the next start; driven by the worker loop through work().
// One download and one installation run at a time, side by side.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "base/vkconstants.h"
#include "base/vkstring.h"
#include "base/vkthread.h"
#include "base/vkversion.h"
#include "service/pipeline/downloadinstance.h"
#include "service/pipeline/installationinstance.h"

namespace vks {

using UpdateJob = DownloadInstance;
using JobMap = std::map<int32_t, VKSharedPtr<DownloadInstance>>;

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

    // Creates a job (state 16, queued for download), starts it when no download runs and
    // returns its identifier.
    int32_t addToDownloadQueue(const VKString& baseFolder, const VKString& name,
                               const VKVersion& version, UpdateTrigger trigger, bool isInternal);
    // One processing step of the queues (worker loop, every pass).
    void work();
    void startNextDownload();
    void startNextInstall();
    // No download running or starting, no installation queued or current.
    bool isIdle() const;
    // Copies every job's identifier and a reference to the job into `out` (replacing its
    // contents), in ascending identifier order.
    void getJobs(JobMap& out) const;
    // The job with that identifier, or null.
    VKSharedPtr<DownloadInstance> findJob(int32_t id) const;
    // Takes the QueuedPrograms records over as installation jobs. False when the key cannot be
    // opened.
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

private:
    UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;
    void startNextDownloadLocked();
    void startNextInstallLocked();

    // Guards the map, the queues, the current identifiers and the current installation: the
    // worker loop and the control interface's thread use them at the same time.
    mutable VKCriticalSection m_lock;
    JobMap jobs;
    std::deque<int32_t> downloadQueue;
    std::deque<int32_t> installQueue;
    int32_t m_nCurrentDownloadID = -1;
    VKSharedPtr<InstallationInstance> currentInstallation;
};

}  // namespace vks

using vks::JobMap;
using vks::UpdateJob;
using vks::UpdateManager;
