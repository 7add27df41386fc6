// A stand-in control port for tests and benchmarks: a real socket on 127.0.0.1 that speaks the
// service's XML-RPC encoding (xmlrpc-c) over HTTP/1.1 and answers with scripted methods.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <xmlrpc-c/base.hpp>

namespace vks::test {

class FakeService {
public:
    using Method = std::function<xmlrpc_c::value(const xmlrpc_c::paramList&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    uint16_t port() const { return m_port; }
    // Answers calls of `name`; unknown methods get a fault.
    void on(const std::string& name, Method method);
    // Accept connections and read requests, but never answer.
    void setSilent(bool silent);
    // Send this text as the whole HTTP answer instead of an encoded result.
    void setRawAnswer(const std::string& raw);

    // Method names in call order, and the parameters of each call.
    std::vector<std::string> calls();
    std::vector<xmlrpc_c::paramList> paramsOf(const std::string& name);
    // Waits until `name` was called at least `count` times; false after `timeoutMs`.
    bool waitForCall(const std::string& name, std::size_t count, int timeoutMs);

private:
    void serve();
    void handle(int fd);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::map<std::string, Method> m_methods;
    std::vector<std::pair<std::string, xmlrpc_c::paramList>> m_calls;
    std::vector<int> m_heldOpen;
    bool m_silent = false;
    std::string m_raw;
    std::thread m_thread;
};

// Encodes an answer the way the service does (XML declaration, no encoding).
std::string encodeAnswer(const xmlrpc_c::value& result);

}  // namespace vks::test
