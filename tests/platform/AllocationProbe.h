// The largest single heap allocation made by this thread while a piece of code runs, so that a
// test can show that a reader never sizes a buffer from a count it has not checked against the
// data; and how many allocations it made, so that a test can show a path makes none. Every heap
// allocation of the platform goes through operator new. The test program replaces the global
// operator new to see every allocation, except under ThreadSanitizer, whose runtime defines
// operator new itself; there the probe sees nothing.
#pragma once

#include <cstddef>
#include <utility>

namespace platformtest {

// False where the probe cannot see allocations.
bool allocationProbeWorks();

namespace detail {
void startAllocationProbe();
size_t stopAllocationProbe();
size_t probedAllocations();
}  // namespace detail

template <typename F>
size_t largestAllocationDuring(F&& run) {
    detail::startAllocationProbe();
    std::forward<F>(run)();
    return detail::stopAllocationProbe();
}

template <typename F>
size_t allocationsDuring(F&& run) {
    detail::startAllocationProbe();
    std::forward<F>(run)();
    detail::stopAllocationProbe();
    return detail::probedAllocations();
}

}  // namespace platformtest
