#include <map>
#include <string>

#include "base/vkconstants.h"
#include "base/vkcontrol.h"
#include "base/vklogger.h"
#include "service/xmlrpc/internal/answerwriter.h"
#include "service/xmlrpc/internal/changepolicy.h"
#include "service/xmlrpc/internal/methods.h"
#include "service/xmlrpc/internal/params.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"
#include "service/xmlrpc/internal/xmltext.h"

namespace vks::xmlrpc_methods {

namespace {

using Members = std::map<std::string, xmlrpc_c::value>;

xmlrpc_c::value boolean(bool b) { return xmlrpc_c::value_boolean(b); }

// Numbers travel as 32-bit XML-RPC integers.
xmlrpc_c::value integer(uint32_t v) { return xmlrpc_c::value_int(static_cast<int32_t>(v)); }
// Overload for signed values such as the id in StartDownload. A 64-bit argument fits neither
// overload better and does not compile, so a wider field cannot be cut to 32 bits unnoticed. In
// the unsigned overload, values from 2147483648 up arrive negative: 4294967295 is sent as -1.
xmlrpc_c::value integer(int32_t v) { return xmlrpc_c::value_int(v); }

// An exception from getString passes through, so the calling method stops before it reaches the
// control, unless it catches the exception as SetProxyInfo does.
VKString paramText(const xmlrpc::CallParams& p, const char* member) {
    return fromUtf8(p.getString(member));
}

}  // namespace

// nlCode_lf: the codec's default would turn every CR and CR LF into LF.
xmlrpc_c::value encodeString(const VKString& text) {
    return xmlrpc_c::value_string(xmlrpc::toWireText(text), xmlrpc_c::value_string::nlCode_lf);
}

xmlrpc_c::value encodeVersion(const VKVersion& version) {
    Members m;
    m[wire::kVersion] = encodeString(version.toText(3));
    m[wire::kIsDev] = boolean(version.isDev());
    m[wire::kIsOfficial] = boolean(version.isOfficial());
    return xmlrpc_c::value_struct(m);
}

xmlrpc_c::value encodeSoftware(const SoftwareInfo& software) {
    Members m;
    m[wire::kOsteroName] = encodeString(software.OsteroName);
    m[wire::kDisplayName] = encodeString(software.DisplayName);
    m[wire::kIsInternal] = boolean(software.isInternal);
    m[wire::kAutoUpdateEnabled] = boolean(software.AutoUpdateEnabled);
    m[wire::kInstalledVersion] = encodeVersion(software.installedVersion);
    // The member is left out when there are no available versions, so a reader must take its
    // absence as an empty list.
    if (!software.availableVersions.empty()) {
        std::vector<xmlrpc_c::value> versions;
        versions.reserve(software.availableVersions.size());
        for (const VKVersion& v : software.availableVersions) versions.push_back(encodeVersion(v));
        m[wire::kVersions] = xmlrpc_c::value_array(versions);
    }
    return xmlrpc_c::value_struct(m);
}

// Serves both the single state and the list, which keeps their entries alike. Sizes also go
// through integer and so through 32 signed bits: an unsigned Size of 3000000000 would arrive as
// -1294967296.
xmlrpc_c::value encodeDownloadState(const DownloadStateInfo& state) {
    Members m;
    m[wire::kName] = encodeString(state.Name);
    m[wire::kId] = integer(state.ID);
    m[wire::kPos] = integer(state.Pos);
    m[wire::kState] = integer(state.State);
    m[wire::kSpeed] = integer(state.Speed);
    m[wire::kSize] = integer(state.Size);
    m[wire::kErrorCode] = integer(state.ErrorCode);
    return xmlrpc_c::value_struct(m);
}

xmlrpc_c::value encodeNotification(const Notification& n) {
    Members m;
    m[wire::kTitle] = encodeString(n.Title);
    m[wire::kTranslateTitle] = boolean(n.translateTitle);
    m[wire::kMessage] = encodeString(n.Message);
    m[wire::kTranslateMessage] = boolean(n.translateMessage);
    m[wire::kMsgType] = integer(n.msgType);
    m[wire::kShowInTray] = boolean(n.showInTray);
    m[wire::kHighImportance] = boolean(n.highImportance);
    m[wire::kDebugMessage] = boolean(false);
    return xmlrpc_c::value_struct(m);
}

namespace {

xmlrpc_c::value refusedStopDownload() { return boolean(false); }

xmlrpc_c::value refusedStartDownload() {
    return xmlrpc_c::value_struct(Members{{wire::kId, integer(int32_t{-1})}});
}

xmlrpc_c::value refusedSetProxy() { return boolean(true); }

xmlrpc_c::value refusedSetDeveloperMode() {
    return xmlrpc_c::value_struct(Members{{wire::kSuccess, boolean(false)}});
}

xmlrpc_c::value refusedRequestRefresh() {
    const Members m{{wire::kSuccess, boolean(false)}};
    return xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
}

using A = MethodAccess;

// Who may call what when the registry value AdminGroup names a group: reading stays open to
// every local user; a changing call from anyone but root and the group's members is refused
// and answered as a failed call of that method answers, so that clients keep working.
// clang-format off
// | method                      | access | what it does                   | refused answer       |
// |-----------------------------|--------|--------------------------------|----------------------|
// | XmlRpc_GuiOpened            | read   | a tray's presence: a flag      | -                    |
// | XmlRpc_GuiClosed            | read   | that only its answer reads     | -                    |
// | XmlRpc_GetFinishedDownloads | read   | nothing (only logged)          | -                    |
// | XmlRpc_StartSelfUpdate      | change | asks for a self-update (no-op) | empty string         |
// | XmlRpc_GetNotifications     | read   | each tray takes its messages   | -                    |
// | XmlRpc_GetDownloadState     | read   |                                | -                    |
// | XmlRpc_GetDownloadStates    | read   |                                | -                    |
// | XmlRpc_GetSoftwareList      | read   |                                | -                    |
// | XmlRpc_StopDownload         | change | stops a job                    | false                |
// | XmlRpc_StartDownload        | change | starts a download and install  | {"ID": -1}           |
// | XmlRpc_SetProxy             | change | stores a proxy setting         | true                 |
// | XmlRpc_GetDeveloperMode     | read   |                                | -                    |
// | XmlRpc_SetDeveloperMode     | change | changes which versions count   | {"success": false}   |
// | XmlRpc_SetSoftwareAutoUpate | change | writes AutoUpdateEnabled       | empty string         |
// | XmlRpc_RequestRefresh       | change | a list update from the server  | [{"success": false}] |
// | XmlRpc_setEulaAccepted      | change | answers an installation's EULA | empty string         |
// | XmlRpc_getEulaShowRequest   | read   |                                | -                    |
// | XmlRpc_setGUILanguageIso    | change | picks the EULA text's language | empty string         |
// | XmlRpc_GetUnattendedWait    | read   | why unattended downloads wait  | -                    |
// clang-format on
constexpr MethodRule kRules[] = {
    {constants::kMethodGuiOpened, A::Read, nullptr},
    {constants::kMethodGuiClosed, A::Read, nullptr},
    {constants::kMethodGetFinishedDownloads, A::Read, nullptr},
    {constants::kMethodStartSelfUpdate, A::Change, nullptr},
    {constants::kMethodGetNotifications, A::Read, nullptr},
    {constants::kMethodGetDownloadState, A::Read, nullptr},
    {constants::kMethodGetDownloadStates, A::Read, nullptr},
    {constants::kMethodGetSoftwareList, A::Read, nullptr},
    {constants::kMethodStopDownload, A::Change, &refusedStopDownload},
    {constants::kMethodStartDownload, A::Change, &refusedStartDownload},
    {constants::kMethodSetProxy, A::Change, &refusedSetProxy},
    {constants::kMethodGetDeveloperMode, A::Read, nullptr},
    {constants::kMethodSetDeveloperMode, A::Change, &refusedSetDeveloperMode},
    {constants::kMethodSetSoftwareAutoUpate, A::Change, nullptr},
    {constants::kMethodRequestRefresh, A::Change, &refusedRequestRefresh},
    {constants::kMethodSetEulaAccepted, A::Change, nullptr},
    {constants::kMethodGetEulaShowRequest, A::Read, nullptr},
    {constants::kMethodSetGUILanguageIso, A::Change, nullptr},
    {constants::kMethodGetUnattendedWait, A::Read, nullptr},
};

}  // namespace

MethodRule ruleOf(const std::string& name) {
    for (const MethodRule& rule : kRules)
        if (name == rule.name) return rule;
    return MethodRule{"", MethodAccess::Change, nullptr};
}

bool CatalogueMethod::refuseCall(xmlrpc_c::value& result) {
    if (m_rule.access == MethodAccess::Read) return false;
    if (xmlrpc::ChangePolicy::instance().allowsChange(name(), xmlrpc::currentRequestPeer()))
        return false;
    if (m_rule.refusedAnswer != nullptr) xmlrpc::replaceValue(result, m_rule.refusedAnswer());
    return true;
}

#define VKS_METHOD_CTOR(Class, Name)                       \
    Class::Class(std::shared_ptr<IServiceControl> control) \
        : CatalogueMethod(Name, std::move(control)) {}

VKS_METHOD_CTOR(GuiClosed, constants::kMethodGuiClosed)
VKS_METHOD_CTOR(GuiOpened, constants::kMethodGuiOpened)
VKS_METHOD_CTOR(GetFinishedDownloads, constants::kMethodGetFinishedDownloads)
VKS_METHOD_CTOR(StartSelfUpdate, constants::kMethodStartSelfUpdate)
VKS_METHOD_CTOR(GetNotifications, constants::kMethodGetNotifications)
VKS_METHOD_CTOR(GetDownloadState, constants::kMethodGetDownloadState)
VKS_METHOD_CTOR(GetDownloadStates, constants::kMethodGetDownloadStates)
VKS_METHOD_CTOR(GetSoftwareList, constants::kMethodGetSoftwareList)
VKS_METHOD_CTOR(StopDownload, constants::kMethodStopDownload)
VKS_METHOD_CTOR(StartDownload, constants::kMethodStartDownload)
VKS_METHOD_CTOR(SetProxyInfo, constants::kMethodSetProxy)
VKS_METHOD_CTOR(GetDeveloperMode, constants::kMethodGetDeveloperMode)
VKS_METHOD_CTOR(SetDeveloperMode, constants::kMethodSetDeveloperMode)
VKS_METHOD_CTOR(SetSoftwareAutoUpate, constants::kMethodSetSoftwareAutoUpate)
VKS_METHOD_CTOR(RequestRefresh, constants::kMethodRequestRefresh)
VKS_METHOD_CTOR(SetEulaAccepted, constants::kMethodSetEulaAccepted)
VKS_METHOD_CTOR(GetEulaShowRequest, constants::kMethodGetEulaShowRequest)
VKS_METHOD_CTOR(SetGUILanguageISO, constants::kMethodSetGUILanguageIso)
VKS_METHOD_CTOR(GetUnattendedWait, constants::kMethodGetUnattendedWait)

#undef VKS_METHOD_CTOR

void GuiClosed::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    // The optional keeps two cases apart: no value leaves result alone, while a held false is a
    // real answer and is sent as false.
    if (const std::optional<bool> open = control().guiClosed()) result = boolean(*open);
}

