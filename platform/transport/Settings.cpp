// A transport's settings; see Settings.h.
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

std::string Settings::directoryOverride() const {
    MutexLock lock(mDirectoryLock);
    return mDirectoryOverride;
}

void Settings::setDirectoryOverride(const std::string& path) {
    MutexLock lock(mDirectoryLock);
    mDirectoryOverride = path;
}

}  // namespace binderhost
