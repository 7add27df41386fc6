// Comm-application contexts: their registry, the work pass over them, the creation and removal of
// sessions, and the public functions. The session machine is in pelcommapp_session.cpp, its
// connect check and login in pelcommapp_check.cpp and pelcommapp_login.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "pel/internal/comm.h"
#include "pel/internal/commapp.h"
#include "pel/internal/guard.h"
#include "pel/internal/support.h"

namespace pel {
namespace {

// Keeps the registries of contexts and sessions and offers the public calls that create,
// configure, drive and delete them. A new context goes into gContexts; a new session goes into
// gSessions and into one of its context's two lists. PelCommAppWork visits each registered context
// and runs its sessions, and it also completes a deletion that PelCommAppDelete has only marked.
// PelCommAppSystemInit has to come first: without the registries, creation returns null and the
// work pass reports an error.
constexpr uint32_t kCtxMagic = 0x50454C41;   // "PELA"
constexpr uint32_t kSessMagic = 0x50454C53;  // "PELS"
// The limit holds per context. Numbers run from 1 to 15 and bit 0 of the mask stays unused, so
// they just fit the 16 bits of ctx->numbers; a number 16 would lose its bit in the cast and be
// handed out twice.
constexpr int kMaxSessions = 15;

// Both registries are null before the init and again after the exit, so the liveness checks test
// the pointer before they search.
std::vector<PelCommApp*>* gContexts = nullptr;
std::set<const PelSession*>* gSessions = nullptr;

// A missing callback counts as answer 0, which sessionMessage takes as "not handled". The scope
// object lives until the callback has returned.
int callCb(PelCommAppMessageCB cb, PelCommApp* ctx, PelSession* s, int cls, int code, void* data) {
    if (!cb) return 0;
    CallbackScope scope;
    return cb(ctx, s, cls, code, data);
}

// Takes the context out of the registry before the memory goes, so contextLive already fails for
// its address. ownerVar is set by PelCommAppDelete alone and may be unset when the library exits,
// hence the test.
void freeContext(PelCommApp* ctx) {
    gContexts->erase(std::remove(gContexts->begin(), gContexts->end(), ctx), gContexts->end());
    if (ctx->ownerVar) *ctx->ownerVar = nullptr;
    ctx->magic = 0;
    delete ctx;
}

// Runs the sessions while there are any, even in a context marked for deletion, because they need
// further passes to log out and end. Teardown starts with the first pass that finds both lists
// empty: state 0 closes the connection once, and state 1 waits for it.
void contextPass(PelCommApp* ctx) {
    if (!ctx->deleting || !ctx->ownSessions.empty() || !ctx->childSessions.empty()) {
        // Works on a copy, since runSession may end in removeSession, which erases from the lists.
        // Child sessions run before the top-level ones.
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
        // Asked in the same pass as the close too: if the connection is already gone the context
        // is freed now, otherwise a later pass looks again.
        if (commLive(ctx->connection)) return;
    }
    ctx->state = 2;
    freeContext(ctx);
}

}  // namespace

// Detaches the session from everything that refers to it, then frees it; the caller must not touch
// s afterwards. It does not call job.release. runSession and the library exit do that beforehand,
// and a session refused at setup gets no release call.
void removeSession(PelSession* s) {
    PelCommApp* ctx = s->ctx;
    releaseLogin(s);
    for (auto* list : {&ctx->childSessions, &ctx->ownSessions})
        list->erase(std::remove(list->begin(), list->end(), s), list->end());
    // Makes the number available again. Example: sessions 1, 2 and 3 give the mask 0x000E, and
    // removing number 3 leaves 0x0006.
    ctx->numbers = static_cast<uint16_t>(ctx->numbers & ~(1u << s->number));
    // What the session's requests and handlers point into is freed below.
    commAbandon(s->channel);
    if (s->conn && s->ownConn) {
        // Normally gone by now; still open only when the library shuts down mid-session, or
        // kept on purpose for the application.
        if (s->keep) {
            // The connection lives on, so it must forget the address of s->conn, which is freed
            // with the session.
            PelCommSetOwner(s->conn, nullptr);
        } else {
            commAbandon(s->conn);
        }
    }
    gSessions->erase(s);
    s->magic = 0;
    delete s;
}

// The order of the tests matters: s is dereferenced for the magic only after its address was found
// in the set.
bool sessionLive(const PelSession* s) {
    return s && gSessions && gSessions->count(s) && s->magic == kSessMagic;
}

// Compares addresses and does not read *c, so it can be asked about a context that has been freed.
bool contextLive(const PelCommApp* c) {
    return c && gContexts && std::find(gContexts->begin(), gContexts->end(), c) != gContexts->end();
}

// Asks the session's callback first and the context's callback only if the answer was 0. A nonzero
// answer from the session therefore hides the message from the context. If both are the same
// function it is asked once. Both get the same data pointer, so the second sees what the first
// wrote.
int sessionMessage(PelSession* s, int cls, int code, void* data) {
    int r = callCb(s->cb, s->ctx, s, cls, code, data);
    if (r == 0 && s->cb != s->ctx->s.messageCb)
        r = callCb(s->ctx->s.messageCb, s->ctx, s, cls, code, data);
    return r;
}

// Stores the error in all targets before the first message goes out, so a callback that looks at
// another target already finds the new value. Scope ONE means s alone, ALL means child and
// top-level sessions, and any other value acts as top-level sessions.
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
        // The session that met the error gets it in any case, for example a child session when the
        // scope covers the top-level ones.
        if (std::find(targets.begin(), targets.end(), s) == targets.end()) targets.push_back(s);
    }
    for (PelSession* t : targets) t->error = error;
    for (PelSession* t : targets) sessionMessage(t, PELCOMMAPP_CLASS_ERROR, error, nullptr);
}

}  // namespace pel

