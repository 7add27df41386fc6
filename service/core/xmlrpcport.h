// Order in which the service tries local ports for its control interface.
#pragma once

#include <cstdint>

namespace vks {

// First port tried: the start of the dynamic port range.
inline constexpr uint16_t kFirstXmlRpcPort = 49152;
// After the highest port the search goes on at the first non-privileged one.
inline constexpr uint16_t kWrapXmlRpcPort = 1024;
// Upper bound of attempts; enough to try every port of the sequence once.
inline constexpr uint32_t kMaxXmlRpcPortAttempts = 65535;

// The port tried after `port` failed.
constexpr uint16_t nextXmlRpcPort(uint16_t port) {
    return port < 65535 ? static_cast<uint16_t>(port + 1) : kWrapXmlRpcPort;
}

}  // namespace vks
