// Comm-application sessions: connect check, login, web-service exchange, logout, deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/pel/fixture.h"
#include "tests/pel/peer.h"

namespace {

using namespace peltest;

// What the application sees and answers; touched only by the test thread (callbacks run there).
struct App {
    // Has the form "host,port" and is copied into the connection descriptor at set-up.
    std::string address;
    // While this is empty no capability exchange takes place and the session begins with the
    // login.
    std::string capability;
    uint32_t loginKind = PELLOGIN_KIND_JSON;
    std::string loginText = "{\"Device\":{\"Name\":\"x\"},\"IsInternal\":false}";
    // Returned when the library asks for internal authentication: 1 makes it fetch authText and
    // send it as a second login step, 2 leaves that step out.
    int wantInternal = 2;
    std::string authText = "{\"ReqAuthKey\":1,\"ReqAuthVal\":2}";
    // Answer to a reported web-service error: 1 goes on and still delivers the result, 2 treats it
    // as an error and the result is not delivered.
    int wsErrorAnswer = 1;

    // Class and code of each message in order of arrival, except connection ticks.
    std::vector<std::pair<int, int>> messages;
    std::vector<std::string> items;
    std::vector<int> classNine;
    // The value -1 in the result fields means that the message never came, which differs from 0, a
    // reported success.
    int checkResult = -1;
    int loginResult = -1;
    std::string loginAnswer, authResult;
    bool answerSeen = false;
    uint32_t answerFlags = 0;
    uint32_t answerAnnounced = 0;
    uint32_t answerLimit = 0;
    std::string answer;
    int wsErrorNumber = 0;
    // Kept apart from the text, so that a missing text and an empty one can be told apart.
    bool wsErrorHasText = false;
    std::string wsErrorText;
    int logoutError = -1;
    // Set at the first session end; with several sessions it does not say that all have ended.
    bool ended = false;
    bool noData = false;
    std::vector<int> events;
    int reentry = 0;

