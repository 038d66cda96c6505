// Heap allocations made by the calling thread, counted by a malloc that the benchmark program
// puts in front of the C library's. Every path to the heap (operator new, std containers,
// malloc and realloc in the platform) goes through it, so a benchmark reports its allocations
// per operation beside its time. Under a sanitizer, whose runtime owns malloc, nothing is counted
// and allocationsCounted() is false.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace benchsupport {

bool allocationsCounted();
// Allocations (malloc, calloc, realloc to a new block, aligned forms) made by this thread so far.
uint64_t threadAllocations();

// Counts the allocations of one benchmark loop: construct before the loop, call report() after
// it to set the `allocs_per_op` counter (left out where nothing can be counted).
class AllocationCount {
  public:
    AllocationCount() : mStart(threadAllocations()) {}
    void report(benchmark::State& state) const {
        if (!allocationsCounted() || state.iterations() == 0) return;
        state.counters["allocs_per_op"] =
                benchmark::Counter(static_cast<double>(threadAllocations() - mStart) /
                                   static_cast<double>(state.iterations()));
    }

  private:
    uint64_t mStart;
};

// Runs the benchmarks with library and floor repetitions interleaved in a random order, five
// repetitions each, aggregates only, unless the command line says otherwise.
int runInterleaved(int argc, char** argv);

}  // namespace benchsupport
