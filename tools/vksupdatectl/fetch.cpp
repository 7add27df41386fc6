// vksupdatectl fetch: brings a folder up to a product version through the update protocol,
// the way the service's download worker does, and reports what happened.
#include "tools/vksupdatectl/fetch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/vklogger.h"
#include "pel/pel.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/signature.h"
#include "service/pipeline/updaterunner.h"
#include "service/settings/config.h"
#include "tools/vksupdatectl/admin.h"

namespace vks {

namespace {

using ctl::kExitFailed;
using ctl::kExitOk;
using ctl::kExitSignature;
using ctl::kExitTimeLimit;
using ctl::kExitUnreachable;
using ctl::kExitUsage;

// A run that installed the minimal set is followed by one for the rest; more rounds than
// this mean the server keeps sending minimal sets.
constexpr int kMaxRuns = 8;

// The raw string is printed as it stands, so nothing links it to the code: the defaults of 2
// retries and 3600 seconds, the JSON keys and the exit numbers are typed in by hand and have to
// change together with fetchCommand. The HELP delimiter lets the text hold quotes and parentheses
// freely.
constexpr const char* kFetchHelp = R"HELP(NAME
    vksupdatectl fetch - bring a folder up to a product version through the update protocol

SYNOPSIS
    vksupdatectl [--log] fetch [--json] [--internal] [--retries N] [--deadline SECONDS]
                 [--trust KEYFILE]... [--trust-registry] PRODUCT VERSION DIR
    vksupdatectl fetch --help

DESCRIPTION
    Connects to the update server the way the VKS Update Service's download worker does,
    logs in asking for VERSION of PRODUCT, downloads the server's file list, compares it with
    the files in DIR, sends the server the list of files that differ, downloads the packet
    the server builds from exactly those files and extracts it into DIR. Files that already
    match are neither downloaded nor touched. DIR is created when it does not exist.

    The progress is kept in DIR/UPDATE.INI: a run that was broken off (a lost connection,
    Ctrl-C, a full disk) continues where it stopped when it is started again, the packet
    download included. When a run installed only the files the server marks as the minimal
    set, fetch starts the next run for the rest at once.

