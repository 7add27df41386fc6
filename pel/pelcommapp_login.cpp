// The login of a session: login start, the login text, the internal authentication, and the
// handler of the server's login answers.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pel/internal/bytes.h"
#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/support.h"

namespace pel {
namespace {

// Brings a session from waiting for its turn to a reported login result. login runs once per work
// pass and sends the login start, the login text and, for a JSON login, perhaps an internal
// authentication, each over the session's channel. The server's answers reach loginAnswer, which
// passes their values to the application and returns a verdict, while the steps follow s->result.
// ctx->loginOwner is shared by the context's sessions: the one that holds it keeps it through its
// job, until logout or removal gives it back.
void loginError(PelSession* s, int error) {
    // An unanswered request concerns this session; everything else all top-level sessions.
    setErrorReport(s, error,
                   error == PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION ? PELSESSION_SCOPE_ONE
                                                                      : PELSESSION_SCOPE_TOP);
}

// Tells the answers apart by length. More than 16 bytes is a data block, exactly two bytes FF FF
// means no connection, and anything else is a data error. The 17 bytes guaranteed by the first
// test cover the fixed reads below, which go up to offset 12.
int loginBinaryAnswer(PelSession* s, const PelFrameInfo& f) {
    ByteReader r(f.payload, f.length);
    if (f.length > 16) {
        uint32_t status = 0;
        r.u32(status);
        // An upper half of zero means no access, and bit 12 refuses the language. Example:
        // 0x00011000 passes this test, since its upper half is 1, but fails the next one.
        if ((status >> 16) == 0) {
            loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS);
            return PELCOMM_VERDICT_REJECT;
        }
        if (status & (1u << 12)) {
            loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE);
            return PELCOMM_VERDICT_REJECT;
        }
        uint16_t v1 = 0;
        r.u16(v1);
        // Widened because the message hands out a pointer to a 32-bit value.
        uint32_t value1 = v1;
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, 1, &value1);
        char three[4] = {0, 0, 0, 0};
        std::memcpy(three, f.payload + 8, 3);
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, 3, three);
        const uint8_t b10 = f.payload[10];
        // Without an ASCII letter at offset 10 no language message is sent at all, rather than an
        // empty one.
        if ((b10 >= 'A' && b10 <= 'Z') || (b10 >= 'a' && b10 <= 'z')) {
            char lang[4] = {0, 0, 0, 0};
            std::memcpy(lang, f.payload + 10, 3);
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_LANGDIR, lang);
        }
        const size_t offsets[] = {13, 17, 21, 25};
        // Sends the values as message codes 4 to 7 and stops at the first that does not fit.
        // Example: an answer of 24 bytes delivers those at 13 and 17, as the one at 21 would need
        // 25 bytes.
        for (int i = 0; i < 4; ++i) {
            ByteReader v(f.payload, f.length);
            uint32_t value = 0;
            if (!v.seek(offsets[i]) || !v.u32(value)) break;
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, 4 + i, &value);
        }
        return PELCOMM_VERDICT_ACCEPT;
    }
    if (f.length == 2 && f.payload[0] == 0xFF && f.payload[1] == 0xFF) {
        loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
        // Passes null as data, so a callback must expect null with this code.
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_VALUE4, nullptr);
        return PELCOMM_VERDICT_REJECT;
    }
    loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
    return PELCOMM_VERDICT_REJECT;
}

// The opening tag is given without its ">", so that attributes may follow: "<acc" applied to <acc
// id="1">77</acc> gives 77. A missing part gives an empty string, just like an empty element.
std::string between(const std::string& t, const char* open, const char* close) {
    size_t a = t.find(open);
    if (a == std::string::npos) return {};
    size_t gt = t.find('>', a);
    if (gt == std::string::npos) return {};
    size_t b = t.find(close, gt + 1);
    if (b == std::string::npos) return {};
    return t.substr(gt + 1, b - gt - 1);
}

