// Scripted peers for the pel tests: a listening socket on 127.0.0.1 served by one thread that
// runs a script of expected frames and answers, and records every deviation as a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pel/pel.h"

namespace peltest {

// The frame as the tests write it, independent of the library's encoder.
struct WireFrame {
    uint16_t version = 1;
    uint16_t channel = 0;
    uint16_t id = 0;
    uint8_t flags = 0;
    uint32_t code = 0;
    uint32_t param = 0;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(const WireFrame& f);
uint32_t checksum(const std::vector<uint8_t>& frame);
std::vector<uint8_t> le32(uint32_t v);
std::vector<uint8_t> le16(uint16_t v);
std::vector<uint8_t> bytes(const std::string& s);
uint32_t readLe32(const std::vector<uint8_t>& b, size_t at);

class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    // Next frame (validated byte by byte); false on time-out, end of stream or a bad frame.
    bool read(WireFrame& out, int timeoutMs = 10000);
    bool readRaw(size_t n, std::vector<uint8_t>& out, int timeoutMs = 10000);
    void send(const WireFrame& f);
    void sendRaw(const std::vector<uint8_t>& b);
    // Waits for the client's end of stream; frames arriving meanwhile are returned in extra.
    bool waitClosed(int timeoutMs, std::vector<WireFrame>* extra = nullptr);
    void close();
    std::string lastError;

private:
    bool fill(int timeoutMs);
    int fd_;
    std::vector<uint8_t> buf_;
};

class Peer {
public:
    using Script = std::function<void(Peer&, Conn&)>;
    // Where the peer listens: 127.0.0.1 only, or also ::1 on the same port, for clients that
    // reach it by the name "localhost", which the hosts file may map to either.
    enum class Listen { Ipv4Loopback, EveryLoopback };
    explicit Peer(Script script, Listen where = Listen::Ipv4Loopback);
    ~Peer();
    uint16_t port() const { return port_; }
    void fail(const std::string& what);
    // Joins the thread and returns the failures.
    std::vector<std::string> finish();

    // Reads a frame and checks it is a request with this code; records a failure otherwise.
    bool expect(Conn& c, uint32_t code, WireFrame* out = nullptr, int timeoutMs = 10000);
    // Answers a request frame (same channel and identifier, answer flag).
    void answer(Conn& c, const WireFrame& req, uint32_t code, uint32_t param,
                const std::vector<uint8_t>& payload);
    // Standard login of a session: 224, then message 4 (param 1) answered with json.
    bool serveJsonLogin(Conn& c, const std::string& json = "{\"Success\":true}");
    // Answers 86 requests from data until the client sends `until` (or closes).
    bool serveRanges(Conn& c, const std::vector<uint8_t>& data, uint32_t until,
                     WireFrame* last = nullptr);
    bool serveLogout(Conn& c);

private:
    int listenFd_ = -1;
    int listenFd6_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> failures_;
    bool joined_ = false;
};

// A port on 127.0.0.1 on which nothing listens.
uint16_t deadPort();

// Runs work passes (PelCommWork, PelCommAppWork, 1 ms pause) until done() or the time-out.
bool pump(const std::function<bool()>& done, int timeoutMs = 15000);

}  // namespace peltest
