// What every part of a Transport reads: its settings (set through <binder/HostTransport.h> and
// ProcessState), its counters (TransportStats), and the failures that tests inject.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The counters behind TransportStats (their meaning is documented there).
struct Counters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> acceptRetries{0};
    std::atomic<uint64_t> acceptFailures{0};
    std::atomic<uint64_t> transactions{0};
    std::atomic<uint64_t> reclaimed{0};
    std::atomic<uint64_t> reclaimedOneway{0};
    std::atomic<uint64_t> reclaimedStalled{0};
    std::atomic<uint64_t> reclaimedForDescriptors{0};
    std::atomic<uint64_t> watchesRefused{0};
    std::atomic<uint64_t> watchesReplaced{0};
    std::atomic<uint64_t> framesExpired{0};
    std::atomic<uint64_t> bufferWaits{0};
    std::atomic<uint64_t> bufferRefusals{0};
    std::atomic<uint64_t> rearmFailures{0};
    std::atomic<uint64_t> backgroundFailures{0};
    std::atomic<uint64_t> threadStartFailures{0};
    std::atomic<uint64_t> forkHandlerFailures{0};
    std::atomic<uint64_t> framesInSharedMemory{0};
    std::atomic<uint64_t> sharedRegionsMade{0};
    std::atomic<uint64_t> sharedMemoryFallbacks{0};
    // System calls, counted where they are made (Socket.cpp, the readiness waits).
    std::atomic<uint64_t> sends{0};
    std::atomic<uint64_t> receives{0};
    std::atomic<uint64_t> readinessWaits{0};
};
// Adds one to a counter; relaxed, as counters order nothing.
inline void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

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
