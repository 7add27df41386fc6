// VKString copies and appends against std::u16string.

#include <benchmark/benchmark.h>

#include <string>

#include "base/vkstring.h"
#include "bench/ratio_reporter.h"

namespace {

const char16_t* const kShort = u"Connection";  // inline
// With 51 characters this is beyond the inline buffer of the common std::u16string
// implementations, so a copy has to allocate there.
const char16_t* const kLong = u"SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms";

// The source is built outside the loop, so a pass costs one copy and its destruction. Taking
// data() makes the copy observable and keeps it from being optimised away.
template <class S>
void copyText(benchmark::State& state, const char16_t* text) {
    const S source(text);
    for (auto _ : state) {
        S copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
void BM_CopyShort_VKString(benchmark::State& s) { copyText<VKString>(s, kShort); }
void BM_CopyShort_u16string(benchmark::State& s) { copyText<std::u16string>(s, kShort); }
void BM_CopyLong_VKString(benchmark::State& s) { copyText<VKString>(s, kLong); }
void BM_CopyLong_u16string(benchmark::State& s) { copyText<std::u16string>(s, kLong); }
BENCHMARK(BM_CopyShort_VKString);
BENCHMARK(BM_CopyShort_u16string);
BENCHMARK(BM_CopyLong_VKString);
BENCHMARK(BM_CopyLong_u16string);

// The append makes the copy differ from its source, so a string type that shares its text on
// copying has to pay for its own buffer here.
template <class S>
void copyThenAppend(benchmark::State& state) {
    const S source(kLong);
    for (auto _ : state) {
        S copy(source);
        copy += u"\\Product";
        benchmark::DoNotOptimize(copy.data());
    }
}
void BM_CopyAppend_VKString(benchmark::State& s) { copyThenAppend<VKString>(s); }
void BM_CopyAppend_u16string(benchmark::State& s) { copyThenAppend<std::u16string>(s); }
BENCHMARK(BM_CopyAppend_VKString);
BENCHMARK(BM_CopyAppend_u16string);

// Starts from an empty string without reserving, so the growth steps up to 64 characters are
// counted. The letters wrap after z: i = 26 gives a again.
template <class S>
void appendChars(benchmark::State& state) {
    for (auto _ : state) {
        S s;
        for (int i = 0; i < 64; ++i) s += static_cast<char16_t>(u'a' + i % 26);
        benchmark::DoNotOptimize(s.data());
    }
}
void BM_Append64_VKString(benchmark::State& s) { appendChars<VKString>(s); }
void BM_Append64_u16string(benchmark::State& s) { appendChars<std::u16string>(s); }
BENCHMARK(BM_Append64_VKString);
BENCHMARK(BM_Append64_u16string);

}  // namespace

// Each pair names the VKString case first and its baseline second. The names have to match the
// registered functions above.
int main(int argc, char** argv) {
    return vksbench::runWithRatios(argc, argv,
                                   {{"BM_CopyShort_VKString", "BM_CopyShort_u16string"},
                                    {"BM_CopyLong_VKString", "BM_CopyLong_u16string"},
                                    {"BM_CopyAppend_VKString", "BM_CopyAppend_u16string"},
                                    {"BM_Append64_VKString", "BM_Append64_u16string"}});
}