    bool saw(int cls, int code) const {
        return std::find(messages.begin(), messages.end(), std::make_pair(cls, code)) !=
               messages.end();
    }
};

int appEvent(PelCommObject*, const PelCommEvent* ev, void* user) {
    static_cast<App*>(user)->events.push_back(ev->code);
    return 0;
}

// The one message callback for the context and its sessions. It records what arrives, fills in the
// records the library passes through data, and steers the session by its return value: 1 goes on,
// 2 stops after a check or login result. The type behind data depends on class and code together,
// so each cast is valid only under its own condition.
int appMessage(PelCommApp* ctx, PelSession* s, int cls, int code, void* data) {
    App* a = static_cast<App*>(PelCommAppGetUser(ctx));
    // Ticks are left out, so messages keeps only the steps that the order and count checks look
    // at.
    if (cls != PELCOMMAPP_CLASS_CONNECTION || code != PELCOMMAPP_CONNMSG_TICK)
        a->messages.emplace_back(cls, code);
    // Set once and never cleared, so a single refused call during the session is enough.
    if (PelCommAppWork() == PEL_ERR_IN_CALLBACK) a->reentry = 1;
    switch (cls) {
        case PELCOMMAPP_CLASS_CONNECTION:
            if (code == PELCOMMAPP_CONNMSG_SETUP) {
                auto* d = static_cast<PelConnectionDescriptor*>(data);
                std::snprintf(d->address, sizeof(d->address), "%s", a->address.c_str());
                d->eventCb = appEvent;
                d->eventUser = a;
                // 0x80020 has room for the largest block offered below: 0x7FFE0 payload bytes plus
                // 32 bytes of framing make 0x80000.
                d->recvBufferSize = d->sendBufferSize = 0x80020;
            }
            return 1;
        case PELCOMMAPP_CLASS_CHECK:
            if (code == PELCOMMAPP_CHECKMSG_CAPABILITIES)
                std::snprintf(static_cast<PelCapabilityText*>(data)->text, PELCOMMAPP_TEXT_SIZE,
                              "%s", a->capability.c_str());
            // Comes once for each item of the server's list; the block sizes are written back into
            // the item for the library to use.
            if (code == PELCOMMAPP_CHECKMSG_ITEM) {
                auto* it = static_cast<PelCapabilityItem*>(data);
                a->items.push_back(it->text);
                it->uploadBlockSize = 0x4000;
                it->downloadBlockSize = 0x7FFE0;
            }
            if (code == PELCOMMAPP_CHECKMSG_RESULT) {
                a->checkResult = *static_cast<int*>(data);
                // A successful exchange is not enough. The session must also carry the flag for
                // capability 1, so a server answering "1#0" leads to 2 and the session ends before
                // the login.
                return a->checkResult == 0 && (PelSessionGetFlags(s) & PELSESSION_FLAG_CAPABILITY1)
                           ? 1
                           : 2;
            }
            return 1;
        case PELCOMMAPP_CLASS_LOGIN:
            if (code == PELCOMMAPP_LOGINMSG_START) {
                auto* rec = static_cast<PelLoginRecord*>(data);
                rec->status = 2;
                rec->kind = a->loginKind;
                std::snprintf(rec->text, sizeof(rec->text), "%s", a->loginText.c_str());
            }
            if (code == PELCOMMAPP_LOGINMSG_RESULT) {
                a->loginResult = *static_cast<int*>(data);
                // Going on is allowed only after a login result of 0; each error code ends the
                // session.
                return a->loginResult == 0 ? 1 : 2;
            }
            return 1;
        case PELCOMMAPP_CLASS_WEBSERVICE:
            if (code == PELCOMMAPP_WSMSG_RESULT) {
                auto* ans = static_cast<PelWebServiceAnswer*>(data);
                a->answerSeen = true;
                a->answerFlags = ans->flags;
                a->answerAnnounced = ans->announced;
                a->answerLimit = ans->limit;
                // Uses the given length, so the copy does not depend on a terminating zero.
                a->answer.assign(ans->text, ans->length);
            }
            if (code == PELCOMMAPP_WSMSG_ERROR) {
                auto* e = static_cast<PelWebServiceError*>(data);
                a->wsErrorNumber = e->number;
                a->wsErrorHasText = e->text != nullptr;
                // The text is null when the answer held no error description, so it must be tested
                // before it is copied.
                if (e->text) a->wsErrorText = e->text;
                return a->wsErrorAnswer;
            }
            if (code == PELCOMMAPP_WSMSG_NODATA) a->noData = true;
            return 1;
        case PELCOMMAPP_CLASS_LOGOUT:
            if (code == PELCOMMAPP_LOGOUTMSG_END) a->logoutError = *static_cast<int*>(data);
            return 1;
        case PELCOMMAPP_CLASS_END:
            a->ended = true;
            return 1;
        case PELCOMMAPP_CLASS_ERROR:
            a->classNine.push_back(code);
            return 1;
        case PELCOMMAPP_CLASS_LOGIN2:
            if (code == PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER)
                a->loginAnswer = static_cast<const char*>(data);
            // This value is an answer to a question and not the usual go-ahead, so it leaves
            // before the common return at the end of the case.
            if (code == PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL) return a->wantInternal;
            if (code == PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH)
                std::snprintf(static_cast<char*>(data), PELCOMMAPP_TEXT_SIZE, "%s",
                              a->authText.c_str());
            if (code == PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT)
                a->authResult = static_cast<const char*>(data);
            return 1;
        default:
            return 1;
    }
}

class PelSessions : public PelTest {
protected:
    // Builds a context whose callbacks write into app, so app must outlive it. The result is kept
    // in ctx_ because deletion takes the address of that pointer and clears it later.
    PelCommApp* context(App& app, uint32_t flags = PELCOMMAPP_FLAG_OWN_CONNECTION,
                        uint32_t timeout = 3000) {
        PelCommAppSettings s;
        PelCommAppSettingsInit(&s);
        s.timeout = timeout;
        s.messageCb = [](PelCommApp*, PelSession*, int, int, void*) { return 0; };
        s.messageCb = appMessage;
        s.user = &app;
        s.flags = flags;
        s.appId = 43;
        ctx_ = PelCommAppCreate(nullptr, &s);
        return ctx_;
    }
    // Runs the passes until the application saw the end, then deletes the context.
    void finish(App& app) {
        EXPECT_TRUE(pump([&] { return app.ended; })) << "session did not end";
        // Deletion only begins here. The passes of the second pump free the context and set ctx_
        // to null, so ctx_ must stay in place until then.
        ASSERT_EQ(PelCommAppDelete(&ctx_), PEL_OK);
        EXPECT_TRUE(pump([&] { return ctx_ == nullptr; })) << "context not freed";
    }
    PelCommApp* ctx_ = nullptr;
};

std::vector<uint8_t> rangeAnswerData(const std::string& s) { return bytes(s); }

// Follows one call through login, request, fetching the answer in ranges and logout, and checks
// both the frames at the peer and the messages at the application.
TEST_F(PelSessions, WebServiceCallFromLoginToLogout) {
    const std::string answer =
        "<Envelope><Body><getProduktListeResult><p>\xC3\xA4</p></getProduktListeResult>"
        "</Body></Envelope>";
    Peer peer([&answer](Peer& p, Conn& c) {
        WireFrame f;
        // No capability text: the first message is the login start, not 17.
        if (!p.serveJsonLogin(c, "{\"Success\":true,\"ReqAuthKey\":5}")) return;
        if (!p.expect(c, PELMSG_WEBSERVICE, &f)) return;
        if (f.payload != bytes("vkssoftwareupdate|getProduktListe|isdev=False"))
            p.fail("request text differs");
        // The reply holds only the answer's length as four bytes; the text itself is fetched
        // afterwards. Here it is 90 bytes, which blocks of 16 split into five full ranges and one
        // of 10.
        p.answer(c, f, PELMSG_WEBSERVICE, 0, le32(static_cast<uint32_t>(answer.size())));
        // Serves range requests until the logout frame arrives, which is left in f so that it can
        // be answered next.
        if (!p.serveRanges(c, rangeAnswerData(answer), PELMSG_LOGOUT, &f)) return;
        p.answer(c, f, PELMSG_LOGOUT, 0, {});
        if (!c.waitClosed(5000)) p.fail("no close after logout");
    });
    App app;
    app.address = "127.0.0.1," + std::to_string(peer.port());
    ASSERT_NE(context(app), nullptr);
    // Small blocks make the answer travel in several range requests.
    PelCommAppSetOption(ctx_, PELCOMMAPP_OPT_DOWNLOAD_BLOCK, 16);
    ASSERT_EQ(PelWebServiceCall(ctx_, "vkssoftwareupdate|getProduktListe|isdev=False", appMessage,
                                0, nullptr),
              PEL_OK);
    finish(app);
    EXPECT_TRUE(peer.finish().empty());
    EXPECT_EQ(app.loginResult, 0);
    EXPECT_EQ(app.loginAnswer, "{\"Success\":true,\"ReqAuthKey\":5}");
    EXPECT_TRUE(app.answerSeen);
    EXPECT_EQ(app.answerFlags, static_cast<uint32_t>(PELWS_ANSWER_PRESENT));
    EXPECT_EQ(app.answer, answer);
    EXPECT_EQ(app.logoutError, 0);
    // Without a capability text the connect check does not run, so it has no result to report.
    EXPECT_FALSE(app.saw(PELCOMMAPP_CLASS_CHECK, PELCOMMAPP_CHECKMSG_RESULT));
    EXPECT_FALSE(app.noData);
    EXPECT_EQ(app.reentry, 1);
    // The order of the session's messages.
    std::vector<std::pair<int, int>> order;
    // Keeps the classes that mark the course of the session and, from class 2, only code 14. Other
    // messages may come between them without disturbing the comparison.
    for (auto m : app.messages) {
        if (m.first == 3 || m.first == 7 || m.first == 8 || (m.first == 2 && m.second == 14))
            order.push_back(m);
    }
    // The filtered list must match exactly, so a step that is missing, repeated or out of place
    // fails the test.
    const std::vector<std::pair<int, int>> want = {{2, 14}, {3, 0}, {3, 2}, {3, 3},
                                                   {7, 0},  {7, 1}, {8, 0}};
    EXPECT_EQ(order, want);
    EXPECT_NE(std::find(app.events.begin(), app.events.end(), PELCOMM_EVENT_DISCONNECTED),
              app.events.end());
}

// One server answer and what the application should see of it.
struct WsCase {
    const char* name;
    std::string answer;
    // Return value of the callback for the error message; it decides whether resultSent can be
    // true for an answer with an error number.
    int wsErrorAnswer;
    int number;
    bool hasText;
    std::string text;
    bool resultSent;
};

// The error number comes from the error element, not from errorCode: with errorCode 1 and error "
// 9" the number is 9, leading blank ignored. Number 0 counts as success even when an info text
// stands next to it. In the info text &amp; is decoded and the line break kept.
TEST_F(PelSessions, WebServiceErrorElements) {
    const std::vector<WsCase> cases = {
        {"error 0 is no error", "<r><error>0</error><errorInfo>x</errorInfo></r>", 1, 0, false, "",
         true},
        {"error with info", "<r><error>17</error><errorInfo>bad &amp;\r\nworse</errorInfo></r>", 2,
         17, true, "bad &\r\nworse", false},
        {"error without info", "<r><errorCode>1</errorCode><error> 9</error></r>", 2, 9, false, "",
         false},
        {"error not treated as error", "<r><error>3</error></r>", 1, 3, false, "", true},
        {"empty answer", "", 1, 0, false, "", true},
    };
    // Each case gets a fresh peer and App, so no recorded value carries over into the next one.
    for (const WsCase& wc : cases) {
        Peer peer([&wc](Peer& p, Conn& c) {
            WireFrame f;
            if (!p.serveJsonLogin(c)) return;
            if (!p.expect(c, PELMSG_WEBSERVICE, &f)) return;
            p.answer(c, f, PELMSG_WEBSERVICE, 0, le32(static_cast<uint32_t>(wc.answer.size())));
            // An empty answer needs no range request: the next message is the logout.
            if (!p.serveRanges(c, bytes(wc.answer), PELMSG_LOGOUT, &f)) return;
            p.answer(c, f, PELMSG_LOGOUT, 0, {});
            c.waitClosed(5000);
        });
        App app;
        app.address = "127.0.0.1," + std::to_string(peer.port());
        app.wsErrorAnswer = wc.wsErrorAnswer;
        ASSERT_NE(context(app), nullptr);
        ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
        finish(app);
        EXPECT_TRUE(peer.finish().empty()) << wc.name;
        EXPECT_EQ(app.wsErrorNumber, wc.number) << wc.name;
        // The error message must come exactly when the number is not 0; for the other cases
        // wsErrorNumber keeps its initial 0.
        EXPECT_EQ(app.saw(3, 4), wc.number != 0) << wc.name;
        EXPECT_EQ(app.wsErrorHasText, wc.hasText) << wc.name;
        EXPECT_EQ(app.wsErrorText, wc.text) << wc.name;
        EXPECT_EQ(app.answerSeen, wc.resultSent) << wc.name;
        // Where the result is held back, app.answer was never filled and has nothing to compare.
        if (wc.resultSent) {
            EXPECT_EQ(app.answer, wc.answer) << wc.name;
        }
    }
}

TEST_F(PelSessions, ConnectCheckPassesCapabilities) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_CAPABILITIES, &f)) return;
        if (f.payload != bytes("1,4,104")) p.fail("capability text differs");
        // Each item is a capability number, # and 1 or 0 for confirmed or not. The application
        // gets the refused 104 as well and decides for itself.
        std::vector<uint8_t> items = bytes("1#1,4#1,104#0");
        // The list ends with a zero byte, which bytes() does not add.
        items.push_back(0);
        p.answer(c, f, PELMSG_CAPABILITIES, 0, items);
        if (!p.serveJsonLogin(c)) return;
        if (!p.expect(c, PELMSG_WEBSERVICE, &f)) return;
        p.answer(c, f, PELMSG_WEBSERVICE, 0, le32(2));
        if (!p.serveRanges(c, bytes("ok"), PELMSG_LOGOUT, &f)) return;
        p.answer(c, f, PELMSG_LOGOUT, 0, {});
        c.waitClosed(5000);
    });
    App app;
    app.address = "127.0.0.1," + std::to_string(peer.port());
    app.capability = "1,4,104";
    ASSERT_NE(context(app), nullptr);
    ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
    finish(app);
    EXPECT_TRUE(peer.finish().empty());
    EXPECT_EQ(app.items, (std::vector<std::string>{"1#1", "4#1", "104#0"}));
    // 0 says that the exchange worked; whether capability 1 was confirmed is read from the session
    // flags in appMessage.
    EXPECT_EQ(app.checkResult, 0);
    EXPECT_EQ(app.answer, "ok");
}

