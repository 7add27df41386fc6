// The server conversations of the update run: the list download, the upload of the difference
// list with the packet questions (message 161), the packet download; each a session whose job
// runs its parts through child sessions on the same connection. And PelUpdateSessionCB.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pel/internal/bytes.h"
#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/internal/updaterun.h"
#include "pel/internal/updstage.h"

namespace pel::upd {

namespace {

constexpr uint32_t kMsgPacket = 161;
constexpr uint32_t kPacketAnnounce = 1;
constexpr uint32_t kPacketReady = 2;
constexpr uint32_t kPacketSize = 3;
constexpr uint32_t kPacketChecksum = 5;
constexpr uint32_t kDiffMarker = 0x00020000;
constexpr uint16_t kSizeMarker = 2;
constexpr uint32_t kMsgStatus = 20;
constexpr uint32_t kTransferReps = 2;
constexpr uint32_t kTransferTimeout = 30000;
constexpr uint64_t kAskAgainMs = 5000;
constexpr uint64_t kAddressSaveMs = 30000;

// Nothing interrupts a task from outside, so tasks ask this again at each poll. A detached step,
// an ended run and a cancel request all count alike.
bool cancelled(const std::shared_ptr<StepShared>& shared) {
    return !shared->attached || !run().active || run().cancel;
}

// How a unit of work ended, for the one that started it.
struct TaskStatus {
    // Held by shared_ptr on both sides, because jobRelease deletes the task while its parent may
    // still have to read the outcome. done marks the verdict; released comes later, when the task
    // has given up its resources, and parents wait for that one.
    bool done = false;
    bool ok = false;
    bool released = false;
    int jobError = 0;
};

// A unit of a step, run as the job of one session.
class Task;
// The tasks alive now, so that a session's job data is read only when it is one of them.
std::set<const Task*>& liveTasks() {
    static std::set<const Task*> tasks;
    return tasks;
}

// The job callbacks below forward to these methods. work() and finish() must not block: they do a
// small step and return 0 to be called again. release() is the last call a started task gets,
// since jobRelease deletes it right after.
class Task {
public:
    explicit Task(std::shared_ptr<StepShared> shared)
        : shared_(std::move(shared)), status_(std::make_shared<TaskStatus>()) {
        // Constructor and destructor keep the set exact, so a pointer copied out of a session's
        // user data can be looked up before it is dereferenced.
        liveTasks().insert(this);
    }
    virtual ~Task() { liveTasks().erase(this); }
    // Whether the task still belongs to the run that is going on.
    bool attached() const { return shared_->attached && run().active; }
    virtual int init(PelSession*) { return 1; }
    // 0 running, 1 done, 2 failed.
    virtual int work(PelSession* s) = 0;
    // 0 wait, 1 done.
    virtual int finish(PelSession*) { return 1; }
    virtual void release() {}

