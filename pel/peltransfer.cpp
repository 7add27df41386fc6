// Transfer jobs: file download through TEMP.TMP, upload in blocks, range fetch.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pel/internal/bytes.h"
#include "pel/internal/comm.h"
#include "pel/internal/guard.h"
#include "pel/internal/support.h"

namespace {

// Runs a file download, a file upload or a range fetch as a job that PelTransferStep moves
// forward. The create functions only fill a PelTransfer; the first step opens its channels, and
// later steps collect finished requests and send new ones. Answers come in through onAnswer, which
// checks them, stores block data and returns a verdict, while the steps read the outcome from
// Chan::result. A download announces its file and then shares the block loop with the range fetch.
// A job is done only when its channels are gone, because their callbacks hold a pointer to it.
enum class Kind { Download, Upload, Range };
// A download goes Open, Announce, Blocks; an upload Open, UploadBlocks, EndMarker; a range fetch
// Open, Blocks. Each of them leaves through Closing, WaitGone and Done, also after an error or a
// cancel.
enum class Phase { Open, Announce, Blocks, UploadBlocks, EndMarker, Closing, WaitGone, Done };

// One channel with at most one request in flight. A send that succeeds sets busy, and only collect
// clears it, once result has left PENDING. offset and length describe the last range request, and
// onBlock holds the answer against them.
struct Chan {
    PelCommObject* obj = nullptr;
    volatile int result = PELCOMM_RESULT_DONE;
    bool busy = false;
    uint32_t offset = 0;
    uint32_t length = 0;
};

}  // namespace

struct PelTransfer {
    Kind kind = Kind::Range;
    Phase phase = Phase::Open;
    PelTransferParams p{};
    int error = PELTRANSFER_ERROR_NONE;
    std::vector<Chan> chans;
    // download
    std::string remote, local, temp;
    int tempHandle = -1;
    // range target
    uint32_t start = 0;
    uint32_t length = 0;
    int fileHandle = -1;
    uint8_t* buffer = nullptr;
    size_t bufferSize = 0;
    PelRangeDataCB handler = nullptr;
    void* handlerUser = nullptr;
    pel::DirectLend lend;  // memory for each block the handler sees
    // next and end are 64 bits wide so that a range may end at the 4 GiB mark: start 0xFFFFFF00
    // with length 0x100 gives end 0x100000000. In 32 bits that would be 0, and the block loop
    // would ask for nothing.
    uint64_t next = 0;
    uint64_t end = 0;
    std::deque<std::pair<uint32_t, uint32_t>> retry;  // parts of short answers to ask again
    // Counts stored bytes in a download or range fetch. In an upload it counts bytes handed to
    // send, and is also the file position of the next block.
    uint64_t bytes = 0;
    // upload
    int upHandle = -1;
    int64_t upSize = 0;
};