// Expects four zero bytes, four bytes that are not all zero, and then the text. The length test
// comes first, because the comparisons read eight bytes.
int loginStatusText(PelSession* s, const PelFrameInfo& f) {
    if (f.length < 8 || std::memcmp(f.payload, "\0\0\0\0", 4) != 0 ||
        std::memcmp(f.payload + 4, "\0\0\0\0", 4) == 0) {
        loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
        return PELCOMM_VERDICT_REJECT;
    }
    // The length bounds the search for the end, so the text needs no terminator. An answer of
    // exactly 8 bytes gives an empty text, which is accepted with all three fields reported as
    // null.
    const std::string text(reinterpret_cast<const char*>(f.payload) + 8,
                           strnlen(reinterpret_cast<const char*>(f.payload) + 8, f.length - 8));
    const std::string err = between(text, "<error", "</error>");
    // strtol gives 0 for an empty or non-numeric string, so an answer without an error element
    // counts as success, while <error>12</error> is refused.
    if (std::strtol(err.c_str(), nullptr, 10) != 0) {
        loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
        return PELCOMM_VERDICT_REJECT;
    }
    struct Field {
        const char* open;
        const char* close;
        size_t max;
        int code;
    } fields[] = {{"<acc", "</acc>", 63, PELCOMMAPP_LOGINMSG_ACCOUNT},
                  {"<csd_template", "</csd_template>", 127, PELCOMMAPP_LOGINMSG_TEMPLATE},
                  {"<doc_version", "</doc_version>", 127, PELCOMMAPP_LOGINMSG_DOCVERSION}};
    // Each field is reported even if it is absent: null means the tag was not found, an empty
    // string that it had no content. Longer values are cut, so an account of 70 characters arrives
    // with 63. The pointer is valid only during the message.
    for (const Field& fd : fields) {
        std::string v = between(text, fd.open, fd.close);
        if (v.size() > fd.max) v.resize(fd.max);
        const bool has = text.find(fd.open) != std::string::npos;
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, fd.code, has ? v.data() : nullptr);
    }
    return PELCOMM_VERDICT_ACCEPT;
}

// Handles what arrives on the channel opened in LoginSendStart. Each REJECT goes with a
// loginError, so the session's error is set by the time the steps see the result. Codes that do
// not belong to the login are answered with NOT_MINE.
int loginAnswer(PelSession* s, const PelFrameInfo& f) {
    switch (f.code) {
        case PELMSG_LOGIN_JSON: {
            // The parameter repeats the one the request was sent with: 1 for the login text, 2 for
            // the internal authentication.
            if (f.param != 1 && f.param != 2) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                return PELCOMM_VERDICT_REJECT;
            }
            std::string text = payloadText(f, PELCOMMAPP_TEXT_SIZE - 1);
            if (text.empty()) {
                loginError(s, PELCOMMAPP_LOGIN2_NODATA);
                return PELCOMM_VERDICT_REJECT;
            }
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN2,
                           f.param == 1 ? PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER
                                        : PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT,
                           text.data());
            return PELCOMM_VERDICT_ACCEPT;
        }
        case PELMSG_CAPABILITIES:
            passCapabilities(s, payloadText(f, f.length));
            return PELCOMM_VERDICT_ACCEPT;
        case PELMSG_LOGIN_BINARY:
            return loginBinaryAnswer(s, f);
        case PELMSG_STATUS_TEXT:
            return loginStatusText(s, f);
        case PELMSG_LOGIN_START:
        case PELMSG_LOGOUT:
            return PELCOMM_VERDICT_ACCEPT;
        default:
            return PELCOMM_VERDICT_NOT_MINE;
    }
}

// Waits for the login request; returns true when the result is in (s->result).
bool loginWait(PelSession* s) {
    if (s->result != PELCOMM_RESULT_PENDING) return true;
    // A deletion moves the step to LoginClose but still returns false. The caller has to return at
    // once, and the next pass does the closing.
    if (deletingNow(s)) {
        loginError(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
        setStep(s, SessionStep::LoginClose);
    }
    return false;
}

}  // namespace

// Acts only if s holds the turn, so it does no harm for a waiting session or when called twice.
// removeSession calls it too; otherwise a session removed during its login would block the others.
void releaseLogin(PelSession* s) {
    if (s->ctx->loginOwner == s) s->ctx->loginOwner = nullptr;
}

