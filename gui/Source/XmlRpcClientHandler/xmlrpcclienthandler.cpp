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
// Copied into each handler when it is built; a later change does not reach handlers that already
// exist.
std::atomic<int> g_defaultTimeoutMs{3000};

// The XML codec refuses documents above its own limit (512 KiB by default), less than a list
// of 1,000 products; raise it once to what the transport accepts.
void raiseXmlSizeLimit(std::size_t bytes) {
    // The codec's limit belongs to the whole process, and only the first call sets it: the size
    // given then stays, whatever later calls pass.
    static std::once_flag once;
    std::call_once(once, [bytes] { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, bytes); });
}

// Strings leave in the form toAnsi gives and come back through fromAnsi in fromWire; the two must
// stay a pair.
xmlrpc_c::value text(const VKString& s) { return xmlrpc_c::value_string(toAnsi(s).c_str()); }

VKString fromWire(const std::string& s) { return fromAnsi(s); }

// The type is tested first because the xmlrpc_c conversions throw on a value of another type. The
// readers below keep to the same order, since they run outside the try block in call.
bool isEmptyString(const xmlrpc_c::value& v) {
    return v.type() == xmlrpc_c::value::TYPE_STRING &&
           static_cast<std::string>(xmlrpc_c::value_string(v)).empty();
}

// Member readers: a missing member reads as false, 0 or empty; a member of another type makes
// the answer malformed.
bool readBool(const Members& m, const char* name, bool& out) {
    // Reset before the look-up, so a missing member also overwrites whatever default the record
    // had.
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
    // Only the plain 32-bit integer passes; a number sent as a 64-bit or floating-point value
    // makes the answer malformed.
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

// Copies all members out of the value; out keeps its old content when v is not a struct.
bool asStruct(const xmlrpc_c::value& v, Members& out) {
    if (v.type() != xmlrpc_c::value::TYPE_STRUCT) return false;
    out = static_cast<Members>(xmlrpc_c::value_struct(v));
    return true;
}

// A list answer: an array, or the empty string for an empty list.
bool asList(const xmlrpc_c::value& v, std::vector<xmlrpc_c::value>& out) {
    // Cleared first, so the empty-string answer leaves an empty list and not the caller's old
    // elements.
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
    // An empty array has no element 0 and fails here; further elements are ignored.
    return !items.empty() && asStruct(items[0], out);
}

bool readVersion(const xmlrpc_c::value& v, VKVersion& out) {
    Members m;
    if (!asStruct(v, m)) return false;
    VKString t;
    bool official = false, dev = false;
    if (!readText(m, wire::kVersion, t) || !readBool(m, wire::kIsOfficial, official) ||
        !readBool(m, wire::kIsDev, dev))
        return false;
    // The assignment replaces the whole version, flags included, so the two flags have to be set
    // after it.
    out = VKVersion(t);
    out.setOfficial(official);
    out.setDev(dev);
    return true;
}

// Expects a fresh record, because versions are appended to what out already holds. One malformed
// version rejects the whole product. On false, out may be partly filled and has to be dropped.
bool readSoftware(const xmlrpc_c::value& v, SoftwareInfo& out) {
    Members m;
    if (!asStruct(v, m)) return false;
    auto versions = m.find(wire::kVersions);
    if (versions != m.end()) {
        std::vector<xmlrpc_c::value> items;
        if (!asList(versions->second, items)) return false;
        for (const xmlrpc_c::value& item : items) {
            VKVersion version;
            if (!readVersion(item, version)) return false;
            out.availableVersions.push_back(version);
        }
    }
    // A product without this member keeps the default version, which stands for "not installed".
    auto installed = m.find(wire::kInstalledVersion);
    if (installed != m.end() && !readVersion(installed->second, out.installedVersion)) return false;
    return readText(m, wire::kDisplayName, out.DisplayName) &&
           readText(m, wire::kOsteroName, out.OsteroName) &&
           readBool(m, wire::kAutoUpdateEnabled, out.AutoUpdateEnabled) &&
           readBool(m, wire::kIsInternal, out.isInternal);
}

// Takes the members instead of the value, so that getDownloadState can look for the name before it
// reads the rest.
bool readDownloadState(const Members& m, DownloadStateInfo& out) {
    // Read as signed numbers first: a size of 3,000,000,000 arrives as -1,294,967,296, and the
    // cast below adds 2^32 to restore it.
    int32_t pos = 0, speed = 0, size = 0, error = 0;
    if (!readText(m, wire::kName, out.Name) || !readInt(m, wire::kId, out.ID) ||
        !readInt(m, wire::kPos, pos) || !readInt(m, wire::kState, out.State) ||
        !readInt(m, wire::kSpeed, speed) || !readInt(m, wire::kSize, size) ||
        !readInt(m, wire::kErrorCode, error))
        return false;
    // Unsigned numbers travel as 32-bit XML-RPC integers.
    out.Pos = static_cast<uint32_t>(pos);
    out.Speed = static_cast<uint32_t>(speed);
    out.Size = static_cast<uint32_t>(size);
    out.ErrorCode = static_cast<uint32_t>(error);
    return true;
}

bool readNotification(const xmlrpc_c::value& v, Notification& out) {
    Members m;
    // The chain stops at the first member of a wrong type, leaving the later fields unread; the
    // caller then drops the record.
    return asStruct(v, m) && readText(m, wire::kTitle, out.Title) &&
           readBool(m, wire::kTranslateTitle, out.translateTitle) &&
           readText(m, wire::kMessage, out.Message) &&
           readBool(m, wire::kTranslateMessage, out.translateMessage) &&
           readInt(m, wire::kMsgType, out.msgType) &&
           readBool(m, wire::kShowInTray, out.showInTray) &&
           readBool(m, wire::kHighImportance, out.highImportance) &&
           readBool(m, wire::kDebugMessage, out.debugMessage);
}

InfoMessage toInfoMessage(const Notification& n) {
    InfoMessage m;
    m.title = n.Title;
    m.translateTitle = n.translateTitle;
    m.message = n.Message;
    m.translateMessage = n.translateMessage;
    m.msgType = n.msgType;
    m.showInTray = n.showInTray;
    m.highImportance = n.highImportance;
    m.debugMessage = n.debugMessage;
    return m;
}

// Named arguments travel as the members of a single struct parameter; calls without arguments pass
// an empty list instead.
xmlrpc_c::paramList oneStruct(const Members& m) {
    xmlrpc_c::paramList p;
    p.add(xmlrpc_c::value_struct(m));
    return p;
}

}  // namespace

