#include "service/pipeline/installationinstance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/vkconstants.h"
#include "base/vkfile.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"
#include "service/core/eulaprovider.h"
#include "service/core/folderhandler.h"
#include "service/pipeline/installedsoftwaresearcher.h"
#include "service/pipeline/internal/process.h"
#include "service/pipeline/signature.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"

namespace vks {

namespace c = vks::constants;

namespace {

// Both polls trade delay against wake-ups: an answer to the licence question is noticed within
// about 25 ms, the end of a step from an earlier start within about 100 ms.
constexpr uint32_t kEulaPollMs = 25;
constexpr uint32_t kStepLockPollMs = 100;

// How an installation step survives the service: the step's program runs under a
// small sh supervisor in a session of its own. The supervisor holds the step's lock file
// ("<STEP>.LOCK", flock, descriptor 3, not handed on to the program) for as long as the
// program runs, and writes its exit status to "<STEP>.DONE" when it ends. So a later start
// recognises a step that still runs (the lock is held: it waits for its end, never starts it
// beside it) and one that ended while no service watched (its status is in the file: it is
// not run again). Paths reach the shell only as positional parameters, never as code.
constexpr char kStepSupervisor[] =
    "done=$1; shift; \"$@\" 3>&-; code=$?; "
    "echo \"$code\" > \"$done.part\" && mv -f \"$done.part\" \"$done\"; exit \"$code\"";
// Passed after the script text, so it becomes $0 of the supervisor; without it the status path
// would land in $0 and the shift would drop the program instead.
constexpr char kSupervisorName[] = "vks-installer-step";
constexpr char16_t kProgramFilesFolder[] = u"/opt/";
constexpr char16_t kMakerFolder[] = u"Veskaro";
// Installed beside the service (and built beside it in a build tree).
constexpr char16_t kDefaultInstaller[] = u"vksinstaller";
constexpr char16_t kStandardParameters[] = u"/quiet /qn /norestart";

// Before the first step of a new installation no step can have ended: a step's end file in
// the folder came with the download, and a later start must not take it for a step that ran.
void removeStepEndsOfTheDownload(const VKString& folder, const VKString& name) {
    for (const char* step : kSupervisedSteps) {
        for (const char* suffix : {".DONE", ".DONE.part"}) {
            const std::string file = std::string(step) + suffix;
            const std::string path = toUtf8(folder) + file;
            if (::unlink(path.c_str()) == 0)
                logf(LOG_WARNING,
                     u"InstallationInstance::executeThread(): \"%1\" of \"%2\" came with the "
                     u"download and is removed before the first step",
                     fromUtf8(file), name);
        }
    }
}

// Builds the digits from the lowest nibble up, inserting each in front: 0x1A gives "A", then "1A".
// The do-while makes 0 come out as "0" rather than as an empty text.
VKString hexUpper(unsigned value) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return VKString(out);
}

// The suffix becomes the tail of a wildcard pattern, ".cmd" turning into "*.cmd", so it must not
// hold wildcard characters itself.
bool endsWithIgnoringCase(const VKString& text, const char16_t* suffix) {
    const VKString s(suffix);
    if (text.length() < s.length()) return false;
    return wildcardMatch(VKString(u"*") + s, text);
}

// The parameters as one line for the log, quoted where a blank would split them.
VKString parameterText(const std::vector<VKString>& parameters) {
    VKString out;
    for (const VKString& p : parameters) {
        if (!out.isEmpty()) out += u" ";
        // An empty parameter is shown as a pair of quotes, otherwise it would vanish from the
        // line. Quotes inside a parameter are not escaped, so the text is for reading only; the
        // program gets the separate list.
        if (p.isEmpty() || p.find(u' ') >= 0) {
            out += VKString(u"\"") + p + u"\"";
        } else {
            out += p;
        }
    }
    return out;
}

// The error_code overload does not throw on a file system error: a path that cannot be examined
// counts as missing.
bool pathExists(const VKString& path) {
    std::error_code error;
    return std::filesystem::exists(nativePath(path), error);
}

VKString queuedKeyOf(const VKString& name) {
    return VKString(c::kQueuedProgramsKey) + u"\\" + name;
}

}  // namespace