using namespace pel;

extern "C" {

// Returns literals that the caller must not free. A code without a case, such as 7, gives an empty
// string rather than null.
const char* PelCommAppErrorToText(int code) {
    switch (code) {
        case 0:
            return "PELCOMMAPP_ERRORCODE_NOTHING";
        case 1:
            return "PELCOMMAPP_ERRORCODE_INTERNAL";
        case 2:
            return "PELCOMMAPP_ERRORCODE_USER_ABORT";
        case 3:
            return "PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION";
        case 4:
            return "PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION";
        case 5:
            return "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR";
        case 6:
            return "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS";
        case 8:
            return "PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE";
        case 9:
            return "PELCOMMAPP_ERRORCODE_WEBSERVICE";
        case 10:
            return "PELCOMMAPP_ERRORCODE_ONLINESERVICE";
        case 11:
            return "PELCOMMAPP_ERRORCODE_FILE_DOWNLOAD";
        case 12:
            return "PELCOMMAPP_ERRORCODE_FILE_UPLOAD";
        case 13:
            return "PELCOMMAPP_ERRORCODE_FILE_UPLOAD_EXISTS";
        case 14:
            return "PELCOMMAPP_ERRORCODE_USER";
        case 15:
            return "PELCOMMAPP_LOGIN2_NODATA";
        default:
            return "";
    }
}

// Can be called again: a registry that exists is kept with its content, and after a failed
// allocation a new call makes only the missing one.
int PelCommAppSystemInit(void) {
    if (!gContexts) gContexts = new (std::nothrow) std::vector<PelCommApp*>();
    if (!gSessions) gSessions = new (std::nothrow) std::set<const PelSession*>();
    return gContexts && gSessions ? PEL_OK : PEL_ERR_NO_MEMORY;
}

// Ends sessions at once, without logout or end messages: each gets its job.release and is removed.
// The sessions go before their context, because removeSession still works on s->ctx.
static void commAppSystemExit() {
    if (gContexts) {
        // The loops walk copies, as removeSession and freeContext shorten the originals.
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

void PelCommAppSystemExit(void) { guard("PelCommAppSystemExit", commAppSystemExit); }

// Zeroes the whole structure first, so call it before filling in fields of your own. The timeout
// is in milliseconds, the unit sendOn also gets from settingMs.
void PelCommAppSettingsInit(PelCommAppSettings* settings) {
    if (!settings) return;
    std::memset(settings, 0, sizeof(*settings));
    settings->timeout = 8000;
    settings->repetitions = 2;
    settings->downloadBlockSize = 16384;
    settings->uploadBlockSize = 16384;
}

// Copies the settings structure, while pointers inside it are taken as they stand. A null or dead
// connection is no error; top-level sessions then have a connection only if they create their own.
PelCommApp* PelCommAppCreate(PelCommObject* connection, const PelCommAppSettings* settings) {
    if (!settings || inCallback() || !gContexts) return nullptr;
    auto* ctx = new (std::nothrow) PelCommApp();
    if (!ctx) return nullptr;
    ctx->magic = kCtxMagic;
    ctx->s = *settings;
    ctx->connection = commLive(connection) ? connection : nullptr;
    try {
        // The push can throw. Nothing else knows the context at that point, so it can be deleted
        // directly.
        gContexts->push_back(ctx);
    } catch (...) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

// Only marks the context. The work pass frees it once its sessions and connection are gone and
// then writes null through contextVariable, so that variable must stay valid until then. From now
// on startSession refuses new sessions. A second call returns PEL_OK and keeps the variable of the
// first.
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
    return guard("PelCommAppWork", PEL_ERR_NO_MEMORY, [] {
        // The copy is needed because contextPass may free a context and erase it from the
        // registry. A context created during the pass is first run in the next one.
        for (PelCommApp* ctx : std::vector<PelCommApp*>(*gContexts)) {
            if (contextLive(ctx)) contextPass(ctx);
        }
        return PEL_OK;
    });
}

// A live session's connection wins, and ctx is then not looked at; the context's shared connection
// is the fallback.
PelCommObject* PelCommAppGetConnection(PelCommApp* ctx, PelSession* session) {
    if (sessionLive(session) && session->conn) return session->conn;
    return contextLive(ctx) ? ctx->connection : nullptr;
}

int PelCommAppSetOption(PelCommApp* ctx, int option, int64_t value) {
    if (!contextLive(ctx)) return PEL_ERR_ARGUMENT;
    // Keeps the low 32 bits, so -1 becomes 4294967295 and 4294967296 becomes 0.
    const uint32_t v = static_cast<uint32_t>(value);
    switch (option) {
        case PELCOMMAPP_OPT_TIMEOUT:
            ctx->s.timeout = v;
            return PEL_OK;
        case PELCOMMAPP_OPT_REPETITIONS:
            ctx->s.repetitions = v;
            return PEL_OK;
        case PELCOMMAPP_OPT_DOWNLOAD_BLOCK:
            ctx->s.downloadBlockSize = v;
            return PEL_OK;
        case PELCOMMAPP_OPT_UPLOAD_BLOCK:
            ctx->s.uploadBlockSize = v;
            return PEL_OK;
        case PELCOMMAPP_OPT_FLAGS:
            ctx->s.flags = v;
            return PEL_OK;
        case PELCOMMAPP_OPT_APPID:
            ctx->s.appId = v;
            return PEL_OK;
        default:
            return PEL_ERR_ARGUMENT;
    }
}

int PelCommAppGetOption(const PelCommApp* ctx, int option, int64_t* value) {
    if (!contextLive(ctx) || !value) return PEL_ERR_ARGUMENT;
    switch (option) {
        case PELCOMMAPP_OPT_TIMEOUT:
            *value = ctx->s.timeout;
            return PEL_OK;
        case PELCOMMAPP_OPT_REPETITIONS:
            *value = ctx->s.repetitions;
            return PEL_OK;
        case PELCOMMAPP_OPT_DOWNLOAD_BLOCK:
            *value = ctx->s.downloadBlockSize;
            return PEL_OK;
        case PELCOMMAPP_OPT_UPLOAD_BLOCK:
            *value = ctx->s.uploadBlockSize;
            return PEL_OK;
        case PELCOMMAPP_OPT_FLAGS:
            *value = ctx->s.flags;
            return PEL_OK;
        case PELCOMMAPP_OPT_APPID:
            *value = ctx->s.appId;
            return PEL_OK;
        // This option and the next can be read but not set. The last error is the one from the
        // latest setErrorReport in the context and outlives the session that raised it.
        case PELCOMMAPP_OPT_LAST_ERROR:
            *value = ctx->lastError;
            return PEL_OK;
        case PELCOMMAPP_OPT_DELETING:
            *value = ctx->deleting ? 1 : 0;
            return PEL_OK;
        default:
            return PEL_ERR_ARGUMENT;
    }
}

void* PelCommAppGetUser(const PelCommApp* ctx) { return contextLive(ctx) ? ctx->s.user : nullptr; }

// Registers the session before it sends SETUP, so the callback can already use the handle. If
// setup is refused, removeSession undoes the registration.
static PelSession* startSession(PelCommApp* ctx, const PelSessionJob* job, PelCommAppMessageCB cb,
                                int child, PelSession* parent) {
    if (inCallback() || !contextLive(ctx) || ctx->deleting) return nullptr;
    if (child && !sessionLive(parent)) return nullptr;
    int number = 0;
    // Takes the lowest free number: with the mask 0x0006 this is 3, and once session 1 has ended,
    // 0x0004 gives 1 again.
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
    // The allocations come first: a session is registered completely or not at all.
    std::vector<PelSession*>& sessions = s->child ? ctx->childSessions : ctx->ownSessions;
    try {
        // With the room reserved, the push_back below cannot throw, which leaves the insert as the
        // last step that can fail.
        sessions.reserve(sessions.size() + 1);
        gSessions->insert(s);
    } catch (...) {
        delete s;
        throw;
    }
    sessions.push_back(s);
    ctx->numbers = static_cast<uint16_t>(ctx->numbers | (1u << number));

    PelConnectionDescriptor d;
    std::memset(&d, 0, sizeof(d));
    const int setup = guard("PelCommAppStartSession", 2, [&] {
        return sessionMessage(s, PELCOMMAPP_CLASS_CONNECTION, PELCOMMAPP_CONNMSG_SETUP, &d);
    });
    // Only the answer 1 starts the session. An answer of 0, which also comes when there is no
    // callback, refuses it.
    if (setup != 1) {
        removeSession(s);
        return nullptr;
    }
    d.address[sizeof(d.address) - 1] = '\0';
    if (s->child) {
        // A child borrows its parent's connection. ownConn is set only for a connection created
        // below, so ending the child does not close the borrowed one.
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
        s->conn = guard("PelCommAppStartSession", static_cast<PelCommObject*>(nullptr),
                        [&] { return commCreate(ctx->s.list, cd); });
        if (s->conn) {
            s->ownConn = true;
            // Registers s->conn as the owner variable; the state kWaitConn relies on it turning
            // null when the connection is gone.
            PelCommSetOwner(s->conn, &s->conn);
        }
    } else {
        // Also reached when the flag asks for an own connection but setup left the address empty.
        s->conn = ctx->connection;
    }
    return s;
}

PelSession* PelCommAppStartSession(PelCommApp* ctx, const PelSessionJob* job,
                                   PelCommAppMessageCB cb, int child, PelSession* parent) {
    return guard("PelCommAppStartSession", static_cast<PelSession*>(nullptr),
                 [&] { return startSession(ctx, job, cb, child, parent); });
}

// Numbers start at 1, so 0 can only mean a dead handle. In PelSessionGetError, 0 also stands for
// "no error".
int PelSessionGetNumber(const PelSession* s) { return sessionLive(s) ? s->number : 0; }
int PelSessionGetError(const PelSession* s) { return sessionLive(s) ? s->error : 0; }
// Sets the error silently: no message goes out and the context's last error stays, unlike with
// PelSessionSetErrorReport.
void PelSessionSetError(PelSession* s, int error) {
    if (sessionLive(s)) s->error = error;
}
void PelSessionSetErrorReport(PelSession* s, int error, int scope) {
    if (sessionLive(s)) guard("PelSessionSetErrorReport", [&] { setErrorReport(s, error, scope); });
}
uint32_t PelSessionGetFlags(const PelSession* s) { return sessionLive(s) ? s->flags : 0; }
PelCommApp* PelSessionGetContext(const PelSession* s) { return sessionLive(s) ? s->ctx : nullptr; }
void* PelSessionGetUserData(PelSession* s) { return sessionLive(s) ? s->job.userData : nullptr; }
void PelSessionSetMessageCB(PelSession* s, PelCommAppMessageCB cb) {
    if (sessionLive(s)) s->cb = cb;
}
// Matters only for a connection the session created itself, and is read when that connection would
// be closed: a kept one is detached and stays open.
void PelSessionSetKeepConnection(PelSession* s, int keep) {
    if (sessionLive(s)) s->keep = keep != 0;
}
int PelSessionMessage(PelSession* s, int msgClass, int code, void* data) {
    if (!sessionLive(s)) return 0;
    return guard("PelSessionMessage", 0, [&] { return sessionMessage(s, msgClass, code, data); });
}

}  // extern "C"