    PRODUCT is the product's name on the server (as `vksupdatectl server-check` lists it);
    VERSION has three or four numbers (1.2.0 or 1.2.0.3).

OPTIONS
    --json
        Print one JSON object per line instead of the progress bar: {"event":"phase",...},
        {"event":"progress",...}, {"event":"error",...}, {"event":"wait",...} and, last,
        {"event":"result",...}. Meant for scripts; the keys are listed under OUTPUT.
    --internal
        Log in for an internal session (needs libSrvAuthProvider.so, see server-check).
    --retries N
        Waits of 15 seconds before a retry that a run may take (default 2). When the next
        one would begin, the run stops; starting fetch again continues it. 0 stops at the
        first failure that the protocol would retry.
    --deadline SECONDS
        The longest the whole fetch may take, all runs, waits and retries together (default
        3600). Whatever keeps it waiting, a server that answers "not ready" for ever
        included, the run is stopped when the time is up; starting fetch again continues
        it. 0 sets no deadline.
    --trust KEYFILE
        Verify the version's signed manifest after the download: DIR must hold
        VKSMANIFEST.TXT, signed (VKSMANIFEST.TXT.minisig) by one of the given minisign public
        keys, naming PRODUCT and VERSION and listing exactly the version's files with their
        sizes and SHA-256. May be given more than once.
    --trust-registry
        Verify as --trust does, with the keys of HKLM\SOFTWARE\Veskaro\VKSUpdateService\Trust.
    -h, --help
        Print this text and exit.

OUTPUT
    On a terminal, one line is redrawn: the phase, bytes done and expected, files extracted
    and the download rate. Otherwise each phase is printed on a line of its own. The last
    line says how the run ended, in words: "up to date" when DIR already matched, "updated"
    when files were brought in, or why it failed.
    JSON keys: event; phase (the phase's name); bytes, total, files, files_total,
    rate_bytes_per_s (progress); code, name, text, file, detail (error); seconds (wait); result,
    run_result, up_to_date, errors, signature_valid (with --trust) (result).

FILES
    DIR/UPDATE.INI     the run's state; deleted after a run that ended well
    DIR/UPDATE.PCK     the packet being downloaded; deleted after a run that ended well
    DIR/UPDATE.LST, DIR/ULDATA.LST, DIR/ULDIFF.LST, DIR/ULDDEF.LST, DIR/ULDMIN.LST
                       the server's file list and the lists derived from it

REGISTRY
    HKLM\SOFTWARE\Veskaro\VKSUpdateService\Connection (and Connection\Proxy)
        The update server and the proxy, as for server-check.

EXIT STATUS
    0   DIR holds VERSION of PRODUCT: every file of the server's list matches its size and
        CRC-32 (the run found nothing to update, or updated and checked what it wrote)
    1   the run failed, was stopped or broken off (run fetch again to continue)
    2   bad usage
    3   the update server could not be reached (its last attempt)
    4   the --deadline passed before the run ended (run fetch again to continue)
    5   (with --trust or --trust-registry) the files arrived, but the signed manifest is
        missing, badly signed, signed by a key not trusted, or does not match them

EXAMPLES
    vksupdatectl fetch VKSViewer 1.1.0 /tmp/viewer
    vksupdatectl fetch --json --retries 0 VKSViewer 1.2.0.3 /srv/mirror/viewer
)HELP";

constexpr int kDefaultDeadlineSeconds = 3600;

// Shared by the signal handler, the deadline thread and the thread that runs the update. They are
// atomics because they are written outside the updating thread. UpdateRunner gets the address of
// this flag; the other two flags only tell afterwards who set it.
std::atomic<bool> gStop{false};  // stops the run: a signal or the deadline
std::atomic<bool> gInterrupted{false};
std::atomic<bool> gDeadlinePassed{false};

// Runs in signal context, so it does no more than store to atomics: printing or locking here could
// deadlock. The reason is stored before the stop flag, so whoever sees the stop caused by a signal
// can also see that it was a signal.
void onSignal(int) {
    gInterrupted.store(true);
    gStop.store(true);
}

// Stops the run when the deadline passes; ends its thread when it goes out of scope.
class DeadlineTimer {
public:
    // Zero or less starts no thread, which is how --deadline 0 means no limit. Otherwise the
    // thread sleeps on the condition variable, so it can be woken early when the runs end before
    // the time is up.
    explicit DeadlineTimer(int seconds) {
        if (seconds <= 0) return;
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> g(m_lock);
            // wait_for tests the predicate before it sleeps and again after each wake-up, so a
            // spurious wake-up does not count as the deadline, and a timer destroyed before its
            // thread got this far ends at once. It returns false only if m_done is still false
            // when the time is up.
            if (!m_wake.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; })) {
                gDeadlinePassed.store(true);
                gStop.store(true);
            }
        });
    }
    // Sets m_done under the lock, wakes the thread and joins it. The inner block releases the lock
    // before the join; held any longer, the thread could not reacquire it to return from its wait
    // and the join would hang.
    ~DeadlineTimer() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        // Without a deadline no thread was started, and joining such a thread object would throw.
        // A started one must be joined, because destroying a joinable std::thread ends the
        // program.
        if (m_thread.joinable()) m_thread.join();
    }
    // The thread holds a pointer to this object, so a copy would have no thread of its own and the
    // original must stay where it is.
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

// These words appear both on the terminal and as the "phase" value of the JSON lines, so rewording
// one changes what scripts read. An unknown phase becomes "working" instead of failing.
const char* phaseName(std::uint32_t phase) {
    switch (phase) {
        case PELUPDATE_PHASE_STARTED:
            return "starting";
        case PELUPDATE_PHASE_LIST_DOWNLOAD:
            return "file list";
        case PELUPDATE_PHASE_COMPARING:
            return "comparing";
        case PELUPDATE_PHASE_UPLOADING:
            return "sending differences";
        case PELUPDATE_PHASE_WAIT_PACKET:
            return "waiting for the packet";
        case PELUPDATE_PHASE_PREPARE_PACKET:
            return "preparing the download";
        case PELUPDATE_PHASE_DOWNLOADING:
            return "downloading";
        case PELUPDATE_PHASE_EXTRACTING:
            return "extracting";
        case PELUPDATE_PHASE_RECHECKING:
            return "checking";
        case PELUPDATE_PHASE_FINISHED:
            return "finished";
        case PELUPDATE_PHASE_WAITING:
            return "waiting to retry";
        case PELUPDATE_PHASE_RESUMING:
            return "retrying";
        default:
            return "working";
    }
}

