// The answers written straight into text against the codec's own encoding of the same records:
// both must decode to the same values, with xmlrpc-c's reader and with an exact XML reader
// that keeps every character.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <xmlrpc-c/xml.hpp>

#include "base/vkcontrol.h"
#include "service/xmlrpc/internal/answerwriter.h"
#include "service/xmlrpc/internal/methods.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"
#include "wirexml.h"

using vks::DownloadStateInfo;
using vks::SoftwareInfo;
using vks::testing_support::decodeWireResult;
using vks::testing_support::WireValue;
namespace xm = vks::xmlrpc_methods;

namespace {

// Strings that XML or the codec treat specially, with the bytes the GUI must receive.
struct TextCase {
    const char* what;
    VKString text;
    // UTF-8 bytes after decoding, not the escaped text on the wire.
    std::string expected;
};

std::vector<TextCase> textCases() {
    const std::string fffd = "\xEF\xBF\xBD";
    return {
        {"empty", u"", ""},
        {"plain", u"Product 1", "Product 1"},
        {"CR", u"a\rb", "a\rb"},
        {"CR LF", u"line\r\nline\r\n", "line\r\nline\r\n"},
        {"LF", u"a\nb", "a\nb"},
        {"CR at the ends", u"\rmiddle\r", "\rmiddle\r"},
        {"XML specials", u"<a href=\"x\">&amp;'</a>", "<a href=\"x\">&amp;'</a>"},
        {"end of a CDATA section", u"]]>", "]]>"},
        {"blanks and tab", u"  x\ty  ", "  x\ty  "},
        {"non-ASCII", u"G\u00e4mma \u4e2d\u6587 \u20ac",
         "G\xC3\xA4mma \xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC"},
        {"outside the BMP", u"a\U0001F600b", "a" + fffd + "b"},
        {"DEL",
         u"a\x7f"
         "b",
         "a\x7f"
         "b"},
        {"control characters",
         VKString(std::u16string(u"a\x01"
                                 "b\x1f"
                                 "c\x0b",
                                 6)),
         "a" + fffd + "b" + fffd + "c" + fffd},
        {"NUL", VKString(std::u16string(u"a\0b", 3)), "a" + fffd + "b"},
        {"lone high surrogate",
         VKString(std::u16string(u"a\xD83D"
                                 "b",
                                 3)),
         "a" + fffd + "b"},
        {"lone low surrogate", VKString(std::u16string(u"\xDE00", 1)), fffd},
        {"noncharacters", u"\uFFFE\uFFFF", fffd + fffd},
    };
}

// What the codec's path answers for a value.
std::string codecAnswer(const xmlrpc_c::value& value) {
    // The codec's text still passes through toWireXml(), so the comparison uses the form that is
    // sent and not the raw output of generateResponse().
    std::string xml;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(value), &xml);
    return vks::xmlrpc::toWireXml(xml);
}

// The encoders build one struct while the writers take a list, so a single record has to be
// wrapped before the two answers have the same shape.
xmlrpc_c::value listOf(const xmlrpc_c::value& item) {
    return xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{item});
}

// A fault is recorded as a failure and becomes nil, which describe() can still take.
xmlrpc_c::value codecRead(const std::string& xml) {
    xmlrpc_c::rpcOutcome outcome;
    xmlrpc_c::xml::parseResponse(xml, &outcome);
    EXPECT_TRUE(outcome.succeeded());
    return outcome.succeeded() ? outcome.getResult() : xmlrpc_c::value_nil();
}

// A value as comparable text, through the codec's reader.
std::string describe(const xmlrpc_c::value& v) {
    // The prefixes keep types apart, so the integer 1 ("i:1") differs from the boolean true
    // ("b:1"). Struct members come out of a std::map sorted by name, which makes their order in
    // the XML irrelevant, while the order of array items counts. A struct with Name "P" and ID 7
    // gives "{ID=i:7,Name=s:P,}".
    switch (v.type()) {
        case xmlrpc_c::value::TYPE_STRING:
            return "s:" + xmlrpc_c::value_string(v).cvalue();
        case xmlrpc_c::value::TYPE_INT:
            return "i:" + std::to_string(xmlrpc_c::value_int(v).cvalue());
        case xmlrpc_c::value::TYPE_BOOLEAN:
            return xmlrpc_c::value_boolean(v).cvalue() ? "b:1" : "b:0";
        case xmlrpc_c::value::TYPE_ARRAY: {
            std::string out = "[";
            for (const xmlrpc_c::value& item : xmlrpc_c::value_array(v).vectorValueValue())
                out += describe(item) + ",";
            return out + "]";
        }
        case xmlrpc_c::value::TYPE_STRUCT: {
            std::string out = "{";
            const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(v);
            for (const auto& [name, member] : members) out += name + "=" + describe(member) + ",";
            return out + "}";
        }
        // Nil and the types these answers do not use share this mark.
        default:
            return "?";
    }
}

