// The update run's state machine: UPDATE.INI, comparison in slices, minimal and normal sets,
// retries after a wait, extraction in time slices with a check of what it wrote, and the
// disk-space policy. One action per PelUpdateStep call; every wait is timed by the run's clock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/internal/updaterun.h"
#include "pel/internal/updstage.h"

namespace pel::upd {

namespace {

// Drives an update run as a state machine over the one global gRun: list download, comparison with
// the local files, upload of the difference list, packet download and check, extraction, and a new
// comparison. Each PelUpdateStep runs the handler of the current state through dispatch; handlers
// keep their progress in gRun, so long work is cut into slices. Named steps are recorded in
// UPDATE.INI so that an interrupted run can resume. Retries, waits and disk-space stops pass
// through State::End. PelUpdateStart must come first, and the application hears of events through
// message.
constexpr uint64_t kSliceLines = 500;
constexpr uint64_t kSliceBytes = 1u << 20;
// Local files are read in pieces of the slice's size: far fewer system calls than small
// pieces, and the same CRC.
constexpr size_t kReadPiece = 1u << 20;
// Time budgets of the extraction: its first step may take 5 seconds, later ones 1 second. The
// clock is read between entries and between pieces of a checked file, so one large entry can
// overrun the budget. The packet check uses the later value too.
constexpr uint64_t kFirstSliceMs = 5000;
constexpr uint64_t kLaterSliceMs = 1000;
// A round is one packet extracted and checked. The limit ends a run whose files still differ each
// time they are compared again.
constexpr int kMaxRounds = 5;
constexpr int kMaxExtractRetries = 3;
constexpr size_t kListChunk = 64 * 1024;

// The one run of the process. No lock protects it, so the entry points must not be called from
// several threads at once.
Run gRun;
PelUpdateClockCB gClock = nullptr;
void* gClockUser = nullptr;
std::function<int64_t(const std::string&)> gFreeSpaceHook;
// Entry actions of a state run once; setState clears the mark.
bool gEntered = false;

// Only these states have a name in UPDATE.INI. An interruption elsewhere resumes at the last named
// step: VerifyPacket at DOWNLOAD_PACKET, Extract at INSTALL_PACKET.
bool isNamedStep(State s) {
    return s == State::DownloadList || s == State::CreateDiff || s == State::UploadDiff ||
           s == State::DownloadPacket || s == State::Install;
}

// These texts are written to UPDATE.INI and compared by stateOfStep when a run starts. A changed
// text would no longer be recognised in an existing record, and that run would begin again with
// the list.
const char* stepName(State s) {
    switch (s) {
        case State::DownloadList:
            return "DOWNLOAD_UPDATELIST";
        case State::CreateDiff:
            return "CREATE_DIFFLIST";
        case State::UploadDiff:
            return "UPLOAD_DIFFLIST";
        case State::DownloadPacket:
            return "DOWNLOAD_PACKET";
        case State::Install:
            return "INSTALL_PACKET";
        default:
            return "START";
    }
}

// Every state change goes through here so that a log shows the run's course.
void setState(State s) {
    Run& r = gRun;
    // Setting the same state again keeps gEntered, so the entry action does not run a second time.
    // A step that has to be entered anew must pass through another state, as a retry does through
    // End.
    if (r.state == s) return;
    log(PEL_LOG_DEBUG, std::string("update: ") + stateName(r.state) + " -> " + stateName(s));
    r.state = s;
    gEntered = false;
}

void writeStep(const char* name) {
    // After a cancel nothing more is recorded, so the step that was reached stays in the file for
    // the next run.
    if (!gRun.cancel) iniWrite("CURRENT", "STEP", name);
}

// Entering a named step records it, so that an interrupted run resumes there.
void enter(State s) {
    setState(s);
    if (isNamedStep(s)) writeStep(stepName(s));
}

// With writeStart the next run begins afresh; without it the recorded step stays and the next run
// resumes there.
void goEnd(bool writeStart) {
    if (writeStart) writeStep("START");
    setState(State::End);
}

// A retry of step `at`, after the wait or (immediate) at once.
void retryAt(State at, bool immediate) {
    gRun.retryPending = true;
    gRun.immediate = immediate;
    gRun.resume = at;
}

std::string numberText(uint64_t v) { return std::to_string(v); }

// Takes plain decimal digits only. For empty text, a sign or a blank it returns false and leaves
// out untouched.
bool parseNumber(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

void closeFdVar(int& fd) {
    closeFd(fd);
    fd = -1;
}

bool saveIni() {
    Run& r = gRun;
    if (!r.ini) return false;
    size_t length = 0;
    const char* text = PelIniText(r.ini, &length);
    return writeFileAtomically(fileInWork("UPDATE.INI"), text, length);
}

void fillEntry(const ListLine& line, PelUpdateEntry& e) {
    std::memset(&e, 0, sizeof e);
    std::string name = line.name;
    // A language file is listed without its folder: "x.dat" with language folder "DE" becomes
    // "DE\x.dat".
    if (line.flags & PELUPDATE_FLAG_LANGUAGE) name = gRun.languageDir + "\\" + name;
    copyText(e.name, sizeof e.name, name);
    // If relativeParts refuses the name, localPath stays empty from the memset, and stepCompare
    // then opens no file for the entry.
    if (auto parts = relativeParts(name))
        copyText(e.localPath, sizeof e.localPath, joinLocal(gRun.workDir, *parts));
    e.size = line.size;
    e.compressedSize = line.compressedSize;
    e.number = line.number;
    e.flags = line.flags;
    e.crc = line.crc;
}

// The run's own files, relative to the working folder. A listed file of such a name would be
// rewritten or deleted by the run itself and could never match, so a list naming one is
// refused. Compared without regard to case, as a packet's names are.
bool isRunFile(const std::vector<std::string>& parts) {
    const auto upper = [](std::string s) {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
    };
    // An empty language folder or "." leaves lang empty, so the list files are looked for in the
    // working folder itself, just as langFolder places them.
    std::vector<std::string> lang;
    const std::string& l = gRun.languageDir;
    if (!l.empty() && l != ".") {
        if (auto p = relativeParts(l)) lang = std::move(*p);
    }
    const auto same = [&](const std::vector<std::string>& folder, const char* name) {
        // The folder must agree part by part, with exactly one name behind it. For language folder
        // "DE", "de/ulddef.lst" is a run file, but "DE/x/ULDDEF.LST" has one part too many.
        if (parts.size() != folder.size() + 1) return false;
        for (size_t i = 0; i < folder.size(); ++i) {
            if (upper(parts[i]) != upper(folder[i])) return false;
        }
        return upper(parts.back()) == name;
    };
    for (const char* name : {"UPDATE.INI", "UPDATE.INI.NEW", "UPDATE.PCK"}) {
        if (same({}, name)) return true;
    }
    for (const char* name :
         {"ULDATA.LST", "UPDATE.LST", "ULDDEF.LST", "ULDMIN.LST", "ULDIFF.LST", "TEMP.TMP"}) {
        if (same(lang, name)) return true;
    }
    return false;
}

// A listed name that is one of the run's own files: reported with error 8 and its name.
bool refusedAsRunFile(const PelUpdateEntry& e) {
    const auto parts = relativeParts(e.name);
    if (!parts || !isRunFile(*parts)) return false;
    log(PEL_LOG_ERROR, std::string("update: the server lists \"") + e.name +
                           "\", a name of the update's own files; the version cannot be "
                           "installed into this folder");
    error(PELUPDATE_ERROR_INSTALL_FILES, e.name, e.localPath);
    return true;
}

// The record of a difference-list entry, as the application sees it.
void entryOf(const DiffEntry& d, PelUpdateEntry& e) {
    fillEntry(d.line, e);
    e.flags = d.flags;
}

// Reports an O-flagged entry once.
void reportOption(PelUpdateEntry& e) {
    // The mark is set in the record passed in. A caller that fills records again later has to save
    // the flags, as stepInstall does in DiffEntry::flags, or the option would be reported twice.
    if (!(e.flags & PELUPDATE_FLAG_OPTION) || (e.flags & PELUPDATE_FLAG_REPORTED)) return;
    message(PELUPDATE_MSG_PROJECT_OPTION, 0, 1, nullptr, nullptr, &e);
    e.flags |= PELUPDATE_FLAG_REPORTED;
}

bool excluded(const std::string& name);

// One read buffer for the comparison and the checks; the run is single-threaded.
std::vector<uint8_t>& examineBuffer() {
    static std::vector<uint8_t> buffer(kReadPiece);
    return buffer;
}

int openRunFileRead(const std::string& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started by the process.
    return ::open(nativePath(path.c_str()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls fn with each line of a list file (without its LF), reading a piece at a time; false
// when the file cannot be read, a line is longer than a list line may be, or fn says false.
bool forEachLine(const std::string& path, const std::function<bool(std::string_view)>& fn) {
    const int fd = openRunFileRead(path);
    if (fd < 0) return false;
    std::string pending;
    bool eof = false;
    bool ok = true;
    while (ok) {
        const size_t lf = pending.find('\n');
        if (lf == std::string::npos && !eof) {
            // Checked only while no LF is in sight, before more is read. A file without line ends
            // is given up here instead of being collected in memory as a whole.
            if (pending.size() > kListLineMax + 2) {
                ok = false;
                break;
            }
            char buf[kListChunk];
            const int64_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) eof = true;
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A last line without LF is still passed on, while an LF at the very end of the file gives
        // no additional empty line.
        if (lf == std::string::npos && pending.empty()) break;
        const size_t end = lf == std::string::npos ? pending.size() : lf;
        ok = fn(std::string_view(pending).substr(0, end));
        pending.erase(0, lf == std::string::npos ? end : end + 1);
    }
    closeFd(fd);
    return ok;
}

// The most a packet of the files of a difference list can hold: per file its directory entry
// (in a block of its own at worst), a name in its data area and its content, stored as listed
// or compressed with zlib's worst-case growth. false when the list cannot be read.
bool packetLimitOf(const std::string& path, uint64_t& limit) {
    limit = 16;
    return forEachLine(path, [&](std::string_view text) {
        ListLine line;
        const ListParse p = parseListLine(text, line);
        if (p == ListParse::Invalid) return false;
        if (p == ListParse::Ok) {
            const uint64_t content = std::max<uint64_t>(line.size, line.compressedSize);
            // For a file listed with 25600 bytes and no larger compressed size, the content part
            // is 25600 + 100, and the fixed parts add 148 + kListLineMax. stepDownloadPacket hands
            // the sum to the session as the limit for the announced packet size.
            limit += 16 + 66 + 2 + kListLineMax + 64 + content + content / 256;
        }
        return true;
    });
}

// ---- comparison ------------------------------------------------------------------------------

void compareFailed() {
    Run& r = gRun;
    closeFdVar(r.listFd);
    closeFdVar(r.examine.fd);
    r.examine.active = false;
    r.result = 0;
    goEnd(true);
}

// Starts (or restarts) the comparison of ULDATA.LST with the local files.
void beginCompare() {
    Run& r = gRun;
    // The results of an earlier comparison go first. finishCompare writes a set only when its
    // total is not 0, so an old ULDMIN.LST or ULDDEF.LST would otherwise pass for a new one.
    PelFileDelete(fileInLang("ULDIFF.LST").c_str());
    PelFileDelete(fileInLang("ULDMIN.LST").c_str());
    PelFileDelete(fileInLang("ULDDEF.LST").c_str());
    r.minimalSet.clear();
    r.normalSet.clear();
    try {
        // The sets are given room up front, so that a lack of memory shows before the first file
        // has been read. They may still grow beyond this.
        r.minimalSet.reserve(4 * 1024);
        r.normalSet.reserve(1024 * 1024);
    } catch (...) {
        error(PELUPDATE_ERROR_INTERNAL);
        compareFailed();
        return;
    }
    r.minimalTotal = r.normalTotal = 0;
    r.listBuffer.clear();
    r.listDone = 0;
    r.listLineNo = 0;
    r.listEof = false;
    r.examine = Run::Examine{};
    const std::string list = fileInLang("ULDATA.LST");
    closeFdVar(r.listFd);
    r.listFd = openRunFileRead(list);
    if (r.listFd < 0) {
        // A missing list is not an error yet. The first time, or while TEMP.TMP shows an
        // unfinished download, the list is fetched again at once; otherwise the run fails with
        // FILE_OPEN.
        const bool unfinished = PelFileExists(fileInLang("TEMP.TMP").c_str());
        if (!r.listOpenFailedOnce || unfinished) {
            r.listOpenFailedOnce = true;
            retryAt(State::DownloadList, true);
            setState(State::End);
            return;
        }
        error(PELUPDATE_ERROR_FILE_OPEN, list);
        compareFailed();
        return;
    }
    const int64_t size = fdSize(r.listFd);
    // An unknown size counts as 0. It serves only as the total for the progress display, and the
    // comparison itself reads until the end of the file.
    r.listSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    message(PELUPDATE_MSG_TOTAL, static_cast<uint32_t>(r.listSize));
    setState(State::Compare);
}

// Next line of ULDATA.LST into line (without its line end); false at the end of the list.
// A line longer than a list line may be is returned cut, and fails the parser.
bool nextListLine(std::string& line, bool& readError) {
    Run& r = gRun;
    readError = false;
    for (;;) {
        const size_t lf = r.listBuffer.find('\n');
        if (lf != std::string::npos) {
            line.assign(r.listBuffer, 0, lf);
            r.listBuffer.erase(0, lf + 1);
            // listDone counts the bytes taken from the list, the LF included, so that progress can
            // be set against listSize.
            r.listDone += lf + 1;
            return true;
        }
        if (r.listBuffer.size() > kListLineMax + 2) {
            line = r.listBuffer;
            r.listDone += r.listBuffer.size();
            r.listBuffer.clear();
            // Skip the rest of the overlong line.
            return true;
        }
        if (r.listEof) {
            if (r.listBuffer.empty()) return false;
            line.swap(r.listBuffer);
            r.listBuffer.clear();
            r.listDone += line.size();
            return true;
        }
        char buf[kListChunk];
        const int64_t n = ::read(r.listFd, buf, sizeof buf);
        if (n < 0) {
            readError = true;
            return false;
        }
        if (n == 0) r.listEof = true;
        r.listBuffer.append(buf, static_cast<size_t>(n));
    }
}

// Examines the current file within the byte budget; true when it has been examined fully.
bool examineFile(uint64_t& budget) {
    Run& r = gRun;
    Run::Examine& x = r.examine;
    std::vector<uint8_t>& buf = examineBuffer();
    while (x.fd >= 0 && !x.readFailed) {
        if (budget == 0) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, budget));
        const int64_t n = ::read(x.fd, buf.data(), want);
        if (n < 0) {
            // A short read leaves the CRC of what was read.
            x.readFailed = true;
            break;
        }
        if (n == 0) break;
        x.crc = PelCrc32(x.crc, buf.data(), static_cast<size_t>(n));
        x.read += static_cast<uint64_t>(n);
        budget -= std::min<uint64_t>(budget, static_cast<uint64_t>(n));
    }
    return true;
}

// The examined file is read: compare, report, and add its line to a set.
void concludeFile() {
    Run& r = gRun;
    Run::Examine& x = r.examine;
    PelUpdateEntry local{};
    copyText(local.name, sizeof local.name, x.entry.name);
    copyText(local.localPath, sizeof local.localPath, x.entry.localPath);
    // The reported size is capped at 32 bits, but the comparison below uses the full count, so a
    // file of more than 4 GiB cannot match by its low bits.
    local.size = static_cast<uint32_t>(std::min<uint64_t>(x.read, 0xFFFFFFFFu));
    local.crc = x.fd >= 0 ? x.crc : 0;
    // The bytes read must equal the file's present size. A failed read, or a length that changed
    // during the reading, makes the file count as different.
    const bool complete =
        x.fd >= 0 && !x.readFailed && static_cast<int64_t>(x.read) == fdSize(x.fd);
    closeFdVar(x.fd);
    // A missing file never matches, even one listed with size 0 and CRC 0, because complete needs
    // an open descriptor.
    const bool matches = complete && x.read == x.entry.size && local.crc == x.entry.crc;
    message(PELUPDATE_MSG_PROJECT_OPTION, 1, 0, x.entry.localPath, nullptr, &x.entry, &local);
    // By answering 1 the application can have a matching file fetched all the same.
    const bool forced =
        message(PELUPDATE_MSG_COMPARE, 0, 0, nullptr, nullptr, &x.entry, &local) == 1;
    if (!matches || forced) {
        // The totals count what has to be downloaded: the compressed size if the entry is flagged
        // so and has one, otherwise the plain size.
        const uint64_t size = (x.entry.flags & PELUPDATE_FLAG_COMPRESSED) && x.entry.compressedSize
                                  ? x.entry.compressedSize
                                  : x.entry.size;
        std::string& set = (x.entry.flags & PELUPDATE_FLAG_MINIMAL) ? r.minimalSet : r.normalSet;
        (x.entry.flags & PELUPDATE_FLAG_MINIMAL ? r.minimalTotal : r.normalTotal) += size;
        // The list's own line is passed on as it was read and not rebuilt from the parsed fields.
        // The CRs were stripped before, so each line ends in exactly one CR LF.
        set += x.raw;
        set += "\r\n";
    }
    x.active = false;
}

bool writeSet(const char* name, const std::string& text) {
    const std::string path = fileInLang(name);
    const int fd = openRunFile(path, true);
    if (fd < 0) {
        error(PELUPDATE_ERROR_FILE_OPEN, path);
        return false;
    }
    const bool ok = writeAllFd(fd, text.data(), text.size());
    closeFd(fd);
    if (!ok) {
        // If space is short, diskSpaceCheck has already stopped or cancelled the run, and an error
        // message would only add a second cause. The error is reported only when there was room
        // enough.
        if (!diskSpaceCheck(text.size(), true)) error(PELUPDATE_ERROR_FILE_OPEN, path);
        return false;
    }
    return true;
}

// Decides how the run goes on after a full comparison. If there is a minimal set, it is uploaded
// alone, and the normal set waits in ULDDEF.LST with its size in DEFSIZE for stepContinue. If
// there is only a normal set, that is uploaded. If neither has a size, the downloaded list becomes
// UPDATE.LST and the run ends.
void finishCompare() {
    Run& r = gRun;
    closeFdVar(r.listFd);
    const bool minimal = r.minimalTotal != 0;
    // Recorded before the sets are written, and read again by extractionOutcome. There a value of
    // 1 ends the run after the minimal set instead of comparing again.
    writeContinueFlag("MUST_CONTINUE", minimal);
    if (r.minimalTotal && !writeSet("ULDMIN.LST", r.minimalSet)) return compareFailed();
    if (r.normalTotal && !writeSet("ULDDEF.LST", r.normalSet)) return compareFailed();
    if (r.normalTotal) iniWriteNumber("DOWNLOAD", "DEFSIZE", r.normalTotal);
    // Swapping with an empty string gives the memory back; clear would keep the reserved space for
    // the rest of the run.
    std::string().swap(r.minimalSet);
    std::string().swap(r.normalSet);
    if (minimal || r.normalTotal) {
        const std::string chosen = fileInLang(minimal ? "ULDMIN.LST" : "ULDDEF.LST");
        const std::string diff = fileInLang("ULDIFF.LST");
        if (!PelFileRename(chosen.c_str(), diff.c_str())) {
            error(PELUPDATE_ERROR_FILE_RENAME, chosen, diff);
            return compareFailed();
        }
        enter(State::UploadDiff);
        return;
    }
    if (iniReadNumber("INIT", "MUST_CONTINUE") == 0) {
        const std::string data = fileInLang("ULDATA.LST");
        const std::string last = fileInLang("UPDATE.LST");
        PelFileDelete(last.c_str());
        if (!PelFileRename(data.c_str(), last.c_str()))
            error(PELUPDATE_ERROR_FILE_RENAME, data, last);
    }
    // round is above 0 only after a packet has been extracted and checked, so a first comparison
    // without differences gives NOTHING_TO_UPDATE.
    r.result = r.round > 0 ? PELUPDATE_RESULT_UPDATED : PELUPDATE_RESULT_NOTHING_TO_UPDATE;
    goEnd(true);
}

int stepCompare() {
    Run& r = gRun;
    if (r.cancel) {
        compareFailed();
        return PELUPDATE_STEP_AGAIN;
    }
    uint64_t budget = kSliceBytes;
    uint64_t lines = 0;
    // Only compared files count towards the line limit; empty and excluded lines do not. A large
    // file uses up the byte budget instead and is continued in the next step.
    while (lines < kSliceLines && budget > 0) {
        if (r.examine.active) {
            if (!examineFile(budget)) break;
            concludeFile();
            ++lines;
            continue;
        }
        std::string line;
        bool readError = false;
        if (!nextListLine(line, readError)) {
            if (readError) {
                error(PELUPDATE_ERROR_FILE_OPEN, fileInLang("ULDATA.LST"));
                compareFailed();
                return PELUPDATE_STEP_AGAIN;
            }
            message(PELUPDATE_MSG_COMPARE_PROGRESS, static_cast<uint32_t>(r.listDone));
            finishCompare();
            return PELUPDATE_STEP_AGAIN;
        }
        ++r.listLineNo;
        ListLine parsed;
        const ListParse p = parseListLine(line, parsed);
        if (p == ListParse::Empty) continue;
        if (p == ListParse::Invalid) {
            // Going on would report success with a file never compared.
            std::string where = "line " + std::to_string(r.listLineNo);
            if (const auto oversize = listLineOversize(line)) {
                where += ": " + *oversize;
                log(PEL_LOG_ERROR, "update: ULDATA.LST " + where);
            }
            error(PELUPDATE_ERROR_CHECK_FILES, fileInLang("ULDATA.LST"), where);
            compareFailed();
            return PELUPDATE_STEP_AGAIN;
        }
        // An excluded file is neither compared nor put into a set, so it is not asked for from the
        // server.
        if (excluded(parsed.name)) continue;
        Run::Examine& x = r.examine;
        x = Run::Examine{};
        x.active = true;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        x.raw = line;
        x.line = parsed;
        fillEntry(parsed, x.entry);
        if (refusedAsRunFile(x.entry)) {
            compareFailed();
            return PELUPDATE_STEP_AGAIN;
        }
        reportOption(x.entry);
        // fd stays -1 if the name gives no local path or the file cannot be opened. concludeFile
        // then finds no match, and the file goes into a set.
        if (x.entry.localPath[0]) {
            if (auto parts = relativeParts(x.entry.name)) x.fd = openInputBelow(r.workDir, *parts);
        }
    }
    message(PELUPDATE_MSG_COMPARE_PROGRESS, static_cast<uint32_t>(r.listDone));
    return PELUPDATE_STEP_AGAIN;
}

// ---- packet check after the download -----------------------------------------------------------

int stepVerifyPacket() {
    Run& r = gRun;
    if (r.cancel) {
        closeFdVar(r.verifyFd);
        r.stage.reset();
        message(PELUPDATE_MSG_STEP_FAILED, 0);
        goEnd(false);
        return PELUPDATE_STEP_AGAIN;
    }
    std::vector<uint8_t>& buf = examineBuffer();
    const uint64_t until = now() + kLaterSliceMs;
    for (;;) {
        const int64_t n = ::read(r.verifyFd, buf.data(), buf.size());
        if (n < 0) break;
        if (n == 0) {
            closeFdVar(r.verifyFd);
            if (r.verifyCrc == r.verifyExpected) {
                iniWriteNumber("DOWNLOAD", "CHECKSUM", 0);
                enter(State::Install);
                return PELUPDATE_STEP_AGAIN;
            }
            break;
        }
        r.verifyCrc = PelCrc32(r.verifyCrc, buf.data(), static_cast<size_t>(n));
        if (now() >= until) return PELUPDATE_STEP_AGAIN;
    }
    closeFdVar(r.verifyFd);
    r.stage.reset();
    // A damaged packet is fetched once more from its start before the run gives up.
    iniWriteNumber("DOWNLOAD", "CHECKSUM", 0);
    iniWriteNumber("DOWNLOAD", "ADDRESS", 0);
    PelFileDelete(fileInWork("UPDATE.PCK").c_str());
    if (!r.packetRefetched) {
        r.packetRefetched = true;
        log(PEL_LOG_WARNING, "update: the packet does not match its checksum; fetching it again");
        enter(State::DownloadPacket);
        return PELUPDATE_STEP_AGAIN;
    }
    error(PELUPDATE_ERROR_FILELOAD_DATAERROR, fileInWork("UPDATE.PCK"));
    message(PELUPDATE_MSG_STEP_FAILED, 0);
    r.result = 0;
    goEnd(true);
    return PELUPDATE_STEP_AGAIN;
}

// ---- the steps ---------------------------------------------------------------------------------

State stateOfStep(const std::string& name) {
    for (State s : {State::DownloadList, State::CreateDiff, State::UploadDiff,
                    State::DownloadPacket, State::Install}) {
        if (name == stepName(s)) return s;
    }
    return State::Start;
}

void takeRealLanguage() {
    const std::string dir = iniRead("INIT", "REAL_LANG");
    // The value comes from a file and becomes part of paths, so it must pass the same check as the
    // caller's folder in updateStart. Otherwise the folder from the parameters stays.
    if (!dir.empty() && validLanguageDir(dir)) gRun.languageDir = dir;
}

// Loads the record and decides where the run begins. CONTINUE set to 1 leads to State::Continue;
// otherwise the recorded step is entered directly, or the list download if there is none.
int stepStart() {
    Run& r = gRun;
    r.result = 0;
    r.retryPending = false;
    // A retry that is not immediate waits 15 seconds by the run's clock.
    r.waitMs = 15000;
    r.extractRetries = 0;
    const std::string iniPath = fileInWork("UPDATE.INI");
    PelFileCreateDirs(r.workDir.c_str());
    if (!PelFileExists(iniPath.c_str())) {
        // An empty record reads as START: it needs no flush, and exists at once.
        closeFd(openRunFile(iniPath, true));
    }
    if (r.ini) PelIniRelease(r.ini);
    r.ini = PelIniLoad(iniPath.c_str());
    if (!r.ini) {
        log(PEL_LOG_ERROR, "update: " + iniPath + " cannot be read");
        goEnd(false);
        return PELUPDATE_STEP_AGAIN;
    }
    if (iniReadNumber("INIT", "CONTINUE") == 1) {
        takeRealLanguage();
        r.continuing = true;
        writeStep("START");
        // writeContinueFlag stores the policy next to each flag. Reading it back lets a continued
        // run treat a lack of disk space as the earlier one would have.
        r.policy = static_cast<int>(iniReadNumber("INIT", "CLEAN"));
        setState(State::Continue);
        return PELUPDATE_STEP_AGAIN;
    }
    const State at = stateOfStep(iniRead("CURRENT", "STEP"));
    if (at == State::Start) {
        enter(State::DownloadList);
    } else {
        takeRealLanguage();
        enter(at);
    }
    return PELUPDATE_STEP_AGAIN;
}

int stepContinue() {
    Run& r = gRun;
    if (!PelFileExists(fileInLang("UPDATE.LST").c_str())) {
        writeContinueFlag("CONTINUE", false);
        enter(State::DownloadList);
        return PELUPDATE_STEP_AGAIN;
    }
    PelFileDelete(fileInLang("ULDIFF.LST").c_str());
    if (iniReadNumber("DOWNLOAD", "DEFSIZE") == 0) {
        writeContinueFlag("CONTINUE", false);
        if (r.result == 0) {
            // continuing is set by stepStart when the record held CONTINUE. Such a run ends as
            // updated, although it had nothing left to fetch itself.
            if (r.continuing) {
                r.result = PELUPDATE_RESULT_UPDATED;
                phase(PELUPDATE_PHASE_EXTRACTING, static_cast<uint32_t>(r.round));
            } else {
                r.result = PELUPDATE_RESULT_NOTHING_TO_UPDATE;
            }
        }
        goEnd(true);
        return PELUPDATE_STEP_AGAIN;
    }
    const std::string def = fileInLang("ULDDEF.LST");
    const std::string diff = fileInLang("ULDIFF.LST");
    if (!PelFileExists(def.c_str())) {
        writeContinueFlag("CONTINUE", false);
        enter(State::DownloadList);
        return PELUPDATE_STEP_AGAIN;
    }
    if (!PelFileRename(def.c_str(), diff.c_str())) {
        error(PELUPDATE_ERROR_FILE_RENAME, def, diff);
        writeContinueFlag("CONTINUE", false);
        enter(State::DownloadList);
        return PELUPDATE_STEP_AGAIN;
    }
    writeContinueFlag("CONTINUE", false);
    enter(State::UploadDiff);
    return PELUPDATE_STEP_AGAIN;
}

int stepDownloadList() {
    Run& r = gRun;
    // The first call opens the session and the later ones only look at r.step->done.
    // stepUploadDiff and stepDownloadPacket follow the same pattern, with gEntered telling the two
    // kinds of call apart.
    if (!gEntered) {
        gEntered = true;
        if (r.cancel) {
            goEnd(false);
            return PELUPDATE_STEP_AGAIN;
        }
        message(PELUPDATE_MSG_LIST_DOWNLOAD, 1);
        r.progress = 0;
        openListSession();
        return PELUPDATE_STEP_AGAIN;
    }
    if (!r.step->done) return PELUPDATE_STEP_AGAIN;
    if (r.step->ok && !r.cancel) {
        enter(State::CreateDiff);
        return PELUPDATE_STEP_AGAIN;
    }
    if (!r.cancel && !r.step->errorReported) {
        // A failed write is first held against the free space. If the disk-space policy acted, it
        // decides how the run goes on, and no transfer error is reported on top.
        const bool acted =
            r.step->jobError == PELTRANSFER_ERROR_WRITE && diskSpaceCheck(r.step->listSize, true);
        if (!acted) reportTransferError(r.step->jobError);
    }
    goEnd(true);
    return PELUPDATE_STEP_AGAIN;
}

int stepUploadDiff() {
    Run& r = gRun;
    if (!gEntered) {
        gEntered = true;
        if (r.cancel) {
            message(PELUPDATE_MSG_STEP_FAILED, 0);
            goEnd(false);
            return PELUPDATE_STEP_AGAIN;
        }
        phase(PELUPDATE_PHASE_UPLOADING, static_cast<uint32_t>(r.round));
        r.progress = 0;
        openUploadSession();
        return PELUPDATE_STEP_AGAIN;
    }
    if (!r.step->done) return PELUPDATE_STEP_AGAIN;
    if (r.step->ok && !r.cancel) {
        // The CRC ties the packet to this difference list; stepDownloadPacket compares it before
        // it fetches or resumes. ADDRESS goes back to 0 because a new list means a new packet.
        iniWriteNumber("DIFFLIST", "CRC", r.step->diffCrc);
        iniWriteNumber("DOWNLOAD", "ADDRESS", 0);
        enter(State::DownloadPacket);
        return PELUPDATE_STEP_AGAIN;
    }
    if (!r.cancel) {
        // An answer of size 0 is reported, and then the run begins again with the list after the
        // wait. Other failures set the record to START and end the run without a retry.
        if (r.step->jobError == PELTRANSFER_ERROR_ZERO_FILE) {
            error(PELUPDATE_ERROR_FILELOAD_ZERO_FILE, fileInLang("ULDIFF.LST"));
            retryAt(State::DownloadList, false);
        } else {
            if (r.step->questionFailed) error(PELUPDATE_ERROR_OSTERO_PACKET_CREATE);
            reportTransferError(r.step->jobError);
            writeStep("START");
        }
    }
    message(PELUPDATE_MSG_STEP_FAILED, 0);
    goEnd(false);
    return PELUPDATE_STEP_AGAIN;
}

int stepDownloadPacket() {
    Run& r = gRun;
    if (!gEntered) {
        gEntered = true;
        uint32_t crc = 0;
        if (r.cancel) {
            message(PELUPDATE_MSG_STEP_FAILED, 0);
            goEnd(false);
            return PELUPDATE_STEP_AGAIN;
        }
        if (!fileCrc(fileInLang("ULDIFF.LST"), crc) || crc != iniReadNumber("DIFFLIST", "CRC")) {
            // The packet belongs to another difference list: start over after the wait.
            retryAt(State::DownloadList, false);
            message(PELUPDATE_MSG_STEP_FAILED, 0);
            goEnd(false);
            return PELUPDATE_STEP_AGAIN;
        }
        uint64_t limit = 0;
        if (!packetLimitOf(fileInLang("ULDIFF.LST"), limit)) {
            retryAt(State::DownloadList, false);
            message(PELUPDATE_MSG_STEP_FAILED, 0);
            goEnd(false);
            return PELUPDATE_STEP_AGAIN;
        }
        phase(PELUPDATE_PHASE_PREPARE_PACKET, static_cast<uint32_t>(r.round));
        r.progress = 0;
        openPacketSession(crc);
        // Read when the server's answer arrives, long after this.
        r.step->packetLimit = limit;
        return PELUPDATE_STEP_AGAIN;
    }
    if (!r.step->done) return PELUPDATE_STEP_AGAIN;
    if (r.step->ok && !r.cancel) {
        closeFdVar(r.verifyFd);
        r.verifyFd = openRunFileRead(fileInWork("UPDATE.PCK"));
        r.verifyCrc = 0;
        r.verifyExpected = r.step->packetChecksum;
        if (r.stage && r.verifyFd >= 0) {
            // The writer summed the bytes it wrote in order; only the rest is read again.
            uint32_t crc = 0;
            uint64_t bytes = 0;
            r.stage->crcSoFar(crc, bytes);
            if (::lseek(r.verifyFd, static_cast<off_t>(bytes), SEEK_SET) ==
                static_cast<off_t>(bytes))
                r.verifyCrc = crc;
            else
                ::lseek(r.verifyFd, 0, SEEK_SET);
        }
        setState(State::VerifyPacket);
        return PELUPDATE_STEP_AGAIN;
    }
    r.stage.reset();
    if (!r.cancel && !r.step->diskStop && r.stopCode == 0) {
        if (r.step->sizeZero) {
            retryAt(State::DownloadList, false);
        } else if (r.step->sizeTooLarge) {
            // No retry: the same server would announce the same size again.
            log(PEL_LOG_ERROR,
                "update: the server announces a packet of " + std::to_string(r.step->packetSize) +
                    " bytes; the files asked for fit in " + std::to_string(r.step->packetLimit));
            writeStep("START");
            error(PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD, fileInWork("UPDATE.PCK"));
        } else if (r.step->checksumChanged) {
            // A different packet than the one being resumed: no retry; the next run starts it anew.
        } else {
            if (r.step->sizeFailed) {
                writeStep("START");
                error(PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD);
            } else if (r.step->checksumFailed) {
                writeStep("START");
                error(PELUPDATE_ERROR_CANT_GET_CHECKSUMM);
            }
            retryAt(State::DownloadPacket, false);
        }
    }
    message(PELUPDATE_MSG_STEP_FAILED, 0);
    goEnd(false);
    return PELUPDATE_STEP_AGAIN;
}

// ---- extraction and the check of what it wrote -------------------------------------------------

void releaseExtraction() {
    Run& r = gRun;
    r.packetSource.reset();
    r.packetItems.clear();
    r.diff.clear();
    r.diffIndex.clear();
    closeFdVar(r.checkFd);
}

void extractionOutcome();

// Only notes the failure. The next stepExtract sees extractDone and calls extractionOutcome, so a
// caller has nothing to do but return.
void failExtraction(int code, const std::string& text1 = std::string(),
                    const std::string& text2 = std::string()) {
    Run& r = gRun;
    log(PEL_LOG_INFO, std::string("update: extraction failed with ") + PelUpdateErrorToText(code) +
                          (text1.empty() ? "" : " " + text1));
    r.extractError = code;
    r.extractText1 = text1;
    r.extractText2 = text2;
    r.extractDone = true;
}

int stepInstall() {
    Run& r = gRun;
    if (r.cancel) r.stage.reset();
    // The entries staged during the download are taken once the workers are through.
    if (r.stage && !r.stage->extractionDone()) return PELUPDATE_STEP_AGAIN;
    phase(PELUPDATE_PHASE_EXTRACTING, static_cast<uint32_t>(r.round));
    message(PELUPDATE_MSG_INSTALL, PELUPDATE_INSTALL_STARTS);
    releaseExtraction();
    r.extractError = 0;
    r.extractDone = false;
    r.extractPos = 0;
    r.extractedFiles = 0;
    r.checkPos = 0;
    r.checking = false;
    r.firstSlice = true;
    setState(State::Extract);

    const std::string diffPath = fileInLang("ULDIFF.LST");
    // Line by line: the table holds the parsed lines only, never the file's text.
    std::string refused;
    bool tooMany = false;
    const bool read = forEachLine(diffPath, [&](std::string_view text) {
        DiffEntry d;
        const ListParse p = parseListLine(text, d.line);
        if (p == ListParse::Empty) return true;
        if (p == ListParse::Invalid) return false;
        if (r.diff.size() >= kMaxDiffEntries) {
            tooMany = true;
            return false;
        }
        PelUpdateEntry e;
        fillEntry(d.line, e);
        reportOption(e);
        d.flags = e.flags;
        if (auto parts = relativeParts(e.name); parts && isRunFile(*parts)) {
            refused = e.name;
            return false;
        }
        r.diffIndex.emplace(matchKey(e.name), r.diff.size());
        r.diff.push_back(std::move(d));
        return true;
    });
    if (!read) {
        if (tooMany)
            log(PEL_LOG_ERROR, "update: " + diffPath + " holds more than " +
                                   std::to_string(kMaxDiffEntries) + " files");
        if (!refused.empty())
            log(PEL_LOG_ERROR, "update: the difference list names \"" + refused +
                                   "\", a name of the update's own files");
        failExtraction(PELUPDATE_ERROR_INSTALL_FILES, refused.empty() ? diffPath : refused);
        return PELUPDATE_STEP_AGAIN;
    }

    r.packetSource = fileSource(fileInWork("UPDATE.PCK"));
    std::optional<std::vector<ArchiveItem>> items;
    if (r.packetSource) items = readArchiveDirectory(*r.packetSource);
    if (!items) {
        failExtraction(PELUPDATE_ERROR_ARCHIVE_OPEN, fileInWork("UPDATE.PCK"));
        return PELUPDATE_STEP_AGAIN;
    }
    if (items->empty()) {
        failExtraction(PELUPDATE_ERROR_ARCHIVE_EMPTY, fileInWork("UPDATE.PCK"));
        return PELUPDATE_STEP_AGAIN;
    }
    r.packetItems = std::move(*items);
    message(PELUPDATE_MSG_TOTAL, static_cast<uint32_t>(r.packetItems.size()));
    return PELUPDATE_STEP_AGAIN;
}

// One archive entry; false when the extraction must stop.
bool extractOne() {
    Run& r = gRun;
    const ArchiveItem& item = r.packetItems[r.extractPos];
    auto found = r.diffIndex.find(matchKey(item.name));
    // The first entry of a name wins; a repeated one would only redo the work.
    if (found != r.diffIndex.end() && !r.diff[found->second].extracted) {
        DiffEntry& d = r.diff[found->second];
        PelUpdateEntry e;
        entryOf(d, e);
        if (message(PELUPDATE_MSG_INSTALL_FILE, 0, 0, e.localPath, nullptr, &e) != 0) {
            failExtraction(PELUPDATE_ERROR_INSTALL_FILES, e.name);
            return false;
        }
        const auto parts = relativeParts(e.name);
        std::string why = "the name leaves the working folder";
        if (parts && r.stage && r.stage->usable()) {
            // A staged file of exactly the listed size and CRC only needs its name.
            const std::string staged =
                r.stage->stagedFor(r.extractPos, StageTarget{*parts, e.size, e.crc});
            const int moved =
                staged.empty()
                    ? -1
                    : commitStagedBelow(r.workDir, *parts, r.stage->stageDirFd(), staged, &why);
            if (moved == 0) {
                log(PEL_LOG_WARNING, std::string("update: ") + e.name + ": " + why);
                failExtraction(PELUPDATE_ERROR_ARCHIVE_ENTRY, e.name, e.localPath);
                return false;
            }
            if (moved == 1) {
                d.extracted = true;
                ++r.extractedFiles;
                ++r.extractPos;
                message(PELUPDATE_MSG_INSTALL_PROGRESS, r.extractedFiles);
                return true;
            }
        }
        OutputBelow out;
        bool ok = parts && out.open(r.workDir, *parts, &why);
        if (ok) {
            // The list's size bounds what an entry may write; the old file is replaced only
            // by content of the listed size and CRC.
            FileSink sink(out.fd());
            uint64_t size = 0;
            uint32_t crc = 0;
            ok = extractArchiveItem(
                *r.packetSource, item,
                [&](const uint8_t* p, size_t n) {
                    size += n;
                    crc = PelCrc32(crc, p, n);
                    return sink.put(p, n);
                },
                e.size);
            ok = sink.flush() && ok;
            if (!ok) {
                why = "the entry cannot be extracted";
            } else if (size != e.size || crc != e.crc) {
                // Not what the list states: the file does not match, as the check would find.
                out.abandon();
                log(PEL_LOG_WARNING, std::string("update: ") + e.name +
                                         ": the entry does not hold the listed size and CRC");
                failExtraction(PELUPDATE_ERROR_CHECK_FILES, e.name, e.localPath);
                return false;
            } else if (!out.commit(&why)) {
                ok = false;
            }
        }
        if (!ok) {
            out.abandon();
            log(PEL_LOG_WARNING, std::string("update: ") + e.name + ": " + why);
            failExtraction(PELUPDATE_ERROR_ARCHIVE_ENTRY, e.name, e.localPath);
            return false;
        }
        d.extracted = true;
        ++r.extractedFiles;
    }
    ++r.extractPos;
    message(PELUPDATE_MSG_INSTALL_PROGRESS, r.extractedFiles);
    return true;
}

// Checks one file of the difference list against its size and CRC within the slice; true when
// the file is done (matching or not).
bool checkOne(uint64_t until) {
    Run& r = gRun;
    PelUpdateEntry e;
    entryOf(r.diff[r.checkPos], e);
    // A file is opened only if none is open and nothing has been read. Otherwise this call
    // continues where the last slice stopped, with descriptor, CRC and count still in gRun.
    if (r.checkFd < 0 && r.checkRead == 0) {
        r.checkCrc = 0;
        const auto parts = relativeParts(e.name);
        r.checkFd = parts ? openInputBelow(r.workDir, *parts) : -1;
        if (r.checkFd < 0) {
            failExtraction(PELUPDATE_ERROR_CHECK_FILES, e.name, e.localPath);
            return true;
        }
    }
    std::vector<uint8_t>& buf = examineBuffer();
    for (;;) {
        const int64_t n = ::read(r.checkFd, buf.data(), buf.size());
        if (n < 0) {
            closeFdVar(r.checkFd);
            r.checkRead = 0;
            failExtraction(PELUPDATE_ERROR_CHECK_FILES, e.name, e.localPath);
            return true;
        }
        if (n == 0) break;
        r.checkCrc = PelCrc32(r.checkCrc, buf.data(), static_cast<size_t>(n));
        r.checkRead += static_cast<uint64_t>(n);
        // A file longer than the list says can no longer match, so the rest of it need not be
        // read.
        if (r.checkRead > e.size) break;
        // The slice is over but the file is not: the descriptor stays open, and checkRead above 0
        // marks the file as begun.
        if (now() >= until) return false;
    }
    closeFdVar(r.checkFd);
    const bool ok = r.checkRead == e.size && r.checkCrc == e.crc;
    r.checkRead = 0;
    if (!ok) failExtraction(PELUPDATE_ERROR_CHECK_FILES, e.name, e.localPath);
    return true;
}

// Works in two passes over several calls: first the packet's entries are written, then each file
// of the difference list is checked. When both are through, or after a failure, extractDone is
// set, and the following call passes to extractionOutcome.
int stepExtract() {
    Run& r = gRun;
    if (r.cancel) {
        releaseExtraction();
        goEnd(false);
        return PELUPDATE_STEP_AGAIN;
    }
    if (r.extractDone) {
        extractionOutcome();
        return PELUPDATE_STEP_AGAIN;
    }
    const uint64_t until = now() + (r.firstSlice ? kFirstSliceMs : kLaterSliceMs);
    r.firstSlice = false;
    while (!r.checking) {
        if (r.extractPos >= r.packetItems.size()) {
            message(PELUPDATE_MSG_INSTALL, PELUPDATE_INSTALL_ENDED);
            r.checking = true;
            break;
        }
        if (!extractOne()) {
            message(PELUPDATE_MSG_INSTALL, PELUPDATE_INSTALL_ENDED);
            return PELUPDATE_STEP_AGAIN;
        }
        // The clock is looked at after an entry and not before, so each call gets at least one
        // entry done, however short the budget.
        if (now() >= until) return PELUPDATE_STEP_AGAIN;
    }
    // What was written must now match the list, also after a run of the minimal set.
    while (r.checkPos < r.diff.size()) {
        if (!checkOne(until)) return PELUPDATE_STEP_AGAIN;
        if (r.extractDone) return PELUPDATE_STEP_AGAIN;
        ++r.checkPos;
        if (now() >= until && r.checkPos < r.diff.size()) return PELUPDATE_STEP_AGAIN;
    }
    // Reached only after each file has passed, with extractError still 0, which extractionOutcome
    // takes as success.
    r.extractDone = true;
    return PELUPDATE_STEP_AGAIN;
}

void extractionOutcome() {
    Run& r = gRun;
    releaseExtraction();
    // What was staged and not taken goes with the staging folder.
    r.stage.reset();
    if (r.extractError == 0) {
        if (iniReadNumber("INIT", "MUST_CONTINUE") == 1) {
            writeContinueFlag("CONTINUE", true);
            r.result = PELUPDATE_RESULT_MINIMAL_SET;
            goEnd(true);
            return;
        }
        ++r.round;
        r.result = PELUPDATE_RESULT_UPDATED;
        if (r.round < kMaxRounds) {
            setState(State::ReCheck);
            return;
        }
        const std::string data = fileInLang("ULDATA.LST");
        const std::string last = fileInLang("UPDATE.LST");
        PelFileDelete(last.c_str());
        if (!PelFileRename(data.c_str(), last.c_str()))
            error(PELUPDATE_ERROR_FILE_RENAME, data, last);
        writeContinueFlag("CONTINUE", true);
        r.result = PELUPDATE_RESULT_STILL_DIFFERENT;
        error(PELUPDATE_ERROR_INSTALL_FILES);
        goEnd(true);
        return;
    }
    r.result = 0;
    if (r.extractError == PELUPDATE_ERROR_CHECK_FILES) {
        // The files do not hold what the list says: never a success.
        error(PELUPDATE_ERROR_CHECK_FILES, r.extractText1, r.extractText2);
        goEnd(true);
        return;
    }
    const bool packetUnusable = r.extractError == PELUPDATE_ERROR_ARCHIVE_OPEN ||
                                r.extractError == PELUPDATE_ERROR_ARCHIVE_EMPTY;
    if (packetUnusable) {
        // This packet can never be extracted: it goes, and the run's record points at a step
        // that fetches a new one, also when the run ends before the retry gets there.
        PelFileDelete(fileInWork("UPDATE.PCK").c_str());
    }
    if (r.extractError != PELUPDATE_ERROR_ARCHIVE_ENTRY && r.extractRetries < kMaxExtractRetries) {
        writeStep(packetUnusable ? "START" : "INSTALL_PACKET");
        ++r.extractRetries;
        setState(State::ReCheck);
        return;
    }
    if (r.extractError == PELUPDATE_ERROR_ARCHIVE_ENTRY && applyPolicy(false)) {
        if (r.stopCode) r.result = 4;
    }
    writeStep("START");
    error(r.extractError, r.extractText1, r.extractText2);
    setState(State::End);
}

// ---- end, waits and stops ----------------------------------------------------------------------

int stepEnd() {
    Run& r = gRun;
    if (r.stopCode) {
        // The stop code becomes the new policy, so repeated shortages get stricter. From policy 0
        // a shortage with the packet stops with code 2, the next one under policy 2 stops with
        // code 1, and one under policy 1 cancels the run.
        r.policy = r.stopCode;
        setState(State::Stopped);
        return r.stopCode == 1 ? PELUPDATE_STEP_STOPPED_LISTS : PELUPDATE_STEP_STOPPED_PACKET;
    }
    // A cancelled run must not wait and try again, whatever the failed step has noted before.
    if (r.cancel) r.retryPending = false;
    if (!r.retryPending && r.result != 4) {
        phase(PELUPDATE_PHASE_FINISHED, static_cast<uint32_t>(r.result));
        // Must come before the release below, since writeContinueFlag does nothing without an open
        // record.
        writeContinueFlag("MUST_CONTINUE", false);
        if (r.ini) PelIniRelease(r.ini);
        r.ini = nullptr;
        setState(State::Idle);
        return PELUPDATE_STEP_FINISHED;
    }
    r.retryPending = false;
    if (r.immediate) {
        r.immediate = false;
        enter(r.resume);
    } else {
        // The wait passes through Countdown to Resume, which enters r.resume. An immediate retry
        // skips these states and enters it here.
        setState(State::Wait);
    }
    return PELUPDATE_STEP_AGAIN;
}

int stepWait() {
    Run& r = gRun;
    phase(PELUPDATE_PHASE_WAITING, r.waitMs / 1000);
    r.waitStart = now();
    r.progress = 0;
    setState(State::Countdown);
    return PELUPDATE_STEP_AGAIN;
}

// The end of the wait depends on the clock, not on how often the caller steps. Until then each
// step reports the whole seconds passed: 3500 ms after the start it reports 3. A cancel ends the
// wait at the next step.
int stepCountdown() {
    Run& r = gRun;
    if (r.cancel) {
        setState(State::End);
        return PELUPDATE_STEP_AGAIN;
    }
    const uint64_t t = now();
    if (t >= r.waitStart + r.waitMs) {
        setState(State::Resume);
        return PELUPDATE_STEP_AGAIN;
    }
    message(PELUPDATE_MSG_INSTALL, PELUPDATE_INSTALL_WAITING,
            static_cast<uint32_t>((t - r.waitStart) / 1000));
    return PELUPDATE_STEP_AGAIN;
}

// The first step after a stop, taken when the caller decides to go on. Code 2 returns to the step
// noted by applyPolicy, and code 1 starts over with the list. Clearing stopCode keeps the next
// stepEnd from stopping again for the same cause.
int stepStopped() {
    Run& r = gRun;
    const int code = r.stopCode;
    r.stopCode = 0;
    r.result = PELUPDATE_RESULT_UPDATED;
    enter(code == 2 ? r.stoppedStep : State::DownloadList);
    return PELUPDATE_STEP_AGAIN;
}

int dispatch() {
    Run& r = gRun;
    switch (r.state) {
        case State::Idle:
            return PELUPDATE_STEP_FINISHED;
        case State::Start:
            return stepStart();
        case State::Continue:
            return stepContinue();
        case State::DownloadList:
            return stepDownloadList();
        case State::CreateDiff:
            // CreateDiff and ReCheck do the same comparison and differ only in the phase shown to
            // the application.
            phase(PELUPDATE_PHASE_COMPARING, static_cast<uint32_t>(r.round));
            beginCompare();
            return PELUPDATE_STEP_AGAIN;
        case State::ReCheck:
            phase(PELUPDATE_PHASE_RECHECKING, static_cast<uint32_t>(r.round));
            beginCompare();
            return PELUPDATE_STEP_AGAIN;
        case State::Compare:
            return stepCompare();
        case State::UploadDiff:
            return stepUploadDiff();
        case State::DownloadPacket:
            return stepDownloadPacket();
        case State::VerifyPacket:
            return stepVerifyPacket();
        case State::Install:
            return stepInstall();
        case State::Extract:
            return stepExtract();
        case State::End:
            return stepEnd();
        case State::Wait:
            return stepWait();
        case State::Countdown:
            return stepCountdown();
        case State::Resume:
            phase(PELUPDATE_PHASE_RESUMING, static_cast<uint32_t>(r.round));
            enter(r.resume);
            return PELUPDATE_STEP_AGAIN;
        case State::Stopped:
            return stepStopped();
    }
    return PELUPDATE_STEP_FINISHED;
}

void releaseRun() {
    Run& r = gRun;
    closeFdVar(r.listFd);
    closeFdVar(r.examine.fd);
    closeFdVar(r.verifyFd);
    releaseExtraction();
    r.stage.reset();
    // A run that was killed while staging left its folder; it goes at the end of the next.
    if (!r.workDir.empty()) PacketStage::removeLeftovers(r.workDir);
    if (r.step) r.step->attached = false;
    r.step.reset();
    if (r.ini) PelIniRelease(r.ini);
    r.ini = nullptr;
    PelUpdateExclusionsRelease(r.excluded);
    r.excluded = nullptr;
}

}  // namespace

// ---- shared with the session jobs -------------------------------------------------------------

std::unordered_map<std::string, StageTarget> stageTargets() {
    std::unordered_map<std::string, StageTarget> targets;
    size_t lines = 0;
    const bool read = forEachLine(fileInLang("ULDIFF.LST"), [&](std::string_view text) {
        ListLine line;
        const ListParse p = parseListLine(text, line);
        if (p == ListParse::Empty) return true;
        if (p == ListParse::Invalid || ++lines > kMaxDiffEntries) return false;
        PelUpdateEntry e;
        fillEntry(line, e);
        auto parts = relativeParts(e.name);
        // The extraction after the download refuses such a list; nothing is staged for it.
        if (parts && isRunFile(*parts)) return false;
        if (parts) targets.emplace(matchKey(e.name), StageTarget{std::move(*parts), e.size, e.crc});
        return true;
    });
    if (!read) targets.clear();
    return targets;
}

Run& run() { return gRun; }

// The waits and time slices of the run read the time here, so one replaced clock governs them all.
uint64_t now() { return gClock ? gClock(gClockUser) : nowMs(); }

const char* stateName(State s) {
    switch (s) {
        case State::Idle:
            return "idle";
        case State::Start:
            return "START";
        case State::Continue:
            return "CONTINUE";
        case State::DownloadList:
            return "DOWNLOAD_UPDATELIST";
        case State::CreateDiff:
            return "CREATE_DIFFLIST";
        case State::Compare:
            return "comparing";
        case State::UploadDiff:
            return "UPLOAD_DIFFLIST";
        case State::DownloadPacket:
            return "DOWNLOAD_PACKET";
        case State::VerifyPacket:
            return "checking the packet";
        case State::Install:
            return "INSTALL_PACKET";
        case State::Extract:
            return "extracting";
        case State::ReCheck:
            return "RE-CHECK";
        case State::End:
            return "END";
        case State::Wait:
            return "WAIT";
        case State::Countdown:
            return "COUNTDOWN";
        case State::Resume:
            return "RESUME";
        case State::Stopped:
            return "STOPPED";
    }
    return "?";
}

// Returns the application's answer, or 0 when no run is active or there is no callback. That is
// the neutral answer: COMPARE forces a file only on 1, and INSTALL_FILE stops only on other values
// than 0. The message and the entries it points to are valid only during the call.
int message(int code, uint32_t value, uint32_t value2, const char* text1, const char* text2,
            const PelUpdateEntry* entry, const PelUpdateEntry* local, uint32_t value3) {
    Run& r = gRun;
    if (!r.active || !r.params.messageCb) return 0;
    PelUpdateMsg m{};
    m.value = value;
    m.value2 = value2;
    m.value3 = value3;
    // The callback gets empty texts instead of null pointers.
    m.text1 = text1 ? text1 : "";
    m.text2 = text2 ? text2 : "";
    m.entry = entry;
    m.local = local;
    m.user = r.params.user;
    m.user2 = r.params.user2;
    CallbackScope scope;
    return r.params.messageCb(code, &m);
}

void phase(int p, uint32_t value2) {
    message(PELUPDATE_MSG_STATE, static_cast<uint32_t>(p), value2);
}

void error(int code, const std::string& text1, const std::string& text2) {
    log(PEL_LOG_WARNING, std::string("update: error ") + PelUpdateErrorToText(code) +
                             (text1.empty() ? "" : " " + text1) +
                             (text2.empty() ? "" : " " + text2));
    message(PELUPDATE_MSG_ERROR, static_cast<uint32_t>(code), 0, text1.c_str(), text2.c_str());
}

void reportTransferError(int jobError) {
    int code = 0;
    switch (jobError) {
        case PELTRANSFER_ERROR_INTERNAL:
            code = PELUPDATE_ERROR_INTERNAL;
            break;
        case PELTRANSFER_ERROR_LOST:
            code = PELUPDATE_ERROR_HARDWARE;
            break;
        case PELTRANSFER_ERROR_REFUSED:
        case PELTRANSFER_ERROR_SHORT_ANSWER:
        case PELTRANSFER_ERROR_EMPTY_BLOCK:
            code = PELUPDATE_ERROR_FILELOAD_DATAERROR;
            break;
        case PELTRANSFER_ERROR_NO_ANSWER:
            code = PELUPDATE_ERROR_FILELOAD_NO_ANSWER;
            break;
        case PELTRANSFER_ERROR_ZERO_FILE:
            code = PELUPDATE_ERROR_FILELOAD_ZERO_FILE;
            break;
        case PELTRANSFER_ERROR_WRITE:
        case PELTRANSFER_ERROR_LOCAL_FILE:
            code = PELUPDATE_ERROR_FILELOAD_FILEERROR;
            break;
        // Codes without a counterpart, such as NONE, CANCELLED and OFFSET, are not reported to the
        // application.
        default:
            return;
    }
    error(code);
}

std::string langFolder() {
    const std::string& l = gRun.languageDir;
    // workDir already ends in '/', which updateStart sees to: "/srv/app/" with "DE" gives
    // "/srv/app/DE/". An empty folder or "." means the working folder itself.
    return l == "." || l.empty() ? gRun.workDir : gRun.workDir + l + "/";
}
std::string fileInLang(const char* name) { return langFolder() + name; }
std::string fileInWork(const char* name) { return gRun.workDir + name; }

// Each change is saved at once, so the file on disk is up to date whenever the run is interrupted.
// Without a loaded record nothing is written and the result is false.
bool iniWrite(const char* section, const char* key, const std::string& value) {
    Run& r = gRun;
    if (!r.ini) return false;
    if (!PelIniWrite(r.ini, section, key, value.c_str(), PEL_INI_TEXT)) return false;
    return saveIni();
}

bool iniWriteNumber(const char* section, const char* key, uint64_t value) {
    return iniWrite(section, key, numberText(value));
}

std::string iniRead(const char* section, const char* key) {
    char buf[512] = {0};
    if (!gRun.ini || !PelIniRead(gRun.ini, section, key, buf, sizeof buf, PEL_INI_TEXT)) return {};
    return buf;
}

// A missing, empty or non-numeric value reads as 0, so an absent flag is off and an absent size
// means nothing is left.
uint64_t iniReadNumber(const char* section, const char* key) {
    uint64_t v = 0;
    return parseNumber(iniRead(section, key), v) ? v : 0;
}

// Changes the flag and the policy together and saves them in one go, where two calls of iniWrite
// would write the file twice.
void writeContinueFlag(const char* key, bool on) {
    Run& r = gRun;
    if (!r.ini) return;
    PelIniWrite(r.ini, "INIT", key, on ? "1" : "0", PEL_INI_TEXT);
    PelIniWrite(r.ini, "INIT", "CLEAN", numberText(static_cast<uint64_t>(r.policy)).c_str(),
                PEL_INI_TEXT);
    saveIni();
}

// Turns a lack of space into a stop or a cancel and returns true to say that it acted. It changes
// no state: the calling step still has to bring the run to End, where stepEnd looks at stopCode
// and cancel.
bool applyPolicy(bool lists) {
    Run& r = gRun;
    switch (r.policy) {
        case 0:
            r.stopCode = lists ? 1 : 2;
            break;
        case 2:
            r.stopCode = 1;
            break;
        default:
            // A stop before may have left result 1 behind; a run given up for lack of space
            // must never finish as updated.
            r.cancel = true;
            r.result = 0;
            log(PEL_LOG_WARNING, "update: not enough disk space; the run is cancelled");
            return true;
    }
    // The step to go on with when the caller steps again after the stop.
    State s = r.state;
    // The tables of a stopped extraction are released, so it has to begin again at Install, and a
    // broken-off comparison at CreateDiff. Other states without a name go back to the list.
    if (s == State::Extract || s == State::Install)
        s = State::Install;
    else if (s == State::Compare)
        s = State::CreateDiff;
    else if (!isNamedStep(s))
        s = State::DownloadList;
    r.stoppedStep = s;
    log(PEL_LOG_WARNING,
        "update: stopped for lack of disk space (stop code " + std::to_string(r.stopCode) + ")");
    return true;
}

// Returns false when there is room enough, which tells the caller to report its own error. If the
// free space cannot be determined, the negative value is treated like a shortage.
bool diskSpaceCheck(uint64_t needed, bool lists) {
    Run& r = gRun;
    const int64_t free =
        gFreeSpaceHook ? gFreeSpaceHook(r.workDir) : PelDiskFreeSpace(r.workDir.c_str());
    if (free >= 0 && static_cast<uint64_t>(free) >= needed) return false;
    return applyPolicy(lists);
}

// Reads the whole file in one call, without a slice, and writes crc only on success. It uses the
// shared buffer, so what another check left there is overwritten.
bool fileCrc(const std::string& path, uint32_t& crc) {
    const int fd = openRunFileRead(path);
    if (fd < 0) return false;
    std::vector<uint8_t>& buf = examineBuffer();
    uint32_t c = 0;
    for (;;) {
        const int64_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            closeFd(fd);
            return false;
        }
        if (n == 0) break;
        c = PelCrc32(c, buf.data(), static_cast<size_t>(n));
    }
    closeFd(fd);
    crc = c;
    return true;
}

void setUpdateFreeSpaceHook(std::function<int64_t(const std::string&)> hook) {
    gFreeSpaceHook = std::move(hook);
}

}  // namespace pel::upd

namespace pel {
void setUpdateFreeSpaceHook(std::function<int64_t(const std::string& path)> hook) {
    upd::setUpdateFreeSpaceHook(std::move(hook));
}
}  // namespace pel

// ---- the library's entry points -----------------------------------------------------------------

struct PelUpdateExclusions {
    std::vector<std::string> extensions;  // upper case, without the dot
};

namespace pel::upd {
namespace {
bool excluded(const std::string& name) {
    const PelUpdateExclusions* x = gRun.excluded;
    if (!x || x->extensions.empty()) return false;
    // The dot must lie behind the last slash of either kind: "a/b.Txt" gives "TXT", while
    // "v1.2/readme" has no extension and is never excluded. A name that ends in a dot gives an
    // empty text, which the list does not contain.
    const size_t slash = name.find_last_of("\\/");
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return std::find(x->extensions.begin(), x->extensions.end(), ext) != x->extensions.end();
}
}  // namespace
}  // namespace pel::upd

namespace pel::upd {
namespace {
// A step that threw cannot go on from where it stopped. The run ends as failed with the
// internal error, through END so that the application gets its phase 9 as always, and the
// next run starts afresh rather than repeating what failed. When even that throws, or the
// run was ending anyway, it stops without further messages.
int abandonRun() {
    Run& r = gRun;
    if (r.state != State::End && r.state != State::Idle) {
        // Writing the record and calling the application can throw as well, so this runs under a
        // guard of its own; if it fails, the code below releases the run without messages.
        const bool ended = pel::guard("PelUpdateStep", false, [&r] {
            r.stopCode = 0;
            r.retryPending = false;
            r.result = PELUPDATE_RESULT_FAILED;
            // Must come before cancel is set, because writeStep records nothing for a cancelled
            // run, and the next run would repeat the step that failed.
            writeStep("START");
            r.cancel = true;
            error(PELUPDATE_ERROR_INTERNAL);
            setState(State::End);
            return true;
        });
        if (ended) return PELUPDATE_STEP_AGAIN;
    }
    // Also reached if the exception came from State::End itself; sending the run there again could
    // repeat it without end.
    releaseRun();
    r.active = false;
    r.state = State::Idle;
    return PELUPDATE_STEP_FINISHED;
}
}  // namespace
}  // namespace pel::upd

using namespace pel::upd;

extern "C" {

// Gives the constant's name for log lines. An unknown code gives an empty text and not null, so
// callers can append it directly.
const char* PelUpdateErrorToText(int e) {
    switch (e) {
        case 1:
            return "PELUPDATE_ERROR_COMMUNICATION_HANDLE";
        case 2:
            return "PELUPDATE_ERROR_CANT_CONNECT_OSTERO";
        case 3:
            return "PELUPDATE_ERROR_FILE_DOWNLOAD";
        case 4:
            return "PELUPDATE_ERROR_CHECK_FILES";
        case 5:
            return "PELUPDATE_ERROR_EXTRACT_FILES";
        case 7:
            return "PELUPDATE_ERROR_LANGUAGE_NOT_UPDATEABLE";
        case 8:
            return "PELUPDATE_ERROR_INSTALL_FILES";
        case 9:
            return "PELUPDATE_ERROR_CANT_CONNECT_PORTAL";
        case 10:
            return "PELUPDATE_ERROR_FILE_OPEN";
        case 11:
            return "PELUPDATE_ERROR_CANT_UPLOAD_DIFFLIST";
        case 12:
            return "PELUPDATE_ERROR_OSTERO_PACKET_CREATE";
        case 13:
            return "PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD";
        case 14:
            return "PELUPDATE_ERROR_CANT_GET_CHECKSUMM";
        case 15:
            return "PELUPDATE_ERROR_INTERNAL";
        case 16:
            return "PELUPDATE_ERROR_FILELOAD_NO_ANSWER";
        case 17:
            return "PELUPDATE_ERROR_FILELOAD_ZERO_FILE";
        case 18:
            return "PELUPDATE_ERROR_FILELOAD_DATAERROR";
        case 19:
            return "PELUPDATE_ERROR_FILELOAD_FILEERROR";
        case 20:
            return "PELUPDATE_ERROR_HARDWARE";
        case 21:
            return "PELUPDATE_ERROR_FILE_RENAME";
        case 22:
            return "PELUPDATE_ERROR_ACCESS";
        case 23:
            return "PELUPDATE_ERROR_ARCHIVE_OPEN";
        case 24:
            return "PELUPDATE_ERROR_ARCHIVE_EMPTY";
        case 25:
            return "PELUPDATE_ERROR_ARCHIVE_ENTRY";
        default:
            return "";
    }
}

static PelUpdateExclusions* exclusionsCreate(const char* extensions) {
    auto* x = new (std::nothrow) PelUpdateExclusions();
    if (!x || !extensions) return x;
    std::string all = extensions;
    size_t start = 0;
    // Cuts at commas and trims each piece: " .tmp, log,," gives "TMP" and "LOG", and the empty
    // pieces are dropped. After the last piece start is size() + 1, which ends the loop.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string ext = all.substr(start, comma - start);
        start = comma + 1;
        while (!ext.empty() && (ext.front() == ' ' || ext.front() == '.')) ext.erase(0, 1);
        while (!ext.empty() && ext.back() == ' ') ext.pop_back();
        // Letters are folded to upper case here just as in excluded, which compares the finished
        // extensions exactly.
        for (char& c : ext) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (!ext.empty()) x->extensions.push_back(ext);
    }
    return x;
}

PelUpdateExclusions* PelUpdateExclusionsCreate(const char* extensions) {
    return pel::guard("PelUpdateExclusionsCreate", static_cast<PelUpdateExclusions*>(nullptr),
                      [extensions] { return exclusionsCreate(extensions); });
}

void PelUpdateExclusionsRelease(PelUpdateExclusions* list) { delete list; }

void PelUpdateParamsClear(PelUpdateParams* params) {
    if (params) std::memset(params, 0, sizeof *params);
}

static int updateStart(const PelUpdateParams* params) {
    // The texts sit in arrays of fixed size; strnlen keeps the copy inside the array even if a
    // text fills it without a terminating zero.
    const std::string work(params->workDir, strnlen(params->workDir, sizeof params->workDir));
    const std::string language(params->language,
                               strnlen(params->language, sizeof params->language));
    std::string dir(params->languageDir, strnlen(params->languageDir, sizeof params->languageDir));
    if (dir.empty()) dir = language;
    // Checked before anything is released, so a refused start leaves the present run and the
    // caller's exclusion list as they were.
    if (work.empty() || !pel::validLanguageDir(dir)) return 0;

    // The old run must be released before it is overwritten, since the assignment would only drop
    // its descriptors and its open record.
    releaseRun();
    gRun = Run{};
    Run& r = gRun;
    r.params = *params;
    r.excluded = params->excluded;
    r.workDir = pel::nativePath(work.c_str());
    // fileInWork and langFolder simply append to workDir and rely on this final slash.
    if (r.workDir.back() != '/') r.workDir += '/';
    r.language = language;
    r.languageDir = dir;
    // Set before the first message, since message stays silent while no run is active.
    r.active = true;
    gEntered = false;
    phase(PELUPDATE_PHASE_STARTED, 0);
    message(PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS, 0);
    setState(State::Start);
    return 1;
}

int PelUpdateStart(const PelUpdateParams* params) {
    if (pel::inCallback() || !params || !params->messageCb) return 0;
    return pel::guard("PelUpdateStart", 0, [params] { return updateStart(params); });
}

int PelUpdateStep(void) {
    if (pel::inCallback()) return PEL_ERR_IN_CALLBACK;
    if (!gRun.active) return PELUPDATE_STEP_FINISHED;
    // dispatch does the work, and abandonRun is what ends the run if a step throws. Calls from
    // inside a callback are turned away above, because a handler would then run within another
    // one.
    return pel::guard("PelUpdateStep", PELUPDATE_STEP_FINISHED, dispatch, abandonRun);
}

// Only sets a mark, so it may also be called from a callback. The next handler that looks at it
// ends the run, and the caller must go on stepping until FINISHED.
void PelUpdateCancel(void) {
    if (gRun.active) gRun.cancel = true;
}

// Drops the run at once, without a closing message to the application. The recorded step is not
// changed, so a later start can resume there.
int PelUpdateEnd(void) {
    if (pel::inCallback()) return 1;
    releaseRun();
    gRun.active = false;
    gRun.state = State::Idle;
    return 1;
}

// Lets the application override what finishCompare recorded; extractionOutcome reads the flag
// after a successful extraction. Only the value 1 sets it. It needs an active run whose record is
// loaded, which is the case after the first step.
int PelUpdateSetMustContinue(int flag) {
    if (!gRun.active || !gRun.ini) return 0;
    return pel::guard("PelUpdateSetMustContinue", 0, [flag] {
        writeContinueFlag("MUST_CONTINUE", flag == 1);
        return 1;
    });
}

int PelUpdateSystemInit(void) {
    releaseRun();
    // The clock and the free-space hook are not part of Run, so they outlast this reset.
    gRun = Run{};
    return PEL_OK;
}

void PelUpdateSystemExit(void) {
    releaseRun();
    gRun = Run{};
}

// A null clock brings back nowMs. A change during a run shifts the waits already begun, because
// waitStart was taken from the earlier clock.
void PelUpdateSetClock(PelUpdateClockCB clock, void* user) {
    gClock = clock;
    gClockUser = user;
}

}  // extern "C"
