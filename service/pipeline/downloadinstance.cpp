/*
 * Carries one product's download from the start of its thread to a final state. executeThread
 * looks the product up, prepares its folder and calls runDownload; the run reports back through
 * onUpdateMessage, which turns messages into states, sizes and folder marks. State is an atomic
 * that other threads may change at any moment, for example to ask for a cancel, so the transitions
 * go through compare-and-exchange helpers wherever a stop must win. Error codes are stored before
 * the error state, and finishState makes sure the thread leaves a final state behind.
 */
#include "service/pipeline/downloadinstance.h"

#include "base/vkfile.h"
#include "base/vklogger.h"
#include "service/core/folderhandler.h"
#include "service/state/dataprovider.h"

namespace vks {

namespace c = vks::constants;

namespace {

// Codes and values of the update module's messages.
constexpr int kMsgState = 0;
constexpr int kMsgInstall = 1;
constexpr int kMsgDownloadSize = 5;
constexpr int kMsgDownloadProgress = 6;
constexpr int kMsgError = 12;
constexpr int kMsgProjectOption = 14;
constexpr uint32_t kPhaseStarted = 0;
constexpr uint32_t kPhaseRechecking = 8;
constexpr uint32_t kPhaseFinished = 9;
// Results of a finished run (second value of the last phase) that leave a usable folder.
constexpr uint32_t kResultUpdated = 1;
constexpr uint32_t kResultNothingToUpdate = 2;
// Only the minimal set was installed: a further run brings the rest.
constexpr uint32_t kResultMinimalSet = 3;

// Guards g_run, which all jobs share. It is held only while the function object is copied or
// replaced, not while a download runs.
std::mutex g_runMutex;
DownloadInstance::DownloadRun g_run;

// Gives the job's folder with a closing slash: base "/tmp/VKUS" and name "App" make
// "/tmp/VKUS/App/", and a base that already ends in a slash gets no second one. An unusable name
// gives an empty string, which the folder steps in executeThread, finishState and failDownload
// test for.
VKString jobFolder(const VKString& baseFolder, const VKString& name) {
    if (!DownloadInstance::isUsableFolderName(name)) return VKString();
    VKString folder = baseFolder;
    if (!folder.isEmpty() && folder.at(folder.length() - 1) != u'/') folder += u"/";
    return folder + name + u"/";
}

// The states that advanceState refuses to leave. STATE_DOWNLOAD_FINISHED is not among them, so a
// finished download can still move on.
bool isFinalOrStopping(int32_t state) {
    return state == c::STATE_CANCEL_REQUESTED || state == c::STATE_CANCELED ||
           state == c::STATE_ERROR;
}

struct ErrorEntry {
    int number;
    const char16_t* name;
    uint32_t code;
};

// Maps the update module's error numbers to the job's coarser codes; the name serves the log.
// Numbers without an entry, such as 6, get the fallbacks of errorCodeFor and errorNameFor.
constexpr ErrorEntry kErrors[] = {
    {1, u"PELUPDATE_ERROR_COMMUNICATION_HANDLE", c::DLERR_CONNECTION},
    {2, u"PELUPDATE_ERROR_CANT_CONNECT_OSTERO", c::DLERR_CONNECTION},
    {3, u"PELUPDATE_ERROR_FILE_DOWNLOAD", c::DLERR_DOWNLOAD},
    {4, u"PELUPDATE_ERROR_CHECK_FILES", c::DLERR_CHECK},
    {5, u"PELUPDATE_ERROR_EXTRACT_FILES", c::DLERR_EXTRACT},
    {7, u"PELUPDATE_ERROR_LANGUAGE_NOT_UPDATEABLE", c::DLERR_GENERAL},
    {8, u"PELUPDATE_ERROR_INSTALL_FILES", c::DLERR_GENERAL},
    {9, u"PELUPDATE_ERROR_CANT_CONNECT_PORTAL", c::DLERR_CONNECTION},
    {10, u"PELUPDATE_ERROR_FILE_OPEN", c::DLERR_FILE},
    {11, u"PELUPDATE_ERROR_CANT_UPLOAD_DIFFLIST", c::DLERR_GENERAL},
    {12, u"PELUPDATE_ERROR_OSTERO_PACKET_CREATE", c::DLERR_GENERAL},
    {13, u"PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD", c::DLERR_GENERAL},
    {14, u"PELUPDATE_ERROR_CANT_GET_CHECKSUMM", c::DLERR_GENERAL},
    {15, u"PELUPDATE_ERROR_INTERNAL", c::DLERR_GENERAL},
    {16, u"PELUPDATE_ERROR_FILELOAD_NO_ANSWER", c::DLERR_NO_ANSWER},
    {17, u"PELUPDATE_ERROR_FILELOAD_ZERO_FILE", c::DLERR_DOWNLOAD},
    {18, u"PELUPDATE_ERROR_FILELOAD_DATAERROR", c::DLERR_CHECK},
    {19, u"PELUPDATE_ERROR_FILELOAD_FILEERROR", c::DLERR_FILE},
    {20, u"PELUPDATE_ERROR_HARDWARE", c::DLERR_CONNECTION},
    {21, u"PELUPDATE_ERROR_FILE_RENAME", c::DLERR_FILE},
    {22, u"PELUPDATE_ERROR_ACCESS", c::DLERR_FILE},
};

}  // namespace

// Implemented beside the update module's bindings.
void runWithUpdateModule(DownloadInstance& job);

DownloadInstance::DownloadInstance(const VKString& baseFolder, const VKString& name,
                                   const VKVersion& version, UpdateTrigger trigger, bool isInternal)
    : DownloadState(name),
      m_downloadFolder(jobFolder(baseFolder, name)),
      m_trigger(trigger),
      m_version(version),
      m_isInternal(isInternal) {
    State = c::STATE_NEW;
    Pos = 0;
    Size = 0;
}

// Ends the thread with an unlimited timeout, because it works on this object's members until it is
// done.
DownloadInstance::~DownloadInstance() { terminateThread(true, kInfinite); }

// Returns a copy made under the lock, since resolveVersion may replace the version on the download
// thread meanwhile.
VKVersion DownloadInstance::version() const {
    std::lock_guard<std::mutex> lock(m_softwareMutex);
    return m_version;
}

void DownloadInstance::resolveVersion(const Software& software) {
    std::lock_guard<std::mutex> lock(m_softwareMutex);
    if (software.findVersion(m_version) || m_version.toText(4) != m_version.toText(3) + u".0")
        return;
    const SoftwareVersion* match = nullptr;
    for (const SoftwareVersion& v : software.availableVersions) {
        if (VKVersion(v.version.toText(3)) != m_version) continue;
        if (match != nullptr && match->version != v.version) return;  // ambiguous: keep it
        match = &v;
    }
    if (match == nullptr) return;
    logf(LOG_INFO, u"Download of %1: version %2 is the listed version %3", Name,
         m_version.toText(3), match->version.toText(4));
    m_version = match->version;
}

Software DownloadInstance::software() const {
    std::lock_guard<std::mutex> lock(m_softwareMutex);
    return m_software;
}

void DownloadInstance::setSoftware(const Software& software) {
    std::lock_guard<std::mutex> lock(m_softwareMutex);
    m_software = software;
}

VKString DownloadInstance::recordKey() const {
    std::lock_guard<std::mutex> lock(m_softwareMutex);
    return m_recordKey;
}

void DownloadInstance::setRecordKey(const VKString& key) {
    std::lock_guard<std::mutex> lock(m_softwareMutex);
    m_recordKey = key;
}

// Moves to `state` unless the job is stopping or has ended; false means nothing was changed. A
// failed exchange reloads `old`, so a cancel request that arrives between the check and the
// exchange is seen on the next turn and wins.
bool DownloadInstance::advanceState(int32_t state) {
    int32_t old = State.load();
    do {
        if (isFinalOrStopping(old)) return false;
        if (state == c::STATE_ERROR) noteErrorCode(c::DLERR_GENERAL);
    } while (!State.compare_exchange_weak(old, state));
    noteState(old, state);
    return true;
}

// Sets the state whatever it was before, even over a cancel request; use advanceState where a stop
// must be respected. The exchange yields the old state for noteState in one step.
void DownloadInstance::setState(int32_t state) {
    if (state == c::STATE_ERROR) noteErrorCode(c::DLERR_GENERAL);
    noteState(State.exchange(state), state);
}

// Overwrites an earlier code, unlike noteErrorCode, and does so before the state shows the error.
void DownloadInstance::fail(uint32_t errorCode) {
    ErrorCode = errorCode;
    setState(c::STATE_ERROR);
}

void DownloadInstance::noteErrorCode(uint32_t errorCode) {
    // A reader that sees 255 must also see why: the code goes first.
    uint32_t none = c::DLERR_NONE;
    // Stores the code only while none is set, so a general code cannot cover a more precise one.
    ErrorCode.compare_exchange_strong(none, errorCode);
}

// Succeeds only from exactly `from`. On false another thread was faster, and the caller has to
// read the state again, as finishState does.
bool DownloadInstance::changeState(int32_t from, int32_t to) {
    if (to == c::STATE_ERROR) noteErrorCode(c::DLERR_GENERAL);
    int32_t expected = from;
    if (!State.compare_exchange_strong(expected, to)) return false;
    noteState(from, to);
    return true;
}

// Called after each successful change. m_end is raised here and not lowered again, so a job that
// has once finished or been stopped keeps telling its run to end.
void DownloadInstance::noteState(int32_t old, int32_t state) {
    if (state == c::STATE_DOWNLOAD_FINISHED || isFinalOrStopping(state)) m_end = true;
    if (old != state)
        logf(LOG_DEBUG_FINE, u"Job %1 (%2): state %3 -> %4", ID.load(), Name, old, state);
}

// Leaves a stopped or failed job as it is. advanceState repeats the check at the end, because a
// cancel can still arrive while the folder is being marked.
void DownloadInstance::failDownload(uint32_t errorCode) {
    if (isFinalOrStopping(State.load())) return;
    if (!m_downloadFolder.isEmpty()) FolderHandler(m_downloadFolder).markDeleteFolder();
    ErrorCode = errorCode;
    advanceState(c::STATE_ERROR);
}

// State is read besides m_end because noteState raises m_end only after the new state is already
// visible.
bool DownloadInstance::downloadShouldEnd() const {
    const int32_t s = State.load();
    return m_end.load() || s == c::STATE_DOWNLOAD_FINISHED || isFinalOrStopping(s) ||
           stopRequested();
}

// Keeps the job's folder exactly one level below the base: separators and the two dot names would
// lead elsewhere, and a zero character would cut the path short in system calls. A name like
// "a..b" passes.
bool DownloadInstance::isUsableFolderName(const VKString& name) {
    if (name.isEmpty() || name == VKString(u".") || name == VKString(u"..")) return false;
    for (uint32_t i = 0; i < name.length(); ++i) {
        const char16_t ch = name.at(i);
        if (ch == u'/' || ch == u'\\' || ch == 0) return false;
    }
    return true;
}

uint32_t DownloadInstance::errorCodeFor(int updateError) {
    for (const ErrorEntry& e : kErrors)
        if (e.number == updateError) return e.code;
    return c::DLERR_GENERAL;
}

VKString DownloadInstance::errorNameFor(int updateError) {
    for (const ErrorEntry& e : kErrors)
        if (e.number == updateError) return VKString(e.name);
    return vks::format(u"PELUPDATE_ERROR_COMMUNICATION(%1)", updateError);
}

// Replaces the function that does the downloading; an empty one brings back the update module.
// Jobs already running keep the copy they took in runDownload.
void DownloadInstance::setDownloadRun(DownloadRun run) {
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_run = std::move(run);
}

// Translates one message of the running download; the meaning of the two values depends on `code`.
// Unknown codes are ignored and the answer is 0 in every case.
int DownloadInstance::onUpdateMessage(int code, uint32_t value, uint32_t value2) {
    switch (code) {
        case kMsgState:
            if (value == kPhaseStarted) {
                if (advanceState(c::STATE_DOWNLOADING))
                    log(LOG_INFO, u"My state is now STATE_DOWNLOADING");
            } else if (value == kPhaseRechecking) {
                if (advanceState(c::STATE_CHECKING))
                    log(LOG_INFO, u"My state is now STATE_CHECKING");
            } else if (value == kPhaseFinished) {
                // Neither the state nor the folder mark changes here: the job goes on, and a later
                // finish message decides its outcome.
                if (value2 == kResultMinimalSet) {
                    log(LOG_INFO, u"Download continues: the minimal set is in place");
                    break;
                }
                FolderHandler folder(m_downloadFolder);
                // Ended by the service's stop: kept for the next download (see kMsgError).
                if (value2 != kResultUpdated && value2 != kResultNothingToUpdate && m_cutOff.load())
                    break;
                if (value2 != kResultUpdated && value2 != kResultNothingToUpdate) {
                    // The run ended without bringing the folder to the version: never installed.
                    folder.markDeleteFolder();
                    if (ErrorCode.load() == c::DLERR_NONE && !isFinalOrStopping(State.load()))
                        ErrorCode = c::DLERR_GENERAL;
                    if (advanceState(c::STATE_ERROR))
                        logf(LOG_ERROR, u"Download of %1 ended with run result %2", Name, value2);
                    break;
                }
                // The folder is marked before the state says finished, so whoever sees that state
                // finds the mark in place. If a cancel came first, advanceState refuses and
                // executeThread marks the folder for deletion at its end.
                folder.markWaitInstall();
                if (advanceState(c::STATE_DOWNLOAD_FINISHED))
                    log(LOG_INFO, u"My state is now STATE_DOWNLOAD_FINISHED");
            }
            break;
        case kMsgInstall:
            if (value == 0 || value == 1) advanceState(c::STATE_UPDATE_WAIT);
            break;
        case kMsgDownloadSize:
            Size = value;
            logf(LOG_INFO, u"PELUPDATE_MSG_CHANGE_DOWNLOAD_SIZE | My Download size is now: %1",
                 value);
            break;
        case kMsgDownloadProgress:
            Pos = value;
            logf(LOG_INFO, u"PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS | Download Progress: %1/%2",
                 Pos.load(), Size.load());
            break;
        case kMsgError: {
            // The run reports the service's stop as an error: the folder is kept for the next
            // download to go on with.
            if (m_cutOff.load()) break;
            // The first error is the one the job reports.
            FolderHandler(m_downloadFolder).markDeleteFolder();
            // If message 16 fails the job with DLERR_NO_ANSWER and message 3 follows, the second
            // is logged but the code stays.
            if (State.load() != c::STATE_ERROR) ErrorCode = errorCodeFor(static_cast<int>(value));
            setState(c::STATE_ERROR);
            log(LOG_ERROR, errorNameFor(static_cast<int>(value)));
            break;
        }
        case kMsgProjectOption:
            // The flag is only ever raised here; a later message with value2 0 does not take it
            // back.
            if (value == 0 && value2 != 0) {
                m_updateNow = true;
                log(LOG_INFO, u"PELUPDATE_MSG_PROJECT_OPTION | Update now flag was set");
            }
            break;
        default:
            break;
    }
    return 0;
}

// The order matters: the product must be known before its version can be resolved, and the folder
// must exist and be marked as downloading before the run writes to it. A failure on the way sets
// the error state, which makes the remaining steps drop out, while finishState still runs.
uint32_t DownloadInstance::executeThread() {
    SoftwareSnapshot snapshot;
    DataProvider::getInstance()->getSoftwareSnapshot(snapshot);
    const auto found = snapshot.find(Name);
    logf(LOG_INFO, u"Download thread started | TID:%1 | Name:%2", threadId(), Name);
    if (found == snapshot.end()) {
        fail(c::DLERR_UNKNOWN_PRODUCT);
    } else {
        setSoftware(found->second);
        resolveVersion(found->second);
    }
    if (State.load() != c::STATE_ERROR) {
        FolderHandler folder(m_downloadFolder);
        if (m_downloadFolder.isEmpty() || !folder.ensureExists()) {
            if (m_downloadFolder.isEmpty())
                logf(LOG_ERROR, u"Download thread: \"%1\" cannot name a download folder", Name);
            fail(c::DLERR_FILE);
        } else {
            folder.markDownloading();
        }
    }
    // Refused after an error above or a cancel request that came before the start; the download is
    // then skipped and finishState settles the state.
    if (advanceState(c::STATE_STARTED)) runDownload();
    logf(LOG_INFO, u"Download thread Finished | TID:%1 | Name:%2", threadId(), Name);
    finishState();
    // A stopped download is never installed: its folder goes at the next start.
    if (State.load() == c::STATE_CANCELED && !m_downloadFolder.isEmpty() &&
        VKDir(m_downloadFolder).isDirectory())
        FolderHandler(m_downloadFolder).markDeleteFolder();
    return 0;
}

// Turns a requested cancel into STATE_CANCELED, leaves the three final states alone and makes an
// error of everything else. A run that returns while the job is still in STATE_DOWNLOADING thus
// ends in STATE_ERROR, with DLERR_GENERAL unless a code was already noted. The loop starts over
// whenever another thread changes the state between the read and the exchange.
void DownloadInstance::finishState() {
    // The thread never ends in a passing state: the queues would wait for it for ever.
    for (;;) {
        const int32_t state = State.load();
        if (state == c::STATE_CANCEL_REQUESTED) {
            if (!changeState(state, c::STATE_CANCELED)) continue;
            logf(LOG_DEBUG_RAW, u"Download thread CANCELED | TID:%1 | Name:%2", threadId(), Name);
            return;
        }
        if (state == c::STATE_DOWNLOAD_FINISHED || state == c::STATE_CANCELED ||
            state == c::STATE_ERROR)
            return;
        noteErrorCode(c::DLERR_GENERAL);
        if (!changeState(state, c::STATE_ERROR)) continue;
        logf(LOG_ERROR, u"Download of %1 ended without a result (state %2)", Name, state);
        if (!m_downloadFolder.isEmpty() && VKDir(m_downloadFolder).isDirectory())
            FolderHandler(m_downloadFolder).markDeleteFolder();
        return;
    }
}

// Copies the function under the lock and calls it outside, so that a long download blocks neither
// setDownloadRun nor the start of other jobs.
void DownloadInstance::runDownload() {
    DownloadRun run;
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        run = g_run;
    }
    if (run) {
        run(*this);
    } else {
        runWithUpdateModule(*this);
    }
}

}  // namespace vks
