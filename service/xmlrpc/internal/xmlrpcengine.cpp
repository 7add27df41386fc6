/*
 * Turns the XML text of a call into a method run and the result back into XML text. A request
 * enters through the transport's handler, which notes the connection for the running thread, and
 * goes to executeRequest; that checks the limits, looks the name up in the method table and lets
 * the method write its own answer or return a value to be encoded. Names the table does not hold
 * go to a codec registry, which is built from the table on demand and dropped whenever the table
 * changes. The log channel at the top is process-wide state under one mutex, while the server's
 * table and registry have no lock of their own.
 */
#include "service/xmlrpc/internal/xmlrpcengine.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/xml.hpp>

#include "service/xmlrpc/internal/httpserver.h"

namespace vks::xmlrpc {

namespace {

// Guards the two variables below, which setLogChannel changes together.
std::mutex g_logMutex;
int g_verbosity = 0;
XmlRpcLogCallback g_callback = nullptr;

// Copies the callback under the lock but calls it after the lock is released, so a slow callback
// does not hold up other threads. A callback that was just replaced can therefore still receive
// one message that was already on its way.
void emit(int kind, const char* fmt, va_list ap) {
    XmlRpcLogCallback cb;
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        cb = g_callback;
    }
    if (cb == nullptr) return;
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    cb(kind, buf);
}

}  // namespace

void setLogChannel(int verbosity, XmlRpcLogCallback callback) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_verbosity = verbosity;
    g_callback = callback;
}

int logVerbosity() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_verbosity;
}

XmlRpcLogCallback logCallback() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_callback;
}

void engineLog(int level, const char* fmt, ...) {
    // Formatting, locking and the callback may all change errno; restoring it lets a caller log
    // first and look at errno afterwards.
    const int saved = errno;
    // With verbosity 3, a level 3 message passes and a level 5 message is dropped before it is
    // formatted. logVerbosity gives the mutex back before emit takes it again, which matters
    // because the mutex is not recursive.
    if (level <= logVerbosity()) {
        va_list ap;
        va_start(ap, fmt);
        emit(1, fmt, ap);
        va_end(ap);
    }
    errno = saved;
}

void engineError(const char* fmt, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    emit(2, fmt, ap);
    va_end(ap);
    errno = saved;
}

XmlRpcServerMethod::XmlRpcServerMethod(std::string name, XmlRpcServer* server)
    : m_name(std::move(name)), m_server(server) {
    // Registers the object while derived constructors have yet to run. This works because
    // addMethod uses just the non-virtual name() and stores the pointer; the virtual help() is
    // called later, when the registry is built.
    if (m_server != nullptr) m_server->addMethod(this);
}

// Does not take the method out of the server's table, which holds a plain pointer, so the owner
// has to remove the method before destroying it.
XmlRpcServerMethod::~XmlRpcServerMethod() = default;

bool XmlRpcServerMethod::writeAnswer(const xmlrpc_c::paramList&, std::string&) { return false; }

std::string XmlRpcServerMethod::help() { return std::string(); }

