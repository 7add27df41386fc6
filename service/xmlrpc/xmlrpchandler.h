// The control interface's host: five exported functions around the one XML-RPC server of the
// process, the method base class of the service, and the XmlRpcHandler singleton that owns the
// methods and serves requests on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <xmlrpc-c/base.hpp>

#include "base/vkcontrol.h"
#include "base/vkthread.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"

using vks::xmlrpc::XmlRpcLogCallback;

// Exported by name from the service program (it is linked so that its symbols are dynamic).
// None of them takes a lock: the service calls Init, DeInit and the registration while the
// work loop is not serving.
extern "C" {
// Verbosity above 5: engine verbosity 0 and no callback. Creates the server when there is none,
// enables introspection and listens on 127.0.0.1:port (backlog 5).
[[nodiscard]] __attribute__((visibility("default"))) bool I_InitXmlRpc(uint32_t verbosity,
                                                                       int32_t port,
                                                                       XmlRpcLogCallback callback);
__attribute__((visibility("default"))) bool I_DeInitXmlRpc();
// False, with an engine error, without a server or without a method.
__attribute__((visibility("default"))) bool I_AddMethodToServer(
    vks::xmlrpc::XmlRpcServerMethod* method);
__attribute__((visibility("default"))) bool I_RemoveMethodFromServer(
    vks::xmlrpc::XmlRpcServerMethod* method);
// Serves network events for at most `secondsToWait`; false at once without a server.
__attribute__((visibility("default"))) bool I_ServerWork(double secondsToWait);
}

namespace vks {

namespace xmlrpc_internal {
// The process's server, or null (tests and the benchmark read its transport).
xmlrpc::XmlRpcServer* server();
// A handle that ends a running I_ServerWork early (the handler's stop handle); -1 for none.
void setServerWakeHandle(int handle);
}  // namespace xmlrpc_internal

// Base of every service method: runs executeInternal inside a catch-all, so an exception (for
// example a parameter of the wrong type) is logged and answered with whatever result was set
// before (usually none, i.e. an empty string) instead of a fault.
class SaveXmlRpcServerMethod : public xmlrpc::XmlRpcServerMethod {
public:
    using xmlrpc::XmlRpcServerMethod::XmlRpcServerMethod;
    ~SaveXmlRpcServerMethod() override = default;

    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) final;
    // The same catch-all for methods that write their answers themselves: an exception is
    // logged and answered with an empty string.
    bool writeAnswer(const xmlrpc_c::paramList& params, std::string& answerXml) final;
    std::string help() override { return xmlrpc::XmlRpcServerMethod::help(); }
    // Sets the result members "fResult" (bool) and "errorDetails".
    virtual void setResult(bool ok, const std::string& details, xmlrpc_c::value& result);

protected:
    virtual void executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) = 0;
    // False: the method answers through executeInternal only.
    virtual bool writeAnswerInternal(const xmlrpc_c::paramList& params, std::string& answerXml);
    virtual void executeFailed(const xmlrpc_c::paramList& params, xmlrpc_c::value& result);
    // Asked before the method runs: true when the caller may not run it, with `result` set to
    // the answer it gets instead (left unset: an empty string). The base refuses nothing.
    virtual bool refuseCall(xmlrpc_c::value& result);
};

class XmlRpcHandler : public VKThread {
public:
    using InitFn = bool (*)(uint32_t, int32_t, XmlRpcLogCallback);
    using DeInitFn = bool (*)();
    using MethodFn = bool (*)(xmlrpc::XmlRpcServerMethod*);
    using WorkFn = bool (*)(double);

    // Created on first use; null (with a Warning) when it cannot be created.
    static XmlRpcHandler* GetInstance();
    // Destroys the singleton (true when there is none); the singleton is forgotten either way.
    static bool ReleaseInstance();

    // Binds the server to `port` and registers all methods. False when the port cannot be
    // bound; the next attempt starts afresh.
    [[nodiscard]] bool StartDispatching(uint32_t verbosity, int32_t port);
    [[nodiscard]] bool AddAllMethodsToServer();
    // The handler keeps the method for its whole life.
    bool AddMethodToServer(SaveXmlRpcServerMethod* method);
    bool AddMethodToServer(std::unique_ptr<SaveXmlRpcServerMethod> method);
    bool RemoveMethodFromServer(xmlrpc::XmlRpcServerMethod* method);

    // The operations the methods call. Set before StartDispatching: without them no method is
    // registered.
    void setServiceControl(std::shared_ptr<IServiceControl> control);
    std::shared_ptr<IServiceControl> serviceControl() const { return m_control; }

    // The log callback the handler installs: "XmlRpc: %1" at Info (kind 1) or Error (kind 2).
    static int serviceLogCallback(int kind, const char* message);

    ~XmlRpcHandler() override;

protected:
    uint32_t executeThread() override;

private:
    XmlRpcHandler();

    InitFn fpInitXmlRpc = nullptr;
    DeInitFn m_fpDeInitXmlRpc = nullptr;
    MethodFn fpAddMethodToServer = nullptr;
    MethodFn m_fpRemoveMethodFromServer = nullptr;
    WorkFn fpServerWork = nullptr;

    std::vector<std::unique_ptr<SaveXmlRpcServerMethod>> m_methods;
    std::shared_ptr<IServiceControl> m_control;
};

}  // namespace vks

using vks::SaveXmlRpcServerMethod;
using vks::XmlRpcHandler;
