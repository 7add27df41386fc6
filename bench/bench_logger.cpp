// Logger throughput: 1,000,000 lines from 4 threads in one run. Reports what a caller pays per
// line (formatting, one copy, the queue lock) next to how fast the writer thread gets the
// lines into the file (lines per second from the first line until shutdown() has flushed).
// A second case measures a call whose level is filtered out by the mask. The lines found in
// the file afterwards show that none was lost on the way (lines_missing: records neither
// written nor counted as dropped by the logger's own warning line).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/vklogger.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLines = 1000000;

using Clock = std::chrono::steady_clock;

// A log folder of the benchmark's own, removed afterwards.
class LogFolder {
public:
    LogFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vks-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        m_path = pattern;
        setenv("VKS_LOG_DIR", m_path.c_str(), 1);
    }
    ~LogFolder() {
        unsetenv("VKS_LOG_DIR");
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Benchmark lines in the log files of a folder plus the records the logger reports dropped.
long linesAccountedFor(const std::string& folder) {
    static const std::regex dropped(R"(VKLogger: (\d+) records of this thread were dropped)");
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (line.find("benchmark line") != std::string::npos) {
                ++count;
            } else if (std::regex_search(line, m, dropped)) {
                count += std::stol(m[1]);
            }
        }
    }
    return count;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct CallerCost {
    double wallSeconds = 0;  // summed over the threads, includes time spent descheduled
    double cpuSeconds = 0;   // summed CPU time of the threads
};

// Runs kLines log calls spread over kThreads threads.
CallerCost logFromThreads(uint32_t level) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> callerSeconds(kThreads, 0.0);
    std::vector<double> callerCpu(kThreads, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const auto start = Clock::now();
            const double cpuStart = threadCpuSeconds();
            for (int i = t; i < kLines; i += kThreads) {
                vks::logf(level, u"L:%1_%2(): benchmark line %3 of thread %4", __LINE__,
                          u"BenchLogger::run", i, t);
            }
            callerCpu[t] = threadCpuSeconds() - cpuStart;
            callerSeconds[t] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    while (ready.load() != kThreads) std::this_thread::yield();
    go.store(true);
    for (std::thread& th : threads) th.join();
    CallerCost cost;
    for (int t = 0; t < kThreads; ++t) {
        cost.wallSeconds += callerSeconds[t];
        cost.cpuSeconds += callerCpu[t];
    }
    return cost;
}

void BM_LoggerFourThreadsMillionLines(benchmark::State& state) {
    for (auto _ : state) {
        LogFolder folder;
        VKLogger* logger = VKLogger::getInstance();
        if (!logger || !logger->init(VKString())) {
            state.SkipWithError("logger init failed");
            return;
        }
        const auto start = Clock::now();
        const CallerCost caller = logFromThreads(vks::LOG_INFO);
        const double queuedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        VKLogger::shutdown();
        const double flushedSeconds = std::chrono::duration<double>(Clock::now() - start).count();

        state.counters["caller_ns_per_line"] = caller.wallSeconds / kLines * 1e9;
        state.counters["caller_cpu_ns_per_line"] = caller.cpuSeconds / kLines * 1e9;
        state.counters["all_queued_after_s"] = queuedSeconds;
        state.counters["flushed_after_s"] = flushedSeconds;
        state.counters["writer_lines_per_s"] = kLines / flushedSeconds;
        state.counters["lines_missing"] =
            static_cast<double>(kLines - linesAccountedFor(folder.path()));
    }
}
BENCHMARK(BM_LoggerFourThreadsMillionLines)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_LoggerFilteredOut(benchmark::State& state) {
    for (auto _ : state) {
        LogFolder folder;
        VKLogger* logger = VKLogger::getInstance();
        if (!logger || !logger->init(VKString())) {
            state.SkipWithError("logger init failed");
            return;
        }
        logger->setLevelMask(0);
        const CallerCost caller = logFromThreads(vks::LOG_DEBUG_FINE);
        VKLogger::shutdown();
        state.counters["caller_ns_per_line"] = caller.wallSeconds / kLines * 1e9;
        state.counters["caller_cpu_ns_per_line"] = caller.cpuSeconds / kLines * 1e9;
    }
}
BENCHMARK(BM_LoggerFilteredOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
