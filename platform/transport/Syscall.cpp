#include "Syscall.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace binderhost {

android::status_t SysResult::status() const {
    switch (error) {
        case 0:
            return android::OK;
        case EPIPE:
        case ECONNRESET:
        case ECONNREFUSED:
        case ENOTCONN:
            return android::DEAD_OBJECT;
        case EAGAIN:
            return android::WOULD_BLOCK;
        case ENOMEM:
        case ENOBUFS:
            return android::NO_MEMORY;
        case EACCES:
        case EPERM:
            return android::PERMISSION_DENIED;
        case ETIMEDOUT:
            return android::TIMED_OUT;
        default:
            return -error;
    }
}

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
    const Deadline now = Clock::now();
    if (timeout.count() <= 0) return now;
    // Compared in the clock's own unit, so that the sum cannot overflow.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now) <= timeout) {
        return Deadline::max();
    }
    return now + timeout;
}

int timeoutUntil(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    const auto now = Clock::now();
    if (deadline <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::string SysResult::message() const {
    std::string text = call;
    text += ": ";
    // strerror_r, not strerror: messages are made on any thread. This is the GNU form, which
    // returns the text (in `buffer` or a static string).
    char buffer[128];
    text += ::strerror_r(error, buffer, sizeof(buffer));
    return text;
}

}  // namespace binderhost