void GuiOpened::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    if (const std::optional<bool> open = control().guiOpened()) result = boolean(*open);
}

void GetFinishedDownloads::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value&) {
    control().getFinishedDownloads();
}

void StartSelfUpdate::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value&) {
    control().startSelfUpdate();
}

void GetNotifications::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<std::vector<Notification>> list = control().getNotifications();
    if (!list || list->empty()) return;  // an empty list is answered with an empty string
    std::vector<xmlrpc_c::value> items;
    items.reserve(list->size());
    for (const Notification& n : *list) items.push_back(encodeNotification(n));
    result = xmlrpc_c::value_array(items);
}

void GetDownloadState::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    // The id is read before the control is asked, so if getInt throws, no query is made. An empty
    // optional gives no struct at all rather than one with zero fields.
    const std::optional<DownloadStateInfo> state = control().getDownloadState(p.getInt(wire::kId));
    if (state) result = encodeDownloadState(*state);
}

// Builds the answer as values, in the order the control gives. writeAnswerInternal is the text
// route for the same call, so check both when the entries change.
void GetDownloadStates::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<std::vector<DownloadStateInfo>> states = control().getDownloadStates();
    if (!states || states->empty()) return;
    std::vector<xmlrpc_c::value> items;
    items.reserve(states->size());
    for (const DownloadStateInfo& s : *states) items.push_back(encodeDownloadState(s));
    result = xmlrpc_c::value_array(items);
}