TEST_F(PelSessions, ConnectCheckWithoutConfirmedCapabilityEndsTheSession) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_CAPABILITIES, &f)) return;
        // The length 4 takes in the literal's terminating zero, so the payload is "1#0" plus a
        // zero byte.
        p.answer(c, f, PELMSG_CAPABILITIES, 0, bytes(std::string("1#0", 4)));
        // No login follows.
        std::vector<WireFrame> extra;
        // waitClosed gathers late frames in extra, so a login sent in spite of the refusal is
        // caught, as is a connection left open.
        if (!c.waitClosed(5000, &extra) || !extra.empty()) p.fail("session went on");
    });
    App app;
    app.address = "127.0.0.1," + std::to_string(peer.port());
    app.capability = "1";
    ASSERT_NE(context(app), nullptr);
    ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
    finish(app);
    EXPECT_TRUE(peer.finish().empty());
    // The check itself succeeds. The session ends because the callback returns 2 for the missing
    // flag, and so the login result below stays at -1.
    EXPECT_EQ(app.checkResult, 0);
    EXPECT_EQ(app.loginResult, -1);
    EXPECT_TRUE(app.noData);  // the job never ran
}

struct LoginCase {
    const char* name;
    // Chooses the login message the peer expects and its parameter: 1 for JSON, 0 for binary.
    uint32_t kind;
    int wantInternal;
    std::string authText;
    // How the server answers: 0 silent on 224, 1 answer to the login text, 2 answer to 4/2.
    int stage;
    // Code, parameter and payload form the server's reply in stage 1 and are not used in the other
    // stages.
    uint32_t code;
    uint32_t param;
    std::vector<uint8_t> payload;
    int error;
    const char* errorName;
};

