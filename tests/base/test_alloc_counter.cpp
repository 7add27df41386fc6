// Replaces the global operator new of the test binary with a counting one, so that tests
// can tell inline text from heap text without timings. Kept in a file of its own so that
// no caller is inlined together with it.

#include <cstdlib>
#include <new>

#include "tests/base/alloc_counter.h"

namespace {
thread_local long t_allocations = 0;
}

namespace vkstest {
long allocationsOnThisThread() { return t_allocations; }
}  // namespace vkstest

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
