#include "service/xmlrpc/xmlrpchandler.h"

#include <map>
#include <mutex>
#include <xmlrpc-c/xml.hpp>

#include "base/vklogger.h"
#include "base/vkprofiling.h"
#include "service/xmlrpc/internal/answerwriter.h"
#include "service/xmlrpc/internal/httpserver.h"
#include "service/xmlrpc/internal/methods.h"

using vks::xmlrpc::engineError;
using vks::xmlrpc::engineLog;
using vks::xmlrpc::XmlRpcServer;
using vks::xmlrpc::XmlRpcServerMethod;

namespace {

// The one server of the process. Used by the start and stop paths and by the handler's
// thread, never at the same time (the thread runs only between them).
XmlRpcServer* pServer = nullptr;
// Kept apart from the server so that a handle set while there is none is passed on when one is
// created; -1 means none.
int g_wakeHandle = -1;

constexpr int kListenBacklog = 5;

}  // namespace

extern "C" {

bool I_InitXmlRpc(uint32_t verbosity, int32_t port, XmlRpcLogCallback callback) {
    if (verbosity > 5) {
        vks::xmlrpc::setLogChannel(0, nullptr);
    } else {
        // Without a callback from the caller, the one logCallback() returns is used, and the start
        // message below is left out.
        vks::xmlrpc::setLogChannel(static_cast<int>(verbosity),
                                   callback != nullptr ? callback : vks::xmlrpc::logCallback());
        if (callback != nullptr) engineLog(1, "I_InitXmlRpc()");
    }
    if (pServer == nullptr) {
        try {
            pServer = new XmlRpcServer();
            // Hands over a handle that setServerWakeHandle may have stored before this server
            // existed.
            pServer->setWakeHandle(g_wakeHandle);
        } catch (...) {
            engineError("pServer = new XmlRpcServer(); failed");
            pServer = nullptr;
            return false;
        }
    }
    pServer->enableIntrospection(true);
    if (!pServer->bindAndListen(port, kListenBacklog)) {
        engineError("pServer->bindAndListen( iPort ) failed, port %d - delete pServer, set to NULL",
                    port);
        // Deleting the server and clearing the pointer makes the other functions here refuse to
        // work after a failed bind, and lets the next call begin with a new server.
        delete pServer;
        pServer = nullptr;
        return false;
    }
    return true;
}

// Can be called without a server, since deleting null does nothing; the result is then true. The
// pointer is cleared and logging switched off even when the deletion throws.
bool I_DeInitXmlRpc() {
    bool ok = true;
    try {
        delete pServer;
    } catch (...) {
        engineError("I_DeInitXmlRpc(), delete pServer failed");
        ok = false;
    }
    pServer = nullptr;
    vks::xmlrpc::setLogChannel(0, nullptr);
    return ok;
}

bool I_AddMethodToServer(XmlRpcServerMethod* method) {
    if (pServer == nullptr) {
        engineError("I_AddMethodToServer() called, but pServer is NULL");
        return false;
    }
    if (method == nullptr) {
        engineError("I_AddMethodToServer() called, but pMethod is NULL");
        return false;
    }
    // The method gets its server before it is registered, so it is complete once requests can
    // reach it. Removal runs in the opposite order.
    method->setServer(pServer);
    pServer->addMethod(method);
    return true;
}

bool I_RemoveMethodFromServer(XmlRpcServerMethod* method) {
    if (pServer == nullptr) {
        engineError("I_RemoveMethodFromServer() called, but pServer is NULL");
        return false;
    }
    if (method == nullptr) {
        engineError("I_RemoveMethodFromServer() called, but pMethod is NULL");
        return false;
    }
    // Ends the registration only. The method object is not deleted here; it still belongs to
    // whoever created it.
    pServer->removeMethod(method);
    method->setServer(nullptr);
    return true;
}

// The result tells whether a server was there, not whether a request arrived: a pass that times
// out without traffic also returns true. executeThread uses false as its sign to wait.
bool I_ServerWork(double secondsToWait) {
    if (pServer == nullptr) {
        engineError("I_ServerWork() called, but pServer is NULL - secondsToWait %d",
                    static_cast<int>(secondsToWait));
        return false;
    }
    pServer->work(secondsToWait);
    return true;
}

}  // extern "C"

