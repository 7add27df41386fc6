// The session machine: states and steps, what the steps share, and the job, logout and end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/support.h"

namespace pel {
namespace {

// Drives a session from the connect check through login, job and logout to its removal. runSession
// is called once per work pass, sends a tick and hands over to the function of the current state,
// which moves on through setState and setStep. The check and the login share the helpers for
// opening and closing the channel and for sending requests, whose outcome lands in s->result. A
// channel must be open before sendOn, and the session must have let go of its connection before
// kRelease frees it.
const char* stateName(int s) {
    static const char* names[] = {
        "connect check",       "login",  "job", "logout", "end", "close connection",
        "wait for connection", "release"};
    return s >= 0 && s <= 7 ? names[s] : "?";
}

const char* stepName(SessionStep step) {
    switch (step) {
        case SessionStep::None:
            return "-";
        case SessionStep::CheckAskCapabilities:
            return "ask for the capabilities";
        case SessionStep::CheckWaitConnecting:
            return "wait for the connection";
        case SessionStep::CheckAskReady:
            return "ask whether ready";
        case SessionStep::CheckSendCapabilities:
            return "send the capabilities";
        case SessionStep::CheckWaitAnswer:
            return "wait for the capability answer";
        case SessionStep::CheckClose:
            return "close the channel";
        case SessionStep::CheckWaitClosed:
            return "wait for the channel";
        case SessionStep::LoginTakeTurn:
            return "wait for its turn";
        case SessionStep::LoginSendStart:
            return "send the login start";
        case SessionStep::LoginWaitStart:
            return "wait for the login start";
        case SessionStep::LoginSendText:
            return "send the login text";
        case SessionStep::LoginWaitText:
            return "wait for the login answer";
        case SessionStep::LoginAskInternal:
            return "ask for an internal session";
        case SessionStep::LoginWaitInternal:
            return "wait for the internal answer";
        case SessionStep::LoginClose:
            return "close the channel";
        case SessionStep::LoginWaitClosed:
            return "wait for the channel";
        case SessionStep::LoginReport:
            return "report the result";
        case SessionStep::LogoutSend:
            return "send the logout";
        case SessionStep::LogoutWait:
            return "wait for the logout";
        case SessionStep::LogoutClose:
            return "close the channel";
        case SessionStep::LogoutWaitClosed:
            return "wait for the channel";
    }
    return "?";
}

// States without a case here have no steps; the job keeps its progress in jobPhase instead.
SessionStep firstStep(int state) {
    switch (state) {
        case kCheck:
            return SessionStep::CheckAskCapabilities;
        case kLogin:
            return SessionStep::LoginTakeTurn;
        case kLogout:
            return SessionStep::LogoutSend;
        default:
            return SessionStep::None;
    }
}

// A failure does not hold the session up: it goes on to the close, and the state kEnd follows
// whatever became of the request.
void logout(PelSession* s) {
    switch (s->step) {
        case SessionStep::LogoutSend:
            sessionMessage(s, PELCOMMAPP_CLASS_LOGOUT, PELCOMMAPP_LOGOUTMSG_START, nullptr);
            // The order of the two calls counts, since sendOn uses the s->channel that openChannel
            // fills in. The handler accepts any answer, as its content is not needed.
            if (!openChannel(s, [](PelCommObject*,
                                   const PelFrameInfo&) { return PELCOMM_VERDICT_ACCEPT; }) ||
                sendOn(s, s->channel, PELMSG_LOGOUT, 0, nullptr, 0, s->ctx->s.timeout) != PEL_OK) {
                setStep(s, SessionStep::LogoutClose);
                return;
            }
            setStep(s, SessionStep::LogoutWait);
            return;
        case SessionStep::LogoutWait:
            if (s->result == PELCOMM_RESULT_PENDING) {
                if (!s->ctx->deleting) return;
                // A context being deleted does not wait for the server's goodbye.
                if (s->error != PELCOMMAPP_ERRORCODE_USER_ABORT)
                    setErrorReport(s, PELCOMMAPP_ERRORCODE_USER_ABORT, PELSESSION_SCOPE_TOP);
            }
            setStep(s, SessionStep::LogoutClose);
            [[fallthrough]];
        case SessionStep::LogoutClose:
            closeChannel(s);
            setStep(s, SessionStep::LogoutWaitClosed);
            [[fallthrough]];
        case SessionStep::LogoutWaitClosed: {
            if (s->channel) return;
            // The turn is given back only when the channel is gone, so the next login in this
            // context starts after that.
            releaseLogin(s);
            int err = s->error;
            sessionMessage(s, PELCOMMAPP_CLASS_LOGOUT, PELCOMMAPP_LOGOUTMSG_END, &err);
            setState(s, kEnd);
            return;
        }
        default:
            return;
    }
}

// Makes one job call per pass, with phases 0, 1 and 2 for init, work and finish. From init, 1
// leads to work and 2 skips it; work and finish end with 1 or 2. Other answers repeat the call in
// the next pass. A job without callbacks still takes three passes, because callJob answers 1 for
// each.
void runJob(PelSession* s) {
    s->jobStarted = true;
    if (s->jobPhase == 0) {
        int r = callJob(s->job.init, s);
        if (r == 1)
            s->jobPhase = 1;
        else if (r == 2)
            s->jobPhase = 2;
        return;
    }
    if (s->jobPhase == 1) {
        int r = callJob(s->job.work, s);
        if (r == 1 || r == 2) s->jobPhase = 2;
        return;
    }
    int r = callJob(s->job.finish, s);
    // A child never logged in itself, so it has nothing to log out from.
    if (r == 1 || r == 2) setState(s, s->child ? kEnd : kLogout);
}

}  // namespace

// A change resets the step and sets t0 to 0, which connectCheck reads as "clock not started".
// Setting the current state again returns early and resets neither.
void setState(PelSession* s, int state) {
    if (s->state == state) return;
    noteActivity();
    log(PEL_LOG_DEBUG, "session " + std::to_string(s->number) + ": " + stateName(s->state) +
                           " -> " + stateName(state));
    s->state = state;
    s->step = firstStep(state);
    s->t0 = 0;
}

// Leaves t0 alone, so a step with a time limit has to start its own clock.
void setStep(PelSession* s, SessionStep step) {
    if (s->step == step) return;
    noteActivity();
    log(PEL_LOG_DEBUG, "session " + std::to_string(s->number) + ": " + stateName(s->state) + ": " +
                           stepName(s->step) + " -> " + stepName(step));
    s->step = step;
}

// A missing callback answers 1, "done", so a job may leave out phases. Unlike callCb, this opens
// no CallbackScope.
int callJob(PelJobCB cb, PelSession* s) {
    if (!cb) return 1;
    return cb(s, s->job.userData);
}

uint32_t settingMs(const char* name, uint32_t def) {
    return static_cast<uint32_t>(settingInt(name, def));
}

std::string terminatedText(const char* buf, size_t size) {
    return std::string(buf, strnlen(buf, size));
}

// Ends at the first zero byte, the frame's length or max, whichever comes first.
std::string payloadText(const PelFrameInfo& f, size_t max) {
    const char* p = reinterpret_cast<const char*>(f.payload);
    size_t n = f.payload ? strnlen(p, f.length) : 0;
    return std::string(p, std::min(n, max));
}

// Splits the text at commas into items of the form number#value. Example: "1#1,,4#1,9" sets both
// capability flags and reports 1 with 1, 4 with 1 and 9 with 0; the empty piece is skipped.
void passCapabilities(PelSession* s, const std::string& text) {
    s->flags |= PELSESSION_FLAG_ANSWER_SEEN;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // The last item ends at the end of the text, which puts start one past the size and ends
        // the loop.
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        if (!item.empty()) {
            PelCapabilityItem it{};
            it.uploadBlockSize = s->ctx->s.uploadBlockSize;
            it.downloadBlockSize = s->ctx->s.downloadBlockSize;
            it.text = item.c_str();
            size_t hash = item.find('#');
            it.number = std::atoi(item.substr(0, hash).c_str());
            it.value = hash == std::string::npos ? 0 : std::atoi(item.c_str() + hash + 1);
            if (it.number == 1 && it.value == 1) s->flags |= PELSESSION_FLAG_CAPABILITY1;
            if (it.number == 4 && it.value == 1) s->flags |= PELSESSION_FLAG_CAPABILITY4;
            sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_ITEM, &it);
            // The callback may change the sizes in the item. A nonzero size goes into the context,
            // so it counts for the next item and the other sessions too; 0 keeps the old one.
            if (it.uploadBlockSize) s->ctx->s.uploadBlockSize = it.uploadBlockSize;
            if (it.downloadBlockSize) s->ctx->s.downloadBlockSize = it.downloadBlockSize;
        }
        start = comma + 1;
    }
}