// Builds a binary login answer of 20 bytes: the status in the first four, zeros in the rest.
std::vector<uint8_t> binaryStatus(uint32_t status) {
    std::vector<uint8_t> p = le32(status);
    p.resize(20, 0);
    return p;
}

// Each row pairs a way the login can fail with the number and name the application must get.
// Silence gives 4, as does the two-byte answer 0xFF 0xFF; status 1 gives 6 and 0x00011000 gives 8,
// while three stray bytes are a data error, 5. For JSON an empty answer gives 15 and an unexpected
// parameter 1.
TEST_F(PelSessions, LoginRefusalsReachTheApplicationWithTheirCodeNames) {
    const std::vector<LoginCase> cases = {
        {"no answer to 224",
         PELLOGIN_KIND_JSON,
         2,
         "",
         0,
         0,
         0,
         {},
         4,
         "PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION"},
        {"binary 0xFF 0xFF",
         PELLOGIN_KIND_BINARY,
         2,
         "",
         1,
         PELMSG_LOGIN_BINARY,
         0,
         {0xFF, 0xFF},
         4,
         "PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION"},
        {"binary no access", PELLOGIN_KIND_BINARY, 2, "", 1, PELMSG_LOGIN_BINARY, 0,
         binaryStatus(0x00000001), 6, "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS"},
        {"binary language", PELLOGIN_KIND_BINARY, 2, "", 1, PELMSG_LOGIN_BINARY, 0,
         binaryStatus(0x00011000), 8, "PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE"},
        {"binary garbage",
         PELLOGIN_KIND_BINARY,
         2,
         "",
         1,
         PELMSG_LOGIN_BINARY,
         0,
         {1, 2, 3},
         5,
         "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR"},
        {"JSON answer empty",
         PELLOGIN_KIND_JSON,
         2,
         "",
         1,
         PELMSG_LOGIN_JSON,
         1,
         {},
         15,
         "PELCOMMAPP_LOGIN2_NODATA"},
        {"JSON answer bad parameter", PELLOGIN_KIND_JSON, 2, "", 1, PELMSG_LOGIN_JSON, 7,
         bytes("{}"), 1, "PELCOMMAPP_ERRORCODE_INTERNAL"},
        {"internal auth not JSON", PELLOGIN_KIND_JSON, 1, "{\"ReqAuthKey\":1", 1, PELMSG_LOGIN_JSON,
         1, bytes("{\"Success\":true}"), 5, "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR"},
        {"internal auth empty", PELLOGIN_KIND_JSON, 1, "", 1, PELMSG_LOGIN_JSON, 1,
         bytes("{\"Success\":true}"), 5, "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR"},
        {"internal auth unanswered",
         PELLOGIN_KIND_JSON,
         1,
         "{}",
         2,
         0,
         0,
         {},
         4,
         "PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION"},
    };
    for (const LoginCase& lc : cases) {
        Peer peer([&lc](Peer& p, Conn& c) {
            WireFrame f;
            if (!p.expect(c, PELMSG_LOGIN_START, &f)) return;
            // Even the first message stays unanswered, so the session has to end by its own
            // time-out.
            if (lc.stage == 0) {
                c.waitClosed(8000);
                return;
            }
            p.answer(c, f, PELMSG_LOGIN_START, 0, {});
            const uint32_t loginCode =
                lc.kind == PELLOGIN_KIND_JSON ? PELMSG_LOGIN_JSON : PELMSG_LOGIN_BINARY;
            if (!p.expect(c, loginCode, &f)) return;
            if (f.param != (lc.kind == PELLOGIN_KIND_JSON ? 1u : 0u)) p.fail("login parameter");
            // The login succeeds and the second frame, with parameter 2 and the application's
            // text, gets no answer. The error must then be the same 4 as for a silent server.
            if (lc.stage == 2) {
                p.answer(c, f, PELMSG_LOGIN_JSON, 1, bytes("{\"Success\":true}"));
                if (!p.expect(c, PELMSG_LOGIN_JSON, &f)) return;
                if (f.param != 2 || f.payload != bytes("{}")) p.fail("internal auth frame");
                c.waitClosed(8000);
                return;
            }
            // In the two rows with a faulty internal text this reply is a success. The refusal
            // happens on the client's side, and the unusable text must not reach the wire, which
            // the empty extra list proves.
            p.answer(c, f, lc.code, lc.param, lc.payload);
            // A refused login sends nothing more, not even the logout.
            std::vector<WireFrame> extra;
            if (!c.waitClosed(8000, &extra) || !extra.empty()) p.fail("frames after refusal");
        });
        App app;
        app.address = "127.0.0.1," + std::to_string(peer.port());
        app.loginKind = lc.kind;
        app.loginText = lc.kind == PELLOGIN_KIND_JSON ? "{\"a\":1}" : "binary-login";
        app.wantInternal = lc.wantInternal;
        app.authText = lc.authText;
        // Short time-outs only where the server stays silent on purpose.
        ASSERT_NE(context(app, PELCOMMAPP_FLAG_OWN_CONNECTION, lc.stage == 1 ? 5000 : 1000),
                  nullptr);
        ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
        finish(app);
        EXPECT_TRUE(peer.finish().empty()) << lc.name;
        EXPECT_EQ(app.loginResult, lc.error) << lc.name;
        EXPECT_STREQ(PelCommAppErrorToText(app.loginResult), lc.errorName) << lc.name;
        // The same number must also arrive as a message of the error class, apart from the login
        // result.
        EXPECT_NE(std::find(app.classNine.begin(), app.classNine.end(), lc.error),
                  app.classNine.end())
            << lc.name;
        EXPECT_FALSE(app.saw(PELCOMMAPP_CLASS_LOGOUT, PELCOMMAPP_LOGOUTMSG_START)) << lc.name;
        // The job was queued but did not run, and the application is told so instead of being left
        // waiting.
        EXPECT_TRUE(app.noData) << lc.name;
    }
    // A number without a name gives an empty string, not null.
    EXPECT_STREQ(PelCommAppErrorToText(7), "");
}

