// Replaces every non-aligned form of the global operator new and delete with malloc and free, so
// that the probe sees each allocation's size. The aligned forms keep their own pair, which the
// platform does not use. Sanitizers intercept malloc and free, so their checks still apply.
#include "AllocationProbe.h"

#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_NO_ALLOCATION_PROBE 1
#endif
#endif

namespace {

thread_local bool tProbing = false;
thread_local size_t tLargest = 0;
thread_local size_t tCount = 0;

}  // namespace

namespace platformtest {

bool allocationProbeWorks() {
#ifdef ZV_NO_ALLOCATION_PROBE
    return false;
#else
    return true;
#endif
}

namespace detail {

void startAllocationProbe() {
    tLargest = 0;
    tCount = 0;
    tProbing = true;
}

size_t stopAllocationProbe() {
    tProbing = false;
    return tLargest;
}

size_t probedAllocations() {
    return tCount;
}

}  // namespace detail
}  // namespace platformtest

#ifndef ZV_NO_ALLOCATION_PROBE

namespace {

void* allocate(size_t size) noexcept {
    if (tProbing) {
        ++tCount;
        if (size > tLargest) tLargest = size;
    }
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

#endif  // ZV_NO_ALLOCATION_PROBE