// Keeps the list, the index and the newest position in step, so versions should be added only
// through here. Adding 1.0, 3.0, 2.0 and 3.0 again moves newestVersionIndex through 0, 1, 1 and 3,
// and the entry for 3.0 ends at 3.
void Software::appendVersion(const VKVersion& version) {
    availableVersions.push_back(version);
    const auto pos = static_cast<int32_t>(availableVersions.size() - 1);
    versionIndex[version] = pos;
    // "Not less" instead of "greater" is what lets the later of two equal versions win. The first
    // version is taken without a comparison.
    if (pos == 0 || !version.less(availableVersions[static_cast<size_t>(newestVersionIndex)]))
        newestVersionIndex = pos;
}

VKVersion Software::newestVersion() const {
    // Position 0 is also the value for "no versions", so the index alone cannot tell; without this
    // test an empty list would be read out of bounds.
    if (availableVersions.empty()) return VKVersion();
    return availableVersions[static_cast<size_t>(newestVersionIndex)];
}

Software Software::fromInfo(const SoftwareInfo& info) {
    Software s;
    // Goes through appendVersion instead of copying the vector, because the index and the newest
    // position are built there.
    for (const VKVersion& v : info.availableVersions) s.appendVersion(v);
    s.installedVersion = info.installedVersion;
    s.OsteroName = info.OsteroName;
    s.DisplayName = info.DisplayName;
    s.AutoUpdateEnabled = info.AutoUpdateEnabled;
    s.isInternal = info.isInternal;
    return s;
}

