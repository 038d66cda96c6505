// The largest single heap allocation made by this thread while a piece of code runs, so that a
// test can show that a reader never sizes a buffer from a count it has not checked against the
// data; and how many allocations it made, so that a test can show a path makes none. The counts
// come from the test program's allocation counter (AllocationCounter.h), which sees nothing
// under ThreadSanitizer.
#pragma once

#include <cstddef>
#include <utility>

#include "AllocationCounter.h"

namespace platformtest {

// False where the probe cannot see allocations.
inline bool allocationProbeWorks() {
    return zvtest::allocationsCounted();
}

template <typename F>
size_t largestAllocationDuring(F&& run) {
    zvtest::resetLargestAllocation();
    std::forward<F>(run)();
    return zvtest::largestAllocation();
}

template <typename F>
size_t allocationsDuring(F&& run) {
    const uint64_t before = zvtest::threadAllocations();
    std::forward<F>(run)();
    return static_cast<size_t>(zvtest::threadAllocations() - before);
}

}  // namespace platformtest
