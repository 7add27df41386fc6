/*
 * Sends requests to the service as XML-RPC calls, one loopback connection each, and turns the
 * answers into plain records. The constructor settles the port; methods that ask the service then
 * go through call(), which builds the HTTP text, has exchange() send it and collect the answer,
 * and lets xmlrpc-c decode the XML. File-local helpers read members by name, with missing ones
 * falling back to empty, false or 0. Failures are thrown as ControlError, or as ControlUnreachable
 * where nothing answered, and controlFailure() maps that difference to the exit status.
 */
#include "tools/vksupdatectl/controlclient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <xmlrpc-c/xml.hpp>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "tools/vksupdatectl/admin.h"

namespace vks::ctl {

namespace {

namespace c = vks::constants;

// The service answers within its serving passes; a call that takes longer has failed.
constexpr int kCallTimeoutMs = 15000;
constexpr std::size_t kMaxAnswer = vks::wire::kMaxAnswerBytes;

// The XML codec refuses documents above its own limit (512 KiB by default): lists of a few
// hundred products or jobs. It reads up to the bound the transport accepts.
void raiseXmlSizeLimit() {
    // The limit holds for the whole process, so setting it once is enough. call() does so before
    // parsing, because a long list would otherwise be refused after arriving complete. Taking the
    // larger value keeps a small kMaxAnswer from lowering the library's default.
    static std::once_flag once;
    std::call_once(once, [] {
        xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID,
                         std::max<std::size_t>(kMaxAnswer, XMLRPC_XML_SIZE_LIMIT_DEFAULT));
    });
}

// Owns one descriptor and closes it on every way out of exchange(), throws included. Copying is
// barred because two owners would close the same number twice. A failed open leaves -1.
class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Waits until a fixed point in time, so that a series of waits shares one budget: if sending used
// 4 s of the 15 s, receiving has 11 s left. False means that the time is up or poll failed. True
// also covers a hang-up or socket error, which the following send or recv then reports.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Does one HTTP exchange and returns the body alone. The end is found from the length header and
// not from the closing of the connection, so a cut-off answer is told from a complete one.
std::string exchange(uint16_t port, const std::string& request) {
    Socket s;
    if (s.fd() < 0) throw ControlError(std::string("no socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw ControlUnreachable(
            "the service does not answer on 127.0.0.1:" + std::to_string(port) + " (" +
            std::strerror(errno) + "); is it running?");
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(s.fd(), POLLOUT, deadline))
            throw ControlUnreachable("the service took too long to answer");
        // send may take just a part of the request, hence the offset. MSG_NOSIGNAL turns a
        // connection closed by the service into an error return; without it SIGPIPE would end the
        // program.
        const ssize_t n =
            ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ControlError(std::string("sending failed: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    std::size_t bodyStart = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        // Complete once the announced body is in: with the headers ending at offset 120 and a
        // length of 300, that is at 420 bytes. Until then bodyStart is npos and the length means
        // nothing.
        if (bodyStart != std::string::npos && answer.size() >= bodyStart + length) break;
        if (!waitFor(s.fd(), POLLIN, deadline))
            throw ControlUnreachable("the service took too long to answer");
        char buffer[16384];
        const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ControlError(std::string("receiving failed: ") + std::strerror(errno));
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > kMaxAnswer) throw ControlError("the service's answer is too long");
        if (bodyStart == std::string::npos) {
            // Searched in everything received so far, because the blank line may be split between
            // two reads.
            const std::size_t end = answer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            bodyStart = end + 4;
            // Header names may come in any case, so a lower-case copy is searched; the answer
            // itself stays untouched for the error text below.
            std::string headers = answer.substr(0, end);
            for (char& ch : headers)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const std::size_t field = headers.find("\r\ncontent-length:");
            if (field == std::string::npos)
                throw ControlError("the service's answer has no length");
            // 17 is the length of the searched text, line break included, so the number is read
            // right behind the colon.
            length = std::strtoul(headers.c_str() + field + 17, nullptr, 10);
            if (headers.rfind("http/1.", 0) != 0 || headers.find(" 200 ") == std::string::npos)
                throw ControlError("the service refused the call: " +
                                   answer.substr(0, answer.find("\r\n")));
        }
    }
    if (bodyStart == std::string::npos || answer.size() < bodyStart + length)
        throw ControlError("the service closed the connection before its answer was complete");
    return answer.substr(bodyStart, length);
}

// This reader and the next two treat a missing member and one of another type alike, so one absent
// member does not fail the whole answer. The type is checked first because the xmlrpc-c value
// classes throw when built from another type.
std::string stringMember(const ControlClient::Members& m, const char* name) {
    const auto it = m.find(name);
    if (it == m.end() || it->second.type() != xmlrpc_c::value::TYPE_STRING) return std::string();
    return xmlrpc_c::value_string(it->second).cvalue();
}

bool boolMember(const ControlClient::Members& m, const char* name) {
    const auto it = m.find(name);
    return it != m.end() && it->second.type() == xmlrpc_c::value::TYPE_BOOLEAN &&
           xmlrpc_c::value_boolean(it->second).cvalue();
}

int32_t intMember(const ControlClient::Members& m, const char* name) {
    const auto it = m.find(name);
    if (it == m.end() || it->second.type() != xmlrpc_c::value::TYPE_INT) return 0;
    return xmlrpc_c::value_int(it->second).cvalue();
}

ControlClient::Members asStruct(const xmlrpc_c::value& v) {
    if (v.type() != xmlrpc_c::value::TYPE_STRUCT)
        throw ControlError("the service answered in an unexpected shape");
    return xmlrpc_c::value_struct(v).cvalue();
}

// Lists travel as arrays; an empty list is an empty string.
std::vector<xmlrpc_c::value> asList(const xmlrpc_c::value& v) {
    if (v.type() == xmlrpc_c::value::TYPE_STRING && xmlrpc_c::value_string(v).cvalue().empty())
        return {};
    if (v.type() != xmlrpc_c::value::TYPE_ARRAY)
        throw ControlError("the service answered in an unexpected shape");
    return xmlrpc_c::value_array(v).vectorValueValue();
}

VKVersion versionOf(const ControlClient::Members& m) {
    VKVersion v(fromUtf8(stringMember(m, wire::kVersion)));
    v.setDev(boolMember(m, wire::kIsDev));
    v.setOfficial(boolMember(m, wire::kIsOfficial));
    return v;
}

DownloadStateInfo stateOf(const ControlClient::Members& m) {
    DownloadStateInfo s;
    s.Name = fromUtf8(stringMember(m, wire::kName));
    s.ID = intMember(m, wire::kId);
    // The number arrives as a signed 32-bit int; the cast gives the unsigned value with the same
    // bits, so -1 becomes 4294967295. The other casts here work alike.
    s.Pos = static_cast<uint32_t>(intMember(m, wire::kPos));
    s.State = intMember(m, wire::kState);
    s.Speed = static_cast<uint32_t>(intMember(m, wire::kSpeed));
    s.Size = static_cast<uint32_t>(intMember(m, wire::kSize));
    s.ErrorCode = static_cast<uint32_t>(intMember(m, wire::kErrorCode));
    return s;
}

}  // namespace

