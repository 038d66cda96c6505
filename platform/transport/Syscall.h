// The one wrapper through which the transport makes its system calls.
//
// sysCall("recvmsg", [&] { return ::recvmsg(...); }) runs the call again while it fails with
// EINTR, and returns the result together with the errno and the call's name, so that a failure
// can be reported as "recvmsg: Connection reset by peer" and mapped to a status_t in one place.
// close() is not wrapped: on Linux it must not be retried (UniqueFd closes once).
#pragma once

#include <cerrno>
#include <string>

#include <utils/Errors.h>

namespace binderhost {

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

// A failed result for a condition found by the transport itself (e.g. a short frame), reported
// through the same path as a system call's failure.
inline SysResult sysFailure(const char* name, int error) {
    return SysResult{-1, error, name};
}

}  // namespace binderhost
