// Communication objects over real sockets against scripted peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pel/internal/tcp.h"
#include "tests/pel/fixture.h"
#include "tests/pel/peer.h"

namespace {

using namespace peltest;

// Drives communication objects over loopback sockets while a scripted Peer plays the server, then
// checks results, events, states and the frames that crossed the wire. A test connects, passes a
// request whose result variable the library later fills, and pumps until that variable leaves the
// pending value. Events and answers arrive through static callbacks that only record, so the
// assertions run afterwards in the test body. Each test ends by closing the object and waiting for
// its owner pointer to turn null, and then reads the peer's findings. Name resolution is checked
// both as pure functions and against a small local DNS server.
struct Events {
    std::vector<int> codes;
    int closeAnswer = 0;
    // Overwritten at each event, so it holds the outcome of the latest one; 1 means both calls
    // were refused.
    int reentry = 1;
    static int cb(PelCommObject* obj, const PelCommEvent* ev, void* user) {
        auto* e = static_cast<Events*>(user);
        e->codes.push_back(ev->code);
        // Driving the library from its own callback is refused.
        PelRequest r{};
        e->reentry =
            PelCommSend(obj, &r) == PEL_ERR_IN_CALLBACK && PelCommWork() == PEL_ERR_IN_CALLBACK;
        // Only the close request gets a chosen answer. The default 0 lets the close proceed, while
        // 2 makes pending requests fail at once, as CloseAnswer2FailsPendingAtOnce shows.
        return ev->code == PELCOMM_EVENT_CLOSE_REQUESTED ? e->closeAnswer : 0;
    }
    bool has(int code) const {
        for (int c : codes)
            if (c == code) return true;
        return false;
    }
};

// Collects accepted answers as copies, so a test can compare them after the callback has returned.
// Index i of both vectors belongs to the same frame.
struct Answers {
    std::vector<std::string> payloads;
    std::vector<uint32_t> codes;
    static int cb(PelCommObject*, const PelFrameInfo* f, void* user) {
        auto* a = static_cast<Answers*>(user);
        // Built from pointer and length, so a zero byte inside the payload does not cut the copy
        // short.
        a->payloads.emplace_back(reinterpret_cast<const char*>(f->payload), f->length);
        a->codes.push_back(f->code);
        return PELCOMM_VERDICT_ACCEPT;
    }
};

class PelComm : public PelTest {
protected:
    // Creates an object for the address text "host,port" and ties it to owner_. There is one
    // owner_ for the fixture, so a test can follow one such object at a time and must finish it
    // with closeAndWait before connecting the next.
    PelCommObject* connect(uint16_t port, Events* ev, const char* host = "127.0.0.1") {
        PelCommDescriptor d;
        PelCommDescriptorInit(&d);
        std::snprintf(d.name, sizeof(d.name), "TCP CLIENT");
        std::snprintf(d.address, sizeof(d.address), "%s,%u", host, port);
        d.eventCb = Events::cb;
        d.eventUser = ev;
        PelCommObject* o = PelCommCreate(nullptr, &d);
        // The library keeps the address of owner_ and clears the pointer once the object is gone;
        // closeAndWait relies on that.
        if (o) PelCommSetOwner(o, &owner_);
        owner_ = o;
        return o;
    }
    // The wait ends at any state numbered CONNECTED or higher, and the second read accepts
    // CONNECTED alone. An object that has already moved on to a later state therefore gives false.
    bool connected(PelCommObject* o) {
        return pump([&] { return PelCommGetState(o) >= PELCOMM_STATE_CONNECTED; }) &&
               PelCommGetState(o) == PELCOMM_STATE_CONNECTED;
    }
    // Callers pass temporary strings as payload, so PelCommSend has to be done with the bytes when
    // it returns. The result variable is different: it is written later, during the pump, and must
    // outlive the request.
    int send(PelCommObject* o, volatile int* result, uint32_t code, const std::string& payload,
             uint32_t timeout = 3000, uint32_t reps = 0, uint32_t flags = 0) {
        PelRequest r{};
        r.kind = PELCOMM_REQ_FRAMED;
        r.payload = payload.data();
        r.length = static_cast<uint32_t>(payload.size());
        r.timeout = timeout;
        r.repetitions = reps;
        r.flags = flags;
        r.result = result;
        r.code = code;
        r.channel = 1;
        return PelCommSend(o, &r);
    }
    // PelCommClose only starts the close. The object disappears during later passes, which the
    // wait for a null owner_ drives.
    void closeAndWait(PelCommObject* o) {
        PelCommClose(o);
        EXPECT_TRUE(pump([&] { return owner_ == nullptr; }));
    }
    PelCommObject* owner_ = nullptr;
};

TEST_F(PelComm, RequestIsFramedAndItsAnswerMatched) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, 29, &f)) return;
        // Channel 1 is what send() puts into the request; param was left zero by the empty
        // initialiser.
        if (f.channel != 1 || f.param != 0 || f.payload != bytes("ping")) p.fail("request fields");
        p.answer(c, f, 29, 5, bytes("pong"));
        if (!c.waitClosed(5000)) p.fail("client did not close");
    });
    Events ev;
    Answers ans;
    PelCommObject* o = connect(peer.port(), &ev);
    ASSERT_NE(o, nullptr);
    PelCommSetAnswerHandler(o, Answers::cb, &ans);
    // Starting at -1 lets the check after the send prove that PelCommSend itself stores the
    // pending value.
    volatile int result = -1;
    ASSERT_EQ(send(o, &result, 29, "ping"), PEL_OK);
    EXPECT_EQ(result, PELCOMM_RESULT_PENDING);
    ASSERT_TRUE(pump([&] { return result != PELCOMM_RESULT_PENDING; }));
    EXPECT_EQ(result, PELCOMM_RESULT_DONE);
    ASSERT_EQ(ans.payloads.size(), 1u);
    EXPECT_EQ(ans.payloads[0], "pong");
    closeAndWait(o);
    // Compares the whole vector, so a missing, repeated or reordered event fails. The close
    // request comes before the disconnect because the callback is asked first.
    EXPECT_EQ(ev.codes,
              (std::vector<int>{PELCOMM_EVENT_CONNECTING, PELCOMM_EVENT_CONNECTED,
                                PELCOMM_EVENT_CLOSE_REQUESTED, PELCOMM_EVENT_DISCONNECTED}));
    EXPECT_EQ(ev.reentry, 1);
    EXPECT_TRUE(peer.finish().empty());
}