void GetSoftwareList::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<std::vector<SoftwareInfo>> list = control().getSoftwareList();
    if (!list || list->empty()) return;
    std::vector<xmlrpc_c::value> items;
    items.reserve(list->size());
    for (const SoftwareInfo& software : *list) items.push_back(encodeSoftware(software));
    result = xmlrpc_c::value_array(items);
}

bool GetDownloadStates::writeAnswerInternal(const xmlrpc_c::paramList&, std::string& answerXml) {
    const std::optional<std::vector<DownloadStateInfo>> states = control().getDownloadStates();
    // Here a missing list becomes the empty string, but an empty list is passed on, so
    // writeDownloadStatesAnswer has to cope with zero entries.
    answerXml =
        states ? xmlrpc::writeDownloadStatesAnswer(*states) : xmlrpc::writeEmptyStringAnswer();
    return true;
}

bool GetSoftwareList::writeAnswerInternal(const xmlrpc_c::paramList&, std::string& answerXml) {
    const std::optional<std::vector<SoftwareInfo>> list = control().getSoftwareList();
    answerXml = list ? xmlrpc::writeSoftwareListAnswer(*list) : xmlrpc::writeEmptyStringAnswer();
    return true;
}

void StopDownload::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    if (const std::optional<bool> stopped = control().stopDownload(p.getInt(wire::kId)))
        result = boolean(*stopped);
}