TEST_F(PelSessions, InternalAuthenticationAndRefusedJsonLoginEnd) {
    // Accepted internal authentication: the verdict reaches the application.
    {
        Peer peer([](Peer& p, Conn& c) {
            WireFrame f;
            if (!p.serveJsonLogin(c, "{\"Success\":true,\"ReqAuthKey\":77}")) return;
            if (!p.expect(c, PELMSG_LOGIN_JSON, &f)) return;
            // Parameter 2 marks the second login step, and the text must arrive byte for byte as
            // the application supplied it.
            if (f.param != 2 || f.payload != bytes("{\"ReqAuthKey\":77,\"ReqAuthVal\":-3}"))
                p.fail("auth document differs");
            p.answer(c, f, PELMSG_LOGIN_JSON, 2, bytes("{\"Success\":true}"));
            if (!p.expect(c, PELMSG_WEBSERVICE, &f)) return;
            // A length of 0 means there is nothing to fetch, so the logout follows directly.
            p.answer(c, f, PELMSG_WEBSERVICE, 0, le32(0));
            if (!p.serveLogout(c)) return;
            c.waitClosed(5000);
        });
        App app;
        app.address = "127.0.0.1," + std::to_string(peer.port());
        app.wantInternal = 1;
        app.authText = "{\"ReqAuthKey\":77,\"ReqAuthVal\":-3}";
        ASSERT_NE(context(app), nullptr);
        ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
        finish(app);
        EXPECT_TRUE(peer.finish().empty());
        EXPECT_EQ(app.loginResult, 0);
        EXPECT_EQ(app.authResult, "{\"Success\":true}");
        // An empty answer is still delivered: answerSeen tells it apart from no answer at all.
        EXPECT_TRUE(app.answerSeen);
        EXPECT_EQ(app.answer, "");
    }
    // A refused JSON login goes on until the server ends the conversation; no hang.
    {
        Peer peer([](Peer& p, Conn& c) {
            if (!p.serveJsonLogin(c, "{\"Success\":false,\"Code\":3,\"Desc\":\"no\"}")) return;
            c.close();
        });
        App app;
        app.address = "127.0.0.1," + std::to_string(peer.port());
        ASSERT_NE(context(app), nullptr);
        ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
        finish(app);
        EXPECT_TRUE(peer.finish().empty());
        EXPECT_EQ(app.loginAnswer, "{\"Success\":false,\"Code\":3,\"Desc\":\"no\"}");
        EXPECT_NE(std::find(app.events.begin(), app.events.end(), PELCOMM_EVENT_LOST),
                  app.events.end());
        // The session had gone on to the web-service call, so the lost connection shows up there
        // as an incomplete and empty answer.
        EXPECT_TRUE(app.answerSeen);
        EXPECT_EQ(app.answerFlags,
                  static_cast<uint32_t>(PELWS_ANSWER_PRESENT | PELWS_ANSWER_INCOMPLETE));
        EXPECT_EQ(app.answer, "");
    }
}

