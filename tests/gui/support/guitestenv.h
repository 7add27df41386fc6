// Test support of the GUI's tests: the real service and GUI programs as child processes, and
// waiting for a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace vks::test {

// The shared fixtures, under the names these tests use.
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Calls `done` until it is true or `timeoutMs` passed; between calls `step` runs (for example
// one pass of an event loop), else a short pause.
bool waitUntil(const std::function<bool()>& done, int timeoutMs,
               const std::function<void()>& step = {});

std::string binDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// A child process with its own environment; stderr kept in a file, stdout too when a file is
// named (else it goes to /dev/null).
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd,
          const std::string& stderrFile, const std::string& stdoutFile = {});
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }
    // Exit code, or -1 when it did not end within the time (or ended by a signal: -signal).
    std::optional<int> waitExit(int timeoutMs);
    void terminate();  // SIGTERM, then waits up to 20 s

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// The reference update server serving a catalogue folder, on a port the kernel picks.
class UpdateServerRun {
public:
    UpdateServerRun(const TempDir& root, const std::string& catalogue);
    ~UpdateServerRun();
    UpdateServerRun(const UpdateServerRun&) = delete;
    UpdateServerRun& operator=(const UpdateServerRun&) = delete;
    // Starts it and waits for the port it reports. False on failure (see logText()).
    bool start();
    uint16_t port() const { return m_port; }
    // SIGTERM and wait; the exit code.
    std::optional<int> stop();
    std::string logText() const;

private:
    std::string m_root;
    std::string m_catalogue;
    std::unique_ptr<Child> m_child;
    uint16_t m_port = 0;
};

// The real service program in folders of its own. The update server is unreachable unless
// useUpdateServer() named one.
class ServiceRun {
public:
    explicit ServiceRun(const TempDir& root);
    ~ServiceRun();
    // The update server on 127.0.0.1 that the next start() points the service at.
    void useUpdateServer(uint16_t port) { m_serverPort = port; }
    // Starts it and waits until its control port answers. False on failure.
    bool start();
    // SIGTERM and wait; the exit code.
    std::optional<int> stop();
    const std::map<std::string, std::string>& env() const { return m_env; }
    std::string registryRoot() const { return m_root + "/registry"; }
    std::string eventDir() const { return m_root + "/events"; }
    std::string stderrText() const;

private:
    std::string m_root;
    std::map<std::string, std::string> m_env;
    Child* m_child = nullptr;
    int m_runs = 0;
    // Port 1 on loopback refuses at once: no update server.
    uint16_t m_serverPort = 1;
};

// The environment a test's child programs share with the test process.
std::map<std::string, std::string> baseEnvironment();

}  // namespace vks::test