namespace vks {

namespace xmlrpc_internal {

xmlrpc::XmlRpcServer* server() { return pServer; }

void setServerWakeHandle(int handle) {
    g_wakeHandle = handle;
    // Updates a server that already exists; otherwise the stored value is picked up by
    // I_InitXmlRpc.
    if (pServer != nullptr) pServer->setWakeHandle(handle);
}

}  // namespace xmlrpc_internal

void SaveXmlRpcServerMethod::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    try {
        if (refuseCall(result)) return;
        executeInternal(params, result);
    } catch (...) {
        logf(LOG_WARNING, u"SaveXmlRpcServerMethod: Failed execution of %1", name().c_str());
        executeFailed(params, result);
    }
}

bool SaveXmlRpcServerMethod::writeAnswer(const xmlrpc_c::paramList& params,
                                         std::string& answerXml) {
    try {
        xmlrpc_c::value refused;
        if (refuseCall(refused)) {
            if (!refused.isInstantiated()) {
                answerXml = xmlrpc::writeEmptyStringAnswer();
                return true;
            }
            std::string encoded;
            xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(refused), &encoded);
            answerXml = xmlrpc::toWireXml(encoded);
            return true;
        }
        return writeAnswerInternal(params, answerXml);
    } catch (...) {
        logf(LOG_WARNING, u"SaveXmlRpcServerMethod: Failed execution of %1", name().c_str());
        xmlrpc_c::value ignored;
        executeFailed(params, ignored);
        answerXml = xmlrpc::writeEmptyStringAnswer();
        return true;
    }
}

bool SaveXmlRpcServerMethod::writeAnswerInternal(const xmlrpc_c::paramList&, std::string&) {
    return false;
}

void SaveXmlRpcServerMethod::setResult(bool ok, const std::string& details,
                                       xmlrpc_c::value& result) {
    std::map<std::string, xmlrpc_c::value> members;
    // Members already in a struct result are kept and only the two status members are set or
    // overwritten: {id: 7} becomes {id: 7, fResult, errorDetails}. A result that is unset or of
    // another type is replaced by a struct with just those two.
    if (result.isInstantiated() && result.type() == xmlrpc_c::value::TYPE_STRUCT)
        members = xmlrpc_c::value_struct(result);
    members["fResult"] = xmlrpc_c::value_boolean(ok);
    members["errorDetails"] = xmlrpc_c::value_string(details);
    xmlrpc::replaceValue(result, xmlrpc_c::value_struct(members));
}

void SaveXmlRpcServerMethod::executeFailed(const xmlrpc_c::paramList&, xmlrpc_c::value&) {}

bool SaveXmlRpcServerMethod::refuseCall(xmlrpc_c::value&) { return false; }

namespace {

// Guards only the singleton pointer, not the handler's members or its calls.
std::mutex g_handlerMutex;
XmlRpcHandler* g_handler = nullptr;

}  // namespace

XmlRpcHandler* XmlRpcHandler::GetInstance() {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    // A failed creation leaves the pointer null, so the next call tries again; callers have to
    // check for null.
    if (g_handler == nullptr) {
        try {
            g_handler = new XmlRpcHandler();
        } catch (...) {
            log(LOG_WARNING,
                u"XmlRpcHandler::GetInstance(), new XmlRpcHandler(), exception thrown");
            g_handler = nullptr;
        }
    }
    return g_handler;
}

bool XmlRpcHandler::ReleaseInstance() {
    XmlRpcHandler* handler;
    {
        // The pointer is taken out under the lock but deleted outside it. The destructor waits for
        // the thread, and holding the mutex meanwhile would block anyone in GetInstance, including
        // a request being served.
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
        g_handler = nullptr;
    }
    try {
        delete handler;
    } catch (...) {
        log(LOG_ERROR, u"Exception during XmlRpcHandler::ReleaseInstance()");
        return false;
    }
    return true;
}

XmlRpcHandler::XmlRpcHandler() = default;

