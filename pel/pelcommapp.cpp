// Comm-application contexts and sessions: connect check, login, job, logout and clean-up.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "pel/internal/bytes.h"
#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/support.h"

namespace pel {
namespace {

constexpr uint32_t kCtxMagic = 0x50454C41;   // "PELA"
constexpr uint32_t kSessMagic = 0x50454C53;  // "PELS"
constexpr int kMaxSessions = 15;

std::vector<PelCommApp*>* gContexts = nullptr;
std::set<const PelSession*>* gSessions = nullptr;

enum SessionState {
    kCheck = 0,
    kLogin = 1,
    kJob = 2,
    kLogout = 3,
    kEnd = 4,
    kCloseConn = 5,
    kWaitConn = 6,
    kRelease = 7
};

const char* sessionStateName(int s) {
    static const char* names[] = {"connect check", "login", "job", "logout",
                                  "end", "close connection", "wait for connection", "release"};
    return s >= 0 && s <= 7 ? names[s] : "?";
}

void setState(PelSession* s, int state) {
    if (s->state == state) return;
    log(PEL_LOG_DEBUG, "session " + std::to_string(s->number) + ": " +
                           sessionStateName(s->state) + " -> " + sessionStateName(state));
    s->state = state;
    s->sub = 0;
    s->t0 = 0;
}

int callCb(PelCommAppMessageCB cb, PelCommApp* ctx, PelSession* s, int cls, int code,
           void* data) {
    if (!cb) return 0;
    CallbackScope scope;
    return cb(ctx, s, cls, code, data);
}

uint32_t settingMs(const char* name, uint32_t def) {
    return static_cast<uint32_t>(settingInt(name, def));
}

std::string terminatedText(const char* buf, size_t size) {
    return std::string(buf, strnlen(buf, size));
}

// Payload text up to its first zero byte, at most max characters.
std::string payloadText(const PelFrameInfo& f, size_t max) {
    const char* p = reinterpret_cast<const char*>(f.payload);
    size_t n = f.payload ? strnlen(p, f.length) : 0;
    return std::string(p, std::min(n, max));
}

void passCapabilities(PelSession* s, const std::string& text) {
    s->flags |= PELSESSION_FLAG_ANSWER_SEEN;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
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
            if (it.uploadBlockSize) s->ctx->s.uploadBlockSize = it.uploadBlockSize;
            if (it.downloadBlockSize) s->ctx->s.downloadBlockSize = it.downloadBlockSize;
        }
        start = comma + 1;
    }
}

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
    const uint32_t size = std::max<uint32_t>(s->ctx->s.uploadBlockSize, PELCOMMAPP_TEXT_SIZE) +
                          static_cast<uint32_t>(PEL_FRAME_OVERHEAD) + 64;
    return commOpenChannel(s->conn, size, s->ctx->s.uploadBlockSize, std::move(handler),
                           &s->channel) != nullptr;
}

void closeChannel(PelSession* s) {
    if (s->channel) commClose(s->channel, true);
}

bool connBusy(const PelCommObject* c) {
    int st = PelCommGetState(c);
    return st == PELCOMM_STATE_OPENING || st == PELCOMM_STATE_CONNECTING;
}

bool deletingNow(PelSession* s) { return s->ctx->deleting && s->error != 2; }

// ---- connect check ----------------------------------------------------------------------------

void checkFail(PelSession* s, int error) {
    setErrorReport(s, error, PELSESSION_SCOPE_ALL);
    s->sub = 5;
}

