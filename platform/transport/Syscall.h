// The one wrapper through which the transport makes its system calls.
//
// sysCall("recvmsg", [&] { return ::recvmsg(...); }) runs the call again while it fails with
// EINTR, and returns the result together with the errno and the call's name, so that a failure
// can be reported as "recvmsg: Connection reset by peer" and mapped to a status_t in one place.
// A wait with a deadline goes through waitUntil instead, which gives the call the time left
// each time it runs, so that signals never stretch the wait. close() is not wrapped: on Linux it
// must not be retried (UniqueFd closes once). Thread creation, the one call that fails by
// throwing, goes through startThread.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <utils/Errors.h>

namespace binderhost {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The steady clock in nanoseconds, for times kept in atomics.
inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
}

struct SysResult {
    long value = 0;  // the call's return value; -1 on failure
    int error = 0;   // errno of a failure, 0 on success
    const char* call = "";

    bool ok() const { return error == 0; }
    // The failure as a status_t: EPIPE/ECONNRESET/ECONNREFUSED give DEAD_OBJECT, EAGAIN gives
    // WOULD_BLOCK, ENOMEM NO_MEMORY, EACCES/EPERM PERMISSION_DENIED, ETIMEDOUT TIMED_OUT; the
    // others -errno, as a device build reports them.
    android::status_t status() const;
    // "call: strerror(error)".
    std::string message() const;
};

template <typename Fn>
SysResult sysCall(const char* name, Fn&& fn) {
    for (;;) {
        const long r = static_cast<long>(fn());
        if (r != -1) return SysResult{r, 0, name};
        if (errno != EINTR) return SysResult{-1, errno, name};
    }
}

// The deadline `timeout` from now; Deadline::max() when that lies past what the clock can hold
// (milliseconds::max() stands for no limit).
Deadline deadlineAfter(std::chrono::milliseconds timeout);

// The time left until `deadline` as a poll or epoll_wait timeout: milliseconds rounded up, 0 once
// it has passed, -1 (no limit) for Deadline::max().
int timeoutUntil(Deadline deadline);

// A wait with a timeout, fn(timeoutMs) (poll, epoll_wait): run again after EINTR with the time
// then left until `deadline`. Returns what the call returned (0 when the time ran out).
template <typename Fn>
SysResult waitUntil(const char* name, Deadline deadline, Fn&& fn) {
    for (;;) {
        const long r = static_cast<long>(fn(timeoutUntil(deadline)));
        if (r != -1) return SysResult{r, 0, name};
        if (errno != EINTR) return SysResult{-1, errno, name};
    }
}

// A failed result for a condition found by the transport itself (e.g. a short frame), reported
// through the same path as a system call's failure.
inline SysResult sysFailure(const char* name, int error) {
    return SysResult{-1, error, name};
}

// Starts `*out` running `fn`. std::thread reports a failure to create the thread (at the
// process's thread limit, or out of memory) by throwing std::system_error: here it is a failed
// result like any other. `fail`: fail as at the thread limit without trying (for tests).
template <typename Fn>
SysResult startThread(std::thread* out, bool fail, Fn&& fn) {
    if (fail) return sysFailure("pthread_create", EAGAIN);
    try {
        *out = std::thread(std::forward<Fn>(fn));
    } catch (const std::system_error& e) {
        return sysFailure("pthread_create", e.code().value() > 0 ? e.code().value() : EAGAIN);
    }
    return SysResult{0, 0, "pthread_create"};
}

}  // namespace binderhost