XmlRpcHandler::~XmlRpcHandler() {
    // The thread has to end first: the calls below change and delete the server without a lock,
    // while a running pass would still be using it.
    if (isRunning()) terminateThread(true, kInfinite);
    VKProfiler profiler;
    profiler.ProfilingStart(u"~XmlRpcHandler");
    // Unregistering needs the server and the function pointers, so it comes before both are gone.
    // A handler that was never started has no methods and gets only the warning below.
    for (auto& method : m_methods) RemoveMethodFromServer(method.get());
    if (m_fpDeInitXmlRpc == nullptr)
        log(LOG_WARNING, u"~XmlRpcHandler() called, but m_fpDeInitXmlRpc is NULL");
    else if (!m_fpDeInitXmlRpc())
        log(LOG_WARNING, u"m_fpDeInitXmlRpc() failed");
    fpInitXmlRpc = nullptr;
    m_fpDeInitXmlRpc = nullptr;
    fpAddMethodToServer = nullptr;
    m_fpRemoveMethodFromServer = nullptr;
    fpServerWork = nullptr;
    profiler.ProfilingStop();
    // The methods are freed last, after the server that held raw pointers to them has been
    // deleted.
    m_methods.clear();
}

void XmlRpcHandler::setServiceControl(std::shared_ptr<IServiceControl> control) {
    m_control = std::move(control);
}

int XmlRpcHandler::serviceLogCallback(int kind, const char* message) {
    const VKString text = fromUtf8(message);
    if (kind == 1)
        logf(LOG_INFO, u"XmlRpc: %1", text);
    else if (kind == 2)
        logf(LOG_ERROR, u"XmlRpc: %1", text);
    // Any other kind maps to level 0, which the logger drops.
    return 0;
}

namespace {

// A free function with C linkage that can be passed as the engine's callback and forwards to the
// static member.
extern "C" int handlerLogCallback(int kind, const char* message) {
    return XmlRpcHandler::serviceLogCallback(kind, message);
}

// The reporter delivers only a message, so the kind is fixed at 2, which logs accept failures as
// errors.
void acceptFailureLog(const char* message) { XmlRpcHandler::serviceLogCallback(2, message); }

}  // namespace

// Prepares the server but does not start the thread; no request is served until executeThread
// runs. setServiceControl has to come first, because registration fails without the operations.
bool XmlRpcHandler::StartDispatching(uint32_t verbosity, int32_t port) {
    // The functions are part of this program; nothing is loaded.
    fpInitXmlRpc = &I_InitXmlRpc;
    // The pointers are set before anything can fail: registering methods needs them, and so does
    // the destructor when it cleans up after a start that got only part of the way.
    m_fpDeInitXmlRpc = &I_DeInitXmlRpc;
    fpAddMethodToServer = &I_AddMethodToServer;
    m_fpRemoveMethodFromServer = &I_RemoveMethodFromServer;
    fpServerWork = &I_ServerWork;
    if (!fpInitXmlRpc || !m_fpDeInitXmlRpc || !fpAddMethodToServer || !m_fpRemoveMethodFromServer ||
        !fpServerWork) {
        logf(LOG_ERROR,
             u"XmlRpcHandler::StartDispatching(), not all function pointers could be retrieved. "
             u"Init 0x%1, DeInit 0x%2, AddMethod 0x%3, RemoveMethod 0x%4, ServerWork 0x%5",
             reinterpret_cast<uintptr_t>(fpInitXmlRpc),
             reinterpret_cast<uintptr_t>(m_fpDeInitXmlRpc),
             reinterpret_cast<uintptr_t>(fpAddMethodToServer),
             reinterpret_cast<uintptr_t>(m_fpRemoveMethodFromServer),
             reinterpret_cast<uintptr_t>(fpServerWork));
        return false;
    }
    // Installed before the server listens, so that it is in place for the first connection.
    xmlrpc::setAcceptFailureReporter(&acceptFailureLog);
    if (!fpInitXmlRpc(verbosity, port, &handlerLogCallback)) {
        logf(LOG_WARNING, u"fpInitXmlRpc() failed, verbosity %1, port %2", verbosity, port);
        return false;
    }
    if (!AddAllMethodsToServer()) {
        log(LOG_ERROR, u"XmlRpcHandler::StartDispatching(), AddAllMethodsToServer() failed");
        return false;
    }
    return true;
}

