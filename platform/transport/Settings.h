// What every part of a Transport reads: its settings (set through <binder/HostTransport.h> and
// ProcessState), its counters (TransportStats), and the failures that tests inject.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <binder/HostTransport.h>

#include "ThreadAnnotations.h"

namespace binderhost {

// Every setting applies from the next transaction, connection, registration or thread on. The
// numbers are relaxed atomics (each stands alone and orders nothing); the directory override is
// a string under its own lock.
class Settings {
  public:
    // Default most threads the pool starts by itself, as on a device.
    static constexpr size_t kDefaultMaxThreads = 15;

    Settings() = default;
    // A copy of another transport's settings (the parent's, in a child after fork()).
    Settings(const Settings& other) EXCLUDES(other.mDirectoryLock);
    Settings& operator=(const Settings&) = delete;

    size_t transactionLimit() const { return mTransactionLimit.load(std::memory_order_relaxed); }
    // A frame states its length in 32 bits: a larger limit would let a length wrap on the wire.
    void setTransactionLimit(size_t bytes) {
        mTransactionLimit.store(std::min<size_t>(bytes, UINT32_MAX), std::memory_order_relaxed);
    }

    std::chrono::milliseconds frameDeadline() const {
        return std::chrono::milliseconds(mFrameDeadlineMs.load(std::memory_order_relaxed));
    }
    void setFrameDeadline(std::chrono::milliseconds deadline) {
        mFrameDeadlineMs.store(std::max<int64_t>(deadline.count(), 1), std::memory_order_relaxed);
    }

    size_t maxBufferedBytes() const { return mMaxBufferedBytes.load(std::memory_order_relaxed); }
    void setMaxBufferedBytes(size_t bytes) {
        mMaxBufferedBytes.store(bytes, std::memory_order_relaxed);
    }

    size_t connectionCap() const { return mConnectionCap.load(std::memory_order_relaxed); }
    void setConnectionCap(size_t count) {
        mConnectionCap.store(std::max<size_t>(count, 1), std::memory_order_relaxed);
    }

    mode_t socketMode() const { return mSocketMode.load(std::memory_order_relaxed); }
    // Only permission bits for reading and writing: a socket file has no use for the others.
    void setSocketMode(mode_t mode) { mSocketMode.store(mode & 0666, std::memory_order_relaxed); }

    size_t maxThreads() const { return mMaxThreads.load(std::memory_order_relaxed); }
    void setMaxThreads(size_t count) { mMaxThreads.store(count, std::memory_order_relaxed); }

    // Bodies of at least this many bytes travel through a shared region (Frame.h); SIZE_MAX:
    // never.
    size_t sharedMemoryThreshold() const {
        return mSharedMemoryThreshold.load(std::memory_order_relaxed);
    }
    void setSharedMemoryThreshold(size_t bytes) {
        mSharedMemoryThreshold.store(bytes, std::memory_order_relaxed);
    }

    // Whether served calls are recorded in the per-method statistics (MethodStats.h): on unless
    // the environment has BINDER_STATS=0.
    bool methodStats() const { return mMethodStats.load(std::memory_order_relaxed); }
    void setMethodStats(bool on) { mMethodStats.store(on, std::memory_order_relaxed); }

    // The service directory set by setServiceDirectory(); empty: the environment and defaults.
    std::string directoryOverride() const EXCLUDES(mDirectoryLock);
    void setDirectoryOverride(const std::string& path) EXCLUDES(mDirectoryLock);

    // Held across fork() (Transport.cpp), so that the child's copy of the override is whole.
    Mutex& forkLock() RETURN_CAPABILITY(mDirectoryLock) { return mDirectoryLock; }

  private:
    static bool methodStatsFromEnvironment();