void connectCheck(PelSession* s) {
    const uint64_t now = nowMs();
    switch (s->sub) {
        case 0: {
            std::memset(&s->cap, 0, sizeof(s->cap));
            s->cap.size = PELCOMMAPP_TEXT_SIZE;
            int r = sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_CAPABILITIES,
                                   &s->cap);
            if (r == 3) {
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
            s->sub = 1;
            s->t0 = now;
            return;
        }
        case 1:
            if (deletingNow(s)) return checkFail(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
            if (connBusy(s->conn) &&
                now - s->t0 <= settingMs(PEL_SETTING_CHECK_CONNECTING_TIMEOUT, 3000))
                return;
            s->sub = 2;
            s->t0 = now;
            [[fallthrough]];
        case 2: {
            if (deletingNow(s)) return checkFail(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
            if (PelCommGetState(s->conn) != PELCOMM_STATE_CONNECTED && !connBusy(s->conn))
                return checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
            int r = sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_READY, nullptr);
            if (r == 2) return checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
            if (r == 3 || connBusy(s->conn)) {
                if (now - s->t0 > settingMs(PEL_SETTING_CHECK_READY_TIMEOUT, 20000))
                    checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
                return;
            }
            s->sub = 3;
            [[fallthrough]];
        }
        case 3: {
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
            s->sub = 4;
            return;
        }
        case 4:
            if (s->result == PELCOMM_RESULT_PENDING) {
                if (deletingNow(s)) checkFail(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
                return;
            }
            if (s->result != PELCOMM_RESULT_DONE)
                return checkFail(s, PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION);
            s->sub = 5;
            [[fallthrough]];
        case 5:
            closeChannel(s);
            s->sub = 6;
            [[fallthrough]];
        case 6: {
            if (s->channel) return;
            int err = s->error;
            int r = sessionMessage(s, PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_RESULT, &err);
            const bool ok = s->error == 0 && (r == 0 || r == 1);
            setState(s, ok ? kLogin : kEnd);
            return;
        }
        default:
            return;
    }
}

// ---- login ------------------------------------------------------------------------------------

void loginError(PelSession* s, int error) {
    // An unanswered request concerns this session; everything else all top-level sessions.
    setErrorReport(s, error,
                   error == PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION ? PELSESSION_SCOPE_ONE
                                                                       : PELSESSION_SCOPE_TOP);
}

void releaseLogin(PelSession* s) {
    if (s->ctx->loginOwner == s) s->ctx->loginOwner = nullptr;
}

int loginBinaryAnswer(PelSession* s, const PelFrameInfo& f) {
    ByteReader r(f.payload, f.length);
    if (f.length > 16) {
        uint32_t status = 0;
        r.u32(status);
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
        uint32_t value1 = v1;
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, 1, &value1);
        char three[4] = {0, 0, 0, 0};
        std::memcpy(three, f.payload + 8, 3);
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, 3, three);
        const uint8_t b10 = f.payload[10];
        if ((b10 >= 'A' && b10 <= 'Z') || (b10 >= 'a' && b10 <= 'z')) {
            char lang[4] = {0, 0, 0, 0};
            std::memcpy(lang, f.payload + 10, 3);
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_LANGDIR, lang);
        }
        const size_t offsets[] = {13, 17, 21, 25};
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
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_VALUE4, nullptr);
        return PELCOMM_VERDICT_REJECT;
    }
    loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
    return PELCOMM_VERDICT_REJECT;
}

std::string between(const std::string& t, const char* open, const char* close) {
    size_t a = t.find(open);
    if (a == std::string::npos) return {};
    size_t gt = t.find('>', a);
    if (gt == std::string::npos) return {};
    size_t b = t.find(close, gt + 1);
    if (b == std::string::npos) return {};
    return t.substr(gt + 1, b - gt - 1);
}

int loginStatusText(PelSession* s, const PelFrameInfo& f) {
    if (f.length < 8 || std::memcmp(f.payload, "\0\0\0\0", 4) != 0 ||
        std::memcmp(f.payload + 4, "\0\0\0\0", 4) == 0) {
        loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
        return PELCOMM_VERDICT_REJECT;
    }
    const std::string text(reinterpret_cast<const char*>(f.payload) + 8,
                           strnlen(reinterpret_cast<const char*>(f.payload) + 8, f.length - 8));
    const std::string err = between(text, "<error", "</error>");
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
    for (const Field& fd : fields) {
        std::string v = between(text, fd.open, fd.close);
        if (v.size() > fd.max) v.resize(fd.max);
        const bool has = text.find(fd.open) != std::string::npos;
        sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, fd.code, has ? v.data() : nullptr);
    }
    return PELCOMM_VERDICT_ACCEPT;
}

