// The bound on buffered bytes; see BufferBudget.h.
#include "BufferBudget.h"

#include <algorithm>

#include "Frame.h"
#include "Settings.h"

namespace binderhost {

size_t BufferBudget::bound() const {
    const size_t limit = mSettings.transactionLimit();
    return std::max(mSettings.maxBufferedBytes(), 2 * limit + 2 * kFirstMessageSize);
}

bool BufferBudget::tryReserve(size_t bytes) {
    const size_t bound = this->bound();
    size_t used = mUsed.load(std::memory_order_relaxed);
    do {
        if (bytes > bound || used > bound - bytes) return false;
    } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    size_t peak = mPeak.load(std::memory_order_relaxed);
    while (used + bytes > peak &&
           !mPeak.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
    }
    return true;
}

bool BufferBudget::reserve(size_t bytes) {
    while (!tryReserve(bytes)) {
        if (!mReclaimer || !mReclaimer()) return false;
    }
    return true;
}

void BufferBudget::release(size_t bytes) {
    if (bytes > 0) mUsed.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace binderhost
