// Resident memory of an idle service: starts VKSUpdateService --console with folders of its
// own, leaves it alone for 5 s and reads its resident set from /proc, once with the log off
// and once with it on. The goal for a resident daemon of this kind is at most 10 MiB.
//
//   bench_idle_memory [--seconds N]
//
// The service is taken from the folder of this program (or $VKS_BIN_DIR). Its update server
// is a local port nothing listens on, so nothing but the service itself is measured. Exit
// status 1 when a figure is above the goal, 2 when the service could not be measured.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/vkconstants.h"
#include "base/vkregistry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace c = vks::constants;
using Clock = std::chrono::steady_clock;
using vks::VKString;

constexpr double kGoalMiB = 10.0;

struct Status {
    long rssKiB = -1;
    long hwmKiB = -1;
    long anonKiB = -1;
    long threads = -1;
};

Status readStatus(pid_t pid) {
    Status s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        long value = 0;
        if (key == "VmRSS:" && in >> value)
            s.rssKiB = value;
        else if (key == "VmHWM:" && in >> value)
            s.hwmKiB = value;
        else if (key == "RssAnon:" && in >> value)
            s.anonKiB = value;
        else if (key == "Threads:" && in >> value)
            s.threads = value;
        in.ignore(1 << 20, '\n');
    }
    return s;
}

fs::path programFolder() {
    if (const char* dir = std::getenv("VKS_BIN_DIR"); dir && *dir) return dir;
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

std::uint16_t deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 9;  // discard: nothing answers there either
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// One measured run: the service in a sandbox of its own, `seconds` after its start.
std::optional<Status> measure(const fs::path& service, bool logOn, int seconds,
                              std::string& error) {
    char pattern[] = "/tmp/bench-idle-memory-XXXXXX";
    if (!::mkdtemp(pattern)) {
        error = "cannot create a temporary folder";
        return std::nullopt;
    }
    const fs::path root = pattern;
    for (const char* sub : {"log", "tmp", "events"}) fs::create_directories(root / sub);
    ::setenv("VKS_REGISTRY_ROOT", (root / "registry").c_str(), 1);
    ::setenv("VKS_EVENT_DIR", (root / "events").c_str(), 1);
    ::setenv("VKS_LOG_DIR", (root / "log").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    {
        vks::VKRegistry main;
        vks::VKRegistry connection;
        if (!main.create(VKString(c::kMainKey)) ||
            !main.writeDWORD(VKString(c::kValueDevOptions), logOn ? 1 : 0) ||
            !connection.create(VKString(c::kConnectionKey)) ||
            !connection.writeString(VKString(c::kValueAdress), VKString(u"127.0.0.1")) ||
            !connection.writeDWORD(VKString(c::kValuePort), deadPort())) {
            error = "cannot prepare the registry in " + root.string();
            fs::remove_all(root);
            return std::nullopt;
        }
    }

    std::string program = service.string();
    std::string console = "--console";
    char* argv[] = {program.data(), console.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const auto started = Clock::now();
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot start " + program;
        fs::remove_all(root);
        return std::nullopt;
    }

    // The figure is taken at a fixed time after the start: that is what is measured.
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    std::optional<Status> status;
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        status = readStatus(pid);
        ::kill(pid, SIGTERM);
        int exitStatus = 0;
        ::waitpid(pid, &exitStatus, 0);
        if (!WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 0) {
            error = "the service did not stop cleanly";
            status.reset();
        }
    } else {
        error = "the service ended before it was measured; see its stderr";
    }
    if (!status || status->rssKiB < 0) {
        std::ifstream err(root / "stderr.txt");
        std::string line;
        while (std::getline(err, line)) error += "\n  " + line;
        status.reset();
    }
    fs::remove_all(root);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_idle_memory [--seconds N]\n");
            return 2;
        }
    }
    if (seconds <= 0) seconds = 5;
    const fs::path service = programFolder() / "VKSUpdateService";
    if (::access(service.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_idle_memory: %s is not built\n", service.c_str());
        return 2;
    }

    bool over = false;
    std::printf("idle VKSUpdateService --console, %d s after start (goal <= %.0f MiB resident)\n",
                seconds, kGoalMiB);
    for (const bool logOn : {false, true}) {
        std::string error;
        const auto s = measure(service, logOn, seconds, error);
        if (!s) {
            std::fprintf(stderr, "bench_idle_memory: %s\n", error.c_str());
            return 2;
        }
        const double rssMiB = static_cast<double>(s->rssKiB) / 1024.0;
        const bool ok = rssMiB <= kGoalMiB;
        over = over || !ok;
        std::printf(
            "  log %-3s  resident %6.2f MiB (anonymous %5.2f MiB, peak %6.2f MiB, "
            "%ld threads)  %s\n",
            logOn ? "on" : "off", rssMiB, static_cast<double>(s->anonKiB) / 1024.0,
            static_cast<double>(s->hwmKiB) / 1024.0, s->threads, ok ? "ok" : "ABOVE THE GOAL");
    }
    return over ? 1 : 0;
}
