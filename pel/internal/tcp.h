// Non-blocking TCP client sockets with bounded, polled name resolution.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pel {

// Fields of a TCP object's address text.
struct TcpTarget {
    std::string host;
    uint16_t port = 0;
    bool proxy = false;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    int methods = 1;
    std::string user;
    std::string password;
};
bool parseAddress(const std::string& text, TcpTarget& out);

// A polled name look-up: the hosts file, else one DNS question (type A) over UDP to the
// resolver's name servers, asked again every second; no threads.
struct Resolve {
    std::string host;
    int fd = -1;
    std::vector<sockaddr_in> servers;
    size_t next = 0;
    uint16_t id = 0;
    std::vector<uint8_t> query;
    uint64_t resendAt = 0;
};

namespace dns {
// Pure message logic, unit-tested and shared with the fuzz-free tests.
std::vector<uint8_t> buildQuery(const std::string& name, uint16_t id);
// 1: address found, 0: not yet (foreign or truncated message), -1: the name does not resolve.
int parseAnswer(const uint8_t* d, size_t n, uint16_t id, in_addr& out);
// Looks the name up in a hosts-file text.
bool hostsLookup(const std::string& text, const std::string& name, in_addr& out);
}  // namespace dns

class TcpSocket {
public:
    enum class Status { Pending, Connected, Failed };
    enum class Io { Ok, WouldBlock, Closed, Error };

    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Starts resolving (unless the host is a dotted address) and connecting.
    bool start(const std::string& host, uint16_t port);
    // Advances resolution and connect without waiting.
    Status poll();
    // n receives the bytes moved.
    Io send(const uint8_t* data, size_t len, size_t& n);
    Io recv(uint8_t* data, size_t len, size_t& n);
    void shutdownWrite();
    void close();
    int fd() const { return fd_; }

private:
    bool connectTo(const sockaddr_in& addr);
    int fd_ = -1;
    uint16_t port_ = 0;
    bool connecting_ = false;
    bool registered_ = false;
    std::unique_ptr<Resolve> resolve_;
};

}  // namespace pel