// Both answers decode to the same values with both readers; the exact tree is returned.
WireValue expectSameValues(const std::string& written, const std::string& codec) {
    // This check sees just what the codec's reader delivers. The exact trees compared below also
    // show a difference in characters that a reader may normalise, such as CR LF.
    EXPECT_EQ(describe(codecRead(written)), describe(codecRead(codec)));
    const std::optional<WireValue> exactWritten = decodeWireResult(written);
    const std::optional<WireValue> exactCodec = decodeWireResult(codec);
    EXPECT_TRUE(exactWritten.has_value()) << written;
    EXPECT_TRUE(exactCodec.has_value()) << codec;
    // Dereferencing an empty optional is undefined, so an unreadable answer returns an empty tree;
    // the callers' checks on the number of items then stop the test.
    if (!exactWritten || !exactCodec) return {};
    EXPECT_TRUE(*exactWritten == *exactCodec) << written << "\n---\n" << codec;
    return *exactWritten;
}

// The flags are set away from their usual values in different places: isDev on the installed
// version, isOfficial on the second offered one. A writer that mixed up the flags or the versions
// would therefore differ from the codec.
SoftwareInfo product(const VKString& name, const VKString& display) {
    SoftwareInfo s;
    s.OsteroName = name;
    s.DisplayName = display;
    VKVersion installed(1, 2, 3, 4);
    installed.setDev(true);
    s.installedVersion = installed;
    VKVersion unofficial(2, 0, 0, 17);
    unofficial.setOfficial(false);
    s.availableVersions = {VKVersion(1, 5, 2, 0), unofficial};
    return s;
}

}  // namespace

TEST(AnswerWriterTest, StringsDecodeLikeTheCodecsAndByteForByte) {
    // Each text goes through both writers, since software entries and download states are written
    // by separate functions.
    for (const TextCase& c : textCases()) {
        SCOPED_TRACE(c.what);
        SoftwareInfo software = product(c.text, c.text);
        const WireValue list = expectSameValues(vks::xmlrpc::writeSoftwareListAnswer({software}),
                                                codecAnswer(listOf(xm::encodeSoftware(software))));
        // A fatal check, because items[0] is read next; it ends the whole test and not just this
        // case. The trace above names the text that failed.
        ASSERT_EQ(list.items.size(), 1u);
        // Agreement between the two encoders is not enough, as both could change a character in
        // the same way, so the decoded text is also held against fixed bytes.
        EXPECT_EQ(list.items[0].members.at("OsteroName").text, c.expected);
        EXPECT_EQ(list.items[0].members.at("DisplayName").text, c.expected);

        DownloadStateInfo state;
        state.Name = c.text;
        const WireValue states =
            expectSameValues(vks::xmlrpc::writeDownloadStatesAnswer({state}),
                             codecAnswer(listOf(xm::encodeDownloadState(state))));
        ASSERT_EQ(states.items.size(), 1u);
        EXPECT_EQ(states.items[0].members.at("Name").text, c.expected);
    }
}

