// Contexts and sessions as the transfer and web-service jobs see them, and the parts of the
// session machine its steps share (pelcommapp*.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pel/internal/comm.h"
#include "pel/pel.h"

namespace pel {

// What a session is doing; each state runs once per work pass.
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

// Where a session stands inside the connect check, the login and the logout. Entering a
// state starts at its first step.
enum class SessionStep {
    None,
    // connect check
    CheckAskCapabilities,
    CheckWaitConnecting,
    CheckAskReady,
    CheckSendCapabilities,
    CheckWaitAnswer,
    CheckClose,
    CheckWaitClosed,
    // login
    LoginTakeTurn,
    LoginSendStart,
    LoginWaitStart,
    LoginSendText,
    LoginWaitText,
    LoginAskInternal,
    LoginWaitInternal,
    LoginClose,
    LoginWaitClosed,
    LoginReport,
    // logout
    LogoutSend,
    LogoutWait,
    LogoutClose,
    LogoutWaitClosed,
};

}  // namespace pel

struct PelCommApp {
    uint32_t magic = 0;
    PelCommAppSettings s{};
    PelCommObject* connection = nullptr;
    std::vector<PelSession*> childSessions;
    std::vector<PelSession*> ownSessions;
    uint16_t numbers = 0;  // bit n: session number n in use
    PelSession* loginOwner = nullptr;
    int lastError = 0;
    bool deleting = false;
    PelCommApp** ownerVar = nullptr;
    int state = 0;  // 0 running, 1 closing, 2 closed
};

struct PelSession {
    uint32_t magic = 0;
    int number = 0;
    PelCommApp* ctx = nullptr;
    int state = 0;
    pel::SessionStep step = pel::SessionStep::CheckAskCapabilities;
    PelSessionJob job{};
    PelCommAppMessageCB cb = nullptr;
    int error = 0;
    uint32_t flags = 0;
    PelCommObject* conn = nullptr;
    bool ownConn = false;
    bool child = false;
    PelSession* parent = nullptr;
    bool keep = false;
    uint64_t t0 = 0;
    PelCommObject* channel = nullptr;
    volatile int result = PELCOMM_RESULT_DONE;
    PelCapabilityText cap{};
    PelLoginRecord login{};
    int jobPhase = 0;
    bool jobStarted = false;
};

namespace pel {
bool sessionLive(const PelSession* s);
bool contextLive(const PelCommApp* c);
// Sends to the session's callback, then unhandled to the context's.
int sessionMessage(PelSession* s, int cls, int code, void* data);
void setErrorReport(PelSession* s, int error, int scope);

// --- the session machine (pelcommapp_session.cpp) ---
// All state and step changes go through these two, so that a log shows the session's course.
void setState(PelSession* s, int state);
void setStep(PelSession* s, SessionStep step);
// One pass of a session's machine.
void runSession(PelSession* s);
// A job callback's answer; a missing callback counts as done.
int callJob(PelJobCB cb, PelSession* s);
// Takes the session out of its context and frees it (pelcommapp.cpp).
void removeSession(PelSession* s);

// Helpers of the steps.
uint32_t settingMs(const char* name, uint32_t def);
std::string terminatedText(const char* buf, size_t size);
// Payload text up to its first zero byte, at most max characters.
std::string payloadText(const PelFrameInfo& f, size_t max);
// Capability items "n#v,...": session flags, and class 1 code 2 for each.
void passCapabilities(PelSession* s, const std::string& text);
int sendOn(PelSession* s, PelCommObject* ch, uint32_t code, uint32_t param, const void* data,
           uint32_t len, uint32_t timeout);
bool openChannel(PelSession* s, InternalAnswer handler);
void closeChannel(PelSession* s);
// The connection is still being set up.
bool connBusy(const PelCommObject* c);
// The context is being deleted and the session has not yet been told.
bool deletingNow(PelSession* s);

// The steps (pelcommapp_check.cpp, pelcommapp_login.cpp).
void connectCheck(PelSession* s);
void login(PelSession* s);
// Gives the context's one login turn free when this session holds it.
void releaseLogin(PelSession* s);
}  // namespace pel
