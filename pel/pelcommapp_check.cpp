// The connect check of a session: capability text, connection ready, message 17 and its answer.
#include <cstring>
#include <string>

#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/support.h"

namespace pel {
namespace {

// The check's errors concern every session of the context.
void checkFail(PelSession* s, int error) {
    setErrorReport(s, error, PELSESSION_SCOPE_ALL);
    // Errors leave by the ordinary closing steps, so the result message and the choice of the next
    // state happen in one place, CheckWaitClosed.
    setStep(s, SessionStep::CheckClose);
}

}  // namespace

// Called once per work pass. A step that has to wait returns and is entered again in the next
// pass; a finished one may fall through, so several steps can run in one call.
void connectCheck(PelSession* s) {
    const uint64_t now = nowMs();
    switch (s->step) {
        case SessionStep::CheckAskCapabilities: {
            std::memset(&s->cap, 0, sizeof(s->cap));
            s->cap.size = PELCOMMAPP_TEXT_SIZE;
            int r = sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_CAPABILITIES,
                                   &s->cap);
            if (r == 3) {
                // setState leaves t0 at 0, so the first answer 3 ("not yet") starts the clock; the
                // default limit is 2000 ms.
                if (!s->t0) s->t0 = now;
                if (now - s->t0 > settingMs(PEL_SETTING_CHECK_CAPABILITY_TIMEOUT, 2000))
                    checkFail(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                return;
            }
            s->cap.text[PELCOMMAPP_TEXT_SIZE - 1] = '\0';
            if (s->cap.text[0] == '\0') {
                // Nothing to announce: the check ends at once.
                setState(s, kLogin);
                return;
            }
            setStep(s, SessionStep::CheckWaitConnecting);
            s->t0 = now;
            return;
        }
        case SessionStep::CheckWaitConnecting:
            if (deletingNow(s)) return checkFail(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
            // Both a settled connection and the end of the 3000 ms lead on. Whether the connection
            // is usable is decided in the next step.
            if (connBusy(s->conn) &&
                now - s->t0 <= settingMs(PEL_SETTING_CHECK_CONNECTING_TIMEOUT, 3000))
                return;
            setStep(s, SessionStep::CheckAskReady);
            // Restarts the clock, so the time spent connecting does not count towards the 20000 ms
            // of the ready question.
            s->t0 = now;
            [[fallthrough]];
        case SessionStep::CheckAskReady: {
            if (deletingNow(s)) return checkFail(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
            if (PelCommGetState(s->conn) != PELCOMM_STATE_CONNECTED && !connBusy(s->conn))
                return checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
            int r = sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_READY, nullptr);
            if (r == 2) return checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
            // An application that says it is ready still has to wait while the connection is
            // opening, under the same time limit.
            if (r == 3 || connBusy(s->conn)) {
                if (now - s->t0 > settingMs(PEL_SETTING_CHECK_READY_TIMEOUT, 20000))
                    checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
                return;
            }
            setStep(s, SessionStep::CheckSendCapabilities);
            [[fallthrough]];
        }
        case SessionStep::CheckSendCapabilities: {
            // The handler keeps a bare pointer to the session, so the channel must not outlive it;
            // removeSession abandons the channel before the delete.
            PelSession* self = s;
            if (!openChannel(s, [self](PelCommObject*, const PelFrameInfo& f) {
                    if (f.code != PELMSG_CAPABILITIES) return PELCOMM_VERDICT_REJECT;
                    passCapabilities(self, payloadText(f, f.length));
                    return PELCOMM_VERDICT_ACCEPT;
                }))
                return checkFail(s, PELCOMMAPP_ERRORCODE_INTERNAL);
            const std::string text = terminatedText(s->cap.text, sizeof(s->cap.text));
            if (sendOn(s, s->channel, PELMSG_CAPABILITIES, 0, text.data(),
                       static_cast<uint32_t>(text.size()),
                       settingMs(PEL_SETTING_CHECK_REQUEST_TIMEOUT, 10000)) != PEL_OK)
                return checkFail(s, PELCOMMAPP_ERRORCODE_INTERNAL);
            setStep(s, SessionStep::CheckWaitAnswer);
            return;
        }
        case SessionStep::CheckWaitAnswer:
            // sendOn passed the address of s->result with the request, and this step polls it.
            if (s->result == PELCOMM_RESULT_PENDING) {
                if (deletingNow(s)) checkFail(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
                return;
            }
            if (s->result != PELCOMM_RESULT_DONE)
                return checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
            setStep(s, SessionStep::CheckClose);
            [[fallthrough]];
        case SessionStep::CheckClose:
            closeChannel(s);
            setStep(s, SessionStep::CheckWaitClosed);
            [[fallthrough]];
        case SessionStep::CheckWaitClosed: {
            // Without an open channel, as after an early error, this passes at once.
            if (s->channel) return;
            int err = s->error;
            int r = sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_RESULT, &err);
            // s->error is read after the message, so a callback can still stop the login with
            // PelSessionSetError. Writing to err changes only the local copy.
            const bool ok = s->error == 0 && (r == 0 || r == 1);
            setState(s, ok ? kLogin : kEnd);
            return;
        }
        default:
            return;
    }
}

}  // namespace pel