// The announced length is only the server's word: beyond the limit nothing is fetched, and
// the application learns why.
TEST_F(PelSessions, AnnouncedAnswerOverTheLimitIsRefusedBeforeAnyFetch) {
    struct Case {
        const char* name;
        const char* limitSetting;  // nullptr: the default limit
        uint32_t announced;
        bool refused;
    };
    const Case cases[] = {
        {"1.5 GB against the default", nullptr, 1500000000u, true},
        {"one byte over a set limit", "40", 41, true},
        {"exactly a set limit", "40", 40, false},
    };
    for (const Case& tc : cases) {
        // A refused answer is never fetched and gets an empty body, which also keeps the test from
        // allocating 1.5 GB. The accepted case needs all 40 bytes.
        const std::string body(tc.refused ? 0 : tc.announced, 'w');
        Peer peer([&tc, &body](Peer& p, Conn& c) {
            WireFrame f;
            if (!p.serveJsonLogin(c)) return;
            if (!p.expect(c, PELMSG_WEBSERVICE, &f)) return;
            // Announces the length of the case whatever the body holds, so the client has only
            // this number to judge by.
            p.answer(c, f, PELMSG_WEBSERVICE, 0, le32(tc.announced));
            // A refused answer is not asked for: the next message is the logout.
            if (!p.serveRanges(c, bytes(body), PELMSG_LOGOUT, &f)) return;
            p.answer(c, f, PELMSG_LOGOUT, 0, {});
            c.waitClosed(5000);
        });
        // Set before the context is created and the call is made; null takes the setting away, so
        // the default applies.
        PelEnvironmentSet(PEL_SETTING_WEBSERVICE_MAX_ANSWER, tc.limitSetting);
        App app;
        app.address = "127.0.0.1," + std::to_string(peer.port());
        ASSERT_NE(context(app), nullptr) << tc.name;
        PelCommAppSetOption(ctx_, PELCOMMAPP_OPT_DOWNLOAD_BLOCK, 16);
        ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK) << tc.name;
        finish(app);
        EXPECT_TRUE(peer.finish().empty()) << tc.name;
        EXPECT_TRUE(app.answerSeen) << tc.name;
        EXPECT_EQ(app.answerAnnounced, tc.announced) << tc.name;
        // The limit in force is reported for accepted answers too, not only with a refusal.
        EXPECT_EQ(app.answerLimit, tc.limitSetting ? 40u : PEL_WEBSERVICE_MAX_ANSWER) << tc.name;
        if (tc.refused) {
            EXPECT_EQ(app.answerFlags,
                      static_cast<uint32_t>(PELWS_ANSWER_PRESENT | PELWS_ANSWER_INCOMPLETE |
                                            PELWS_ANSWER_TOO_LARGE))
                << tc.name;
            EXPECT_EQ(app.answer, "") << tc.name;
            // A refusal for size also becomes the session's error at logout, while 40 bytes under
            // a limit of 40 end with 0: the limit itself is still allowed.
            EXPECT_EQ(app.logoutError, PELCOMMAPP_ERRORCODE_WEBSERVICE) << tc.name;
        } else {
            EXPECT_EQ(app.answerFlags, static_cast<uint32_t>(PELWS_ANSWER_PRESENT)) << tc.name;
            EXPECT_EQ(app.answer, body) << tc.name;
            EXPECT_EQ(app.logoutError, 0) << tc.name;
        }
    }
    // The setting is not part of the context and would otherwise still hold for later tests.
    PelEnvironmentSet(PEL_SETTING_WEBSERVICE_MAX_ANSWER, nullptr);
}

TEST_F(PelSessions, SixteenthSessionIsNotCreated) {
    App app;  // no address: the sessions have no connection
    // Flags 0 leave out the own connection, so the sessions take up their places without any
    // server.
    ASSERT_NE(context(app, 0), nullptr);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK) << i;
    // The fifteen sessions are still alive because no pass has run since they were started; a pump
    // in between could free places.
    EXPECT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_ERR_NO_SESSION);
    ASSERT_EQ(PelCommAppDelete(&ctx_), PEL_OK);
    EXPECT_EQ(PelCommAppDelete(&ctx_), PEL_OK);  // repeated calls are ignored
    EXPECT_TRUE(pump([&] { return ctx_ == nullptr; }));
    // Deletion must end each session in the regular way, so there is one end message for each of
    // the fifteen and none for the refused one.
    EXPECT_EQ(std::count(app.messages.begin(), app.messages.end(), std::make_pair(8, 0)), 15);
}