    const std::shared_ptr<TaskStatus>& status() const { return status_; }
    // The first verdict stands; the unconditional call in jobRelease changes nothing once work()
    // has ended. An error code already stored in status_ also wins, so a precise transfer error
    // survives the general internal error that jobWork passes in.
    void conclude(bool ok, int jobError = 0) {
        if (status_->done) return;
        status_->done = true;
        status_->ok = ok;
        if (!ok && status_->jobError == 0) status_->jobError = jobError;
        if (topLevel_) {
            shared_->jobError = status_->jobError;
            shared_->ok = ok;
            // Written last, after the values it announces.
            shared_->done = true;
        }
    }
    // The task of a step's own session reports to the state machine.
    void setTopLevel() { topLevel_ = true; }

protected:
    // Besides a cancel this looks at stepFailed, which updateSessionMessage sets when a session
    // reports an error. Child tasks read the same run state, so parent and child both see the
    // stop.
    bool stopped() const { return cancelled(shared_) || (shared_->attached && run().stepFailed); }
    // Marks the step's job as begun; false, with the abort recorded, when a stop came first.
    bool beginJob(PelSession* s) {
        // Set before the stop test, so a step that is aborted right here still counts as started.
        shared_->jobStarted = true;
        if (!stopped()) return true;
        PelSessionSetError(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
        return false;
    }
    std::shared_ptr<StepShared> shared_;
    std::shared_ptr<TaskStatus> status_;
    bool topLevel_ = false;
};

Task* taskOf(void* userData) {
    // The user data holds the bytes of the pointer itself, as startTask put them there. Copying
    // them needs no particular alignment of the buffer.
    Task* t = nullptr;
    std::memcpy(&t, userData, sizeof(t));
    return t;
}

int jobInit(PelSession* s, void* ud) {
    Task* t = taskOf(ud);
    // A task that already has its verdict is not started again.
    if (t->status()->done) return 2;
    const int r = t->init(s);
    if (r == 2) t->conclude(false, PELTRANSFER_ERROR_INTERNAL);
    return r;
}

int jobWork(PelSession* s, void* ud) {
    Task* t = taskOf(ud);
    // Repeats the stored verdict when called again after the end, without stepping the task once
    // more.
    if (t->status()->done) return t->status()->ok ? 1 : 2;
    const int r = t->work(s);
    if (r == 1) t->conclude(true);
    if (r == 2) t->conclude(false, PELTRANSFER_ERROR_INTERNAL);
    return r;
}

int jobFinish(PelSession* s, void* ud) { return taskOf(ud)->finish(s) == 0 ? 0 : 1; }

int jobRelease(PelSession*, void* ud) {
    Task* t = taskOf(ud);
    t->release();
    // A session that ended before its job ran (connect check, login) failed the step.
    t->conclude(false, PELTRANSFER_ERROR_NONE);
    // Tells a waiting parent that the child no longer uses anything of the parent's. It has to
    // come before the delete, because the status is reached through the task; the parent's own
    // shared_ptr keeps it alive afterwards.
    t->status()->released = true;
    delete t;
    return 1;
}

// Starts task in a session (a child of parent when given); the task is owned by the session.
std::shared_ptr<TaskStatus> startTask(PelCommApp* ctx, std::unique_ptr<Task> task,
                                      PelSession* parent) {
    PelSessionJob job{};
    job.init = jobInit;
    job.work = jobWork;
    job.finish = jobFinish;
    job.release = jobRelease;
    Task* raw = task.get();
    std::memcpy(job.userData, &raw, sizeof(raw));
    // Taken before the start, because from then on the session decides when the task is deleted.
    auto status = task->status();
    PelSession* s = PelCommAppStartSession(ctx, &job, PelUpdateSessionCB, parent ? 1 : 0, parent);
    // Without a session the unique_ptr still owns the task and deletes it on return. Callers take
    // the null status as a failure to start.
    if (!s) return nullptr;
    task.release();  // the session's release callback deletes it
    return status;
}

PelTransferParams transferParams(PelSession* s, uint32_t blockSize, uint32_t parallel) {
    PelCommApp* ctx = PelSessionGetContext(s);
    PelTransferParams p{};
    p.connection = PelCommAppGetConnection(ctx, s);
    p.channel = static_cast<uint16_t>(PelSessionGetNumber(s));
    p.blockSize = blockSize;
    p.parallel = std::max<uint32_t>(1, parallel);
    p.repetitions = kTransferReps;
    p.timeout = kTransferTimeout;
    p.pace = run().params.pace;
    p.paceUser = run().params.paceUser;
    return p;
}

// ---- one 161 request on a channel of the session's connection --------------------------------

class PacketRequest final : public Task {
public:
    using Check = std::function<bool(const std::vector<uint8_t>& answer)>;
    // param selects the question and check judges the answer. A false from check fails the task,
    // so the caller decides which answers are acceptable and stores what it needs from them inside
    // check.
    PacketRequest(std::shared_ptr<StepShared> shared, uint32_t param, std::vector<uint8_t> payload,
                  Check check)
        : Task(std::move(shared)),
          param_(param),
          payload_(std::move(payload)),
          check_(std::move(check)) {}

    int init(PelSession* s) override {
        PelCommApp* ctx = PelSessionGetContext(s);
        // The handler captures this, so the channel must be closed or detached before the task is
        // deleted; finish() and release() see to that. Frames with another code are rejected and
        // leave answer_ untouched.
        auto handler = [this](PelCommObject*, const PelFrameInfo& f) {
            if (f.code != kMsgPacket) return PELCOMM_VERDICT_REJECT;
            answer_.assign(f.payload, f.payload + f.length);
            return PELCOMM_VERDICT_ACCEPT;
        };
        if (!commOpenChannel(PelCommAppGetConnection(ctx, s),
                             static_cast<uint32_t>(payload_.size()) + PEL_FRAME_OVERHEAD + 64, 4096,
                             handler, &channel_)) {
            PelSessionSetError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
            return 2;
        }
        return 1;
    }

    int work(PelSession* s) override {
        if (stopped()) return 2;
        if (!sent_) {
            PelCommApp* ctx = PelSessionGetContext(s);
            PelRequest r{};
            r.kind = PELCOMM_REQ_FRAMED;
            r.payload = payload_.data();
            r.length = static_cast<uint32_t>(payload_.size());
            r.repetitions = ctx->s.repetitions;
            r.timeout = ctx->s.timeout;
            // The outcome arrives after this call has returned, so it goes to a member that later
            // calls poll. sent_ guards its initial value, which already reads as done although
            // nothing has been sent.
            r.result = &result_;
            r.code = kMsgPacket;
            r.param = param_;
            r.channel = static_cast<uint16_t>(PelSessionGetNumber(s));
            if (commSend(channel_, r) != PEL_OK) return 2;
            sent_ = true;
            return 0;
        }
        if (result_ == PELCOMM_RESULT_PENDING) return 0;
        if (result_ != PELCOMM_RESULT_DONE) return 2;
        // Reached only after the request has completed. An answer without payload leaves answer_
        // empty, so a check that reads bytes has to test the size first.
        return check_(answer_) ? 1 : 2;
    }

    int finish(PelSession*) override {
        // Asks for the close and returns 0 while channel_ is still set. This method doesn't clear
        // it: init() gave its address to commOpenChannel, and finish() is called again until the
        // pointer is null.
        if (channel_) commClose(channel_, true);
        return channel_ ? 0 : 1;
    }