// The outcome is written to s->result, so a session can follow only one request at a time. If this
// does not return PEL_OK, the caller must not wait for a result.
int sendOn(PelSession* s, PelCommObject* ch, uint32_t code, uint32_t param, const void* data,
           uint32_t len, uint32_t timeout) {
    PelRequest r{};
    r.kind = PELCOMM_REQ_FRAMED;
    r.payload = data;
    r.length = len;
    r.repetitions = s->ctx->s.repetitions;
    r.timeout = timeout;
    r.result = &s->result;
    r.code = code;
    r.param = param;
    r.channel = static_cast<uint16_t>(s->number);
    return commSend(ch, r);
}

bool openChannel(PelSession* s, InternalAnswer handler) {
    if (!commLive(s->conn)) return false;
    // Sized for the larger of an upload block and a login text, plus the frame. It is fixed when
    // the channel opens, so a block size changed later counts only for the next channel.
    const uint32_t size = std::max<uint32_t>(s->ctx->s.uploadBlockSize, PELCOMMAPP_TEXT_SIZE) +
                          static_cast<uint32_t>(PEL_FRAME_OVERHEAD) + 64;
    return commOpenChannel(s->conn, size, s->ctx->s.uploadBlockSize, std::move(handler),
                           &s->channel) != nullptr;
}