TEST_F(PelSessions, DeletingTheContextWhileWaitingEndsWithUserAbort) {
    Peer peer([](Peer& p, Conn& c) {
        if (!p.serveJsonLogin(c)) return;
        p.expect(c, PELMSG_WEBSERVICE);  // never answered
        c.waitClosed(10000);
    });
    App app;
    app.address = "127.0.0.1," + std::to_string(peer.port());
    // With a time-out of 60000 the end can only come from the deletion.
    ASSERT_NE(context(app, PELCOMMAPP_FLAG_OWN_CONNECTION, 60000), nullptr);
    ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
    // Waits until the request has gone out, so that the deletion meets a session that is waiting
    // for its answer.
    ASSERT_TRUE(pump([&] { return app.saw(PELCOMMAPP_CLASS_WEBSERVICE, PELCOMMAPP_WSMSG_SENT); }));
    ASSERT_EQ(PelCommAppDelete(&ctx_), PEL_OK);
    // PelCommAppDelete returns before the work is done: the pointer is still set here and becomes
    // null in the passes that follow.
    EXPECT_NE(ctx_, nullptr);
    EXPECT_TRUE(pump([&] { return ctx_ == nullptr; }));
    EXPECT_TRUE(app.ended);
    // The abort still goes through the logout and end messages, and the unfinished answer is
    // delivered marked as incomplete.
    EXPECT_EQ(app.logoutError, PELCOMMAPP_ERRORCODE_USER_ABORT);
    EXPECT_EQ(app.answerFlags,
              static_cast<uint32_t>(PELWS_ANSWER_PRESENT | PELWS_ANSWER_INCOMPLETE));
    EXPECT_TRUE(peer.finish().empty());
}

// Shutting the library down while a session waits for the server: every waiting request
// belongs to a session or job that the shut-down frees, so nothing may be written into them
// afterwards (AddressSanitizer watches), and the connection is closed.
TEST_F(PelSessions, ExitWithAWaitingSessionReleasesItCleanly) {
    // Names the request the peer leaves unanswered. The three stages leave the waiting request in
    // different hands: the login, the web-service call, or the transfer of the answer.
    enum Stop { kLoginStart, kWebServiceRequest, kAnswerBlock };
    const std::pair<const char*, Stop> cases[] = {
        {"login start unanswered", kLoginStart},
        {"web-service request unanswered", kWebServiceRequest},
        {"answer block unanswered", kAnswerBlock},
    };
    for (const auto& [name, stop] : cases) {
        // Written by the peer's script and read in the pump condition on the test thread. It is
        // declared before the peer so that it outlives the script using it.
        std::atomic<bool> reached{false};
        // The init-capture makes a plain copy, because a structured binding cannot be captured by
        // name in C++17.
        Peer peer([&reached, stop = stop](Peer& p, Conn& c) {
            WireFrame f;
            if (stop == kLoginStart) {
                if (!p.expect(c, PELMSG_LOGIN_START)) return;
            } else {
                if (!p.serveJsonLogin(c)) return;
                if (!p.expect(c, PELMSG_WEBSERVICE, &f)) return;
                if (stop == kAnswerBlock) {
                    // Announces 100 bytes and then leaves the first range request unanswered, so a
                    // transfer is under way at shut-down.
                    p.answer(c, f, PELMSG_WEBSERVICE, 0, le32(100));
                    if (!p.expect(c, PELMSG_RANGE)) return;
                }
            }
            reached = true;
            // The peer sees the close only if the library really lets go of the socket; a
            // connection left open fails here after the wait.
            if (!c.waitClosed(10000)) p.fail("connection not closed by the shut-down");
        });
        App app;
        app.address = "127.0.0.1," + std::to_string(peer.port());
        ASSERT_NE(context(app, PELCOMMAPP_FLAG_OWN_CONNECTION, 60000), nullptr) << name;
        ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK) << name;
        ASSERT_TRUE(pump([&] { return reached.load(); })) << name;
        PelExit();
        // The shut-down has freed the context, so the pointer is dropped by hand and must not be
        // passed to PelCommAppDelete any more.
        ctx_ = nullptr;
        EXPECT_TRUE(peer.finish().empty()) << name;
        // No result is delivered during the shut-down, not even an incomplete one as with
        // PelCommAppDelete.
        EXPECT_FALSE(app.answerSeen) << name;
        // The next round needs a running library again.
        ASSERT_EQ(PelInit(), PEL_OK);
    }
}

TEST_F(PelSessions, UnreachableServerEndsTheSession) {
    App app;
    app.address = "127.0.0.1," + std::to_string(deadPort());
    ASSERT_NE(context(app), nullptr);
    ASSERT_EQ(PelWebServiceCall(ctx_, "svc|m", appMessage, 0, nullptr), PEL_OK);
    finish(app);
    EXPECT_NE(std::find(app.events.begin(), app.events.end(), PELCOMM_EVENT_CANNOT_CONNECT),
              app.events.end());
    // A reported error passes, and so does the initial -1; what must not happen is a login result
    // of 0.
    EXPECT_NE(app.loginResult, 0);
}

}  // namespace

