// Communication objects as the session, transfer and web-service layers see them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pel/internal/tcp.h"
#include "pel/pel.h"

namespace pel {

using InternalAnswer = std::function<int(PelCommObject*, const PelFrameInfo&)>;

// Where the data of the answer to a channel's waiting block request may be received straight
// into instead of into the connection's buffer and then copied: the answer's code, and the
// offset and at most the length it must give in its first eight payload bytes.
struct DirectTarget {
    uint8_t* data = nullptr;  // null: none, or memory lent for each answer
    bool lend = false;
    uint32_t code = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};
// Told an answer that came in that way, with its offset, data and length; returns a verdict.
using DirectAnswer =
    std::function<int(PelCommObject*, uint32_t offset, const uint8_t* data, uint32_t length)>;
// Memory for the data of one answer; null: the answer takes the common way.
using DirectLend = std::function<uint8_t*(uint32_t offset, uint32_t length)>;

// A connection's answer being received into a channel's target.
struct DirectRx {
    PelCommObject* obj = nullptr;  // null: none
    uint16_t channel = 0;
    uint16_t id = 0;
    uint8_t head[39] = {};    // frame header, offset and length
    uint8_t* data = nullptr;  // null once nobody waits for it: the rest is only skipped
    uint32_t length = 0;
    uint32_t got = 0;
    uint64_t sum = 0;  // of the data received so far
};

struct Slot {
    int state = 0;  // 0 idle, 1 queued, 2 sent and waiting
    bool written = false;
    bool noAnswer = false;
    std::vector<uint8_t> frame;  // the bytes to (re)send
    volatile int* result = nullptr;
    uint32_t code = 0;
    uint32_t param = 0;
    uint16_t channel = 0;
    uint16_t id = 0;
    uint32_t repetitionsLeft = 0;
    uint32_t timeout = 0;
    uint64_t deadline = 0;
};

enum class ProxyStep { None, Greeting, Auth, Connect };

// Creates an object in list (NULL: global list); NULL on failure.
PelCommObject* commCreate(PelCommList* list, const PelCommDescriptor& d);
int commSend(PelCommObject* obj, const PelRequest& req);
// now: pending requests fail at once (the library closes its own channels this way).
void commClose(PelCommObject* obj, bool now = false);
bool commLive(const PelCommObject* obj);
// Cuts an object loose from whoever owns it and closes it now: its pending requests no longer
// write their result word, no answer handler or event callback runs for it again, and the
// owner variable is forgotten. For callers about to free the memory those point into.
void commAbandon(PelCommObject* obj);
// A channel with a library answer handler; owner is cleared when the channel is freed.
PelCommObject* commOpenChannel(PelCommObject* parent, uint32_t sendSize, uint32_t recvSize,
                               InternalAnswer handler, PelCommObject** owner);
// A range fetch through a data handler: each block may be received into memory lend gives
// for it; the handler then sees the block there, and may take that memory over.
void transferLend(PelTransfer* t, DirectLend lend);
// Number of requests of obj (and its channels) still queued or waiting.
int commPending(const PelCommObject* obj);

}  // namespace pel

struct PelCommList {
    std::vector<PelCommObject*> objects;
};

struct PelCommObject {
    uint32_t magic = 0;
    int handle = 0;
    PelCommList* list = nullptr;
    std::string name;
    int transport = 0;
    int role = 0;
    int protocol = 0;
    std::string address;
    uint32_t recvSize = 0;
    uint32_t sendSize = 0;
    std::vector<pel::Slot> slots;
    int urgentIndex = -1;
    size_t nextSlot = 0;
    PelCommEventCB eventCb = nullptr;
    void* eventUser = nullptr;
    PelCommAnswerCB answerCb = nullptr;
    void* answerUser = nullptr;
    pel::InternalAnswer internalAnswer;
    PelCommObject* parent = nullptr;
    std::vector<PelCommObject*> children;
    int state = PELCOMM_STATE_OPENING;
    int error = PELCOMM_ERROR_NONE;
    uint32_t config[2] = {0, 0};
    PelCommObject** owner = nullptr;
    bool closeRequested = false;
    bool closeEventSent = false;
    bool closeNow = false;
    bool freeMe = false;
    bool abandoned = false;
    uint64_t deadline = 0;
    uint32_t idCounter = 0;
    // TCP transport
    std::unique_ptr<pel::TcpSocket> sock;
    pel::TcpTarget target;
    bool addressOk = false;
    pel::ProxyStep proxyStep = pel::ProxyStep::None;
    bool shutdownSent = false;
    std::vector<uint8_t> rx;
    size_t rxLen = 0;
    pel::DirectRx rxDirect;
    // channel
    pel::DirectTarget direct;
    pel::DirectAnswer directAnswer;
    pel::DirectLend directLend;
    std::vector<uint8_t> tx;
    size_t txOff = 0;
};
