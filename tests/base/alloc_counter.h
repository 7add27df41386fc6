#pragma once
// Heap allocations made by the calling thread through the global operator new
// (replaced in test_alloc_counter.cpp for the whole base test binary).

namespace vkstest {
long allocationsOnThisThread();
}
