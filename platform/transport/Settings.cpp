// A transport's settings; see Settings.h.
#include "Settings.h"

namespace binderhost {

Settings::Settings(const Settings& other)
    : mTransactionLimit(other.transactionLimit()),
      mFrameDeadlineMs(other.frameDeadline().count()),
      mConnectionCap(other.connectionCap()),
      mSocketMode(other.socketMode()),
      mMaxThreads(other.maxThreads()),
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