// The peer sends five unsuitable frames and then the proper answer, all on one connection. The
// request must survive the first five, and the handler must see "right" alone.
TEST_F(PelComm, DamagedAndForeignAnswersAreNotTaken) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, 40, &f)) return;
        WireFrame a;
        a.channel = f.channel;
        a.id = f.id;
        a.code = 40;
        a.payload = bytes("bad-end");
        std::vector<uint8_t> raw = encode(a);
        // Changes the last byte after encoding, so the frame has a wrong end byte.
        raw.back() = 0x04;
        c.sendRaw(raw);
        a.payload = bytes("bad-sum");
        raw = encode(a);
        // Byte 23 lies in the checksum field; flipping one bit there makes the stored sum disagree
        // with the content.
        raw[23] ^= 0x01;
        c.sendRaw(raw);
        a.payload = bytes("foreign-id");
        // The cast wraps 0xFFFF to 0, so the identifier differs from the request's for every
        // value.
        a.id = static_cast<uint16_t>(f.id + 1);
        c.send(a);
        a.payload = bytes("other-channel");
        // The identifier is put back before the channel is changed, so that this frame is wrong in
        // one respect only. The channel is restored in the same way for the next one.
        a.id = f.id;
        a.channel = static_cast<uint16_t>(f.channel + 1);
        c.send(a);
        a.payload = bytes("request-flag");
        a.channel = f.channel;
        a.flags = 1;
        c.send(a);
        p.answer(c, f, 40, 0, bytes("right"));
        c.waitClosed(5000);
    });
    Events ev;
    Answers ans;
    PelCommObject* o = connect(peer.port(), &ev);
    PelCommSetAnswerHandler(o, Answers::cb, &ans);
    volatile int result = -1;
    ASSERT_EQ(send(o, &result, 40, "x"), PEL_OK);
    ASSERT_TRUE(pump([&] { return result != PELCOMM_RESULT_PENDING; }));
    EXPECT_EQ(result, PELCOMM_RESULT_DONE);
    EXPECT_EQ(ans.payloads, std::vector<std::string>{"right"});
    closeAndWait(o);
    EXPECT_TRUE(peer.finish().empty());
}

