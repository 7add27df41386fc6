// A typical log line built with vks::format, snprintf and std::ostringstream.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "base/vkstring.h"
#include "bench/ratio_reporter.h"

namespace {

const int kLine = 1234;
const char* const kFunction = "DataProvider::setEvent";
const char* const kEvent = "updateDownloadState";

void BM_VksFormat(benchmark::State& state) {
    // The format and both names become VKStrings before the loop, so an iteration times the format
    // call and the life of its result, not these conversions.
    const VKString format(u"L:%1_%2(): called event: %3");
    const VKString function(kFunction);
    const VKString event(kEvent);
    for (auto _ : state) {
        VKString line = vks::format(format, kLine, function, event);
        benchmark::DoNotOptimize(line.c_str());
    }
}
BENCHMARK(BM_VksFormat);

void BM_Snprintf(benchmark::State& state) {
    for (auto _ : state) {
        char buffer[256];
        // snprintf returns the full length even when it cuts the text, so n is a valid length for
        // the string only while the line fits the buffer; this one has 66 characters.
        int n = std::snprintf(buffer, sizeof(buffer), "L:%d_%s(): called event: %s", kLine,
                              kFunction, kEvent);
        std::string line(buffer, static_cast<size_t>(n));
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_Snprintf);

void BM_Ostringstream(benchmark::State& state) {
    for (auto _ : state) {
        // A new stream per iteration makes its construction part of the cost.
        std::ostringstream out;
        out << "L:" << kLine << "_" << kFunction << "(): called event: " << kEvent;
        std::string line = out.str();
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_Ostringstream);

}  // namespace

int main(int argc, char** argv) {
    // BENCHMARK registers a function under its own name, and these pairs repeat those names, so
    // rename both together.
    return vksbench::runWithRatios(argc, argv,
                                   {{"BM_VksFormat", "BM_Snprintf"},
                                    {"BM_Ostringstream", "BM_Snprintf"},
                                    {"BM_VksFormat", "BM_Ostringstream"}});
}
