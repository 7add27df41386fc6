#include "gui/Source/XmlRpcClientHandler/xmlrpcclienthandler.h"

#include <xmlrpc-c/base.h>

#include <atomic>
#include <map>
#include <mutex>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/xml.hpp>

#include "base/vkconstants.h"
#include "base/vkregistry.h"

namespace vks::gui {

namespace {

using Members = std::map<std::string, xmlrpc_c::value>;

constexpr uint32_t kKeyRead = 0x20019;
std::atomic<int> g_defaultTimeoutMs{3000};

// The XML codec refuses documents above its own limit (512 KiB by default), less than a list
// of 1,000 products; raise it once to what the transport accepts.
void raiseXmlSizeLimit(std::size_t bytes) {
    static std::once_flag once;
    std::call_once(once, [bytes] { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, bytes); });
}

xmlrpc_c::value text(const VKString& s) { return xmlrpc_c::value_string(toAnsi(s).c_str()); }

VKString fromWire(const std::string& s) { return fromAnsi(s); }

bool isEmptyString(const xmlrpc_c::value& v) {
    return v.type() == xmlrpc_c::value::TYPE_STRING &&
           static_cast<std::string>(xmlrpc_c::value_string(v)).empty();
}

// Member readers: a missing member reads as false, 0 or empty; a member of another type makes
// the answer malformed.
bool readBool(const Members& m, const char* name, bool& out) {
    out = false;
    auto it = m.find(name);
    if (it == m.end()) return true;
    if (it->second.type() != xmlrpc_c::value::TYPE_BOOLEAN) return false;
    out = static_cast<bool>(xmlrpc_c::value_boolean(it->second));
    return true;
}

bool readInt(const Members& m, const char* name, int32_t& out) {
    out = 0;
    auto it = m.find(name);
    if (it == m.end()) return true;
    if (it->second.type() != xmlrpc_c::value::TYPE_INT) return false;
    out = static_cast<int>(xmlrpc_c::value_int(it->second));
    return true;
}

bool readText(const Members& m, const char* name, VKString& out) {
    out = VKString();
    auto it = m.find(name);
    if (it == m.end()) return true;
    if (it->second.type() != xmlrpc_c::value::TYPE_STRING) return false;
    out = fromWire(static_cast<std::string>(xmlrpc_c::value_string(it->second)));
    return true;
}

bool asStruct(const xmlrpc_c::value& v, Members& out) {
    if (v.type() != xmlrpc_c::value::TYPE_STRUCT) return false;
    out = static_cast<Members>(xmlrpc_c::value_struct(v));
    return true;
}

// A list answer: an array, or the empty string for an empty list.
bool asList(const xmlrpc_c::value& v, std::vector<xmlrpc_c::value>& out) {
    out.clear();
    if (isEmptyString(v)) return true;
    if (v.type() != xmlrpc_c::value::TYPE_ARRAY) return false;
    out = xmlrpc_c::value_array(v).vectorValueValue();
    return true;
}

// Element 0 of an array answer, as a struct.
bool firstStruct(const xmlrpc_c::value& v, Members& out) {
    if (v.type() != xmlrpc_c::value::TYPE_ARRAY) return false;
    const std::vector<xmlrpc_c::value> items = xmlrpc_c::value_array(v).vectorValueValue();
    return !items.empty() && asStruct(items[0], out);
}

bool readVersion(const xmlrpc_c::value& v, VKVersion& out) {
    Members m;
    if (!asStruct(v, m)) return false;
    VKString t;
    bool official = false, dev = false;
    if (!readText(m, "Version", t) || !readBool(m, "isOfficial", official) ||
        !readBool(m, "isDev", dev))
        return false;
    out = VKVersion(t);
    out.setOfficial(official);
    out.setDev(dev);
    return true;
}

bool readSoftware(const xmlrpc_c::value& v, Software& out) {
    Members m;
    if (!asStruct(v, m)) return false;
    auto versions = m.find("Versions");
    if (versions != m.end()) {
        std::vector<xmlrpc_c::value> items;
        if (!asList(versions->second, items)) return false;
        for (const xmlrpc_c::value& item : items) {
            VKVersion version;
            if (!readVersion(item, version)) return false;
            out.appendVersion(version);
        }
    }
    auto installed = m.find("InstalledVersion");
    if (installed != m.end() && !readVersion(installed->second, out.installedVersion)) return false;
    return readText(m, "DisplayName", out.DisplayName) &&
           readText(m, "OsteroName", out.OsteroName) &&
           readBool(m, "AutoUpdateEnabled", out.AutoUpdateEnabled) &&
           readBool(m, "isInternal", out.isInternal);
}

bool readDownloadState(const Members& m, DownloadState& out) {
    return readText(m, "Name", out.Name) && readInt(m, "ID", out.ID) &&
           readInt(m, "Pos", out.Pos) && readInt(m, "State", out.State) &&
           readInt(m, "Speed", out.Speed) && readInt(m, "Size", out.Size) &&
           readInt(m, "ErrorCode", out.ErrorCode);
}

bool readInfoMessage(const xmlrpc_c::value& v, InfoMessage& out) {
    Members m;
    return asStruct(v, m) && readText(m, "Title", out.title) &&
           readBool(m, "translateTitle", out.translateTitle) &&
           readText(m, "Message", out.message) &&
           readBool(m, "translateMessage", out.translateMessage) &&
           readInt(m, "msgType", out.msgType) && readBool(m, "showInTray", out.showInTray) &&
           readBool(m, "highImportance", out.highImportance) &&
           readBool(m, "debugMessage", out.debugMessage);
}

xmlrpc_c::paramList oneStruct(const Members& m) {
    xmlrpc_c::paramList p;
    p.add(xmlrpc_c::value_struct(m));
    return p;
}

}  // namespace