int controlFailure(const ControlError& error, bool json) {
    // The reference still points to the thrown object, so the cast can find the derived type; a
    // copy made as ControlError would have lost it.
    const bool unreachable = dynamic_cast<const ControlUnreachable*>(&error) != nullptr;
    return failure(error.what(), json, unreachable ? kExitUnreachable : kExitFailed);
}

ControlClient::ControlClient(uint16_t portOverride) : m_port(portOverride) {
    if (m_port != 0) return;
    VKRegistry key;
    key.setAccessMask(KEY_READ);
    uint32_t port = 0;
    // The range is checked before the number is narrowed to 16 bits: 70000 would turn into port
    // 4464.
    if (!key.open(c::kXmlRpcKey) || !key.tryReadDWORD(c::kValuePort, port) || port == 0 ||
        port > 65535) {
        throw ControlUnreachable(
            "the service has not published its control port (HKLM\\SOFTWARE\\Veskaro\\"
            "VKSUpdateService\\XmlRpc\\Port); is it running?");
    }
    m_port = static_cast<uint16_t>(port);
}

xmlrpc_c::value ControlClient::call(const std::string& method, const Members* params) const {
    xmlrpc_c::paramList list;
    if (params != nullptr) list.add(xmlrpc_c::value_struct(*params));
    std::string body;
    xmlrpc_c::xml::generateCall(method, list, &body);
    // The header needs the length of the generated XML in bytes, so the body is built first.
    // "Connection: close" fits the one connection per call that exchange() makes.
    const std::string request = "POST " + std::string(c::kXmlRpcPath) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                "\r\nUser-Agent: vksupdatectl\r\nContent-Type: text/xml\r\n"
                                "Connection: close\r\nContent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string answer = exchange(m_port, request);
    raiseXmlSizeLimit();
    xmlrpc_c::rpcOutcome outcome;
    try {
        xmlrpc_c::xml::parseResponse(answer, &outcome);
    } catch (const std::exception& e) {
        throw ControlError(std::string("the service's answer is not readable: ") + e.what());
    }
    if (!outcome.succeeded())
        throw ControlError(method + " failed: " + outcome.getFault().getDescription());
    return outcome.getResult();
}