// The shared pointer keeps the job alive for as long as this object and its thread refer to it.
InstallationInstance::InstallationInstance(const VKSharedPtr<DownloadInstance>& job) : m_job(job) {}

// The thread works on this object's members, so it has to be over before they are destroyed.
InstallationInstance::~InstallationInstance() { terminateThread(true, kInfinite); }

// A non-empty registry value wins. Otherwise the installer is looked for beside the running
// executable: a service at /opt/x/service gives /opt/x/vksinstaller. When even that path is
// unknown the bare name is returned, which executeExternal passes through findProgram.
VKString InstallationInstance::installerProgram() {
    VKRegistry key;
    key.setAccessMask(KEY_READ);
    VKString program;
    if (key.open(c::kMainKey) && key.tryReadString(c::kValueInstallerProgram, program) &&
        !program.isEmpty())
        return program;
    char self[4096];
    // readlink writes no terminating NUL, so the text is built from the returned length n and not
    // from the buffer as a C string.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return VKString(kDefaultInstaller);
    return withTrailingSeparator(folderOf(fromUtf8(std::string(self, static_cast<size_t>(n))))) +
           kDefaultInstaller;
}

VKString InstallationInstance::queuedVersionText(const VKVersion& version) {
    return version.toText(version.toText(4).endsWith(VKString(u".0")) ? 3 : 4);
}

// Installing now takes precedence over postponing: a trigger of 0x30 starts the thread, and so
// does 0x10 once the job's updateNow flag is set. Only 0x10 without that flag queues the job. True
// means that the job was started or queued; a trigger of 0, or one with neither bit and no flag,
// changes nothing.
bool InstallationInstance::deciceUpdateTime(UpdateTrigger trigger) {
    if (trigger == 0) return false;
    if ((trigger & 0x20) != 0 || m_job->updateNow()) {
        // Set before start(), because the new thread reads the trigger from its first steps on.
        m_trigger = trigger;
        if (!start(PriorityNormal)) {
            // Without its thread the job would wait for ever; it ends as failed instead.
            log(LOG_ERROR, u"deciceUpdateTime(): failed to start the install thread");
            // The code comes before the state, so that whoever sees the error state also finds the
            // reason for it.
            m_job->ErrorCode = c::DLERR_GENERAL;
            m_job->setState(c::STATE_ERROR);
            return false;
        }
        log(LOG_DEBUG_FINE, u"deciceUpdateTime(): Started Install thread");
        return true;
    }
    if ((trigger & 0x10) != 0) {
        m_trigger = trigger;
        if (queueForRestart()) {
            m_job->setPostponed(true);
            return true;
        }
        // Only the error code is set here; the state stays as it was and the caller learns of the
        // failure from the return value.
        m_job->ErrorCode = c::DLERR_QUEUE_FOR_RESTART;
        return false;
    }
    logf(LOG_WARNING, u"Unknown UpdateTrigger: 0x%1 for : %2", hexUpper(trigger), m_job->Name);
    return false;
}

// Leaves either a complete record or, as far as the registry allows, none. It stores the base
// folder and not the job folder, since the job folder follows from base folder and product name.
bool InstallationInstance::queueForRestart() {
    VKRegistry key;
    if (!key.create(queuedKeyOf(m_job->Name))) {
        logf(LOG_ERROR, u"Failed to Queue \"%1\" to get installed on programm restart",
             m_job->Name);
        log(LOG_ERROR, u"queueForRestart(): Failed to add to registry!");
        return false;
    }
    bool ok = key.writeString(c::kValueOsteroName, m_job->Name);
    // The write stands left of "&& ok", so it is carried out even after an earlier one failed; the
    // other way round the first failure would skip the rest.
    ok = key.writeString(c::kValuePath, DataProvider::getInstance()->getDownloadBaseFolder()) && ok;
    ok = key.writeString(c::kValueVersion, queuedVersionText(m_job->version())) && ok;
    if (!ok) {
        // A half-written record would come back at the next start without its folder or version.
        logf(LOG_ERROR, u"Failed to Queue \"%1\" to get installed on programm restart",
             m_job->Name);
        if (!key.deleteTree())
            log(LOG_ERROR, u"queueForRestart(): the incomplete record stays in the registry");
        return false;
    }
    logf(LOG_INFO, u"Queued \"%1\" to get installed on programm restart", m_job->Name);
    return true;
}

