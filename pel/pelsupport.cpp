// Start-up and shut-down order, log and error reports, named settings, result texts.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/pel.h"

namespace pel {

// Each thread has its own counter starting at 0, so a callback running on one thread does not mark
// the others. The reference must be used only on the thread that asked for it.
int& callbackDepth() {
    thread_local int depth = 0;
    return depth;
}

int& workDepth() {
    thread_local int depth = 0;
    return depth;
}

namespace {

// Guards the four pointers below. A callback and its user pointer are changed and copied together
// under it, so that one is not paired with the other's predecessor.
std::mutex gReceiverLock;
PelLogCB gLogCb = nullptr;
void* gLogUser = nullptr;
PelErrorReceiverCB gErrCb = nullptr;
void* gErrUser = nullptr;

std::mutex gEnvLock;
// Null means that the settings are not started: before PelEnvironmentInit and again after
// PelEnvironmentExit. Access goes through gEnvLock.
std::map<std::string, std::string>* gEnv = nullptr;

// Set only after every step of initAll has succeeded. No lock covers it, so PelInit and PelExit
// must not run at the same time.
bool gInitialized = false;

}  // namespace

namespace {
std::atomic<uint32_t> gActivity{0};
}  // namespace

// Relaxed order is enough because the counter publishes no other data. It wraps to 0 after 32
// bits, so two readings of PelWorkActivity should be compared for being different, not for being
// larger.
void noteActivity() { gActivity.fetch_add(1, std::memory_order_relaxed); }

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two readings mean anything.
uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void log(int level, const std::string& text) {
    // The pair is copied under the lock and called without it, so a callback may log or replace
    // itself without a deadlock. In return, a call already under way can still reach the old
    // callback after PelSetLogCallback has returned, so its user data must outlive that.
    PelLogCB cb;
    void* user;
    {
        std::lock_guard<std::mutex> g(gReceiverLock);
        cb = gLogCb;
        user = gLogUser;
    }
    if (!cb) return;
    // Marks this thread as inside a callback until the function returns, so that PelInit and
    // PelExit refuse to run from there.
    CallbackScope scope;
    cb(user, level, text.c_str());
}

void reportError(int module, int code, const std::string& t1, const std::string& t2,
                 const char* file, int line) {
    // Same copy-then-call pattern as log. The receiver gets no null text, and the text pointers
    // are good only during the call.
    PelErrorReceiverCB cb;
    void* user;
    {
        std::lock_guard<std::mutex> g(gReceiverLock);
        cb = gErrCb;
        user = gErrUser;
    }
    if (!cb) return;
    CallbackScope scope;
    cb(user, module, code, t1.c_str(), t2.c_str(), file ? file : "", line);
}

// Runs while an exception is being handled, possibly for lack of memory, so the text is built in a
// stack buffer and cut at 319 characters. Nothing may escape, since an exception leaving a
// noexcept function ends the process.
void logEscaped(const char* function, const char* what) noexcept {
    char text[320];
    std::snprintf(text, sizeof text, "%s: ended by an internal failure (%s)",
                  function ? function : "?", what ? what : "unknown exception");
    try {
        PelLogCB cb;
        void* user;
        {
            std::lock_guard<std::mutex> g(gReceiverLock);
            cb = gLogCb;
            user = gLogUser;
        }
        if (!cb) return;
        CallbackScope scope;
        cb(user, PEL_LOG_ERROR, text);
    } catch (...) {
        // Nothing is left to tell it to.
    }
}

// Takes gEnvLock, so it must not be called with that lock held. The default is returned for a
// missing or empty value and before the settings are started.
int64_t settingInt(const char* name, int64_t def) {
    std::lock_guard<std::mutex> g(gEnvLock);
    if (!gEnv) return def;
    auto it = gEnv->find(name);
    if (it == gEnv->end() || it->second.empty()) return def;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    // The whole value must be a decimal number: "53" gives 53, "53x" gives the default.
    if (!end || *end != '\0') return def;
    return v;
}

// Returns true only if the whole source fitted. With size 4, "hello" is stored as "hel" plus
// terminator and the result is false.
bool copyText(char* dest, size_t size, const char* src, size_t srcLen) {
    // There is no room even for the terminator, so only an empty source counts as copied. This
    // also keeps size - 1 below from wrapping.
    if (!dest || size == 0) return srcLen == 0;
    size_t n = srcLen < size - 1 ? srcLen : size - 1;
    if (n && src) std::memcpy(dest, src, n);
    dest[n] = '\0';
    return n == srcLen;
}

bool copyText(char* dest, size_t size, const std::string& src) {
    return copyText(dest, size, src.data(), src.size());
}

std::string nativePath(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    return p;
}

}  // namespace pel

