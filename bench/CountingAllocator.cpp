/*
 * Replaces the C library's malloc family with wrappers that add one to a thread-local count and
 * forward to the __libc_ entry points. A benchmark reads threadAllocations() before and after its
 * loop, on the same thread, and takes the difference. The count never goes down, since free()
 * leaves it alone. Sanitizer builds leave the wrappers out, and runInterleaved() works the same
 * either way.
 */
#include "CountingAllocator.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by these macros, Clang through __has_feature below.
#define ZV_BENCH_NO_COUNTING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
        __has_feature(memory_sanitizer)
#define ZV_BENCH_NO_COUNTING 1
#endif
#endif

namespace {

// Plain thread_local integer: initialised statically, so it is safe to touch from the first
// malloc of a thread.
thread_local uint64_t tAllocations = 0;

}  // namespace

namespace benchsupport {

bool allocationsCounted() {
#ifdef ZV_BENCH_NO_COUNTING
    return false;
#else
    return true;
#endif
}

uint64_t threadAllocations() {
    return tAllocations;
}

int runInterleaved(int argc, char** argv) {
    std::vector<std::string> defaults = {"--benchmark_enable_random_interleaving=true",
                                         "--benchmark_repetitions=5",
                                         "--benchmark_report_aggregates_only=true"};
    std::vector<char*> args(argv, argv + argc);
    for (std::string& flag : defaults) {
        const std::string name = flag.substr(0, flag.find('='));
        bool given = false;
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], name.c_str(), name.size()) == 0) given = true;
        }
        // Each default goes in right after the program name, so with no arguments given the three
        // end up in reverse order and count is 4.
        if (!given) args.insert(args.begin() + 1, flag.data());
    }
    int count = static_cast<int>(args.size());
    // Added after count is taken, so the terminating null is not counted as an argument.
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport

#ifndef ZV_BENCH_NO_COUNTING

// The C library's own entry points, which its malloc family forwards to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    // Counted before forwarding, so a request that fails counts too.
    ++tAllocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    ++tAllocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    // Growing in place is no new allocation, but the count cannot tell: every realloc counts.
    ++tAllocations;
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    ++tAllocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    // Goes through memalign(), which does the counting; another increment here would count the
    // block twice.
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    // The error is returned as a value, and *out keeps what it held.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void* p) {
    __libc_free(p);
}
}

#endif  // ZV_BENCH_NO_COUNTING