// Holds the same values as the queued record, under another key, plus a mark for internal
// software. It must be written before the first step runs, because a start that follows a stop or
// crash finds the half-done installation through it.
bool InstallationInstance::writeRecoveryRecord() {
    VKRegistry key;
    const VKString path = VKString(c::kRecoveryProgramsKey) + u"\\" + m_job->Name;
    if (!key.create(path)) {
        logf(LOG_WARNING, u"InstallationInstance: no recovery record for \"%1\"", m_job->Name);
        return false;
    }
    bool ok = key.writeString(c::kValueOsteroName, m_job->Name);
    ok = key.writeString(c::kValuePath, DataProvider::getInstance()->getDownloadBaseFolder()) && ok;
    ok = key.writeString(c::kValueVersion, queuedVersionText(m_job->version())) && ok;
    if (m_job->isInternal()) ok = key.writeDWORD(c::kValueIsInternalSoftware, 1) && ok;
    // From here on removeQueuedRecord() deletes this record and no longer looks under the queued
    // programs key. The key is set even when one of the values could not be written.
    m_job->setRecordKey(path);
    return ok;
}

void InstallationInstance::removeQueuedRecord() {
    // The job's own record: the one it was taken over from or its recovery record.
    VKString path = m_job->recordKey();
    // A job without a record of its own can still have been postponed earlier, so the queued
    // record under its name is tried. A record that cannot be opened counts as already gone and is
    // not reported.
    if (path.isEmpty()) path = queuedKeyOf(m_job->Name);
    VKRegistry key;
    if (key.open(path) && !key.deleteTree())
        logf(LOG_ERROR, u"InstallationInstance: the queued record of \"%1\" cannot be removed",
             m_job->Name);
}

bool InstallationInstance::packageIsPrivate(const VKString& folder) {
    // Root runs these files: whoever else could change them, or a folder above them, could
    // make root run anything.
    VKString jobFolder = folder;
    // The closing "/" has to go first, so that folderOf() yields the parent: "/data/Name/" becomes
    // "/data/Name" and the base is "/data". The length test leaves a lone "/" alone.
    while (jobFolder.length() > 1 && jobFolder.endsWith(VKString(u"/")))
        jobFolder = jobFolder.left(jobFolder.length() - 1);
    const VKString base = folderOf(jobFolder);
    // These are the same four patterns the installation looks up later; a new kind of step file
    // needs an entry here too, or it would run unchecked. A pattern without a matching file
    // passes.
    for (const char16_t* pattern : {u"*_INIT.cmd", u"*_RUN.cmd", u"*_SETUP.msi", u"*_EXIT.cmd"}) {
        const VKString file = findPackageFile(folder, pattern);
        if (!file.isEmpty() && !FolderHandler::checkRunPath(base, file)) return false;
    }
    return true;
}

// Covers both a stop of this one job and the end of the thread as a whole. Code that must tell
// them apart asks stopRequested() alone, since only a service stop leaves work to the next start.
bool InstallationInstance::stopRequestedForJob() const {
    const int32_t state = m_job->State.load();
    return state == c::STATE_CANCEL_REQUESTED || state == c::STATE_CANCELED || stopRequested();
}

// Returns the full path of the first match, in whatever order the folder listing gives, so a
// package should hold one file per pattern. Empty when the folder cannot be listed or nothing
// matches.
VKString InstallationInstance::findPackageFile(const VKString& folder, const VKString& pattern) {
    std::vector<VKString> names;
    if (!VKDir(folder).list(names, pattern, VKDir::ListFiles) || names.empty()) return VKString();
    return withTrailingSeparator(folder) + names.front();
}