void StartDownload::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    // All three arguments are read before the control is called, so an exception from a bad one
    // starts no download.
    const VKString name = paramText(p, wire::kName);
    const VKVersion version(paramText(p, wire::kVersion));
    // Read under kCheckInternalParam, whereas SetDeveloperMode reads kCheckInternal; take care not
    // to swap them.
    const bool checkInternal = p.getBool(wire::kCheckInternalParam);
    const std::optional<int32_t> id = control().startDownload(name, version, checkInternal);
    // Tests whether an id was given, not its value, so an id of 0 is still answered with a struct.
    if (!id) return;
    Members m;
    m[wire::kId] = integer(*id);
    result = xmlrpc_c::value_struct(m);
}

void SetProxyInfo::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    VKString address;
    int32_t port = 0;
    bool active = false;
    // The try covers the reading of the arguments alone; an exception from setProxy further down
    // is not caught here. The three variables are declared outside so that they outlast the block.
    try {
        const xmlrpc::CallParams p(params);
        address = paramText(p, wire::kAddress);
        port = p.getInt(wire::kPort);
        active = p.getBool(wire::kActive);
    } catch (...) {
        // Unlike the other setters, this one answers true even when the setting could not be
        // built; nothing is stored then.
        log(LOG_ERROR, u"Failed to set Proxy");
        result = boolean(true);
        return;
    }
    if (const std::optional<bool> taken = control().setProxy(address, port, active))
        result = boolean(*taken);
}

void GetDeveloperMode::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<DeveloperModeInfo> info = control().getDeveloperMode();
    if (!info) return;
    Members m;
    m[wire::kDeveloperMode] = boolean(info->developerMode);
    m[wire::kIsInternalMode] = boolean(info->isInternal);
    // The struct is wrapped in an array of one element, so a client has to take element 0.
    // RequestRefresh does the same, while SetDeveloperMode answers with a bare struct.
    result = xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
}

