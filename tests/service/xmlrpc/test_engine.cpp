/*
 * Tests the XML-RPC engine step by step: the check of incoming XML, the rewriting of responses
 * into their wire form, the decoding of a call, the typed reading of its parameters, and the
 * server that dispatches calls. In the server tests call() builds the request as text,
 * executeRequest() answers it, and parse() reads the response back with xmlrpc-c. Small method
 * classes stand behind the server and answer, stay silent or throw. The server is given pointers
 * to local method objects, so these have to outlive the requests that use them.
 */
#include <gtest/gtest.h>

#include <string>
#include <xmlrpc-c/xml.hpp>

#include "service/xmlrpc/internal/params.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"

using vks::xmlrpc::CallParams;
using vks::xmlrpc::decodeCall;
using vks::xmlrpc::ParamError;
using vks::xmlrpc::toWireXml;
using vks::xmlrpc::XmlRpcServer;
using vks::xmlrpc::XmlRpcServerMethod;
using vks::xmlrpc::xmlWithinLimits;

namespace {

// Both arguments go in unescaped, and params has to consist of whole param elements. This lets the
// tests send deeply nested XML as it is.
std::string call(const std::string& method, const std::string& params = "") {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
           params + "</params></methodCall>";
}

// Faults come through here as well as results, so a refused request also has to be answered with
// readable XML. Check succeeded() before taking the result.
xmlrpc_c::rpcOutcome parse(const std::string& response) {
    // The wire form declares no encoding.
    EXPECT_EQ(response.rfind("<?xml version=\"1.0\"?>", 0), 0u) << response;
    EXPECT_EQ(response.find("encoding"), std::string::npos);
    xmlrpc_c::rpcOutcome outcome;
    xmlrpc_c::xml::parseResponse(response, &outcome);
    return outcome;
}

class Echo : public XmlRpcServerMethod {
public:
    explicit Echo(const char* name, std::string text)
        : XmlRpcServerMethod(name), m_text(std::move(text)) {}
    void execute(const xmlrpc_c::paramList&, xmlrpc_c::value& result) override {
        // Counted so that a test can tell whether a method really ran, for example that a replaced
        // one did not.
        ++calls;
        result = xmlrpc_c::value_string(m_text);
    }
    std::string help() override { return "help of " + name(); }
    int calls = 0;

private:
    std::string m_text;
};

// execute() leaves result untouched, so it falls to the server to supply an answer.
class Silent : public XmlRpcServerMethod {
public:
    Silent() : XmlRpcServerMethod("silent") {}
    void execute(const xmlrpc_c::paramList&, xmlrpc_c::value&) override {}
};

// Throws an int, which a handler for std::exception does not catch, so the server needs a
// catch-all to get past it.
class Throws : public XmlRpcServerMethod {
public:
    Throws() : XmlRpcServerMethod("throws") {}
    void execute(const xmlrpc_c::paramList&, xmlrpc_c::value&) override { throw 42; }
};

// Each level opens three elements (value, array, data), so nested(300) puts 900 of them around the
// inner value. The XML is well formed, which leaves the depth as the reason for refusing it.
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<value><array><data>";
        close = "</data></array></value>" + close;
    }
    return "<param>" + open + "<value><i4>1</i4></value>" + close + "</param>";
}

}  // namespace