// Starts a search for installed programs and blocks until the searcher is idle, so the answer is
// current but can take a while. A product not found gets a default path below /opt/; one that is
// found returns its recorded location, which may be empty.
VKString InstallationInstance::getInstallLocation(const VKString& name) {
    InstalledSoftwareSearcher* searcher = InstalledSoftwareSearcher::getInstance();
    searcher->start(false);
    searcher->waitIdle();
    InstalledProgramMap installed;
    searcher->getResult(installed);
    const auto it = installed.find(name);
    if (it != installed.end()) return it->second.InstallLocation;
    return VKString(kProgramFilesFolder) + kMakerFolder + u"/" + name + u"/";
}

// Blocks the install thread until the user answers or a stop arrives. No question is asked for a
// recovered job or for a product that already has a valid installed version, so it concerns first
// installations.
int InstallationInstance::checkEula() {
    if ((trigger() & c::TRIGGER_RECOVERED) == c::TRIGGER_RECOVERED) return EULA_GO_ON;
    const Software software = m_job->software();
    if (software.installedVersion.version.isValid()) return EULA_GO_ON;
    DataProvider* provider = DataProvider::getInstance();
    // The old answer is cleared before the new text is published; otherwise the loop below could
    // take the reply to an earlier product's question as the reply to this one.
    provider->withEulaRequest([](EulaRequest& r) {
        r.answered = false;
        r.accepted = false;
    });
    const VKString text =
        EulaProvider::loadEula(provider->getGuiLanguage(), m_job->getDownloadFolder());
    if (text.isEmpty()) {
        // Internal software may come without a licence text; for other products an empty text ends
        // the installation.
        if (software.isInternal) return EULA_GO_ON;
        log(LOG_ERROR, u"Aborting: Eula was empty");
        return EULA_MISSING;
    }
    provider->setEulaRequest(text, software.DisplayName);
    ServiceMessageSender::getInstance()->sendShowEula();
    // Stays at this value when the loop is left without an answer, which happens only through a
    // stop.
    int outcome = EULA_STOPPED;
    for (;;) {
        // Both flags are read in one call, so they belong to the same answer. They are looked at
        // before the stop, so an answer that is already there wins over a stop arriving in the
        // same pass.
        const auto answer = provider->withEulaRequest(
            [](EulaRequest& r) { return std::make_pair(r.answered, r.accepted); });
        if (answer.first) {
            outcome = answer.second ? EULA_GO_ON : EULA_DECLINED;
            break;
        }
        if (stopRequestedForJob() || waitForStop(kEulaPollMs)) break;
    }
    // The question is over: a GUI that asks later must not answer it again.
    provider->withEulaRequest([](EulaRequest& r) {
        r.eulaText = VKString();
        r.eulaTitle = VKString();
    });
    return outcome;
}

