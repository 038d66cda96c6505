// The per-thread cache of large parcel blocks.
//
// Each thread owns its slots outright: taking and keeping a block touch nothing another thread
// writes but the process-wide byte count, one atomic update per large block. A block goes into
// the cache of whichever thread lets go of it, so a parcel destroyed on another thread than the
// one that made it needs no lock either. Blocks come from operator new like every other
// allocation of the platform, so one counting allocator sees them all.
#include "ParcelBlockCache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include <binder/HostParcelCache.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZV_PARCEL_CACHE_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_PARCEL_CACHE_POISONS 1
#endif
#endif
#ifdef ZV_PARCEL_CACHE_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace binderhost {

namespace {

using android::host::kParcelCacheBlocksPerThread;
using android::host::kParcelCacheIdle;
using android::host::kParcelCacheMaxBlock;
using android::host::kParcelCacheMaxBytes;
using android::host::kParcelCacheMinBlock;

using Clock = std::chrono::steady_clock;

std::atomic<size_t> gKeptBytes{0};
std::atomic<size_t> gKeptBlocks{0};
// Added to the clock by the test knob.
std::atomic<int64_t> gClockOffsetMs{0};

int64_t nowMs() {
    const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
    return now.count() + gClockOffsetMs.load(std::memory_order_relaxed);
}

bool cacheable(size_t capacity) {
    return capacity >= kParcelCacheMinBlock && capacity <= kParcelCacheMaxBlock;
}

// Sizes of cacheable blocks are rounded up to one of eight steps per power of two (at most 1/8
// more), so that payloads of nearly the same size share blocks. Pages past what a parcel writes
// are never touched, so the rounding costs address space, not memory.
size_t blockSize(size_t wanted) {
    if (!cacheable(wanted)) return wanted;
    size_t power = kParcelCacheMinBlock;
    while (power <= wanted / 2)
        power *= 2;
    const size_t step = power / 8;
    return (wanted + step - 1) / step * step;
}

// Kept blocks are out of bounds for the sanitizer until they are taken again, so that a stale
// pointer into a destroyed parcel's storage is still caught.
void poison(uint8_t* block, size_t capacity) {
#ifdef ZV_PARCEL_CACHE_POISONS
    ASAN_POISON_MEMORY_REGION(block, capacity);
#else
    (void)block;
    (void)capacity;
#endif
}

void unpoison(uint8_t* block, size_t capacity) {
#ifdef ZV_PARCEL_CACHE_POISONS
    ASAN_UNPOISON_MEMORY_REGION(block, capacity);
#else
    (void)block;
    (void)capacity;
#endif
}

// Counts `capacity` more kept bytes unless that would pass the process-wide bound.
bool reserveKept(size_t capacity) {
    size_t kept = gKeptBytes.load(std::memory_order_relaxed);
    do {
        if (kept + capacity > kParcelCacheMaxBytes) return false;
    } while (!gKeptBytes.compare_exchange_weak(kept, kept + capacity, std::memory_order_relaxed));
    gKeptBlocks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void unreserveKept(size_t capacity) {
    gKeptBytes.fetch_sub(capacity, std::memory_order_relaxed);
    gKeptBlocks.fetch_sub(1, std::memory_order_relaxed);
}

struct Slot {
    uint8_t* block = nullptr;
    size_t capacity = 0;
    int64_t keptAtMs = 0;
};

class ThreadCache;

// Set once this thread's cache is destroyed (the thread is exiting): parcels destroyed later on
// the thread, by other thread-local destructors, free their blocks at once.
thread_local bool tCacheGone = false;

class ThreadCache {
  public:
    ~ThreadCache() {
        for (Slot& slot : mSlots)
            drop(&slot);
        tCacheGone = true;
    }

    // The smallest kept block of at least `minimum` bytes, or null.
    uint8_t* take(size_t minimum, size_t* capacity) {
        Slot* best = nullptr;
        for (Slot& slot : mSlots) {
            if (slot.block && slot.capacity >= minimum &&
                (!best || slot.capacity < best->capacity)) {
                best = &slot;
            }
        }
        uint8_t* block = nullptr;
        if (best) {
            block = best->block;
            *capacity = best->capacity;
            unreserveKept(best->capacity);
            *best = Slot();
            unpoison(block, *capacity);
        }
        trim(nowMs());
        return block;
    }

    // Keeps the block, or frees it when it is not worth a slot.
    void keep(uint8_t* block, size_t capacity) {
        const int64_t now = nowMs();
        trim(now);
        Slot* target = nullptr;
        for (Slot& slot : mSlots) {
            if (!slot.block) {
                target = &slot;
                break;
            }
            if (!target || slot.capacity < target->capacity) target = &slot;
        }
        // All slots full: the smallest kept block makes room for one at least as large, never for
        // a smaller one, so that the blocks of the largest calls are the ones that stay.
        if (target->block && target->capacity > capacity) {
            ::operator delete(block);
            return;
        }
        drop(target);
        if (!reserveKept(capacity)) {
            ::operator delete(block);
            return;
        }
        poison(block, capacity);
        *target = Slot{block, capacity, now};
    }

  private:
    void trim(int64_t now) {
        for (Slot& slot : mSlots) {
            if (slot.block && now - slot.keptAtMs >= kParcelCacheIdle.count()) drop(&slot);
        }
    }

    static void drop(Slot* slot) {
        if (!slot->block) return;
        unreserveKept(slot->capacity);
        unpoison(slot->block, slot->capacity);
        ::operator delete(slot->block);
        *slot = Slot();
    }

    Slot mSlots[kParcelCacheBlocksPerThread];
};

thread_local ThreadCache tCache;

}  // namespace

uint8_t* takeParcelBlock(size_t minimum, size_t wanted, size_t* capacity) {
    wanted = std::max(wanted, minimum);
    if (wanted >= kParcelCacheMinBlock && !tCacheGone) {
        if (uint8_t* block = tCache.take(minimum, capacity)) return block;
    }
    size_t size = blockSize(wanted);
    auto* block = static_cast<uint8_t*>(::operator new(size, std::nothrow));
    if (!block && size > minimum) {
        size = minimum;
        block = static_cast<uint8_t*>(::operator new(size, std::nothrow));
    }
    if (block) *capacity = size;
    return block;
}

void giveParcelBlock(uint8_t* block, size_t capacity) {
    if (!cacheable(capacity) || tCacheGone) {
        ::operator delete(block);
        return;
    }
    tCache.keep(block, capacity);
}

}  // namespace binderhost

namespace android {
namespace host {

ParcelCacheStats parcelCacheStats() {
    ParcelCacheStats stats;
    stats.keptBytes = binderhost::gKeptBytes.load(std::memory_order_relaxed);
    stats.keptBlocks = binderhost::gKeptBlocks.load(std::memory_order_relaxed);
    return stats;
}

void advanceParcelCacheClock(std::chrono::milliseconds by) {
    binderhost::gClockOffsetMs.fetch_add(by.count(), std::memory_order_relaxed);
}

}  // namespace host
}  // namespace android