TEST_F(PelComm, ForeignIdentifierAloneEndsWithNoAnswer) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, 41, &f)) return;
        WireFrame a;
        a.channel = f.channel;
        // Flipping the top bit always gives another identifier: 0x0001 becomes 0x8001.
        a.id = static_cast<uint16_t>(f.id ^ 0x8000);
        a.code = 41;
        c.send(a);
        c.waitClosed(5000);
    });
    Events ev;
    Answers ans;
    PelCommObject* o = connect(peer.port(), &ev);
    PelCommSetAnswerHandler(o, Answers::cb, &ans);
    volatile int result = -1;
    // With no repetitions and a time-out of 200, the request ends soon after the foreign frame has
    // been passed over.
    ASSERT_EQ(send(o, &result, 41, "", 200), PEL_OK);
    ASSERT_TRUE(pump([&] { return result != PELCOMM_RESULT_PENDING; }));
    EXPECT_EQ(result, PELCOMM_RESULT_NO_ANSWER);
    EXPECT_TRUE(ans.payloads.empty());
    closeAndWait(o);
    EXPECT_TRUE(peer.finish().empty());
}

TEST_F(PelComm, SilentPeerGetsOnePlusRepetitionsSendsThenResult3) {
    int sends = 0;
    Peer peer([&sends](Peer& p, Conn& c) {
        std::vector<WireFrame> got;
        // Reads until the client closes and gathers all frames on the way, so resends are counted
        // even though none is answered.
        if (!c.waitClosed(10000, &got)) p.fail("no close");
        for (const WireFrame& f : got) {
            // A resend must be the same request again: same identifier, code and payload. With no
            // frames at all the loop does not run, so got[0] is not touched.
            if (f.code != 50 || f.id != got[0].id || f.payload != bytes("again"))
                p.fail("resend differs");
        }
        sends = static_cast<int>(got.size());
    });
    Events ev;
    PelCommObject* o = connect(peer.port(), &ev);
    volatile int result = -1;
    ASSERT_EQ(send(o, &result, 50, "again", 150, 2), PEL_OK);
    ASSERT_TRUE(pump([&] { return result != PELCOMM_RESULT_PENDING; }));
    EXPECT_EQ(result, PELCOMM_RESULT_NO_ANSWER);
    closeAndWait(o);
    // The script writes sends through a reference, so finish() has to come before the count is
    // read. One send plus two repetitions makes 3.
    EXPECT_TRUE(peer.finish().empty());
    EXPECT_EQ(sends, 3);
}