namespace {

const char* phaseName(Phase p) {
    switch (p) {
        case Phase::Open:
            return "open";
        case Phase::Announce:
            return "announce";
        case Phase::Blocks:
            return "blocks";
        case Phase::UploadBlocks:
            return "upload blocks";
        case Phase::EndMarker:
            return "end marker";
        case Phase::Closing:
            return "closing";
        case Phase::WaitGone:
            return "wait for channels";
        case Phase::Done:
            return "done";
    }
    return "?";
}

// Every phase change goes through here so that a log shows the job's course.
void setPhase(PelTransfer* t, Phase p) {
    if (t->phase == p) return;
    pel::log(PEL_LOG_DEBUG,
             std::string("transfer: ") + phaseName(t->phase) + " -> " + phaseName(p));
    t->phase = p;
}

// The first error stays. What follows it, such as the failed request of a rejected frame, is a
// consequence and must not hide the cause.
void fail(PelTransfer* t, int error) {
    if (t->error == PELTRANSFER_ERROR_NONE) t->error = error;
}

// Matters only for requests that ended without a more exact error. If onAnswer has rejected a
// frame, it has already called fail, and the code from here is dropped.
int mapResult(int result) {
    switch (result) {
        case PELCOMM_RESULT_FAILED:
            return PELTRANSFER_ERROR_REFUSED;
        case PELCOMM_RESULT_LOST:
            return PELTRANSFER_ERROR_LOST;
        default:
            return PELTRANSFER_ERROR_NO_ANSWER;
    }
}

int send(PelTransfer* t, Chan& c, uint32_t code, const void* data, uint32_t len) {
    PelRequest r{};
    r.kind = PELCOMM_REQ_FRAMED;
    r.payload = data;
    r.length = len;
    r.repetitions = t->p.repetitions;
    r.timeout = t->p.timeout;
    r.result = &c.result;
    r.code = code;
    r.channel = t->p.channel;
    int rc = pel::commSend(c.obj, r);
    // A refused request must not mark the channel busy, or collect could wait for a result that
    // nobody will write.
    if (rc == PEL_OK) c.busy = true;
    return rc;
}

// One target takes the block, looked for in this order: handler, buffer, file. What the handler
// returns is used as the error code, so it has to return PELTRANSFER_ERROR_NONE for the job to go
// on.
int writeBlock(PelTransfer* t, uint32_t offset, const uint8_t* data, uint32_t len) {
    if (t->handler) {
        pel::CallbackScope scope;
        return t->handler(t->handlerUser, offset, data, len);
    }
    if (t->buffer || t->fileHandle < 0) {
        // The buffer begins at the range's start, not at offset 0: with start 1000, a block at
        // offset 1500 goes to index 500. This branch also refuses a block when there is neither a
        // buffer nor a file.
        const uint64_t at = static_cast<uint64_t>(offset) - t->start;
        if (!t->buffer || at + len > t->bufferSize) return PELTRANSFER_ERROR_REFUSED;
        std::memcpy(t->buffer + at, data, len);
        return PELTRANSFER_ERROR_NONE;
    }
    if (PelFileSeek(t->fileHandle, offset, PEL_SEEK_SET) != offset) return PELTRANSFER_ERROR_OFFSET;
    if (PelFileWrite(t->fileHandle, data, len) != len) return PELTRANSFER_ERROR_WRITE;
    return PELTRANSFER_ERROR_NONE;
}

// Only the block that was asked for on the channel is taken; a short one leaves the rest to be
// asked again. `write`: the data still have to go where the transfer puts them.
int takeBlock(PelTransfer* t, Chan& c, uint32_t offset, const uint8_t* data, uint32_t len,
              bool write) {
    if (offset != c.offset || len > c.length) {
        fail(t, PELTRANSFER_ERROR_REFUSED);
        return PELCOMM_VERDICT_REJECT;
    }
    if (write) {
        const int e = writeBlock(t, offset, data, len);
        if (e != PELTRANSFER_ERROR_NONE) {
            fail(t, e);
            return PELCOMM_VERDICT_REJECT;
        }
    }
    t->bytes += len;
    if (len < c.length) t->retry.emplace_back(offset + len, c.length - len);
    return PELCOMM_VERDICT_ACCEPT;
}

int onBlock(PelTransfer* t, Chan& c, const PelFrameInfo& f) {
    pel::ByteReader r(f.payload, f.length);
    uint32_t offset = 0, len = 0;
    uint16_t len16 = 0;
    r.u32(offset);
    if (f.code == PELMSG_RANGE) {
        r.u32(len);
    } else {
        r.u16(len16);
        len = len16;
    }
    const uint8_t* data = nullptr;
    if (!r.ok()) {
        fail(t, PELTRANSFER_ERROR_SHORT_ANSWER);
        return PELCOMM_VERDICT_REJECT;
    }
    if (len == 0) {
        fail(t, PELTRANSFER_ERROR_EMPTY_BLOCK);
        return PELCOMM_VERDICT_REJECT;
    }
    if (!r.view(data, len)) {
        fail(t, PELTRANSFER_ERROR_SHORT_ANSWER);
        return PELCOMM_VERDICT_REJECT;
    }
    return takeBlock(t, c, offset, data, len, true);
}

// A block whose data the connection received straight into the buffer or lent memory.
int onDirectBlock(PelTransfer* t, size_t index, uint32_t offset, const uint8_t* data,
                  uint32_t len) {
    if (t->phase != Phase::Blocks || len == 0) {
        fail(t, PELTRANSFER_ERROR_REFUSED);
        return PELCOMM_VERDICT_REJECT;
    }
    // In the buffer the data are in place already; a handler still gets them.
    return takeBlock(t, t->chans[index], offset, data, len, t->handler != nullptr);
}

// Blocks of a range fetched into memory need no copy, unless someone else sees them first.
bool receivesDirect(const PelTransfer* t) {
    return t->kind == Kind::Range && !t->p.extraHandler &&
           (t->handler ? static_cast<bool>(t->lend) : t->buffer != nullptr);
}

int onAnswer(PelTransfer* t, size_t index, const PelFrameInfo& f) {
    // The caller's handler sees each frame first. Only NOT_MINE passes the frame on to the job;
    // another verdict is returned as it is, without setting an error here.
    if (t->p.extraHandler) {
        int v;
        {
            pel::CallbackScope scope;
            v = t->p.extraHandler(t->p.extraUser, &f);
        }
        if (v != PELCOMM_VERDICT_NOT_MINE) return v;
    }
    Chan& c = t->chans[index];
    if (t->phase == Phase::Announce && f.code == PELMSG_FILE_ANNOUNCE) {
        pel::ByteReader r(f.payload, f.length);
        uint32_t size = 0;
        if (!r.u32(size)) {
            fail(t, PELTRANSFER_ERROR_SHORT_ANSWER);
            return PELCOMM_VERDICT_REJECT;
        }
        // The announced size becomes the end of the block loop. A size of 0 is accepted as an
        // answer and turned into ZERO_FILE by the Announce phase.
        t->end = size;
        return PELCOMM_VERDICT_ACCEPT;
    }
    if (t->phase == Phase::Blocks && (f.code == PELMSG_RANGE || f.code == PELMSG_RANGE_SHORT))
        return onBlock(t, c, f);
    if ((t->phase == Phase::UploadBlocks || t->phase == Phase::EndMarker) &&
        (f.code == PELMSG_UPLOAD || f.code == PELMSG_UPLOAD_LARGE)) {
        pel::ByteReader r(f.payload, f.length);
        uint16_t status = 0;
        if (!r.u16(status)) {
            fail(t, PELTRANSFER_ERROR_SHORT_ANSWER);
            return PELCOMM_VERDICT_REJECT;
        }
        if (status != 1) {
            fail(t, PELTRANSFER_ERROR_REFUSED);
            return PELCOMM_VERDICT_REJECT;
        }
        return PELCOMM_VERDICT_ACCEPT;
    }
    // A frame whose code does not fit the present phase ends up here and fails the job.
    fail(t, PELTRANSFER_ERROR_REFUSED);
    return PELCOMM_VERDICT_REJECT;
}

// Collects a finished request; false while it is still pending.
bool collect(PelTransfer* t, Chan& c) {
    if (!c.busy) return true;
    if (c.result == PELCOMM_RESULT_PENDING) return false;
    c.busy = false;
    if (c.obj) c.obj->direct = pel::DirectTarget{};
    if (c.result != PELCOMM_RESULT_DONE) fail(t, mapResult(c.result));
    return true;
}

bool openChannels(PelTransfer* t) {
    const uint32_t n = std::max<uint32_t>(1, t->p.parallel);
    t->chans.resize(n);
    uint32_t sendSize = 64 + static_cast<uint32_t>(PEL_FRAME_OVERHEAD);
    if (t->kind == Kind::Upload) sendSize += t->p.blockSize;
    if (t->kind == Kind::Download) sendSize += static_cast<uint32_t>(t->remote.size());
    for (uint32_t i = 0; i < n; ++i) {
        const size_t index = i;
        if (!pel::commOpenChannel(
                t->p.connection, sendSize, t->p.blockSize,
                [t, index](PelCommObject*, const PelFrameInfo& f) { return onAnswer(t, index, f); },
                &t->chans[i].obj))
            return false;
        if (receivesDirect(t)) {
            t->chans[i].obj->directAnswer = [t, index](PelCommObject*, uint32_t offset,
                                                       const uint8_t* data, uint32_t len) {
                return onDirectBlock(t, index, offset, data, len);
            };
            if (t->handler) t->chans[i].obj->directLend = t->lend;
        }
    }
    return true;
}

void stepBlocks(PelTransfer* t) {
    bool busy = false;
    for (Chan& c : t->chans) {
        collect(t, c);
        if (t->error) break;
        if (c.busy) {
            busy = true;
            continue;
        }
        uint32_t off, len;
        const bool again = !t->retry.empty();
        if (again) {
            off = t->retry.front().first;
            len = t->retry.front().second;
        } else if (t->next < t->end) {
            off = static_cast<uint32_t>(t->next);
            len = static_cast<uint32_t>(std::min<uint64_t>(t->p.blockSize, t->end - t->next));
        } else {
            continue;
        }
        if (t->p.pace) {
            pel::CallbackScope scope;
            if (!t->p.pace(t->p.paceUser, len)) {
                busy = true;  // held back: the job is not over
                continue;
            }
        }
        if (again)
            t->retry.pop_front();
        else
            t->next += len;
        c.offset = off;
        c.length = len;
        uint8_t req[8];
        pel::putLe32(req, off);
        pel::putLe32(req + 4, len);
        if (send(t, c, PELMSG_RANGE, req, sizeof(req)) != PEL_OK) {
            fail(t, PELTRANSFER_ERROR_INTERNAL);
            break;
        }
        // An answer that would overrun the buffer goes the common way and is refused there.
        const uint64_t at = static_cast<uint64_t>(off) - t->start;
        if (receivesDirect(t) && t->handler)
            c.obj->direct = pel::DirectTarget{nullptr, true, PELMSG_RANGE, off, len};
        else if (receivesDirect(t) && at + len <= t->bufferSize)
            c.obj->direct = pel::DirectTarget{t->buffer + at, false, PELMSG_RANGE, off, len};
        busy = true;
    }
    if (t->error) {
        setPhase(t, Phase::Closing);
        return;
    }
    if (!busy && t->retry.empty() && t->next >= t->end) setPhase(t, Phase::Closing);
}

// Uses the first channel only, so one block is answered before the next is sent. A file of 40000
// bytes with blocks of 16384 goes out as 16384, 16384 and 7232 bytes, and the call after that
// sends the end marker. An empty file gets the end marker at once.
void stepUpload(PelTransfer* t) {
    Chan& c = t->chans[0];
    if (!collect(t, c)) return;
    if (t->error) {
        setPhase(t, Phase::Closing);
        return;
    }
    const bool small = t->p.blockSize <= 16384;
    if (static_cast<int64_t>(t->bytes) >= t->upSize) {
        // The end marker is an all-zero header without data.
        uint8_t zero[8] = {0};
        if (send(t, c, PELMSG_UPLOAD, zero, small ? 6 : 8) != PEL_OK) {
            fail(t, PELTRANSFER_ERROR_INTERNAL);
            setPhase(t, Phase::Closing);
            return;
        }
        setPhase(t, Phase::EndMarker);
        return;
    }
    const uint32_t n =
        static_cast<uint32_t>(std::min<int64_t>(t->p.blockSize, t->upSize - t->bytes));
    // The header is a 32-bit offset and a length of 16 or 32 bits. Its form follows the block size
    // and not n, so a short last block looks like the ones before it.
    const size_t head = small ? 6 : 8;
    std::vector<uint8_t> block(head + n);
    pel::putLe32(block.data(), static_cast<uint32_t>(t->bytes));
    if (small) {
        pel::putLe16(block.data() + 4, static_cast<uint16_t>(n));
    } else {
        pel::putLe32(block.data() + 4, n);
    }
    // The file is read anew for each block. Fewer bytes than planned, for instance because the
    // file shrank meanwhile, end the job with LOCAL_FILE instead of sending a partly filled block.
    if (PelFileSeek(t->upHandle, static_cast<int64_t>(t->bytes), PEL_SEEK_SET) !=
            static_cast<int64_t>(t->bytes) ||
        PelFileRead(t->upHandle, block.data() + head, n) != n) {
        fail(t, PELTRANSFER_ERROR_LOCAL_FILE);
        setPhase(t, Phase::Closing);
        return;
    }
    if (send(t, c, small ? PELMSG_UPLOAD : PELMSG_UPLOAD_LARGE, block.data(),
             static_cast<uint32_t>(block.size())) != PEL_OK) {
        fail(t, PELTRANSFER_ERROR_INTERNAL);
        setPhase(t, Phase::Closing);
        return;
    }
    t->bytes += n;
}

// The temporary file lies in the target's own folder, so the final rename stays inside it:
// "a/b/x.lst" gives "a/b/TEMP.TMP". Downloads into the same folder share this name and must not
// run at the same time.
std::string tempPathFor(const std::string& local) {
    std::string p = pel::nativePath(local.c_str());
    size_t slash = p.rfind('/');
    return (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + "TEMP.TMP";
}

// Runs when the channels are gone and no more blocks can arrive. The file is closed before it is
// renamed, and the old local file is deleted only if no error was noted. After an error the old
// file stays, and TEMP.TMP is left behind.
void finishDownload(PelTransfer* t) {
    if (t->tempHandle >= 0) {
        PelFileClose(t->tempHandle);
        t->tempHandle = -1;
        if (t->error == PELTRANSFER_ERROR_NONE) {
            PelFileDelete(t->local.c_str());
            if (!PelFileRename(t->temp.c_str(), t->local.c_str())) fail(t, PELTRANSFER_ERROR_WRITE);
        }
    }
}

PelTransfer* create(const PelTransferParams* p, Kind kind) {
    // With a block size of 0, stepBlocks would ask for empty pieces and never get nearer to the
    // end, so no job is made.
    if (!p || !pel::commLive(p->connection) || p->blockSize == 0) return nullptr;
    auto* t = new (std::nothrow) PelTransfer();
    if (!t) return nullptr;
    t->kind = kind;
    t->p = *p;
    return t;
}

}  // namespace

extern "C" {

PelTransfer* PelTransferDownloadFile(const PelTransferParams* p, const char* remoteName,
                                     const char* localPath) {
    if (!remoteName || !*remoteName || !localPath || !*localPath || pel::inCallback())
        return nullptr;
    PelTransfer* t = pel::guard("PelTransferDownloadFile", static_cast<PelTransfer*>(nullptr),
                                [p] { return create(p, Kind::Download); });
    if (!t) return nullptr;
    // Copying the strings can throw. t lives outside this second guard so that a job whose strings
    // could not be stored is deleted instead of lost.
    const bool ok = pel::guard("PelTransferDownloadFile", false, [&] {
        t->remote = remoteName;
        t->local = localPath;
        t->temp = tempPathFor(localPath);
        return true;
    });
    if (ok) return t;
    delete t;
    return nullptr;
}

PelTransfer* PelTransferUploadFile(const PelTransferParams* p, const char* localPath) {
    if (!localPath || pel::inCallback()) return nullptr;
    PelTransfer* t = pel::guard("PelTransferUploadFile", static_cast<PelTransfer*>(nullptr),
                                [p] { return create(p, Kind::Upload); });
    if (!t) return nullptr;
    if (pel::guard("PelTransferUploadFile", false, [&] {
            t->local = localPath;
            return true;
        }))
        return t;
    delete t;
    return nullptr;
}

// The file handle, buffer and handler remain the caller's and must stay valid while the job uses
// them. A length of 0 gives a job that opens and closes its channels without asking for a block.
PelTransfer* PelTransferFetchRange(const PelTransferParams* p, uint32_t start, uint32_t length,
                                   int fileHandle, uint8_t* buffer, size_t size,
                                   PelRangeDataCB handler, void* handlerUser) {
    if (pel::inCallback()) return nullptr;
    PelTransfer* t = pel::guard("PelTransferFetchRange", static_cast<PelTransfer*>(nullptr),
                                [p] { return create(p, Kind::Range); });
    if (!t) return nullptr;
    t->start = start;
    t->length = length;
    t->next = start;
    t->end = static_cast<uint64_t>(start) + length;
    t->fileHandle = fileHandle;
    t->buffer = buffer;
    t->bufferSize = buffer ? size : 0;
    t->handler = handler;
    t->handlerUser = handlerUser;
    return t;
}

static int transferStep(PelTransfer* t) {
    switch (t->phase) {
        case Phase::Open:
            if (!openChannels(t)) {
                fail(t, PELTRANSFER_ERROR_INTERNAL);
                setPhase(t, Phase::Closing);
                break;
            }
            if (t->kind == Kind::Download) {
                if (send(t, t->chans[0], PELMSG_FILE_ANNOUNCE, t->remote.data(),
                         static_cast<uint32_t>(t->remote.size())) != PEL_OK) {
                    fail(t, PELTRANSFER_ERROR_INTERNAL);
                    setPhase(t, Phase::Closing);
                    break;
                }
                setPhase(t, Phase::Announce);
            } else if (t->kind == Kind::Upload) {
                t->upHandle = PelFileOpen(t->local.c_str(), PEL_FILE_READ, 0, 0);
                // A file that could not be opened also gets size -1, so one test covers both
                // failures. Size 0 is allowed here, unlike in a download.
                t->upSize = t->upHandle >= 0 ? PelFileGetSize(t->upHandle) : -1;
                if (t->upSize < 0) {
                    fail(t, PELTRANSFER_ERROR_LOCAL_FILE);
                    setPhase(t, Phase::Closing);
                    break;
                }
                setPhase(t, Phase::UploadBlocks);
            } else {
                setPhase(t, Phase::Blocks);
            }
            break;
        case Phase::Announce: {
            if (!collect(t, t->chans[0])) break;
            if (t->error) {
                setPhase(t, Phase::Closing);
                break;
            }
            if (t->end < 1) {
                fail(t, PELTRANSFER_ERROR_ZERO_FILE);
                setPhase(t, Phase::Closing);
                break;
            }
            // Folder and temporary file are created only after the server has announced a size
            // above 0, so a refused or empty download creates neither.
            if (!PelFileCreateDirs(t->local.c_str()) ||
                (t->tempHandle = PelFileOpen(
                     t->temp.c_str(), PEL_FILE_WRITE | PEL_FILE_CREATE | PEL_FILE_TRUNCATE, 0, 0)) <
                    0) {
                fail(t, PELTRANSFER_ERROR_INTERNAL);
                setPhase(t, Phase::Closing);
                break;
            }
            t->fileHandle = t->tempHandle;
            t->start = 0;
            t->next = 0;
            setPhase(t, Phase::Blocks);
            break;
        }
        case Phase::Blocks:
            stepBlocks(t);
            break;
        case Phase::UploadBlocks:
            stepUpload(t);
            break;
        case Phase::EndMarker:
            if (!collect(t, t->chans[0])) break;
            setPhase(t, Phase::Closing);
            break;
        case Phase::Closing:
            for (Chan& c : t->chans) {
                if (c.obj) pel::commClose(c.obj, true);
            }
            setPhase(t, Phase::WaitGone);
            // Falls through so that a job whose channels are already gone can finish in this same
            // step.
            [[fallthrough]];
        case Phase::WaitGone:
            for (Chan& c : t->chans) {
                // Nothing in this loop clears obj. The connection's side does so through the
                // address given at opening, and until then the job has to stay in place.
                if (c.obj) return PELTRANSFER_RUNNING;
            }
            if (t->kind == Kind::Download) finishDownload(t);
            if (t->upHandle >= 0) {
                PelFileClose(t->upHandle);
                t->upHandle = -1;
            }
            setPhase(t, Phase::Done);
            break;
        case Phase::Done:
            break;
    }
    if (t->phase != Phase::Done) return PELTRANSFER_RUNNING;
    return t->error ? PELTRANSFER_FAILED : PELTRANSFER_DONE;
}

int PelTransferStep(PelTransfer* t) {
    if (!t) return PELTRANSFER_FAILED;
    if (pel::inCallback()) return PELTRANSFER_RUNNING;
    // A job that failed this way is done for its caller, who releases it.
    return pel::guard(
        "PelTransferStep", PELTRANSFER_FAILED, [t] { return transferStep(t); },
        [t] {
            if (!t->error) t->error = PELTRANSFER_ERROR_INTERNAL;
            return PELTRANSFER_FAILED;
        });
}

}  // extern "C"

namespace pel {

void transferLend(PelTransfer* t, DirectLend lend) {
    if (t && t->kind == Kind::Range && t->handler && t->phase == Phase::Open)
        t->lend = std::move(lend);
}

}  // namespace pel

extern "C" {

int PelTransferGetError(const PelTransfer* t) { return t ? t->error : PELTRANSFER_ERROR_INTERNAL; }
uint64_t PelTransferGetBytes(const PelTransfer* t) { return t ? t->bytes : 0; }
uint32_t PelTransferGetSize(const PelTransfer* t) {
    if (!t) return 0;
    // end is a position and not a length for a range: start 1000 with length 500 gives end 1500,
    // and 500 is returned. A download reports 0 until the announcement has arrived.
    return t->kind == Kind::Upload
               ? static_cast<uint32_t>(std::max<int64_t>(t->upSize, 0))
               : static_cast<uint32_t>(t->end - (t->kind == Kind::Range ? t->start : 0));
}

// Only notes the error and moves to Closing; the caller must go on stepping until the job reports
// its end. In WaitGone the outcome is already settled and the call changes nothing.
void PelTransferCancel(PelTransfer* t) {
    if (!t || t->phase == Phase::Done || t->phase == Phase::WaitGone) return;
    pel::guard("PelTransferCancel", [t] {
        fail(t, PELTRANSFER_ERROR_CANCELLED);
        setPhase(t, Phase::Closing);
    });
}

// Works in any phase. fileHandle is left alone because it is either the caller's or the same
// handle as tempHandle, which would then be closed twice. An unfinished TEMP.TMP stays on the
// disk.
void PelTransferRelease(PelTransfer* t) {
    if (!t) return;
    pel::guard("PelTransferRelease", [t] {
        for (Chan& c : t->chans) {
            // The channels outlive the job by a work pass or two; they must not touch it.
            pel::commAbandon(c.obj);
            c.obj = nullptr;
        }
        if (t->tempHandle >= 0) PelFileClose(t->tempHandle);
        if (t->upHandle >= 0) PelFileClose(t->upHandle);
        delete t;
    });
}

const char* PelTransferErrorToText(int error) {
    switch (error) {
        case PELTRANSFER_ERROR_NONE:
            return "success";
        case PELTRANSFER_ERROR_INTERNAL:
            return "channel or request could not be set up";
        case PELTRANSFER_ERROR_LOST:
            return "connection lost or request not served in time";
        case PELTRANSFER_ERROR_REFUSED:
            return "answer or block refused";
        case PELTRANSFER_ERROR_NO_ANSWER:
            return "no answer after all repetitions";
        case PELTRANSFER_ERROR_ZERO_FILE:
            return "server announced a file of size 0";
        case PELTRANSFER_ERROR_SHORT_ANSWER:
            return "answer shorter than its header";
        case PELTRANSFER_ERROR_EMPTY_BLOCK:
            return "block answer of length 0";
        case PELTRANSFER_ERROR_WRITE:
            return "writing a block failed";
        case PELTRANSFER_ERROR_CANCELLED:
            return "cancelled";
        case PELTRANSFER_ERROR_LOCAL_FILE:
            return "local file could not be read";
        case PELTRANSFER_ERROR_OFFSET:
            return "block offset not reachable in the file";
        default:
            return "unknown transfer error";
    }
}

}  // extern "C"
