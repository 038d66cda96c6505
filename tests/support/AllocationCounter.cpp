#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// Which entry points can be counted: the malloc family where nothing else owns it, operator new
// under AddressSanitizer, nothing under ThreadSanitizer or MemorySanitizer.
#if defined(__SANITIZE_THREAD__)
#define ZV_COUNT_NOTHING 1
#elif defined(__SANITIZE_ADDRESS__)
#define ZV_COUNT_OPERATOR_NEW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZV_COUNT_NOTHING 1
#elif __has_feature(address_sanitizer)
#define ZV_COUNT_OPERATOR_NEW 1
#endif
#endif

namespace {

// Plain thread_local integers: initialised statically, so they are safe to touch from the first
// malloc of a thread.
thread_local uint64_t tAllocations = 0;
thread_local size_t tLargest = 0;

[[maybe_unused]] inline void note(size_t size) {
    ++tAllocations;
    if (size > tLargest) tLargest = size;
}

}  // namespace

namespace zvtest {

bool allocationsCounted() {
#ifdef ZV_COUNT_NOTHING
    return false;
#else
    return true;
#endif
}

uint64_t threadAllocations() {
    return tAllocations;
}

size_t largestAllocation() {
    return tLargest;
}

void resetLargestAllocation() {
    tLargest = 0;
}

}  // namespace zvtest

#if defined(ZV_COUNT_OPERATOR_NEW)

// Every non-aligned form of the global operator new and delete goes to malloc and free, so that
// the sanitizer's checks on them still apply. The aligned forms keep their own pair, which the
// platform does not use.
namespace {

void* allocate(size_t size) noexcept {
    note(size);
    return std::malloc(size ? size : 1);
}

void* allocateOrThrow(size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](size_t size) {
    return allocateOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

#elif !defined(ZV_COUNT_NOTHING)

// The C library's own entry points, which its malloc family forwards to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    note(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    // A product that overflows is refused by the C library; it counts as the largest there is.
    size_t bytes = 0;
    note(__builtin_mul_overflow(count, size, &bytes) ? ~size_t{0} : bytes);
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    // Growing in place is no new allocation, but the count cannot tell: every realloc counts.
    note(size);
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void* p) {
    __libc_free(p);
}
}

#endif
