// ScopedCallTimeout: the per-thread timeout of calls through the transport; see CallTimeout.h.
#include "CallTimeout.h"

#include <binder/HostTransport.h>

namespace binderhost {
namespace {

// The innermost guard's timeout on this thread; zero while there is none.
thread_local std::chrono::milliseconds tCallTimeout{0};

}  // namespace

Deadline callDeadline() {
    const std::chrono::milliseconds timeout = tCallTimeout;
    return timeout.count() > 0 ? deadlineAfter(timeout) : Deadline::max();
}

}  // namespace binderhost

namespace android {
namespace host {

ScopedCallTimeout::ScopedCallTimeout(std::chrono::milliseconds timeout)
    : mOuter(binderhost::tCallTimeout), mStatus(timeout.count() > 0 ? OK : BAD_VALUE) {
    if (mStatus == OK) binderhost::tCallTimeout = timeout;
}

ScopedCallTimeout::~ScopedCallTimeout() {
    if (mStatus == OK) binderhost::tCallTimeout = mOuter;
}

}  // namespace host
}  // namespace android
