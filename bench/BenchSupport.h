// What the benchmark programs share: allocations per operation, counted by the program's
// allocation counter (tests/support/AllocationCounter.h: a counting malloc in front of the C
// library's, so that every path to the heap is seen; nothing is counted under ThreadSanitizer),
// page faults per operation, and the interleaved run of library and floor.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"

namespace benchsupport {

// Counts the allocations of one benchmark loop: construct before the loop, call report() after
// it to set the `allocs_per_op` counter (left out where nothing can be counted).
class AllocationCount {
  public:
    AllocationCount() : mStart(zvtest::threadAllocations()) {}
    void report(benchmark::State& state) const {
        if (!zvtest::allocationsCounted() || state.iterations() == 0) return;
        state.counters["allocs_per_op"] =
                benchmark::Counter(static_cast<double>(zvtest::threadAllocations() - mStart) /
                                   static_cast<double>(state.iterations()));
    }

  private:
    uint64_t mStart;
};

// Counts the page faults of the calling thread over one benchmark loop (getrusage's minor and
// major faults, which include the kernel zeroing a fresh page): construct before the loop, call
// report() after it to set the `faults_per_op` counter.
class PageFaultCount {
  public:
    PageFaultCount() : mStart(threadPageFaults()) {}
    void report(benchmark::State& state) const;

  private:
    static uint64_t threadPageFaults();
    uint64_t mStart;
};

// Runs the benchmarks with library and floor repetitions interleaved in a random order, five
// repetitions each, aggregates only, unless the command line says otherwise.
int runInterleaved(int argc, char** argv);

}  // namespace benchsupport