// Runs as far as it can in one pass. Errors before the channel is open go straight to LoginReport,
// later ones through LoginClose, so that the channel is gone before the result is reported.
void login(PelSession* s) {
    PelCommApp* ctx = s->ctx;
    switch (s->step) {
        case SessionStep::LoginTakeTurn:
            // One login at a time per context.
            if (ctx->loginOwner && ctx->loginOwner != s) {
                // Error 2 is the user abort. A waiting session reports it once and leaves the
                // queue; one that already carries it goes on waiting until the owner lets go.
                if (ctx->deleting && s->error != 2) {
                    loginError(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
                    setStep(s, SessionStep::LoginReport);
                }
                return;
            }
            ctx->loginOwner = s;
            std::memset(&s->login, 0, sizeof(s->login));
            // The preset kind and the cleared text are what counts if the callback does not fill
            // them in.
            s->login.kind = PELLOGIN_KIND_BINARY;
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_START, &s->login);
            s->login.text[PELCOMMAPP_TEXT_SIZE - 1] = '\0';
            setStep(s, SessionStep::LoginSendStart);
            [[fallthrough]];
        case SessionStep::LoginSendStart: {
            PelSession* self = s;
            if (!openChannel(s, [self](PelCommObject*, const PelFrameInfo& f) {
                    return loginAnswer(self, f);
                })) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                setStep(s, SessionStep::LoginReport);
                return;
            }
            const uint8_t start = 16;
            if (sendOn(s, s->channel, PELMSG_LOGIN_START, 0, &start, 1, ctx->s.timeout) != PEL_OK) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            setStep(s, SessionStep::LoginWaitStart);
            return;
        }
        case SessionStep::LoginWaitStart:
            if (!loginWait(s)) return;
            // No new error here: what loginAnswer refuses, it has already reported itself.
            if (s->result == PELCOMM_RESULT_FAILED) {
                setStep(s, SessionStep::LoginClose);
                return;
            }
            if (s->result != PELCOMM_RESULT_DONE) {
                loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            setStep(s, SessionStep::LoginSendText);
            [[fallthrough]];
        case SessionStep::LoginSendText: {
            const std::string text = terminatedText(s->login.text, sizeof(s->login.text));
            // With no text to send, the login ends after the start without an error, and the
            // application still decides in LoginReport.
            if (text.empty()) {
                setStep(s, SessionStep::LoginClose);
                return;
            }
            uint32_t code, param;
            if (s->login.kind == PELLOGIN_KIND_BINARY) {
                code = PELMSG_LOGIN_BINARY;
                param = 0;
            } else if (s->login.kind == PELLOGIN_KIND_JSON) {
                code = PELMSG_LOGIN_JSON;
                param = 1;
            } else {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            if (sendOn(s, s->channel, code, param, text.data(), static_cast<uint32_t>(text.size()),
                       ctx->s.timeout) != PEL_OK) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            setStep(s, SessionStep::LoginWaitText);
            return;
        }
        case SessionStep::LoginWaitText:
            if (!loginWait(s)) return;
            if (s->result == PELCOMM_RESULT_LOST || s->result == PELCOMM_RESULT_NO_ANSWER) {
                loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            // Only a JSON login goes on to the internal authentication; a binary one is complete
            // here.
            if (s->result == PELCOMM_RESULT_FAILED || s->login.kind != PELLOGIN_KIND_JSON) {
                setStep(s, SessionStep::LoginClose);
                return;
            }
            setStep(s, SessionStep::LoginAskInternal);
            [[fallthrough]];
        case SessionStep::LoginAskInternal: {
            int r = sessionMessage(s, PELCOMMAPP_CLASS_LOGIN2, PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL,
                                   nullptr);
            // Any answer but 1, including that of a missing callback, skips the internal
            // authentication without an error.
            if (r != 1) {
                setStep(s, SessionStep::LoginClose);
                return;
            }
            char buf[PELCOMMAPP_TEXT_SIZE];
            std::memset(buf, 0, sizeof(buf));
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN2, PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH, buf);
            buf[sizeof(buf) - 1] = '\0';
            const std::string text = terminatedText(buf, sizeof(buf));
            // The last character must be the closing brace, so a text with a newline after it is
            // refused. The empty test has to come first, as back() needs at least one character.
            if (text.empty() || text.back() != '}') {
                loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            if (sendOn(s, s->channel, PELMSG_LOGIN_JSON, 2, text.data(),
                       static_cast<uint32_t>(text.size()), ctx->s.timeout) != PEL_OK) {
                loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS);
                setStep(s, SessionStep::LoginClose);
                return;
            }
            setStep(s, SessionStep::LoginWaitInternal);
            return;
        }
        case SessionStep::LoginWaitInternal:
            if (!loginWait(s)) return;
            // A failed result sets no error here, and each outcome leads to the close.
            if (s->result == PELCOMM_RESULT_LOST || s->result == PELCOMM_RESULT_NO_ANSWER)
                loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
            setStep(s, SessionStep::LoginClose);
            [[fallthrough]];
        case SessionStep::LoginClose:
            closeChannel(s);
            setStep(s, SessionStep::LoginWaitClosed);
            [[fallthrough]];
        case SessionStep::LoginWaitClosed:
            if (s->channel) return;
            setStep(s, SessionStep::LoginReport);
            [[fallthrough]];
        case SessionStep::LoginReport: {
            int err = s->error;
            int r = sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_RESULT, &err);
            // While the context is being deleted an unanswered result counts as "end".
            if (r != 1 && r != 2 && ctx->deleting) r = 2;
            // The answer decides, not the error: 1 starts the job even if err is not 0. Other
            // values than 1 and 2 leave the step as it is, so the question is repeated in the next
            // pass.
            if (r == 1) {
                setState(s, kJob);
            } else if (r == 2) {
                // This way out skips logout, which would otherwise give the turn back.
                releaseLogin(s);
                setState(s, kEnd);
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace pel
