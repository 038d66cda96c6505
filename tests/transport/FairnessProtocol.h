// What the fairness tests and their client process (transport_fairness_client) agree on.
#pragma once

#include <cstdint>

namespace transport_test {

// How a client's lookup and call ended.
enum class Outcome : int32_t {
    kNotFound = 0,  // the lookup returned no binder
    kFound = 1,     // the lookup returned a binder (no call asked for)
    kCallOk = 2,    // ... and the echo call answered as it should
    kCallFailed = 3,
};

// Notifications from the client on its fd 3.
constexpr char kNotifyOutcome = 'D';  // then int32 Outcome, int32 milliseconds of the lookup
constexpr char kNotifyLinked = 'L';
constexpr char kNotifyDied = 'X';
constexpr char kNotifyCallOk = 'O';
constexpr char kNotifyCallFailed = 'C';

// Commands on a watching client's stdin (and kCommandQuit from TestProtocol.h).
constexpr char kCommandCall = 'c';

}  // namespace transport_test
