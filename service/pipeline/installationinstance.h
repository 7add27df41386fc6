// Installs what one job downloaded: by the job's trigger at once on a thread of its own, or
// postponed to the next start through a QueuedPrograms record. An installation runs the
// package's INIT script, its RUN script or installer package, and its EXIT script, asks for the
// EULA on a first installation the user started, treats the service's own product as a
// self-update, and reports in the job's state and as a notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/vkstring.h"
#include "base/vkthread.h"
#include "service/pipeline/downloadinstance.h"

namespace vks {

class InstallationInstance : public VKThread {
public:
    // Outcomes of the EULA check; bit 0x10 tells an abort from a refusal.
    enum EulaOutcome : int {
        EULA_GO_ON = 0,
        EULA_DECLINED = 1,
        EULA_STOPPED = 2,  // the job was stopped, or the service stops, while the question waited
        EULA_MISSING = 0x11,
    };

    // What running one program gave.
    struct ExternalResult {
        bool started = false;  // the program could be started
        bool waited = false;   // it was waited for and has ended
        int exitStatus = -1;   // its exit status (when it exited)
        bool left = false;     // the service stops: the program was left to finish alone
        // Started, and when waited for, ended with status 0.
        bool ok() const { return started && (!waited || exitStatus == 0); }
    };

    // The product name of the service itself: its installation is a self-update.
    static constexpr char16_t kSelfProductName[] = u"VKUS";

    explicit InstallationInstance(const VKSharedPtr<DownloadInstance>& job);
    ~InstallationInstance() override;

    // Decides when the job is installed: starts the thread when it is due now, or writes the
    // QueuedPrograms record to install it at the next start.
    bool deciceUpdateTime(UpdateTrigger trigger);
    bool queueForRestart();
    // Runs one program: "*.cmd" through /bin/sh, "*.msi" through the installer program
    // ("msiexec /i PACKAGE ..."), anything else as a program (a bare name is looked up on
    // PATH). Each parameter reaches the program as one argument.
    // With a step name ("INIT", "RUN", "SETUP", "EXIT") it is one step of the installation:
    // it runs in a session of its own and never twice at once, also across a restart or a
    // crash of the service (see kStepSupervisor in the source), and a stop of the service
    // leaves it running instead of waiting for it.
    ExternalResult executeExternal(const VKString& file, const std::vector<VKString>& parameters,
                                   bool wait, const VKString& workingFolder,
                                   bool skipExistenceCheck, const char16_t* step = nullptr);
    bool performSelfUpdate();
    bool downgradeInstall(const VKString& msi, bool selfUpdate);

    UpdateTrigger trigger() const { return static_cast<UpdateTrigger>(m_trigger.load()); }
    const VKSharedPtr<DownloadInstance>& job() const { return m_job; }

    // The first file of the folder that matches the pattern (case ignored, sorted order),
    // with its full path; empty when none.
    static VKString findPackageFile(const VKString& folder, const VKString& pattern);
    // The version text a QueuedPrograms record keeps: three components, four when the fourth
    // is not zero (so that the record names a version the server lists).
    static VKString queuedVersionText(const VKVersion& version);
    // The program that installs and repairs installer packages: the registry's InstallerProgram,
    // else vksinstaller beside the running program.
    static VKString installerProgram();

protected:
    uint32_t executeThread() override;

private:
    VKString getInstallLocation(const VKString& name);
    int checkEula();
    bool installMsi(const VKString& folder, bool selfUpdate);
    bool standardInstall(const VKString& msi, bool selfUpdate);
    bool repairInstall(const VKString& msi, bool selfUpdate);
    void pushNotification(const VKString& message);
    // The record that lets the next start finish an installation that was cut off.
    bool writeRecoveryRecord();
    void removeQueuedRecord();
    bool stopRequestedForJob() const;
    // The package files that will be run lie in folders only the service can change.
    bool packageIsPrivate(const VKString& folder);

    VKSharedPtr<DownloadInstance> m_job;
    std::atomic<unsigned> m_trigger{0};
    // The service stops: a step was left running, or the next steps are left to the next
    // start (thread only).
    bool m_leftRunning = false;
};

}  // namespace vks

using vks::InstallationInstance;
