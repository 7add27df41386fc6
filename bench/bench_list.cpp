// The software-list rebuild against the reference update server (a child process) with a
// catalogue of 2,000 products, one version each: the product list plus one version request per
// product, each on its own connection and login. The reference is one plain loopback round trip
// per request, over a single kept-open TCP connection (goal: the whole list in at most 2 s).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pel/pel.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/softwarewebservice.h"
#include "service/settings/config.h"
#include "service/state/software.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kProducts = 2000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void writeFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(s.data(), static_cast<long>(s.size()));
}

// Owns the update server as a child process: start() launches it and learns its port from its
// standard output, and the destructor stops it and waits for its end.
class ServerProcess {
public:
    bool start(const fs::path& catalogue, const fs::path& folder) {
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "update-server";
        fs::create_directories(folder / "uploads");
        fs::create_directories(folder / "packets");
        std::vector<std::string> args = {program.string(),
                                         "--port",
                                         "0",
                                         "--catalogue",
                                         catalogue.string(),
                                         "--upload-dir",
                                         (folder / "uploads").string(),
                                         "--packet-dir",
                                         (folder / "packets").string()};
        // These pointers refer into the strings of args, which must not change or go away before
        // posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
        // descriptor 1 lacks the flag and stays open as its standard output.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (folder / "server.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        // Blocks until the server has printed its first line. The parent's write end is closed by
        // now, so a server that exits without printing gives end of file here instead of a hang.
        for (char c = 0; rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
        ::close(fds[0]);
        const auto colon = line.rfind(':');
        if (rc != 0 || colon == std::string::npos) return false;
        // The port is the number after the last colon, so a line ending in ":40123" gives 40123.
        port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return true;
    }
    ~ServerProcess() {
        // pid_ is -1 until a start, and kill() with -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// What the benchmark and main() share; ok turns true only when the server runs and PelInit() has
// returned PEL_OK.
struct Setup {
    fs::path base;
    std::unique_ptr<ServerProcess> server;
    bool ok = false;
};

// Tells main() whether setup() has run. Calling setup() to find out would itself build the
// catalogue and start a server, for instance when a filter left the benchmark out.
bool gSetUp = false;

// The static local runs the lambda on the first call only; later calls get the same object, also
// after a failed start.
Setup& setup() {
    static Setup s = [] {
        gSetUp = true;
        Setup s;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-list-XXXXXX";
        s.base = ::mkdtemp(pattern.data());
        const fs::path catalogue = s.base / "catalogue";
        for (int i = 0; i < kProducts; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "BenchProd%04d", i);
            writeFile(catalogue / name / "product.ini",
                      std::string("name=Bench product ") + std::to_string(i) + "\n");
            writeFile(catalogue / name / "1.0.0.0" / (std::string(name) + "_RUN.cmd"), "exit 0\n");
        }
        ::setenv("VKS_REGISTRY_ROOT", (s.base / "registry").c_str(), 1);
        s.server = std::make_unique<ServerProcess>();
        if (!s.server->start(catalogue, s.base / "server")) return s;
        // VKS_REGISTRY_ROOT has to point into the temporary folder before this. The server's port
        // is known only after start(), and the client in the benchmark is handed no address, so
        // both are saved here first.
        vks::ConnectionInfo c;
        c.load();
        c.setAddress(vks::VKString(u"127.0.0.1"));
        c.setPort(s.server->port());
        c.save();
        s.ok = vks::withPelLock([] { return PelInit(); }) == PEL_OK;
        return s;
    }();
    return s;
}

// One small request and its small answer over a kept-open loopback connection, `n` times.
double loopbackRoundTrips(int n) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() picks a free one and getsockname() writes it back into the
    // address that connect() uses below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // Listening began before this thread starts, so the connect() below can succeed even if
    // accept() has not been reached yet.
    std::thread echo([lfd, n] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        char buf[64];
        for (int i = 0; i < n; ++i) {
            if (::read(fd, buf, sizeof buf) <= 0) break;
            if (::write(fd, buf, 32) != 32) break;
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[64] = {};
    // The clock starts after connect(), which keeps the connection setup out of the reference
    // time.
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Each request waits for its answer before the next is sent, so this measures latency one
        // trip at a time, not throughput.
        if (::write(fd, buf, 32) != 32 || ::read(fd, buf, sizeof buf) <= 0) break;
    }
    const double d = seconds(Clock::now() - t0);
    ::close(fd);
    // The client socket is closed before this join: if the loop above broke off early, the echo
    // thread's read() then returns and the thread can end.
    echo.join();
    ::close(lfd);
    return d;
}

void BM_ListRebuild2000Products(benchmark::State& state) {
    // The first call writes 2000 products and starts the server, all outside the measured time.
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the update server did not start");
        return;
    }
    double total = 0;
    double reference = 0;
    size_t listed = 0;
    size_t withVersion = 0;
    for (auto _ : state) {
        // The list and the client are new for each iteration and built before t0, so the time
        // covers getProduktListe() alone.
        std::vector<vks::Software> products;
        vks::SoftwareWebservice client;
        const auto t0 = Clock::now();
        const bool ok = client.getProduktListe(false, false, products);
        total += seconds(Clock::now() - t0);
        if (!ok) {
            state.SkipWithError("getProduktListe failed");
            return;
        }
        listed = products.size();
        withVersion = 0;
        for (const auto& p : products) withVersion += p.availableVersions.empty() ? 0 : 1;
        // 2001 trips: one for the product list and one for each product's versions.
        reference += loopbackRoundTrips(kProducts + 1);
    }
    // The times are sums over the iterations and are divided by n, while the two counts come from
    // the last iteration. With one iteration, a total of 1.5 s gives 0.75 ms per product.
    const double n = static_cast<double>(state.iterations());
    state.counters["products"] = static_cast<double>(listed);
    state.counters["with_version"] = static_cast<double>(withVersion);
    state.counters["total_s"] = total / n;
    state.counters["per_product_ms"] = total / n / kProducts * 1000;
    state.counters["round_trips_s"] = reference / n;
    state.counters["goal_s"] = 2.0;
    std::printf(
        "list rebuild of %zu products: %.3f s in all, %.3f ms per product "
        "(%zu with versions); %d loopback round trips: %.3f s; goal <= 2 s\n",
        listed, total / n, total / n / kProducts * 1000, withVersion, kProducts + 1, reference / n);
}
// One iteration is a whole rebuild; the fixed count stops the library from repeating it to fill
// its minimum time.
BENCHMARK(BM_ListRebuild2000Products)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server is stopped and reaped before its folder is removed, since its log, uploads and
    // catalogue lie there. The error code keeps a failed removal from throwing.
    if (gSetUp) {
        Setup& s = setup();
        s.server.reset();
        std::error_code ec;
        fs::remove_all(s.base, ec);
    }
    return 0;
}