std::vector<SoftwareInfo> ControlClient::softwareList() const {
    std::vector<SoftwareInfo> out;
    for (const xmlrpc_c::value& item : asList(call(c::kMethodGetSoftwareList))) {
        const Members m = asStruct(item);
        SoftwareInfo s;
        s.OsteroName = fromUtf8(stringMember(m, wire::kOsteroName));
        s.DisplayName = fromUtf8(stringMember(m, wire::kDisplayName));
        s.isInternal = boolMember(m, wire::kIsInternal);
        s.AutoUpdateEnabled = boolMember(m, wire::kAutoUpdateEnabled);
        // A product without this member keeps the default installedVersion of its record.
        if (const auto it = m.find(wire::kInstalledVersion); it != m.end())
            s.installedVersion = versionOf(asStruct(it->second));
        if (const auto it = m.find(wire::kVersions); it != m.end())
            for (const xmlrpc_c::value& v : asList(it->second))
                s.availableVersions.push_back(versionOf(asStruct(v)));
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<DownloadStateInfo> ControlClient::downloadStates() const {
    std::vector<DownloadStateInfo> out;
    for (const xmlrpc_c::value& item : asList(call(c::kMethodGetDownloadStates)))
        out.push_back(stateOf(asStruct(item)));
    return out;
}

std::optional<DownloadStateInfo> ControlClient::downloadState(int32_t id) const {
    const Members params{{wire::kId, xmlrpc_c::value_int(id)}};
    const xmlrpc_c::value v = call(c::kMethodGetDownloadState, &params);
    // An answer that is no struct is passed on as nothing instead of an error; a failed call still
    // throws.
    if (v.type() != xmlrpc_c::value::TYPE_STRUCT) return std::nullopt;
    return stateOf(asStruct(v));
}

int32_t ControlClient::startDownload(const std::string& name, const std::string& version,
                                     bool checkInternal) const {
    const Members params{{wire::kName, xmlrpc_c::value_string(name)},
                         {wire::kVersion, xmlrpc_c::value_string(version)},
                         {wire::kCheckInternalParam, xmlrpc_c::value_boolean(checkInternal)}};
    // The answer must be a struct, or asStruct() throws; its id is handed on as it came, including
    // -1.
    return intMember(asStruct(call(c::kMethodStartDownload, &params)), wire::kId);
}

bool ControlClient::stopDownload(int32_t id) const {
    const Members params{{wire::kId, xmlrpc_c::value_int(id)}};
    const xmlrpc_c::value v = call(c::kMethodStopDownload, &params);
    // False stands both for a refusal and for an answer of another type; a failed call throws
    // instead.
    return v.type() == xmlrpc_c::value::TYPE_BOOLEAN && xmlrpc_c::value_boolean(v).cvalue();
}

EulaShowRequest ControlClient::eulaShowRequest() const {
    const Members m = asStruct(call(c::kMethodGetEulaShowRequest));
    return EulaShowRequest{fromUtf8(stringMember(m, wire::kText)),
                           fromUtf8(stringMember(m, wire::kTitle))};
}

std::optional<UnattendedWaitInfo> ControlClient::unattendedWait() const {
    xmlrpc_c::value v;
    // This catches ControlUnreachable as well, since it derives from ControlError: from an empty
    // result the caller cannot tell an absent service from one that lacks the call.
    try {
        v = call(c::kMethodGetUnattendedWait);
    } catch (const ControlError&) {
        return std::nullopt;  // a service from before the call was known
    }
    if (v.type() != xmlrpc_c::value::TYPE_STRUCT) return std::nullopt;
    const Members m = xmlrpc_c::value_struct(v).cvalue();
    UnattendedWaitInfo info;
    info.reasons = static_cast<uint32_t>(intMember(m, wire::kReasons));
    info.text = fromUtf8(stringMember(m, wire::kText));
    info.waitingJobs = static_cast<uint32_t>(intMember(m, wire::kWaitingJobs));
    return info;
}

bool ControlClient::setEulaAccepted(bool accepted) const {
    const Members params{{wire::kAccepted, xmlrpc_c::value_boolean(accepted)}};
    const xmlrpc_c::value v = call(c::kMethodSetEulaAccepted, &params);
    return v.type() == xmlrpc_c::value::TYPE_BOOLEAN && xmlrpc_c::value_boolean(v).cvalue();
}

}  // namespace vks::ctl