// Error 4 reported on the downloaded list itself: the comparison could not use a line.
constexpr int kListUnusable = -4;

// Splits one protocol code into two meanings by the file it was reported on. With
// PELUPDATE_ERROR_CHECK_FILES, "/tmp/viewer/ULDATA.LST" gives kListUnusable while
// "/tmp/viewer/app.bin" keeps its code. A null file counts as an empty name.
int errorKind(int code, const char* file) {
    const std::string_view f = file ? file : "";
    constexpr std::string_view list = "ULDATA.LST";
    // The length is compared first, because a shorter name would make the subtraction wrap around
    // and substr throw.
    const bool onList = f.size() >= list.size() && f.substr(f.size() - list.size()) == list;
    return code == PELUPDATE_ERROR_CHECK_FILES && onList ? kListUnusable : code;
}

// The update errors in words, for admins.
const char* errorWords(int code) {
    switch (code) {
        case PELUPDATE_ERROR_CANT_CONNECT_OSTERO:
            return "the update server refused or lost the connection";
        case PELUPDATE_ERROR_FILE_DOWNLOAD:
            return "the file list could not be downloaded";
        case PELUPDATE_ERROR_CHECK_FILES:
            return "a file does not match the server's list after extraction";
        case kListUnusable:
            return "the server's file list has a line that cannot be used";
        case PELUPDATE_ERROR_LANGUAGE_NOT_UPDATEABLE:
            return "the language cannot be updated";
        case PELUPDATE_ERROR_INSTALL_FILES:
            return "the files could not be installed";
        case PELUPDATE_ERROR_CANT_CONNECT_PORTAL:
            return "the update server cannot be reached";
        case PELUPDATE_ERROR_FILE_OPEN:
            return "a list file could not be opened or written";
        case PELUPDATE_ERROR_OSTERO_PACKET_CREATE:
            return "the server could not build the packet";
        case PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD:
            return "the server did not announce the packet";
        case PELUPDATE_ERROR_CANT_GET_CHECKSUMM:
            return "the server did not send the packet's checksum";
        case PELUPDATE_ERROR_INTERNAL:
            return "a request could not be sent";
        case PELUPDATE_ERROR_FILELOAD_NO_ANSWER:
            return "the server did not answer";
        case PELUPDATE_ERROR_FILELOAD_ZERO_FILE:
            return "the server sent an empty file";
        case PELUPDATE_ERROR_FILELOAD_DATAERROR:
            return "the server sent damaged data";
        case PELUPDATE_ERROR_FILELOAD_FILEERROR:
            return "a downloaded file could not be written";
        case PELUPDATE_ERROR_HARDWARE:
            return "the connection was lost";
        case PELUPDATE_ERROR_FILE_RENAME:
            return "a file could not be renamed";
        case PELUPDATE_ERROR_ACCESS:
            return "the server refused access to this product version";
        case PELUPDATE_ERROR_ARCHIVE_OPEN:
            return "the packet is not an archive";
        case PELUPDATE_ERROR_ARCHIVE_EMPTY:
            return "the packet holds no files";
        case PELUPDATE_ERROR_ARCHIVE_ENTRY:
            return "a file of the packet could not be extracted";
        default:
            return "the update failed";
    }
}

