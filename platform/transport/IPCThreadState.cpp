// The per-thread binder state: who is calling, and the strict-mode policy.
#include <binder/IPCThreadState.h>

#include <unistd.h>

#include "CallingIdentity.h"
#include "ThreadState.h"
#include "Transport.h"

namespace binderhost {
namespace {

// Keeps, for each thread, the identity of the caller being served, which getCallingPid and
// getCallingUid report. While none is active they answer with the process's own ids.
struct Caller {
    bool active = false;
    pid_t pid = 0;
    uid_t uid = 0;
};

thread_local Caller tCaller;

}  // namespace

// The previous caller is saved before the body replaces it, so nested scopes unwind to the right
// one.
ScopedCallingIdentity::ScopedCallingIdentity(pid_t pid, uid_t uid)
    : mHadCaller(tCaller.active), mPid(tCaller.pid), mUid(tCaller.uid) {
    tCaller = Caller{true, pid, uid};
}

// Must run on the constructing thread, because tCaller is per thread; scopes must end in reverse
// order.
ScopedCallingIdentity::~ScopedCallingIdentity() {
    tCaller = Caller{mHadCaller, mPid, mUid};
}

}  // namespace binderhost

namespace android {

IPCThreadState* IPCThreadState::self() {
    thread_local IPCThreadState state;
    return &state;
}

void IPCThreadState::joinThreadPool(bool /*isMain*/) {
    binderhost::Transport::instance().pool().join();
}

pid_t IPCThreadState::getCallingPid() const {
    return binderhost::tCaller.active ? binderhost::tCaller.pid : ::getpid();
}

uid_t IPCThreadState::getCallingUid() const {
    return binderhost::tCaller.active ? binderhost::tCaller.uid : ::getuid();
}

void IPCThreadState::setStrictModePolicy(int32_t policy) {
    binderhost::threadStrictModePolicy() = policy;
}

int32_t IPCThreadState::getStrictModePolicy() const {
    return binderhost::threadStrictModePolicy();
}

}  // namespace android