    void release() override {
        if (channel_) {
            commClose(channel_, true);
            // There is no more waiting at this point, because the task is about to be deleted. The
            // owner is dropped after the close request, since the channel was opened with the
            // address of a member of this object.
            PelCommSetOwner(channel_, nullptr);
            channel_ = nullptr;
        }
    }

private:
    uint32_t param_;
    std::vector<uint8_t> payload_;
    Check check_;
    PelCommObject* channel_ = nullptr;
    volatile int result_ = PELCOMM_RESULT_DONE;
    bool sent_ = false;
    std::vector<uint8_t> answer_;
};

// Lowest byte first: 10 27 00 00 in hex gives 0x2710, which is 10000. There is no length check, so
// callers must make sure of at least four bytes.
uint32_t le32At(const std::vector<uint8_t>& b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// ---- 161/2 until the packet is ready ----------------------------------------------------------

class PacketQuestion final : public Task {
public:
    using Task::Task;

    // Switches between waiting and asking. Each question is a new PacketRequest in a child
    // session. The pause is counted from the first poll after the answer, not from the question:
    // asked at 0 ms and answered by 200 ms, the next question goes out at about 5200 ms.
    int work(PelSession* s) override {
        if (stopped()) return 2;
        if (!asking_) {
            if (!waitStarted_) {
                phase(PELUPDATE_PHASE_WAIT_PACKET, static_cast<uint32_t>(run().round));
                waitStarted_ = true;
                // The first question goes out at once: a packet the server keeps for this
                // difference list is ready already. Then every 5 s.
                waitUntil_ = now() + (asked_ ? kAskAgainMs : 0);
            }
            if (now() < waitUntil_) return 0;
            waitStarted_ = false;
            answer_.reset();
            ready_ = false;
            auto request = std::make_unique<PacketRequest>(
                shared_, kPacketReady, std::vector<uint8_t>(),
                [this](const std::vector<uint8_t>& a) {
                    // The bytes 2, 0 are a refusal and fail the task; 1, 0 means ready. Any other
                    // answer, even one that is too short, counts as not ready yet and leads to
                    // another question.
                    if (a.size() >= 2 && a[0] == 2 && a[1] == 0) return false;
                    ready_ = a.size() >= 2 && a[0] == 1 && a[1] == 0;
                    return true;
                });
            answer_ = startTask(PelSessionGetContext(s), std::move(request), s);
            if (!answer_) return 2;
            asking_ = true;
            asked_ = true;
            return 0;
        }
        // Waiting for released and not just for done matters, because the child's check writes to
        // ready_ of this object.
        if (!answer_->released) return 0;
        asking_ = false;
        if (!answer_->ok) return 2;
        return ready_ ? 1 : 0;
    }

    // work() can return 2 on a stop while a question is still open. Holding the job here keeps
    // this object alive until the child, whose check points into it, is gone.
    int finish(PelSession*) override { return !answer_ || answer_->released ? 1 : 0; }

private:
    bool asking_ = false;
    bool asked_ = false;
    bool waitStarted_ = false;
    bool ready_ = false;
    uint64_t waitUntil_ = 0;
    std::shared_ptr<TaskStatus> answer_;
};

// ---- a transfer job as a task ------------------------------------------------------------------

class TransferTask : public Task {
public:
    using Task::Task;

    int work(PelSession*) override {
        // A stop only asks the transfer to cancel. It is still stepped, so it can wind down and
        // report its end in the usual way.
        if (stopped()) PelTransferCancel(transfer_);
        const int r = PelTransferStep(transfer_);
        // Called before the result is looked at, so the bytes of the last step are reported too.
        progress();
        if (r == PELTRANSFER_RUNNING) return 0;
        if (r == PELTRANSFER_DONE) return 1;
        // Stored before jobWork concludes the task, which keeps this code. If it is 0, conclude
        // puts the general internal error in its place.
        status_->jobError = PelTransferGetError(transfer_);
        return 2;
    }

    int finish(PelSession*) override {
        PelTransferRelease(transfer_);
        // Cleared so that release(), which comes later, doesn't hand over the same transfer a
        // second time.
        transfer_ = nullptr;
        return 1;
    }

    void release() override {
        PelTransferRelease(transfer_);
        transfer_ = nullptr;
    }

protected:
    virtual void progress() {}
    PelTransfer* transfer_ = nullptr;
};

// ---- DOWNLOAD_UPDATELIST ---------------------------------------------------------------------

class ListDownload final : public TransferTask {
public:
    using TransferTask::TransferTask;

    int init(PelSession* s) override {
        if (!beginJob(s)) return 2;
        const std::string list = fileInLang("ULDATA.LST");
        // Old files go before the transfer starts, so a download that fails leaves no earlier list
        // that could be read as the new one.
        PelFileDelete(fileInWork("UPDATE.PCK").c_str());
        PelFileDelete(list.c_str());
        PelFileCreateDirs(list.c_str());
        PelCommApp* ctx = PelSessionGetContext(s);
        PelTransferParams p = transferParams(s, ctx->s.downloadBlockSize, 1);
        p.extraHandler = &ListDownload::statusAnswer;
        p.extraUser = this;
        // The server's UPDATE.LST is stored locally as ULDATA.LST. The handler set above gets the
        // answers that may arrive in place of the file.
        transfer_ = PelTransferDownloadFile(&p, "UPDATE.LST", list.c_str());
        if (!transfer_) {
            error(PELUPDATE_ERROR_FILE_DOWNLOAD, list);
            // The precise error has just been raised here; the mark records that for whoever
            // evaluates the step.
            shared_->errorReported = true;
            return 2;
        }
        phase(PELUPDATE_PHASE_LIST_DOWNLOAD, static_cast<uint32_t>(run().round));
        return 1;
    }

    int work(PelSession* s) override {
        const int r = TransferTask::work(s);
        // Refreshed at each poll, including the last. The transfer still exists then, because it
        // is given up only in finish() or release().
        shared_->listSize = PelTransferGetSize(transfer_);
        return r;
    }

private:
    void progress() override {
        const uint64_t bytes = PelTransferGetBytes(transfer_);
        // Polls that brought nothing new send no message. run().progress keeps all 64 bits, while
        // the message carries the low 32.
        if (bytes != reported_) {
            reported_ = bytes;
            run().progress = bytes;
            message(PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS, static_cast<uint32_t>(bytes));
        }
    }

    // A status answer (message 20) in place of the list: language not updateable, server
    // values, or the server's refusal.
    static int statusAnswer(void* user, const PelFrameInfo* f) {
        auto* self = static_cast<ListDownload*>(user);
        // Other codes are passed on as not ours, so the transfer's own answers are not swallowed
        // by this handler.
        if (f->code != kMsgStatus) return PELCOMM_VERDICT_NOT_MINE;
        if (cancelled(self->shared_)) return PELCOMM_VERDICT_REJECT;
        if (f->length == 2 && f->payload[0] == 0xFF && f->payload[1] == 0xFF) {
            error(PELUPDATE_ERROR_CANT_CONNECT_OSTERO);
            return PELCOMM_VERDICT_REJECT;
        }
        // The first value starts at offset 13 and takes four bytes, so 17 bytes are the least that
        // can hold it.
        if (f->length > 16) {
            ByteReader r(f->payload, f->length);
            uint32_t status = 0;
            r.u32(status);
            // The upper half of the status must not be zero and bit 0x1000 must be clear.
            // 0x00010000 passes, while 0x00011000 and 0x00000001 are both reported as a language
            // that can't be updated.
            if ((status >> 16) == 0 || (status & 0x1000)) {
                error(PELUPDATE_ERROR_LANGUAGE_NOT_UPDATEABLE);
                return PELCOMM_VERDICT_REJECT;
            }
            static const int codes[] = {PELUPDATE_MSG_SERVER_VALUE, PELUPDATE_MSG_SERVER_VALUE2,
                                        PELUPDATE_MSG_SERVER_VALUE3};
            static const size_t offsets[] = {13, 17, 21};
            for (int i = 0; i < 3; ++i) {
                // A new reader for each value, because the offsets count from the start of the
                // payload. Values that don't fit are left out: 21 bytes hold the first two, 25
                // bytes all three.
                ByteReader v(f->payload, f->length);
                uint32_t value = 0;
                if (v.skip(offsets[i]) && v.u32(value)) message(codes[i], value);
            }
            // Values only: the list's own answer is still to come.
            return PELCOMM_VERDICT_MORE;
        }
        return PELCOMM_VERDICT_REJECT;
    }

    uint64_t reported_ = 0;
};

class UploadFile final : public TransferTask {
public:
    using TransferTask::TransferTask;
    // No beginJob here, since this is a child and UploadDiff has already marked the step as begun.
    // A null transfer fails the task with the internal error from jobInit.
    int init(PelSession* s) override {
        PelCommApp* ctx = PelSessionGetContext(s);
        PelTransferParams p = transferParams(s, ctx->s.uploadBlockSize, 1);
        transfer_ = PelTransferUploadFile(&p, fileInLang("ULDIFF.LST").c_str());
        return transfer_ ? 1 : 2;
    }
};

// Runs a sequence of child tasks; each part starts the next one when the previous succeeded.
class Sequence : public Task {
public:
    using Task::Task;

    // At most one child exists at a time, and part_ moves on only after that child has succeeded
    // and been released. For UploadDiff the parts are 0 announce, 1 upload and 2 question; part 3
    // then ends the sequence as done.
    int work(PelSession* s) override {
        if (child_) {
            // A stop doesn't end the parent while its child is running. The child tests the same
            // stop conditions, and its failure is picked up here once it has been released.
            if (!child_->released) {
                if (stopped() && !stopSeen_) stopSeen_ = true;  // the child winds down itself
                return 0;
            }
            // Both values are copied out before the reset, which may free the status.
            const bool ok = child_->ok;
            const int jobError = child_->jobError;
            child_.reset();
            if (!ok) {
                status_->jobError = partFailed(part_, jobError);
                return 2;
            }
            ++part_;
        }
        if (stopped()) {
            status_->jobError = PELTRANSFER_ERROR_CANCELLED;
            return 2;
        }
        std::unique_ptr<Task> next;
        const int r = startPart(s, part_, next);
        // 1 ends the sequence and 2 fails it, in both cases without a new child. Only 0 promises
        // that next holds a task.
        if (r != 0) return r;
        child_ = startTask(PelSessionGetContext(s), std::move(next), s);
        if (!child_) {
            status_->jobError = partFailed(part_, PELTRANSFER_ERROR_INTERNAL);
            return 2;
        }
        return 0;
    }

    // work() ends only when no child is left. The test matters when the job ends in some other way
    // while a child is still running.
    int finish(PelSession*) override { return !child_ || child_->released ? 1 : 0; }

protected:
    // Sets next to the task of part n; 0 when started, 1 when all is done, 2 failed (with the
    // job error in status_).
    virtual int startPart(PelSession* s, int n, std::unique_ptr<Task>& next) = 0;
    // The job error the step reports for a failed part.
    virtual int partFailed(int n, int childJobError) = 0;

    std::shared_ptr<TaskStatus> child_;
    int part_ = 0;
    bool stopSeen_ = false;
};

// ---- UPLOAD_DIFFLIST -------------------------------------------------------------------------

class UploadDiff final : public Sequence {
public:
    using Sequence::Sequence;

    int init(PelSession* s) override { return beginJob(s) ? 1 : 2; }

protected:
    int startPart(PelSession*, int n, std::unique_ptr<Task>& next) override {
        switch (n) {
            case 0: {
                uint32_t crc = 0;
                // The checksum is taken before anything is sent, as the announcement carries it.
                // It also stays in the shared state of the step, because the packet step needs the
                // same value.
                if (!fileCrc(fileInLang("ULDIFF.LST"), crc)) {
                    status_->jobError = PELTRANSFER_ERROR_ZERO_FILE;
                    return 2;
                }
                shared_->diffCrc = crc;
                std::vector<uint8_t> payload(8);
                // Eight bytes, both numbers with the lowest byte first: a checksum of 0x11223344
                // gives 00 00 02 00 44 33 22 11.
                putLe32(payload.data(), kDiffMarker);
                putLe32(payload.data() + 4, crc);
                next = std::make_unique<PacketRequest>(
                    shared_, kPacketAnnounce, std::move(payload),
                    [](const std::vector<uint8_t>&) { return true; });
                return 0;
            }
            case 1:
                next = std::make_unique<UploadFile>(shared_);
                return 0;
            case 2:
                next = std::make_unique<PacketQuestion>(shared_);
                return 0;
            default:
                return 1;
        }
    }

    int partFailed(int n, int childJobError) override {
        // Sets a failed question apart from a failed announcement, as both come back with the same
        // internal error.
        if (n == 2) shared_->questionFailed = true;
        // A failed request 161 counts as an internal transfer failure.
        if (n == 1 && childJobError != PELTRANSFER_ERROR_NONE) return childJobError;
        return PELTRANSFER_ERROR_INTERNAL;
    }
};

// ---- DOWNLOAD_PACKET -------------------------------------------------------------------------

class PacketFetch final : public TransferTask {
public:
    PacketFetch(std::shared_ptr<StepShared> shared, int fd, uint32_t offset, uint32_t size,
                std::shared_ptr<PacketStage> stage)
        : TransferTask(std::move(shared)),
          fd_(fd),
          start_(offset),
          size_(size),
          contiguous_(offset),
          stage_(std::move(stage)) {}
    ~PacketFetch() override { closeFd(fd_); }

    int init(PelSession* s) override {
        PelCommApp* ctx = PelSessionGetContext(s);
        const uint32_t parallel = static_cast<uint32_t>(
            std::clamp<int64_t>(settingInt(PEL_SETTING_UPDATE_PARALLEL, 4), 1, 8));
        PelTransferParams p = transferParams(s, ctx->s.downloadBlockSize, parallel);
        transfer_ = PelTransferFetchRange(&p, start_, size_ - start_, -1, nullptr, 0,
                                          &PacketFetch::onBlock, this);
        // Blocks are received into the writer's memory and handed over without a copy.
        if (transfer_ && stage_) {
            pel::transferLend(transfer_, [stage = stage_](uint32_t, uint32_t length) {
                return stage->lend(length);
            });
        }
        lastSave_ = now();
        return transfer_ ? 1 : 2;
    }

    int work(PelSession* s) override {
        if (attached() && now() - lastSave_ >= kAddressSaveMs) {
            lastSave_ = now();
            // What was received so far is saved: the writer has it in the file first.
            if (stage_) stage_->waitDrained();
            iniWriteNumber("DOWNLOAD", "ADDRESS", safeAddress());
        }
        if (!transferEnded_) {
            transferResult_ = TransferTask::work(s);
            if (transferResult_ == 0) return 0;
            transferEnded_ = true;
            if (stage_) stage_->endInput();
        }
        int r = transferResult_;
        if (stage_) {
            // The step ends once every block received is in the file.
            if (!stage_->drained()) return 0;
            if (stage_->writeFailed() && !writeFailSeen_) {
                writeFailSeen_ = true;
                if (attached() && diskSpaceCheck(lastLength_, false)) shared_->diskStop = true;
                status_->jobError = PELTRANSFER_ERROR_WRITE;
            }
            if (writeFailSeen_) r = 2;
        }
        if (!attached()) return r;
        // The bytes that are in the file without a gap are what a resume may rely on.
        iniWriteNumber("DOWNLOAD", "ADDRESS", r == 1 ? 0 : safeAddress());
        if (shared_->diskStop) status_->jobError = PELTRANSFER_ERROR_WRITE;
        return r;
    }

private:
    uint64_t safeAddress() const { return stage_ ? stage_->written() : contiguous_; }

    static int onBlock(void* user, uint32_t offset, const uint8_t* data, uint32_t length) {
        auto* self = static_cast<PacketFetch*>(user);
        if (offset < self->start_ || offset > self->size_ || length > self->size_ - offset)
            return PELTRANSFER_ERROR_OFFSET;
        self->lastLength_ = length;
        // With a stage the writer thread writes the block; the receiving goes on meanwhile.
        const bool written = self->stage_ ? self->stage_->put(offset, data, length)
                                          : writeAtFd(self->fd_, offset, data, length);
        if (!written) {
            if (self->attached() && diskSpaceCheck(length, false)) self->shared_->diskStop = true;
            if (self->stage_) self->writeFailSeen_ = true;
            return PELTRANSFER_ERROR_WRITE;
        }
        self->received(offset, length);
        if (self->attached()) {
            run().progress = self->start_ + self->bytes_;
            message(PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS, static_cast<uint32_t>(run().progress));
        }
        return PELTRANSFER_ERROR_NONE;
    }

    // Blocks may arrive out of order. From 0, block 0-100 moves contiguous_ to 100, and 200-300 is
    // kept in pending_. When 100-200 arrives, contiguous_ becomes 200, and the kept block then
    // takes it to 300.
    void received(uint32_t offset, uint32_t length) {
        bytes_ += length;
        uint64_t end = static_cast<uint64_t>(offset) + length;
        if (offset > contiguous_) {
            // A new key starts with the value 0, so max stores the end. For a second block at the
            // same offset the longer one counts.
            pending_[offset] = std::max<uint64_t>(pending_[offset], end);
            return;
        }
        contiguous_ = std::max<uint64_t>(contiguous_, end);
        // The map is sorted by start, so the loop can stop at the first block that still lies
        // beyond a gap. The blocks taken in are erased.
        for (auto it = pending_.begin(); it != pending_.end() && it->first <= contiguous_;) {
            contiguous_ = std::max<uint64_t>(contiguous_, it->second);
            it = pending_.erase(it);
        }
    }

    int fd_;
    uint32_t start_;
    uint32_t size_;
    uint64_t contiguous_;
    uint64_t bytes_ = 0;
    std::map<uint64_t, uint64_t> pending_;  // blocks beyond the gap: start -> end
    uint64_t lastSave_ = 0;
    std::shared_ptr<PacketStage> stage_;
    bool transferEnded_ = false;
    int transferResult_ = 0;
    bool writeFailSeen_ = false;
    uint32_t lastLength_ = 0;
};

class PacketDownload final : public Sequence {
public:
    using Sequence::Sequence;

    int init(PelSession* s) override { return beginJob(s) ? 1 : 2; }

protected:
    int startPart(PelSession*, int n, std::unique_ptr<Task>& next) override {
        switch (n) {
            case 0: {
                std::vector<uint8_t> payload(6);
                // Six bytes: the checksum of the difference list, then the two-byte marker. The
                // checksum tells which list the question is about.
                putLe32(payload.data(), shared_->diffCrc);
                putLe16(payload.data() + 4, kSizeMarker);
                // The check holds the shared state itself and not this object, so it doesn't
                // depend on the parent's lifetime.
                auto shared = shared_;
                next = std::make_unique<PacketRequest>(shared_, kPacketSize, std::move(payload),
                                                       [shared](const std::vector<uint8_t>& a) {
                                                           if (a.size() < 4) return false;
                                                           shared->packetSize = le32At(a);
                                                           return true;
                                                       });
                return 0;
            }
            case 1: {
                // The size from part 0 is judged before the next question is sent. These two exits
                // don't pass through partFailed; their flags tell the cases apart, and jobWork
                // adds the internal error.
                if (shared_->packetSize == 0) {
                    shared_->sizeZero = true;
                    return 2;
                }
                // A packet of exactly the limit is still accepted.
                if (shared_->packetSize > shared_->packetLimit) {
                    shared_->sizeTooLarge = true;
                    return 2;
                }
                auto shared = shared_;
                next = std::make_unique<PacketRequest>(shared_, kPacketChecksum,
                                                       std::vector<uint8_t>(),
                                                       [shared](const std::vector<uint8_t>& a) {
                                                           if (a.size() < 4) return false;
                                                           shared->packetChecksum = le32At(a);
                                                           return true;
                                                       });
                return 0;
            }
            case 2:
                return startFetch(next);
            default:
                return 1;
        }
    }

    int partFailed(int n, int childJobError) override {
        // The flags name the question that failed, as both questions report the same internal
        // error. Only the download itself passes on its own code.
        if (n == 0) shared_->sizeFailed = true;
        if (n == 1) shared_->checksumFailed = true;
        return n == 2 && childJobError != PELTRANSFER_ERROR_NONE ? childJobError
                                                                 : PELTRANSFER_ERROR_INTERNAL;
    }

private:
    int startFetch(std::unique_ptr<Task>& next) {
        const uint32_t size = shared_->packetSize;
        const uint32_t checksum = shared_->packetChecksum;
        phase(PELUPDATE_PHASE_DOWNLOADING, static_cast<uint32_t>(run().round));
        message(PELUPDATE_MSG_CHANGE_DOWNLOAD_SIZE, size);
        const std::string packet = fileInWork("UPDATE.PCK");
        const uint64_t saved = iniReadNumber("DOWNLOAD", "CHECKSUM");
        const uint64_t address = iniReadNumber("DOWNLOAD", "ADDRESS");
        const int64_t existing = PelFileSizeByPath(packet.c_str());
        uint32_t offset = 0;
        int fd = -1;
        if (saved == checksum && address != 0 && existing >= 0) {
            offset = static_cast<uint32_t>(
                std::min<uint64_t>({address, static_cast<uint64_t>(existing), size}));
            run().progress = offset;
            message(PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS, offset);
            fd = openPacket(false);
        } else if (saved != 0 && saved != checksum) {
            iniWriteNumber("DOWNLOAD", "CHECKSUM", 0);
            shared_->checksumChanged = true;
            status_->jobError = PELTRANSFER_ERROR_NONE;
            return 2;
        } else {
            iniWriteNumber("DOWNLOAD", "CHECKSUM", checksum);
            fd = openPacket(true);
        }
        if (fd < 0) {
            status_->jobError = PELTRANSFER_ERROR_INTERNAL;
            return 2;
        }
        if (offset >= size) {
            closeFd(fd);
            iniWriteNumber("DOWNLOAD", "ADDRESS", 0);
            return 1;
        }
        next =
            std::make_unique<PacketFetch>(shared_, fd, offset, size, makeStage(fd, offset, size));
        return 0;
    }

    // The entries are extracted while the packet arrives. After a lost connection or a restart
    // the staged files are not reused: the stage of the new download starts again from the
    // bytes already in the packet file, which its workers read at once.
    static std::shared_ptr<PacketStage> makeStage(int fd, uint32_t offset, uint32_t size) {
        Run& r = run();
        r.stage.reset();
        PacketStage::removeLeftovers(r.workDir);
        const int own = ::dup(fd);
        if (own < 0) return nullptr;
        // Without threads or memory for them the blocks are written as they come. A stage
        // that fails to start has closed its descriptor.
        PacketStage* stage = nullptr;
        try {
            stage = new (std::nothrow) PacketStage(own, offset, size, r.workDir, stageTargets());
        } catch (...) {
            return nullptr;
        }
        if (!stage) {
            closeFd(own);
            return nullptr;
        }
        r.stage.reset(stage);
        return r.stage;
    }

    static int openPacket(bool create) { return openRunFile(fileInWork("UPDATE.PCK"), create); }
};

}  // namespace

namespace {

template <class T>
bool openStep(uint32_t diffCrc) {
    Run& r = run();
    // A new step's session starts without the failure mark of the last one.
    r.stepFailed = false;
    // A new object for each step: tasks left over from an earlier step keep their own through
    // their shared_ptr and can't write into this one.
    r.step = std::make_shared<StepShared>();
    r.step->diffCrc = diffCrc;
    auto task = std::make_unique<T>(r.step);
    task->setTopLevel();
    if (!startTask(r.params.context, std::move(task), nullptr)) {
        // No job will ever report for this step, so its end is entered here. Otherwise whoever
        // waits for done would wait forever.
        r.step->done = true;
        r.step->jobError = PELTRANSFER_ERROR_INTERNAL;
        return false;
    }
    return true;
}

}  // namespace

bool openListSession() { return openStep<ListDownload>(0); }
// Starts with 0 because this step works out the checksum itself. The packet step is given the
// value, as its first question sends it.
bool openUploadSession() { return openStep<UploadDiff>(0); }
bool openPacketSession(uint32_t diffCrc) { return openStep<PacketDownload>(diffCrc); }

}  // namespace pel::upd

using namespace pel::upd;

namespace {

// False for a session of an update step whose run has ended: its messages must not reach a
// later run. Sessions the update did not start count as the running update's.
bool sessionOfThisRun(PelSession* session) {
    void* userData = PelSessionGetUserData(session);
    if (!userData) return true;
    const Task* t = nullptr;
    std::memcpy(&t, userData, sizeof t);
    // Other sessions may keep anything in their user data, so the value is only compared with the
    // live tasks here and dereferenced after a match.
    if (!liveTasks().count(t)) return true;
    return t->attached();
}

}  // namespace

// The meaning of the result depends on the class: for a tick 1 goes on and 2 ends the session, and
// 0 is the answer to messages that are not handled here.
static int updateSessionMessage(PelCommApp* ctx, PelSession* session, int msgClass, int code,
                                void* data) {
    Run& r = run();
    if (!sessionOfThisRun(session)) {
        // A session left over from an ended run only winds down.
        if (msgClass == PELCOMMAPP_CLASS_CONNECTION && code == PELCOMMAPP_CONNMSG_TICK) {
            PelSessionSetError(session, PELCOMMAPP_ERRORCODE_USER_ABORT);
            return 2;
        }
        // Errors of such a session are answered without a report, so they can't mark the running
        // step as failed.
        return msgClass == PELCOMMAPP_CLASS_ERROR ? 1 : 0;
    }
    switch (msgClass) {
        case PELCOMMAPP_CLASS_CONNECTION:
            if (code != PELCOMMAPP_CONNMSG_TICK) return 0;
            // Covers the time in which no task is being polled yet, such as the connection and
            // login phases; later the tasks notice the cancel themselves.
            if (r.active && r.cancel) {
                PelSessionSetError(session, PELCOMMAPP_ERRORCODE_USER_ABORT);
                return 2;
            }
            return 1;
        case PELCOMMAPP_CLASS_CHECK:
            if (code == PELCOMMAPP_CHECKMSG_ITEM) return 1;
            if (code == PELCOMMAPP_CHECKMSG_RESULT) {
                // The error may come with the message; without data it is read from the session.
                const int error = data ? *static_cast<int*>(data) : PelSessionGetError(session);
                if (error != PELCOMMAPP_ERRORCODE_NOTHING) return 2;
                // A check without an error is still not enough: the session must also have this
                // capability, or it ends as having no portal connection.
                if (PelSessionGetFlags(session) & PELSESSION_FLAG_CAPABILITY1) return 1;
                PelSessionSetError(session, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
                return 2;
            }
            return 0;
        case PELCOMMAPP_CLASS_LOGIN:
            switch (code) {
                case PELCOMMAPP_LOGINMSG_START: {
                    auto* record = static_cast<PelLoginRecord*>(data);
                    if (record && r.active) {
                        // Filled in only for an active run. Otherwise the record stays as it came,
                        // with its status unchanged.
                        pel::copyText(record->language, sizeof(record->language), r.language);
                        record->status = 1;
                    }
                    return 0;
                }
                case 1:
                case 5:
                case 12:
                    return 1;
                case PELCOMMAPP_LOGINMSG_LANGDIR: {
                    const char* text = static_cast<const char*>(data);
                    if (!text || !r.active) return 1;
                    // Reads at most three characters, so the text needs no terminator when it is
                    // that long or longer.
                    const std::string dir(text, strnlen(text, 3));
                    // The folder in use is cut to three characters as well before comparing.
                    // "ENGLISH" and "ENG" therefore count as the same, and nothing is changed or
                    // announced.
                    if (dir.empty() || dir == r.languageDir.substr(0, 3)) return 1;
                    // The folder becomes part of local paths: nothing but a plain name.
                    if (!pel::validLanguageDir(dir)) {
                        pel::log(PEL_LOG_WARNING,
                                 "update: language folder \"" + dir + "\" from the server refused");
                        // Not a failure: the session carries on with the folder it already had.
                        return 1;
                    }
                    // The run is changed before the message goes out, so a receiver that looks at
                    // the run finds the new folder.
                    r.languageDir = dir;
                    message(PELUPDATE_MSG_LANGUAGE_CHANGED, 0, 0, dir.c_str());
                    iniWrite("INIT", "REAL_LANG", dir);
                    return 1;
                }
                case PELCOMMAPP_LOGINMSG_RESULT:
                    // A login result is handled like an error message, so both share the mapping
                    // below. A missing code is passed on as 0.
                    return PelUpdateSessionCB(ctx, session, PELCOMMAPP_CLASS_ERROR,
                                              data ? *static_cast<int*>(data) : 0, nullptr);
                default:
                    return 0;
            }
        case PELCOMMAPP_CLASS_ERROR: {
            int update = 0;
            switch (code) {
                case PELCOMMAPP_ERRORCODE_NOTHING:
                    return 1;
                case PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION:
                    update = PELUPDATE_ERROR_CANT_CONNECT_PORTAL;
                    break;
                case PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION:
                case PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR:
                    update = PELUPDATE_ERROR_CANT_CONNECT_OSTERO;
                    break;
                case PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS:
                    update = PELUPDATE_ERROR_ACCESS;
                    break;
                case PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE:
                    update = PELUPDATE_ERROR_LANGUAGE_NOT_UPDATEABLE;
                    break;
                default:
                    // Codes without a counterpart among the update errors are left unhandled:
                    // nothing is reported here and the step isn't marked as failed.
                    return 0;
            }
            if (r.active) {
                error(update);
                // The tasks see this through stopped() at their next poll and wind down. openStep
                // clears it for the following step.
                r.stepFailed = true;
            }
            // The session is refused even when no run is active; just the report and the mark are
            // left out then.
            return 2;
        }
        default:
            return 0;
    }
}

extern "C" int PelUpdateSessionCB(PelCommApp* ctx, PelSession* session, int msgClass, int code,
                                  void* data) {
    // 2: the message is refused, which ends the session's step as failed.
    return pel::guard("PelUpdateSessionCB", 2,
                      [&] { return updateSessionMessage(ctx, session, msgClass, code, data); });
}
