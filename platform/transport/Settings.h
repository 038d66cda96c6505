// The transport's settings as the rest of the transport reads them (set through
// <binder/HostTransport.h>), and its counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <binder/HostTransport.h>

namespace binderhost {

size_t transactionLimit();
std::chrono::milliseconds frameDeadline();
size_t connectionCap();
mode_t socketMode();

struct Counters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> acceptRetries{0};
    std::atomic<uint64_t> transactions{0};
    std::atomic<uint64_t> reclaimed{0};
    std::atomic<uint64_t> backgroundFailures{0};
    // System calls, counted where they are made (Socket.cpp, the readiness waits).
    std::atomic<uint64_t> sends{0};
    std::atomic<uint64_t> receives{0};
    std::atomic<uint64_t> readinessWaits{0};
};
Counters& counters();
// Adds one to a counter; relaxed, as counters order nothing.
inline void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Whether a failure of the next readiness wait of `which` was asked for (for tests); asking
// takes the request.
bool takeInjectedFailure(android::host::BackgroundThread which);
void injectFailure(android::host::BackgroundThread which);

}  // namespace binderhost