// Walks from tag to tag and counts the open elements, without building a tree or recursing. With
// maxDepth 2, opening a, opening b, closing b and opening c reaches depth 2 twice and passes;
// opening a, b and c in a row reaches 3 and fails. Text with an unfinished construct returns true
// because the parser is left to reject it.
bool xmlWithinLimits(std::string_view xml, std::size_t maxDepth) {
    std::size_t depth = 0;
    std::size_t i = 0;
    const std::size_t n = xml.size();
    while (i < n) {
        std::size_t lt = xml.find('<', i);
        if (lt == std::string_view::npos) break;
        std::string_view rest = xml.substr(lt);
        // Comments and CDATA sections have to be recognised before the general declaration test
        // further down, which would refuse them as well. The search for the end starts behind the
        // opener, so the opener's own dashes cannot count as part of the terminator.
        if (rest.substr(0, 4) == "<!--") {
            std::size_t end = xml.find("-->", lt + 4);
            if (end == std::string_view::npos) return true;  // unterminated: the parser refuses it
            i = end + 3;
            continue;
        }
        // Markup inside a CDATA section is plain text, so it is skipped and does not count towards
        // the depth.
        if (rest.substr(0, 9) == "<![CDATA[") {
            std::size_t end = xml.find("]]>", lt + 9);
            if (end == std::string_view::npos) return true;
            i = end + 3;
            continue;
        }
        if (rest.substr(0, 2) == "<!") return false;  // DOCTYPE, ENTITY and the like
        if (rest.substr(0, 2) == "<?") {
            std::size_t end = xml.find("?>", lt + 2);
            if (end == std::string_view::npos) return true;
            i = end + 2;
            continue;
        }
        const bool closing = rest.substr(0, 2) == "</";
        // Find the end of the tag, skipping quoted attribute values.
        std::size_t j = lt + 1;
        char quote = 0;
        for (; j < n; ++j) {
            const char c = xml[j];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (j >= n) return true;  // unterminated tag: not well-formed, the parser refuses it
        if (closing) {
            // A stray closing tag at depth 0 is ignored, since the unsigned counter would wrap
            // around.
            if (depth > 0) --depth;
        } else if (xml[j - 1] != '/') {
            if (++depth > maxDepth) return false;
        }
        i = j + 1;
    }
    return true;
}

std::string toWireXml(std::string_view encoded) {
    // Drop the codec's own declaration; the wire form declares no encoding.
    if (encoded.substr(0, 5) == "<?xml") {
        std::size_t end = encoded.find("?>");
        if (end != std::string_view::npos) {
            encoded.remove_prefix(end + 2);
            while (!encoded.empty() && (encoded.front() == '\r' || encoded.front() == '\n'))
                encoded.remove_prefix(1);
        }
    }
    std::string out = "<?xml version=\"1.0\"?>\r\n";
    // Leaves room for about one sixteenth of growth through escapes, so 1600 bytes get 100 extra;
    // the string still grows by itself if that is too little.
    out.reserve(out.size() + encoded.size() + encoded.size() / 16);
    // Answers carry no attributes, so quotes can only stand in text. A literal '>' only ends a
    // tag (text has it escaped), so a CR LF right after one is the codec's line break; any
    // other CR is text and must survive the parser's line-end handling.
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        switch (c) {
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                // The CR of a line break that follows a tag stays as it is. In text, a CR LF
                // between two letters becomes a character reference followed by the LF; a bare CR
                // would be folded into the LF by the receiving parser.
                if (i > 0 && encoded[i - 1] == '>' && i + 1 < encoded.size() &&
                    encoded[i + 1] == '\n')
                    out += c;
                else
                    out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool decodeCall(std::string_view xml, std::string& methodName, xmlrpc_c::paramList& params,
                std::string& error) {
    if (!xmlWithinLimits(xml, kMaxXmlDepth)) {
        error = "call XML nests too deeply or carries a document type declaration";
        return false;
    }
    try {
        xmlrpc_c::paramList parsed;
        // Parses into a separate list, so a call that cannot be parsed leaves the caller's
        // parameters as they were.
        xmlrpc_c::xml::parseCall(std::string(xml), &methodName, &parsed);
        // Values refuse re-assignment, so the decoded ones are appended.
        for (std::size_t i = 0; i < parsed.size(); ++i) params.add(parsed[i]);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unreadable call";
    }
    return false;
}

// Bridges one name of the codec's registry to the method table, so that registration and
// removal by name stay the server's own business.
class XmlRpcServer::RegistryMethod : public xmlrpc_c::method {
public:
    RegistryMethod(XmlRpcServer* server, std::string name, std::string help)
        : m_server(server), m_name(std::move(name)) {
        // The codec's notation for a method whose signature is not declared.
        _signature = "?";
        _help = std::move(help);
    }
    // Looks the method up by name when the call runs instead of keeping a pointer to it, and so
    // shares dispatch's handling of exceptions and unset results with direct calls.
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
        *result = m_server->dispatch(m_name, params);
    }

private:
    XmlRpcServer* m_server;
    std::string m_name;
};

namespace {

thread_local RequestPeer* t_requestPeer = nullptr;

// Makes the connection of a call known to the methods it runs.
class PeerScope {
public:
    explicit PeerScope(RequestPeer& peer) : m_previous(t_requestPeer) { t_requestPeer = &peer; }
    // Restoring in the destructor also covers a handler that throws, so the pointer does not
    // outlive the peer, which is valid just for the handler's call.
    ~PeerScope() { t_requestPeer = m_previous; }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    RequestPeer* m_previous;
};

}  // namespace

RequestPeer* currentRequestPeer() { return t_requestPeer; }

// The handler captures this, which stays correct because the server cannot be copied. The
// transport is the last member and is therefore destroyed first, while the table and registry it
// calls into still exist.
XmlRpcServer::XmlRpcServer()
    : m_transport(std::make_unique<HttpServer>([this](std::string_view body, RequestPeer& peer) {
          const PeerScope scope(peer);
          return executeRequest(body);
      })) {}

XmlRpcServer::~XmlRpcServer() = default;

void XmlRpcServer::addMethod(XmlRpcServerMethod* method) {
    if (method == nullptr) return;
    m_methods[method->name()] = method;
    // The registry holds a copy of the names and help texts, so it is dropped here and rebuilt at
    // its next use. The table must not change while the registry is processing a call, for example
    // from a method run by a multicall, because this destroys the object in use.
    m_registry.reset();
}

void XmlRpcServer::removeMethod(XmlRpcServerMethod* method) {
    // Removal goes by name, not by identity: whichever object is registered under that name leaves
    // the table.
    if (method != nullptr) removeMethod(method->name());
}

void XmlRpcServer::removeMethod(const std::string& name) {
    if (m_methods.erase(name) > 0) m_registry.reset();
}

XmlRpcServerMethod* XmlRpcServer::findMethod(const std::string& name) const {
    auto it = m_methods.find(name);
    return it == m_methods.end() ? nullptr : it->second;
}

std::vector<std::string> XmlRpcServer::methodNames() const {
    std::vector<std::string> names;
    for (const auto& [name, method] : m_methods) names.push_back(name);
    return names;
}

void XmlRpcServer::enableIntrospection(bool enabled) {
    m_introspection = enabled;
    // Introspection is fixed when a registry is built, so the setting takes effect through a
    // rebuild.
    m_registry.reset();
}

const xmlrpc_c::registry& XmlRpcServer::currentRegistry() {
    // Built on first need. Each method's help() is read here once, so a changed help text shows up
    // after the next rebuild.
    if (!m_registry) {
        auto reg = std::make_unique<xmlrpc_c::registry>();
        if (!m_introspection) reg->disableIntrospection();
        for (const auto& [name, method] : m_methods)
            reg->addMethod(name,
                           xmlrpc_c::methodPtr(new RegistryMethod(this, name, method->help())));
        m_registry = std::move(reg);
    }
    return *m_registry;
}

namespace {

// Last line of defence: the service's methods catch their own exceptions.
xmlrpc_c::value unknownExceptionAnswer(const std::string& name) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "XmlRpcServer::executeMethod: Unknown Exception during execute(), method %s",
                  name.c_str());
    // The text contains the method name, so it is passed as an argument; used as the format, a
    // percent sign in the name would be interpreted.
    engineError("%s", text);
    std::map<std::string, xmlrpc_c::value> members;
    members["fResult"] = xmlrpc_c::value_int(0);
    members["errorDetails"] = xmlrpc_c::value_string(text);
    return xmlrpc_c::value_struct(members);
}

}  // namespace