XmlRpcClientHandler::XmlRpcClientHandler() { m_limits.timeoutMs = g_defaultTimeoutMs.load(); }

// A given port rules out the registry look-up. Port 0 therefore makes a handler whose calls fail
// in ensurePort, without a connection attempt.
XmlRpcClientHandler::XmlRpcClientHandler(uint16_t port)
    : m_fixedPort(true), m_havePort(port != 0), m_port(port) {
    m_limits.timeoutMs = g_defaultTimeoutMs.load();
}

XmlRpcClientHandler::~XmlRpcClientHandler() = default;

void XmlRpcClientHandler::setDefaultTimeoutMs(int timeoutMs) { g_defaultTimeoutMs = timeoutMs; }
int XmlRpcClientHandler::defaultTimeoutMs() { return g_defaultTimeoutMs.load(); }

// Returns false so that a method with a bool result can record the reason and leave in one
// statement.
bool XmlRpcClientHandler::fail(std::string why) {
    m_lastError = std::move(why);
    return false;
}

// A port once found is kept and the registry is not read again. A failed look-up is not
// remembered, so the next call tries anew and finds a service that has published its port in the
// meantime.
bool XmlRpcClientHandler::ensurePort() {
    if (m_havePort) return true;
    if (m_fixedPort) return false;
    VKRegistry reg(VKRegistryRoot::LocalMachine);
    reg.setAccessMask(kKeyRead);
    uint32_t port = 0;
    // The range is checked before the number is narrowed: 70000 would otherwise become port 4464.
    if (!reg.open(constants::kXmlRpcKey) || !reg.tryReadDWORD(constants::kValuePort, port) ||
        port == 0 || port > 65535)
        return false;
    m_port = static_cast<uint16_t>(port);
    m_havePort = true;
    return true;
}

// Every request passes through here. True means that the service answered without a fault and
// result holds its value; on false result is untouched and m_lastError says why. Exceptions from
// the codec end here and do not reach the GUI.
bool XmlRpcClientHandler::call(const char* method, const xmlrpc_c::paramList& params,
                               xmlrpc_c::value& result) {
    m_lastError.clear();
    // While the service counts as silent, ordinary calls fail at once instead of waiting out their
    // limit. A probe is let through, and its success opens the way for the others again.
    if (m_answer && !m_probe && !m_answer->answering.load()) return fail("service not answering");
    if (!ensurePort()) return fail("no control port published");
    try {
        // Has to come before parseResponse, which applies the limit. The maximum keeps a small
        // maxAnswerBytes from lowering the codec's own default.
        raiseXmlSizeLimit(
            std::max<std::size_t>(m_limits.maxAnswerBytes, XMLRPC_XML_SIZE_LIMIT_DEFAULT));
        std::string request;
        xmlrpc_c::xml::generateCall(method, params, &request);
        std::string answer;
        const http::CallStatus status =
            http::post(toUtf8(VKString(constants::kLocalHost)), m_port, constants::kXmlRpcPath,
                       request, m_limits, answer);
        // A service that accepts and then keeps silent would cost every later call its whole
        // limit; any answer at all shows it is back.
        // A probe's own silence changes nothing: it may end after the service came back.
        if (m_answer && !m_probe && status == http::CallStatus::Timeout)
            m_answer->answering = false;
        // Set before the body is parsed, so a fault or a malformed document still counts as a sign
        // of life.
        if (m_answer && status == http::CallStatus::Ok) m_answer->answering = true;
        if (status != http::CallStatus::Ok) return fail(http::toText(status));
        xmlrpc_c::rpcOutcome outcome;
        xmlrpc_c::xml::parseResponse(answer, &outcome);
        // A fault is a well-formed answer that carries an error and no result, so it must be
        // sorted out before getResult.
        if (!outcome.succeeded()) return fail("fault: " + outcome.getFault().getDescription());
        result = outcome.getResult();
        return true;
    } catch (const std::exception& e) {
        return fail(std::string("malformed answer: ") + e.what());
    } catch (...) {
        // Catches what is not derived from std::exception; there is no text to pass on.
        return fail("malformed answer");
    }
}