// Fills the slots of one object step by step. Three ordinary requests fit, the fourth is refused,
// and the urgent slot then takes exactly one urgent request.
TEST_F(PelComm, SlotLimitsAndSendErrors) {
    Peer peer([](Peer&, Conn& c) { c.waitClosed(10000); });
    Events ev;
    PelCommDescriptor d;
    PelCommDescriptorInit(&d);
    std::snprintf(d.address, sizeof(d.address), "127.0.0.1,%u", peer.port());
    d.urgentSlot = 1;
    d.sendBufferSize = 100;
    PelCommObject* o = PelCommCreate(nullptr, &d);
    ASSERT_NE(o, nullptr);
    PelCommSetOwner(o, &owner_);
    owner_ = o;
    volatile int r[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(o, &r[i], 60, "x", 300), PEL_OK);
    EXPECT_EQ(send(o, &r[3], 60, "x", 300), PEL_ERR_SLOTS_BUSY);
    // A refused send leaves the caller's result variable alone, so r[3] can be used again for the
    // urgent request.
    EXPECT_EQ(r[3], -1);
    EXPECT_EQ(send(o, &r[3], 60, "x", 300, 0, PELCOMM_REQFLAG_URGENT), PEL_OK);
    EXPECT_EQ(send(o, &r[4], 60, "x", 300, 0, PELCOMM_REQFLAG_URGENT), PEL_ERR_SLOTS_BUSY);
    EXPECT_EQ(send(nullptr, &r[4], 60, "x"), PEL_ERR_NO_OBJECT);
    PelCommObject* ch = PelCommOpenChannel(o, 100);
    ASSERT_NE(ch, nullptr);
    // A frame is 32 bytes longer than its payload: 68 + 32 = 100 just fits, 69 + 32 = 101 does
    // not. The channel accepts this although all slots of o are taken.
    EXPECT_EQ(send(ch, &r[4], 60, std::string(68, 'y'), 300), PEL_OK);
    EXPECT_EQ(send(ch, &r[4], 60, std::string(69, 'y')), PEL_ERR_TOO_LARGE);
    PelCommClose(o);
    // From PelCommClose on, new requests are refused even though the object still exists and
    // finishes its old ones.
    EXPECT_EQ(send(o, &r[4], 60, "x"), PEL_ERR_CLOSING);
    // Closing lets the outstanding requests end first.
    ASSERT_TRUE(pump([&] { return owner_ == nullptr; }));
    for (int i = 0; i < 4; ++i) EXPECT_NE(r[i], PELCOMM_RESULT_PENDING) << i;
    EXPECT_TRUE(peer.finish().empty());
}

TEST_F(PelComm, LostConnectionFailsPendingWithResult2AndEvent1004) {
    Peer peer([](Peer& p, Conn& c) {
        p.expect(c, 70);
        c.close();
    });
    Events ev;
    PelCommObject* o = connect(peer.port(), &ev);
    Events chEv;
    PelCommObject* ch = PelCommOpenChannel(o, 1000);
    PelCommSetEventCallback(ch, Events::cb, &chEv);
    volatile int result = -1, chResult = -1;
    // The long time-outs make sure that the results below come from the lost connection and not
    // from waiting.
    ASSERT_EQ(send(o, &result, 70, "", 30000), PEL_OK);
    ASSERT_EQ(send(ch, &chResult, 71, "", 30000), PEL_OK);
    ASSERT_TRUE(pump([&] { return result != PELCOMM_RESULT_PENDING; }));
    EXPECT_EQ(result, PELCOMM_RESULT_LOST);
    // The wait watched only the result of o, so the channel's request must have failed by the same
    // moment.
    EXPECT_EQ(chResult, PELCOMM_RESULT_LOST);
    EXPECT_TRUE(ev.has(PELCOMM_EVENT_LOST));
    EXPECT_TRUE(chEv.has(PELCOMM_EVENT_LOST));  // passed on to the channel
    EXPECT_EQ(PelCommGetState(o), PELCOMM_STATE_CLOSED);
    // After the loss the object stays allocated in state CLOSED and refuses requests; it still
    // needs an explicit close to go away.
    EXPECT_EQ(send(o, &result, 70, ""), PEL_ERR_NOT_OPEN);
    closeAndWait(o);
    EXPECT_TRUE(peer.finish().empty());
}

TEST_F(PelComm, RefusedConnectionGivesEvent1005) {
    Events ev;
    PelCommObject* o = connect(deadPort(), &ev);
    volatile int result = -1;
    // A request is accepted before the connection stands. When the connection cannot be made, it
    // ends as LOST rather than staying pending.
    ASSERT_EQ(send(o, &result, 70, "", 30000), PEL_OK);
    ASSERT_TRUE(pump([&] { return ev.has(PELCOMM_EVENT_CANNOT_CONNECT); }));
    EXPECT_EQ(result, PELCOMM_RESULT_LOST);
    EXPECT_FALSE(ev.has(PELCOMM_EVENT_CONNECTED));
    int64_t err = 0;
    PelCommGetOption(o, PELCOMM_OPT_ERROR, &err);
    EXPECT_EQ(err, PELCOMM_ERROR_CONNECT);
    closeAndWait(o);
}

