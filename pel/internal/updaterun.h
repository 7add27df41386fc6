// The update run: the library-wide record of the one run a process may have, shared by the
// state machine (pelupda2.cpp) and the jobs of its server sessions (pelupdsession.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pel/internal/update.h"
#include "pel/pel.h"

namespace pel::upd {

class PacketStage;

enum class State {
    Idle,
    Start,
    Continue,
    DownloadList,
    CreateDiff,
    Compare,
    UploadDiff,
    DownloadPacket,
    VerifyPacket,
    Install,
    Extract,
    ReCheck,
    End,
    Wait,
    Countdown,
    Resume,
    Stopped,
};
const char* stateName(State s);

// What a step's session reports back to the state machine. The session's job may outlive the
// run (PelUpdateEnd while it logs out), so it holds this record, never the run itself.
struct StepShared {
    bool attached = true;  // false once the run that opened the session has ended
    bool jobStarted = false;
    bool done = false;  // the job finished, or the session ended without running it
    bool ok = false;
    int jobError = 0;  // PELTRANSFER_ERROR_... (5 also: the diff list is unreadable)
    // Step details.
    bool questionFailed = false;        // 161/2 answered with a failure or not at all
    bool sizeFailed = false;            // 161/3 failed
    bool checksumFailed = false;        // 161/5 failed
    bool sizeZero = false;              // the server announced a packet of size 0
    bool sizeTooLarge = false;          // ... or one larger than the listed files can make
    uint64_t packetLimit = UINT64_MAX;  // the most the packet may hold, from the diff list
    bool checksumChanged = false;       // the packet differs from the one being resumed
    bool diskStop = false;              // a write failed for lack of disk space
    bool errorReported = false;         // the step reported its error itself
    uint32_t listSize = 0;              // announced size of UPDATE.LST
    uint32_t diffCrc = 0;               // CRC-32 of the uploaded ULDIFF.LST
    uint32_t packetChecksum = 0;
    uint32_t packetSize = 0;
};

// One entry of the difference list, ready for extraction and the check after it. Only the
// parsed line is kept (about 100 bytes and the name twice, with its key in the index); the
// PelUpdateEntry record and the path parts are made again when needed.
struct DiffEntry {
    ListLine line;
    uint32_t flags = 0;  // the line's flags, and PELUPDATE_FLAG_REPORTED once reported
    bool extracted = false;
};
// At most this many lines in a difference list: with the index, well under 512 bytes each for
// the longest names, so the table stays below 512 MiB whatever a list holds.
constexpr size_t kMaxDiffEntries = 1000000;

struct Run {
    bool active = false;
    PelUpdateParams params{};
    PelUpdateExclusions* excluded = nullptr;
    std::string workDir;  // ends with "/"
    std::string language;
    std::string languageDir;
    PelIni* ini = nullptr;

    State state = State::Idle;
    int result = 0;
    int round = 0;
    int extractRetries = 0;
    State resume = State::Idle;
    bool retryPending = false;
    bool immediate = false;
    int stopCode = 0;
    int policy = 0;
    bool cancel = false;
    bool stepFailed = false;
    uint32_t waitMs = 15000;
    uint64_t progress = 0;
    bool continuing = false;
    bool listOpenFailedOnce = false;
    uint64_t waitStart = 0;
    State stoppedStep = State::DownloadList;  // resumed after a stop with stop code 2

    // A step's session.
    std::shared_ptr<StepShared> step;
    bool sessionOpen = false;

    // Comparison.
    int listFd = -1;
    uint64_t listSize = 0;
    uint64_t listDone = 0;
    std::string listBuffer;  // read but not yet processed
    uint64_t listLineNo = 0;
    bool listEof = false;
    std::string minimalSet, normalSet;
    uint64_t minimalTotal = 0, normalTotal = 0;
    struct Examine {
        bool active = false;
        ListLine line;
        std::string raw;
        PelUpdateEntry entry{};
        int fd = -1;
        uint64_t read = 0;
        uint32_t crc = 0;
        bool readFailed = false;
    } examine;

    // The packet while it arrives, and its staged entries until the extraction is over.
    std::shared_ptr<PacketStage> stage;

    // Packet check after the download.
    int verifyFd = -1;
    uint64_t verifyDone = 0;
    uint32_t verifyCrc = 0;
    uint32_t verifyExpected = 0;
    bool packetRefetched = false;

    // Extraction and the check of what it wrote.
    PelArchive* archive = nullptr;
    std::unique_ptr<ByteSource> packetSource;
    std::vector<ArchiveItem> packetItems;
    std::vector<DiffEntry> diff;
    std::unordered_map<std::string, size_t> diffIndex;
    size_t extractPos = 0;
    uint32_t extractedFiles = 0;
    uint64_t sliceEnd = 0;
    bool firstSlice = true;
    int extractError = 0;
    std::string extractText1, extractText2;
    bool extractDone = false;
    bool checking = false;
    size_t checkPos = 0;
    int checkFd = -1;
    uint64_t checkRead = 0;
    uint32_t checkCrc = 0;
};

Run& run();
uint64_t now();

// Sends an update message to the application (inside a callback scope).
int message(int code, uint32_t value, uint32_t value2 = 0, const char* text1 = nullptr,
            const char* text2 = nullptr, const PelUpdateEntry* entry = nullptr,
            const PelUpdateEntry* local = nullptr, uint32_t value3 = 0);
void phase(int phase, uint32_t value2);
void error(int code, const std::string& text1 = std::string(),
           const std::string& text2 = std::string());
// The transfer-error mapping: a failed transfer job as update error (none for 0, 10, 13).
void reportTransferError(int jobError);

// Paths of the run's files (local, "/" separators).
std::string langFolder();  // workDir + L + "/"
std::string fileInLang(const char* name);
std::string fileInWork(const char* name);

// [section] key = value in UPDATE.INI, saved at once; false when it cannot be written.
bool iniWrite(const char* section, const char* key, const std::string& value);
bool iniWriteNumber(const char* section, const char* key, uint64_t value);
std::string iniRead(const char* section, const char* key);
uint64_t iniReadNumber(const char* section, const char* key);
// CONTINUE or MUST_CONTINUE, always together with CLEAN.
void writeContinueFlag(const char* key, bool on);

// The disk-space policy after a failed write of `needed` bytes; true when it acted (a stop
// code was set or the run was cancelled). lists: the write was of a list.
bool diskSpaceCheck(uint64_t needed, bool lists);
// The policy alone (extraction error 25 applies it without asking the disk).
bool applyPolicy(bool lists);

// CRC-32 of a whole file; false when it cannot be read.
bool fileCrc(const std::string& path, uint32_t& crc);

// Opens a step's session whose job runs the step's work. false when no session was created.
bool openListSession();
bool openUploadSession();
bool openPacketSession(uint32_t diffCrc);

}  // namespace pel::upd