// ---- IServiceControl over the wire -------------------------------------------------------

bool XmlRpcClientHandler::softwareList(std::vector<SoftwareInfo>& out) {
    // Appends to out. When an element is malformed, the ones before it stay in out although the
    // result is false.
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetSoftwareList, xmlrpc_c::paramList(), result)) return false;
    std::vector<xmlrpc_c::value> items;
    if (!asList(result, items)) return fail("software list is not an array");
    out.reserve(out.size() + items.size());
    for (const xmlrpc_c::value& item : items) {
        SoftwareInfo software;
        if (!readSoftware(item, software)) return fail("malformed software element");
        out.push_back(std::move(software));
    }
    return true;
}

bool XmlRpcClientHandler::downloadStates(std::vector<DownloadStateInfo>& out) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetDownloadStates, xmlrpc_c::paramList(), result)) return false;
    std::vector<xmlrpc_c::value> items;
    if (!asList(result, items)) return fail("download states are not an array");
    // As in softwareList, states read before a malformed one stay in out.
    for (const xmlrpc_c::value& item : items) {
        Members m;
        DownloadStateInfo state;
        if (!asStruct(item, m) || !readDownloadState(m, state))
            return fail("malformed download state");
        out.push_back(state);
    }
    return true;
}

bool XmlRpcClientHandler::notifications(std::vector<Notification>& out) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetNotifications, xmlrpc_c::paramList(), result)) return false;
    std::vector<xmlrpc_c::value> items;
    if (!asList(result, items)) return fail("notifications are not an array");
    for (const xmlrpc_c::value& item : items) {
        // A new record for each element, so nothing carries over from the one before.
        Notification n;
        if (!readNotification(item, n)) return fail("malformed notification");
        out.push_back(n);
    }
    return true;
}

// Keeps two cases apart: an empty optional means no usable answer, while false is what the service
// itself said.
std::optional<bool> XmlRpcClientHandler::booleanCall(const char* method,
                                                     const xmlrpc_c::paramList& params) {
    xmlrpc_c::value result;
    if (!call(method, params, result)) return std::nullopt;
    if (result.type() != xmlrpc_c::value::TYPE_BOOLEAN) {
        // Two statements on purpose: "return fail(...)" would compile, but give an optional
        // holding false, which reads as an answer from the service.
        fail("answer is not a boolean");
        return std::nullopt;
    }
    return static_cast<bool>(xmlrpc_c::value_boolean(result));
}

std::optional<bool> XmlRpcClientHandler::guiOpened() {
    return booleanCall(constants::kMethodGuiOpened, xmlrpc_c::paramList());
}

std::optional<bool> XmlRpcClientHandler::guiClosed() {
    xmlrpc_c::paramList p;
    // Unlike guiOpened, this call carries one string parameter instead of an empty list.
    p.add(xmlrpc_c::value_string(""));
    return booleanCall(constants::kMethodGuiClosed, p);
}

bool XmlRpcClientHandler::getFinishedDownloads() {
    xmlrpc_c::value result;
    // The answer's content is dropped; true says only that the call went through without a fault.
    // The same holds for startSelfUpdate.
    return call(constants::kMethodGetFinishedDownloads, xmlrpc_c::paramList(), result);
}

bool XmlRpcClientHandler::startSelfUpdate() {
    xmlrpc_c::value result;
    return call(constants::kMethodStartSelfUpdate, xmlrpc_c::paramList(), result);
}

std::optional<std::vector<Notification>> XmlRpcClientHandler::getNotifications() {
    std::vector<Notification> out;
    // A partly filled list is dropped here, so callers of this form see the whole list or none;
    // getDownloadStates and getSoftwareList do the same.
    if (!notifications(out)) return std::nullopt;
    return out;
}