// A DNS server on 127.0.0.1 that knows one name.
class FakeDns {
public:
    explicit FakeDns(std::string known) : known_(std::move(known)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // The port stays 0, so bind picks a free one; getsockname then reads back which.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses fd_ from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDns() {
        // The order matters: the thread must have ended before fd_ is closed, or serve() could
        // poll a closed or reused descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for the thread to notice stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = ::recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // 17 bytes is the least a question can take: 12 of header, 1 for an empty name, 4 for
            // type and class.
            if (n < 17) continue;
            // The question name, decoded.
            std::string name;
            // Each label is a length byte followed by its text. For "dns.example" i goes 12, 16,
            // 24 and stops at the zero byte there.
            size_t i = 12;
            while (i < static_cast<size_t>(n) && q[i]) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
                i += q[i] + 1;
            }
            // Skips the closing zero byte and the four bytes of type and class, so "dns.example"
            // gives 29. Whatever followed the question is not echoed.
            const size_t qend = i + 5;
            std::vector<uint8_t> a(q, q + qend);
            const bool hit = name == known_;
            a[2] = 0x81;
            // The low four bits are the response code: 0 for success, 3 for a name that does not
            // exist.
            a[3] = hit ? 0x80 : 0x83;
            a[7] = hit ? 1 : 0;
            // The record's name is a pointer to offset 12, the question name, so it need not be
            // repeated. The last four bytes are the address 127.0.0.1.
            if (hit) a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
            ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    std::string known_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Set by the destructor on the test thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PelDns, QueryAndAnswerMessages) {
    const std::vector<uint8_t> q = pel::dns::buildQuery("upd.example.", 0x1234);
    const std::vector<uint8_t> want = {0x12, 0x34, 1,   0,   0,   1,   0, 0,   0,   0,
                                       0,    0,    3,   'u', 'p', 'd', 7, 'e', 'x', 'a',
                                       'm',  'p',  'l', 'e', 0,   0,   1, 0,   1};
    EXPECT_EQ(q, want);
    // An empty label and one of 64 characters, over the DNS limit of 63, both give an empty query.
    EXPECT_TRUE(pel::dns::buildQuery("a..b", 1).empty());
    EXPECT_TRUE(pel::dns::buildQuery(std::string(64, 'x'), 1).empty());
    std::vector<uint8_t> ans = q;
    ans[2] = 0x81;
    ans[3] = 0x80;
    ans[7] = 2;
    // A CNAME first, then the address.
    ans.insert(ans.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 0x0C});
    ans.insert(ans.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 7});
    in_addr a{};
    EXPECT_EQ(pel::dns::parseAnswer(ans.data(), ans.size(), 0x1234, a), 1);
    EXPECT_EQ(ntohl(a.s_addr), 0x0A000007u);
    EXPECT_EQ(pel::dns::parseAnswer(ans.data(), ans.size(), 0x9999, a), 0);  // foreign id
    // Every shorter prefix must give 0 and not a partial result, which also walks the length
    // checks of the parser byte by byte.
    for (size_t cut = 0; cut < ans.size(); ++cut)
        EXPECT_EQ(pel::dns::parseAnswer(ans.data(), cut, 0x1234, a), 0) << cut;
    // Code 3 wins over the records, which are still in the message: the result is -1, a definite
    // refusal, as opposed to 0 for a message that is no answer.
    ans[3] = 0x83;
    EXPECT_EQ(pel::dns::parseAnswer(ans.data(), ans.size(), 0x1234, a), -1);
    // Covers comments, a tab as separator and a match that ignores case, with the wanted name on
    // the second line.
    EXPECT_TRUE(
        pel::dns::hostsLookup("# c\n10.1.1.1 a b # x\n127.0.0.2\tUpd.Host\n", "upd.host", a));
    EXPECT_EQ(ntohl(a.s_addr), 0x7F000002u);
    // Text after # does not count as a name.
    EXPECT_FALSE(pel::dns::hostsLookup("10.1.1.1 a # upd.host\n", "upd.host", a));
}

