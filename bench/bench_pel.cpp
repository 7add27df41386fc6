// pel throughput: range fetch of a 256 MiB file over loopback through the library next to a
// plain TCP copy of the same bytes, the library's CRC-32 next to zlib's, and the XML text
// reader on hostile texts (its time must grow linearly with the text).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pel/pel.h"

namespace {

// A multiple of the 1 MiB chunk dataFile() writes, so 256 writes give exactly this size. Offsets
// into it also fit the 32-bit fields of a range request.
constexpr size_t kFileSize = 256u << 20;
constexpr uint32_t kBlock = 0x7FFE0;    // the download worker's block size
constexpr uint32_t kBuffers = 0x80020;  // the service's connection buffers

std::string gFile;

// Makes the file on the first call and afterwards returns the stored path. Nothing guards gFile,
// so the first call has to come before a server thread can make one too. The fixed seed gives the
// same bytes in each run.
const std::string& dataFile() {
    if (!gFile.empty()) return gFile;
    char tmpl[] = "/tmp/pel-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    std::vector<uint8_t> chunk(1u << 20);
    std::mt19937 rng(42);
    for (size_t done = 0; done < kFileSize; done += chunk.size()) {
        for (auto& b : chunk) b = static_cast<uint8_t>(rng());
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) abort();
    }
    ::close(fd);
    gFile = tmpl;
    return gFile;
}

// Binds to port 0, so the kernel picks a free port, which getsockname() then reads back. A backlog
// of 1 is enough because each run connects once.
int listenLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 1);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Loops because recv() may deliver less than asked. Returns false on end of stream or error, with
// p then only partly filled.
bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return;
        p += r;
        n -= static_cast<size_t>(r);
    }
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sum of the bytes of a block, as the frame's checksum counts them.
uint32_t byteSum(const uint8_t* p, uint32_t len) {
    uint32_t sum = 0;
    uint64_t lanes = 0;
    for (uint32_t i = 0; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        lanes += (w & 0x00FF00FF00FF00FFull) + ((w >> 8) & 0x00FF00FF00FF00FFull);
        if ((i & 1023) == 1016) {  // fold before the 16-bit lanes could overflow
            sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                         ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
            lanes = 0;
        }
    }
    sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                 ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    for (uint32_t i = len & ~7u; i < len; ++i) sum += p[i];
    return sum;
}

// Answers range requests (message 86) from the file until the client goes away. Like any
// server that streams a file, it reads the next block ahead while the last one drains, so
// the figure measures the client, not this server's reading and summing.
void rangeServer(int listenFd, int fileFd) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    std::vector<uint8_t> data(kBlock);
    uint32_t readyOff = 0, readyLen = 0, readySum = 0;
    bool ready = false;
    auto prepare = [&](uint32_t off, uint32_t len) {
        ready = ::pread(fileFd, data.data(), len, off) == static_cast<ssize_t>(len);
        readyOff = off;
        readyLen = len;
        readySum = ready ? byteSum(data.data(), len) : 0;
    };
    prepare(0, kBlock);
    uint8_t head[31];
    while (readAll(fd, head, sizeof(head))) {
        const uint32_t n = le32(head + 27);
        std::vector<uint8_t> payload(n + 1);
        if (!readAll(fd, payload.data(), payload.size())) break;
        const uint32_t off = le32(payload.data()), len = std::min(le32(payload.data() + 4), kBlock);
        if (!ready || off != readyOff || len != readyLen) prepare(off, len);
        if (!ready) break;
        uint8_t ans[39] = {0};
        std::memcpy(ans, head, 31);
        ans[10] = 0;
        put32(ans + 27, len + 8);
        put32(ans + 31, off);
        put32(ans + 35, len);
        uint32_t sum = readySum;
        for (int i = 1; i <= 22; ++i) sum += ans[i];
        for (int i = 27; i < 39; ++i) sum += ans[i];
        put32(ans + 23, sum);
        const uint8_t end = 0x03;
        iovec iov[3] = {{ans, sizeof(ans)}, {data.data(), len}, {const_cast<uint8_t*>(&end), 1}};
        size_t total = sizeof(ans) + len + 1;
        while (total) {
            ssize_t w = ::writev(fd, iov, 3);
            if (w <= 0) {
                total = 0;
                break;
            }
            total -= static_cast<size_t>(w);
            size_t skip = static_cast<size_t>(w);
            for (auto& v : iov) {
                size_t t = std::min(skip, v.iov_len);
                v.iov_base = static_cast<uint8_t*>(v.iov_base) + t;
                v.iov_len -= t;
                skip -= t;
            }
        }
        const uint64_t next = uint64_t(off) + len;
        if (next < kFileSize)
            prepare(static_cast<uint32_t>(next),
                    static_cast<uint32_t>(std::min<uint64_t>(kBlock, kFileSize - next)));
        else
            ready = false;
    }
    ::close(fd);
}