// Without a step name the program is run directly, with no lock and no status file. With one, the
// lock is taken first, then a status left by an earlier run is considered, and only then is the
// program started. The result tells apart not started, started without waiting, ended with a
// status, and left running by a service stop; in that last case m_leftRunning is set as well.
InstallationInstance::ExternalResult InstallationInstance::executeExternal(
    const VKString& file, const std::vector<VKString>& parameters, bool wait,
    const VKString& workingFolder, bool skipExistenceCheck, const char16_t* step) {
    ExternalResult result;
    // repairInstall() skips this check because the installer may be a bare name, which is no path
    // to test but can still be resolved by findProgram.
    if (!skipExistenceCheck && !pathExists(file)) {
        log(LOG_ERROR, u"InstallationInstance::executeExternal(): Executable File not Found");
        return result;
    }
    const VKString workDir = workingFolder.isEmpty() ? folderOf(file) : workingFolder;

    std::vector<std::string> program;
    // Scripts are handed to sh, so they need no execute permission. An MSI becomes the argument of
    // the installer program, as in "vksinstaller /i Name_SETUP.msi /quiet"; everything else is run
    // as it is.
    if (endsWithIgnoringCase(file, u".cmd")) {
        program = {"/bin/sh", toUtf8(file)};
    } else if (endsWithIgnoringCase(file, u".msi")) {
        program = {pipeline_internal::findProgram(toUtf8(installerProgram())), "/i", toUtf8(file)};
    } else {
        program = {pipeline_internal::findProgram(toUtf8(file))};
    }
    for (const VKString& p : parameters) program.push_back(toUtf8(p));

    logf(LOG_DEBUG_RAW,
         u"InstallationInstance::executeExternal(): Executing(Wait=%3 | Workdir=%4) - \"%1 %2\" ",
         file, parameterText(parameters), VKString(wait ? u"True" : u"False"), workDir);
    // An empty first entry means that the program could not be resolved; it is reported as ENOENT,
    // the error a start would give for a missing file.
    if (program[0].empty()) {
        logf(LOG_ERROR, u"InstallationInstance::executeExternal(): Failed ShellExecuteEx: %1",
             static_cast<int32_t>(ENOENT));
        return result;
    }

    pipeline_internal::ProcessRequest request;
    request.workDir = toUtf8(workDir);
    request.wait = wait;
    request.argv = std::move(program);
    // The step's lock, held by this process until the step's program has started.
    int lockFd = -1;
    const VKString folder = m_job->getDownloadFolder();
    if (step != nullptr && !folder.isEmpty()) {
        const std::string lockPath = toUtf8(folder) + toUtf8(VKString(step)) + ".LOCK";
        const std::string donePath = toUtf8(folder) + toUtf8(VKString(step)) + ".DONE";
        // O_CLOEXEC keeps the lock from leaking into unrelated child processes, which would make
        // the step look as if it still ran. O_NOFOLLOW refuses a symbolic link in place of the
        // lock file. An existing file is simply reused, since only the lock on it counts.
        lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0) {
            logf(LOG_ERROR, u"InstallationInstance::executeExternal(): Failed ShellExecuteEx: %1",
                 static_cast<int32_t>(errno));
            return result;
        }
        bool waitLogged = false;
        // The lock is polled without blocking because a blocking flock would not notice a stop of
        // the service. A held lock or an interrupting signal means another try; any other error
        // gives the step up.
        while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                logf(LOG_ERROR,
                     u"InstallationInstance::executeExternal(): Failed ShellExecuteEx: %1",
                     static_cast<int32_t>(errno));
                ::close(lockFd);
                return result;
            }
            if (!waitLogged) {
                logf(LOG_INFO,
                     u"InstallationInstance::executeExternal(): %1 of \"%2\" still runs from an "
                     u"earlier start of the service; waiting for its end",
                     VKString(step), m_job->Name);
                waitLogged = true;
            }
            if (waitForStop(kStepLockPollMs)) {
                ::close(lockFd);
                result.left = true;
                m_leftRunning = true;
                return result;
            }
        }
        // A recovered job does not repeat a step that ended while no service watched it.
        const bool recovered = (trigger() & c::TRIGGER_RECOVERED) == c::TRIGGER_RECOVERED;
        std::ifstream done(donePath);
        int status = -1;
        // Only a recovered job trusts the status file; in a fresh job it stems from an earlier
        // attempt and the step must run. A file holding "3" yields exit status 3 without a new
        // run, while an unreadable number or one outside 0 to 255 is ignored and the step runs
        // again.
        if (recovered && done && (done >> status) && status >= 0 && status <= 255) {
            logf(LOG_INFO,
                 u"InstallationInstance::executeExternal(): %1 of \"%2\" ended with exit status "
                 u"%3 before this start; it is not run again",
                 VKString(step), m_job->Name, status);
            ::close(lockFd);
            result.started = true;
            result.waited = true;
            result.exitStatus = status;
            return result;
        }
        done.close();
        if (stopRequested()) {
            // The service stops: no installer is started now; the next start runs this step.
            ::close(lockFd);
            result.left = true;
            m_leftRunning = true;
            return result;
        }
        std::error_code ignored;
        // A status from an earlier run has to go before the start: if this run were cut off before
        // writing its own, the next start would take the old one for its result.
        std::filesystem::remove(donePath, ignored);
        // In the supervisor $1 is the status path; after the shift "$@" is the real command, for
        // example /bin/sh and the path of the RUN script.
        std::vector<std::string> argv = {"/bin/sh", "-c", kStepSupervisor, kSupervisorName,
                                         donePath};
        argv.insert(argv.end(), request.argv.begin(), request.argv.end());
        request.argv = std::move(argv);
        request.passFd = lockFd;
        request.newSession = true;
        // Lets the wait in runProcess end when the service stops, which comes back as run.left.
        request.stopFd = stopFd();
    }
    const pipeline_internal::ProcessResult run = pipeline_internal::runProcess(request);
    // Closing this copy does not release the lock while the supervisor runs: a flock belongs to
    // the open file description, which the inherited descriptor shares.
    if (lockFd >= 0) ::close(lockFd);
    if (!run.started) {
        logf(LOG_ERROR, u"InstallationInstance::executeExternal(): Failed ShellExecuteEx: %1",
             run.error);
        return result;
    }
    result.started = true;
    // The caller did not want to wait, so the result says started but neither waited nor an exit
    // status.
    if (!wait) return result;
    if (run.left) {
        // Ending an installer half-way could leave the product broken, and waiting for it
        // could hold the stop for as long as it runs (or for ever, when it restarts this
        // service): it is left to finish in its own session, and the next start waits for it.
        logf(LOG_INFO,
             u"InstallationInstance::executeExternal(): the service stops while %1 of \"%2\" "
             u"runs (process %3): it is left to finish, the next start goes on after it",
             VKString(step), m_job->Name, static_cast<int32_t>(run.pid));
        result.left = true;
        m_leftRunning = true;
        return result;
    }
    if (!run.ended) {
        logf(LOG_ERROR, u"InstallationInstance::executeExternal(): Failed WaitForSignleObject: %1",
             run.error);
        // The program was started but its end could not be determined, so the step is reported as
        // not started and cannot pass for a success.
        result.started = false;
        return result;
    }
    result.waited = true;
    // An end by signal is expressed as the shell does it: signal 9 gives 137. That matches what
    // the supervisor writes for its program, so the status reads the same either way.
    result.exitStatus = run.exited ? run.exitStatus : 128 + run.signal;
    logf(result.exitStatus == 0 ? LOG_INFO : LOG_WARNING,
         u"InstallationInstance::executeExternal(): \"%1\" ended with %2", fileNameOf(file),
         VKStringA(pipeline_internal::describeEnd(run)));
    return result;
}

