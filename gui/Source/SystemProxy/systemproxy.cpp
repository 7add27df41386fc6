#include "gui/Source/SystemProxy/systemproxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace vks::gui {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string dropScheme(const std::string& s) {
    const std::size_t p = s.find("://");
    return p == std::string::npos ? s : s.substr(p + 3);
}

// "host:port", "[v6]:port" or "host" -> host and port (0 when none or not a number).
void splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    port = 0;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
            rest = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) rest = text.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc() && end == rest.data() + rest.size() && value <= 65535)
        port = static_cast<uint16_t>(value);
}

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : list) {
        if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

}  // namespace

bool bypassesProxy(const std::string& bypassList, const std::string& host, uint16_t port) {
    const std::string h = lower(host);
    if (h.empty()) return false;
    for (const std::string& raw : splitList(bypassList)) {
        if (raw == "*") return true;
        std::string name;
        uint16_t entryPort = 0;
        splitHostPort(lower(dropScheme(raw)), name, entryPort);
        if (entryPort != 0 && port != 0 && entryPort != port) continue;
        if (name.rfind("*.", 0) == 0) name.erase(0, 1);
        if (name.empty()) continue;
        if (name[0] == '.') {
            if (h.size() > name.size() && h.compare(h.size() - name.size(), name.size(), name) == 0)
                return true;
            if (h == name.substr(1)) return true;
            continue;
        }
        if (h == name) return true;
        if (h.size() > name.size() && h[h.size() - name.size() - 1] == '.' &&
            h.compare(h.size() - name.size(), name.size(), name) == 0)
            return true;
    }
    return false;
}

SystemProxy lookupSystemProxy(const ProxySettings& settings, const std::string& target,
                              const std::string& scheme) {
    SystemProxy none;
    const std::string s = lower(scheme);
    std::string entry = s == "https" ? settings.https : settings.http;
    if (entry.empty()) entry = settings.all;
    if (entry.empty()) return none;

    // scheme://user:password@host:port/path -> host:port
    std::string hostPort = dropScheme(entry);
    hostPort = hostPort.substr(0, hostPort.find('/'));
    const std::size_t at = hostPort.rfind('@');
    if (at != std::string::npos) hostPort.erase(0, at + 1);
    SystemProxy result;
    splitHostPort(hostPort, result.host, result.port);
    if (result.host.empty()) return none;
    if (result.port == 0 && hostPort.find(':') == std::string::npos) result.port = 80;
    if (result.port == 0) return none;

    if (!target.empty()) {
        std::string targetHost;
        uint16_t targetPort = 0;
        splitHostPort(target, targetHost, targetPort);
        if (bypassesProxy(settings.bypass, targetHost, targetPort)) return none;
    }
    result.applies = true;
    return result;
}

}  // namespace vks::gui
