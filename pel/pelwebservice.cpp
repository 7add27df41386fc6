// Web-service exchange: message 29 with the request text, then the announced answer as a range.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pel/internal/bytes.h"
#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/guard.h"
#include "pel/internal/support.h"

namespace {

// The announced answer length is the server's word, not yet backed by any byte: the answer
// grows as its blocks arrive, and a length over the limit is refused before anything is asked.
constexpr uint32_t kDefaultMaxAnswer = PEL_WEBSERVICE_MAX_ANSWER;

// State of one call, shared by the four session callbacks. startCall creates it and wsRelease
// deletes it; in between, the channel's reply handler and the range fetch also hold plain pointers
// to it.
struct WsJob {
    std::string request;
    uint32_t length = 0;
    uint32_t limit = kDefaultMaxAnswer;
    bool tooLarge = false;
    std::string answer;
    bool complete = false;
    PelTransfer* fetch = nullptr;
    PelCommObject* channel = nullptr;
    // commSend receives the address of this field, so the job has to outlive the request. It is
    // volatile because wsWork polls it afresh on each call until it is no longer PENDING.
    volatile int result = PELCOMM_RESULT_DONE;
    int phase = 0;
    bool ran = false;
    bool reported = false;
};

// userData holds the bytes of a WsJob pointer, put there by startCall, not the job itself. Copying
// them out makes no demand on the buffer's alignment.
WsJob* jobOf(void* userData) {
    WsJob* j = nullptr;
    std::memcpy(&j, userData, sizeof(j));
    return j;
}

bool isTagEnd(char c) {
    return c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/';
}

// The number inside <error>...</error>, 0 when there is none.
long errorNumber(std::string_view a) {
    size_t p = 0;
    // A hit counts just when the tag name ends after "error", so "<errorInfo" is passed over. In
    // "<errorInfo>x</errorInfo><error>5</error>" the first hit is at 0 with 'I' behind it; the
    // search goes on from 6 and stops at 24.
    while ((p = a.find("<error", p)) != std::string_view::npos) {
        if (p + 6 < a.size() && isTagEnd(a[p + 6])) break;
        p += 6;
    }
    if (p == std::string_view::npos) return 0;
    size_t gt = a.find('>', p);
    if (gt == std::string_view::npos) return 0;
    size_t close = a.find("</error", gt);
    if (close == std::string_view::npos) return 0;
    // strtol needs a terminated string, which a view does not promise, hence the copy. Content
    // that does not start with a number gives 0, the same as no error element.
    std::string num(a.substr(gt + 1, close - gt - 1));
    return std::strtol(num.c_str(), nullptr, 10);
}

// found tells a missing or unreadable element (false) from one that is present but empty (true
// with an empty text).
std::string errorInfo(std::string_view a, bool& found) {
    found = false;
    size_t p = a.find("<errorInfo");
    if (p == std::string_view::npos) return {};
    // Parsing can start in the middle of the answer because the parser stops as soon as its root
    // element closes; whatever follows errorInfo is not read. A failed parse gives a null
    // document, which PelXmlRoot and PelXmlRelease both accept.
    PelXmlDoc* doc = PelXmlParse(a.data() + p, a.size() - p);
    const PelXmlElement* root = PelXmlRoot(doc);
    std::string text;
    if (root) {
        found = true;
        // The first call only measures. The buffer then gets one byte more for the terminator, and
        // the last resize cuts it off again.
        size_t n = PelXmlElementText(root, nullptr, 0);
        text.resize(n + 1);
        PelXmlElementText(root, text.data(), text.size());
        text.resize(n);
    }
    PelXmlRelease(doc);
    return text;
}

// Range data handler: appends each block to the answer (blocks arrive in order with one
// channel; a gap is filled should one ever come early).
int appendBlock(void* user, uint32_t offset, const uint8_t* data, uint32_t length) {
    WsJob* j = static_cast<WsJob*>(user);
    // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with length 0x20 gives
    // 0x100000010, which is refused, where 32 bits would give 0x10 and pass.
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    if (end > j->length) return PELTRANSFER_ERROR_REFUSED;
    try {
        if (end > j->answer.size()) j->answer.resize(static_cast<size_t>(end));
    } catch (...) {
        // Running out of memory is reported as a code, so that no exception travels up through the
        // transfer that called this handler.
        return PELTRANSFER_ERROR_INTERNAL;
    }
    std::memcpy(j->answer.data() + offset, data, length);
    return PELTRANSFER_ERROR_NONE;
}

int wsInit(PelSession* s, void* ud) {
    WsJob* j = jobOf(ud);
    // Set before anything can fail: wsRelease sends NODATA just for a job whose init was not
    // reached.
    j->ran = true;
    PelCommApp* ctx = PelSessionGetContext(s);
    PelCommObject* conn = PelCommAppGetConnection(ctx, s);
    // The send size follows the request: 1000 bytes of text ask for 1064 plus PEL_FRAME_OVERHEAD.
    const uint32_t sendSize =
        static_cast<uint32_t>(j->request.size()) + static_cast<uint32_t>(PEL_FRAME_OVERHEAD) + 64;
    // Takes the reply to the request: a frame with another code, or one too short for a 32-bit
    // number, is rejected. The length is stored unchecked here; wsWork compares it with the limit
    // before fetching. The captured pointer must stay valid while the channel can still deliver.
    auto handler = [j](PelCommObject*, const PelFrameInfo& f) {
        if (f.code != PELMSG_WEBSERVICE) return PELCOMM_VERDICT_REJECT;
        pel::ByteReader r(f.payload, f.length);
        uint32_t len = 0;
        if (!r.u32(len)) return PELCOMM_VERDICT_REJECT;
        j->length = len;
        return PELCOMM_VERDICT_ACCEPT;
    };
    if (!pel::commOpenChannel(conn, sendSize, ctx->s.uploadBlockSize, handler, &j->channel)) {
        PelSessionSetError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
        return 2;
    }
    return 1;
}

// Runs one step per call: phase 0 sends the request, 1 waits for the reply and starts the fetch, 2
// drives the fetch. It returns 0 to be called again, 1 when finished, and 2 after setting a
// session error.
int wsWork(PelSession* s, void* ud) {
    WsJob* j = jobOf(ud);
    PelCommApp* ctx = PelSessionGetContext(s);
    switch (j->phase) {
        case 0: {
            pel::sessionMessage(s, PELCOMMAPP_CLASS_WEBSERVICE, PELCOMMAPP_WSMSG_SENT, nullptr);
            PelRequest r{};
            r.kind = PELCOMM_REQ_FRAMED;
            // Points into the job's own string, which stays unchanged until wsRelease deletes the
            // job.
            r.payload = j->request.data();
            r.length = static_cast<uint32_t>(j->request.size());
            r.repetitions = ctx->s.repetitions;
            r.timeout = ctx->s.timeout;
            r.result = &j->result;
            r.code = PELMSG_WEBSERVICE;
            r.channel = static_cast<uint16_t>(PelSessionGetNumber(s));
            if (pel::commSend(j->channel, r) != PEL_OK) {
                PelSessionSetError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                return 2;
            }
            j->phase = 1;
            return 0;
        }
        case 1: {
            if (j->result == PELCOMM_RESULT_PENDING) {
                if (ctx->deleting && PelSessionGetError(s) != 2) {
                    PelSessionSetError(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
                    return 2;
                }
                return 0;
            }
            if (j->result != PELCOMM_RESULT_DONE) {
                PelSessionSetError(s, PELCOMMAPP_ERRORCODE_WEBSERVICE);
                return 2;
            }
            pel::sessionMessage(s, PELCOMMAPP_CLASS_WEBSERVICE, PELCOMMAPP_WSMSG_TRANSFER, nullptr);
            const int64_t limit =
                pel::settingInt(PEL_SETTING_WEBSERVICE_MAX_ANSWER, kDefaultMaxAnswer);
            // Clamping comes before the narrowing cast: -5 becomes 0, which lets just an empty
            // answer through, and 5000000000 becomes 4294967295 instead of wrapping to a small
            // limit. A length equal to the limit is accepted.
            j->limit = static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX));
            if (j->length > j->limit) {
                pel::log(PEL_LOG_WARNING, "web-service answer refused: the server announced " +
                                              std::to_string(j->length) +
                                              " bytes, more than the limit of " +
                                              std::to_string(j->limit));
                j->tooLarge = true;
                PelSessionSetError(s, PELCOMMAPP_ERRORCODE_WEBSERVICE);
                return 2;
            }
            PelTransferParams p{};
            p.connection = PelCommAppGetConnection(ctx, s);
            p.channel = static_cast<uint16_t>(PelSessionGetNumber(s));
            p.blockSize = ctx->s.downloadBlockSize;
            p.parallel = 1;
            p.repetitions = ctx->s.repetitions;
            p.timeout = ctx->s.timeout;
            j->fetch = PelTransferFetchRange(&p, 0, j->length, -1, nullptr, 0, appendBlock, j);
            if (!j->fetch) {
                PelSessionSetError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                return 2;
            }
            j->phase = 2;
            return 0;
        }
        case 2: {
            // Cancelling does not leave the function. The step below still runs, and the error the
            // transfer then reports decides between USER_ABORT and WEBSERVICE.
            if (ctx->deleting) PelTransferCancel(j->fetch);
            int r = PelTransferStep(j->fetch);
            if (r == PELTRANSFER_RUNNING) return 0;
            // A finished transfer is not enough: with 500 bytes announced and an answer grown to
            // 480, the call still fails.
            if (r == PELTRANSFER_DONE && j->answer.size() == j->length) {
                j->complete = true;
                return 1;
            }
            PelSessionSetError(s, PelTransferGetError(j->fetch) == PELTRANSFER_ERROR_CANCELLED
                                      ? PELCOMMAPP_ERRORCODE_USER_ABORT
                                      : PELCOMMAPP_ERRORCODE_WEBSERVICE);
            return 2;
        }
        default:
            return 1;
    }
}

