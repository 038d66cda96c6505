// The bytes a Transport buffers for frames under way (requests still arriving, replies their
// clients have not taken yet), bounded as a whole: a peer cannot make the service hold more than
// the bound however many connections it opens. Each connection reserves through its own account,
// so that what one holds can be told and given back at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "ThreadAnnotations.h"

namespace binderhost {

class Settings;

class BufferBudget {
  public:
    // Mappings of large frame buffers that were let go, kept for the next large frames, so that
    // a large frame after another finds its pages in place rather than faulting fresh ones in.
    // They hold no frame and are not counted under the bound; there are at most this many, none
    // larger than the largest frame allowed.
    static constexpr size_t kSpareBuffers = 4;
    // Shared regions (SharedRegion.h), which connections keep between frames, hold at most
    // 1/kRegionShare of the bound, so that frames under way always find the rest.
    static constexpr size_t kRegionShare = 2;

    explicit BufferBudget(const Settings& settings) : mSettings(settings) {}
    ~BufferBudget();
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // Takes `bytes` from the budget, all or nothing. When they would pass the bound, the reclaimer
    // is asked to free some, for as long as it frees any: false once it frees nothing more.
    bool reserve(size_t bytes);
    void release(size_t bytes);
    // Takes `bytes` for a shared region, all or nothing: only from what is free now (no
    // connection is ended to make room for one, which the socket can do without) and only while
    // regions hold less than their share of the bound.
    bool reserveRegion(size_t bytes);
    void releaseRegion(size_t bytes);
    size_t regionBytes() const { return mRegions.load(std::memory_order_relaxed); }

    // The bound now (the setting, never less than a request and a reply of the largest size
    // allowed, so that every frame the transaction limit allows can be buffered).
    size_t bound() const;
    size_t used() const { return mUsed.load(std::memory_order_relaxed); }
    size_t peak() const { return mPeak.load(std::memory_order_relaxed); }

    // Frees buffered bytes (ends connections that hold them) when a reservation finds the budget
    // spent: true when it ended one. Set by the serving side before its threads start and cleared
    // after they stop; called with no transport lock held.
    void setReclaimer(std::function<bool()> reclaimer) { mReclaimer = std::move(reclaimer); }

    // A spare mapping of at least `size` bytes (its size in `*capacity`), or null when none is.
    void* takeSpare(size_t size, size_t* capacity) EXCLUDES(mSpareLock);
    // Keeps the mapping `data` of `capacity` bytes as a spare: false when it is not wanted
    // (there are enough, or it is larger than any frame allowed), and the caller unmaps it.
    bool keepSpare(void* data, size_t capacity) EXCLUDES(mSpareLock);

  private:
    struct Spare {
        void* data;
        size_t capacity;
    };

    bool tryReserve(size_t bytes);

    const Settings& mSettings;
    std::atomic<size_t> mUsed{0};
    std::atomic<size_t> mPeak{0};
    std::atomic<size_t> mRegions{0};  // of mUsed, what shared regions hold
    std::function<bool()> mReclaimer;
    // Guards mSpares. A leaf: taken under a ServiceHost's lock (a reclaimed connection's buffers
    // are let go there), nothing is taken under it.
    Mutex mSpareLock;
    std::vector<Spare> mSpares GUARDED_BY(mSpareLock);

    // Names mSpareLock in its lock order.
    friend class ServiceHost;
};

// One holder's share of a budget (a service connection's buffers): what it holds now, readable
// by other threads to choose what to free.
class BufferAccount {
  public:
    explicit BufferAccount(BufferBudget& budget) : mBudget(budget) {}
    ~BufferAccount() {
        mBudget.releaseRegion(mRegions.exchange(0));
        mBudget.release(mHeld.exchange(0));
    }
    BufferAccount(const BufferAccount&) = delete;
    BufferAccount& operator=(const BufferAccount&) = delete;

    bool reserve(size_t bytes) {
        if (!mBudget.reserve(bytes)) return false;
        mHeld.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    void release(size_t bytes) {
        mHeld.fetch_sub(bytes, std::memory_order_relaxed);
        mBudget.release(bytes);
    }
    // The same for the holder's shared regions (BufferBudget::reserveRegion); held() counts
    // them too.
    bool reserveRegion(size_t bytes) {
        if (!mBudget.reserveRegion(bytes)) return false;
        mRegions.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    void releaseRegion(size_t bytes) {
        mRegions.fetch_sub(bytes, std::memory_order_relaxed);
        mBudget.releaseRegion(bytes);
    }
    size_t held() const {
        return mHeld.load(std::memory_order_relaxed) + mRegions.load(std::memory_order_relaxed);
    }
    BufferBudget& budget() { return mBudget; }

  private:
    BufferBudget& mBudget;
    std::atomic<size_t> mHeld{0};
    std::atomic<size_t> mRegions{0};
};

}  // namespace binderhost