std::optional<DownloadStateInfo> XmlRpcClientHandler::getDownloadState(int32_t id) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetDownloadState, oneStruct({{wire::kId, xmlrpc_c::value_int(id)}}),
              result))
        return std::nullopt;
    // The name marks a real state. Without that test a struct lacking its members would pass
    // readDownloadState, which reads missing ones as 0 or empty, and come out as a blank job.
    Members m;
    // The service answers an unknown job with the empty string: no state.
    if (!asStruct(result, m) || m.find(wire::kName) == m.end()) {
        fail("no download state for this identifier");
        return std::nullopt;
    }
    DownloadStateInfo state;
    if (!readDownloadState(m, state)) {
        fail("malformed download state");
        return std::nullopt;
    }
    return state;
}

std::optional<std::vector<DownloadStateInfo>> XmlRpcClientHandler::getDownloadStates() {
    std::vector<DownloadStateInfo> out;
    if (!downloadStates(out)) return std::nullopt;
    return out;
}

std::optional<std::vector<SoftwareInfo>> XmlRpcClientHandler::getSoftwareList() {
    std::vector<SoftwareInfo> out;
    if (!softwareList(out)) return std::nullopt;
    return out;
}

std::optional<bool> XmlRpcClientHandler::stopDownload(int32_t id) {
    // False is the service's own answer; an unreachable service gives an empty optional.
    return booleanCall(constants::kMethodStopDownload,
                       oneStruct({{wire::kId, xmlrpc_c::value_int(id)}}));
}

// Gives the number under which the service runs the job; getDownloadState and stopDownload take it
// as their id.
std::optional<int32_t> XmlRpcClientHandler::startDownload(const VKString& name,
                                                          const VKVersion& version,
                                                          bool checkInternal) {
    xmlrpc_c::value result;
    const Members m{{wire::kName, text(name)},
                    {wire::kVersion, text(version.toText(3))},
                    {wire::kCheckInternalParam, xmlrpc_c::value_boolean(checkInternal)}};
    if (!call(constants::kMethodStartDownload, oneStruct(m), result)) return std::nullopt;
    Members answer;
    if (!asStruct(result, answer)) {
        fail("answer is not a struct");
        return std::nullopt;
    }
    // Looked up by hand because readInt reports a missing member as 0, which would pass for the
    // number of a job.
    auto it = answer.find(wire::kId);
    if (it == answer.end() || it->second.type() != xmlrpc_c::value::TYPE_INT) {
        fail("answer carries no ID");
        return std::nullopt;
    }
    return static_cast<int>(xmlrpc_c::value_int(it->second));
}

std::optional<bool> XmlRpcClientHandler::setProxy(const VKString& address, int32_t port,
                                                  bool active) {
    // The port travels as an unsigned 16-bit number: an unset port (-1) is sent as 65535.
    const Members m{{wire::kAddress, text(address)},
                    {wire::kPort, xmlrpc_c::value_int(static_cast<uint16_t>(port))},
                    {wire::kActive, xmlrpc_c::value_boolean(active)}};
    return booleanCall(constants::kMethodSetProxy, oneStruct(m));
}

std::optional<DeveloperModeInfo> XmlRpcClientHandler::getDeveloperMode() {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetDeveloperMode, xmlrpc_c::paramList(), result))
        return std::nullopt;
    Members m;
    DeveloperModeInfo info;
    // The answer is an array whose first element holds the flags, not the struct itself. A missing
    // flag reads as false and is still a valid answer.
    if (!firstStruct(result, m) || !readBool(m, wire::kDeveloperMode, info.developerMode) ||
        !readBool(m, wire::kIsInternalMode, info.isInternal)) {
        fail("malformed answer");
        return std::nullopt;
    }
    return info;
}