TEST_F(PelComm, BadAddressAndNameResolution) {
    Events bad;
    PelCommDescriptor d;
    PelCommDescriptorInit(&d);
    std::snprintf(d.address, sizeof(d.address), "127.0.0.1,notaport");
    d.eventCb = Events::cb;
    d.eventUser = &bad;
    PelCommObject* o = PelCommCreate(nullptr, &d);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(pump([&] { return bad.has(PELCOMM_EVENT_CANNOT_CONNECT); }));
    // This object has no owner pointer, so nothing waits for its end here.
    PelCommClose(o);

    char tmpl[] = "/tmp/pel-dns-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    FakeDns dns("dns.example");
    const std::string hosts = dir + "/hosts", conf = dir + "/resolv.conf";
    for (auto [path, text] : {std::pair{hosts, std::string("127.0.0.1 hosted.example\n")},
                              std::pair{conf, std::string("nameserver 127.0.0.1\n")}}) {
        int h = PelFileOpen(path.c_str(), PEL_FILE_WRITE | PEL_FILE_CREATE, 0, 0);
        ASSERT_EQ(PelFileWrite(h, text.data(), static_cast<int64_t>(text.size())),
                  static_cast<int64_t>(text.size()));
        PelFileClose(h);
    }
    // The three settings must be in place before connect(), since they lead the lookup to the
    // test's own files and DNS port.
    PelEnvironmentSet("HostsFile", hosts.c_str());
    PelEnvironmentSet("ResolvConf", conf.c_str());
    PelEnvironmentSet("DnsPort", std::to_string(dns.port()).c_str());
    // The first name is found in the hosts file, the second only by asking FakeDns. The answered
    // request shows that both led to the peer's address.
    for (const char* host : {"hosted.example", "dns.example"}) {
        Peer peer([](Peer& p, Conn& c) {
            WireFrame f;
            if (p.expect(c, 1, &f)) p.answer(c, f, 1, 0, {});
            c.waitClosed(5000);
        });
        Events ev;
        PelCommObject* named = connect(peer.port(), &ev, host);
        ASSERT_TRUE(connected(named)) << host;
        volatile int result = -1;
        ASSERT_EQ(send(named, &result, 1, ""), PEL_OK);
        ASSERT_TRUE(pump([&] { return result != PELCOMM_RESULT_PENDING; }));
        EXPECT_EQ(result, PELCOMM_RESULT_DONE) << host;
        closeAndWait(named);
        EXPECT_TRUE(peer.finish().empty()) << host;
    }
    Events missing;
    // Neither source knows this name, so the lookup fails and port 1 does not matter.
    PelCommObject* m = connect(1, &missing, "missing.example");
    ASSERT_TRUE(pump([&] { return missing.has(PELCOMM_EVENT_CANNOT_CONNECT); }));
    closeAndWait(m);
    PelDirRemoveTree(dir.c_str());
}

TEST_F(PelComm, CloseAnswer2FailsPendingAtOnce) {
    Peer peer([](Peer& p, Conn& c) {
        p.expect(c, 80);
        c.waitClosed(10000);
    });
    Events ev;
    ev.closeAnswer = 2;
    PelCommObject* o = connect(peer.port(), &ev);
    volatile int result = -1;
    ASSERT_EQ(send(o, &result, 80, "", 60000), PEL_OK);
    ASSERT_TRUE(connected(o));
    ASSERT_TRUE(pump([&] { return result == PELCOMM_RESULT_PENDING; }));
    closeAndWait(o);
    // FAILED tells this end apart from a time-out or a lost connection; the time-out of 60000
    // rules out the former.
    EXPECT_EQ(result, PELCOMM_RESULT_FAILED);
    EXPECT_TRUE(peer.finish().empty());
}

}  // namespace
