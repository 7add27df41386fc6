/*
 * Checks the JSON documents a client sends at login and the reading of the JSON answers that come
 * back. Fixed inputs come from device() and product(), text() turns a document into a string, and
 * most expected texts are the shared kDevice prefix plus a tail, so members, order and spacing are
 * compared byte for byte. Functions that write are judged by return value and text. Functions that
 * read are judged by return value and by out parameters that start from marker values, so an
 * untouched parameter can be told from a written one.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/vksysinfo.h"
#include "service/pipeline/logindocuments.h"
#include "service/state/dataprovider.h"

namespace vks {
namespace {

// The default version carries a suffix that kDevice does not have, so every comparison with
// kDevice also covers the cut at the dash. The machine id is 2^64-1, the largest 64-bit value; a
// detour through a signed or floating-point type would show in the UUID text.
LoginDevice device(const char16_t* version = u"2.3.1-beta") {
    LoginDevice d;
    d.productName = VKString(u"VKS Update Service");
    d.productVersion = VKString(version);
    d.osName = VKString(u"Debian GNU/Linux 12 (bookworm)");
    d.machineId = 18446744073709551615ull;
    return d;
}

std::string text(const JsonDocument& document) {
    const VKStringA written = writeJSONDocument(document);
    // The explicit length keeps a zero byte inside the text from shortening the comparison
    // unnoticed.
    return std::string(written.c_str(), written.length());
}

Software product(const char16_t* name, std::initializer_list<const char*> versions,
                 const char* installed = "0.0.0.0") {
    Software s;
    s.OsteroName = VKString(name);
    for (const char* v : versions) s.appendVersion(SoftwareVersion(VKVersion(v)));
    s.installedVersion = SoftwareVersion(VKVersion(installed));
    return s;
}

// Opens the outer object and closes only the Device member, so each use must add the remaining
// members and the last brace. The values must match device(). The delimiter J is needed because
// the text contains a closing parenthesis followed by a quote, which would end a plain raw string.
const std::string kDevice =
    R"J({"Device":{"Name":"VKS Update Service","SW Version":"2.3.1","OS Version":"Debian GNU/Linux 12 (bookworm)","DeviceType":"x86/x64-Machine","UUID":"18446744073709551615"})J";

TEST(LoginDocuments, BasicDocumentIsUnformattedWithMembersInOrder) {
    JsonDocument document = JsonDocument::object();
    EXPECT_TRUE(getBasicJSONLogin(document, false, device()));
    EXPECT_EQ(text(document), kDevice + R"(,"IsInternal":false})");

    JsonDocument internal = JsonDocument::object();
    EXPECT_TRUE(getBasicJSONLogin(internal, true, device()));
    EXPECT_EQ(text(internal), kDevice + R"(,"IsInternal":true})");
}

TEST(LoginDocuments, ProductVersionIsCutAtTheFirstDash) {
    // The second row has two dashes: cutting at the last one would leave "2.3.1-rc". A dash in
    // first place leaves nothing, and a version without a dash passes whole.
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"2.3.1-beta", "2.3.1"},
        {u"2.3.1-rc-2", "2.3.1"},
        {u"1.0.0", "1.0.0"},
        {u"-nightly", ""},
        {u"", ""},
    };
    for (const auto& [version, sent] : cases) {
        JsonDocument document = JsonDocument::object();
        getBasicJSONLogin(document, false, device(version));
        EXPECT_EQ(document["Device"]["SW Version"], sent) << VKString(version);
    }
}

TEST(LoginDocuments, SoftwareDocumentRequestsAListedVersion) {
    const Software viewer = product(u"VKSViewer", {"1.2.3.4", "2.0.0.0"}, "1.2.3.4");
    JsonDocument document = JsonDocument::object();
    EXPECT_TRUE(getSoftwareJSONLogin(document, false, viewer, VKVersion("2.0.0.0"), device()));
    EXPECT_EQ(
        text(document),
        kDevice +
            R"(,"IsInternal":false,"RequestedSW":{"Name":"VKSViewer","CurrentVersion":"1.2.3","ReqVersion":"2.0.0"}})");
}

TEST(LoginDocuments, SoftwareDocumentFallsBackToTheBasicOne) {
    struct Case {
        const char* requested;
        const char* why;
    };
    const Case cases[] = {{"3.0.0.0", "not listed by the server"},
                          {"2.0.0.1", "differs in the fourth number"},
                          {"0.0.0.0", "no version"}};
    const Software viewer = product(u"VKSViewer", {"1.2.3.4", "2.0.0.0"}, "1.2.3.4");
    for (const Case& c : cases) {
        JsonDocument document = JsonDocument::object();
        EXPECT_FALSE(getSoftwareJSONLogin(document, true, viewer, VKVersion(c.requested), device()))
            << c.why;
        EXPECT_EQ(text(document), kDevice + R"(,"IsInternal":true})") << c.why;
    }
}

TEST(LoginDocuments, NotInstalledProductSendsAnEmptyCurrentVersionAndUtf8Names) {
    const Software pruefer = product(u"VKSPr\u00FCfer", {"2.1.5.0"});
    JsonDocument document = JsonDocument::object();
    EXPECT_TRUE(getSoftwareJSONLogin(document, false, pruefer, VKVersion("2.1.5.0"), device()));
    // The expected text is split after \xBC because a hex escape takes in every hex digit that
    // follows, and the "fe" of "fer" would become part of it.
    EXPECT_EQ(text(document), kDevice +
                                  ","
                                  R"("IsInternal":false,"RequestedSW":{"Name":"VKSPr)"
                                  "\xC3\xBC"
                                  R"(fer","CurrentVersion":"","ReqVersion":"2.1.5"}})");
}

TEST(LoginDocuments, CurrentDeviceComesFromTheProviderAndTheMachine) {
    const LoginDevice current = currentLoginDevice();
    // The provider holds these texts as narrow strings, so they are converted before they are
    // compared with the wide fields of the device.
    const VersionInfo& block = DataProvider::getInstance()->getServiceVersionBlock();
    EXPECT_EQ(current.productName, fromAnsi(block.productName.view()));
    EXPECT_EQ(current.productVersion, fromAnsi(block.productVersion.view()));
    EXPECT_FALSE(current.productName.isEmpty());
    EXPECT_EQ(current.machineId, machineId(false, false));
    EXPECT_FALSE(current.osName.isEmpty());
    JsonDocument document = JsonDocument::object();
    // Without a device argument the document describes the current device, which the UUID
    // confirms.
    EXPECT_TRUE(getBasicJSONLogin(document, false));
    EXPECT_EQ(document["Device"]["UUID"], std::to_string(current.machineId));
}

TEST(LoginDocuments, CopyingIntoTheLoginBufferNeverCutsADocument) {
    // Eight bytes hold {"a":1} exactly: seven characters and the terminating zero. {"ab":1} has
    // eight characters, needs nine bytes and is refused.
    char buffer[8];
    EXPECT_TRUE(copyJSONText(VKStringA("{\"a\":1}"), buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "{\"a\":1}");
    EXPECT_FALSE(copyJSONText(VKStringA("{\"ab\":1}"), buffer, sizeof(buffer)));
    // The buffer still held the first document before this call, so the empty string shows that a
    // refused copy also clears what was there.
    EXPECT_STREQ(buffer, "");
}

TEST(ServerAnswers, ParseResultReadsTheVerdict) {
    struct Case {
        const char* answer;
        bool result;
        std::int32_t code;            // expected after the call (starts at -7)
        const char16_t* description;  // expected after the call (starts as "before")
    };
    // Code and Desc are taken only from an answer whose Success is the boolean false; each is
    // optional and leaves its parameter alone when absent. A missing Success, the string "true",
    // an array or a cut-off text all count as failure without touching either parameter, even if a
    // Code is readable in front of the cut.
    const Case cases[] = {
        {R"({"Success":true})", true, -7, u"before"},
        {R"({"Success":true,"Code":3,"Desc":"x"})", true, -7, u"before"},
        {R"({"Success":false,"Code":17})", false, 17, u"before"},
        {R"({"Success":false,"Code":6,"Desc":"no access"})", false, 6, u"no access"},
        {R"({"Success":false,"Desc":"Zugriff verweigert \u00e4"})", false, -7,
         u"Zugriff verweigert \u00E4"},
        {R"({"Success":false})", false, -7, u"before"},
        {R"({"Code":5,"Desc":"missing verdict"})", false, -7, u"before"},
        {R"({"Success":"true"})", false, -7, u"before"},
        {R"([true])", false, -7, u"before"},
        {"not json", false, -7, u"before"},
        {"", false, -7, u"before"},
        {R"({"Success":false,"Code":6)", false, -7, u"before"},
    };
    for (const Case& c : cases) {
        std::int32_t code = -7;
        VKString description(u"before");
        EXPECT_EQ(parseResult(c.answer, code, description), c.result) << c.answer;
        EXPECT_EQ(code, c.code) << c.answer;
        EXPECT_EQ(description, VKString(c.description)) << c.answer;
    }
}

TEST(ServerAnswers, ReqAuthKeyKeepsThe32BitPattern) {
    struct Case {
        const char* answer;
        bool found;
        std::uint32_t key;  // expected after the call (starts at 99)
    };
    // -1 and 4294967295 give the same 32 bits, 0xFFFFFFFF. A key of 0 counts as found, so callers
    // must go by the return value and not by the key. Strings and null are not converted, and the
    // old value 99 stays.
    const Case cases[] = {
        {R"({"Success":true,"ReqAuthKey":12345})", true, 12345},
        {R"({"ReqAuthKey":4294967295})", true, 0xFFFFFFFFu},
        {R"({"ReqAuthKey":-1})", true, 0xFFFFFFFFu},
        {R"({"ReqAuthKey":0})", true, 0},
        {R"({"Success":true})", false, 99},
        {R"({"ReqAuthKey":"123"})", false, 99},
        {R"({"ReqAuthKey":null})", false, 99},
        {"garbage", false, 99},
        {"", false, 99},
    };
    for (const Case& c : cases) {
        std::uint32_t key = 99;
        EXPECT_EQ(readReqAuthKey(c.answer, key), c.found) << c.answer;
        EXPECT_EQ(key, c.key) << c.answer;
    }
}

TEST(ServerAnswers, LoginResultCodesHaveTheirNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "PELCOMMAPP_ERRORCODE_NOTHING"},
        {3, "PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION"},
        {5, "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR"},
        {6, "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS"},
        {7, ""},
        {8, "PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE"},
        {14, "PELCOMMAPP_ERRORCODE_USER"},
        {15, "PELCOMMAPP_LOGIN2_NODATA"},
        {16, ""},
        {-1, ""},
    };
    // Codes without a name, such as 7, 16 and -1, must give an empty string and not a null
    // pointer; EXPECT_STREQ tells the two apart.
    for (const auto& [code, name] : cases) EXPECT_STREQ(loginResultCodeName(code), name) << code;
}

}  // namespace
}  // namespace vks
