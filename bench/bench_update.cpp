// The update protocol end to end against the reference update server (a child process), each
// figure as a ratio to a plain baseline over the same bytes:
//   - a 256 MiB product brought up to date from an empty folder, against a plain TCP copy of
//     the packet plus zlib's inflate of its compressed entries (goal: at most 1.3);
//   - the packet download alone, against a plain TCP copy of the packet (goal: at least 0.95;
//     the median of the runs' ratios, as one download takes well under a tenth of a second and
//     a single ratio of two such times scatters by a fifth either way on a shared machine: 45
//     runs bring the median's own scatter down to about 0.03, though a busy host still moves
//     it; the quartiles are reported beside it);
//   - the comparison over 1 GiB of files that are already current, against zlib's crc32 over
//     the same bytes in memory (goal: at least 1.0).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/vkstring.h"
#include "pel/internal/update.h"
#include "pel/pel.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/updaterunner.h"
#include "service/settings/config.h"

// posix_spawn() gets this so that the server inherits the environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kProductBytes = 256u << 20;
// Gives 64 files for the product and 256 for the comparison. inflatePacket() also sizes its output
// buffer from it.
constexpr size_t kFileBytes = 4u << 20;
constexpr size_t kCompareBytes = 1u << 30;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fast deterministic bytes: random ones, or text made of words (compresses about 3:1).
void fillRandom(std::string& s, uint64_t seed) {
    // The + 1 makes seed 0 start at 1. A state of 0 would stay 0 through all the shifts and fill
    // the buffer with zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // Writes whole 8-byte words only; kFileBytes is a multiple of 8, so no tail is left over.
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
}
void fillText(std::string& s, uint64_t seed) {
    static const char* words[] = {"update ", "service ", "version ", "packet ", "archive ", "list ",
                                  "server ", "client ",  "file ",    "folder ", "0x1F ",    "CRC ",
                                  "block ",  "\n",       "status ",  "value "};
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    size_t i = 0;
    while (i < s.size()) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char* w = words[x % 16];
        // The last word is cut to the space left, so the text ends exactly at the buffer's size.
        const size_t n = std::min(std::strlen(w), s.size() - i);
        std::memcpy(&s[i], w, n);
        i += n;
    }
}

void writeFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file can be read as soon
    // as the function returns.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(s.data(), static_cast<long>(s.size()));
}

