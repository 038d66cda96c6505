// Heap allocations made by the calling thread: how many so far, and the largest single one since
// it was last reset, for tests that show a path allocates nothing or never sizes a buffer from a
// count it has not checked, and for benchmarks that report allocations per operation. A program
// gets the counter by linking AllocationCounter.cpp, which puts a counting malloc in front of the
// C library's (every path to the heap: operator new, std containers, malloc and realloc). Under
// AddressSanitizer, whose runtime owns malloc, it replaces operator new instead, which is how the
// platform and the standard containers allocate; under ThreadSanitizer, which owns both, nothing
// is counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvtest {

// False where allocations cannot be counted; the other functions then report 0.
bool allocationsCounted();
// Allocations (malloc, calloc, realloc, aligned forms; operator new) made by this thread so far.
uint64_t threadAllocations();
// The largest single allocation this thread has asked for since resetLargestAllocation().
size_t largestAllocation();
void resetLargestAllocation();

}  // namespace zvtest