namespace {

// A job of the kind the update protocol runs: the parent session starts a child session on its
// connection, whose job fetches a range through the public transfer functions.
struct ChildJob {
    // Null until childWork has started the transfer and again after its release, so it also tells
    // childWork which step comes next.
    PelTransfer* fetch = nullptr;
    std::vector<uint8_t> buf = std::vector<uint8_t>(10);
    PelSession* child = nullptr;
    // Set when the child's job is released, whatever its outcome; fetchResult tells whether the
    // fetch worked.
    bool childDone = false;
    int fetchResult = -1;
    int startFromCallback = 0;
};

// The job's user data holds the bytes of a pointer to the ChildJob and not the object itself.
// Copying them out with memcpy works for any alignment of ud.
ChildJob* childJobOf(void* ud) {
    ChildJob* j = nullptr;
    std::memcpy(&j, ud, sizeof(j));
    return j;
}

// Called again and again until it returns something other than 0: 1 for done, 2 for failed. The
// first call starts the transfer, and each call moves it on by one step without blocking.
int childWork(PelSession* s, void* ud) {
    ChildJob* j = childJobOf(ud);
    if (!j->fetch) {
        PelTransferParams p{};
        p.connection = PelCommAppGetConnection(PelSessionGetContext(s), s);
        // The session number serves as channel, which keeps the child's frames apart from the
        // parent's on the shared connection.
        p.channel = static_cast<uint16_t>(PelSessionGetNumber(s));
        // Ten bytes in blocks of 4 make ranges of 4, 4 and 2, fetched one at a time.
        p.blockSize = 4;
        p.parallel = 1;
        p.timeout = 3000;
        j->fetch =
            PelTransferFetchRange(&p, 0, 10, -1, j->buf.data(), j->buf.size(), nullptr, nullptr);
        if (!j->fetch) return 2;
    }
    int r = PelTransferStep(j->fetch);
    if (r == PELTRANSFER_RUNNING) return 0;
    // The result is saved before the release, since the transfer cannot be asked afterwards.
    j->fetchResult = r;
    PelTransferRelease(j->fetch);
    j->fetch = nullptr;
    return r == PELTRANSFER_DONE ? 1 : 2;
}

// Tells the parent that it may finish. It runs at the release of the job, so the parent does not
// end while the child still uses the connection.
int childRelease(PelSession*, void* ud) {
    childJobOf(ud)->childDone = true;
    return 1;
}

// Starts the child on the first call and then returns 0, which means call again, until
// childRelease has set childDone. If the child cannot be started the job fails with 2.
int parentWork(PelSession* s, void* ud) {
    ChildJob* j = childJobOf(ud);
    if (!j->child) {
        PelSessionJob job{};
        job.work = childWork;
        job.release = childRelease;
        // Copies the pointer, so parent and child work on the same ChildJob, which must live until
        // both have ended.
        std::memcpy(job.userData, &j, sizeof(j));
        // Passing s makes this session the parent, and the child then uses its connection without
        // a login of its own.
        j->child = PelCommAppStartSession(PelSessionGetContext(s), &job, nullptr, 1, s);
        return j->child ? 0 : 2;
    }
    return j->childDone ? 1 : 0;
}

TEST_F(PelSessions, ChildSessionSharesTheConnectionAndSkipsLogin) {
    Peer peer([](Peer& p, Conn& c) {
        if (!p.serveJsonLogin(c)) return;
        WireFrame f;
        // The range requests come straight after the one login. A second login or a web-service
        // request would not fit this script.
        if (!p.serveRanges(c, bytes("0123456789"), PELMSG_LOGOUT, &f)) return;
        p.answer(c, f, PELMSG_LOGOUT, 0, {});
        std::vector<WireFrame> extra;
        // Both sessions end, but one logout is all that may reach the server; a second one would
        // land in extra.
        if (!c.waitClosed(5000, &extra) || !extra.empty()) p.fail("frames after logout");
    });
    App app;
    app.address = "127.0.0.1," + std::to_string(peer.port());
    ASSERT_NE(context(app), nullptr);
    ChildJob cj;
    ChildJob* ptr = &cj;
    PelSessionJob job{};
    job.work = parentWork;
    // Stores the address held in ptr. The object cj is on the test's stack and stays valid because
    // finish() below waits for the context to be freed.
    std::memcpy(job.userData, &ptr, sizeof(ptr));
    PelSession* parent = PelCommAppStartSession(ctx_, &job, appMessage, 0, nullptr);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(PelSessionGetNumber(parent), 1);
    finish(app);
    EXPECT_TRUE(peer.finish().empty());
    EXPECT_TRUE(cj.childDone);
    EXPECT_EQ(cj.fetchResult, PELTRANSFER_DONE);
    EXPECT_EQ(std::string(cj.buf.begin(), cj.buf.end()), "0123456789");
    // One login (the parent's) and two ends (child and parent).
    EXPECT_EQ(std::count(app.messages.begin(), app.messages.end(), std::make_pair(2, 14)), 1);
    // The child was started without a callback, yet its end is counted too: its messages go to the
    // callback of the context.
    EXPECT_EQ(std::count(app.messages.begin(), app.messages.end(), std::make_pair(8, 0)), 2);
}

}  // namespace
