// The identity of the process whose transaction the calling thread is serving.
#pragma once

#include <sys/types.h>

namespace binderhost {

// While alive, IPCThreadState::getCallingPid/Uid on this thread answer `pid` and `uid`.
class ScopedCallingIdentity {
  public:
    ScopedCallingIdentity(pid_t pid, uid_t uid);
    ~ScopedCallingIdentity();
    ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
    ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

  private:
    bool mHadCaller;
    pid_t mPid;
    uid_t mUid;
};

}  // namespace binderhost
