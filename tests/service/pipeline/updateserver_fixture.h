// The reference update server as a child process on a port of its own, for the tests of the
// clients that talk to it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/vkstring.h"
#include "service/settings/config.h"

namespace vks::testing_support {

// The reference server as a child process on a port of its own.
class UpdateServer {
public:
    explicit UpdateServer(const std::vector<std::string>& extra) {
        const char* bin = getenv("VKS_BIN_DIR");
        const char* src = VKS_TEST_SOURCE_DIR;
        if (bin == nullptr) return;
        const char* tmp = getenv("TMPDIR");
        std::string uploads = std::string(tmp && *tmp ? tmp : "/tmp") + "/vks-uploads-XXXXXX";
        if (mkdtemp(uploads.data()) == nullptr) return;
        uploads_ = uploads;
        std::vector<std::string> args = {
            std::string(bin) + "/update-server",   "--port",       "0",    "--catalogue",
            std::string(src) + "/share/catalogue", "--upload-dir", uploads};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // "listening on 127.0.0.1:PORT", within a generous time.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
            char chunk[128];
            const ssize_t n = read(out[0], chunk, sizeof(chunk));
            if (n <= 0) break;
            line.append(chunk, static_cast<std::size_t>(n));
        }
        close(out[0]);
        startup_ = line;
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
        }
    }
    ~UpdateServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            // A non-zero exit (a sanitizer report, a crash) fails the running test.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "update-server ended with status " << status;
        }
        if (!uploads_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(uploads_, ec);
        }
    }
    std::uint16_t port() const { return port_; }
    // What the server printed before its port line, for failure messages.
    const std::string& startup() const { return startup_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string uploads_;
    std::string startup_;
};

inline void pointConnectionAt(std::uint16_t port) {
    ConnectionInfo connection;
    connection.load();
    connection.setAddress(VKString(u"127.0.0.1"));
    connection.setPort(port);
    ASSERT_TRUE(connection.save());
}

}  // namespace vks::testing_support
