// Owner of every job of the service's lifetime and of the download and installation queues.
// Filled by the control interface (user requests), the unattended update check and, at start,
// the installations postponed to the next start; driven by the worker loop through work().
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "base/vkconstants.h"
#include "base/vkstring.h"
#include "base/vkthread.h"
#include "base/vkversion.h"
#include "service/state/downloadstate.h"

namespace vks {

using UpdateTrigger = constants::UpdateTrigger;

// One job: its DownloadState (what the GUI sees) plus what its download and installation need.
class UpdateJob : public DownloadState {
public:
    UpdateJob(const VKString& baseFolder, const VKString& name, const VKVersion& version,
              UpdateTrigger trigger, bool isInternal);

    // The job folder: the base folder, a "/" when it does not end with one, the product name
    // and a closing "/".
    const VKString& getDownloadFolder() const { return m_downloadFolder; }
    UpdateTrigger trigger() const { return m_trigger; }
    const VKVersion& version() const { return m_version; }
    bool isInternal() const { return m_isInternal; }

private:
    VKString m_downloadFolder;
    UpdateTrigger m_trigger;
    VKVersion m_version;
    bool m_isInternal;
};

using JobMap = std::map<int32_t, VKSharedPtr<UpdateJob>>;

class UpdateManager {
public:
    // Created on first use.
    static UpdateManager* getInstance();
    // The instance when it exists, without creating it.
    static UpdateManager* instance();
    static void destroyInstance();
    virtual ~UpdateManager();

    // Creates a job (state 16, queued for download) and returns its identifier.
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
    VKSharedPtr<UpdateJob> findJob(int32_t id) const;

    // Acts on a stop request for a job. Returns the state the job had before.
    enum class StopResult { NotFound, CancelRequested, AlreadyStopped, Canceled };
    StopResult stopJob(int32_t id, VKString* name = nullptr);

    std::size_t downloadQueueLength() const;
    std::size_t installQueueLength() const;
    int32_t currentDownloadId() const;

private:
    UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Guards the map, the queues and the current identifiers: the worker loop and the control
    // interface's thread use them at the same time.
    mutable VKCriticalSection m_lock;
    JobMap jobs;
    std::deque<int32_t> downloadQueue;
    std::deque<int32_t> installQueue;
    int32_t m_nCurrentDownloadID = -1;
};

}  // namespace vks

using vks::JobMap;
using vks::UpdateJob;
using vks::UpdateManager;