TEST(XmlLimitsTest, Table) {
    // maxDepth is the highest number of elements that may be open at once, and self-closing ones
    // don't count. In "flat" a and c make 2, which a limit of 2 allows; "too deep" reaches 3.
    struct Case {
        const char* name;
        std::string xml;
        std::size_t maxDepth;
        bool ok;
    };
    // In the quoted row an attribute value contains a slash and a closing bracket. Taken for the
    // end of a self-closing tag, they would leave b at depth 1, within the limit; read properly, b
    // is at depth 2 and the text is refused. The doctype and entity rows have a limit of 10, so
    // depth is not what refuses them.
    const Case cases[] = {
        {"flat", "<a><b/><c></c></a>", 2, true},
        {"too deep", "<a><b><c></c></b></a>", 2, false},
        {"self-closing does not nest", "<a><b/><b/><b/></a>", 1, true},
        {"quoted > in attribute", "<a x=\"/>\"><b></b></a>", 1, false},
        {"comment ignored", "<a><!-- <b><c><d> --></a>", 1, true},
        {"cdata ignored", "<a><![CDATA[<b><c>]]></a>", 1, true},
        {"declaration ignored", "<?xml version=\"1.0\"?><a/>", 1, true},
        {"doctype refused", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", 10, false},
        {"entity refused", "<a><!ENTITY x \"y\"></a>", 10, false},
        {"text only", "no tags at all", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xmlWithinLimits(c.xml, c.maxDepth), c.ok);
    }
}

// A carriage return in text has to become a character reference, because XML readers turn a raw CR
// LF into a single LF. The CR, CR, LF in the sample leaves as two references and the LF. Line ends
// between tags stay as they are, and entities already present are not escaped twice.
TEST(WireXmlTest, DeclarationWithoutEncodingAndFiveCharactersEscaped) {
    const std::string out = toWireXml(
        "<?xml version=\"1.0\" "
        "encoding=\"UTF-8\"?>\r\n<m>\r\n<s>&lt;&gt;&amp;'\"\r\r\n&gt;\r\n</s></m>\r\n");
    EXPECT_EQ(
        out,
        "<?xml version=\"1.0\"?>\r\n<m>\r\n<s>&lt;&gt;&amp;&apos;&quot;&#13;&#13;\n&gt;&#13;\n</s>"
        "</m>\r\n");
}

TEST(DecodeCallTest, ReadsNameAndParameters) {
    std::string name, error;
    xmlrpc_c::paramList params;
    ASSERT_TRUE(decodeCall(call("m",
                                "<param><value><struct><member><name>a</name><value><i4>5</i4>"
                                "</value></member></struct></value></param>"),
                           name, params, error))
        << error;
    EXPECT_EQ(name, "m");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(CallParams(params).getInt("a"), 5);
}

TEST(DecodeCallTest, RefusesUnreadableAndDeepCalls) {
    for (const std::string& bad : {std::string("garbage"), std::string("<methodCall>"),
                                   call("m", nested(300)), std::string("")}) {
        std::string name, error;
        xmlrpc_c::paramList params;
        EXPECT_FALSE(decodeCall(bad, name, params, error)) << bad.substr(0, 60);
        // A refusal has to come with a message, even for an empty request.
        EXPECT_FALSE(error.empty());
    }
}

TEST(CallParamsTest, MissingMembersAreEmptyWrongTypesThrow) {
    std::map<std::string, xmlrpc_c::value> m;
    m["s"] = xmlrpc_c::value_string("text");
    m["i"] = xmlrpc_c::value_int(-7);
    m["b"] = xmlrpc_c::value_boolean(true);
    xmlrpc_c::paramList params;
    params.add(xmlrpc_c::value_struct(m));
    const CallParams p(params);
    EXPECT_EQ(p.getString("s"), "text");
    EXPECT_EQ(p.getInt("i"), -7);
    EXPECT_TRUE(p.getBool("b"));
    EXPECT_EQ(p.getString("missing"), "");
    EXPECT_EQ(p.getInt("missing"), 0);
    EXPECT_FALSE(p.getBool("missing"));
    // A member that is present with the wrong type throws, while a missing one reads as "", 0 or
    // false. Nothing is converted: the int -7 is not a boolean.
    EXPECT_THROW(p.getInt("s"), ParamError);
    EXPECT_THROW(p.getBool("i"), ParamError);
    EXPECT_THROW(p.getString("b"), ParamError);
    // Member names are case-sensitive.
    EXPECT_EQ(p.getString("S"), "");
}

TEST(CallParamsTest, NoStructThrows) {
    xmlrpc_c::paramList none;
    // The braces are needed: with round ones the statement would declare a variable called none
    // instead of building a CallParams from it.
    EXPECT_THROW(CallParams{none}, ParamError);
    xmlrpc_c::paramList notStruct;
    notStruct.add(xmlrpc_c::value_int(1));
    EXPECT_THROW(CallParams{notStruct}, ParamError);
}

TEST(XmlRpcServerTest, DispatchesByNameAndAnswersEmptyStringForNoResult) {
    XmlRpcServer server;
    Echo a("a", "from a"), b("b", "from b");
    Silent silent;
    server.addMethod(&a);
    server.addMethod(&b);
    server.addMethod(&silent);
    const xmlrpc_c::rpcOutcome fromA = parse(server.executeRequest(call("a")));
    ASSERT_TRUE(fromA.succeeded());
    EXPECT_EQ(xmlrpc_c::value_string(fromA.getResult()).cvalue(), "from a");
    const xmlrpc_c::rpcOutcome fromB = parse(server.executeRequest(call("b")));
    EXPECT_EQ(xmlrpc_c::value_string(fromB.getResult()).cvalue(), "from b");
    // No result was set, yet the call has to succeed and carry an empty string, not a fault.
    const xmlrpc_c::rpcOutcome none = parse(server.executeRequest(call("silent")));
    ASSERT_TRUE(none.succeeded());
    EXPECT_EQ(xmlrpc_c::value_string(none.getResult()).cvalue(), "");
}

TEST(XmlRpcServerTest, UnknownMethodAndBadXmlAreFaults) {
    XmlRpcServer server;
    for (const std::string& req :
         {call("XmlRpc_GetLastError"), std::string("garbage"), call("m", nested(300)),
          std::string("<!DOCTYPE d [<!ENTITY e \"e\">]>") + call("m")}) {
        const xmlrpc_c::rpcOutcome o = parse(server.executeRequest(req));
        EXPECT_FALSE(o.succeeded()) << req.substr(0, 80);
    }
}

TEST(XmlRpcServerTest, SameNameReplacesAndRemovalUnregisters) {
    XmlRpcServer server;
    Echo first("m", "first"), second("m", "second");
    server.addMethod(&first);
    server.addMethod(&second);
    EXPECT_EQ(server.findMethod("m"), &second);
    const xmlrpc_c::rpcOutcome o = parse(server.executeRequest(call("m")));
    EXPECT_EQ(xmlrpc_c::value_string(o.getResult()).cvalue(), "second");
    EXPECT_EQ(first.calls, 0);
    // Removing the second does not bring the first back: its entry was replaced for good, and the
    // name leads to a fault again.
    server.removeMethod(&second);
    EXPECT_EQ(server.findMethod("m"), nullptr);
    EXPECT_FALSE(parse(server.executeRequest(call("m"))).succeeded());
}

TEST(XmlRpcServerTest, IntrospectionListsAndHelps) {
    XmlRpcServer server;
    Echo a("XmlRpc_GuiOpened", "x");
    server.addMethod(&a);
    const xmlrpc_c::rpcOutcome list = parse(server.executeRequest(call("system.listMethods")));
    ASSERT_TRUE(list.succeeded());
    std::vector<std::string> names;
    for (const xmlrpc_c::value& v : xmlrpc_c::value_array(list.getResult()).vectorValueValue())
        names.push_back(xmlrpc_c::value_string(v));
    EXPECT_NE(std::find(names.begin(), names.end(), "XmlRpc_GuiOpened"), names.end());
    // system.multicall is listed without having been added, so built-in methods appear next to the
    // registered ones.
    EXPECT_NE(std::find(names.begin(), names.end(), "system.multicall"), names.end());
    const xmlrpc_c::rpcOutcome help = parse(server.executeRequest(call(
        "system.methodHelp", "<param><value><string>XmlRpc_GuiOpened</string></value></param>")));
    ASSERT_TRUE(help.succeeded());
    EXPECT_EQ(xmlrpc_c::value_string(help.getResult()).cvalue(), "help of XmlRpc_GuiOpened");
    // Introspection was on without being asked for. Once it is off, the listing is answered with a
    // fault.
    server.enableIntrospection(false);
    EXPECT_FALSE(parse(server.executeRequest(call("system.listMethods"))).succeeded());
}

TEST(XmlRpcServerTest, MulticallRunsEachCall) {
    XmlRpcServer server;
    Echo a("a", "A");
    server.addMethod(&a);
    // One multicall entry: a method name and an empty params array. Sent twice, it has to give two
    // results and two runs of the method.
    const std::string one =
        "<value><struct><member><name>methodName</name><value><string>a</string></value></member>"
        "<member><name>params</name><value><array><data/></array></value></member></struct></"
        "value>";
    const xmlrpc_c::rpcOutcome o = parse(
        server.executeRequest(call("system.multicall", "<param><value><array><data>" + one + one +
                                                           "</data></array></value></param>")));
    ASSERT_TRUE(o.succeeded());
    EXPECT_EQ(xmlrpc_c::value_array(o.getResult()).size(), 2u);
    EXPECT_EQ(a.calls, 2);
}

TEST(XmlRpcServerTest, ExceptionInAMethodBecomesAResultStructNotAFault) {
    XmlRpcServer server;
    Throws t;
    server.addMethod(&t);
    const xmlrpc_c::rpcOutcome o = parse(server.executeRequest(call("throws")));
    // The call counts as succeeded, so a client can't rely on a fault to notice the failure: it
    // has to look at fResult, which is 0, and at errorDetails.
    ASSERT_TRUE(o.succeeded());
    const std::map<std::string, xmlrpc_c::value> m = xmlrpc_c::value_struct(o.getResult());
    EXPECT_EQ(xmlrpc_c::value_int(m.at("fResult")).cvalue(), 0);
    EXPECT_EQ(xmlrpc_c::value_string(m.at("errorDetails")).cvalue(),
              "XmlRpcServer::executeMethod: Unknown Exception during execute(), method throws");
}
