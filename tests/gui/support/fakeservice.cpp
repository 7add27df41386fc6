/*
 * Plays an XML-RPC service over HTTP on a loopback port, with answers scripted by the test. One
 * background thread accepts connections and handles them one after another: it reads a request,
 * decodes it, records the call and sends the answer. The test's threads set methods and modes and
 * read the recorded calls, all under one mutex, and a condition variable announces each new call.
 * A pipe wakes the thread out of its waits when the object is destroyed.
 */
#include "tests/gui/support/fakeservice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <chrono>
#include <xmlrpc-c/xml.hpp>

namespace vks::test {

// Gives the XML alone, without the HTTP header that handle() puts before its own answers;
// setRawAnswer() text is sent exactly as given.
std::string encodeAnswer(const xmlrpc_c::value& result) {
    std::string xml;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(result), &xml);
    return xml;
}

FakeService::FakeService() {
    // Calls from the GUI side can be larger than the codec's default limit.
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 64u * 1024u * 1024u);
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen, 16);
    // The port was left at 0, so the system picked a free one; it is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
    // Started last, because serve() uses the listening socket and the pipe at once.
    m_thread = std::thread([this] { serve(); });
}

FakeService::~FakeService() {
    // The byte is never read, so the pipe stays readable and ends the wait in handle() as well as
    // the one in serve().
    const char b = 1;
    (void)!::write(m_wake[1], &b, 1);
    // Joining comes before any close: the thread still uses these descriptors and adds to
    // m_heldOpen without the lock.
    m_thread.join();
    for (int fd : m_heldOpen) ::close(fd);
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void FakeService::on(const std::string& name, Method method) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_methods[name] = std::move(method);
}

void FakeService::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void FakeService::setRawAnswer(const std::string& raw) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raw = raw;
}

std::vector<std::string> FakeService::calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& c : m_calls) names.push_back(c.first);
    return names;
}

std::vector<xmlrpc_c::paramList> FakeService::paramsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<xmlrpc_c::paramList> out;
    for (const auto& c : m_calls)
        if (c.first == name) out.push_back(c.second);
    return out;
}

// Counts every call since the start, so one that arrived before the wait also counts. A true
// result means the call was recorded, not that its answer has been sent.
bool FakeService::waitForCall(const std::string& name, std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_called.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t n = 0;
        for (const auto& c : m_calls) n += c.first == name ? 1 : 0;
        return n >= count;
    });
}

void FakeService::serve() {
    for (;;) {
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
    }
}

void FakeService::handle(int fd) {
    std::string in;
    char buf[65536];
    std::size_t bodyStart = std::string::npos, length = 0;
    for (;;) {
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // The five seconds apply to each wait for data, not to the whole request.
        if (::poll(fds, 2, 5000) <= 0 || fds[0].revents != 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (bodyStart == std::string::npos) {
            const std::size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // With the blank line found at 120 the body starts at 124; a length of 200 then
            // completes the request at 324 bytes.
            bodyStart = end + 4;
            const std::size_t cl = in.find("Content-length: ");
            if (cl != std::string::npos) length = std::stoul(in.substr(cl + 16));
        }
        if (in.size() >= bodyStart + length) break;
    }
    if (bodyStart == std::string::npos || in.size() < bodyStart + length) {
        ::close(fd);
        return;
    }
    std::string method;
    xmlrpc_c::paramList params;
    try {
        xmlrpc_c::xml::parseCall(in.substr(bodyStart, length), &method, &params);
    } catch (...) {
        ::close(fd);
        return;
    }
    Method impl;
    bool silent = false;
    std::string raw;
    {
        // Everything needed is copied under the lock, so the scripted method runs without it and
        // may itself call on() or calls() without a deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the mode is looked at, so calls left silent or answered with raw text
        // are counted too.
        m_calls.emplace_back(method, params);
        auto it = m_methods.find(method);
        if (it != m_methods.end()) impl = it->second;
        silent = m_silent;
        raw = m_raw;
    }
    m_called.notify_all();
    if (silent) {
        // Kept open and never answered, as a hung service would.
        m_heldOpen.push_back(fd);
        return;
    }
    std::string answer;
    // Raw text takes precedence: the scripted method is not run at all.
    if (!raw.empty()) {
        answer = raw;
    } else {
        std::string xml;
        if (impl) {
            try {
                xmlrpc_c::value v = impl(params);
                xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(v), &xml);
            } catch (const std::exception& e) {
                // A broken script is reported to the caller instead of ending the test.
                xmlrpc_c::xml::generateResponse(
                    xmlrpc_c::rpcOutcome(xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_INTERNAL)),
                    &xml);
            }
        } else {
            xmlrpc_c::xml::generateResponse(
                xmlrpc_c::rpcOutcome(
                    xmlrpc_c::fault("unknown method", xmlrpc_c::fault::CODE_NO_SUCH_METHOD)),
                &xml);
        }
        answer =
            "HTTP/1.1 200 OK\r\nServer: XMLRPC++ 0.7\r\nContent-Type: "
            "text/xml\r\nContent-length: " +
            std::to_string(xml.size()) + "\r\n\r\n" + xml;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
        // A send may take only part of the answer, so the loop goes on from there. MSG_NOSIGNAL
        // turns a closed connection into an error instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace vks::test
