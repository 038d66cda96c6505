/*
 * Turns the growth of the calling thread's page fault total into a per-iteration counter, and
 * starts the benchmark library with default flags that the command line can override. The total
 * belongs to one thread, so a PageFaultCount must be constructed and reported on the same thread.
 * Benchmarks have to be registered before runInterleaved() is called.
 */
#include "BenchSupport.h"

#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

namespace benchsupport {

uint64_t PageFaultCount::threadPageFaults() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

void PageFaultCount::report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["faults_per_op"] =
            benchmark::Counter(static_cast<double>(threadPageFaults() - mStart) /
                               static_cast<double>(state.iterations()));
}

int runInterleaved(int argc, char** argv) {
    std::vector<std::string> defaults = {"--benchmark_enable_random_interleaving=true",
                                         "--benchmark_repetitions=5",
                                         "--benchmark_report_aggregates_only=true"};
    std::vector<char*> args(argv, argv + argc);
    for (std::string& flag : defaults) {
        // The name ends before '=', so a given --benchmark_repetitions=9 matches and the default
        // of 5 is dropped.
        const std::string name = flag.substr(0, flag.find('='));
        bool given = false;
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], name.c_str(), name.size()) == 0) given = true;
        }
        // Stores a pointer into defaults, whose strings must stay alive and unchanged while args
        // is in use.
        if (!given) args.insert(args.begin() + 1, flag.data());
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport
