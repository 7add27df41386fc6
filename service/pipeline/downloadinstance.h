// One job of the update pipeline: downloads one version of one product into a folder of its own
// through the update module, on a thread of its own, and keeps the job's DownloadState current.
// Later it is the source of the job's installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/vkconstants.h"
#include "base/vkstring.h"
#include "base/vkthread.h"
#include "base/vkversion.h"
#include "service/state/downloadstate.h"
#include "service/state/software.h"

namespace vks {

using UpdateTrigger = constants::UpdateTrigger;

class DownloadInstance : public DownloadState, public VKThread {
public:
    // Runs the download itself on the job's thread, after the folder was prepared and the state
    // set to 1. Replaceable so that the queues can be driven without an update server.
    using DownloadRun = std::function<void(DownloadInstance&)>;

    DownloadInstance(const VKString& baseFolder, const VKString& name, const VKVersion& version,
                     UpdateTrigger trigger, bool isInternal);
    ~DownloadInstance() override;

    // The job folder: the base folder, a "/" when it does not end with one, the product name
    // and a closing "/". Empty when the name cannot name a folder (see isUsableFolderName).
    const VKString& getDownloadFolder() const { return m_downloadFolder; }
    UpdateTrigger trigger() const { return m_trigger; }
    // The version to download. A version named with three components is the listed version
    // with those three (the control interface carries three), fixed when the thread starts.
    VKVersion version() const;
    bool isInternal() const { return m_isInternal; }
    // A copy of the product's record taken when the thread started (a default record before).
    Software software() const;
    void setSoftware(const Software& software);
    bool updateNow() const { return m_updateNow.load(); }
    void setUpdateNow(bool value) { m_updateNow = value; }
    // The installation was postponed to the next start (a QueuedPrograms record exists).
    bool isPostponed() const { return m_postponed.load(); }
    void setPostponed(bool value) { m_postponed = value; }
    // The registry record (full key) the job was taken over from or that records its running
    // installation; empty when none.
    VKString recordKey() const;
    void setRecordKey(const VKString& key);

    // The one setter of State for the pipeline's own progress: logs old -> new. A job that was
    // asked to stop (81), was stopped (82) or failed (255) keeps that state: progress never
    // overwrites it. Returns whether the state was set.
    bool advanceState(int32_t state);
    // Sets the state whatever it was (errors, the end of a stop). 255 never goes out without
    // an error code: one that is still 0 becomes DLERR_GENERAL before the state is written.
    void setState(int32_t state);
    // Ends the job as failed: the error code first, then 255.
    void fail(uint32_t errorCode);
    // Sets `to` only when the state is still `from`.
    bool changeState(int32_t from, int32_t to);
    // A stop request was made or the job is over: a running download winds down.
    bool downloadShouldEnd() const;
    // Set once the download should end (the states of downloadShouldEnd, or requestEnd());
    // the update run watches it on every pass.
    const std::atomic<bool>* endFlag() const { return &m_end; }
    // Ends a running download (the service stops).
    void requestEnd() {
        m_cutOff = true;
        m_end = true;
    }
    // requestEnd() was called: what the download has so far is kept for the next one.
    bool cutOffByService() const { return m_cutOff.load(); }
    // The download failed: the folder is marked for deletion and the job ends with 255 and
    // `errorCode`, unless it was stopped meanwhile or has already failed.
    void failDownload(uint32_t errorCode);

    // Reactions to the update module's messages (codes and values of the update protocol).
    // Returns the answer the module expects.
    int onUpdateMessage(int code, uint32_t value, uint32_t value2);
    // The record of an update error: ErrorCode and the text that is logged.
    static uint32_t errorCodeFor(int updateError);
    static VKString errorNameFor(int updateError);

    // A product name is used as a folder name: refused when empty, ".", "..", or when it holds a
    // path separator, a ".." part or a NUL.
    static bool isUsableFolderName(const VKString& name);

    // Process-wide replacement of the download itself (empty: the update module).
    static void setDownloadRun(DownloadRun run);

protected:
    uint32_t executeThread() override;

private:
    void runDownload();
    void noteState(int32_t old, int32_t state);
    // Sets the error code unless one is already set.
    void noteErrorCode(uint32_t errorCode);
    // The end of the thread: 81 becomes 82, and a state that is not final becomes 255.
    void finishState();

    void resolveVersion(const Software& software);

    VKString m_downloadFolder;
    UpdateTrigger m_trigger;
    mutable std::mutex m_softwareMutex;  // guards the version and the product's record
    VKVersion m_version;
    Software m_software;
    VKString m_recordKey;
    std::atomic<bool> m_updateNow{false};
    std::atomic<bool> m_postponed{false};
    std::atomic<bool> m_end{false};
    std::atomic<bool> m_cutOff{false};
    bool m_isInternal;
};

}  // namespace vks

using vks::DownloadInstance;
