// A transport's settings and the counters' slots; see Settings.h.
#include "Settings.h"

#include <cstdlib>
#include <cstring>

namespace binderhost {

bool Settings::methodStatsFromEnvironment() {
    const char* setting = std::getenv("BINDER_STATS");
    return !setting || std::strcmp(setting, "0") != 0;
}

Settings::Settings(const Settings& other)
    : mTransactionLimit(other.transactionLimit()),
      mFrameDeadlineMs(other.frameDeadline().count()),
      mMaxBufferedBytes(other.maxBufferedBytes()),
      mConnectionCap(other.connectionCap()),
      mSocketMode(other.socketMode()),
      mMaxThreads(other.maxThreads()),
      mMethodStats(other.methodStats()),
      mDirectoryOverride(other.directoryOverride()) {}

uint64_t Counter::load() const {
    uint64_t total = 0;
    for (const Shard& shard : mShards)
        total += shard.value.load(std::memory_order_relaxed);
    return total;
}

size_t Counter::threadShard() {
    // Threads take the slots in turn as they first count something.
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

android::host::TransportStats countsOf(const Counters& c) {
    android::host::TransportStats s;
    s.connectionsAccepted = c.accepted.load();
    s.connectionsClosed = c.closed.load();
    s.framesRejected = c.rejected.load();
    s.acceptRetries = c.acceptRetries.load();
    s.acceptFailures = c.acceptFailures.load();
    s.transactions = c.transactions.load();
    s.connectionsReclaimed = c.reclaimed.load();
    s.connectionsReclaimedOneway = c.reclaimedOneway.load();
    s.connectionsReclaimedStalled = c.reclaimedStalled.load();
    s.connectionsReclaimedForDescriptors = c.reclaimedForDescriptors.load();
    s.watchesRefused = c.watchesRefused.load();
    s.watchesReplaced = c.watchesReplaced.load();
    s.framesExpired = c.framesExpired.load();
    s.bufferWaits = c.bufferWaits.load();
    s.bufferRefusals = c.bufferRefusals.load();
    s.rearmFailures = c.rearmFailures.load();
    s.backgroundFailures = c.backgroundFailures.load();
    s.threadStartFailures = c.threadStartFailures.load();
    s.forkHandlerFailures = c.forkHandlerFailures.load();
    s.sends = c.sends.load();
    s.receives = c.receives.load();
    s.readinessWaits = c.readinessWaits.load();
    s.framesInSharedMemory = c.framesInSharedMemory.load();
    s.sharedRegionsMade = c.sharedRegionsMade.load();
    s.sharedMemoryFallbacks = c.sharedMemoryFallbacks.load();
    return s;
}

std::string Settings::directoryOverride() const {
    MutexLock lock(mDirectoryLock);
    return mDirectoryOverride;
}

void Settings::setDirectoryOverride(const std::string& path) {
    MutexLock lock(mDirectoryLock);
    mDirectoryOverride = path;
}

}  // namespace binderhost