using namespace pel;

extern "C" {

// The texts are literals: they stay valid for the whole run and must not be freed.
const char* PelResultToText(int result) {
    switch (result) {
        case PEL_OK:
            return "ok";
        case PEL_ERR_FAILED:
            return "failed";
        case PEL_ERR_NO_OBJECT:
            return "no such object";
        case PEL_ERR_NOT_OPEN:
            return "object not open";
        case PEL_ERR_SLOTS_BUSY:
            return "all request slots busy";
        case PEL_ERR_TOO_LARGE:
            return "payload larger than the slot buffer";
        case PEL_ERR_CLOSING:
            return "object closing";
        case PEL_ERR_IN_CALLBACK:
            return "called from inside a library callback";
        case PEL_ERR_ARGUMENT:
            return "invalid argument";
        case PEL_ERR_NO_MEMORY:
            return "out of memory";
        case PEL_ERR_NOT_INITIALIZED:
            return "library not initialised";
        case PEL_ERR_NO_SESSION:
            return "session not created";
        case PEL_ERR_PATH:
            return "name leaves its working folder";
        case PEL_ERR_TRUNCATED:
            return "destination too small";
        case PEL_ERR_INIT_DH:
            return "file-handle layer failed to start";
        case PEL_ERR_INIT_TCP:
            return "TCP layer failed to start";
        case PEL_ERR_INIT_COMM:
            return "communication list failed to start";
        case PEL_ERR_INIT_ZLIB:
            return "zlib could not be loaded";
        case PEL_ERR_INIT_ENV:
            return "named settings failed to start";
        case PEL_ERR_BUSY:
            return "work pass already running";
        default:
            return "unknown result";
    }
}

uint32_t PelWorkActivity(void) { return pel::gActivity.load(std::memory_order_relaxed); }

// A null cb switches logging off.
void PelSetLogCallback(PelLogCB cb, void* user) {
    guard("PelSetLogCallback", [&] {
        std::lock_guard<std::mutex> g(gReceiverLock);
        gLogCb = cb;
        gLogUser = user;
    });
}

void PelSetErrorReceiver(PelErrorReceiverCB cb, void* user) {
    guard("PelSetErrorReceiver", [&] {
        std::lock_guard<std::mutex> g(gReceiverLock);
        gErrCb = cb;
        gErrUser = user;
    });
}

void PelErrorReport(int module, int code, const char* text1, const char* text2, const char* file,
                    int line) {
    // A std::string must not be built from null, so missing texts become empty here; reportError
    // deals with a null file itself.
    guard("PelErrorReport",
          [&] { reportError(module, code, text1 ? text1 : "", text2 ? text2 : "", file, line); });
}

int PelEnvironmentInit(void) {
    return guard("PelEnvironmentInit", PEL_ERR_NO_MEMORY, [] {
        std::lock_guard<std::mutex> g(gEnvLock);
        // A second call keeps the existing map with its settings. The nothrow form returns null
        // when memory runs out, which becomes an error code below.
        if (!gEnv) gEnv = new (std::nothrow) std::map<std::string, std::string>();
        return gEnv ? PEL_OK : PEL_ERR_NO_MEMORY;
    });
}

void PelEnvironmentExit(void) {
    guard("PelEnvironmentExit", [] {
        std::lock_guard<std::mutex> g(gEnvLock);
        delete gEnv;
        gEnv = nullptr;
    });
}

int PelEnvironmentSet(const char* name, const char* value) {
    if (!name || !*name) return PEL_ERR_ARGUMENT;
    return guard("PelEnvironmentSet", PEL_ERR_NO_MEMORY, [&] {
        std::lock_guard<std::mutex> g(gEnvLock);
        if (!gEnv) return PEL_ERR_NOT_INITIALIZED;
        // A null value removes the name, while an empty one stays as an entry: PelEnvironmentGet
        // then returns 1 with empty text, and settingInt falls back to its default.
        if (value) {
            (*gEnv)[name] = value;
        } else {
            gEnv->erase(name);
        }
        return PEL_OK;
    });
}

int PelEnvironmentGet(const char* name, char* dest, size_t size) {
    if (!name) return 0;
    return guard("PelEnvironmentGet", 0, [&] {
        std::lock_guard<std::mutex> g(gEnvLock);
        if (!gEnv) return 0;
        auto it = gEnv->find(name);
        if (it == gEnv->end()) return 0;
        // A value that does not fit is cut, and the result is still 1.
        copyText(dest, size, it->second);
        return 1;
    });
}

namespace {
int initAll() {
    if (gInitialized) return PEL_OK;
    // Pairs each start with its matching exit, so that a failure can undo exactly the steps that
    // were done.
    struct Step {
        int (*init)();
        void (*exit)();
        const char* name;
        int error;
    };
    // Steps run from top to bottom. The settings come last, so earlier steps see only defaults
    // unless PelEnvironmentInit was called before PelInit.
    static const Step steps[] = {
        {[] { return PelDhInit(64); }, PelDhExit, "PelDhInit", PEL_ERR_INIT_DH},
        {PelTCPInitialize, PelTCPExit, "PelTCPInitialize", PEL_ERR_INIT_TCP},
        {PelCommSystemInit, PelCommSystemExit, "PelCommSystemInit", PEL_ERR_INIT_COMM},
        {PelCommAppSystemInit, PelCommAppSystemExit, "PelCommAppSystemInit", PEL_ERR_INIT_COMM},
        {PelUpdateSystemInit, PelUpdateSystemExit, "PelUpdateSystemInit", PEL_ERR_INIT_COMM},
        {PelZlibSystemInit, PelZlibSystemExit, "PelZlibSystemInit", PEL_ERR_INIT_ZLIB},
        {PelEnvironmentInit, PelEnvironmentExit, "PelEnvironmentInit", PEL_ERR_INIT_ENV},
    };
    const size_t count = sizeof(steps) / sizeof(steps[0]);
    for (size_t i = 0; i < count; ++i) {
        if (steps[i].init() != PEL_OK) {
            log(PEL_LOG_ERROR, std::string("PelInit failed on ") + steps[i].name);
            // Saved first, because the loop below counts i down past 0. If step 2 fails, the exits
            // of 1 and 0 run in that order; the failed step's own exit is not called.
            const int error = steps[i].error;
            while (i-- > 0) steps[i].exit();
            return error;
        }
    }
    gInitialized = true;
    return PEL_OK;
}

}  // namespace

// Calls are not counted: a repeated PelInit returns PEL_OK without doing anything, and one PelExit
// ends the library for all users.
int PelInit(void) {
    if (inCallback()) return PEL_ERR_IN_CALLBACK;
    return guard("PelInit", PEL_ERR_NO_MEMORY, initAll);
}

// Stops the layers in reverse order of initAll, except that the settings go last and stay readable
// while the others shut down. gInitialized is not checked, so every exit must also cope with a
// layer that was not started.
void PelExit(void) {
    if (inCallback() || inWork()) return;
    // Each step is guarded on its own, so a failing one does not keep the others running.
    PelZlibSystemExit();
    PelUpdateSystemExit();
    PelCommAppSystemExit();
    PelCommSystemExit();
    PelTCPExit();
    PelDhExit();
    PelEnvironmentExit();
    gInitialized = false;
}

}  // extern "C"