// Can run more than once: reported guards the messages and the cleanup, and the return value stays
// 0 while j->channel is set. Nothing here clears that pointer; wsInit gave its address to
// commOpenChannel.
int wsFinish(PelSession* s, void* ud) {
    WsJob* j = jobOf(ud);
    if (!j->reported) {
        j->reported = true;
        bool sendResult = true;
        if (PelSessionGetError(s) == 0 && j->complete) {
            std::string_view a(j->answer.data(), j->length);
            long number = errorNumber(a);
            if (number != 0) {
                bool found = false;
                std::string info = errorInfo(a, found);
                PelWebServiceError e{found ? info.c_str() : nullptr, static_cast<int>(number)};
                // The error message goes out before the result, and a return of 2 from it
                // suppresses the result message. The info pointer is null when there was no
                // errorInfo and is valid just during this call.
                if (pel::sessionMessage(s, PELCOMMAPP_CLASS_WEBSERVICE, PELCOMMAPP_WSMSG_ERROR,
                                        &e) == 2)
                    sendResult = false;
            }
        }
        if (sendResult) {
            // A failed fetch hands over an empty text, never the partial bytes.
            PelWebServiceAnswer ans{};
            // Both numbers are filled in on failure too, so the receiver of a TOO_LARGE answer can
            // see what was announced and what was allowed.
            ans.announced = j->length;
            ans.limit = j->limit;
            if (PelSessionGetError(s) == 0 && j->complete) {
                ans.flags = PELWS_ANSWER_PRESENT;
                ans.text = j->answer.c_str();
                ans.length = j->length;
            } else {
                ans.flags = PELWS_ANSWER_PRESENT | PELWS_ANSWER_INCOMPLETE |
                            (j->tooLarge ? PELWS_ANSWER_TOO_LARGE : 0);
                ans.text = "";
                ans.length = 0;
            }
            pel::sessionMessage(s, PELCOMMAPP_CLASS_WEBSERVICE, PELCOMMAPP_WSMSG_RESULT, &ans);
        }
        // The fetch goes first because its handler writes into j->answer. Clearing the pointer
        // keeps wsRelease from releasing the same fetch twice.
        PelTransferRelease(j->fetch);
        j->fetch = nullptr;
        // Swapping with an empty temporary gives the memory back now; clear() could keep the
        // capacity until the job is deleted. The text passed in the result message is invalid from
        // here on.
        std::string().swap(j->answer);
        if (j->channel) pel::commClose(j->channel, true);
    }
    return j->channel ? 0 : 1;
}

