/*
 * Builds the complete XML-RPC response for a list of records by appending text to one string, with
 * no value tree in between. Small helpers append one struct member each, the record functions
 * string those members together, and a shared template wraps the records in the response head, the
 * array and the tail. The helpers keep no state, so the order of the calls is the order on the
 * wire, and whoever opens a tag must also see to its closing.
 */
#include "service/xmlrpc/internal/answerwriter.h"

#include <charconv>
#include <string_view>

#include "service/xmlrpc/internal/xmltext.h"

namespace vks::xmlrpc {

namespace {

// The same layout as the codec's answers, with the wire's declaration.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n<params>\r\n<param>";
constexpr std::string_view kTail = "</param>\r\n</params>\r\n</methodResponse>\r\n";
constexpr std::string_view kArrayOpen = "<value><array><data>\r\n";
constexpr std::string_view kArrayClose = "</data></array></value>";
constexpr std::string_view kStructOpen = "<value><struct>\r\n";
constexpr std::string_view kStructClose = "</struct></value>";

// Members in the order the codec writes them (its structs are sorted by name).
void memberName(std::string& out, std::string_view name) {
    // Leaves the member open: the caller must append the value and then the closing member tag.
    // The name goes out unescaped, so it must hold no character that is markup in XML.
    out += "<member><name>";
    out += name;
    out += "</name>\r\n";
}

void memberString(std::string& out, std::string_view name, const VKString& text) {
    memberName(out, name);
    out += "<value><string>";
    appendXmlText(out, text);
    out += "</string></value></member>\r\n";
}

void memberBool(std::string& out, std::string_view name, bool value) {
    memberName(out, name);
    out += value ? "<value><boolean>1</boolean></value></member>\r\n"
                 : "<value><boolean>0</boolean></value></member>\r\n";
}

// Numbers travel as 32-bit XML-RPC integers; unsigned fields wrap like the codec's path.
void memberInt(std::string& out, std::string_view name, int32_t value) {
    memberName(out, name);
    out += "<value><i4>";
    // The longest value, -2147483648, has 11 characters, so 16 are enough and to_chars cannot
    // fail. It writes no terminating zero, hence the append by range.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
    out += "</i4></value></member>\r\n";
}

void appendVersion(std::string& out, const VKVersion& version) {
    out += kStructOpen;
    memberString(out, wire::kVersion, version.toText(3));
    memberBool(out, wire::kIsDev, version.isDev());
    memberBool(out, wire::kIsOfficial, version.isOfficial());
    out += kStructClose;
}

void appendSoftware(std::string& out, const SoftwareInfo& software) {
    out += kStructOpen;
    memberBool(out, wire::kAutoUpdateEnabled, software.AutoUpdateEnabled);
    memberString(out, wire::kDisplayName, software.DisplayName);
    memberName(out, wire::kInstalledVersion);
    appendVersion(out, software.installedVersion);
    out += "</member>\r\n";
    memberString(out, wire::kOsteroName, software.OsteroName);
    // A product without available versions gets no such member at all, not an empty array, so a
    // reader must accept its absence.
    if (!software.availableVersions.empty()) {
        memberName(out, wire::kVersions);
        out += kArrayOpen;
        for (const VKVersion& v : software.availableVersions) {
            appendVersion(out, v);
            out += "\r\n";
        }
        out += kArrayClose;
        out += "</member>\r\n";
    }
    memberBool(out, wire::kIsInternal, software.isInternal);
    out += kStructClose;
}

void appendDownloadState(std::string& out, const DownloadStateInfo& state) {
    out += kStructOpen;
    // The cast keeps the low 32 bits: an unsigned 4294967295 is written as -1.
    memberInt(out, wire::kErrorCode, static_cast<int32_t>(state.ErrorCode));
    memberInt(out, wire::kId, state.ID);
    memberString(out, wire::kName, state.Name);
    memberInt(out, wire::kPos, static_cast<int32_t>(state.Pos));
    memberInt(out, wire::kSize, static_cast<int32_t>(state.Size));
    memberInt(out, wire::kSpeed, static_cast<int32_t>(state.Speed));
    memberInt(out, wire::kState, state.State);
    out += kStructClose;
}

template <class Record, class Append>
std::string writeList(const std::vector<Record>& list, std::size_t bytesPerRecord, Append append) {
    if (list.empty()) return writeEmptyStringAnswer();
    std::string out;
    // The 64 covers the 45 bytes of the array's opening and closing tags. bytesPerRecord is an
    // estimate, not a limit: a thousand products reserve about 640,000 bytes at once, and longer
    // records merely make the string grow again.
    out.reserve(kHead.size() + kTail.size() + 64 + list.size() * bytesPerRecord);
    out += kHead;
    out += kArrayOpen;
    for (const Record& record : list) {
        append(out, record);
        out += "\r\n";
    }
    out += kArrayClose;
    out += kTail;
    return out;
}

}  // namespace

std::string writeSoftwareListAnswer(const std::vector<SoftwareInfo>& list) {
    return writeList(list, 640, appendSoftware);
}

std::string writeDownloadStatesAnswer(const std::vector<DownloadStateInfo>& list) {
    return writeList(list, 420, appendDownloadState);
}

std::string writeEmptyStringAnswer() {
    std::string out;
    out += kHead;
    out += "<value><string></string></value>";
    out += kTail;
    return out;
}

}  // namespace vks::xmlrpc