void Software::appendVersion(const VKVersion& version) {
    availableVersions.push_back(version);
    const auto pos = static_cast<int32_t>(availableVersions.size() - 1);
    versionIndex[version] = pos;
    if (pos == 0 || !version.less(availableVersions[static_cast<size_t>(newestVersionIndex)]))
        newestVersionIndex = pos;
}

VKVersion Software::newestVersion() const {
    if (availableVersions.empty()) return VKVersion();
    return availableVersions[static_cast<size_t>(newestVersionIndex)];
}

XmlRpcClientHandler::XmlRpcClientHandler() { m_limits.timeoutMs = g_defaultTimeoutMs.load(); }

XmlRpcClientHandler::XmlRpcClientHandler(uint16_t port)
    : m_fixedPort(true), m_havePort(port != 0), m_port(port) {
    m_limits.timeoutMs = g_defaultTimeoutMs.load();
}

XmlRpcClientHandler::~XmlRpcClientHandler() = default;

void XmlRpcClientHandler::setDefaultTimeoutMs(int timeoutMs) { g_defaultTimeoutMs = timeoutMs; }
int XmlRpcClientHandler::defaultTimeoutMs() { return g_defaultTimeoutMs.load(); }

bool XmlRpcClientHandler::fail(std::string why) {
    m_lastError = std::move(why);
    return false;
}

bool XmlRpcClientHandler::ensurePort() {
    if (m_havePort) return true;
    if (m_fixedPort) return false;
    VKRegistry reg(VKRegistryRoot::LocalMachine);
    reg.setAccessMask(kKeyRead);
    uint32_t port = 0;
    if (!reg.open(constants::kXmlRpcKey) || !reg.tryReadDWORD(constants::kValuePort, port) ||
        port == 0 || port > 65535)
        return false;
    m_port = static_cast<uint16_t>(port);
    m_havePort = true;
    return true;
}

