// Registry costs: opening keys, reading and writing values, case-insensitive lookup.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/vkregistry.h"

namespace {

// One registry folder for the whole run, removed at exit.
class BenchRegistry {
public:
    // The root variable is set before the first VKRegistry is made, so the values below land in
    // the temporary folder. The benchmarks rely on the key and the names written here.
    BenchRegistry() {
        char pattern[] = "/tmp/vks-bench-registry-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            // Never fall back to the machine's own registry.
            std::perror("bench_registry: mkdtemp");
            std::exit(1);
        }
        m_root = pattern;
        ::setenv("VKS_REGISTRY_ROOT", pattern, 1);
        // Figures taken on a registry that could not be filled would measure failures.
        VKRegistry reg;
        // Each later step is joined with &&, so after the first failure nothing more is written
        // and the check at the end catches it.
        bool filled = reg.create(u"SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms");
        for (int i = 0; i < 200; ++i) {
            // Value0 to Value199 fill the key, so a lookup that has to scan the directory passes
            // over a realistic number of entries.
            filled = filled &&
                     reg.writeDWORD(VKString(u"Value") + VKString(i), static_cast<uint32_t>(i));
        }
        filled = filled && reg.writeDWORD(u"Port", 8097);
        filled = filled && reg.writeString(u"Adress", u"update.example");
        if (!filled) {
            std::fprintf(stderr, "bench_registry: the registry under %s cannot be written\n",
                         m_root.c_str());
            std::exit(1);
        }
    }
    ~BenchRegistry() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // exit.
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::string m_root;
};

const VKString kKey = u"SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms";

// The function-local static is built on the first call and destroyed at normal exit. Each
// benchmark calls this before it opens a key, whichever of them the command line selects.
void setUp() { static BenchRegistry registry; }

void BM_OpenKey(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        // A new object per pass, so its construction and destruction are part of the figure.
        VKRegistry reg;
        benchmark::DoNotOptimize(reg.open(kKey));
    }
}
BENCHMARK(BM_OpenKey);

void BM_ReadDWORD(benchmark::State& state) {
    setUp();
    VKRegistry reg;
    if (!reg.open(kKey)) {
        state.SkipWithError("the key is missing");
        return;
    }
    for (auto _ : state) {
        // The key stays open across the passes and the name is spelled as it was written, which
        // makes this the counterpart to the other-case lookup below.
        benchmark::DoNotOptimize(reg.readDWORD(u"Port", 0));
    }
}
BENCHMARK(BM_ReadDWORD);

// A name spelled differently from the file: the key's directory is scanned.
void BM_ReadDWORDOtherCase(benchmark::State& state) {
    setUp();
    VKRegistry reg;
    if (!reg.open(kKey)) {
        state.SkipWithError("the key is missing");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(reg.readDWORD(u"PORT", 0));
    }
}
BENCHMARK(BM_ReadDWORDOtherCase);

void BM_ReadString(benchmark::State& state) {
    setUp();
    VKRegistry reg;
    if (!reg.open(kKey)) {
        state.SkipWithError("the key is missing");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(reg.readString(u"Adress", VKString()));
    }
}
BENCHMARK(BM_ReadString);

// Durable write: temporary file, fsync, rename, fsync of the directory.
void BM_WriteDWORD(benchmark::State& state) {
    setUp();
    VKRegistry reg;
    if (!reg.open(kKey)) {
        state.SkipWithError("the key is missing");
        return;
    }
    uint32_t i = 0;
    for (auto _ : state) {
        // The value goes up with each pass, so no pass writes what is already stored.
        benchmark::DoNotOptimize(reg.writeDWORD(u"Counter", ++i));
    }
}
BENCHMARK(BM_WriteDWORD);

void BM_EnumSubKeys(benchmark::State& state) {
    setUp();
    VKRegistry reg;
    // The parent key, whose one subkey is the InstalledPrograms key made during the fill.
    if (!reg.open(u"SOFTWARE\\Veskaro\\VKSUpdateService")) {
        state.SkipWithError("the key is missing");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(reg.enumSubKeys());
    }
}
BENCHMARK(BM_EnumSubKeys);

}  // namespace

BENCHMARK_MAIN();