xmlrpc_c::value XmlRpcServer::dispatch(const std::string& name, const xmlrpc_c::paramList& params) {
    XmlRpcServerMethod* method = findMethod(name);
    if (method == nullptr)
        throw xmlrpc_c::fault("Unknown method name", xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
    xmlrpc_c::value result;
    // The unknown-name fault above is thrown outside this block and reaches the caller as a fault.
    // Whatever the method itself throws, a codec fault included, becomes an ordinary struct answer
    // with fResult 0.
    try {
        method->execute(params, result);
    } catch (...) {
        return unknownExceptionAnswer(name);
    }
    if (!result.isInstantiated()) return xmlrpc_c::value_string(std::string());
    return result;
}

void replaceValue(xmlrpc_c::value& target, const xmlrpc_c::value& value) {
    // The codec's values refuse a second assignment; a result that is set again is rebuilt.
    if (target.isInstantiated()) {
        // The old value is destroyed before the new one is copied, so the argument must not be the
        // target itself.
        target.~value();
        new (&target) xmlrpc_c::value(value);
    } else {
        target = value;
    }
}

std::string XmlRpcServer::executeRequest(std::string_view callXml) {
    std::string response;
    bool wire = false;  // response is already in the wire form
    try {
        // Runs ahead of the codec's parser, so a document that breaks the limits is not parsed at
        // all.
        if (!xmlWithinLimits(callXml, kMaxXmlDepth)) {
            engineError(
                "XmlRpcServer::executeRequest: call refused: nesting too deep or "
                "document type declaration");
            xmlrpc_c::xml::generateResponse(
                xmlrpc_c::rpcOutcome(
                    xmlrpc_c::fault("Call XML not acceptable", xmlrpc_c::fault::CODE_PARSE)),
                &response);
        } else {
            wire = executeCall(std::string(callXml), response);
        }
    } catch (const std::exception& e) {
        engineError("XmlRpcServer::executeRequest: %s", e.what());
        response.clear();
        wire = false;
        xmlrpc_c::xml::generateResponse(
            xmlrpc_c::rpcOutcome(xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_INTERNAL)),
            &response);
    }
    // Logged before the conversion to the wire form, and cut to the log buffer's length for long
    // answers.
    engineLog(5, "XmlRpcServerConnection::executeRequest: response:\n%s", response.c_str());
    return wire ? response : toWireXml(response);
}