// The job is deleted last, since the fetch and the channel handler both point to it. Fetch and
// channel are dealt with here as well, for a session that ends without wsFinish having done so.
int wsRelease(PelSession* s, void* ud) {
    WsJob* j = jobOf(ud);
    if (!j->ran)
        pel::sessionMessage(s, PELCOMMAPP_CLASS_WEBSERVICE, PELCOMMAPP_WSMSG_NODATA, nullptr);
    PelTransferRelease(j->fetch);
    pel::commAbandon(j->channel);
    delete j;
    return 1;
}

int startCall(PelCommApp* ctx, const char* request, PelCommAppMessageCB cb);

}  // namespace

// PEL_OK means that the session was started, not that an answer came; the outcome arrives through
// cb. The guard keeps exceptions from crossing the C interface.
extern "C" int PelWebServiceCall(PelCommApp* ctx, const char* request, PelCommAppMessageCB cb,
                                 uint32_t /*flags*/, void* /*extra*/) {
    if (pel::inCallback()) return PEL_ERR_IN_CALLBACK;
    if (!pel::contextLive(ctx) || !request) return PEL_ERR_ARGUMENT;
    return pel::guard("PelWebServiceCall", PEL_ERR_NO_MEMORY,
                      [&] { return startCall(ctx, request, cb); });
}

namespace {
int startCall(PelCommApp* ctx, const char* request, PelCommAppMessageCB cb) {
    std::unique_ptr<WsJob> owned(new WsJob());
    WsJob* j = owned.get();
    // The text is copied, so the caller may free its request as soon as the call returns.
    j->request = request;
    PelSessionJob job{};
    job.init = wsInit;
    job.work = wsWork;
    job.finish = wsFinish;
    job.release = wsRelease;
    std::memcpy(job.userData, &j, sizeof(j));
    PelSession* s = PelCommAppStartSession(ctx, &job, cb, 0, nullptr);
    // Without a session, owned still holds the job and frees it on return.
    if (!s) return PEL_ERR_NO_SESSION;
    // The session's release callback owns the job from here on.
    owned.release();
    return PEL_OK;
}
}  // namespace