int loginAnswer(PelSession* s, const PelFrameInfo& f) {
    switch (f.code) {
        case PELMSG_LOGIN_JSON: {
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
    if (deletingNow(s)) {
        loginError(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
        s->sub = 9;
    }
    return false;
}

void login(PelSession* s) {
    PelCommApp* ctx = s->ctx;
    switch (s->sub) {
        case 0:
            // One login at a time per context.
            if (ctx->loginOwner && ctx->loginOwner != s) {
                if (ctx->deleting && s->error != 2) {
                    loginError(s, PELCOMMAPP_ERRORCODE_USER_ABORT);
                    s->sub = 11;
                }
                return;
            }
            ctx->loginOwner = s;
            std::memset(&s->login, 0, sizeof(s->login));
            s->login.kind = PELLOGIN_KIND_BINARY;
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_START, &s->login);
            s->login.text[PELCOMMAPP_TEXT_SIZE - 1] = '\0';
            s->sub = 1;
            [[fallthrough]];
        case 1: {
            PelSession* self = s;
            if (!openChannel(s, [self](PelCommObject*, const PelFrameInfo& f) {
                    return loginAnswer(self, f);
                })) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                s->sub = 11;
                return;
            }
            const uint8_t start = 16;
            if (sendOn(s, s->channel, PELMSG_LOGIN_START, 0, &start, 1, ctx->s.timeout) !=
                PEL_OK) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                s->sub = 9;
                return;
            }
            s->sub = 2;
            return;
        }
        case 2:
            if (!loginWait(s)) return;
            if (s->result == PELCOMM_RESULT_FAILED) {
                s->sub = 9;
                return;
            }
            if (s->result != PELCOMM_RESULT_DONE) {
                loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
                s->sub = 9;
                return;
            }
            s->sub = 3;
            [[fallthrough]];
        case 3: {
            const std::string text = terminatedText(s->login.text, sizeof(s->login.text));
            if (text.empty()) {
                s->sub = 9;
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
                s->sub = 9;
                return;
            }
            if (sendOn(s, s->channel, code, param, text.data(),
                       static_cast<uint32_t>(text.size()), ctx->s.timeout) != PEL_OK) {
                loginError(s, PELCOMMAPP_ERRORCODE_INTERNAL);
                s->sub = 9;
                return;
            }
            s->sub = 4;
            return;
        }
        case 4:
            if (!loginWait(s)) return;
            if (s->result == PELCOMM_RESULT_LOST || s->result == PELCOMM_RESULT_NO_ANSWER) {
                loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
                s->sub = 9;
                return;
            }
            if (s->result == PELCOMM_RESULT_FAILED || s->login.kind != PELLOGIN_KIND_JSON) {
                s->sub = 9;
                return;
            }
            s->sub = 5;
            [[fallthrough]];
        case 5: {
            int r = sessionMessage(s, PELCOMMAPP_CLASS_LOGIN2, PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL,
                                   nullptr);
            if (r != 1) {
                s->sub = 9;
                return;
            }
            char buf[PELCOMMAPP_TEXT_SIZE];
            std::memset(buf, 0, sizeof(buf));
            sessionMessage(s, PELCOMMAPP_CLASS_LOGIN2, PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH, buf);
            buf[sizeof(buf) - 1] = '\0';
            const std::string text = terminatedText(buf, sizeof(buf));
            if (text.empty() || text.back() != '}') {
                loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR);
                s->sub = 9;
                return;
            }
            if (sendOn(s, s->channel, PELMSG_LOGIN_JSON, 2, text.data(),
                       static_cast<uint32_t>(text.size()), ctx->s.timeout) != PEL_OK) {
                loginError(s, PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS);
                s->sub = 9;
                return;
            }
            s->sub = 6;
            return;
        }
        case 6:
            if (!loginWait(s)) return;
            if (s->result == PELCOMM_RESULT_LOST || s->result == PELCOMM_RESULT_NO_ANSWER)
                loginError(s, PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION);
            s->sub = 9;
            [[fallthrough]];
        case 9:
            closeChannel(s);
            s->sub = 10;
            [[fallthrough]];
        case 10:
            if (s->channel) return;
            s->sub = 11;
            [[fallthrough]];
        case 11: {
            int err = s->error;
            int r = sessionMessage(s, PELCOMMAPP_CLASS_LOGIN, PELCOMMAPP_LOGINMSG_RESULT, &err);
            // While the context is being deleted an unanswered result counts as "end".
            if (r != 1 && r != 2 && ctx->deleting) r = 2;
            if (r == 1) {
                setState(s, kJob);
            } else if (r == 2) {
                releaseLogin(s);
                setState(s, kEnd);
            }
            return;
        }
        default:
            return;
    }
}

