#include <memory>

#include "base/vkfile.h"
#include "base/vklogger.h"
#include "pel/pel.h"
#include "service/core/downloadpolicy.h"
#include "service/core/tokenbucket.h"
#include "service/pipeline/downloadinstance.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/updaterunner.h"

namespace vks {

namespace c = vks::constants;

namespace {

constexpr int kMaxRuns = 5;

// Hands the update module's messages to the job, on the job's thread inside the run.
class JobListener : public IUpdateRunListener {
public:
    explicit JobListener(DownloadInstance& job) : m_job(job) {}
    void onUpdateMessage(int code, const PelUpdateMsg& message) override {
        m_job.onUpdateMessage(code, message.value, message.value2);
    }

private:
    DownloadInstance& m_job;
};

}  // namespace

// One run of the update module brings the job folder to the version; the run ends early when
// the job is stopped, fails, or the service ends.
void runWithUpdateModule(DownloadInstance& job) {
    const VKString folder = job.getDownloadFolder();
    UpdateRunOptions options;
    options.productName = job.Name;
    options.version = job.version();
    options.folder = VKStringA(toUtf8(folder).c_str());
    options.isInternal = job.isInternal();
    // Runs re-check the extracted files against the list before they count as finished.
    options.markMustContinue = false;
    if (options.folder.size() >= sizeof(PelUpdateParams{}.workDir)) {
        logf(LOG_ERROR, u"Download of %1: the folder name is too long: %2", job.Name, folder);
        job.failDownload(c::DLERR_FILE);
        return;
    }
    // The bandwidth limit, one bucket for all rounds of the job.
    const bool unattended = job.trigger() == c::TRIGGER_UNATTENDED;
    const uint64_t rate = DownloadPolicy::load().byteRateFor(unattended);
    std::shared_ptr<TokenBucket> bucket;
    if (rate != 0) {
        bucket = std::make_shared<TokenBucket>(rate);
        options.pace = [bucket](uint32_t length) { return bucket->take(length); };
        logf(LOG_INFO, u"Download of %1 is limited to %2 KiB/s", job.Name,
             static_cast<uint32_t>(rate / 1024));
    }
    JobListener listener(job);
    UpdateRunReport report;
    // A run that installed only the minimal set leaves UPDATE.INI for the next run to send
    // the rest; a few rounds at most.
    for (int round = 0; round < kMaxRuns; ++round) {
        UpdateRunner runner(options, &listener);
        report = runner.run(job.endFlag());
        if (report.updateNow) job.setUpdateNow(true);
        if (report.runResult != PELUPDATE_RESULT_MINIMAL_SET || !report.errors.empty() ||
            job.downloadShouldEnd())
            break;
    }

    if (report.stepResult == PELUPDATE_STEP_STOPPED_LISTS ||
        report.stepResult == PELUPDATE_STEP_STOPPED_PACKET) {
        // The disk is full: the run stopped before writing more. The folder goes so that the
        // space comes back; a later download starts afresh.
        logf(LOG_ERROR, u"Download of %1 stopped: not enough disk space (stop code %2)", job.Name,
             report.stepResult == PELUPDATE_STEP_STOPPED_LISTS ? 1 : 2);
        job.failDownload(c::DLERR_FILE);
    } else if (job.State.load() != c::STATE_DOWNLOAD_FINISHED && !job.cutOffByService()) {
        // Ended without phase 9 and without an error message (login refused, run not started):
        // never report that as a finished download.
        if (report.runResult < 0 && job.ErrorCode.load() == c::DLERR_NONE) {
            const bool refused = report.loginResult != 0;
            if (refused)
                logf(LOG_ERROR, u"Download of %1: the update server refused the login", job.Name);
            job.failDownload(refused ? c::DLERR_CONNECTION : c::DLERR_GENERAL);
        }
    }
    // The module's working files are of no use once the run has ended, unless the service's
    // stop cut it off: then the next download of the product goes on where this one stopped,
    // as after a crash.
    const int32_t state = job.State.load();
    const bool cutOff = job.cutOffByService() && state != c::STATE_DOWNLOAD_FINISHED &&
                        state != c::STATE_ERROR && state != c::STATE_CANCEL_REQUESTED &&
                        state != c::STATE_CANCELED;
    if (cutOff)
        logf(LOG_INFO, u"Download of %1 cut off by the service's stop: its folder is kept",
             job.Name);
    for (const char16_t* name : {u"UPDATE.PCK", u"UPDATE.INI"}) {
        if (cutOff) break;
        const std::string path = toUtf8(folder + name);
        withPelLock([&] { return PelFileDelete(path.c_str()); });
    }
}

}  // namespace vks
