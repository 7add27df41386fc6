// Contexts and sessions as the transfer and web-service jobs see them.
#pragma once

#include <cstdint>
#include <vector>

#include "pel/pel.h"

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
    int sub = 0;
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
}  // namespace pel