TEST(AnswerWriterTest, SoftwareEntriesCarryEveryMember) {
    // The first entry keeps everything product() sets and the second departs from it below, so a
    // value carried over from one entry to the next would show.
    std::vector<SoftwareInfo> list = {product(u"A", u"Alpha"), product(u"B", u"Beta")};
    list[1].availableVersions.clear();  // no offered versions: no "Versions" member
    list[1].isInternal = true;
    list[1].AutoUpdateEnabled = false;
    list[1].installedVersion = VKVersion();
    std::vector<xmlrpc_c::value> items;
    for (const SoftwareInfo& s : list) items.push_back(xm::encodeSoftware(s));
    const WireValue answer = expectSameValues(vks::xmlrpc::writeSoftwareListAnswer(list),
                                              codecAnswer(xmlrpc_c::value_array(items)));
    ASSERT_EQ(answer.items.size(), 2u);
    const WireValue& first = answer.items[0];
    // The six are OsteroName, DisplayName, InstalledVersion, Versions, isInternal and
    // AutoUpdateEnabled; the second entry lacks Versions.
    EXPECT_EQ(first.members.size(), 6u);
    EXPECT_EQ(first.members.at("InstalledVersion").members.at("Version").text, "1.2.3");
    EXPECT_EQ(first.members.at("InstalledVersion").members.at("isDev").number, 1);
    ASSERT_EQ(first.members.at("Versions").items.size(), 2u);
    EXPECT_EQ(first.members.at("Versions").items[1].members.at("isOfficial").number, 0);
    const WireValue& second = answer.items[1];
    EXPECT_EQ(second.members.count("Versions"), 0u);
    EXPECT_EQ(second.members.at("isInternal").number, 1);
    EXPECT_EQ(second.members.at("AutoUpdateEnabled").number, 0);
    // A default version is still sent, as "0.0.0", and the member is not left out.
    EXPECT_EQ(second.members.at("InstalledVersion").members.at("Version").text, "0.0.0");
}

TEST(AnswerWriterTest, NumbersTravelAs32BitIntegersLikeTheCodecs) {
    struct Case {
        int32_t id;
        // One value serves Pos, Size, Speed and ErrorCode, the unsigned fields of the record.
        uint32_t unsignedValue;
        int32_t state;
    };
    // The cases sit at the edges of the signed range. An XML-RPC integer is signed, so the
    // unsigned 0xFFFFFFFF arrives as -1 and 0x80000000 as -2147483648, while 12345 is unchanged.
    for (const Case& c : {Case{0, 0, 0}, Case{INT_MAX, 0xFFFFFFFFu, 255},
                          Case{INT_MIN, 0x80000000u, -1}, Case{-1, 12345, 82}}) {
        SCOPED_TRACE(c.id);
        DownloadStateInfo s;
        s.Name = u"P";
        s.ID = c.id;
        s.Pos = c.unsignedValue;
        s.Size = c.unsignedValue;
        s.Speed = c.unsignedValue;
        s.ErrorCode = c.unsignedValue;
        s.State = c.state;
        const WireValue answer = expectSameValues(vks::xmlrpc::writeDownloadStatesAnswer({s}),
                                                  codecAnswer(listOf(xm::encodeDownloadState(s))));
        ASSERT_EQ(answer.items.size(), 1u);
        EXPECT_EQ(answer.items[0].members.at("ID").number, c.id);
        // The cast applies the same wrap to the expected value; a client has to cast back to
        // unsigned to get the real number.
        EXPECT_EQ(answer.items[0].members.at("Pos").number, static_cast<int32_t>(c.unsignedValue));
        EXPECT_EQ(answer.items[0].members.at("State").number, c.state);
    }
}

TEST(AnswerWriterTest, EmptyListsAreEmptyStrings) {
    // The reference is the codec's encoding of an empty string and not of an empty array, so a
    // client must look at the type before it reads a list.
    const std::string empty = codecAnswer(xmlrpc_c::value_string(""));
    for (const std::string& written :
         {vks::xmlrpc::writeSoftwareListAnswer({}), vks::xmlrpc::writeDownloadStatesAnswer({}),
          vks::xmlrpc::writeEmptyStringAnswer()}) {
        const WireValue v = expectSameValues(written, empty);
        EXPECT_EQ(v.kind, WireValue::Kind::String);
        EXPECT_EQ(v.text, "");
    }
}

namespace {

// Operations that answer fixed lists and nothing else.
class ListsOnly : public vks::IServiceControl {
public:
    std::vector<SoftwareInfo> software;
    std::vector<DownloadStateInfo> states;
    // Read on each getSoftwareList() call, so the test can switch to failing between two requests
    // on the same server.
    bool fail = false;

    std::optional<std::vector<SoftwareInfo>> getSoftwareList() override {
        // std::runtime_error stands for an operation that breaks off, as opposed to one that
        // returns nullopt.
        if (fail) throw std::runtime_error("no list");
        return software;
    }
    std::optional<std::vector<DownloadStateInfo>> getDownloadStates() override { return states; }

