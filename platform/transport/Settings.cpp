// A transport's settings and the counters' slots; see Settings.h.
#include "Settings.h"

#include <cstdlib>
#include <cstring>

namespace binderhost {

bool Settings::methodStatsFromEnvironment() {
    const char* setting = std::getenv("BINDER_STATS");
    // Only the exact string "0" turns recording off: unset, empty or "00" leaves it on.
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
    // The slots are read one after another while other threads may still add, so the sum is no
    // snapshot of one instant; an addition made during the loop may be left for the next read.
    uint64_t total = 0;
    for (const Shard& shard : mShards)
        total += shard.value.load(std::memory_order_relaxed);
    return total;
}

size_t Counter::threadShard() {
    // Threads take the slots in turn as they first count something.
    static std::atomic<size_t> next{0};
    // Runs once per thread: the 17th thread draws 16, and 16 % 16 puts it on slot 0 beside the
    // first.
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

std::string Settings::directoryOverride() const {
    MutexLock lock(mDirectoryLock);
    // The returned copy is made before the lock is let go, so a concurrent set cannot tear it.
    return mDirectoryOverride;
}

void Settings::setDirectoryOverride(const std::string& path) {
    MutexLock lock(mDirectoryLock);
    mDirectoryOverride = path;
}

}  // namespace binderhost