bool XmlRpcClientHandler::call(const char* method, const xmlrpc_c::paramList& params,
                               xmlrpc_c::value& result) {
    m_lastError.clear();
    if (!ensurePort()) return fail("no control port published");
    try {
        raiseXmlSizeLimit(std::max<std::size_t>(m_limits.maxAnswerBytes, XMLRPC_XML_SIZE_LIMIT_DEFAULT));
        std::string request;
        xmlrpc_c::xml::generateCall(method, params, &request);
        std::string answer;
        const http::CallStatus status = http::post(
            toUtf8(VKString(constants::kLocalHost)), m_port, constants::kXmlRpcPath, request,
            m_limits, answer);
        if (status != http::CallStatus::Ok) return fail(http::toText(status));
        xmlrpc_c::rpcOutcome outcome;
        xmlrpc_c::xml::parseResponse(answer, &outcome);
        if (!outcome.succeeded()) return fail("fault: " + outcome.getFault().getDescription());
        result = outcome.getResult();
        return true;
    } catch (const std::exception& e) {
        return fail(std::string("malformed answer: ") + e.what());
    } catch (...) {
        return fail("malformed answer");
    }
}

bool XmlRpcClientHandler::GetSoftwareList(std::vector<SoftwareRef>& list) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetSoftwareList, xmlrpc_c::paramList(), result)) return false;
    std::vector<xmlrpc_c::value> items;
    if (!asList(result, items)) return fail("software list is not an array");
    list.reserve(list.size() + items.size());
    for (const xmlrpc_c::value& item : items) {
        SoftwareRef software(new Software);
        if (!readSoftware(item, *software)) return fail("malformed software element");
        list.push_back(software);
    }
    return true;
}

bool XmlRpcClientHandler::GetDownloadStates(std::vector<DownloadStateRef>& list) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetDownloadStates, xmlrpc_c::paramList(), result)) return false;
    std::vector<xmlrpc_c::value> items;
    if (!asList(result, items)) return fail("download states are not an array");
    for (const xmlrpc_c::value& item : items) {
        Members m;
        DownloadStateRef state(new DownloadState);
        if (!asStruct(item, m) || !readDownloadState(m, *state))
            return fail("malformed download state");
        list.push_back(state);
    }
    return true;
}

bool XmlRpcClientHandler::GetDownloadState(int32_t id, DownloadState& state) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetDownloadState, oneStruct({{"ID", xmlrpc_c::value_int(id)}}),
              result))
        return false;
    Members m;
    if (!asStruct(result, m) || m.find("Name") == m.end())
        return fail("no download state for this identifier");
    DownloadState read;
    if (!readDownloadState(m, read)) return fail("malformed download state");
    state = read;
    return true;
}

int32_t XmlRpcClientHandler::StartDownload(const VKString& name, bool checkInternal,
                                           const VKVersion& version) {
    xmlrpc_c::value result;
    const Members m{{"Name", text(name)},
                    {"Version", text(version.toText(3))},
                    {"checkInternal", xmlrpc_c::value_boolean(checkInternal)}};
    if (!call(constants::kMethodStartDownload, oneStruct(m), result)) return -1;
    Members answer;
    if (!asStruct(result, answer)) return fail("answer is not a struct"), -1;
    auto it = answer.find("ID");
    if (it == answer.end() || it->second.type() != xmlrpc_c::value::TYPE_INT)
        return fail("answer carries no ID"), -1;
    return static_cast<int>(xmlrpc_c::value_int(it->second));
}

bool XmlRpcClientHandler::StopDownload(int32_t id) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodStopDownload, oneStruct({{"ID", xmlrpc_c::value_int(id)}}),
              result))
        return false;
    if (result.type() != xmlrpc_c::value::TYPE_BOOLEAN) return fail("answer is not a boolean");
    return static_cast<bool>(xmlrpc_c::value_boolean(result));
}

bool XmlRpcClientHandler::SetSoftwareAutoUpate(const VKString& name, bool state) {
    xmlrpc_c::value result;
    return call(constants::kMethodSetSoftwareAutoUpate,
                oneStruct({{"Name", text(name)}, {"State", xmlrpc_c::value_boolean(state)}}),
                result);
}