// Here the answer is the struct itself, without an array around it as in getDeveloperMode.
std::optional<DeveloperModeChange> XmlRpcClientHandler::setDeveloperMode(bool developerMode,
                                                                         bool checkInternal) {
    xmlrpc_c::value result;
    const Members m{{wire::kDeveloperMode, xmlrpc_c::value_boolean(developerMode)},
                    {wire::kCheckInternal, xmlrpc_c::value_boolean(checkInternal)}};
    if (!call(constants::kMethodSetDeveloperMode, oneStruct(m), result)) return std::nullopt;
    Members answer;
    DeveloperModeChange change;
    bool changed = false;
    if (!asStruct(result, answer) || !readBool(answer, wire::kSuccess, change.success) ||
        !readBool(answer, wire::kChanged, changed)) {
        fail("malformed answer");
        return std::nullopt;
    }
    // readBool gives false both for a missing member and for a sent false. The count tells them
    // apart, so changed stays unset when the service did not mention it.
    if (answer.count(wire::kChanged) != 0) change.changed = changed;
    return change;
}

// Reports only that the service took the call without a fault; what it answered is not looked at.
bool XmlRpcClientHandler::setSoftwareAutoUpdate(const VKString& name, bool enabled) {
    xmlrpc_c::value result;
    return call(
        constants::kMethodSetSoftwareAutoUpate,
        oneStruct({{wire::kName, text(name)}, {wire::kState, xmlrpc_c::value_boolean(enabled)}}),
        result);
}

std::optional<bool> XmlRpcClientHandler::requestRefresh() {
    xmlrpc_c::value result;
    if (!call(constants::kMethodRequestRefresh, xmlrpc_c::paramList(), result)) return std::nullopt;
    Members m;
    bool success = false;
    // Again an array with the struct in front. An empty optional means no usable answer; a missing
    // success member reads as false.
    if (!firstStruct(result, m) || !readBool(m, wire::kSuccess, success)) {
        fail("malformed answer");
        return std::nullopt;
    }
    return success;
}

std::optional<bool> XmlRpcClientHandler::setEulaAccepted(bool accepted) {
    xmlrpc_c::value result;
    if (!call(constants::kMethodSetEulaAccepted,
              oneStruct({{wire::kAccepted, xmlrpc_c::value_boolean(accepted)}}), result))
        return std::nullopt;
    // The answer is not read; a boolean is reported when there is one.
    if (result.type() == xmlrpc_c::value::TYPE_BOOLEAN)
        return static_cast<bool>(xmlrpc_c::value_boolean(result));
    // So true may mean no more than that the call went through without a fault.
    return true;
}

std::optional<EulaShowRequest> XmlRpcClientHandler::getEulaShowRequest() {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetEulaShowRequest, xmlrpc_c::paramList(), result))
        return std::nullopt;
    Members m;
    EulaShowRequest request;
    // A missing title or text is read as empty, but the answer has to be a struct; anything else
    // is reported as malformed.
    if (!asStruct(result, m) || !readText(m, wire::kTitle, request.title) ||
        !readText(m, wire::kText, request.text)) {
        fail("malformed answer");
        return std::nullopt;
    }
    return request;
}

bool XmlRpcClientHandler::setGuiLanguageIso(const VKString& iso) {
    xmlrpc_c::value result;
    return call(constants::kMethodSetGUILanguageIso, oneStruct({{wire::kIso, text(iso)}}), result);
}

std::optional<UnattendedWaitInfo> XmlRpcClientHandler::getUnattendedWait() {
    xmlrpc_c::value result;
    if (!call(constants::kMethodGetUnattendedWait, xmlrpc_c::paramList(), result))
        return std::nullopt;
    Members m;
    UnattendedWaitInfo info;
    int32_t reasons = 0;
    int32_t waiting = 0;
    if (!asStruct(result, m) || !readInt(m, wire::kReasons, reasons) ||
        !readText(m, wire::kText, info.text) || !readInt(m, wire::kWaitingJobs, waiting)) {
        fail("malformed answer");
        return std::nullopt;
    }
    info.reasons = static_cast<uint32_t>(reasons);
    info.waitingJobs = static_cast<uint32_t>(waiting);
    return info;
}

// ---- The GUI's operations -----------------------------------------------------------------

