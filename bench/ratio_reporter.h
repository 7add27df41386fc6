#pragma once
// Console output of Google Benchmark plus, at the end, each benchmark's CPU time as a ratio to
// a chosen baseline in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vksbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                m_times[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        }
    }
    // Prints name / baseline for each pair (name, baseline).
    void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        std::printf("\nratios of CPU time (time / baseline time, lower is faster):\n");
        for (const auto& [name, baseline] : pairs) {
            auto a = m_times.find(name);
            auto b = m_times.find(baseline);
            if (a == m_times.end() || b == m_times.end() || b->second <= 0) continue;
            std::printf("  %-28s / %-28s = %6.2f\n", name.c_str(), baseline.c_str(),
                        a->second / b->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vksbench