bool XmlRpcClientHandler::SetProxy(const ProxyInfo& proxy) {
    xmlrpc_c::value result;
    // The port travels as an unsigned 16-bit number: an unset port (-1) is sent as 65535.
    const Members m{{"Adress", text(proxy.address)},
                    {"Port", xmlrpc_c::value_int(static_cast<uint16_t>(proxy.port))},
                    {"Active", xmlrpc_c::value_boolean(proxy.active)}};
    if (!call(constants::kMethodSetProxy, oneStruct(m), result)) return false;
    if (result.type() != xmlrpc_c::value::TYPE_BOOLEAN) return fail("answer is not a boolean");
    return static_cast<bool>(xmlrpc_c::value_boolean(result));
}

bool XmlRpcClientHandler::SetDeveloperMode(bool isDev, bool checkInternal, bool& changed) {
    xmlrpc_c::value result;
    const Members m{{"DeveloperMode", xmlrpc_c::value_boolean(isDev)},
                    {"CheckInternal", xmlrpc_c::value_boolean(checkInternal)}};
    if (!call(constants::kMethodSetDeveloperMode, oneStruct(m), result)) return false;
    Members answer;
    bool success = false, wasChanged = false;
    if (!asStruct(result, answer) || !readBool(answer, "success", success) ||
        !readBool(answer, "changed", wasChanged))
        return fail("malformed answer");
    changed = wasChanged;
    return success;
}

bool XmlRpcClientHandler::GetDeveloperMode(bool& isDev, bool& isInternal) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetDeveloperMode, xmlrpc_c::paramList(), result)) return false;
    Members m;
    bool dev = false, internal = false;
    if (!firstStruct(result, m) || !readBool(m, "DeveloperMode", dev) ||
        !readBool(m, "IsInternal", internal))
        return fail("malformed answer");
    isDev = dev;
    isInternal = internal;
    return true;
}

bool XmlRpcClientHandler::getEulaShowRequest(VKString& title, VKString& text) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetEulaShowRequest, xmlrpc_c::paramList(), result)) return false;
    Members m;
    VKString t, x;
    if (!asStruct(result, m) || !readText(m, "Title", t) || !readText(m, "Text", x))
        return fail("malformed answer");
    title = t;
    text = x;
    return true;
}

bool XmlRpcClientHandler::setEulaAccepted(bool accepted) {
    xmlrpc_c::value result;
    return call(constants::kMethodSetEulaAccepted,
                oneStruct({{"accepted", xmlrpc_c::value_boolean(accepted)}}), result);
}

bool XmlRpcClientHandler::setGUILanguageIso(const VKString& iso) {
    xmlrpc_c::value result;
    return call(constants::kMethodSetGUILanguageIso, oneStruct({{"iso", text(iso)}}), result);
}

bool XmlRpcClientHandler::GetNotifications(std::deque<InfoMessage>& queue) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetNotifications, xmlrpc_c::paramList(), result)) return false;
    std::vector<xmlrpc_c::value> items;
    if (!asList(result, items)) return fail("notifications are not an array");
    for (const xmlrpc_c::value& item : items) {
        InfoMessage message;
        if (!readInfoMessage(item, message)) return fail("malformed notification");
        queue.push_back(message);
    }
    return true;
}

bool XmlRpcClientHandler::RequestRefresh() {
    xmlrpc_c::value result;
    if (!call(constants::kMethodRequestRefresh, xmlrpc_c::paramList(), result)) return false;
    Members m;
    bool success = false;
    if (!firstStruct(result, m) || !readBool(m, "success", success))
        return fail("malformed answer");
    return success;
}

bool XmlRpcClientHandler::GuiOpened() {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGuiOpened, xmlrpc_c::paramList(), result)) return false;
    if (result.type() != xmlrpc_c::value::TYPE_BOOLEAN) return fail("answer is not a boolean");
    return static_cast<bool>(xmlrpc_c::value_boolean(result));
}

bool XmlRpcClientHandler::GuiClosed() {
    xmlrpc_c::value result;
    xmlrpc_c::paramList p;
    p.add(xmlrpc_c::value_string(""));
    return call(constants::kMethodGuiClosed, p, result);
}

}  // namespace vks::gui