// ---- job, logout, end -------------------------------------------------------------------------

int callJob(PelJobCB cb, PelSession* s) {
    if (!cb) return 1;
    return cb(s, s->job.userData);
}

void runJob(PelSession* s) {
    s->jobStarted = true;
    if (s->jobPhase == 0) {
        int r = callJob(s->job.init, s);
        if (r == 1) s->jobPhase = 1;
        else if (r == 2) s->jobPhase = 2;
        return;
    }
    if (s->jobPhase == 1) {
        int r = callJob(s->job.work, s);
        if (r == 1 || r == 2) s->jobPhase = 2;
        return;
    }
    int r = callJob(s->job.finish, s);
    if (r == 1 || r == 2) setState(s, s->child ? kEnd : kLogout);
}

void logout(PelSession* s) {
    switch (s->sub) {
        case 0:
            sessionMessage(s, PELCOMMAPP_CLASS_LOGOUT, PELCOMMAPP_LOGOUTMSG_START, nullptr);
            if (!openChannel(s, [](PelCommObject*, const PelFrameInfo&) {
                    return PELCOMM_VERDICT_ACCEPT;
                }) ||
                sendOn(s, s->channel, PELMSG_LOGOUT, 0, nullptr, 0, s->ctx->s.timeout) != PEL_OK) {
                s->sub = 2;
                return;
            }
            s->sub = 1;
            return;
        case 1:
            if (s->result == PELCOMM_RESULT_PENDING) {
                if (!s->ctx->deleting) return;
                // A context being deleted does not wait for the server's goodbye.
                if (s->error != PELCOMMAPP_ERRORCODE_USER_ABORT)
                    setErrorReport(s, PELCOMMAPP_ERRORCODE_USER_ABORT, PELSESSION_SCOPE_TOP);
            }
            s->sub = 2;
            [[fallthrough]];
        case 2:
            closeChannel(s);
            s->sub = 3;
            [[fallthrough]];
        case 3: {
            if (s->channel) return;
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

void removeSession(PelSession* s) {
    PelCommApp* ctx = s->ctx;
    releaseLogin(s);
    for (auto* list : {&ctx->childSessions, &ctx->ownSessions})
        list->erase(std::remove(list->begin(), list->end(), s), list->end());
    ctx->numbers = static_cast<uint16_t>(ctx->numbers & ~(1u << s->number));
    // What the session's requests and handlers point into is freed below.
    commAbandon(s->channel);
    if (s->conn && s->ownConn) {
        // Normally gone by now; still open only when the library shuts down mid-session, or
        // kept on purpose for the application.
        if (s->keep) {
            PelCommSetOwner(s->conn, nullptr);
        } else {
            commAbandon(s->conn);
        }
    }
    gSessions->erase(s);
    s->magic = 0;
    delete s;
}

void runSession(PelSession* s) {
    sessionMessage(s, PELCOMMAPP_CLASS_CONNECTION, PELCOMMAPP_CONNMSG_TICK, nullptr);
    switch (s->state) {
        case kCheck:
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
            if (sessionMessage(s, PELCOMMAPP_CLASS_END, 0, nullptr) != 3) setState(s, kCloseConn);
            return;
        case kCloseConn:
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
            callJob(s->job.release, s);
            removeSession(s);
            return;
        default:
            return;
    }
}

void freeContext(PelCommApp* ctx) {
    gContexts->erase(std::remove(gContexts->begin(), gContexts->end(), ctx), gContexts->end());
    if (ctx->ownerVar) *ctx->ownerVar = nullptr;
    ctx->magic = 0;
    delete ctx;
}

void contextPass(PelCommApp* ctx) {
    if (!ctx->deleting || !ctx->ownSessions.empty() || !ctx->childSessions.empty()) {
        std::vector<PelSession*> all = ctx->childSessions;
        all.insert(all.end(), ctx->ownSessions.begin(), ctx->ownSessions.end());
        for (PelSession* s : all) {
            if (sessionLive(s)) runSession(s);
        }
        return;
    }
    if (ctx->connection) {
        if (ctx->state == 0) {
            commClose(ctx->connection);
            ctx->state = 1;
        }
        if (commLive(ctx->connection)) return;
    }
    ctx->state = 2;
    freeContext(ctx);
}

}  // namespace

bool sessionLive(const PelSession* s) {
    return s && gSessions && gSessions->count(s) && s->magic == kSessMagic;
}

bool contextLive(const PelCommApp* c) {
    return c && gContexts && std::find(gContexts->begin(), gContexts->end(), c) != gContexts->end();
}

int sessionMessage(PelSession* s, int cls, int code, void* data) {
    int r = callCb(s->cb, s->ctx, s, cls, code, data);
    if (r == 0 && s->cb != s->ctx->s.messageCb)
        r = callCb(s->ctx->s.messageCb, s->ctx, s, cls, code, data);
    return r;
}

void setErrorReport(PelSession* s, int error, int scope) {
    PelCommApp* ctx = s->ctx;
    ctx->lastError = error;
    std::vector<PelSession*> targets;
    if (scope == PELSESSION_SCOPE_ONE) {
        targets.push_back(s);
    } else {
        if (scope == PELSESSION_SCOPE_ALL)
            targets.insert(targets.end(), ctx->childSessions.begin(), ctx->childSessions.end());
        targets.insert(targets.end(), ctx->ownSessions.begin(), ctx->ownSessions.end());
        if (std::find(targets.begin(), targets.end(), s) == targets.end()) targets.push_back(s);
    }
    for (PelSession* t : targets) t->error = error;
    for (PelSession* t : targets) sessionMessage(t, PELCOMMAPP_CLASS_ERROR, error, nullptr);
}

}  // namespace pel

using namespace pel;

extern "C" {

const char* PelCommAppErrorToText(int code) {
    switch (code) {
        case 0: return "PELCOMMAPP_ERRORCODE_NOTHING";
        case 1: return "PELCOMMAPP_ERRORCODE_INTERNAL";
        case 2: return "PELCOMMAPP_ERRORCODE_USER_ABORT";
        case 3: return "PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION";
        case 4: return "PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION";
        case 5: return "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR";
        case 6: return "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS";
        case 8: return "PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE";
        case 9: return "PELCOMMAPP_ERRORCODE_WEBSERVICE";
        case 10: return "PELCOMMAPP_ERRORCODE_ONLINESERVICE";
        case 11: return "PELCOMMAPP_ERRORCODE_FILE_DOWNLOAD";
        case 12: return "PELCOMMAPP_ERRORCODE_FILE_UPLOAD";
        case 13: return "PELCOMMAPP_ERRORCODE_FILE_UPLOAD_EXISTS";
        case 14: return "PELCOMMAPP_ERRORCODE_USER";
        case 15: return "PELCOMMAPP_LOGIN2_NODATA";
        default: return "";
    }
}

int PelCommAppSystemInit(void) {
    if (!gContexts) gContexts = new (std::nothrow) std::vector<PelCommApp*>();
    if (!gSessions) gSessions = new (std::nothrow) std::set<const PelSession*>();
    return gContexts && gSessions ? PEL_OK : PEL_ERR_NO_MEMORY;
}

void PelCommAppSystemExit(void) {
    if (gContexts) {
        for (PelCommApp* ctx : std::vector<PelCommApp*>(*gContexts)) {
            std::vector<PelSession*> all = ctx->childSessions;
            all.insert(all.end(), ctx->ownSessions.begin(), ctx->ownSessions.end());
            for (PelSession* s : all) {
                if (!sessionLive(s)) continue;
                callJob(s->job.release, s);
                removeSession(s);
            }
            freeContext(ctx);
        }
    }
    delete gContexts;
    gContexts = nullptr;
    delete gSessions;
    gSessions = nullptr;
}

void PelCommAppSettingsInit(PelCommAppSettings* settings) {
    if (!settings) return;
    std::memset(settings, 0, sizeof(*settings));
    settings->timeout = 8000;
    settings->repetitions = 2;
    settings->downloadBlockSize = 16384;
    settings->uploadBlockSize = 16384;
}

PelCommApp* PelCommAppCreate(PelCommObject* connection, const PelCommAppSettings* settings) {
    if (!settings || inCallback() || !gContexts) return nullptr;
    auto* ctx = new (std::nothrow) PelCommApp();
    if (!ctx) return nullptr;
    ctx->magic = kCtxMagic;
    ctx->s = *settings;
    ctx->connection = commLive(connection) ? connection : nullptr;
    try {
        gContexts->push_back(ctx);
    } catch (...) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

int PelCommAppDelete(PelCommApp** contextVariable) {
    if (inCallback()) return PEL_ERR_IN_CALLBACK;
    if (!contextVariable || !contextLive(*contextVariable)) return PEL_ERR_ARGUMENT;
    PelCommApp* ctx = *contextVariable;
    if (ctx->deleting) return PEL_OK;
    ctx->deleting = true;
    ctx->ownerVar = contextVariable;
    return PEL_OK;
}

int PelCommAppWork(void) {
    if (inCallback()) return PEL_ERR_IN_CALLBACK;
    if (inWork()) return PEL_ERR_BUSY;
    if (!gContexts) return PEL_ERR_NOT_INITIALIZED;
    WorkScope scope;
    for (PelCommApp* ctx : std::vector<PelCommApp*>(*gContexts)) {
        if (contextLive(ctx)) contextPass(ctx);
    }
    return PEL_OK;
}

PelCommObject* PelCommAppGetConnection(PelCommApp* ctx, PelSession* session) {
    if (sessionLive(session) && session->conn) return session->conn;
    return contextLive(ctx) ? ctx->connection : nullptr;
}

int PelCommAppSetOption(PelCommApp* ctx, int option, int64_t value) {
    if (!contextLive(ctx)) return PEL_ERR_ARGUMENT;
    const uint32_t v = static_cast<uint32_t>(value);
    switch (option) {
        case PELCOMMAPP_OPT_TIMEOUT: ctx->s.timeout = v; return PEL_OK;
        case PELCOMMAPP_OPT_REPETITIONS: ctx->s.repetitions = v; return PEL_OK;
        case PELCOMMAPP_OPT_DOWNLOAD_BLOCK: ctx->s.downloadBlockSize = v; return PEL_OK;
        case PELCOMMAPP_OPT_UPLOAD_BLOCK: ctx->s.uploadBlockSize = v; return PEL_OK;
        case PELCOMMAPP_OPT_FLAGS: ctx->s.flags = v; return PEL_OK;
        case PELCOMMAPP_OPT_APPID: ctx->s.appId = v; return PEL_OK;
        default: return PEL_ERR_ARGUMENT;
    }
}

int PelCommAppGetOption(const PelCommApp* ctx, int option, int64_t* value) {
    if (!contextLive(ctx) || !value) return PEL_ERR_ARGUMENT;
    switch (option) {
        case PELCOMMAPP_OPT_TIMEOUT: *value = ctx->s.timeout; return PEL_OK;
        case PELCOMMAPP_OPT_REPETITIONS: *value = ctx->s.repetitions; return PEL_OK;
        case PELCOMMAPP_OPT_DOWNLOAD_BLOCK: *value = ctx->s.downloadBlockSize; return PEL_OK;
        case PELCOMMAPP_OPT_UPLOAD_BLOCK: *value = ctx->s.uploadBlockSize; return PEL_OK;
        case PELCOMMAPP_OPT_FLAGS: *value = ctx->s.flags; return PEL_OK;
        case PELCOMMAPP_OPT_APPID: *value = ctx->s.appId; return PEL_OK;
        case PELCOMMAPP_OPT_LAST_ERROR: *value = ctx->lastError; return PEL_OK;
        case PELCOMMAPP_OPT_DELETING: *value = ctx->deleting ? 1 : 0; return PEL_OK;
        default: return PEL_ERR_ARGUMENT;
    }
}

void* PelCommAppGetUser(const PelCommApp* ctx) { return contextLive(ctx) ? ctx->s.user : nullptr; }

PelSession* PelCommAppStartSession(PelCommApp* ctx, const PelSessionJob* job,
                                   PelCommAppMessageCB cb, int child, PelSession* parent) {
    if (inCallback() || !contextLive(ctx) || ctx->deleting) return nullptr;
    if (child && !sessionLive(parent)) return nullptr;
    int number = 0;
    for (int n = 1; n <= kMaxSessions; ++n) {
        if (!(ctx->numbers & (1u << n))) {
            number = n;
            break;
        }
    }
    if (!number) return nullptr;
    auto* s = new (std::nothrow) PelSession();
    if (!s) return nullptr;
    s->magic = kSessMagic;
    s->number = number;
    s->ctx = ctx;
    if (job) s->job = *job;
    s->cb = cb;
    s->child = child != 0;
    s->parent = child ? parent : nullptr;
    ctx->numbers = static_cast<uint16_t>(ctx->numbers | (1u << number));
    (s->child ? ctx->childSessions : ctx->ownSessions).push_back(s);
    gSessions->insert(s);

    PelConnectionDescriptor d;
    std::memset(&d, 0, sizeof(d));
    if (sessionMessage(s, PELCOMMAPP_CLASS_CONNECTION, PELCOMMAPP_CONNMSG_SETUP, &d) != 1) {
        removeSession(s);
        return nullptr;
    }
    d.address[sizeof(d.address) - 1] = '\0';
    if (s->child) {
        s->conn = parent->conn;
    } else if ((ctx->s.flags & PELCOMMAPP_FLAG_OWN_CONNECTION) && d.address[0]) {
        PelCommDescriptor cd;
        PelCommDescriptorInit(&cd);
        std::snprintf(cd.name, sizeof(cd.name), "TCP CLIENT");
        std::memcpy(cd.address, d.address, sizeof(cd.address));
        cd.recvBufferSize = d.recvBufferSize;
        cd.sendBufferSize = d.sendBufferSize;
        cd.eventCb = d.eventCb;
        cd.eventUser = d.eventUser;
        cd.config[0] = d.config[0];
        cd.config[1] = d.config[1];
        s->conn = commCreate(ctx->s.list, cd);
        if (s->conn) {
            s->ownConn = true;
            PelCommSetOwner(s->conn, &s->conn);
        }
    } else {
        s->conn = ctx->connection;
    }
    return s;
}

int PelSessionGetNumber(const PelSession* s) { return sessionLive(s) ? s->number : 0; }
int PelSessionGetError(const PelSession* s) { return sessionLive(s) ? s->error : 0; }
void PelSessionSetError(PelSession* s, int error) {
    if (sessionLive(s)) s->error = error;
}
void PelSessionSetErrorReport(PelSession* s, int error, int scope) {
    if (sessionLive(s)) setErrorReport(s, error, scope);
}
uint32_t PelSessionGetFlags(const PelSession* s) { return sessionLive(s) ? s->flags : 0; }
PelCommApp* PelSessionGetContext(const PelSession* s) {
    return sessionLive(s) ? s->ctx : nullptr;
}
void* PelSessionGetUserData(PelSession* s) { return sessionLive(s) ? s->job.userData : nullptr; }
void PelSessionSetMessageCB(PelSession* s, PelCommAppMessageCB cb) {
    if (sessionLive(s)) s->cb = cb;
}
void PelSessionSetKeepConnection(PelSession* s, int keep) {
    if (sessionLive(s)) s->keep = keep != 0;
}
int PelSessionMessage(PelSession* s, int msgClass, int code, void* data) {
    if (!sessionLive(s)) return 0;
    return sessionMessage(s, msgClass, code, data);
}

}  // extern "C"