// Divides by 1024 until the value fits or GiB is reached: 1536 becomes "1.5 KiB", 1023 stays "1023
// B", and anything larger than GiB stays in GiB, so 2048 GiB prints as "2048.0 GiB". Whole bytes
// are shown without a decimal.
std::string humanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    while (bytes >= 1024 && u < 3) {
        bytes /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

using Clock = std::chrono::steady_clock;

// Shows the run: a redrawn line on a terminal, phase lines otherwise, or JSON lines.
class FetchView final : public IUpdateRunListener {
public:
    FetchView(bool json, bool terminal) : m_json(json), m_terminal(terminal) {}

    // Turns the runner's messages into stored counts plus a redraw. Cases that break fall through
    // to a throttled progress call at the end; cases that return have done their own output or
    // have nothing to show.
    void onUpdateMessage(int code, const PelUpdateMsg& m) override {
        switch (code) {
            case PELUPDATE_MSG_STATE:
                // The finished phase is swallowed, since another run may follow; finish() and the
                // result line close the output instead.
                if (m.value == PELUPDATE_PHASE_FINISHED) return;
                // A wait does not become the current phase: m_phase and its counts stay as they
                // are, and the open progress line is ended first so that the notice gets a line of
                // its own.
                if (m.value == PELUPDATE_PHASE_WAITING) {
                    endLine();
                    if (m_json) {
                        emit({{"event", "wait"}, {"seconds", m.value2}});
                    } else {
                        std::printf("waiting %u s before a retry\n", m.value2);
                    }
                    return;
                }
                setPhase(m.value);
                return;
            case PELUPDATE_MSG_TOTAL:
                // The same message carries a file count during extraction and a byte count in
                // other phases, so the phase must already have been set for the value to land in
                // the right field.
                if (m_phase == PELUPDATE_PHASE_EXTRACTING)
                    m_filesTotal = m.value;
                else
                    m_total = m.value;
                m_bytes = 0;
                break;
            case PELUPDATE_MSG_COMPARE_PROGRESS:
                m_bytes = m.value;
                break;
            case PELUPDATE_MSG_CHANGE_DOWNLOAD_SIZE:
                m_total = m.value;
                // The rate is measured from here, so time spent before the size was known does not
                // lower it.
                m_rateStart = Clock::now();
                m_rateFrom = m_bytes;
                break;
            case PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS: {
                // The first report of a download names where it starts (a resume offset).
                const bool first = !m_sawProgress;
                m_sawProgress = true;
                // Restarts the rate at the first report, or when the count goes backwards because
                // the download began again. For a download resumed at 60 MiB that stands at 70 MiB
                // two seconds later, the rate is 10 MiB over 2 s, 5 MiB/s, and not the 35 MiB/s
                // that counting from zero would give.
                if (first || m.value < m_bytes) {
                    m_rateStart = Clock::now();
                    m_rateFrom = m.value;
                }
                m_bytes = m.value;
                // The first report is forced past the time limit, so the starting offset shows up
                // even right after another redraw.
                progress(first);
                return;
            }
            case PELUPDATE_MSG_INSTALL_PROGRESS:
                m_files = m.value;
                break;
            case PELUPDATE_MSG_ERROR: {
                endLine();
                const int e = static_cast<int>(m.value);
                const std::string detail = m.text2 ? m.text2 : "";
                // Kept for lastErrorWords, which is asked only after the runs, when the file name
                // belonging to the error is no longer at hand.
                m_lastKind = errorKind(e, m.text1);
                m_lastDetail = detail;
                if (m_json) {
                    // "code" and "name" keep the protocol's own error, while "text" follows the
                    // refined kind; for an unusable list line the three therefore differ on
                    // purpose from the words for a file mismatch.
                    emit({{"event", "error"},
                          {"code", e},
                          {"name", PelUpdateErrorToText(e)},
                          {"text", errorWords(m_lastKind)},
                          {"file", std::string(m.text1 ? m.text1 : "")},
                          {"detail", detail}});
                } else {
                    // Plain errors go to stderr, so redirecting stdout keeps them visible; the
                    // JSON form goes to stdout with the other events. The file and the detail are
                    // added only if they are not empty, and null text is replaced because %s must
                    // not get a null pointer.
                    std::fprintf(stderr, "error %d (%s): %s%s%s%s%s%s\n", e,
                                 PelUpdateErrorToText(e), errorWords(m_lastKind),
                                 m.text1 && *m.text1 ? ": " : "", m.text1 ? m.text1 : "",
                                 detail.empty() ? "" : " (", detail.c_str(),
                                 detail.empty() ? "" : ")");
                }
                return;
            }
            default:
                return;
        }
        progress(false);
    }

    // Call once after the last run: it forces out the final counts, which the time limit may have
    // held back, and ends the redrawn line so that the result starts on a fresh one.
    void finish() {
        progress(true);
        endLine();
    }

    // One object per line, flushed at once, because stdout is fully buffered when it is a pipe and
    // a reading script would otherwise get the events late. ordered_json keeps the keys in the
    // order written.
    void emit(const nlohmann::ordered_json& object) {
        std::printf("%s\n", object.dump().c_str());
        std::fflush(stdout);
    }

    bool json() const { return m_json; }
    // The last error in words, with its detail when the error was on the file list.
    std::string lastErrorWords(int code) const {
        // The stored kind wins over the code passed in, since the report's plain code cannot tell
        // an unusable list line from a file mismatch.
        if (m_lastKind != kListUnusable) return errorWords(code);
        return std::string(errorWords(kListUnusable)) +
               (m_lastDetail.empty() ? "" : " (" + m_lastDetail + ")");
    }

private:
    // A repeated phase is ignored, so its counts are not reset. For a new one the order matters:
    // the old phase's last counts are shown while m_phase still names it, and only then are the
    // counters cleared.
    void setPhase(std::uint32_t phase) {
        if (phase == m_phase) return;
        if (m_phase != kNoPhase) progress(true);
        m_phase = phase;
        m_bytes = m_total = 0;
        m_sawProgress = false;
        // Byte counts start anew with each phase, but file counts are left alone on entering
        // extraction and cleared on entering any other phase.
        if (phase != PELUPDATE_PHASE_EXTRACTING) m_files = m_filesTotal = 0;
        // Marks the cleared counts as already reported, so that JSON output does not follow the
        // phase event with a progress event full of zeros.
        m_lastState = State{m_phase, m_bytes, m_total, m_files, m_filesTotal};
        if (m_json) {
            emit({{"event", "phase"}, {"phase", phaseName(phase)}});
        } else if (!m_terminal) {
            std::printf("%s\n", phaseName(phase));
            std::fflush(stdout);
        }
        if (!m_json) progress(true);
    }

    // Average bytes per second since the last restart of the measurement, or 0 if there is nothing
    // sensible to show.
    double rate() const {
        const double s = std::chrono::duration<double>(Clock::now() - m_rateStart).count();
        // Under 0.05 s the quotient would jump wildly. The counts are unsigned, so the comparison
        // also keeps the subtraction from wrapping when m_bytes is below m_rateFrom.
        return s > 0.05 && m_bytes > m_rateFrom ? static_cast<double>(m_bytes - m_rateFrom) / s : 0;
    }

    // Shows the current counts if enough time has passed. force skips the time limit but not the
    // JSON check for unchanged counts. Before the first phase there is nothing to show, so
    // finish() is harmless after a run that reported none.
    void progress(bool force) {
        if (m_phase == kNoPhase) return;
        const auto now = Clock::now();
        const bool downloading =
            m_phase == PELUPDATE_PHASE_DOWNLOADING || m_phase == PELUPDATE_PHASE_LIST_DOWNLOAD;
        if (m_json) {
            // Only news, at most four times a second unless a phase ends or a download starts.
            const State state{m_phase, m_bytes, m_total, m_files, m_filesTotal};
            if (state == m_lastState) return;
            // Returning here leaves m_lastState unchanged, so the held-back counts still pass as
            // news on the next call.
            if (!force && now - m_lastDraw < std::chrono::milliseconds(250)) return;
            m_lastState = state;
            m_lastDraw = now;
            nlohmann::ordered_json o = {{"event", "progress"}, {"phase", phaseName(m_phase)},
                                        {"bytes", m_bytes},    {"total", m_total},
                                        {"files", m_files},    {"files_total", m_filesTotal}};
            if (downloading) o["rate_bytes_per_s"] = static_cast<std::uint64_t>(rate());
            emit(o);
            return;
        }
        if (!force && now - m_lastDraw < std::chrono::milliseconds(100)) return;
        m_lastDraw = now;
        // Output to a file or pipe gets no progress line here; setPhase has already printed the
        // phase on its own line.
        if (!m_terminal) return;
        std::string line = phaseName(m_phase);
        const std::uint64_t total = m_total;
        // A total of 0 means it is not known yet; skipping the bar also avoids dividing by zero.
        if (total > 0) {
            constexpr int kWidth = 24;
            const double part =
                std::min(1.0, static_cast<double>(m_bytes) / static_cast<double>(total));
            // With 3 of 8 MiB done, part is 0.375 and 9 of the 24 places are filled, leaving 15
            // dots. The cap at 1.0 matters: more bytes than expected would make kWidth - filled
            // negative, which as a string length is enormous and throws.
            const int filled = static_cast<int>(part * kWidth);
            line += "  [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
            line += humanBytes(static_cast<double>(m_bytes)) + " / " +
                    humanBytes(static_cast<double>(total));
        }
        if (m_phase == PELUPDATE_PHASE_EXTRACTING && m_filesTotal > 0) {
            line += "  files " + std::to_string(m_files) + " / " + std::to_string(m_filesTotal);
        }
        if (downloading && rate() > 0) line += "  " + humanBytes(rate()) + "/s";
        // Goes back to the line start and erases to its end, so a shorter line leaves no remains
        // of a longer one. There is no newline, hence the explicit flush.
        std::printf("\r\033[K%s", line.c_str());
        std::fflush(stdout);
        m_lineOpen = true;
    }

    // Must run before anything else is printed, or the text would be appended to the progress
    // line. It does nothing if no line is open, which includes JSON mode, where m_lineOpen is
    // never set.
    void endLine() {
        if (m_lineOpen) {
            std::printf("\n");
            m_lineOpen = false;
        }
    }

    bool m_json;
    bool m_terminal;
    int m_lastKind = 0;
    std::string m_lastDetail;
    bool m_lineOpen = false;
    bool m_sawProgress = false;
    // Stands for "no phase reported yet"; 0 is not used because nothing here rules it out as a
    // real phase.
    static constexpr std::uint32_t kNoPhase = 0xFFFFFFFF;
    std::uint32_t m_phase = kNoPhase;
    std::uint64_t m_bytes = 0, m_total = 0;
    std::uint32_t m_files = 0, m_filesTotal = 0;
    using State =
        std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>;
    // The counts last written as JSON; comparing the whole tuple is what suppresses repeated
    // progress events.
    State m_lastState{};
    std::uint64_t m_rateFrom = 0;
    Clock::time_point m_rateStart = Clock::now();
    Clock::time_point m_lastDraw{};
};

int fetchUsage(const std::string& message) {
    std::fprintf(stderr,
                 "vksupdatectl fetch: %s\nTry 'vksupdatectl fetch --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Accepts plain digits only, so signs, spaces and an option name in place of the number are
// refused. At most six digits means at most 999999, which cannot overflow the int. out is written
// only on success.
bool parseCount(std::string_view text, int& out) {
    if (text.empty() || text.size() > 6) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Returns false if the file cannot be opened or a read fails; an empty file counts as read and is
// left to parsePublicKey to judge.
bool readKeyFile(const std::string& path, std::string& text, bool& missing) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    missing = f == nullptr;
    if (f == nullptr) return false;
    char block[1024];
    std::size_t n = 0;
    // A key file is a few lines; a longer one is no key.
    while ((n = std::fread(block, 1, sizeof block, f)) > 0 && text.size() < 65536)
        text.append(block, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it has to be asked before fclose.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

// Checks all arguments before it touches signals, the network or the folder, then repeats runs
// until one is conclusive, and finally derives the result words and the exit code from the last
// report, the errors of all runs and the stop flags.
int fetchCommand(const std::vector<std::string>& args) {
    bool json = false;
    bool internal = false;
    int retries = 2;
    int deadline = kDefaultDeadlineSeconds;
    std::vector<std::string> positional;
    std::vector<TrustedKey> trusted;
    bool verify = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kFetchHelp, stdout);
            return kExitOk;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--internal") {
            internal = true;
        } else if (a == "--retries") {
            // parseCount writes straight into the option, and the index moves on only after
            // success, so the number is not taken for a positional argument.
            if (i + 1 >= args.size() || !parseCount(args[i + 1], retries))
                return fetchUsage("--retries needs a number");
            ++i;
        } else if (a == "--deadline") {
            if (i + 1 >= args.size() || !parseCount(args[i + 1], deadline))
                return fetchUsage("--deadline needs a number of seconds");
            ++i;
        } else if (a == "--trust") {
            if (i + 1 >= args.size()) return fetchUsage("--trust needs a public key file");
            const std::string file = args[++i];
            bool missing = false;
            std::string text, why;
            if (!readKeyFile(file, text, missing))
                return fetchUsage("cannot read the public key file " + file);
            const auto key = parsePublicKey(text, why);
            if (!key) return fetchUsage(file + ": " + why);
            trusted.push_back(*key);
            // Set apart from the key list, because a request to verify must hold even if no key is
            // found.
            verify = true;
        } else if (a == "--trust-registry") {
            // Keys from the registry are added to those from --trust, so both options can be
            // combined in any order. If the registry yields none, verify is still set and the
            // check still takes place.
            const std::vector<TrustedKey> keys = SignaturePolicy::trustedKeys();
            trusted.insert(trusted.end(), keys.begin(), keys.end());
            verify = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return fetchUsage("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // A lone "-" has only one character and therefore counts as positional; every longer argument
    // with a leading dash was handled as an option above.
    if (positional.size() != 3) return fetchUsage("PRODUCT, VERSION and DIR are needed");
    const std::string& product = positional[0];
    VKVersion version;
    if (!version.fromText(fromUtf8(positional[1])) || !version.isValid()) {
        return fetchUsage("not a version: " + positional[1]);
    }
    std::error_code ec;
    // Makes the name independent of the current folder. The overload with an error code reports
    // failure through ec instead of throwing.
    std::filesystem::path dir = std::filesystem::absolute(positional[2], ec);
    if (ec) return fetchUsage("not a folder name: " + positional[2]);
    // Removes "." and ".." by text alone, without looking at the disk: "/srv/mirror/../viewer"
    // becomes "/srv/viewer" even if mirror is a symbolic link.
    std::string folder = dir.lexically_normal().string();
    // Later code appends bare file names, so the slash is required: without it "/tmp/viewer" would
    // give "/tmp/viewerUPDATE.PCK".
    if (folder.empty() || folder.back() != '/') folder += '/';
    // The name has to fit the fixed workDir array together with its terminating zero, hence >= and
    // not >. The slash added above counts as well.
    if (folder.size() >= sizeof(PelUpdateParams{}.workDir)) {
        return fetchUsage("the folder name is longer than 259 bytes: " + folder);
    }

    // Value-initialised, so no flags are set: without SA_RESTART a blocking system call can return
    // with EINTR when the signal arrives, instead of simply carrying on.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ConnectionInfo connection;
    // Only shown to the user here; it is not passed to the runner.
    connection.load();
    FetchView view(json, ::isatty(STDOUT_FILENO) == 1);
    if (!json) {
        std::printf("Update server: %s\n", toUtf8(connection.toString()).c_str());
        std::printf("Bringing %s to %s %s\n", folder.c_str(), product.c_str(),
                    toUtf8(version.toText(4)).c_str());
    }

    UpdateRunOptions options;
    options.productName = fromUtf8(product);
    options.version = version;
    options.folder = VKStringA(folder.c_str());
    options.isInternal = internal;
    options.maxRetryWaits = retries;
    UpdateRunReport report;
    // Collects the errors of all runs, whereas report is overwritten by each run and describes
    // only the last.
    std::vector<int> errors;
    int runs = 0;
    {
        // Lives outside the loop, so one deadline covers all runs together. The block ends before
        // the result is worked out, so the timer thread is joined by then and the deadline flag
        // can no longer change. The signature check is not covered by it.
        DeadlineTimer timer(deadline);
        do {
            // Each round gets a new runner with the same options; the view is shared, so its state
            // carries over from run to run. Another round follows only a minimal set without
            // errors or cancellation.
            UpdateRunner runner(options, &view);
            report = runner.run(&gStop);
            errors.insert(errors.end(), report.errors.begin(), report.errors.end());
            ++runs;
        } while (report.runResult == PELUPDATE_RESULT_MINIMAL_SET && errors.empty() &&
                 !report.cancelled && runs < kMaxRuns);
    }
    view.finish();

    // Success needs an empty error list over all runs as well as a good result from the last one.
    // It is tested before the stop flags, so a signal or deadline that comes just as the work
    // completes does not turn it into a failure.
    const bool matches = errors.empty() && !report.cancelled &&
                         (report.runResult == PELUPDATE_RESULT_UPDATED ||
                          report.runResult == PELUPDATE_RESULT_NOTHING_TO_UPDATE);
    std::string words;
    bool refused = false;
    if (matches) {
        words = report.runResult == PELUPDATE_RESULT_NOTHING_TO_UPDATE ? "up to date" : "updated";
        // A finished run leaves nothing to resume; the packet is only in the way.
        std::filesystem::remove(folder + "UPDATE.PCK", ec);
        // Errors land in ec and are not looked at: a missing file is no error for remove, and one
        // that cannot be deleted does not change the result.
        std::filesystem::remove(folder + "UPDATE.INI", ec);
        if (verify) {
            // Runs only once the files match the server's list, and gets the requested product and
            // version, so that the manifest is checked against what was asked for.
            const SignatureCheck check = verifyVersionFolder(folder, trusted, product, &version);
            refused = !check.ok();
            // A refusal replaces the earlier words entirely, while a valid signature is added to
            // them, as in "updated, signature valid (...)".
            words = refused ? "refused: " + std::string(toText(check.result)) + " (" +
                                  check.detail + ")"
                            : words + ", signature valid (" + check.detail + ")";
        }
    } else if (gDeadlinePassed.load() && !gInterrupted.load()) {
        // A signal takes precedence over the deadline: if both happened, the words are "stopped"
        // and the exit code is kExitFailed, here and at the end alike.
        words = "broken off: the deadline of " + std::to_string(deadline) +
                " s passed; run fetch again to continue";
    } else if (gStop.load()) {
        words = "stopped; run fetch again to continue";
    } else if (report.cancelled) {
        // The wait that exceeded the limit is counted in retryWaits but led to no retry, so 3
        // waits are reported as "after 2 retries".
        words = "broken off after " + std::to_string(report.retryWaits - 1) +
                " retries; run fetch again to continue";
    } else if (report.stepResult == PELUPDATE_STEP_STOPPED_LISTS ||
               report.stepResult == PELUPDATE_STEP_STOPPED_PACKET) {
        words = "stopped: not enough disk space or a file that cannot be written";
    } else if (report.loginResult != 0) {
        // A refused login is the cause; what failed after it only follows from it.
        words = report.loginResult == PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS
                    ? std::string("failed: ") + errorWords(PELUPDATE_ERROR_ACCESS)
                    : "failed: the server refused the login (" +
                          std::string(PelCommAppErrorToText(report.loginResult)) + ")";
    } else if (!errors.empty()) {
        // The last error is the one that ended the attempts; earlier ones were already shown as
        // they came in.
        words = "failed: " + view.lastErrorWords(errors.back());
    } else if (report.runResult == PELUPDATE_RESULT_MINIMAL_SET) {
        // Reached if the loop used up kMaxRuns and the last run still installed only a minimal
        // set.
        words = "failed: the server keeps sending partial updates";
    } else if (report.runResult == PELUPDATE_RESULT_STILL_DIFFERENT) {
        words = "failed: the files still differ after five rounds";
    } else {
        words = "failed: the update server could not be used";
    }
    if (json) {
        // "up_to_date" speaks only of the match with the server's list, so it stays true when the
        // signature is refused; scripts that verify must look at "signature_valid" too.
        nlohmann::ordered_json o = {{"event", "result"},
                                    {"result", words},
                                    {"run_result", report.runResult},
                                    {"up_to_date", matches},
                                    {"errors", errors}};
        // Present only if verification was asked for, and false if the files never got as far as
        // the check.
        if (verify) o["signature_valid"] = matches && !refused;
        view.emit(o);
    } else {
        std::printf("%s %s: %s\n", product.c_str(), toUtf8(version.toText(4)).c_str(),
                    words.c_str());
    }
    // Comes first because matches is still true after a refusal; the other way round, a refused
    // folder would exit with kExitOk.
    if (refused) return kExitSignature;
    if (matches) return kExitOk;
    if (gDeadlinePassed.load() && !gInterrupted.load()) return kExitTimeLimit;
    // The last attempt found no server to talk to.
    if (!gStop.load() && !errors.empty() && errors.back() == PELUPDATE_ERROR_CANT_CONNECT_PORTAL)
        return kExitUnreachable;
    // What remains: stopped by a signal, broken off, or failed with a last error other than an
    // unreachable server.
    return kExitFailed;
}

// Repeats the SYNOPSIS of kFetchHelp without its --help form, so a new option has to be added in
// both places.
const char* fetchSynopsis() {
    return "    vksupdatectl [--log] fetch [--json] [--internal] [--retries N] [--deadline "
           "SECONDS]\n"
           "                 [--trust KEYFILE]... [--trust-registry] PRODUCT VERSION DIR\n";
}

}  // namespace vks