// A self-update is not waited for, since the installer has to replace the service that would be
// waiting. Its outcome is then known only as far as the start.
bool InstallationInstance::standardInstall(const VKString& msi, bool selfUpdate) {
    std::vector<VKString> parameters;
    for (const std::string& p :
         pipeline_internal::splitArguments(toUtf8(VKString(kStandardParameters))))
        parameters.push_back(fromUtf8(p));
    return executeExternal(msi, parameters, !selfUpdate, VKString(), false, u"SETUP").ok();
}

// The installer is called directly here, because the MSI branch of executeExternal would add "/i"
// and install instead of repair. It shares the step name SETUP with the standard installation, so
// both use the same lock and status file.
bool InstallationInstance::repairInstall(const VKString& msi, bool selfUpdate) {
    return executeExternal(installerProgram(), {VKString(u"/fpecms"), msi}, !selfUpdate, VKString(),
                           true, u"SETUP")
        .ok();
}

bool InstallationInstance::downgradeInstall(const VKString&, bool) {
    // Nothing is installed, so the job must not end as a success.
    log(LOG_ERROR, u"downgradeInstall not implemented");
    return false;
}

// The version comparison picks the way: with 2.0 installed, a target of 2.1 is installed normally,
// 2.0 is repaired and 1.9 goes to downgradeInstall(), which fails. False also covers a missing MSI
// and a step left running, so the caller has to look at m_leftRunning before calling it a failure.
bool InstallationInstance::installMsi(const VKString& folder, bool selfUpdate) {
    const VKVersion& target = m_job->version();
    const VKVersion installed = m_job->software().installedVersion.version;
    const VKString msi = findPackageFile(folder, u"*_SETUP.msi");
    if (msi.isEmpty()) return false;
    if (target > installed) {
        if (standardInstall(msi, selfUpdate)) return true;
        log(LOG_ERROR, u"standart Installation failed");
        return false;
    }
    if (target == installed) {
        if (repairInstall(msi, selfUpdate)) return true;
        log(LOG_ERROR, u"repair Installation failed");
        return false;
    }
    return downgradeInstall(msi, selfUpdate);
}

