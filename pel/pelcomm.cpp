// Communication objects: request slots, framing, matching of answers, connection events.
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pel/internal/bytes.h"
#include "pel/internal/comm.h"
#include "pel/internal/frame.h"
#include "pel/internal/guard.h"
#include "pel/internal/socks.h"
#include "pel/internal/support.h"

namespace pel {
namespace {

// Runs request and answer traffic over TCP connections, and over channels that share them, driven
// by polling. commSend only stores a request in a slot; each listPass moves a connection's state
// on, copies waiting slots into the send queue, reads what has arrived and offers answers to the
// slots waiting for them. A channel has no socket or receive buffer: its frames travel through its
// parent's. Process-wide tables of live objects and handles let stale pointers be recognised, so
// PelCommSystemInit has to come first. Closing is spread over passes too, and a pass frees objects
// only at its end.
constexpr uint32_t kMagic = 0x50454C43;  // "PELC"
constexpr uint32_t kDefaultBuffer = 65536;
constexpr int kModuleComm = 63;
constexpr int kModuleSocket = 37;

// Takes the objects created without a list. The three pointers are set up and removed together,
// and a null gGlobal means that the system is not initialised.
PelCommList* gGlobal = nullptr;
// Lets commLive judge a pointer without reading through it.
std::set<PelCommObject*>* gLive = nullptr;
std::map<int, PelCommObject*>* gHandles = nullptr;
// Only counts up and is not reset by PelCommSystemExit, so an old handle does not come to mean a
// new object. It starts at 1, so an empty channel address, which parses as 0, finds no parent.
int gNextHandle = 1;

const char* stateName(int s) {
    switch (s) {
        case PELCOMM_STATE_OPENING:
            return "opening";
        case PELCOMM_STATE_CONNECTING:
            return "connecting";
        case PELCOMM_STATE_CONNECTED:
            return "connected";
        case PELCOMM_STATE_CLOSING:
            return "closing";
        case PELCOMM_STATE_CLOSED:
            return "closed";
        default:
            return "?";
    }
}

// All state changes go through here so that a log shows every transition.
void setState(PelCommObject* o, int s) {
    // Setting the same state again is silent, so channelPass can repeat it in every pass.
    if (o->state == s) return;
    noteActivity();
    log(PEL_LOG_DEBUG, "comm object " + std::to_string(o->handle) + " (" + o->name +
                           "): " + stateName(o->state) + " -> " + stateName(s));
    o->state = s;
}

// One step is enough, because commCreate refuses a channel whose parent is itself a channel.
PelCommObject* root(PelCommObject* o) { return o->parent ? o->parent : o; }

// Calls the object's own callback and, for codes 1000 to 2999, then those of its channels, each
// with the channel's handle but the connection's error. The callbacks' return values are ignored
// here; closePass is the place that uses one.
void emit(PelCommObject* o, int code) {
    noteActivity();
    PelCommEvent ev{code, o->handle, o->error};
    if (o->eventCb) {
        // While the scope lasts, calls that test inCallback(), such as PelCommOpenChannel, refuse
        // to run, so the children walked below stay the same.
        CallbackScope scope;
        o->eventCb(o, &ev, o->eventUser);
    }
    if (code >= 1000 && code <= 2999) {
        for (PelCommObject* c : o->children) {
            if (!c->eventCb) continue;
            PelCommEvent cev{code, c->handle, o->error};
            CallbackScope scope;
            c->eventCb(c, &cev, c->eventUser);
        }
    }
}

// Slot states are 0 for free, 1 for waiting to enter the send queue and 2 for waiting for an
// answer. The result pointer is dropped after one write, so this request does not touch the
// caller's variable again. The frame buffer stays for commSend to reuse.
void finishSlot(Slot& s, int result) {
    noteActivity();
    if (s.result) *s.result = result;
    s.state = 0;
    s.written = false;
    s.result = nullptr;
}

void failPending(PelCommObject* o, int result, bool withChildren) {
    for (Slot& s : o->slots) {
        if (s.state != 0) finishSlot(s, result);
    }
    if (withChildren) {
        for (PelCommObject* c : o->children) failPending(c, result, false);
    }
}

int pendingOf(const PelCommObject* o) {
    int n = 0;
    for (const Slot& s : o->slots) n += s.state != 0;
    return n;
}

// Drops the first bytes of the receive buffer and moves the rest to the front; the ranges may
// overlap, hence memmove. With rxLen 100 and from 30, the last 70 bytes move to position 0.
void rxCompact(PelCommObject* o, size_t from) {
    if (from == 0) return;
    if (from >= o->rxLen) {
        o->rxLen = 0;
        return;
    }
    std::memmove(o->rx.data(), o->rx.data() + from, o->rxLen - from);
    o->rxLen -= from;
}

void closeSocket(PelCommObject* o) {
    if (o->sock) o->sock->close();
    o->tx.clear();
    o->txOff = 0;
    o->rxLen = 0;
    o->rxDirect = DirectRx{};
}

// The order matters: socket, error and states are settled first, then the results are written, and
// the event goes out last. A callback thus finds the final state and no pending slot.
void connectionEnded(PelCommObject* o, int event, int error, int result) {
    closeSocket(o);
    o->error = error;
    setState(o, PELCOMM_STATE_CLOSED);
    for (PelCommObject* c : o->children) {
        c->error = error;
        setState(c, PELCOMM_STATE_CLOSED);
    }
    failPending(o, result, true);
    emit(o, event);
}

void connected(PelCommObject* o) {
    setState(o, PELCOMM_STATE_CONNECTED);
    for (PelCommObject* c : o->children) {
        // Relies on the numeric order of the states, so that a channel already closing or closed
        // is not brought back.
        if (c->state < PELCOMM_STATE_CONNECTED) setState(c, PELCOMM_STATE_CONNECTED);
    }
    emit(o, PELCOMM_EVENT_CONNECTED);
}

// Takes a whole frame or nothing. With a send size of 65536 and 60000 bytes pending, a frame of
// 6000 is turned away, and its slot tries again later.
bool txAppend(PelCommObject* r, const std::vector<uint8_t>& bytes) {
    if (r->state != PELCOMM_STATE_CONNECTED || r->proxyStep != ProxyStep::None) return false;
    const size_t pending = r->tx.size() - r->txOff;
    // An empty queue always takes a frame, so a frame larger than the buffer is not starved.
    if (pending && pending + bytes.size() > r->sendSize) return false;
    // txFlush only advances txOff after a partial send; the bytes already sent are removed here,
    // before new ones are added.
    if (r->txOff) {
        r->tx.erase(r->tx.begin(), r->tx.begin() + static_cast<long>(r->txOff));
        r->txOff = 0;
    }
    r->tx.insert(r->tx.end(), bytes.begin(), bytes.end());
    return true;
}

// Returns false when the connection broke.
bool txFlush(PelCommObject* r) {
    if (r->txOff >= r->tx.size()) return true;
    size_t n = 0;
    TcpSocket::Io io = r->sock->send(r->tx.data() + r->txOff, r->tx.size() - r->txOff, n);
    r->txOff += n;
    if (n > 0) noteActivity();
    if (r->txOff >= r->tx.size()) {
        r->tx.clear();
        r->txOff = 0;
    }
    if (io == TcpSocket::Io::Error || io == TcpSocket::Io::Closed) {
        // The send error is reported while the state is still unchanged; connectionEnded then
        // closes, fails the slots and reports the loss. After false the caller must not go on
        // using the socket.
        emit(r, PELCOMM_EVENT_SEND_ERROR);
        connectionEnded(r, PELCOMM_EVENT_LOST, PELCOMM_ERROR_SEND, PELCOMM_RESULT_LOST);
        return false;
    }
    return true;
}

void queueSlots(PelCommObject* o, PelCommObject* r) {
    // The clock is read once a slot is written: most passes write none.
    std::optional<uint64_t> now;
    for (Slot& s : o->slots) {
        if (s.state != 1 || s.written) continue;
        if (!now) now = nowMs();
        if (!txAppend(r, s.frame)) return;
        s.written = true;
        if (s.noAnswer) {
            finishSlot(s, PELCOMM_RESULT_DONE);
        } else {
            s.state = 2;
            s.deadline = *now + s.timeout;
        }
    }
}

void checkDeadlines(PelCommObject* o) {
    std::optional<uint64_t> now;
    for (Slot& s : o->slots) {
        if (s.state == 0) continue;
        if (!now) now = nowMs();
        if (*now < s.deadline) continue;
        if (s.state == 1) {
            finishSlot(s, PELCOMM_RESULT_LOST);
        } else if (s.repetitionsLeft > 0) {
            --s.repetitionsLeft;
            s.state = 1;
            s.written = false;
            s.deadline = *now + s.timeout;
        } else {
            finishSlot(s, PELCOMM_RESULT_NO_ANSWER);
        }
    }
}

// An internal handler goes before the user's and runs without a CallbackScope. An abandoned
// object, or one without a handler, accepts whatever comes, so its slot is completed and freed.
int callHandler(PelCommObject* o, const PelFrameInfo& f) {
    if (o->abandoned) return PELCOMM_VERDICT_ACCEPT;
    if (o->internalAnswer) return o->internalAnswer(o, f);
    if (o->answerCb) {
        CallbackScope scope;
        return o->answerCb(o, &f, o->answerUser);
    }
    return PELCOMM_VERDICT_ACCEPT;
}

// Offers each complete frame to the waiting slots of the object and its channels.
void dispatch(PelCommObject* r) {
    size_t pos = 0;
    while (pos < r->rxLen) {
        // Raw data has no frames or identifiers, so all buffered bytes go to the connection's own
        // handler in one piece. On NOT_NOW they stay and are offered again with whatever has
        // arrived since; on another verdict they are used up.
        if (r->protocol == PELCOMM_PROTOCOL_RAW) {
            PelFrameInfo f{};
            f.payload = r->rx.data() + pos;
            f.length = static_cast<uint32_t>(r->rxLen - pos);
            if (callHandler(r, f) == PELCOMM_VERDICT_NOT_NOW) break;
            pos = r->rxLen;
            break;
        }
        ScanResult sr = frameScan(r->rx.data() + pos, r->rxLen - pos, r->recvSize);
        if (sr.status == ScanStatus::NeedMore) {
            // Bytes before sr.start are given up, and what follows is kept until more arrives.
            // With pos 40 and start 5, rxCompact drops 45 bytes.
            pos += sr.start;
            break;
        }
        const size_t frameAt = pos + sr.start;
        const PelFrameInfo f = sr.info;
        bool keep = false;
        // commSend sets bit 0 in its own frames to mark a request; only frames without it are
        // matched as answers, and the others are skipped.
        if (!(f.flags & 1)) {
            struct Candidate {
                PelCommObject* obj;
                size_t slot;
            };
            // Candidates are noted as object and index before a handler runs, since a handler can
            // finish slots or start new requests while the list is in use.
            std::vector<Candidate> cands;
            auto collect = [&](PelCommObject* o) {
                for (size_t i = 0; i < o->slots.size(); ++i) {
                    const Slot& s = o->slots[i];
                    if (s.state == 2 && s.channel == f.channel && s.id == f.id)
                        cands.push_back({o, i});
                }
            };
            collect(r);
            std::vector<PelCommObject*> kids = r->children;
            for (PelCommObject* c : kids) collect(c);
            for (const Candidate& c : cands) {
                Slot& s = c.obj->slots[c.slot];
                // A handler called for an earlier candidate may have ended this slot or given it
                // to another request, so the match is tested again.
                if (s.state != 2 || s.id != f.id || s.channel != f.channel) continue;
                int v = callHandler(c.obj, f);
                // NOT_MINE passes the frame to the next candidate; other verdicts end the search.
                // NOT_NOW holds this frame and those behind it in the buffer, while the slot's
                // deadline runs on. MORE keeps the slot open for further frames with a fresh
                // time-out. A frame that nobody claims is dropped.
                if (v == PELCOMM_VERDICT_NOT_MINE) continue;
                if (v == PELCOMM_VERDICT_NOT_NOW) {
                    keep = true;
                } else if (v == PELCOMM_VERDICT_MORE) {
                    s.deadline = nowMs() + s.timeout;
                } else {
                    finishSlot(s, v == PELCOMM_VERDICT_ACCEPT ? PELCOMM_RESULT_DONE
                                                              : PELCOMM_RESULT_FAILED);
                }
                break;
            }
        }
        if (keep) {
            pos = frameAt;
            break;
        }
        pos = frameAt + sr.size;
    }
    rxCompact(r, pos);
}

// ---- block answers received straight into their target ---------------------------------------

uint32_t le32At(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Slot* waitingSlot(PelCommObject* o, uint16_t channel, uint16_t id) {
    for (Slot& s : o->slots) {
        if (s.state == 2 && s.channel == channel && s.id == id) return &s;
    }
    return nullptr;
}

// The channel is still there, still waits for this answer and still has the same target.
bool directWanted(PelCommObject* r) {
    const DirectRx& d = r->rxDirect;
    if (!d.data) return false;
    if (std::find(r->children.begin(), r->children.end(), d.obj) == r->children.end()) return false;
    PelCommObject* o = d.obj;
    return !o->abandoned && (o->direct.lend || o->direct.data == d.data) &&
           o->direct.offset == le32At(d.head + 31) && waitingSlot(o, d.channel, d.id) != nullptr;
}

bool directAwaited(const PelCommObject* r) {
    for (const PelCommObject* o : r->children) {
        if (!o->abandoned && (o->direct.data || o->direct.lend)) return true;
    }
    return false;
}

// When the buffer holds the start of an answer that is not complete yet and that a channel
// waits for with a target, its data go into the target from here on.
void startDirect(PelCommObject* r) {
    constexpr size_t kHead = sizeof(DirectRx::head);
    if (r->protocol == PELCOMM_PROTOCOL_RAW || r->rxLen < kHead || r->rx[0] != kFrameStart) return;
    const uint8_t* h = r->rx.data();
    const uint16_t version = static_cast<uint16_t>(h[1] | (h[2] << 8));
    const uint16_t channel = static_cast<uint16_t>(h[3] | (h[4] << 8));
    const uint16_t id = static_cast<uint16_t>(h[5] | (h[6] << 8));
    const uint32_t code = le32At(h + 15), n = le32At(h + 27);
    const uint32_t offset = le32At(h + 31), length = le32At(h + 35);
    const uint64_t total = static_cast<uint64_t>(n) + kFrameOverhead;
    if ((version != 1 && version != 2) || (h[10] & 1) || total > r->recvSize || total <= r->rxLen ||
        length == 0 || n != static_cast<uint64_t>(length) + 8)
        return;
    for (PelCommObject* o : r->children) {
        const DirectTarget& t = o->direct;
        if (!(t.data || t.lend) || o->abandoned || t.code != code || t.offset != offset ||
            length > t.length || !waitingSlot(o, channel, id))
            continue;
        uint8_t* to = t.data;
        if (!to && o->directLend) to = o->directLend(offset, length);
        if (!to) return;
        DirectRx& d = r->rxDirect;
        d.obj = o;
        d.channel = channel;
        d.id = id;
        std::memcpy(d.head, h, kHead);
        d.data = to;
        d.length = length;
        d.got = static_cast<uint32_t>(r->rxLen - kHead);  // less than length + 1: all data
        std::memcpy(d.data, h + kHead, d.got);
        d.sum = byteSum(d.data, d.got);
        r->rxLen = 0;
        return;
    }
}

// The data are in; rx[0] is the byte after them. True when the answer went to its channel.
bool finishDirect(PelCommObject* r) {
    DirectRx& d = r->rxDirect;
    const bool wanted = directWanted(r);
    const uint32_t sum =
        static_cast<uint32_t>(byteSum(d.head + 1, 22) + byteSum(d.head + 27, 12) + d.sum);
    const bool valid = r->rx[0] == kFrameEnd && sum == le32At(d.head + 23);
    if (wanted && valid) {
        rxCompact(r, 1);
        PelCommObject* o = d.obj;
        const uint32_t offset = le32At(d.head + 31), length = d.length;
        const uint8_t* data = d.data;
        const uint16_t channel = d.channel, id = d.id;
        d = DirectRx{};
        const int v =
            o->directAnswer ? o->directAnswer(o, offset, data, length) : PELCOMM_VERDICT_REJECT;
        Slot* s = waitingSlot(o, channel, id);
        if (!s || v == PELCOMM_VERDICT_NOT_MINE || v == PELCOMM_VERDICT_NOT_NOW) return true;
        if (v == PELCOMM_VERDICT_MORE) {
            s->deadline = nowMs() + s->timeout;
        } else {
            finishSlot(*s,
                       v == PELCOMM_VERDICT_ACCEPT ? PELCOMM_RESULT_DONE : PELCOMM_RESULT_FAILED);
        }
        return true;
    }
    if (wanted) {
        // Put the frame back together in the buffer: the scanner drops it as a damaged one
        // would have been dropped, and looks for a frame inside it.
        const size_t head = sizeof(d.head);
        std::memmove(r->rx.data() + head + d.length, r->rx.data(), r->rxLen);
        std::memcpy(r->rx.data(), d.head, head);
        std::memcpy(r->rx.data() + head, d.data, d.length);
        r->rxLen += head + d.length;
    } else if (valid) {
        rxCompact(r, 1);  // an answer nobody waits for any more
    }
    d = DirectRx{};
    return false;
}

// Returns false when the peer ended the connection; the bytes that came before the end are
// in the buffer and still dispatched.
bool receive(PelCommObject* r) {
    for (;;) {
        DirectRx& d = r->rxDirect;
        if (!d.obj) startDirect(r);
        uint8_t* to;
        size_t room;
        if (d.obj && d.got < d.length) {
            if (d.data && !directWanted(r)) d.data = nullptr;
            // Skipped data go through the buffer, which holds nothing else meanwhile.
            to = d.data ? d.data + d.got : r->rx.data();
            room = d.data ? d.length - d.got : std::min<size_t>(r->rx.size(), d.length - d.got);
        } else {
            if (r->rxLen >= r->rx.size()) break;
            to = r->rx.data() + r->rxLen;
            room = d.obj ? 1 : r->rx.size() - r->rxLen;  // after direct data: the end byte alone
            // While a channel waits with a target, a frame's head is read alone first, so that
            // none of its data need a copy.
            if (!d.obj && r->rxLen < sizeof(d.head) && directAwaited(r))
                room = sizeof(d.head) - r->rxLen;
        }
        size_t n = 0;
        TcpSocket::Io io = r->sock->recv(to, room, n);
        if (n > 0) noteActivity();
        if (d.obj && d.got < d.length) {
            if (d.data) d.sum += byteSum(to, n);
            d.got += static_cast<uint32_t>(n);
        } else {
            r->rxLen += n;
            // After a block the reading stops, so that its channel asks for the next one
            // before the blocks already waiting here are read: the server is not left idle.
            if (d.obj && r->rxLen > 0 && finishDirect(r)) break;
        }
        if (io == TcpSocket::Io::WouldBlock) break;
        if (io == TcpSocket::Io::Closed || io == TcpSocket::Io::Error) return false;
    }
    return true;
}

void proxyFail(PelCommObject* o, int code, const std::string& what) {
    PEL_REPORT(kModuleSocket, code, "proxy: " + what, o->target.proxyHost);
    log(PEL_LOG_WARNING, "proxy negotiation failed: " + what);
    // Reset first, so the object no longer counts as negotiating when connectionEnded sends its
    // event.
    o->proxyStep = ProxyStep::None;
    connectionEnded(o, PELCOMM_EVENT_CANNOT_CONNECT, PELCOMM_ERROR_PROXY, PELCOMM_RESULT_LOST);
}

// Can replace the whole queue, because txAppend refuses frames until the negotiation is over. Each
// request restarts the time limit: with the default of 10000 ms, the greeting, authentication and
// connect steps together may take about 30 seconds.
void proxySend(PelCommObject* o, const std::vector<uint8_t>& bytes, ProxyStep next) {
    o->tx.assign(bytes.begin(), bytes.end());
    o->txOff = 0;
    o->proxyStep = next;
    o->deadline = nowMs() + static_cast<uint64_t>(settingInt(PEL_SETTING_PROXY_TIMEOUT, 10000));
}

// One step of the SOCKS negotiation: the request is written completely, then its answer is
// awaited for at most the proxy time-out.
void proxyPass(PelCommObject* o) {
    if (o->txOff < o->tx.size()) {
        size_t n = 0;
        TcpSocket::Io io = o->sock->send(o->tx.data() + o->txOff, o->tx.size() - o->txOff, n);
        o->txOff += n;
        if (io == TcpSocket::Io::Error || io == TcpSocket::Io::Closed)
            return proxyFail(o, 20, "send failed");
    }
    if (o->txOff >= o->tx.size()) {
        o->tx.clear();
        o->txOff = 0;
        size_t n = 0;
        TcpSocket::Io io = o->sock->recv(o->rx.data() + o->rxLen, o->rx.size() - o->rxLen, n);
        o->rxLen += n;
        if (io == TcpSocket::Io::Error || io == TcpSocket::Io::Closed)
            return proxyFail(o, 21, "connection closed by the proxy");
        size_t used = 0;
        int value = 0;
        socks::Parse p = socks::Parse::NeedMore;
        switch (o->proxyStep) {
            case ProxyStep::Greeting:
                p = socks::methodReply(o->rx.data(), o->rxLen, used, value);
                if (p == socks::Parse::Ok) {
                    rxCompact(o, used);
                    // The proxy may only choose what was offered: bit 0 of methods stands for no
                    // authentication, bit 1 for user name and password.
                    const bool offered =
                        (value == socks::kMethodNone && (o->target.methods & 1)) ||
                        (value == socks::kMethodUserPassword && (o->target.methods & 2));
                    if (!offered) return proxyFail(o, 22, "no acceptable method");
                    if (value == socks::kMethodUserPassword) {
                        auto req = socks::authRequest(o->target.user, o->target.password);
                        if (req.empty()) return proxyFail(o, 23, "user name or password too long");
                        return proxySend(o, req, ProxyStep::Auth);
                    }
                    auto req = socks::connectRequest(o->target.host, o->target.port);
                    if (req.empty()) return proxyFail(o, 24, "server name too long");
                    return proxySend(o, req, ProxyStep::Connect);
                }
                break;
            case ProxyStep::Auth:
                p = socks::authReply(o->rx.data(), o->rxLen, used, value);
                if (p == socks::Parse::Ok) {
                    rxCompact(o, used);
                    if (value != 0) return proxyFail(o, 25, "authentication refused");
                    auto req = socks::connectRequest(o->target.host, o->target.port);
                    if (req.empty()) return proxyFail(o, 24, "server name too long");
                    return proxySend(o, req, ProxyStep::Connect);
                }
                break;
            case ProxyStep::Connect:
                p = socks::connectReply(o->rx.data(), o->rxLen, used, value);
                if (p == socks::Parse::Ok) {
                    // Bytes behind the reply already belong to the server's stream and stay in rx,
                    // where the first dispatch finds them.
                    rxCompact(o, used);
                    if (value != 0) {
                        return proxyFail(o, value,
                                         "connect refused with reply " + std::to_string(value));
                    }
                    o->proxyStep = ProxyStep::None;
                    return connected(o);
                }
                break;
            case ProxyStep::None:
                return;
        }
        // An incomplete answer falls through to the deadline test; what has arrived stays in the
        // buffer, and the next pass parses it again from the start.
        if (p == socks::Parse::Bad) return proxyFail(o, 26, "malformed answer");
    }
    if (nowMs() >= o->deadline) proxyFail(o, 27, "no answer in time");
}

// Does what the current state calls for and returns; a connect or transfer that cannot go on yet
// is taken up in a later pass. Branches that call connectionEnded return at once, because the
// state is then already closed.
void tcpPass(PelCommObject* o) {
    switch (o->state) {
        case PELCOMM_STATE_OPENING: {
            emit(o, PELCOMM_EVENT_CONNECTING);
            // commCreate parsed the address, but a bad one is reported here, after the CONNECTING
            // event, so the caller learns of it in the same way as of a failed connect.
            if (!o->addressOk) {
                return connectionEnded(o, PELCOMM_EVENT_CANNOT_CONNECT, PELCOMM_ERROR_ADDRESS,
                                       PELCOMM_RESULT_LOST);
            }
            const std::string& host = o->target.proxy ? o->target.proxyHost : o->target.host;
            const uint16_t port = o->target.proxy ? o->target.proxyPort : o->target.port;
            o->deadline =
                nowMs() + static_cast<uint64_t>(settingInt(PEL_SETTING_TCP_CONNECT_TIMEOUT, 10000));
            setState(o, PELCOMM_STATE_CONNECTING);
            if (!o->sock->start(host, port)) {
                return connectionEnded(o, PELCOMM_EVENT_CANNOT_CONNECT, PELCOMM_ERROR_CONNECT,
                                       PELCOMM_RESULT_LOST);
            }
            break;
        }
        case PELCOMM_STATE_CONNECTING: {
            if (o->proxyStep != ProxyStep::None) return proxyPass(o);
            TcpSocket::Status st = o->sock->poll();
            if (st == TcpSocket::Status::Failed) {
                return connectionEnded(o, PELCOMM_EVENT_CANNOT_CONNECT, PELCOMM_ERROR_CONNECT,
                                       PELCOMM_RESULT_LOST);
            }
            if (st == TcpSocket::Status::Pending) {
                if (nowMs() >= o->deadline) {
                    return connectionEnded(o, PELCOMM_EVENT_CANNOT_CONNECT, PELCOMM_ERROR_TIMEOUT,
                                           PELCOMM_RESULT_LOST);
                }
                return;
            }
            // Through a proxy an open socket is not yet a connection. The state stays at
            // connecting until the proxy has confirmed the target, and meanwhile later passes go
            // straight to proxyPass.
            if (o->target.proxy) {
                auto g = socks::greeting(o->target.methods);
                if (g.empty()) return proxyFail(o, 28, "no method offered");
                proxySend(o, g, ProxyStep::Greeting);
                return proxyPass(o);
            }
            connected(o);
            break;
        }
        case PELCOMM_STATE_CONNECTED: {
            queueSlots(o, o);
            for (PelCommObject* c : o->children) queueSlots(c, o);
            if (!txFlush(o)) return;
            const bool open = receive(o);
            // Comes before the end of the stream is acted on, because connectionEnded empties the
            // receive buffer.
            dispatch(o);
            if (!open && o->state == PELCOMM_STATE_CONNECTED)
                connectionEnded(o, PELCOMM_EVENT_LOST, PELCOMM_ERROR_LOST, PELCOMM_RESULT_LOST);
            if (o->state != PELCOMM_STATE_CONNECTED) return;
            // The second round lets requests started by handlers, or held back by a full queue, go
            // out in this same pass.
            queueSlots(o, o);
            for (PelCommObject* c : o->children) queueSlots(c, o);
            txFlush(o);
            break;
        }
        case PELCOMM_STATE_CLOSING: {
            if (!o->shutdownSent) {
                // A failing flush ends the connection, hence the test of the state before the
                // socket is used again. This happens once; later passes only wait for the peer.
                txFlush(o);
                if (o->state != PELCOMM_STATE_CLOSING) return;
                o->sock->shutdownWrite();
                o->shutdownSent = true;
            }
            // Graceful: wait for the peer's end of stream, bounded by the close time-out.
            bool done = nowMs() >= o->deadline;
            // What still arrives is read and thrown away. WouldBlock leaves the loop with the
            // state unchanged, so a later pass goes on waiting.
            while (!done) {
                uint8_t sink[4096];
                size_t n = 0;
                TcpSocket::Io io = o->sock->recv(sink, sizeof(sink), n);
                if (io == TcpSocket::Io::WouldBlock) break;
                if (io != TcpSocket::Io::Ok) done = true;
            }
            if (done) {
                closeSocket(o);
                setState(o, PELCOMM_STATE_CLOSED);
                for (PelCommObject* c : o->children) setState(c, PELCOMM_STATE_CLOSED);
                emit(o, PELCOMM_EVENT_DISCONNECTED);
            }
            break;
        }
        default:
            break;
    }
}

// A channel follows its parent's state. Closing and closed are final, which is why they are tested
// first; while the parent is still opening or connecting, an opening channel shows connecting.
void channelPass(PelCommObject* o) {
    if (o->state == PELCOMM_STATE_CLOSED || o->state == PELCOMM_STATE_CLOSING) return;
    if (!o->parent || o->parent->state == PELCOMM_STATE_CLOSED) {
        setState(o, PELCOMM_STATE_CLOSED);
        failPending(o, PELCOMM_RESULT_LOST, false);
    } else if (o->parent->state == PELCOMM_STATE_CONNECTED) {
        setState(o, PELCOMM_STATE_CONNECTED);
    } else if (o->state == PELCOMM_STATE_OPENING) {
        setState(o, PELCOMM_STATE_CONNECTING);
    }
}

// Close request: event 10000 once; answer 2 (or no pending request) closes now.
void closePass(PelCommObject* o) {
    if (!o->closeEventSent) {
        o->closeEventSent = true;
        PelCommEvent ev{PELCOMM_EVENT_CLOSE_REQUESTED, o->handle, o->error};
        int answer = 0;
        if (o->eventCb) {
            CallbackScope scope;
            answer = o->eventCb(o, &ev, o->eventUser);
        }
        if (answer == 2) o->closeNow = true;
    }
    // Pending requests, those of the channels included, hold the close back, and each later pass
    // counts again. closeNow or a closed connection ends the wait, and what is left then fails.
    int pending = pendingOf(o);
    for (PelCommObject* c : o->children) pending += pendingOf(c);
    if (pending && !o->closeNow && o->state != PELCOMM_STATE_CLOSED) return;
    failPending(o, PELCOMM_RESULT_FAILED, true);
    for (PelCommObject* c : o->children) c->closeRequested = true;
    // A connected TCP object goes to closing, and tcpPass finishes the job in later passes. One
    // still opening or connecting is closed at once. A channel only changes its state below, since
    // the socket belongs to its parent.
    if (o->transport == PELCOMM_TRANSPORT_TCP) {
        if (o->state == PELCOMM_STATE_CONNECTED) {
            setState(o, PELCOMM_STATE_CLOSING);
            o->deadline =
                nowMs() + static_cast<uint64_t>(settingInt(PEL_SETTING_TCP_CLOSE_TIMEOUT, 5000));
            return;
        }
        if (o->state != PELCOMM_STATE_CLOSING && o->state != PELCOMM_STATE_CLOSED) {
            closeSocket(o);
            setState(o, PELCOMM_STATE_CLOSED);
            emit(o, PELCOMM_EVENT_DISCONNECTED);
        }
        if (o->state == PELCOMM_STATE_CLOSED) o->freeMe = true;
        return;
    }
    setState(o, PELCOMM_STATE_CLOSED);
    o->freeMe = true;
}

// Frees an object together with its channels, without sending an event. Pending results are
// written, and the list, the owner's pointer and both global tables are cleared of it before the
// delete, so commLive refuses the pointer from then on.
void destroy(PelCommObject* o, int result) {
    // Walks a copy, because each destroyed channel removes itself from o->children.
    for (PelCommObject* c : std::vector<PelCommObject*>(o->children)) destroy(c, result);
    failPending(o, result, false);
    if (o->parent) {
        auto& kids = o->parent->children;
        kids.erase(std::remove(kids.begin(), kids.end(), o), kids.end());
    }
    if (o->list) {
        auto& objs = o->list->objects;
        objs.erase(std::remove(objs.begin(), objs.end(), o), objs.end());
    }
    if (o->owner) *o->owner = nullptr;
    if (gLive) gLive->erase(o);
    if (gHandles) gHandles->erase(o->handle);
    closeSocket(o);
    o->magic = 0;
    delete o;
}

// Works on a copy of the list, so objects added by handlers join in the next pass. Freeing waits
// until each object has had its turn; a connection freed in the second loop takes its channels
// along, and commLive then skips their stale pointers.
void listPass(PelCommList* list) {
    std::vector<PelCommObject*> objs = list->objects;
    for (PelCommObject* o : objs) {
        if (!commLive(o)) continue;
        if (o->transport == PELCOMM_TRANSPORT_TCP) {
            tcpPass(o);
        } else {
            channelPass(o);
        }
        checkDeadlines(o);
        // Runs after tcpPass, so a connection that has just finished closing is marked and freed
        // in the same pass.
        if (o->closeRequested && !o->freeMe) closePass(o);
        if (o->transport == PELCOMM_TRANSPORT_TCP && o->closeRequested &&
            o->state == PELCOMM_STATE_CLOSED)
            o->freeMe = true;
    }
    for (PelCommObject* o : objs) {
        if (commLive(o) && o->freeMe) {
            // Channels go with their connection; they are freed once both are closed.
            destroy(o, PELCOMM_RESULT_FAILED);
        }
    }
}

}  // namespace

// The set is asked before the object is read, so the pointer of a freed object is refused without
// touching its memory. While the system is not initialised, nothing is live.
bool commLive(const PelCommObject* o) {
    return o && gLive && gLive->count(const_cast<PelCommObject*>(o)) && o->magic == kMagic;
}

int commPending(const PelCommObject* o) {
    if (!commLive(o)) return 0;
    int n = pendingOf(o);
    for (PelCommObject* c : o->children) n += pendingOf(c);
    return n;
}

// Builds and registers an object but does not connect; that starts with its first pass. Returns
// null for an unusable descriptor or while the system is not initialised.
PelCommObject* commCreate(PelCommList* list, const PelCommDescriptor& d) {
    if (!gGlobal || !gLive) return nullptr;
    if (d.transport != PELCOMM_TRANSPORT_TCP && d.transport != PELCOMM_TRANSPORT_CHANNEL)
        return nullptr;
    PelCommObject* parent = nullptr;
    if (d.transport == PELCOMM_TRANSPORT_CHANNEL) {
        char* end = nullptr;
        // A channel's address is its parent's handle as a decimal number with nothing behind it. A
        // parent that is closing or is itself a channel is refused, which keeps the tree one level
        // deep.
        long h = std::strtol(d.address, &end, 10);
        auto it = gHandles->find(static_cast<int>(h));
        if (!end || *end != '\0' || it == gHandles->end()) return nullptr;
        parent = it->second;
        if (parent->parent || parent->closeRequested) return nullptr;
    }
    std::unique_ptr<PelCommObject> owned(new (std::nothrow) PelCommObject());
    PelCommObject* o = owned.get();
    if (!o) {
        PEL_REPORT(kModuleComm, 2, "no memory for a communication object", d.name);
        return nullptr;
    }
    o->magic = kMagic;
    o->handle = gNextHandle++;
    o->name.assign(d.name, strnlen(d.name, sizeof(d.name)));
    o->transport = d.transport;
    o->role = d.role ? d.role : PELCOMM_ROLE_CLIENT;
    o->protocol = d.protocol ? d.protocol : PELCOMM_PROTOCOL_FRAMED;
    o->address.assign(d.address, strnlen(d.address, sizeof(d.address)));
    o->recvSize = d.recvBufferSize ? d.recvBufferSize : kDefaultBuffer;
    o->sendSize = d.sendBufferSize ? d.sendBufferSize : kDefaultBuffer;
    const int slots = d.slots > 0 ? d.slots : 3;
    // The urgent slot comes behind the normal ones: 3 slots with urgentSlot set make 4, and index
    // 3 is the urgent one.
    o->slots.resize(static_cast<size_t>(slots) + (d.urgentSlot ? 1 : 0));
    if (d.urgentSlot) o->urgentIndex = slots;
    o->eventCb = d.eventCb;
    o->eventUser = d.eventUser;
    o->config[0] = d.config[0];
    o->config[1] = d.config[1];
    o->list = list ? list : gGlobal;
    // The configuration is copied once, so later PelCommSetOption calls on the parent do not reach
    // the channel. The protocol has to be the parent's, as both share one byte stream.
    if (parent) {
        o->parent = parent;
        o->config[0] = parent->config[0];
        o->config[1] = parent->config[1];
        o->protocol = parent->protocol;
        if (parent->state == PELCOMM_STATE_CONNECTED) o->state = PELCOMM_STATE_CONNECTED;
        if (parent->state == PELCOMM_STATE_CLOSED) o->state = PELCOMM_STATE_CLOSED;
    } else {
        o->sock = std::make_unique<TcpSocket>();
        o->addressOk = parseAddress(o->address, o->target);
        o->rx.resize(o->recvSize);
    }
    // Whatever allocates comes before the object is registered: it is registered whole or
    // not at all.
    if (parent) parent->children.reserve(parent->children.size() + 1);
    o->list->objects.reserve(o->list->objects.size() + 1);
    gLive->insert(o);
    try {
        (*gHandles)[o->handle] = o;
    } catch (...) {
        gLive->erase(o);
        throw;
    }
    // Neither push_back has to allocate, thanks to the space reserved above, so nothing can fail
    // after the object is in the global tables.
    if (parent) parent->children.push_back(o);
    o->list->objects.push_back(o);
    return owned.release();
}

// Stores the request in a free slot; the bytes go out in a later pass. Requests are also accepted
// while the connection is being opened and then wait in state 1. When an error code is returned,
// no slot and no result variable has been changed.
int commSend(PelCommObject* o, const PelRequest& req) {
    if (!commLive(o)) return PEL_ERR_NO_OBJECT;
    if (o->closeRequested) return PEL_ERR_CLOSING;
    if (o->state == PELCOMM_STATE_CLOSED || o->state == PELCOMM_STATE_CLOSING)
        return PEL_ERR_NOT_OPEN;
    if (req.length && !req.payload) return PEL_ERR_ARGUMENT;
    int kind = req.kind
                   ? req.kind
                   : (o->protocol == PELCOMM_PROTOCOL_RAW ? PELCOMM_REQ_RAW : PELCOMM_REQ_FRAMED);
    if (kind != PELCOMM_REQ_RAW && kind != PELCOMM_REQ_FRAMED) return PEL_ERR_ARGUMENT;
    // Summed in 64 bits, so a length near the 32-bit limit cannot wrap and pass as small.
    const uint64_t need =
        static_cast<uint64_t>(req.length) + (kind == PELCOMM_REQ_FRAMED ? kFrameOverhead : 0);
    if (need > o->sendSize) return PEL_ERR_TOO_LARGE;
    int index = -1;
    // Urgent requests use only the urgent slot and get SLOTS_BUSY when it is taken or absent;
    // normal ones never take it. The normal search goes round: with 3 slots, nextSlot 2 and slot 2
    // busy, it takes slot 0 and sets nextSlot to 1.
    if (req.flags & PELCOMM_REQFLAG_URGENT) {
        if (o->urgentIndex >= 0 && o->slots[static_cast<size_t>(o->urgentIndex)].state == 0)
            index = o->urgentIndex;
    } else {
        const size_t normal =
            o->urgentIndex >= 0 ? static_cast<size_t>(o->urgentIndex) : o->slots.size();
        for (size_t k = 0; k < normal; ++k) {
            size_t i = (o->nextSlot + k) % normal;
            if (o->slots[i].state == 0) {
                index = static_cast<int>(i);
                o->nextSlot = (i + 1) % normal;
                break;
            }
        }
    }
    if (index < 0) return PEL_ERR_SLOTS_BUSY;
    Slot& s = o->slots[static_cast<size_t>(index)];
    std::vector<uint8_t> buffer = std::move(s.frame);  // keeps the slot's allocation
    s = Slot{};
    s.frame = std::move(buffer);
    s.result = req.result;
    s.code = req.code;
    s.param = req.param;
    s.channel = req.channel;
    s.timeout = req.timeout;
    s.repetitionsLeft = req.repetitions;
    // Raw data carries no identifier to match an answer with, so such a request never waits for
    // one.
    s.noAnswer = (req.flags & PELCOMM_REQFLAG_NO_ANSWER) || kind == PELCOMM_REQ_RAW;
    const uint8_t* payload = static_cast<const uint8_t*>(req.payload);
    if (kind == PELCOMM_REQ_RAW) {
        s.frame.assign(payload, payload + req.length);
    } else {
        // The identifier only has to differ from request to request; the server copies it.
        const uint32_t payloadCrc = PelCrc32(0, payload, req.length);
        PelCommObject* r = root(o);
        // dispatch tells answers apart by channel and identifier, so the pair is compared with the
        // busy slots of the connection and its channels. Each attempt raises idCounter, which
        // changes the checksum in the sum. The sum is cut to 16 bits: 70000 becomes 4464.
        for (int attempt = 0; attempt < 8; ++attempt) {
            uint8_t control[8];
            putLe32(control, static_cast<uint32_t>(o->handle));
            putLe32(control + 4, ++o->idCounter);
            const uint32_t perObject = PelCrc32(0, control, sizeof(control));
            s.id =
                static_cast<uint16_t>(req.code + req.channel + req.param + payloadCrc + perObject);
            bool clash = false;
            auto check = [&](PelCommObject* x) {
                for (const Slot& y : x->slots) {
                    if (&y != &s && y.state != 0 && y.channel == s.channel && y.id == s.id)
                        clash = true;
                }
            };
            check(r);
            for (PelCommObject* c : r->children) check(c);
            if (!clash) break;
        }
        FrameHeader h;
        h.channel = req.channel;
        h.id = s.id;
        h.flags = 1;
        h.code = req.code;
        h.param = req.param;
        s.frame.resize(req.length + kFrameOverhead);
        frameEncode(h, payload, req.length, s.frame.data(), s.frame.size());
    }
    s.state = 1;
    // Limits the wait for the send queue; queueSlots sets a new deadline when it starts waiting
    // for an answer.
    s.deadline = nowMs() + req.timeout;
    if (s.result) *s.result = PELCOMM_RESULT_PENDING;
    noteActivity();
    return PEL_OK;
}

// Only marks the object and its channels; closePass does the work in later passes. now is looked
// at before the early return, so a second call can still turn a patient close into an immediate
// one.
void commClose(PelCommObject* o, bool now) {
    if (!commLive(o)) return;
    if (now) o->closeNow = true;
    if (o->closeRequested) return;
    o->closeRequested = true;
    for (PelCommObject* c : o->children) c->closeRequested = true;
}

// Cuts the ties to the caller's memory before closing, so result variables, callbacks and the
// owner pointer are not used after this. The object itself lives on until a pass frees it.
void commAbandon(PelCommObject* o) {
    if (!commLive(o)) return;
    for (Slot& s : o->slots) s.result = nullptr;
    // The library's own handler stays in place until the object is freed, in case it is the
    // one running now; it is simply never called again.
    o->abandoned = true;
    o->answerCb = nullptr;
    o->answerUser = nullptr;
    o->eventCb = nullptr;
    o->eventUser = nullptr;
    o->owner = nullptr;
    commClose(o, true);
}

PelCommObject* commOpenChannel(PelCommObject* parent, uint32_t sendSize, uint32_t recvSize,
                               InternalAnswer handler, PelCommObject** owner) {
    if (!commLive(parent)) return nullptr;
    PelCommDescriptor d;
    PelCommDescriptorInit(&d);
    d.transport = PELCOMM_TRANSPORT_CHANNEL;
    // commCreate reads the parent's handle back out of this text.
    std::snprintf(d.address, sizeof(d.address), "%d", parent->handle);
    std::snprintf(d.name, sizeof(d.name), "CHANNEL");
    d.sendBufferSize = sendSize;
    d.recvBufferSize = recvSize;
    PelCommObject* c = commCreate(parent->list, d);
    if (!c) return nullptr;
    c->internalAnswer = std::move(handler);
    c->owner = owner;
    // Written only on success; destroy sets it back to null, so the holder can tell when the
    // channel is gone.
    if (owner) *owner = c;
    return c;
}

}  // namespace pel

using namespace pel;

extern "C" {

void PelCommDescriptorInit(PelCommDescriptor* d) {
    if (!d) return;
    std::memset(d, 0, sizeof(*d));
    d->transport = PELCOMM_TRANSPORT_TCP;
    d->role = PELCOMM_ROLE_CLIENT;
    d->protocol = PELCOMM_PROTOCOL_FRAMED;
}

static int commSystemInit() {
    // A repeated call succeeds and changes nothing. Calls are not counted, so a single
    // PelCommSystemExit ends the system.
    if (gGlobal) return PEL_OK;
    gGlobal = new (std::nothrow) PelCommList();
    gLive = new (std::nothrow) std::set<PelCommObject*>();
    gHandles = new (std::nothrow) std::map<int, PelCommObject*>();
    if (!gGlobal || !gLive || !gHandles) {
        // Works on a partly built state too, since commSystemExit tests gLive and delete ignores
        // null.
        PelCommSystemExit();
        return PEL_ERR_NO_MEMORY;
    }
    return PEL_OK;
}

int PelCommSystemInit(void) {
    return guard("PelCommSystemInit", PEL_ERR_NO_MEMORY, commSystemInit);
}

static void commSystemExit() {
    if (gLive) {
        // Destroyed objects fail what is still pending with 3.
        std::vector<PelCommObject*> all(gLive->begin(), gLive->end());
        // Connections go first and take their channels along; the loop below catches what is left.
        // commLive skips pointers in the copy that were freed on the way.
        for (PelCommObject* o : all) {
            if (commLive(o) && !o->parent) destroy(o, PELCOMM_RESULT_NO_ANSWER);
        }
        for (PelCommObject* o : std::vector<PelCommObject*>(gLive->begin(), gLive->end()))
            if (commLive(o)) destroy(o, PELCOMM_RESULT_NO_ANSWER);
    }
    delete gGlobal;
    gGlobal = nullptr;
    delete gLive;
    gLive = nullptr;
    delete gHandles;
    gHandles = nullptr;
}

void PelCommSystemExit(void) { guard("PelCommSystemExit", commSystemExit); }

PelCommList* PelCommListCreate(void) {
    if (inCallback()) return nullptr;
    return guard("PelCommListCreate", static_cast<PelCommList*>(nullptr),
                 [] { return new (std::nothrow) PelCommList(); });
}

void PelCommListDelete(PelCommList* list) {
    // A pass works through a list's objects, so the list must not vanish during one. The global
    // list goes only with PelCommSystemExit.
    if (!list || list == gGlobal || inCallback() || inWork()) return;
    guard("PelCommListDelete", [&] {
        for (PelCommObject* o : std::vector<PelCommObject*>(list->objects)) {
            if (commLive(o) && !o->parent) destroy(o, PELCOMM_RESULT_NO_ANSWER);
        }
        // A channel may be in another list than its parent, so some can remain after the first
        // loop.
        for (PelCommObject* o : std::vector<PelCommObject*>(list->objects)) {
            if (commLive(o)) destroy(o, PELCOMM_RESULT_NO_ANSWER);
        }
        delete list;
    });
}

PelCommObject* PelCommCreate(PelCommList* list, const PelCommDescriptor* d) {
    if (!d || inCallback()) return nullptr;
    return guard("PelCommCreate", static_cast<PelCommObject*>(nullptr),
                 [&] { return commCreate(list, *d); });
}

int PelCommSend(PelCommObject* obj, const PelRequest* request) {
    if (inCallback()) return PEL_ERR_IN_CALLBACK;
    if (!request) return PEL_ERR_ARGUMENT;
    return guard("PelCommSend", PEL_ERR_NO_MEMORY, [&] { return commSend(obj, *request); });
}

int PelCommClose(PelCommObject* obj) {
    if (inCallback()) return PEL_ERR_IN_CALLBACK;
    if (!commLive(obj)) return PEL_ERR_NO_OBJECT;
    return guard("PelCommClose", PEL_ERR_NO_MEMORY, [&] {
        commClose(obj);
        return PEL_OK;
    });
}

// Passes do not nest: a handler that calls this during a pass gets BUSY. A null list means the
// global one.
int PelCommListWork(PelCommList* list) {
    if (inCallback()) return PEL_ERR_IN_CALLBACK;
    if (inWork()) return PEL_ERR_BUSY;
    if (!gGlobal) return PEL_ERR_NOT_INITIALIZED;
    WorkScope scope;
    return guard("PelCommWork", PEL_ERR_NO_MEMORY, [&] {
        listPass(list ? list : gGlobal);
        return PEL_OK;
    });
}

int PelCommWork(void) { return PelCommListWork(nullptr); }

int PelCommSetEventCallback(PelCommObject* obj, PelCommEventCB cb, void* user) {
    if (!commLive(obj)) return PEL_ERR_NO_OBJECT;
    obj->eventCb = cb;
    obj->eventUser = user;
    return PEL_OK;
}

int PelCommSetAnswerHandler(PelCommObject* obj, PelCommAnswerCB cb, void* user) {
    if (!commLive(obj)) return PEL_ERR_NO_OBJECT;
    obj->answerCb = cb;
    obj->answerUser = user;
    return PEL_OK;
}

int PelCommSetOwner(PelCommObject* obj, PelCommObject** owner) {
    if (!commLive(obj)) return PEL_ERR_NO_OBJECT;
    obj->owner = owner;
    return PEL_OK;
}

// Values are cut to their low 32 bits, so 4294967297 is stored as 1.
int PelCommSetOption(PelCommObject* obj, int option, int64_t value) {
    if (!commLive(obj)) return PEL_ERR_NO_OBJECT;
    switch (option) {
        case PELCOMM_OPT_CONFIG1:
            obj->config[0] = static_cast<uint32_t>(value);
            return PEL_OK;
        case PELCOMM_OPT_CONFIG2:
            obj->config[1] = static_cast<uint32_t>(value);
            return PEL_OK;
        default:
            return PEL_ERR_ARGUMENT;
    }
}

int PelCommGetOption(const PelCommObject* obj, int option, int64_t* value) {
    if (!commLive(obj)) return PEL_ERR_NO_OBJECT;
    if (!value) return PEL_ERR_ARGUMENT;
    switch (option) {
        case PELCOMM_OPT_CONFIG1:
            *value = obj->config[0];
            return PEL_OK;
        case PELCOMM_OPT_CONFIG2:
            *value = obj->config[1];
            return PEL_OK;
        case PELCOMM_OPT_HANDLE:
            *value = obj->handle;
            return PEL_OK;
        case PELCOMM_OPT_STATE:
            *value = obj->state;
            return PEL_OK;
        case PELCOMM_OPT_ERROR:
            *value = obj->error;
            return PEL_OK;
        default:
            return PEL_ERR_ARGUMENT;
    }
}

int PelCommGetHandle(const PelCommObject* obj) { return commLive(obj) ? obj->handle : -1; }

int PelCommGetState(const PelCommObject* obj) { return commLive(obj) ? obj->state : -1; }

// Prepares an entry for the caller's own poll() and returns 1, or returns 0 and leaves it alone
// when there is no socket to wait on. A channel gives 0, since its data travels over the parent's
// socket.
int PelCommGetPollFd(const PelCommObject* obj, struct pollfd* out) {
    if (out == nullptr || !commLive(obj) || obj->transport != PELCOMM_TRANSPORT_TCP || !obj->sock)
        return 0;
    const int fd = obj->sock->fd();
    if (fd < 0) return 0;
    short events = POLLIN;
    // A non-blocking connect shows its completion as writability, so POLLOUT is needed while
    // connecting as well as for unsent bytes.
    if (obj->state == PELCOMM_STATE_CONNECTING || obj->txOff < obj->tx.size()) events |= POLLOUT;
    out->fd = fd;
    out->events = events;
    out->revents = 0;
    return 1;
}

int PelCommGetPollFds(struct pollfd* out, int max) {
    if (out == nullptr || max <= 0 || !gGlobal) return 0;
    int n = 0;
    for (PelCommObject* o : gGlobal->objects) {
        if (n >= max) break;
        n += PelCommGetPollFd(o, &out[n]);
    }
    return n;
}

PelCommObject* PelCommOpenChannel(PelCommObject* parent, uint32_t sendBufferSize) {
    if (inCallback()) return nullptr;
    return guard("PelCommOpenChannel", static_cast<PelCommObject*>(nullptr),
                 [&] { return commOpenChannel(parent, sendBufferSize, 0, nullptr, nullptr); });
}

}  // extern "C"