    std::atomic<size_t> mTransactionLimit{android::host::kDefaultTransactionSizeLimit};
    std::atomic<int64_t> mFrameDeadlineMs{android::host::kDefaultFrameDeadline.count()};
    std::atomic<size_t> mMaxBufferedBytes{android::host::kDefaultMaxBufferedBytes};
    std::atomic<size_t> mConnectionCap{android::host::kDefaultMaxConnectionsPerService};
    std::atomic<mode_t> mSocketMode{android::host::kDefaultServiceSocketMode};
    std::atomic<size_t> mMaxThreads{kDefaultMaxThreads};
    std::atomic<size_t> mSharedMemoryThreshold{android::host::kDefaultSharedMemoryThreshold};
    std::atomic<bool> mMethodStats{methodStatsFromEnvironment()};

    // Guards mDirectoryOverride. A leaf: nothing else is taken while it is held.
    mutable Mutex mDirectoryLock;
    std::string mDirectoryOverride GUARDED_BY(mDirectoryLock);
};

// One count of TransportStats. Counts such as sends and receives are written on every call by
// every thread that calls or serves: one shared word would bounce between the CPUs of those
// threads (a cache line written by all of them). So each thread adds to one of kShards slots,
// each on its own cache line, chosen once per thread, and a read sums the slots.
class Counter {
  public:
    // Adds one; relaxed, as counters order nothing.
    void bump() { mShards[threadShard()].value.fetch_add(1, std::memory_order_relaxed); }
    uint64_t load() const;

  private:
    // Slots per count: as many as the threads that commonly run at once here, so that two
    // busy threads seldom share one (and when they do, the count is still exact).
    static constexpr size_t kShards = 16;
    // What a CPU's cache moves as one line.
    static constexpr size_t kCacheLine = 64;
    struct alignas(kCacheLine) Shard {
        std::atomic<uint64_t> value{0};
    };
    // The calling thread's slot, the same for every count.
    static size_t threadShard();

    Shard mShards[kShards];
};
inline void bump(Counter& counter) {
    counter.bump();
}

// The counters behind TransportStats (their meaning is documented there).
struct Counters {
    Counter accepted;
    Counter closed;
    Counter rejected;
    Counter acceptRetries;
    Counter acceptFailures;
    Counter transactions;
    Counter reclaimed;
    Counter reclaimedOneway;
    Counter reclaimedStalled;
    Counter reclaimedForDescriptors;
    Counter watchesRefused;
    Counter watchesReplaced;
    Counter framesExpired;
    Counter bufferWaits;
    Counter bufferRefusals;
    Counter rearmFailures;
    Counter backgroundFailures;
    Counter threadStartFailures;
    Counter forkHandlerFailures;
    Counter framesInSharedMemory;
    Counter sharedRegionsMade;
    Counter sharedMemoryFallbacks;
    // System calls, counted where they are made (Socket.cpp, the readiness waits).
    Counter sends;
    Counter receives;
    Counter readinessWaits;
};

// Failures that a test asked for: each is taken by the next place that can fail that way.
enum class Fault {
    kServingWait,         // the next readiness wait of a serving thread (or the acceptor)
    kWatcherWait,         // the next readiness wait of the death watcher
    kServingThreadStart,  // the next start of a binder thread or of the acceptor
    kWatcherThreadStart,  // the next start of the death watcher
    kSharedRegion,        // the next shared region made (SharedRegion.h), with the error asked for
};
constexpr size_t kFaultKinds = 5;

class Faults {
  public:
    // `error`: the errno the failure reports, where the place that fails takes one.
    void inject(Fault fault, int error = -1) { flag(fault).store(error); }
    // The error `fault` was asked with, 0 when it was not; asking takes the request. One relaxed
    // load when not.
    int take(Fault fault) {
        std::atomic<int>& f = flag(fault);
        return f.load(std::memory_order_relaxed) != 0 ? f.exchange(0) : 0;
    }

  private:
    std::atomic<int>& flag(Fault fault) { return mPending[static_cast<size_t>(fault)]; }
    std::atomic<int> mPending[kFaultKinds] = {};
};

}  // namespace binderhost
