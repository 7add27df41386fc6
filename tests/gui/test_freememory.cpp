// Freed heap pages go back to the system when asked, also those below blocks still in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gui/Source/Memory/freememory.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

long residentAnonymousKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "RssAnon:", 8) == 0) value = std::atol(line + 8);
    std::fclose(f);
    return value;
}

TEST(FreeMemoryTest, FreedPagesBelowALiveBlockAreReturned) {
    if (kSanitizerAllocator)
        GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory in quarantine";
    // Many small blocks, as a decoded answer leaves them, and one block after them that stays:
    // the heap cannot shrink from its end.
    constexpr std::size_t kBlocks = 32 * 1024;
    constexpr std::size_t kBlockBytes = 1000;
    std::vector<char*> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        auto* p = static_cast<char*>(std::malloc(kBlockBytes));
        ASSERT_NE(p, nullptr);
        std::memset(p, static_cast<int>(i), kBlockBytes);
        blocks.push_back(p);
    }
    auto* live = static_cast<char*>(std::malloc(kBlockBytes));
    ASSERT_NE(live, nullptr);
    std::memset(live, 1, kBlockBytes);
    for (char* p : blocks) std::free(p);
    const long before = residentAnonymousKiB();
    vks::gui::releaseFreeHeap();
    const long after = residentAnonymousKiB();
    std::free(live);
    ASSERT_GT(before, 0);
    // About 31 MiB were freed; most of it leaves.
    EXPECT_LT(after, before - 20 * 1024)
        << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
