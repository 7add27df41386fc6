// SOCKS version 5 messages (RFC 1928) and the user-name/password method (RFC 1929).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pel::socks {

constexpr int kMethodNone = 0;
constexpr int kMethodUserPassword = 2;
constexpr int kMethodRefused = 255;

enum class Parse { NeedMore, Ok, Bad };

// Greeting with method 0 when bit 0 of methods is set and method 2 when bit 1 is set; empty
// when no method is offered.
std::vector<uint8_t> greeting(int methods);
Parse methodReply(const uint8_t* d, size_t n, size_t& used, int& method);
// Empty when a name or password is longer than 255 bytes.
std::vector<uint8_t> authRequest(const std::string& user, const std::string& password);
Parse authReply(const uint8_t* d, size_t n, size_t& used, int& status);
// CONNECT to a dotted IPv4 address (type 1) or a name (type 3); empty when the name is too long.
std::vector<uint8_t> connectRequest(const std::string& host, uint16_t port);
Parse connectReply(const uint8_t* d, size_t n, size_t& used, int& reply);

}  // namespace pel::socks
