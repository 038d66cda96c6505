// The bound on buffered bytes; see BufferBudget.h.
#include "BufferBudget.h"

#include <sys/mman.h>

#include <algorithm>

#include "Frame.h"
#include "Settings.h"

namespace binderhost {

BufferBudget::~BufferBudget() {
    MutexLock lock(mSpareLock);
    for (const Spare& spare : mSpares)
        ::munmap(spare.data, spare.capacity);
}

void* BufferBudget::takeSpare(size_t size, size_t* capacity) {
    MutexLock lock(mSpareLock);
    // The smallest that fits, so that the larger ones stay for larger frames.
    auto best = mSpares.end();
    for (auto spare = mSpares.begin(); spare != mSpares.end(); ++spare) {
        if (spare->capacity >= size &&
            (best == mSpares.end() || spare->capacity < best->capacity)) {
            best = spare;
        }
    }
    if (best == mSpares.end()) return nullptr;
    // Read out before the erase, which invalidates `best`.
    void* data = best->data;
    *capacity = best->capacity;
    mSpares.erase(best);
    return data;
}

bool BufferBudget::keepSpare(void* data, size_t capacity) {
    if (capacity > mSettings.transactionLimit() + 2 * kFirstMessageSize) return false;
    MutexLock lock(mSpareLock);
    if (mSpares.size() >= kSpareBuffers) return false;
    mSpares.push_back(Spare{data, capacity});
    return true;
}

size_t BufferBudget::bound() const {
    const size_t limit = mSettings.transactionLimit();
    return std::max(mSettings.maxBufferedBytes(), 2 * limit + 2 * kFirstMessageSize);
}

// Adds to mUsed only if the sum stays within the bound. Comparing with `bound - bytes` avoids an
// overflowing sum, and the test before it keeps that difference from wrapping: with a bound of 100
// and 70 used, 30 is granted and 40 refused. A failed exchange reloads `used`, so the test is
// repeated on the fresh value.
bool BufferBudget::tryReserve(size_t bytes) {
    const size_t bound = this->bound();
    size_t used = mUsed.load(std::memory_order_relaxed);
    do {
        if (bytes > bound || used > bound - bytes) return false;
    } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    // `used` still holds the total before this reservation. The peak only rises: the loop ends
    // once another thread has recorded as much or more.
    size_t peak = mPeak.load(std::memory_order_relaxed);
    while (used + bytes > peak &&
           !mPeak.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
    }
    return true;
}

bool BufferBudget::reserve(size_t bytes) {
    // Tried again after each reclaim, since one may free too little or another thread may take
    // what it freed.
    while (!tryReserve(bytes)) {
        if (!mReclaimer || !mReclaimer()) return false;
    }
    return true;
}

void BufferBudget::release(size_t bytes) {
    if (bytes > 0) mUsed.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BufferBudget::reserveRegion(size_t bytes) {
    const size_t share = bound() / kRegionShare;
    size_t regions = mRegions.load(std::memory_order_relaxed);
    do {
        if (bytes > share || regions > share - bytes) return false;
    } while (!mRegions.compare_exchange_weak(regions, regions + bytes, std::memory_order_relaxed));
    // The bytes are claimed from the regions' share first, then from the whole through tryReserve,
    // which never calls the reclaimer. If the whole has no room, the claim on the share is undone.
    if (tryReserve(bytes)) return true;
    mRegions.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void BufferBudget::releaseRegion(size_t bytes) {
    if (bytes == 0) return;
    // A region's bytes were counted in both totals, so both give them back.
    mRegions.fetch_sub(bytes, std::memory_order_relaxed);
    mUsed.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace binderhost