bool XmlRpcClientHandler::GetSoftwareList(std::vector<SoftwareRef>& list) {
    // The list is extended, not replaced, and products read before a malformed one are added even
    // when the result is false. The caller has to look at both.
    std::vector<SoftwareInfo> infos;
    const bool ok = softwareList(infos);
    list.reserve(list.size() + infos.size());
    for (const SoftwareInfo& info : infos)
        list.push_back(SoftwareRef(new Software(Software::fromInfo(info))));
    return ok;
}

bool XmlRpcClientHandler::GetDownloadStates(std::vector<DownloadStateRef>& list) {
    std::vector<DownloadStateInfo> states;
    // Like GetSoftwareList, this adds the states that could be read and reports failure
    // separately.
    const bool ok = downloadStates(states);
    for (const DownloadStateInfo& s : states)
        list.push_back(DownloadStateRef(new DownloadState(s)));
    return ok;
}

bool XmlRpcClientHandler::GetDownloadState(int32_t id, DownloadState& state) {
    const std::optional<DownloadStateInfo> s = getDownloadState(id);
    // state is left as it was when there is no answer or no such job, so the caller's last known
    // progress survives a failed call.
    if (s) state = *s;
    return s.has_value();
}

// Any failure becomes -1, with the reason in m_lastError. Note the order of arguments: the version
// comes last here, but second in startDownload.
int32_t XmlRpcClientHandler::StartDownload(const VKString& name, bool checkInternal,
                                           const VKVersion& version) {
    return startDownload(name, version, checkInternal).value_or(-1);
}

// A refusal by the service and a failed call both come out as false; stopDownload keeps them
// apart.
bool XmlRpcClientHandler::StopDownload(int32_t id) { return stopDownload(id).value_or(false); }

bool XmlRpcClientHandler::SetSoftwareAutoUpate(const VKString& name, bool state) {
    return setSoftwareAutoUpdate(name, state);
}

bool XmlRpcClientHandler::SetProxy(const ProxyInfo& proxy) {
    return setProxy(proxy.address, proxy.port, proxy.active).value_or(false);
}

// changed is written only when a usable answer came, and even if that answer reports no success. A
// service that does not mention the change counts as "not changed".
bool XmlRpcClientHandler::SetDeveloperMode(bool isDev, bool checkInternal, bool& changed) {
    const std::optional<DeveloperModeChange> c = setDeveloperMode(isDev, checkInternal);
    if (!c) return false;
    changed = c->changed.value_or(false);
    return c->success;
}

bool XmlRpcClientHandler::GetDeveloperMode(bool& isDev, bool& isInternal) {
    const std::optional<DeveloperModeInfo> info = getDeveloperMode();
    // Both outputs keep their values on failure, so the caller must not read them without checking
    // the result.
    if (!info) return false;
    isDev = info->developerMode;
    isInternal = info->isInternal;
    return true;
}

// Overload for the GUI; the call without arguments below picks the form that returns an optional.
// Inside, the parameter text hides the helper of the same name.
bool XmlRpcClientHandler::getEulaShowRequest(VKString& title, VKString& text) {
    const std::optional<EulaShowRequest> r = getEulaShowRequest();
    if (!r) return false;
    title = r->title;
    text = r->text;
    return true;
}

bool XmlRpcClientHandler::setGUILanguageIso(const VKString& iso) { return setGuiLanguageIso(iso); }

bool XmlRpcClientHandler::GetNotifications(std::deque<InfoMessage>& queue) {
    std::vector<Notification> list;
    const bool ok = notifications(list);
    // Added at the back in the order received, behind messages still waiting in the queue; those
    // read before a malformed one are kept too.
    for (const Notification& n : list) queue.push_back(toInfoMessage(n));
    return ok;
}

bool XmlRpcClientHandler::RequestRefresh() { return requestRefresh().value_or(false); }

bool XmlRpcClientHandler::GuiOpened() { return guiOpened().value_or(false); }

// Asks only whether a boolean answer came: a service that replies false still counts as informed,
// whereas GuiOpened passes that false on.
bool XmlRpcClientHandler::GuiClosed() { return guiClosed().has_value(); }

}  // namespace vks::gui
