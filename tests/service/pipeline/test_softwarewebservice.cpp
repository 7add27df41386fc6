/*
 * Tests SoftwareWebservice on three levels: the static functions that build requests and read
 * answers, the cbEthMessage() callbacks called by hand, and whole requests against a started
 * update server. A global environment starts the logger and the Pel library once, with a registry
 * folder of its own, and calls into the library go through withPelLock(). The server tests first
 * store the server's port as the connection with pointConnectionAt(), because the client loads the
 * stored connection with each product list. That connection and the provider location outlive a
 * single test, so each test sets what it needs.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/vklogger.h"
#include "pel/pel.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/softwarewebservice.h"
#include "service/settings/config.h"
#include "tests/service/pipeline/updateserver_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace vks {
namespace {
using testing_support::LogCapture;
using testing_support::pointConnectionAt;
using testing_support::UpdateServer;

namespace fs = std::filesystem;

// The library and a registry of their own for every test of this binary.
class PipelineEnvironment : public ::testing::Environment {
public:
    // The variables are set before the logger and the library start, so that both find the
    // temporary folders from the beginning and the tests stay out of the machine's own registry
    // and log.
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        // A TMPDIR that is unset or empty falls back to /tmp. mkdtemp() writes the final name into
        // the string's own buffer.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vks-pipeline-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        setenv("VKS_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
        setenv("VKS_LOG_DIR", (root_ / "log").c_str(), 1);
        ASSERT_TRUE(VKLogger::getInstance()->init(VKString()));
        ASSERT_EQ(withPelLock([] { return PelInit(); }), PEL_OK);
    }
    // Runs in the reverse order of SetUp(): the library, then the logger, then the folder with the
    // log and the registry. The error_code form keeps a failed removal from throwing at the end of
    // the run.
    void TearDown() override {
        withPelLock([] { PelExit(); });
        VKLogger::shutdown();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    fs::path root_;
};
// Registered while the static objects are built, which is before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so the pointer must not be deleted here; it exists
// to give the call a place.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PipelineEnvironment);

// --- request texts and answers ------------------------------------------------------------

TEST(WebserviceRequest, TextsJoinServiceMethodAndParameters) {
    using W = SoftwareWebservice;
    // The parts are joined with a bar. The flag is spelled isdev for the product list and isDev
    // for the version details, and both spellings are fixed here exactly as they go to the server.
    EXPECT_EQ(W::buildRequestText(VKStringA("vkssoftwareupdate"), VKStringA("getProduktListe"),
                                  W::productListParameters(false)),
              VKStringA("vkssoftwareupdate|getProduktListe|isdev=False"));
    EXPECT_EQ(W::productListParameters(true), VKStringA("isdev=True"));
    EXPECT_EQ(W::versionDetailsParameters(VKString(u"A"), false),
              VKStringA("osteroanmeldename=A|isDev=False"));
    // The name goes out as UTF-8, one letter becoming the bytes C3 BC. The literal is split
    // because the f and e that follow are hex digits and would be read as part of the escape.
    EXPECT_EQ(W::versionDetailsParameters(VKString(u"Pr\u00FCfer"), true),
              VKStringA("osteroanmeldename=Pr\xC3\xBC"
                        "fer|isDev=True"));
    // Empty parameters leave no bar at the end.
    EXPECT_EQ(W::buildRequestText(VKStringA("s"), VKStringA("m"), VKStringA()), VKStringA("s|m"));
}

const char* const kEnvelopeHead =
    R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>)";
const char* const kEnvelopeTail = "</soap:Body></soap:Envelope>";

// Puts a body into the SOAP envelope, so that the result element lies below Envelope, Body and the
// response element.
std::string envelope(const std::string& body) { return kEnvelopeHead + body + kEnvelopeTail; }

TEST(WebserviceAnswers, ProductListIsFoundAlongTheFirstChildChain) {
    // Two outcomes are kept apart: result says whether the result element was found, empty whether
    // it had no entries. An empty list is true and true, a broken answer false and false.
    struct Case {
        std::string answer;
        bool result;
        bool empty;
        std::vector<std::pair<std::u16string, std::u16string>> products;
    };
    // Besides the plain list, the rows fix some details: the children of a product may come in
    // either order, a product without a name is kept, a result holding just blanks counts as empty
    // while blanks inside a name stay, and a result element at the root works without an envelope.
    // XML that breaks off fails as a whole.
    const Case cases[] = {
        {envelope(
             "<getProduktListeResponse><getProduktListeResult>"
             "<Produkt><osteroanmeldename>VKSViewer</osteroanmeldename><public_name>VKS "
             "Viewer</public_name></Produkt>"
             "<Produkt><public_name>VKS Pr\xC3\xBC"
             "fer &amp; Co</public_name><osteroanmeldename>VKSPruefer</osteroanmeldename></Produkt>"
             "<Produkt><osteroanmeldename/></Produkt>"
             "</getProduktListeResult></getProduktListeResponse>"),
         true,
         false,
         {{u"VKSViewer", u"VKS Viewer"}, {u"VKSPruefer", u"VKS Pr\u00FCfer & Co"}, {u"", u""}}},
        // The result element is the second child of Body: the chain misses it.
        {envelope("<other/><getProduktListeResult><Produkt><osteroanmeldename>X</"
                  "osteroanmeldename></Produkt></getProduktListeResult>"),
         false,
         false,
         {}},
        {envelope("<getProduktListeResponse><getProduktListeResult/></getProduktListeResponse>"),
         true,
         true,
         {}},
        {envelope("<getProduktListeResponse><getProduktListeResult>  "
                  "</getProduktListeResult></getProduktListeResponse>"),
         true,
         true,
         {}},
        {"<getProduktListeResult><P><osteroanmeldename> spaced "
         "</osteroanmeldename></P></getProduktListeResult>",
         true,
         false,
         {{u" spaced ", u""}}},
        {envelope("<getProduktListeResponse><getProduktListeResult><Produkt>"), false, false, {}},
        {"not xml at all", false, false, {}},
        {"", false, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<Software> products;
        // Starts as false and is expected to be false after a failure, so a failed parse must not
        // report an empty list.
        bool empty = false;
        EXPECT_EQ(SoftwareWebservice::parseProductList(c.answer, true, products, empty), c.result)
            << c.answer;
        EXPECT_EQ(empty, c.empty) << c.answer;
        // Stops the test on a wrong count, as the loop below indexes both lists with the same
        // number.
        ASSERT_EQ(products.size(), c.products.size()) << c.answer;
        for (std::size_t i = 0; i < products.size(); ++i) {
            EXPECT_EQ(products[i].OsteroName, VKString(c.products[i].first.c_str()));
            EXPECT_EQ(products[i].DisplayName, VKString(c.products[i].second.c_str()));
            // The true passed to parseProductList() is copied to each product; nothing in the
            // answer says it.
            EXPECT_TRUE(products[i].isInternal);
            EXPECT_TRUE(products[i].availableVersions.empty());
        }
    }
}

TEST(WebserviceAnswers, VersionDetailsAppendVersionsWithTheirDevFlag) {
    // The entries differ in their isdev element: missing, TRUE, false, True and yes. The spellings
    // of true count in either case, anything else is not a development version. An entry with an
    // unreadable or missing version is still appended.
    const std::string answer = envelope(
        "<getVersionDetailsResponse><getVersionDetailsResult>"
        "<VersionDetail><version>1.0.0.0</version></VersionDetail>"
        "<VersionDetail><version>2.0.0.0</version><isdev>TRUE</isdev></VersionDetail>"
        "<VersionDetail><version>1.5</version><isdev>false</isdev></VersionDetail>"
        "<VersionDetail><version>2.0.0.0</version><isdev>True</isdev></VersionDetail>"
        "<VersionDetail><version>not-a-version</version><isdev>yes</isdev></VersionDetail>"
        "<VersionDetail/>"
        "</getVersionDetailsResult></getVersionDetailsResponse>");
    Software product;
    ASSERT_TRUE(SoftwareWebservice::parseVersionDetails(answer, product));
    struct Expected {
        VKVersion version;
        bool isDev;
    };
    // The unreadable version and the missing one both come out as an empty VKVersion, in their
    // places, so the positions still match the entries of the answer.
    const Expected expected[] = {{VKVersion("1.0.0.0"), false}, {VKVersion("2.0.0.0"), true},
                                 {VKVersion("1.5.0.0"), false}, {VKVersion("2.0.0.0"), true},
                                 {VKVersion(), false},          {VKVersion(), false}};
    ASSERT_EQ(product.availableVersions.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(product.availableVersions[i].version, expected[i].version) << i;
        EXPECT_EQ(product.availableVersions[i].isDev(), expected[i].isDev) << i;
        EXPECT_TRUE(product.availableVersions[i].isOfficial()) << i;
    }
    // The last of two equal versions is the newest one and the indexed one.
    EXPECT_EQ(product.newestVersionIndex, 3);
    EXPECT_EQ(product.findVersion(VKVersion("2.0.0.0")).value_or(-1), 3);
}

TEST(WebserviceAnswers, VersionDetailsWithoutEntriesOrResultFail) {
    // In order: a result without entries, a result that is the second child of its parent, the
    // answer of the other method, and text that is no XML. The first one differs from the product
    // list, where an empty result is a success.
    const std::string answers[] = {
        envelope(
            "<getVersionDetailsResponse><getVersionDetailsResult/></getVersionDetailsResponse>"),
        envelope("<getVersionDetailsResponse><x/><getVersionDetailsResult><V><version>1</version></"
                 "V></getVersionDetailsResult></getVersionDetailsResponse>"),
        envelope("<getProduktListeResponse><getProduktListeResult><P/></getProduktListeResult></"
                 "getProduktListeResponse>"),
        "<<<",
    };
    for (const std::string& answer : answers) {
        Software product;
        EXPECT_FALSE(SoftwareWebservice::parseVersionDetails(answer, product)) << answer;
        EXPECT_TRUE(product.availableVersions.empty()) << answer;
    }
}

TEST(WebserviceAnswers, TextsAreReadInTheCodePageTheAnswerDeclares) {
    using E = SoftwareWebservice::AnswerEncoding;
    // One answer is followed through all stages: the code page recognised, the two texts as read,
    // and the bytes of the name when it is sent back in the next request.
    struct Case {
        const char* why;
        std::string head;  // the XML declaration, if any
        std::string name;  // osteroanmeldename as written
        std::string display;
        E encoding;
        std::u16string wantName;
        std::u16string wantDisplay;
        std::string wantWire;  // the name as it goes back to the server
    };
    // Byte 80 is the euro sign in Windows-1252, so an answer declared as ISO-8859-1 is read as
    // Windows-1252 too. In that row the references give three characters: two go back as E4 and
    // 80, and the third has no place in the code page and becomes a question mark. In the last row
    // the single byte E4 is not valid UTF-8, so the declaration is overruled.
    const Case cases[] = {
        {"declared windows-1252", R"(<?xml version="1.0" encoding="windows-1252"?>)", "G\xE4mma",
         "G\xE4mma Werkzeug \x80", E::Windows1252, u"G\u00E4mma", u"G\u00E4mma Werkzeug \u20AC",
         "G\xE4mma"},
        {"declared in other spellings", "<?xml version='1.0' encoding = 'CP1252' ?>", "\x8A", "x",
         E::Windows1252, u"\u0160", u"x", "\x8A"},
        {"declared latin1, references too", R"(<?xml version="1.0" encoding="ISO-8859-1"?>)",
         "&#228;&#8364;&#x4E2D;", "\xE4", E::Windows1252, u"\u00E4\u20AC\u4E2D", u"\u00E4",
         "\xE4\x80?"},
        {"declared utf-8", R"(<?xml version="1.0" encoding="utf-8"?>)", "G\xC3\xA4mma",
         "\xE2\x82\xAC", E::Utf8, u"G\u00E4mma", u"\u20AC", "G\xC3\xA4mma"},
        {"undeclared and valid UTF-8", "", "G\xC3\xA4mma", "x", E::Utf8, u"G\u00E4mma", u"x",
         "G\xC3\xA4mma"},
        {"declared utf-8 but not UTF-8", R"(<?xml version="1.0" encoding="utf-8"?>)", "G\xE4mma",
         "x", E::Windows1252, u"G\u00E4mma", u"x", "G\xE4mma"},
    };
    for (const Case& c : cases) {
        const std::string answer = c.head + "<getProduktListeResult><P><osteroanmeldename>" +
                                   c.name + "</osteroanmeldename><public_name>" + c.display +
                                   "</public_name></P></getProduktListeResult>";
        EXPECT_EQ(SoftwareWebservice::answerEncoding(answer), c.encoding) << c.why;
        std::vector<Software> products;
        // Filled in step with the products, one entry for each, so wire[i] is the name of
        // products[i] in the server's own encoding.
        std::vector<VKStringA> wire;
        bool empty = true;
        ASSERT_TRUE(SoftwareWebservice::parseProductList(answer, false, products, empty, &wire))
            << c.why;
        ASSERT_EQ(products.size(), 1u) << c.why;
        ASSERT_EQ(wire.size(), 1u) << c.why;
        EXPECT_EQ(products[0].OsteroName, VKString(c.wantName.c_str())) << c.why;
        EXPECT_EQ(products[0].DisplayName, VKString(c.wantDisplay.c_str())) << c.why;
        EXPECT_EQ(std::string(wire[0].view()), c.wantWire) << c.why;
        // The request for the versions is built from the wire bytes and not from the UTF-16 name.
        // The server gets the name back in the code page it wrote, where a conversion to UTF-8
        // would give it a different text.
        EXPECT_EQ(SoftwareWebservice::versionDetailsWireParameters(wire[0], true),
                  VKStringA("osteroanmeldename=" + c.wantWire + "|isDev=True"))
            << c.why;
    }
    // Version lists are read the same way.
    Software product;
    // Byte A0 alone is not valid UTF-8 but is a no-break space in Windows-1252. The version must
    // still be appended; its value is not compared here.
    ASSERT_TRUE(SoftwareWebservice::parseVersionDetails(
        "<?xml version=\"1.0\" "
        "encoding=\"windows-1252\"?><getVersionDetailsResult><V><version>1.2\xA0</version></V></"
        "getVersionDetailsResult>",
        product));
    ASSERT_EQ(product.availableVersions.size(), 1u);
}

TEST(WebserviceAnswers, ErrorTextsAreFlattenedToOneLine) {
    // All rows fit a single pass in which a CR LF pair, a pair of blanks, or a single CR or LF
    // becomes one blank. Blanks made this way are not joined again, so two line ends in a row
    // leave two blanks.
    const std::pair<const char*, const char*> cases[] = {
        {"first\r\nsecond  third", "first second third"},
        {"a\nb\rc", "a b c"},
        {"a   b", "a  b"},  // one pass: the third blank stays
        {"a\r\n\r\nb", "a  b"},
        {"  ", " "},
        {"", ""},
    };
    for (const auto& [raw, flat] : cases) {
        EXPECT_EQ(SoftwareWebservice::flattenErrorText(raw), VKStringA(flat)) << raw;
    }
}

// --- message callbacks on a real context ------------------------------------------------

class WebserviceCallbacks : public ::testing::Test {
protected:
    // Creates a real library context whose user pointer is the client under test. The context is
    // remembered for TearDown(), so a test never deletes it itself.
    PelCommApp* makeContext(void* user, std::uint32_t appId) {
        PelCommAppSettings settings;
        PelCommAppSettingsInit(&settings);
        settings.user = user;
        settings.appId = appId;
        // The context's own callback ignores its arguments. The tests call cbEthMessage() directly
        // instead, so whatever the library reports on its own does not reach the client.
        settings.messageCb = [](PelCommApp*, PelSession*, int, int, void*) { return 1; };
        PelCommApp* context = withPelLock([&] { return PelCommAppCreate(nullptr, &settings); });
        if (context != nullptr) contexts_.push_back(context);
        return context;
    }
    void TearDown() override {
        // A reference, so that the library clears the entry in the vector itself; with a copy the
        // last check would look at the old pointer.
        for (PelCommApp*& context : contexts_) {
            withPelLock([&] { return PelCommAppDelete(&context); });
            // Deleting may need several work passes before the library sets the pointer to null.
            // The limit turns a context that never goes away into a failed check instead of an
            // endless loop. The lock is taken anew for each pass.
            for (int i = 0; context != nullptr && i < 100000; ++i) {
                withPelLock([] { return PelCommAppWork(); });
            }
            EXPECT_EQ(context, nullptr);
        }
    }
    // Passes a message on as the library would, with a null session. In these tests an answer of 1
    // lets the library go on and 2 refuses.
    int message(PelCommApp* context, int msgClass, int code, void* data) {
        return SoftwareWebservice::cbEthMessage(context, nullptr, msgClass, code, data);
    }

    std::vector<PelCommApp*> contexts_;
};

TEST_F(WebserviceCallbacks, ContextWithoutClientObjectIsAnError) {
    PelCommApp* context = makeContext(nullptr, 43);
    ASSERT_NE(context, nullptr);
    // The message itself would be harmless, as the same one with a null answer gives 1 when a
    // client is set. The missing user pointer alone makes it 2.
    EXPECT_EQ(message(context, 3, 3, nullptr), 2);
}

TEST_F(WebserviceCallbacks, ConnectionSetupUsesTheRegistryConnection) {
    ConnectionInfo connection;
    // Loading first keeps the stored values of the fields that the test does not set.
    connection.load();
    connection.setAddress(VKString(u"127.0.0.1"));
    connection.setPort(4711);
    ASSERT_TRUE(connection.save());

    SoftwareWebservice client;
    PelCommApp* context = makeContext(&client, 43);
    ASSERT_NE(context, nullptr);
    PelConnectionDescriptor descriptor{};
    EXPECT_EQ(message(context, 0, 0, &descriptor), 1);
    // Address and port are joined with a comma into one text, the form the library expects.
    EXPECT_STREQ(descriptor.address, "127.0.0.1,4711");
    EXPECT_EQ(descriptor.recvBufferSize, 0x80020u);
    EXPECT_EQ(descriptor.sendBufferSize, 0x80020u);
    // Connection events arrive through the other overload of cbEthMessage(), which gets its client
    // from this pointer.
    EXPECT_EQ(descriptor.eventUser, &client);
    EXPECT_NE(descriptor.eventCb, nullptr);

    // A connection text longer than the descriptor holds refuses the session: a cut address
    // would name another host, and no address would never connect.
    connection.setAddress(VKString(std::string(129, 'h')));
    ASSERT_TRUE(connection.save());
    SoftwareWebservice longName;
    PelCommApp* longContext = makeContext(&longName, 43);
    PelConnectionDescriptor refused{};
    // 129 characters of address plus the 5 of ",4711" make 134, and the limit is 128. Besides the
    // answer 2, the client keeps a progress value and a text of its own, so the caller learns the
    // reason although no connection was ever tried.
    EXPECT_EQ(message(longContext, 0, 0, &refused), 2);
    EXPECT_STREQ(refused.address, "");
    EXPECT_EQ(longName.progress(), SoftwareWebservice::PROGRESS_CONNECT_FAILED);
    EXPECT_EQ(longName.lastError(), VKString("SoftwareWebservice: the update-server connection "
                                             "text is too long (134 characters, at most 128): " +
                                             std::string(129, 'h') + ",4711"));

    // Another application's context gets nothing filled in.
    PelCommApp* download = makeContext(&client, 42);
    // The user pointer is the same client as above, so it is the application id, 42 instead of 43,
    // that decides. The answer is still 1: the message is let through, not refused.
    PelConnectionDescriptor untouched{};
    EXPECT_EQ(message(download, 0, 0, &untouched), 1);
    EXPECT_STREQ(untouched.address, "");
    EXPECT_EQ(untouched.eventCb, nullptr);
}

TEST_F(WebserviceCallbacks, LoginStartWritesTheBasicDocument) {
    SoftwareWebservice client;
    client.setCheckInternal(false);
    PelCommApp* context = makeContext(&client, 43);
    PelLoginRecord login{};
    // Starts as the binary kind, so that the check below proves that the callback changed it.
    login.kind = PELLOGIN_KIND_BINARY;
    EXPECT_EQ(message(context, 2, 0, &login), 1);
    EXPECT_EQ(login.kind, static_cast<std::uint32_t>(PELLOGIN_KIND_JSON));
    const std::string text(login.text);
    // rfind() with position 0 tests for a prefix. The device name that follows differs between
    // machines, so the document is checked at its start, at one known field and at its end, but
    // never as a whole.
    EXPECT_EQ(text.rfind(R"({"Device":{"Name":)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("DeviceType":"x86/x64-Machine")"), std::string::npos) << text;
    const std::string tail = R"(,"IsInternal":false})";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(WebserviceCallbacks, LoginResultSetsProgress) {
    struct Case {
        bool checkInternal;
        int code;
        int answer;
        std::uint32_t progress;  // starting from 2 (connected)
    };
    // Code 0 keeps the progress at 2, with or without the internal session. The other codes give
    // 0x8080, in which the bit of the connected state is gone: a failure replaces the progress and
    // does not add to it.
    const Case cases[] = {
        {false, 0, 1, 2},      {true, 0, 1, 2},       {false, 3, 2, 0x8080},  {false, 6, 2, 0x8080},
        {false, 8, 2, 0x8080}, {false, 9, 2, 0x8080}, {false, 77, 2, 0x8080},
    };
    for (const Case& c : cases) {
        SoftwareWebservice client;
        client.setCheckInternal(c.checkInternal);
        PelCommApp* context = makeContext(&client, 43);
        PelCommEvent connected{PELCOMM_EVENT_CONNECTED, 0, 0};
        // Brings the client to progress 2 first, as a real login follows a connection. Without
        // this step the rows would start from 0.
        SoftwareWebservice::cbEthMessage(nullptr, &connected, &client);
        // The callback takes a pointer to non-const data, so the constant table entry is copied.
        int code = c.code;
        EXPECT_EQ(message(context, 2, 14, &code), c.answer) << c.code;
        EXPECT_EQ(client.progress(), c.progress) << c.code;
    }
    // Without internal session the login result alone marks the login.
    SoftwareWebservice client;
    client.setCheckInternal(false);
    PelCommApp* context = makeContext(&client, 43);
    int ok = 0;
    EXPECT_EQ(message(context, 2, 14, &ok), 1);
    // No connected event came before this, so the 2 can come only from the login result.
    EXPECT_EQ(client.progress(), 2u);
}

TEST_F(WebserviceCallbacks, AnswerAndErrorMessages) {
    SoftwareWebservice client;
    PelCommApp* context = makeContext(&client, 43);
    const char text[] = "<x>answer</x>";
    const auto length = static_cast<std::uint32_t>(std::strlen(text));
    // A complete answer: the present flag, the text, and two equal lengths, followed by the
    // largest length accepted.
    PelWebServiceAnswer answer{PELWS_ANSWER_PRESENT, text, length, length,
                               PEL_WEBSERVICE_MAX_ANSWER};
    EXPECT_EQ(message(context, 3, 3, &answer), 1);
    EXPECT_EQ(client.answer(), VKStringA(text));

    // Without flags or without text the answer is not taken.
    PelWebServiceAnswer noFlags{0, "other", 5, 5, PEL_WEBSERVICE_MAX_ANSWER};
    EXPECT_EQ(message(context, 3, 3, &noFlags), 1);
    // The earlier text is still there, so an answer that is not taken leaves the old one alone.
    EXPECT_EQ(client.answer(), VKStringA(text));
    EXPECT_EQ(message(context, 3, 3, nullptr), 1);

    // An answer refused for its announced length fails the request and says why.
    SoftwareWebservice refusing;
    PelCommApp* refusingContext = makeContext(&refusing, 43);
    PelWebServiceAnswer tooLarge{
        PELWS_ANSWER_PRESENT | PELWS_ANSWER_INCOMPLETE | PELWS_ANSWER_TOO_LARGE, "", 0, 1500000000u,
        16777216u};
    // The callback returns 1 although the request has failed. The failure is carried by the
    // progress and the error text, so a caller must not judge by the answer to the message.
    EXPECT_EQ(message(refusingContext, 3, 3, &tooLarge), 1);
    EXPECT_TRUE(refusing.answer().isEmpty());
    EXPECT_TRUE(refusing.progressFailed());
    EXPECT_EQ(refusing.lastError(),
              VKString(u"SoftwareWebservice: answer refused: the update server announced "
                       u"1500000000 bytes, more than the 16777216 accepted"));

    // A web-service error empties the answer and fails the request.
    PelWebServiceError error{"line one\r\nline two", 4};
    // Unlike the refused length above, this answers 2. The text with its CR LF is flattened before
    // it is reported.
    EXPECT_EQ(message(context, 3, 4, &error), 2);
    EXPECT_TRUE(client.answer().isEmpty());
    EXPECT_EQ(client.progress(), 0x8080u);
    EXPECT_TRUE(client.progressFailed());
    PelWebServiceError unknown{nullptr, 0};
    // An error record without a text still fails the request, while no record at all, in the next
    // line, is passed over with 1.
    EXPECT_EQ(message(context, 3, 4, &unknown), 2);
    EXPECT_EQ(message(context, 3, 4, nullptr), 1);
}

TEST_F(WebserviceCallbacks, LoginAnswerAndInternalSessionQuestions) {
    SoftwareWebservice client;
    PelCommApp* context = makeContext(&client, 43);
    // Message 15 of class 10 brings the login answer as JSON text. No text is refused, and so is a
    // success without a key, which leaves the stored key at 0.
    EXPECT_EQ(message(context, 10, 15, nullptr), 2);
    char noKey[] = R"({"Success":true})";
    EXPECT_EQ(message(context, 10, 15, noKey), 2);
    EXPECT_EQ(client.reqAuthKey(), 0u);
    // The largest value of 32 bits: it must neither overflow nor turn negative on its way through
    // the JSON reader.
    char withKey[] = R"({"Success":true,"ReqAuthKey":4294967295})";
    EXPECT_EQ(message(context, 10, 15, withKey), 1);
    EXPECT_EQ(client.reqAuthKey(), 0xFFFFFFFFu);

    client.setCheckInternal(true);
    // Message 16 asks whether an internal session is wanted, and the answer is simply the setting:
    // 1 for yes, 2 for no.
    EXPECT_EQ(message(context, 10, 16, nullptr), 1);
    client.setCheckInternal(false);
    EXPECT_EQ(message(context, 10, 16, nullptr), 2);

    // Message 17 wants a text written into a buffer, so a null buffer is refused.
    EXPECT_EQ(message(context, 10, 17, nullptr), 2);

    // Texts of a server that writes Windows-1252 are read as such.
    SoftwareWebservice refusedClient;
    PelCommApp* refusedContext = makeContext(&refusedClient, 43);
    // The bytes FC and E4 stand alone here, which makes the text invalid as UTF-8. The refusal
    // text must come out with the right letters and not be dropped as broken JSON.
    char refusal[] =
        "{\"Success\":false,\"Code\":6,\"Desc\":\"Zugriff f\xFCr Ger\xE4te gesperrt\"}";
    EXPECT_EQ(message(refusedContext, 10, 15, refusal), 2);
    EXPECT_EQ(
        refusedClient.lastError(),
        VKString(u"SoftwareWebservice: login refused (6) PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS: "
                 u"\"Zugriff f\u00FCr Ger\u00E4te gesperrt\""));
    // The literal is split because the f behind FC is a hex digit and would be read as part of the
    // escape.
    char keyInWindows1252[] =
        "{\"Success\":true,\"Desc\":\"gepr\xFC"
        "ft\",\"ReqAuthKey\":12}";
    // The same client was refused just before; a later good answer still stores its key.
    EXPECT_EQ(message(refusedContext, 10, 15, keyInWindows1252), 1);
    EXPECT_EQ(refusedClient.reqAuthKey(), 12u);

    // The verdict marks the login in every case.
    char refused[] = R"({"Success":false,"Code":3})";
    // Even a verdict of false is answered with 1 and sets bit 2: a refused internal session does
    // not end the request. The same holds for a null text, on a client that had no earlier
    // messages.
    EXPECT_EQ(message(context, 10, 18, refused), 1);
    EXPECT_EQ(client.progress() & 2u, 2u);
    SoftwareWebservice other;
    PelCommApp* otherContext = makeContext(&other, 43);
    EXPECT_EQ(message(otherContext, 10, 18, nullptr), 1);
    EXPECT_EQ(other.progress() & 2u, 2u);
}

TEST_F(WebserviceCallbacks, InternalAuthenticationTextWithoutProviderIsEmptyObject) {
    // The location is shared by the whole process, so it is saved here and set back at the end for
    // the tests that follow.
    const AuthProviderLocation saved = authProviderLocation();
    AuthProviderLocation nowhere;
    nowhere.libraryName = VKStringA("libSrvAuthProvider-not-installed.so");
    nowhere.folder = VKString(u"/nonexistent-folder");
    setAuthProviderLocation(nowhere);

    SoftwareWebservice client;
    PelCommApp* context = makeContext(&client, 43);
    // Without a Success field the answer is accepted as well; the key is what counts.
    char withKey[] = R"({"ReqAuthKey":77})";
    ASSERT_EQ(message(context, 10, 15, withKey), 1);
    char buffer[PELCOMMAPP_TEXT_SIZE];
    // Filled with a letter, so that the comparison below succeeds only if the callback wrote both
    // the text and its terminating zero.
    std::memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(message(context, 10, 17, buffer), 1);
    EXPECT_STREQ(buffer, "{}");
    setAuthProviderLocation(saved);
}

TEST(WebserviceEvents, ConnectionEventsDriveTheProgressWord) {
    struct Step {
        int event;
        int answer;
        std::uint32_t progress;  // after the event
    };
    // The steps run on one client and build on each other, so their order matters. A disconnect
    // adds 8 to the 2 of the connection, giving 0xA. A lost connection adds 0x8080 to that, giving
    // 0x808A. The failed connect that follows drops the 8 again and leaves 0x8082. The unknown
    // event 4242 is answered with 2 but leaves the progress as it is.
    const Step steps[] = {
        {PELCOMM_EVENT_CONNECTING, 1, 0},
        {PELCOMM_EVENT_CONNECTED, 0, 0x2},
        {PELCOMM_EVENT_DISCONNECTED, 0, 0xA},
        {2005, 0, 0xA},
        {12005, 0, 0xA},
        {4242, 2, 0xA},
        {PELCOMM_EVENT_LOST, 2, 0x808A},
        {PELCOMM_EVENT_CANNOT_CONNECT, 2, 0x8082},
    };
    SoftwareWebservice client;
    for (const Step& step : steps) {
        const PelCommEvent event{step.event, 0, 0};
        EXPECT_EQ(SoftwareWebservice::cbEthMessage(nullptr, &event, &client), step.answer)
            << step.event;
        EXPECT_EQ(client.progress(), step.progress) << step.event;
    }
    const PelCommEvent any{PELCOMM_EVENT_CONNECTED, 0, 0};
    // An event without a client has no progress to change and is answered with 2.
    EXPECT_EQ(SoftwareWebservice::cbEthMessage(nullptr, &any, nullptr), 2);
}

// --- against the reference update server --------------------------------------------------

std::map<std::u16string, std::vector<std::string>> listing(const std::vector<Software>& products) {
    // The map sorts the products by name, so comparisons do not depend on the order in which the
    // server lists them. The versions of a product keep their order.
    std::map<std::u16string, std::vector<std::string>> out;
    for (const Software& p : products) {
        // Creates the entry even for a product without versions, so the product still counts. Two
        // products of the same name would share one entry.
        auto& versions = out[std::u16string(p.OsteroName.view())];
        for (const SoftwareVersion& v : p.availableVersions) {
            versions.push_back(toUtf8(v.version.toText(4)) + (v.isDev() ? " dev" : ""));
        }
    }
    return out;
}

TEST(WebserviceServer, ProductListWithVersions) {
    UpdateServer server({});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());

    SoftwareWebservice client;
    std::vector<Software> products;
    ASSERT_TRUE(client.getProduktListe(false, false, products));
    const auto got = listing(products);
    ASSERT_EQ(got.size(), 2u);
    // Both names are checked first, as at() would throw on a missing one and hide which product is
    // absent.
    ASSERT_TRUE(got.count(u"VKSPruefer"));
    ASSERT_TRUE(got.count(u"VKSViewer"));
    EXPECT_EQ(got.at(u"VKSViewer"), (std::vector<std::string>{"1.0.0.0", "1.1.0.0"}));
    EXPECT_EQ(got.at(u"VKSPruefer").size(), 2u);
    for (const Software& p : products) {
        EXPECT_FALSE(p.isInternal);
        if (p.OsteroName == u"VKSPruefer") {
            EXPECT_EQ(p.DisplayName, VKString(u"VKS Pr\u00FCfer"));
            EXPECT_EQ(p.newestVersion().version, VKVersion("2.1.5.0"));
        }
    }

    // Developer mode adds the development build, flagged as such.
    ASSERT_TRUE(client.getProduktListe(true, false, products));
    // The vector still held the first list when it was passed in again. Versions that had been
    // appended to it would show up twice here, so the exact list also proves that the old content
    // is replaced.
    EXPECT_EQ(listing(products).at(u"VKSViewer"),
              (std::vector<std::string>{"1.0.0.0", "1.1.0.0", "1.2.0.3 dev"}));
}

TEST(WebserviceServer, EachProductListHandsOverTheConnectionItLoaded) {
    UpdateServer server({});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());

    SoftwareWebservice client;
    std::vector<Software> products;
    // Without a receiver the request goes on as before.
    ASSERT_TRUE(client.getProduktListe(false, false, products));
    std::vector<ConnectionInfo> handed;
    // The receiver writes into a local vector through a reference, which works because the client
    // does not use it after this test.
    client.setConnectionHandover([&handed](const ConnectionInfo& c) { handed.push_back(c); });
    ASSERT_TRUE(client.getProduktListe(false, false, products));
    ASSERT_TRUE(client.getProduktListe(true, false, products));
    // Three lists were requested, but the first ran before the receiver was set, so two
    // connections are handed over, one for each later list.
    ASSERT_EQ(handed.size(), 2u);
    for (const ConnectionInfo& c : handed) {
        EXPECT_TRUE(c.isValid());
        EXPECT_EQ(c.connectionText(),
                  toAnsi(format(u"127.0.0.1,%1", static_cast<unsigned>(server.port()))));
        EXPECT_TRUE(c.proxy().isValid());
    }
}

TEST(WebserviceServer, ClientsOnTwoThreadsShareTheLibrary) {
    UpdateServer server({});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());
    // Each thread has a list and a flag of its own, and the main thread reads those of the other
    // one after join(). The library and its lock are all they share.
    std::vector<Software> first, second;
    bool okFirst = false, okSecond = false;
    std::thread other([&] {
        SoftwareWebservice client;
        okSecond = client.getProduktListe(true, false, second);
    });
    {
        // Runs while the other thread is at work, so the two clients take turns in the library.
        // Each must get the full list, with no answer ending up at the other client.
        SoftwareWebservice client;
        okFirst = client.getProduktListe(true, false, first);
    }
    other.join();
    EXPECT_TRUE(okFirst);
    EXPECT_TRUE(okSecond);
    EXPECT_EQ(listing(first), listing(second));
    EXPECT_EQ(listing(first).at(u"VKSViewer"),
              (std::vector<std::string>{"1.0.0.0", "1.1.0.0", "1.2.0.3 dev"}));
}

TEST(WebserviceServer, InternalSessionAddsInternalProducts) {
    LogCapture log;
    UpdateServer server({"--internal-auth", "accept"});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());
    const AuthProviderLocation saved = authProviderLocation();
    AuthProviderLocation location;
    // The folder holds a provider library built for the tests, which supplies the text the server
    // is told to accept.
    location.folder = VKString((fs::path(VKS_TEST_PROVIDER_ROOT) / "value").string());
    setAuthProviderLocation(location);

    SoftwareWebservice client;
    std::vector<Software> products;
    const bool ok = client.getProduktListe(false, true, products);
    // Set back before the first check, so that a failed ASSERT, which leaves the test at once,
    // cannot pass this location on to later tests.
    setAuthProviderLocation(saved);
    ASSERT_TRUE(ok);
    // The key comes from the server's login answer, so a value other than 0 shows that this answer
    // was read.
    EXPECT_NE(client.reqAuthKey(), 0u);
    EXPECT_TRUE(log.waitFor(
        "SoftwareWebservice: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Session is now internal"));
    const auto got = listing(products);
    ASSERT_TRUE(got.count(u"VKSServiceTool"));
    EXPECT_EQ(got.at(u"VKSServiceTool"), (std::vector<std::string>{"0.9.0.0"}));
    // The flag follows from the request and not from the product, so it is set for the ordinary
    // products as well.
    for (const Software& p : products) EXPECT_TRUE(p.isInternal);
}

TEST(WebserviceServer, EmptyProductListIsASuccessWithAWarning) {
    LogCapture log;
    const testing_support::TempDir empty("vks-catalogue");
    {
        UpdateServer server({"--catalogue", empty.path()});
        ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
        pointConnectionAt(server.port());
        SoftwareWebservice client;
        // Starts with three entries, so that an empty list afterwards shows that the call cleared
        // it and did not merely add nothing.
        std::vector<Software> products(3);
        EXPECT_TRUE(client.getProduktListe(false, false, products));
        EXPECT_TRUE(products.empty());
    }
    // The warning is what tells an empty catalogue from a filled one in the log, as the return
    // value and the closing line are those of a success.
    EXPECT_TRUE(log.waitFor("SoftwareWebservice::getProduktListe no entrys found"));
    EXPECT_TRUE(log.waitFor("SoftwareWebservice::getProduktListe: Finished successfully"));
}

// Each product costs a request of its own with connection and login; a request once paused
// 1 ms after each of its some thirty work passes, so 100 products took at least 3 s however
// fast the machine. Waiting on the socket instead leaves a few milliseconds per product even
// under sanitizers.
TEST(WebserviceServer, ListOfManyProductsDoesNotWaitAMillisecondPerStep) {
    constexpr int kProducts = 100;
    const testing_support::TempDir catalogue("vks-catalogue");
    for (int i = 0; i < kProducts; ++i) {
        const fs::path version =
            fs::path(catalogue.path()) / ("Prod" + std::to_string(i)) / "1.0.0.0";
        // The catalogue is laid out as product, then version, then the files, so each product here
        // has exactly one version, checked below.
        fs::create_directories(version);
        std::ofstream(version / "Prod_RUN.cmd") << "exit 0\n";
    }
    UpdateServer server({"--catalogue", catalogue.path()});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());

    SoftwareWebservice client;
    std::vector<Software> products;
    // The steady clock is not moved by a change of the system time, which could otherwise spoil
    // the measurement.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.getProduktListe(false, false, products));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(products.size(), static_cast<size_t>(kProducts));
    for (const Software& p : products) {
        ASSERT_EQ(p.availableVersions.size(), 1u);
    }
    // The limit lies below the 3 s that the pauses alone would take and still allows 25 ms for
    // each of the 100 products.
    EXPECT_LT(took, std::chrono::milliseconds(2500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(WebserviceServer, FailuresLeaveAnEmptyList) {
    LogCapture log;
    struct Case {
        const char* why;
        std::vector<std::string> options;
        const char16_t* reason;
    };
    // Each row makes the server fail at a different stage, at the login or at the request itself,
    // and names the exact text the caller gets. In the second one the CR LF and the double blank
    // each become one blank, and the two UTF-8 bytes become one letter.
    const Case cases[] = {
        {"login refused",
         {"--refuse-login", "6"},
         u"SoftwareWebservice: login refused (6) PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS: \"logins "
         u"are refused by configuration\""},
        {"web-service error",
         {"--webservice-error", "Wartung\r\nbitte  sp\xC3\xA4ter"},
         u"SoftwareWebservice error(1): Wartung bitte sp\u00E4ter"},
    };
    for (const Case& c : cases) {
        UpdateServer server(c.options);
        ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
        pointConnectionAt(server.port());
        SoftwareWebservice client;
        // One entry is there beforehand, so that the check for an empty list also covers clearing
        // it after a failure.
        std::vector<Software> products(1);
        EXPECT_FALSE(client.getProduktListe(false, false, products)) << c.why;
        EXPECT_TRUE(products.empty()) << c.why;
        EXPECT_TRUE(client.progressFailed()) << c.why;
        EXPECT_EQ(client.lastError(), VKString(c.reason)) << c.why;
        EXPECT_TRUE(log.waitFor(toUtf8(VKString(c.reason)))) << c.why;
    }
    // These two lines do not depend on the reason, so they are looked for once, after both rows.
    EXPECT_TRUE(log.waitFor("SoftwareWebservice Aborting: Error"));
    EXPECT_TRUE(log.waitFor("SoftwareWebservice::getProduktListe: Finished unsuccessfully"));
}

TEST(WebserviceServer, UnreachableServerFailsWithCannotConnect) {
    LogCapture log;
    SoftwareWebservice client;
    std::uint16_t port = 0;
    {
        // The server lives in this block. A good request leaves an answer in the client, and the
        // end of the block stops the server, which leaves a port that was valid a moment ago.
        UpdateServer server({});
        port = server.port();
        ASSERT_NE(port, 0) << "update-server did not start: " << server.startup();
        pointConnectionAt(port);
        std::vector<Software> products;
        ASSERT_TRUE(client.getProduktListe(false, false, products));
        EXPECT_FALSE(client.answer().isEmpty());
    }
    // The same port, now closed: the earlier answer must not be read as this one's.
    std::vector<Software> products(2);
    // Same client, same stored connection, but nobody listens any more. The request must fail on
    // its own account, clear both the list and the old answer, and report the failed connect.
    EXPECT_FALSE(client.getProduktListe(false, false, products));
    EXPECT_TRUE(products.empty());
    EXPECT_TRUE(client.progressFailed());
    EXPECT_EQ(client.lastError(), VKString(u"SoftwareWebservice::cbEthMessage() : Cannot connect"));
    EXPECT_TRUE(client.answer().isEmpty());
    EXPECT_TRUE(log.waitFor("SoftwareWebservice::cbEthMessage() : Cannot connect"));
}

TEST(WebserviceServer, TooLongConnectionTextFailsAtOnceWithItsReason) {
    // A valid host name of 129 characters does not fit the library's connection text.
    std::string host;
    // Four labels of 31 letters with their dots make 128 characters, and the last label brings
    // 135. Removing 6 from the front shortens the first label to 25 letters and leaves 129, with
    // no label longer than the 63 that DNS allows.
    for (int i = 0; i < 4; ++i) host += std::string(31, 'a' + i) + ".";
    host += "vkstest";
    ASSERT_EQ(host.size(), 135u);
    host.erase(0, 6);
    ASSERT_EQ(host.size(), 129u);
    LogCapture log;
    ConnectionInfo connection;
    connection.load();
    connection.setAddress(VKString(host));
    connection.setPort(8097);
    ASSERT_TRUE(connection.save());
    SoftwareWebservice client;
    std::vector<Software> products(1);
    // No server is started here. The refusal comes while the connection is being set up, from the
    // length alone: 129 characters and the 5 of ",8097" make 134.
    EXPECT_FALSE(client.getProduktListe(false, false, products));
    EXPECT_TRUE(products.empty());
    const VKString reason(
        "SoftwareWebservice: the update-server connection text is too long (134 characters, at "
        "most 128): " +
        host + ",8097");
    EXPECT_EQ(client.lastError(), reason);
    EXPECT_TRUE(log.waitFor(toUtf8(reason)));
    EXPECT_TRUE(log.waitFor("SoftwareWebservice::getProduktListe: Finished unsuccessfully"));
}

TEST(WebserviceServer, EmptyServiceOrMethodFailsWithoutContactingTheServer) {
    SoftwareWebservice client;
    // Called directly, without a product list around it, to reach the check of the names. The
    // progress stays at its starting value, which shows that no connection was begun; no server is
    // needed for this test.
    EXPECT_FALSE(client.queryWebservice(VKStringA(), VKStringA("getProduktListe"), VKStringA()));
    EXPECT_FALSE(client.queryWebservice(VKStringA("vkssoftwareupdate"), VKStringA(), VKStringA()));
    EXPECT_EQ(client.progress(), SoftwareWebservice::PROGRESS_PREPARING);
}

TEST(WebserviceServer, StopRequestEndsAWaitingRequest) {
    // A server that delays every answer far beyond the test: the stop check ends the wait.
    UpdateServer server({"--delay-ms", "120000"});
    ASSERT_NE(server.port(), 0) << "update-server did not start: " << server.startup();
    pointConnectionAt(server.port());
    SoftwareWebservice client;
    int asked = 0;
    // Says no 200 times and yes from the 201st question on. The client has to keep asking while it
    // waits for the answer, or the test would hang for the delay of two minutes.
    client.setStopCheck([&asked] { return ++asked > 200; });
    std::vector<Software> products;
    EXPECT_FALSE(client.getProduktListe(false, false, products));
    // Proves that the request ended through the stop and not through an earlier failure, which
    // would also have returned false.
    EXPECT_GT(asked, 200);
}

}  // namespace
}  // namespace vks
