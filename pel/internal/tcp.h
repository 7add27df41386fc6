// Non-blocking TCP client sockets with bounded, polled name resolution.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

// One polled look-up; it must outlive glibc's use of it.
struct Resolve {
    std::string host;
    addrinfo hints{};
    gaicb cb{};
    gaicb* list[1] = {&cb};
};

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
