// Order in which the service tries local ports for its control interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vks {

// First port tried: the start of the dynamic port range.
inline constexpr uint16_t kFirstXmlRpcPort = 49152;
// After the highest port the search goes on at the first non-privileged one.
inline constexpr uint16_t kWrapXmlRpcPort = 1024;
// Upper bound of attempts; enough to try every port of the sequence once.
inline constexpr uint32_t kMaxXmlRpcPortAttempts = 65535;

// Environment setting that moves the first port of the search, so that services started side
// by side (tests, trials) each search a range of their own.
inline constexpr char kFirstXmlRpcPortSetting[] = "VKS_XMLRPC_FIRST_PORT";

// The first port a setting's text names: a decimal number from 1024 to 65535, nothing else.
constexpr std::optional<uint16_t> parseFirstXmlRpcPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (value < kWrapXmlRpcPort || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The port tried after `port` failed.
constexpr uint16_t nextXmlRpcPort(uint16_t port) {
    return port < 65535 ? static_cast<uint16_t>(port + 1) : kWrapXmlRpcPort;
}

}  // namespace vks
