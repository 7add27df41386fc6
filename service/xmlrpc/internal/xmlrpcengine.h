// The XML-RPC engine hosted by the service: method table, call decoding and answer encoding
// (xmlrpc-c value model, XML codec and registry with introspection and multicall), the
// engine's log channel, and the network side through the HTTP transport.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <xmlrpc-c/base.hpp>

#include "service/xmlrpc/internal/httprequest.h"

namespace xmlrpc_c {
class registry;
}

namespace vks::xmlrpc {

// Receives the engine's messages. Called on the thread that logs (the handler's thread while
// serving); must not block for long and must not call back into the engine. `kind` is 1 for a
// log message and 2 for an error message; `message` is valid only during the call. The result
// is ignored.
extern "C" {
typedef int (*XmlRpcLogCallback)(int kind, const char* message);
}

// Verbosity 0..5: log messages up to that level and all error messages reach the callback.
void setLogChannel(int verbosity, XmlRpcLogCallback callback);
int logVerbosity();
XmlRpcLogCallback logCallback();
// Formats into at most 1023 characters; errno is kept across the call.
void engineLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void engineError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class XmlRpcServer;

// One method of the engine, registered under its name.
class XmlRpcServerMethod {
public:
    explicit XmlRpcServerMethod(std::string name, XmlRpcServer* server = nullptr);
    virtual ~XmlRpcServerMethod();
    XmlRpcServerMethod(const XmlRpcServerMethod&) = delete;
    XmlRpcServerMethod& operator=(const XmlRpcServerMethod&) = delete;

    const std::string& name() const { return m_name; }
    XmlRpcServer* server() const { return m_server; }
    void setServer(XmlRpcServer* server) { m_server = server; }

    // Runs the call. `params` are all parameters of the call; `result` arrives
    // uninstantiated, and a method that leaves it so answers an empty string. A result that is
    // already set can only be changed with replaceValue().
    virtual void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) = 0;
    // Runs the call and writes the whole answer as wire XML (declaration included) into
    // `answerXml`, for answers too large for the codec's value tree. False: not offered, and
    // execute() runs instead. Calls inside "system.multicall" always go through execute().
    virtual bool writeAnswer(const xmlrpc_c::paramList& params, std::string& answerXml);
    // Text for "system.methodHelp".
    virtual std::string help();

private:
    std::string m_name;
    XmlRpcServer* m_server;
};

// Deepest element nesting accepted in a call; deeper documents are refused before parsing.
inline constexpr std::size_t kMaxXmlDepth = 256;

// True when `xml` nests elements no deeper than `maxDepth` and carries no document type
// declaration (XML-RPC has none; refusing it keeps entity expansion out).
[[nodiscard]] bool xmlWithinLimits(std::string_view xml, std::size_t maxDepth);

// Turns an encoded answer into the wire form: XML declaration without encoding, and the five
// special characters escaped in text.
std::string toWireXml(std::string_view encodedXml);

// Sets `target` to `value`, also when it was set before.
void replaceValue(xmlrpc_c::value& target, const xmlrpc_c::value& value);

// Decodes a call (after the limits check) and appends its parameters to `params`. False with
// `error` set when it cannot be read.
[[nodiscard]] bool decodeCall(std::string_view xml, std::string& methodName,
                              xmlrpc_c::paramList& params, std::string& error);

class HttpServer;
class RequestPeer;

// The connection of the call running on this thread: set while the server runs a call that came
// over the network, null otherwise (a call handed to executeRequest directly).
RequestPeer* currentRequestPeer();

class XmlRpcServer {
public:
    XmlRpcServer();
    ~XmlRpcServer();
    XmlRpcServer(const XmlRpcServer&) = delete;
    XmlRpcServer& operator=(const XmlRpcServer&) = delete;

    // Registration is by name: a method with the name of a registered one replaces it.
    // The server does not own the methods.
    void addMethod(XmlRpcServerMethod* method);
    void removeMethod(XmlRpcServerMethod* method);
    void removeMethod(const std::string& name);
    XmlRpcServerMethod* findMethod(const std::string& name) const;
    std::vector<std::string> methodNames() const;

    // Introspection ("system.listMethods", "system.methodHelp", ...) on or off.
    void enableIntrospection(bool enabled);

    // Decodes one call, runs it and returns the encoded answer (a fault for unknown methods
    // and unreadable calls).
    std::string executeRequest(std::string_view callXml);

    // Listens on 127.0.0.1:port. False when the port cannot be bound.
    [[nodiscard]] bool bindAndListen(int port, int backlog);
    // Serves network events for at most `seconds`; returns early when the wake handle
    // becomes readable.
    void work(double seconds);
    // A handle (for example a thread's stop handle) that ends work() early; -1 for none.
    void setWakeHandle(int handle);
    HttpServer& transport() { return *m_transport; }

private:
    xmlrpc_c::value dispatch(const std::string& name, const xmlrpc_c::paramList& params);
    // True when `response` is already in the wire form.
    bool executeCall(const std::string& callXml, std::string& response);
    bool writeAnswer(XmlRpcServerMethod& method, const xmlrpc_c::paramList& params,
                     std::string& response);
    const xmlrpc_c::registry& currentRegistry();

    class RegistryMethod;
    std::map<std::string, XmlRpcServerMethod*> m_methods;
    std::unique_ptr<xmlrpc_c::registry> m_registry;  // rebuilt after every change of the table
    bool m_introspection = true;
    std::unique_ptr<HttpServer> m_transport;
};

}  // namespace vks::xmlrpc
