// The method classes of the control interface: each decodes its parameters, calls one
// operation of IServiceControl and encodes the answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/vkcontrol.h"
#include "service/xmlrpc/xmlrpchandler.h"

namespace vks::xmlrpc_methods {

// What a method does to the service: a changing one may be refused by the change policy.
enum class MethodAccess { Read, Change };

struct MethodRule {
    const char* name;
    MethodAccess access;
    // The answer of a refused call: that of a failed call of the method (null: an empty
    // string).
    xmlrpc_c::value (*refusedAnswer)();
};

// The rule of a catalogue method by its wire name; a name the table does not hold counts as a
// changing method answered with an empty string.
MethodRule ruleOf(const std::string& name);

// Base of the catalogue's classes: the method name, the operations to call, and the change
// policy applied before a changing method runs.
class CatalogueMethod : public SaveXmlRpcServerMethod {
public:
    CatalogueMethod(const char* name, std::shared_ptr<IServiceControl> control)
        : SaveXmlRpcServerMethod(name), m_control(std::move(control)), m_rule(ruleOf(name)) {}

protected:
    IServiceControl& control() { return *m_control; }
    bool refuseCall(xmlrpc_c::value& result) override;

private:
    std::shared_ptr<IServiceControl> m_control;
    MethodRule m_rule;
};

#define VKS_DECLARE_METHOD(Class)                                                                  \
    class Class : public CatalogueMethod {                                                         \
    public:                                                                                        \
        explicit Class(std::shared_ptr<IServiceControl> control);                                  \
                                                                                                   \
    protected:                                                                                     \
        void executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) override; \
    };

VKS_DECLARE_METHOD(GuiClosed)
VKS_DECLARE_METHOD(GuiOpened)
VKS_DECLARE_METHOD(GetFinishedDownloads)
VKS_DECLARE_METHOD(StartSelfUpdate)
VKS_DECLARE_METHOD(GetNotifications)
VKS_DECLARE_METHOD(GetDownloadState)
VKS_DECLARE_METHOD(StopDownload)
VKS_DECLARE_METHOD(StartDownload)
VKS_DECLARE_METHOD(SetProxyInfo)
VKS_DECLARE_METHOD(GetDeveloperMode)
VKS_DECLARE_METHOD(SetDeveloperMode)
VKS_DECLARE_METHOD(SetSoftwareAutoUpate)
VKS_DECLARE_METHOD(RequestRefresh)
VKS_DECLARE_METHOD(SetEulaAccepted)
VKS_DECLARE_METHOD(GetEulaShowRequest)
VKS_DECLARE_METHOD(SetGUILanguageISO)
VKS_DECLARE_METHOD(GetUnattendedWait)

// The two list calls write their (large) answers straight into text; inside a multicall they
// answer through the value tree like every other method.
#define VKS_DECLARE_WRITING_METHOD(Class)                                                          \
    class Class : public CatalogueMethod {                                                         \
    public:                                                                                        \
        explicit Class(std::shared_ptr<IServiceControl> control);                                  \
                                                                                                   \
    protected:                                                                                     \
        void executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) override; \
        bool writeAnswerInternal(const xmlrpc_c::paramList& params,                                \
                                 std::string& answerXml) override;                                 \
    };

VKS_DECLARE_WRITING_METHOD(GetDownloadStates)
VKS_DECLARE_WRITING_METHOD(GetSoftwareList)

#undef VKS_DECLARE_WRITING_METHOD
#undef VKS_DECLARE_METHOD

// One object of each class, in the order of registration.
std::vector<std::unique_ptr<SaveXmlRpcServerMethod>> createAll(
    const std::shared_ptr<IServiceControl>& control);

// Wire encodings of the records.
xmlrpc_c::value encodeString(const VKString& text);
xmlrpc_c::value encodeVersion(const VKVersion& version);
xmlrpc_c::value encodeSoftware(const SoftwareInfo& software);
xmlrpc_c::value encodeDownloadState(const DownloadStateInfo& state);
xmlrpc_c::value encodeNotification(const Notification& notification);

}  // namespace vks::xmlrpc_methods