// May be called without a channel. The callers then wait until s->channel is null before they go
// on.
void closeChannel(PelSession* s) {
    if (s->channel) commClose(s->channel, true);
}

bool connBusy(const PelCommObject* c) {
    int st = PelCommGetState(c);
    return st == PELCOMM_STATE_OPENING || st == PELCOMM_STATE_CONNECTING;
}

// Error 2 is the user abort. Once it is set this returns false, so the abort is reported a single
// time.
bool deletingNow(PelSession* s) { return s->ctx->deleting && s->error != 2; }

// The tick goes out before the state is looked at, and its answer is ignored. After kRelease the
// session is freed, so the caller must not use s again.
void runSession(PelSession* s) {
    sessionMessage(s, PELCOMMAPP_CLASS_CONNECTION, PELCOMMAPP_CONNMSG_TICK, nullptr);
    switch (s->state) {
        case kCheck:
            // A child works on its parent's connection, so it skips the check and the login.
            if (s->child) {
                setState(s, kJob);
                return;
            }
            connectCheck(s);
            return;
        case kLogin:
            login(s);
            return;
        case kJob:
            runJob(s);
            return;
        case kLogout:
            logout(s);
            return;
        case kEnd:
            // The answer 3 holds the session here and the message is repeated in the next pass;
            // any other answer lets it go on.
            if (sessionMessage(s, PELCOMMAPP_CLASS_END, 0, nullptr) != 3) setState(s, kCloseConn);
            return;
        case kCloseConn:
            // Only an own connection that is not kept gets closed and waited for. A borrowed or
            // kept one is merely let go.
            if (s->ownConn && s->conn && !s->keep) {
                commClose(s->conn);
                setState(s, kWaitConn);
            } else {
                if (s->ownConn && s->conn) PelCommSetOwner(s->conn, nullptr);
                s->conn = nullptr;
                setState(s, kRelease);
            }
            return;
        case kWaitConn:
            if (!s->conn) setState(s, kRelease);
            return;
        case kRelease:
            // Called before the removal, while the session handle is still valid for the callback.
            callJob(s->job.release, s);
            removeSession(s);
            return;
        default:
            return;
    }
}

}  // namespace pel
