#include <map>
#include <string>

#include "base/vkconstants.h"
#include "service/xmlrpc/internal/methods.h"
#include "service/xmlrpc/internal/params.h"

namespace vks::xmlrpc_methods {

namespace {

using Members = std::map<std::string, xmlrpc_c::value>;

xmlrpc_c::value boolean(bool b) { return xmlrpc_c::value_boolean(b); }

// Numbers travel as 32-bit XML-RPC integers.
xmlrpc_c::value integer(uint32_t v) { return xmlrpc_c::value_int(static_cast<int32_t>(v)); }
xmlrpc_c::value integer(int32_t v) { return xmlrpc_c::value_int(v); }

VKString paramText(const xmlrpc::CallParams& p, const char* member) {
    return fromUtf8(p.getString(member));
}

}  // namespace

xmlrpc_c::value encodeString(const VKString& text) { return xmlrpc_c::value_string(toUtf8(text)); }

xmlrpc_c::value encodeVersion(const SoftwareVersion& version) {
    Members m;
    m["Version"] = encodeString(version.version.toText(3));
    m["isDev"] = boolean(version.isDev());
    m["isOfficial"] = boolean(version.isOfficial());
    return xmlrpc_c::value_struct(m);
}

xmlrpc_c::value encodeSoftware(const VKString& key, const Software& software) {
    Members m;
    m["OsteroName"] = encodeString(key);
    m["DisplayName"] = encodeString(software.DisplayName);
    m["isInternal"] = boolean(software.isInternal);
    m["AutoUpdateEnabled"] = boolean(software.AutoUpdateEnabled);
    m["InstalledVersion"] = encodeVersion(software.installedVersion);
    if (!software.availableVersions.empty()) {
        std::vector<xmlrpc_c::value> versions;
        versions.reserve(software.availableVersions.size());
        for (const SoftwareVersion& v : software.availableVersions) versions.push_back(encodeVersion(v));
        m["Versions"] = xmlrpc_c::value_array(versions);
    }
    return xmlrpc_c::value_struct(m);
}

xmlrpc_c::value encodeDownloadState(const DownloadState& state) {
    Members m;
    m["Name"] = encodeString(state.Name);
    m["ID"] = integer(state.ID.load());
    m["Pos"] = integer(state.Pos.load());
    m["State"] = integer(state.State.load());
    m["Speed"] = integer(state.Speed.load());
    m["Size"] = integer(state.Size.load());
    m["ErrorCode"] = integer(state.ErrorCode.load());
    return xmlrpc_c::value_struct(m);
}

xmlrpc_c::value encodeNotification(const Notification& n) {
    Members m;
    m["Title"] = encodeString(n.Title);
    m["translateTitle"] = boolean(n.translateTitle);
    m["Message"] = encodeString(n.Message);
    m["translateMessage"] = boolean(n.translateMessage);
    m["msgType"] = integer(n.msgType);
    m["showInTray"] = boolean(n.showInTray);
    m["highImportance"] = boolean(n.highImportance);
    m["debugMessage"] = boolean(false);
    return xmlrpc_c::value_struct(m);
}

#define VKS_METHOD_CTOR(Class, Name) \
    Class::Class(std::shared_ptr<IServiceControl> control) : CatalogueMethod(Name, std::move(control)) {}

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

#undef VKS_METHOD_CTOR

void GuiClosed::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    result = boolean(control().guiClosed());
}

void GuiOpened::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    result = boolean(control().guiOpened());
}

void GetFinishedDownloads::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value&) {
    control().getFinishedDownloads();
}

void StartSelfUpdate::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value&) {
    control().startSelfUpdate();
}

void GetNotifications::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::vector<Notification> list = control().getNotifications();
    if (list.empty()) return;  // an empty list is answered with an empty string
    std::vector<xmlrpc_c::value> items;
    for (const Notification& n : list) items.push_back(encodeNotification(n));
    result = xmlrpc_c::value_array(items);
}

void GetDownloadState::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    const std::optional<DownloadState> state = control().getDownloadState(p.getInt("ID"));
    if (state) result = encodeDownloadState(*state);
}

void GetDownloadStates::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const std::vector<DownloadState> states = control().getDownloadStates();
    if (states.empty()) return;
    std::vector<xmlrpc_c::value> items;
    items.reserve(states.size());
    for (const DownloadState& s : states) items.push_back(encodeDownloadState(s));
    result = xmlrpc_c::value_array(items);
}

void GetSoftwareList::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const SoftwareSnapshot snapshot = control().getSoftwareList();
    if (snapshot.empty()) return;
    std::vector<xmlrpc_c::value> items;
    items.reserve(snapshot.size());
    for (const auto& [key, software] : snapshot) items.push_back(encodeSoftware(key, software));
    result = xmlrpc_c::value_array(items);
}

void StopDownload::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    result = boolean(control().stopDownload(p.getInt("ID")));
}

void StartDownload::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    const VKString name = paramText(p, "Name");
    const VKString version = paramText(p, "Version");
    const bool checkInternal = p.getBool("checkInternal");
    Members m;
    m["ID"] = integer(control().startDownload(name, version, checkInternal));
    result = xmlrpc_c::value_struct(m);
}

void SetProxyInfo::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    const VKString address = paramText(p, "Adress");
    const int32_t port = p.getInt("Port");
    const bool active = p.getBool("Active");
    result = boolean(control().setProxy(address, port, active));
}

void GetDeveloperMode::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const DeveloperModeInfo info = control().getDeveloperMode();
    Members m;
    m["DeveloperMode"] = boolean(info.developerMode);
    m["IsInternal"] = boolean(info.isInternal);
    result = xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
}

void SetDeveloperMode::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    const xmlrpc::CallParams p(params);
    const bool developerMode = p.getBool("DeveloperMode");
    const bool checkInternal = p.getBool("CheckInternal");
    const DeveloperModeChange change = control().setDeveloperMode(developerMode, checkInternal);
    Members m;
    if (change.changed) m["changed"] = boolean(*change.changed);
    m["success"] = boolean(change.success);
    result = xmlrpc_c::value_struct(m);
}

void SetSoftwareAutoUpate::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value&) {
    const xmlrpc::CallParams p(params);
    const VKString name = paramText(p, "Name");
    const bool enabled = p.getBool("State");
    control().setSoftwareAutoUpdate(name, enabled);
}

void RequestRefresh::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    Members m;
    m["success"] = boolean(control().requestRefresh());
    result = xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
}

void SetEulaAccepted::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) {
    // An unreadable or missing answer counts as declined.
    bool accepted = false;
    try {
        accepted = xmlrpc::CallParams(params).getBool("accepted");
    } catch (const xmlrpc::ParamError&) {
        accepted = false;
    }
    result = boolean(control().setEulaAccepted(accepted));
}

void GetEulaShowRequest::executeInternal(const xmlrpc_c::paramList&, xmlrpc_c::value& result) {
    const EulaShowRequest request = control().getEulaShowRequest();
    Members m;
    m["Text"] = encodeString(request.text);
    m["Title"] = encodeString(request.title);
    result = xmlrpc_c::value_struct(m);
}

void SetGUILanguageISO::executeInternal(const xmlrpc_c::paramList& params, xmlrpc_c::value&) {
    const xmlrpc::CallParams p(params);
    control().setGuiLanguageIso(paramText(p, "iso"));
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
    return all;
}

}  // namespace vks::xmlrpc_methods