// The library side runs on this thread by alternating transfer steps with PelCommWork(), the
// server on a thread of its own. Only the transfer is timed, not connecting or closing.
double libraryFetch(std::vector<uint8_t>& out) {
    uint16_t port = 0;
    int lfd = listenLoopback(port);
    int fileFd = ::open(dataFile().c_str(), O_RDONLY | O_CLOEXEC);
    std::thread server(rangeServer, lfd, fileFd);
    PelCommObject* conn = nullptr;
    PelCommDescriptor d;
    PelCommDescriptorInit(&d);
    std::snprintf(d.address, sizeof(d.address), "127.0.0.1,%u", port);
    d.recvBufferSize = d.sendBufferSize = kBuffers;
    conn = PelCommCreate(nullptr, &d);
    // Hands over the address of conn; the wait after PelCommClose() ends when conn has become
    // null.
    PelCommSetOwner(conn, &conn);
    while (PelCommGetState(conn) < PELCOMM_STATE_CONNECTED) PelCommWork();
    PelTransferParams p{};
    p.connection = conn;
    p.channel = 1;
    p.blockSize = kBlock;
    p.parallel = 1;
    p.repetitions = 2;
    p.timeout = 30000;
    auto t0 = std::chrono::steady_clock::now();
    PelTransfer* t =
        PelTransferFetchRange(&p, 0, kFileSize, -1, out.data(), out.size(), nullptr, nullptr);
    int r;
    while ((r = PelTransferStep(t)) == PELTRANSFER_RUNNING) PelCommWork();
    auto t1 = std::chrono::steady_clock::now();
    if (r != PELTRANSFER_DONE) std::fprintf(stderr, "fetch failed: %d\n", PelTransferGetError(t));
    PelTransferRelease(t);
    // The server thread sits in readAll() until the connection ends, so the close has to be worked
    // through before join().
    PelCommClose(conn);
    while (conn) PelCommWork();
    server.join();
    ::close(lfd);
    ::close(fileFd);
    return std::chrono::duration<double>(t1 - t0).count();
}