bool XmlRpcHandler::AddAllMethodsToServer() {
    if (!m_control) {
        log(LOG_ERROR, u"XmlRpcHandler::AddAllMethodsToServer(), no service operations to serve");
        return false;
    }
    std::vector<std::unique_ptr<SaveXmlRpcServerMethod>> all;
    try {
        // All methods are built in a local list before the first is registered, so an exception
        // during creation registers none of them.
        all = xmlrpc_methods::createAll(m_control);
    } catch (...) {
        log(LOG_ERROR, u"XmlRpcHandler::AddAllMethodsToServer(), new failed");
        log(LOG_WARNING,
            u"XmlRpcHandler::AddAllMethodsToServer(), AddMethodToServer() failed for at least one "
            u"method");
        return false;
    }
    // The single results do not change the outcome.
    for (auto& method : all) AddMethodToServer(std::move(method));
    return true;
}

// Takes ownership of the raw pointer whatever the result, so the caller must not delete the
// method, even after false.
bool XmlRpcHandler::AddMethodToServer(SaveXmlRpcServerMethod* method) {
    return AddMethodToServer(std::unique_ptr<SaveXmlRpcServerMethod>(method));
}

bool XmlRpcHandler::AddMethodToServer(std::unique_ptr<SaveXmlRpcServerMethod> method) {
    if (!method) {
        log(LOG_ERROR,
            u"XmlRpcHandler::AddMethodToServer(), pMethod is NULL - no method added to server");
        log(LOG_ERROR, u"Error during XmlRpcHandler::AddMethodToServer()");
        return false;
    }
    if (fpAddMethodToServer == nullptr) {
        log(LOG_ERROR, u"XmlRpcHandler::AddMethodToServer(), fpAddMethodToServer is NULL");
        log(LOG_ERROR, u"Error during XmlRpcHandler::AddMethodToServer()");
        return false;
    }
    // The raw pointer is taken before the move, which leaves method empty. It stays valid when the
    // vector grows, because only the owning pointers move, not the object.
    SaveXmlRpcServerMethod* raw = method.get();
    // Stored before registration so that the server is never given a method without an owner. A
    // method whose registration fails stays in the list and is freed with the handler.
    m_methods.push_back(std::move(method));
    bool ok = false;
    try {
        ok = fpAddMethodToServer(raw);
    } catch (...) {
        log(LOG_ERROR,
            u"XmlRpcHandler::AddMethodToServer(), exception thrown during fpAddMethodToServer()");
    }
    if (!ok) log(LOG_ERROR, u"Error during XmlRpcHandler::AddMethodToServer()");
    return ok;
}

bool XmlRpcHandler::RemoveMethodFromServer(XmlRpcServerMethod* method) {
    bool ok = false;
    if (method == nullptr) {
        log(LOG_ERROR,
            u"XmlRpcHandler::RemoveMethodFromServer(), pMethod is NULL - no method removed from "
            u"server");
    } else if (m_fpRemoveMethodFromServer == nullptr) {
        log(LOG_ERROR,
            u"XmlRpcHandler::RemoveMethodFromServer(), m_fpRemoveMethodFromServer is NULL");
    } else {
        try {
            // Only the registration ends here. The object stays in m_methods until the handler is
            // destroyed, so the pointer remains valid for the caller.
            ok = m_fpRemoveMethodFromServer(method);
        } catch (...) {
            log(LOG_ERROR,
                u"XmlRpcHandler::RemoveMethodFromServer(), exception thrown during "
                u"m_fpRemoveMethodFromServer()");
        }
    }
    if (!ok)
        log(LOG_ERROR,
            u"Error during XmlRpcHandler::RemoveMethodFromServer(): I_RemoveMethodFromServer() "
            u"called, but pServer is NULL");
    return ok;
}

uint32_t XmlRpcHandler::executeThread() {
    // A stop request ends the current pass at once instead of after up to half a second.
    xmlrpc_internal::setServerWakeHandle(stopFd());
    while (!stopRequested()) {
        // The half second is the longest a quiet pass lasts; the loop then looks at the stop
        // request again. With the wake handle set, a stop 0.1 s into a pass ends it then, not 0.4
        // s later.
        const bool served = fpServerWork != nullptr && fpServerWork(0.5);
        // Without a server a pass returns at once; waiting keeps the loop from spinning.
        if (!served) waitForStop(500);
    }
    // The stop handle belongs to this thread, so the server must not keep it after the loop has
    // ended.
    xmlrpc_internal::setServerWakeHandle(-1);
    return 0;
}

}  // namespace vks