// Owns the update server's process: start() launches it and learns its port, the destructor stops
// it and waits for it.
class ServerProcess {
public:
    // Asks for port 0 and takes the real port from the first line the server prints. That read
    // also makes the caller wait until the server has reported.
    bool start(const fs::path& catalogue, const fs::path& folder) {
        // Found next to the benchmark's own executable, so the current directory does not matter.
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
        // These pointers lead into the strings of args, which must stay unchanged until the spawn
        // call; the list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child except for the copy dup2 puts on its
        // descriptor 1. The parent closes its write end before reading, or a server that dies
        // early would never give end of file.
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
        // Reads byte by byte up to the newline. A failed spawn skips the loop, and end of file
        // ends it with whatever has arrived.
        for (char c = 0; rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
        ::close(fds[0]);
        // The digits after the last colon are the port, so a line ending in :40123 gives 40123
        // even if colons come earlier. Without a colon the start counts as failed.
        const auto colon = line.rfind(':');
        if (rc != 0 || colon == std::string::npos) return false;
        port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return true;
    }
    // Waits for the exit as well, so the server no longer uses its folders when the caller deletes
    // them.
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }

private:
    // Stays -1 until a spawn. The check in the destructor matters because kill() with -1 would
    // signal every process the user may signal.
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Times the update's phases as the messages arrive.
class Timeline final : public vks::IUpdateRunListener {
public:
    // Stores the time of the messages that bound the download and the wait for the packet;
    // runFromEmpty() turns these into durations.
    void onUpdateMessage(int code, const PelUpdateMsg& m) override {
        const auto now = Clock::now();
        if (code == PELUPDATE_MSG_STATE && m.value == PELUPDATE_PHASE_DOWNLOADING)
            downloadStart = now;
        // The total has to be known before progress can be compared with it. While size is 0, a
        // progress of 0 is not taken for the end.
        if (code == PELUPDATE_MSG_CHANGE_DOWNLOAD_SIZE) size = m.value;
        if (code == PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS && size && m.value == size)
            downloadEnd = now;
        // A zero time means not set yet, so only the first wait message counts and repeated ones
        // do not shorten the span.
        if (code == PELUPDATE_MSG_STATE && m.value == PELUPDATE_PHASE_WAIT_PACKET &&
            !askStart.time_since_epoch().count())
            askStart = now;
        if (code == PELUPDATE_MSG_STATE && m.value == PELUPDATE_PHASE_PREPARE_PACKET) askEnd = now;
    }
    // All start at the clock's epoch, so a phase that sent neither of its messages comes out as 0
    // seconds.
    Clock::time_point downloadStart{}, downloadEnd{}, askStart{}, askEnd{};
    uint32_t size = 0;
};

struct Setup {
    fs::path base;
    fs::path catalogue;
    std::unique_ptr<ServerProcess> server;
    bool ok = false;
    double coldSeconds = 0;
};

// Tells main() whether setup() ever ran, so that it does not build the whole catalogue just to
// tear it down.
bool gSetUp = false;

// Built once, on the first call, and shared by the benchmarks and main(). The order counts: the
// catalogue exists before the server starts, and the server's port is known before the connection
// is saved. If the server does not start, ok stays false and PelInit() is not called.
Setup& setup() {
    static Setup s = [] {
        gSetUp = true;
        Setup s;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-update-XXXXXX";
        s.base = ::mkdtemp(pattern.data());
        s.catalogue = s.base / "catalogue";
        std::string data(kFileBytes, '\0');
        // Even files are text and odd ones random, so the packet holds data that compresses and
        // data that does not. Sixteen go into each folder: i = 17 becomes part1/file17.bin.
        for (size_t i = 0; i < kProductBytes / kFileBytes; ++i) {
            if (i % 2)
                fillRandom(data, i);
            else
                fillText(data, i);
            writeFile(s.catalogue / "BenchProd" / "1.0.0.0" / ("part" + std::to_string(i / 16)) /
                          ("file" + std::to_string(i) + (i % 2 ? ".bin" : ".txt")),
                      data);
        }
        writeFile(s.catalogue / "BenchProd" / "product.ini", "name=Bench product\n");
        ::setenv("VKS_REGISTRY_ROOT", (s.base / "registry").c_str(), 1);
        s.server = std::make_unique<ServerProcess>();
        if (!s.server->start(s.catalogue, s.base / "server")) return s;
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

struct RunResult {
    double total = 0;
    double download = 0;
    double asking = 0;
    int runResult = -1;
};

// Deletes the target first, so the whole product has to be fetched and unpacked again. The
// deletion is outside the timing.
RunResult runFromEmpty(const fs::path& target) {
    fs::remove_all(target);
    vks::UpdateRunOptions o;
    o.productName = vks::VKString(u"BenchProd");
    o.version = vks::VKVersion("1.0.0.0");
    o.folder = vks::VKStringA((target.string() + "/").c_str());
    // Declared before the runner, which is given its address, and therefore destroyed after it.
    Timeline t;
    vks::UpdateRunner runner(o, &t);
    const auto t0 = Clock::now();
    const auto report = runner.run();
    const auto t1 = Clock::now();
    RunResult r;
    r.total = seconds(t1 - t0);
    r.download = seconds(t.downloadEnd - t.downloadStart);
    r.asking = seconds(t.askEnd - t.askStart);
    r.runResult = report.runResult;
    return r;
}

// Port 0 lets the kernel choose, and getsockname() reports the choice. One connection per call
// makes a backlog of 1 enough.
int listenLoopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A plain TCP copy of a file over loopback into memory.
double tcpCopy(const fs::path& file, std::vector<uint8_t>& out) {
    uint16_t port = 0;
    const int lfd = listenLoopback(port);
    std::thread sender([lfd, file] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> buf(1 << 20);
        ssize_t n;
        while ((n = ::read(in, buf.data(), buf.size())) > 0) {
            // send() may take only part of the buffer, so the rest is sent again from done
            // onwards.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::send(fd, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) break;
                done += w;
            }
        }
        ::close(in);
        ::close(fd);
    });
    // Sized before the clock starts, so the first call does not count the allocation and zero
    // fill. The bytes stay in out for inflatePacket().
    out.resize(fs::file_size(file));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Taken before connect(), since the sender starts as soon as it has accepted.
    const auto t0 = Clock::now();
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const auto t1 = Clock::now();
    ::close(fd);
    sender.join();
    ::close(lfd);
    return seconds(t1 - t0);
}

// zlib's inflate of every compressed chunk of a packet held in memory.
double inflatePacket(const std::vector<uint8_t>& packet, size_t& produced) {
    auto source = pel::memorySource(packet.data(), packet.size());
    const auto items = pel::readArchiveDirectory(*source);
    // Room for one chunk's plain bytes, reused for all of them.
    std::vector<uint8_t> out(kFileBytes + (1 << 20));
    produced = 0;
    const auto t0 = Clock::now();
    // Without a readable directory the list is empty, the loop does nothing and produced stays 0.
    for (const auto& item : items ? *items : std::vector<pel::ArchiveItem>{}) {
        // Entries with another method are not inflated; their length is added as it stands.
        if (item.method != 1) {
            produced += item.contentLength;
            continue;
        }
        // A chunk is a 4-byte plain length, a 4-byte packed length and the packed bytes. With 1000
        // packed bytes at offset 200 the next chunk starts at 200 + 8 + 1000 = 1208. memcpy() is
        // used because chunks may start at unaligned offsets.
        for (uint64_t at = item.contentOffset; at < item.contentOffset + item.contentLength;) {
            uint32_t plain = 0, packed = 0;
            std::memcpy(&plain, &packet[at], 4);
            std::memcpy(&packed, &packet[at + 4], 4);
            // Reset for each chunk: uncompress() takes the buffer's capacity here and overwrites
            // it with the size it produced.
            uLongf len = static_cast<uLongf>(out.size());
            uncompress(out.data(), &len, &packet[at + 8], packed);
            produced += len;
            at += 8 + packed;
        }
    }
    return seconds(Clock::now() - t0);
}

void BM_ProductFromEmptyVsTcpCopyAndInflate(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the update server or the library did not start");
        return;
    }
    const fs::path target = s.base / "target";
    // The first run reads the machine's facts and lets the server pack the files and build
    // the packet; the server keeps both, as it keeps packets per difference list.
    const RunResult cold = runFromEmpty(target);
    double run = 0, copy = 0, inflate = 0, download = 0, asking = 0;
    std::vector<double> downloadRatios;
    size_t produced = 0;
    std::vector<uint8_t> packet;
    for (auto _ : state) {
        const RunResult r = runFromEmpty(target);
        if (r.runResult != PELUPDATE_RESULT_UPDATED) state.SkipWithError("the update failed");
        run += r.total;
        download += r.download;
        asking += r.asking;
        const double copied = tcpCopy(target / "UPDATE.PCK", packet);
        copy += copied;
        downloadRatios.push_back(copied / r.download);
        inflate += inflatePacket(packet, produced);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cold_run_s"] = cold.total;
    state.counters["run_s"] = run / n;
    state.counters["waiting_for_packet_s"] = asking / n;
    state.counters["tcp_copy_s"] = copy / n;
    state.counters["inflate_s"] = inflate / n;
    state.counters["packet_MiB"] = static_cast<double>(packet.size()) / (1 << 20);
    state.counters["inflated_MiB"] = static_cast<double>(produced) / (1 << 20);
    state.counters["run/(copy+inflate)"] = run / (copy + inflate);
    state.counters["download_s"] = download / n;
    std::sort(downloadRatios.begin(), downloadRatios.end());
    const size_t k = downloadRatios.size();
    state.counters["download/plain_speed"] = downloadRatios[k / 2];
    state.counters["download/plain_speed_q1"] = downloadRatios[k / 4];
    state.counters["download/plain_speed_q3"] = downloadRatios[(3 * k) / 4];
}
BENCHMARK(BM_ProductFromEmptyVsTcpCopyAndInflate)->Iterations(45)->Unit(benchmark::kMillisecond);

void BM_CompareCurrentFilesVsZlibCrc32(benchmark::State& state) {
    // Needed here for PelInit(), which setup() calls once the server is up.
    Setup& s = setup();
    const fs::path work = s.base / "compare";
    fs::create_directories(work);
    std::string data(kFileBytes, '\0'), list;
    for (size_t i = 0; i < kCompareBytes / kFileBytes; ++i) {
        fillRandom(data, 1000 + i);
        const std::string name = "file" + std::to_string(i) + ".bin";
        writeFile(work / name, data);
        // One list line per file with its size and its CRC-32 in decimal after the C, as in
        // file0.bin,0,4194304,0,,,, and so on. Size and CRC come from the bytes just written, so
        // the comparison finds the files current.
        list += name + ",0," + std::to_string(data.size()) + ",0,,,,C" +
                std::to_string(PelCrc32(0, data.data(), data.size())) + ",0\r\n";
    }
    double compare = 0, zcrc = 0;
    for (auto _ : state) {
        // Both control files are written anew outside the clock, so each pass starts from the same
        // list and the same step.
        writeFile(work / "ULDATA.LST", list);
        writeFile(work / "UPDATE.INI", "[CURRENT]\r\nSTEP=CREATE_DIFFLIST\r\n");
        PelUpdateParams p;
        PelUpdateParamsClear(&p);
        // Three bytes: the two letters and the terminator.
        std::memcpy(p.language, "DE", 3);
        std::memcpy(p.languageDir, ".", 2);
        const std::string dir = work.string() + "/";
        std::memcpy(p.workDir, dir.c_str(), dir.size());
        p.messageCb = [](int, const PelUpdateMsg*) { return 0; };
        const auto t0 = Clock::now();
        // A start that returns 1 becomes r = 0 and enters the step loop, which runs while the
        // steps return 0. Another result skips the loop.
        int r = vks::withPelLock([&] { return PelUpdateStart(&p); }) == 1 ? 0 : 1;
        while (r == 0) r = vks::withPelLock([] { return PelUpdateStep(); });
        const auto t1 = Clock::now();
        vks::withPelLock([] { return PelUpdateEnd(); });
        compare += seconds(t1 - t0);
        // zlib over the same bytes, already in memory.
        for (size_t i = 0; i < kCompareBytes / kFileBytes; ++i) {
            // The files are read back outside the clock, so zlib is charged for the checksum alone
            // while the comparison also pays for reading its files.
            std::ifstream(work / ("file" + std::to_string(i) + ".bin"), std::ios::binary)
                .read(data.data(), static_cast<long>(data.size()));
            const auto c0 = Clock::now();
            benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                           static_cast<uInt>(data.size())));
            zcrc += seconds(Clock::now() - c0);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["compare_s"] = compare / n;
    state.counters["zlib_crc32_s"] = zcrc / n;
    // The integer division is exact and gives 1024 MiB, divided here by the mean seconds per pass.
    state.counters["compare_MiB/s"] = kCompareBytes / (1 << 20) / (compare / n);
    // Above 1 the library compares the files faster than zlib checksums the same bytes in memory.
    state.counters["zlib_crc32/compare"] = zcrc / compare;
    state.counters["folding_crc"] = pel::crc32FoldingAvailable() ? 1 : 0;
    fs::remove_all(work);
}
BENCHMARK(BM_CompareCurrentFilesVsZlibCrc32)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    // An unknown option ends the program before setup() has created anything.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gSetUp) return 0;
    // Returns the instance the benchmarks used. The server is stopped before base is removed
    // because its log, uploads and packets lie in there.
    Setup& s = setup();
    s.server.reset();
    vks::withPelLock([] { PelExit(); });
    fs::remove_all(s.base);
    return 0;
}