double plainCopy(std::vector<uint8_t>& out) {
    uint16_t port = 0;
    int lfd = listenLoopback(port);
    std::thread server([lfd] {
        int fd = ::accept(lfd, nullptr, nullptr);
        int fileFd = ::open(dataFile().c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> buf(kBlock);
        ssize_t n;
        while ((n = ::read(fileFd, buf.data(), buf.size())) > 0) writeAll(fd, buf.data(), n);
        ::close(fileFd);
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Started before connect(), because the server sends as soon as it has accepted and bytes
    // could arrive before a later start.
    auto t0 = std::chrono::steady_clock::now();
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    readAll(fd, out.data(), out.size());
    auto t1 = std::chrono::steady_clock::now();
    ::close(fd);
    server.join();
    ::close(lfd);
    return std::chrono::duration<double>(t1 - t0).count();
}

// Each pass fetches the file both ways, in turns of order, and keeps the pair's ratio: one
// fetch takes well under a second, so the figure is the median pair, which a moment of other
// load on the machine does not move.
void BM_RangeFetchVsPlainTcp(benchmark::State& state) {
    if (PelInit() != PEL_OK) {
        state.SkipWithError("PelInit failed");
        return;
    }
    dataFile();
    std::vector<uint8_t> out(kFileSize);
    double lib = 0, tcp = 0;
    std::vector<double> ratios;
    bool libraryFirst = true;
    for (auto _ : state) {
        double l, t;
        if (libraryFirst) {
            l = libraryFetch(out);
            t = plainCopy(out);
        } else {
            t = plainCopy(out);
            l = libraryFetch(out);
        }
        libraryFirst = !libraryFirst;
        lib += l;
        tcp += t;
        ratios.push_back(t / l);
    }
    PelExit();
    std::sort(ratios.begin(), ratios.end());
    const double mib = static_cast<double>(kFileSize) / (1 << 20) * state.iterations();
    state.counters["library_MiB/s"] = mib / lib;
    state.counters["plain_tcp_MiB/s"] = mib / tcp;
    state.counters["library/plain"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_RangeFetchVsPlainTcp)->Iterations(21)->Unit(benchmark::kMillisecond);

void BM_Crc32VsZlib(benchmark::State& state) {
    std::vector<uint8_t> buf(64u << 20);
    std::mt19937 rng(1);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    double pelSec = 0, zSec = 0;
    uint32_t a = 0, b = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        a = PelCrc32(0, buf.data(), buf.size());
        auto t1 = std::chrono::steady_clock::now();
        b = static_cast<uint32_t>(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
        auto t2 = std::chrono::steady_clock::now();
        pelSec += std::chrono::duration<double>(t1 - t0).count();
        zSec += std::chrono::duration<double>(t2 - t1).count();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    // The buffer does not change between passes, so comparing the last pair of values is enough.
    if (a != b) state.SkipWithError("CRC values differ");
    const double mib = static_cast<double>(buf.size()) / (1 << 20) * state.iterations();
    state.counters["pel_MiB/s"] = mib / pelSec;
    state.counters["zlib_MiB/s"] = mib / zSec;
    state.counters["pel/zlib"] = zSec / pelSec;
}
BENCHMARK(BM_Crc32VsZlib)->Unit(benchmark::kMillisecond);

// An errorInfo text of n "&" without any ";", and one of n/2 open elements followed by n/2
// end tags that match none of them. Both are what a hostile server can send; the reported
// complexity must be O(N).
std::string ampersands(size_t n) { return "<errorInfo>" + std::string(n, '&') + "</errorInfo>"; }

// For n = 4 this gives <a><a></b></b></a></a>. Each n/2 step adds 3 + 4 + 4 bytes, so the text has
// 5.5 * n bytes and still grows linearly with n.
std::string strayEndTags(size_t n) {
    std::string t;
    for (size_t i = 0; i < n / 2; ++i) t += "<a>";
    for (size_t i = 0; i < n / 2; ++i) t += "</b>";
    for (size_t i = 0; i < n / 2; ++i) t += "</a>";
    return t;
}

// The generator is a template argument, so each one becomes a benchmark of its own. The text is
// built once, outside the loop; parsing and releasing the document are both timed.
template <std::string (*make)(size_t)>
void BM_XmlReader(benchmark::State& state) {
    const std::string text = make(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        PelXmlDoc* doc = PelXmlParse(text.data(), text.size());
        if (!doc) {
            state.SkipWithError("no document");
            break;
        }
        PelXmlRelease(doc);
    }
    // N is the generator's argument, not the byte count; the two are proportional, so the fitted
    // order is the same.
    state.SetComplexityN(state.range(0));
    state.counters["MiB/s"] = benchmark::Counter(
        static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / (1 << 20),
        benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_XmlReader, ampersands)
    ->RangeMultiplier(4)
    ->Range(25000, 1600000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oAuto);
// Kept below the sizes where the element table's page faults, not the reader, set the pace.
BENCHMARK_TEMPLATE(BM_XmlReader, strayEndTags)
    ->RangeMultiplier(2)
    ->Range(16384, 262144)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oAuto);

}  // namespace

// Written out instead of BENCHMARK_MAIN() so that the data file can be removed after the last
// benchmark has used it.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gFile.empty()) ::unlink(gFile.c_str());
    return 0;
}