bool InstallationInstance::performSelfUpdate() {
    log(LOG_DEBUG_RAW,
        u"InstallationInstance::performSelfUpdate(): starting self update... Programm will "
        u"attempt to close now");
    log(LOG_DEBUG_FINE, u"InstallationInstance::performSelfUpdate(): closing GUI");
    FolderHandler(m_job->getDownloadFolder()).markDeleteFolder();
    m_trigger = 0;
    removeQueuedRecord();
    // A postponed installation of the service is superseded by the one now under way.
    VKRegistry postponed;
    if (postponed.open(queuedKeyOf(m_job->Name)) && !postponed.deleteTree())
        logf(LOG_ERROR, u"InstallationInstance: the queued record of \"%1\" cannot be removed",
             m_job->Name);
    return true;
}

void InstallationInstance::pushNotification(const VKString& message) {
    Notification n;
    // The title is the product's own name and is shown as it stands, while the message is a text
    // to be translated.
    n.Title = m_job->software().DisplayName;
    n.translateTitle = false;
    n.Message = message;
    n.translateMessage = true;
    n.msgType = 2;
    n.showInTray = true;
    n.highImportance = true;
    n.debugMessage = false;
    DataProvider::getInstance()->pushNotification(n);
}

uint32_t InstallationInstance::executeThread() {
    const VKString folder = m_job->getDownloadFolder();
    const VKString& name = m_job->Name;
    const bool recovered = (trigger() & c::TRIGGER_RECOVERED) == c::TRIGGER_RECOVERED;
    bool success = true;
    bool selfUpdate = false;
    bool stopped = false;
    bool recordWritten = false;
    int eula = EULA_GO_ON;
    log(LOG_DEBUG_FINE, u"InstallationInstance::executeThread(): install thread is running");

    // Steps that fail jump to the failure path below.
    bool failed = folder.isEmpty() || getInstallLocation(name).isEmpty();
    // Why a failed installation failed, for the job's error code.
    uint32_t failCode = c::DLERR_GENERAL;
    if (!failed && name == VKString(kSelfProductName)) {
        selfUpdate = true;
        log(LOG_ERROR,
            u"InstallationInstance::executeThread(): Selfupdate triggered, programm will be "
            u"closed soon");
    }
    // An unsigned or altered version is refused before anything of it runs or is shown; a
    // stop during the check leaves it unchecked, so nothing of it runs either.
    bool unchecked = false;
    if (!failed) {
        const SignatureGate gate = checkSignatureBeforeInstall(
            folder, name, m_job->version(), [this] { return stopRequestedForJob(); });
        failed = gate == SignatureGate::Refused;
        if (failed) failCode = c::DLERR_SIGNATURE;
        unchecked = gate == SignatureGate::Stopped;
        // A taken-over installation keeps its record for the next start; a new one ends as
        // stopped, as during the licence question.
        if (unchecked && recovered && stopRequested())
            m_leftRunning = true;
        else if (unchecked)
            stopped = true;
    }
    if (!failed && !unchecked) {
        try {
            eula = checkEula();
        } catch (const VKException& e) {
            logf(LOG_ERROR, u"InstallationInstance::executeThread(): EULA unreadable: %1",
                 e.message());
            eula = EULA_MISSING;
        }
        failed = (eula & 0x10) != 0;
        if (failed) failCode = c::DLERR_FILE;
        stopped = eula == EULA_STOPPED;
    }
    if (!failed && !unchecked && eula == EULA_GO_ON) {
        if (!m_job->advanceState(c::STATE_INSTALLING)) {
            stopped = true;
        } else if (!packageIsPrivate(folder)) {
            log(LOG_ERROR,
                u"InstallationInstance::executeThread(): the package may have been changed by "
                u"another user; Canceling...");
            failed = true;
        } else {
            logf(LOG_INFO, u"InstallationInstance::executeThread(): Installing: \"%1\"", name);
            if (!recovered) {
                removeStepEndsOfTheDownload(folder, name);
                recordWritten = writeRecoveryRecord();
            }
            const VKString init = findPackageFile(folder, u"*_INIT.cmd");
            if (!init.isEmpty()) {
                log(LOG_INFO,
                    u"InstallationInstance::executeThread(): INIT script found; Executing...");
                executeExternal(init, {}, true, VKString(), false, u"INIT");
            }
            // A stop of the service between two steps leaves the rest to the next start.
            if (stopRequested()) m_leftRunning = true;
            if (m_leftRunning) {
            } else if (stopRequestedForJob()) {
                // Nothing is installed yet: the stop still takes effect.
                stopped = true;
            } else {
                const VKString run = findPackageFile(folder, u"*_RUN.cmd");
                if (!run.isEmpty()) {
                    log(LOG_INFO,
                        u"InstallationInstance::executeThread(): RUN script found; Executing...");
                    if (!executeExternal(run, {}, true, VKString(), false, u"RUN").ok() &&
                        !m_leftRunning) {
                        log(LOG_ERROR, u"InstallationInstance::executeThread(): RUN script failed");
                        failed = true;
                    }
                } else if (!installMsi(folder, selfUpdate) && !m_leftRunning) {
                    log(LOG_ERROR,
                        u"InstallationInstance::executeThread(): NO INIT script NOR SETUP.msi "
                        u"found; Canceling...");
                    failCode = c::DLERR_FILE;
                    failed = true;
                }
            }
        }
    }
    if (!failed && !unchecked && !m_leftRunning) {
        if (selfUpdate) performSelfUpdate();
        const VKString exitScript = findPackageFile(folder, u"*_EXIT.cmd");
        if (!exitScript.isEmpty()) {
            log(LOG_INFO,
                u"InstallationInstance::executeThread(): EXIT script found; Executing...");
            executeExternal(exitScript, {}, true, VKString(), false, u"EXIT");
        }
    }
    if (m_leftRunning) {
        // The next start takes the job over from its recovery record; the folder, the record
        // and the job's state stay as they are.
        logf(LOG_INFO,
             u"InstallationInstance::executeThread(): the installation of \"%1\" is left to the "
             u"next start, which goes on with it",
             name);
        return 1;
    }
    // The installation has run: the next start must not run it again.
    if (recordWritten || (recovered && !failed)) removeQueuedRecord();
    if (!failed) {
        if (stopped) {
            logf(LOG_INFO, u"InstallationInstance::executeThread(): Installation of \"%1\" stopped",
                 name);
            m_job->setState(c::STATE_CANCELED);
        } else {
            log(LOG_INFO, u"InstallationInstance::executeThread(): Installation successfull");
            if (m_job->State.load() == c::STATE_CANCEL_REQUESTED)
                logf(LOG_INFO,
                     u"InstallationInstance::executeThread(): \"%1\" was installed before the "
                     u"stop request could take effect",
                     name);
            m_job->setState(c::STATE_INSTALLED);
            if ((trigger() & c::TRIGGER_USER) == c::TRIGGER_USER && eula == EULA_GO_ON)
                pushNotification(u"INSTALL SUCCESSFULL");
        }
    } else {
        success = false;
        log(LOG_INFO, u"InstallationInstance::executeThread(): Installation Failed");
        m_job->fail(failCode);
        if (recovered) removeQueuedRecord();
        if (failCode == c::DLERR_SIGNATURE)
            pushNotification(u"SIGNATURE ERROR");
        else if ((trigger() & c::TRIGGER_USER) == c::TRIGGER_USER)
            pushNotification(u"INSTALL ERROR");
    }
    if (!selfUpdate && !folder.isEmpty()) {
        if (FolderHandler(folder).removeFolder()) {
            logf(LOG_DEBUG_FINE,
                 u"InstallationInstance::executeThread(): removed download folder: \"%1\"", folder);
        } else {
            logf(LOG_ERROR,
                 u"InstallationInstance::executeThread(): Failed to delete download folder: "
                 u"\"%1\"",
                 folder);
        }
    }
    log(LOG_DEBUG_FINE, u"InstallationInstance::executeThread(): install thread finished");
    return success ? 0 : 1;
}

}  // namespace vks