    // The test requests none of the operations from here on, so they return the plainest value
    // their type has.
    std::optional<bool> guiOpened() override { return std::nullopt; }
    std::optional<bool> guiClosed() override { return std::nullopt; }
    bool getFinishedDownloads() override { return false; }
    bool startSelfUpdate() override { return false; }
    std::optional<std::vector<vks::Notification>> getNotifications() override {
        return std::nullopt;
    }
    std::optional<DownloadStateInfo> getDownloadState(int32_t) override { return std::nullopt; }
    std::optional<bool> stopDownload(int32_t) override { return std::nullopt; }
    std::optional<int32_t> startDownload(const VKString&, const VKVersion&, bool) override {
        return std::nullopt;
    }
    std::optional<bool> setProxy(const VKString&, int32_t, bool) override { return std::nullopt; }
    std::optional<vks::DeveloperModeInfo> getDeveloperMode() override { return std::nullopt; }
    std::optional<vks::DeveloperModeChange> setDeveloperMode(bool, bool) override {
        return std::nullopt;
    }
    bool setSoftwareAutoUpdate(const VKString&, bool) override { return false; }
    std::optional<bool> requestRefresh() override { return std::nullopt; }
    std::optional<bool> setEulaAccepted(bool) override { return std::nullopt; }
    std::optional<vks::EulaShowRequest> getEulaShowRequest() override { return std::nullopt; }
    bool setGuiLanguageIso(const VKString&) override { return false; }
    std::optional<vks::UnattendedWaitInfo> getUnattendedWait() override { return std::nullopt; }
};

// Builds a request without parameters; the name is inserted as it is, so it must not contain XML
// special characters.
std::string call(const std::string& method) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
           "</methodName><params></params></methodCall>";
}

}  // namespace

TEST(AnswerWriterTest, ServerWritesTheListsItselfAndMulticallGoesThroughTheCodec) {
    // The test keeps its own reference to the control, so it can change the lists and the fail
    // flag after the methods were created with it.
    auto control = std::make_shared<ListsOnly>();
    control->software = {product(u"A", u"line\r\nbreak"), product(u"B", u"<b>")};
    DownloadStateInfo s;
    s.Name = u"A\rB";
    s.ID = 7;
    control->states = {s};
    vks::xmlrpc::XmlRpcServer server;
    // This vector owns the methods and the server gets plain pointers, so it has to stay alive
    // while requests are executed.
    auto methods = xm::createAll(control);
    for (auto& m : methods) server.addMethod(m.get());

    const std::string list = server.executeRequest(call(vks::constants::kMethodGetSoftwareList));
    // Compares the text itself, which is stricter than comparing values: it shows that the server
    // sent the writer's output and not an equal answer encoded by the codec.
    EXPECT_EQ(list, vks::xmlrpc::writeSoftwareListAnswer(control->software));
    const std::string states =
        server.executeRequest(call(vks::constants::kMethodGetDownloadStates));
    EXPECT_EQ(states, vks::xmlrpc::writeDownloadStatesAnswer(control->states));

    // Inside a multicall each result is the codec's value, wrapped in an array of one.
    const std::string multicall =
        "<?xml version=\"1.0\"?><methodCall><methodName>system.multicall</methodName><params>"
        "<param><value><array><data>"
        "<value><struct><member><name>methodName</name><value>XmlRpc_GetSoftwareList</value>"
        "</member><member><name>params</name><value><array><data/></array></value></member>"
        "</struct></value>"
        "<value><struct><member><name>methodName</name><value>XmlRpc_GetDownloadStates</value>"
        "</member><member><name>params</name><value><array><data/></array></value></member>"
        "</struct></value>"
        "</data></array></value></param></params></methodCall>";
    // The outer array has one item per call in request order, and each item is an array holding
    // the result. The software list is therefore items[0].items[0], and the download states are
    // items[1].items[0].
    const std::optional<WireValue> both = decodeWireResult(server.executeRequest(multicall));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->items.size(), 2u);
    ASSERT_EQ(both->items[0].items.size(), 1u);
    // Compared as trees, because the codec may spell the same values differently from the writer.
    EXPECT_TRUE(both->items[0].items[0] == *decodeWireResult(list));
    ASSERT_EQ(both->items[1].items.size(), 1u);
    EXPECT_TRUE(both->items[1].items[0] == *decodeWireResult(states));

    // An operation that throws is answered with an empty string, as the value path does.
    control->fail = true;
    const std::optional<WireValue> failed =
        decodeWireResult(server.executeRequest(call(vks::constants::kMethodGetSoftwareList)));
    ASSERT_TRUE(failed.has_value());
    // The client sees the same answer as for an empty list, so a failed operation cannot be told
    // apart from having no software.
    EXPECT_EQ(failed->kind, WireValue::Kind::String);
    EXPECT_EQ(failed->text, "");
}
