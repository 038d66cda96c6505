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
};
Counters& counters();

}  // namespace binderhost
