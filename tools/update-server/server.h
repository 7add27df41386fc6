// TCP side of the update server: the listening socket and one thread per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/update-server/session.h"
#include "tools/update-server/unique_fd.h"

namespace updsrv {

struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 8097;
    bool logFrames = false;
    std::optional<std::uint64_t> dropAfterBytes;  // per connection
    unsigned delayMs = 0;                         // before every answer
    unsigned maxConnections = 32;
    // A connection on which the client sends nothing (or takes none of an answer) for this
    // long is closed, so that idle clients cannot hold every connection; 0: never.
    unsigned idleTimeoutMs = 120000;
    std::size_t maxPayload = (1u << 20) + 64;  // largest request frame accepted
    SessionSettings session;
};

// Writes one line to stderr; lines of several threads never mix.
void logLine(const std::string& line);

class Server {
public:
    explicit Server(ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with a reason on failure.
    bool listen(std::string& error);
    std::uint16_t port() const { return port_; }
    const std::string& address() const { return settings_.listenAddress; }

    // Accepts connections until `stopFd` becomes readable, then wakes every connection thread,
    // waits for all of them and returns.
    void run(int stopFd);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void serve(int socketFd, unsigned number);
    bool sendAll(int socketFd, const std::vector<std::uint8_t>& bytes, std::uint64_t& sent,
                 unsigned number);
    // A frame as header, payload and end byte in one gathered write, without copying the
    // payload into a wire buffer first.
    bool sendFrame(int socketFd, const Frame& frame, std::uint64_t& sent, unsigned number);
    bool waitStop(unsigned milliseconds);
    // Waits until the client's socket takes data; false on a stop, a poll failure or a client
    // that took nothing for the idle time (logged).
    bool waitWritable(int socketFd, unsigned number);
    int idleWait() const;  // poll() time-out for one wait on the client
    std::string idleText() const;
    void reapWorkers(bool all);

    ServerSettings settings_;
    UniqueFd listenFd_;
    UniqueFd stopEvent_;  // eventfd; readable once the server stops
    std::uint16_t port_ = 0;
    std::vector<Worker> workers_;  // touched by the accepting thread only
};

}  // namespace updsrv