bool XmlRpcServer::executeCall(const std::string& callXml, std::string& response) {
    // The call is decoded once; the codec's registry serves only what the table does not
    // hold: introspection, multicall, unknown names (its fault) and calls it cannot read.
    std::string name;
    xmlrpc_c::paramList params;
    XmlRpcServerMethod* method = nullptr;
    try {
        xmlrpc_c::xml::parseCall(callXml, &name, &params);
        method = findMethod(name);
    } catch (...) {
        // A call that cannot be read is not reported here; it takes the same path as an unknown
        // name, and the registry reads it again and produces the fault.
        method = nullptr;
    }
    if (method == nullptr) {
        currentRegistry().processCall(callXml, &response);
        return false;
    }
    // A false result has to mean that the method has not run the call, because dispatch runs it
    // next.
    if (writeAnswer(*method, params, response)) return true;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(dispatch(name, params)), &response);
    return false;
}

bool XmlRpcServer::writeAnswer(XmlRpcServerMethod& method, const xmlrpc_c::paramList& params,
                               std::string& response) {
    try {
        return method.writeAnswer(params, response);
    } catch (...) {
        // Discards what the method had written before it threw, so that no half answer is sent.
        response.clear();
        xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(unknownExceptionAnswer(method.name())),
                                        &response);
        response = toWireXml(response);
        // Returning true keeps executeCall from running the failed method a second time through
        // dispatch, and tells executeRequest that the text is already converted.
        return true;
    }
}

bool XmlRpcServer::bindAndListen(int port, int backlog) {
    return m_transport->listen(port, backlog);
}

// Requests are handled inside this call, so the methods run on the thread that calls it.
void XmlRpcServer::work(double seconds) { m_transport->work(seconds); }

void XmlRpcServer::setWakeHandle(int handle) { m_transport->setWakeHandle(handle); }

}  // namespace vks::xmlrpc