void SetDeveloperMode::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    const bool developerMode = p.getBool(wire::kDeveloperMode);
    const bool checkInternal = p.getBool(wire::kCheckInternal);
    const std::optional<DeveloperModeChange> change =
        control().setDeveloperMode(developerMode, checkInternal);
    if (!change) return;
    Members m;
    // This field is itself optional: the member is left out when the control does not say, while
    // success is part of each struct sent.
    if (change->changed) m[wire::kChanged] = boolean(*change->changed);
    m[wire::kSuccess] = boolean(change->success);
    result = xmlrpc_c::value_struct(m);
}

void SetSoftwareAutoUpate::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value&) {
    const xmlrpc::CallParams p(params);
    const VKString name = paramText(p, wire::kName);
    const bool enabled = p.getBool(wire::kState);
    control().setSoftwareAutoUpdate(name, enabled);
}

void RequestRefresh::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<bool> requested = control().requestRefresh();
    if (!requested) return;
    Members m;
    m[wire::kSuccess] = boolean(*requested);
    result = xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
}

void SetEulaAccepted::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    // An unreadable or missing answer counts as declined.
    bool accepted = false;
    // ParamError alone is turned into a decline; other exceptions pass on, unlike in SetProxyInfo
    // with its catch-all.
    try {
        accepted = xmlrpc::CallParams(params).getBool(wire::kAccepted);
    } catch (const xmlrpc::ParamError&) {
        accepted = false;
    }
    // Runs after a failed read too, so the control is told of the decline through
    // setEulaAccepted(false) instead of hearing nothing.
    if (const std::optional<bool> taken = control().setEulaAccepted(accepted))
        result = boolean(*taken);
}

void GetEulaShowRequest::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<EulaShowRequest> request = control().getEulaShowRequest();
    if (!request) return;
    Members m;
    m[wire::kText] = encodeString(request->text);
    m[wire::kTitle] = encodeString(request->title);
    result = xmlrpc_c::value_struct(m);
}

void SetGUILanguageISO::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value&) {
    const xmlrpc::CallParams p(params);
    control().setGuiLanguageIso(paramText(p, wire::kIso));
}

void GetUnattendedWait::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::optional<UnattendedWaitInfo> wait = control().getUnattendedWait();
    if (!wait) return;
    Members m;
    m[wire::kReasons] = integer(wait->reasons);
    m[wire::kText] = encodeString(wait->text);
    m[wire::kWaitingJobs] = integer(wait->waitingJobs);
    result = xmlrpc_c::value_struct(m);
}

std::vector<std::unique_ptr<SaveXmlRpcServerMethod>> createAll(
    const std::shared_ptr<IServiceControl>& control) {
    std::vector<std::unique_ptr<SaveXmlRpcServerMethod>> all;
    all.push_back(std::make_unique<GuiClosed>(control));
    all.push_back(std::make_unique<GuiOpened>(control));
    all.push_back(std::make_unique<GetFinishedDownloads>(control));
    all.push_back(std::make_unique<StartSelfUpdate>(control));
    all.push_back(std::make_unique<GetNotifications>(control));
    all.push_back(std::make_unique<GetDownloadState>(control));
    all.push_back(std::make_unique<GetDownloadStates>(control));
    all.push_back(std::make_unique<GetSoftwareList>(control));
    all.push_back(std::make_unique<StopDownload>(control));
    all.push_back(std::make_unique<StartDownload>(control));
    all.push_back(std::make_unique<SetProxyInfo>(control));
    all.push_back(std::make_unique<GetDeveloperMode>(control));
    all.push_back(std::make_unique<SetDeveloperMode>(control));
    all.push_back(std::make_unique<SetSoftwareAutoUpate>(control));
    all.push_back(std::make_unique<RequestRefresh>(control));
    all.push_back(std::make_unique<SetEulaAccepted>(control));
    all.push_back(std::make_unique<GetEulaShowRequest>(control));
    all.push_back(std::make_unique<SetGUILanguageISO>(control));
    all.push_back(std::make_unique<GetUnattendedWait>(control));
    return all;
}

}  // namespace vks::xmlrpc_methods
