// Finding the service and calling it: the outcome of a command, its exit code and how it is
// printed, the lookup, one method call, and the timeout that bounds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <binder/HostTransport.h>
#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include "Methods.h"
#include "Values.h"

namespace zvcall {

// Exit codes, as --help and the README list them.
enum Exit : int {
    kExitOk = 0,
    kExitServiceError = 1,  // the service returned an exception or a service-specific error
    kExitUsage = 2,         // unknown method, bad argument, bad JSON
    kExitNoService = 3,     // no such service, or the lookup timed out
    kExitTransaction = 4,   // the transaction failed (DEAD_OBJECT, FAILED_TRANSACTION, ...)
    kExitDirectory = 5,     // the service directory cannot be used
};

struct Outcome {
    int exit = kExitOk;
    std::string kind;    // ok, service, transaction, usage, lookup, directory, timeout, ...
    std::string status;  // OK, EX_SERVICE_SPECIFIC, DEAD_OBJECT, NAME_NOT_FOUND, ...
    int64_t code = 0;    // the status_t, exception code, or service-specific code
    std::string message;
    json result;  // when OK
};

Outcome okOutcome(json result);
Outcome usageError(std::string message);
// The outcome of a status_t failure of `kind` with exit code `exit`; the message gets the
// status's name appended.
Outcome statusError(int exit, const char* kind, ::android::status_t status, std::string message);
// The service directory, unusable: exit 5 with the reason.
Outcome directoryError(::android::status_t status, const std::string& reason);

// Prints the outcome: as text, the result on stdout or one line on stderr; as JSON, one object
// on stdout. Returns the exit code.
int report(const Outcome& outcome, bool asJson);

// The service name for -s: a bare instance ("default") is the interface's descriptor + "/" +
// instance; false, with the library's rule in `error`, for a name no service can have.
bool serviceName(const std::string& nameOrInstance, std::string* out, std::string* error);

// The time a command may take (--timeout), from its start or its last restart(); 0 seconds: no
// bound.
class Timeout {
  public:
    explicit Timeout(double seconds);
    bool bounded() const { return mSeconds > 0; }
    // What is left of it: at least 1 ms while bounded, milliseconds::max() when unbounded.
    std::chrono::milliseconds left() const;
    // Bounded, and nothing is left.
    bool expired() const;
    // Gives the next step the whole time again (replay bounds each transaction, not the file).
    void restart();
    // "5 s".
    std::string text() const;

  private:
    const double mSeconds;
    std::chrono::steady_clock::time_point mUntil;
};

// Looks the service up: a registered service that does not greet is waited for as long as
// `timeout` leaves (stopped or busy, it is only slow). On failure the outcome says why; running
// out of time is exit 3.
bool lookup(const std::string& name, const Timeout& timeout, ::android::sp<::android::IBinder>* out,
            Outcome* failure);

// Whether the request of `method` with `args` fits the transaction limit; false with the sizes
// in `error` when it does not.
bool checkRequestSize(const Method& method, const std::vector<json>& args, std::string* error);

// Calls `method` with its arguments (already checked) and reads the reply: the service methods
// through the interface's proxy, the version and hash queries as they are.
Outcome callMethod(const ::android::sp<::android::IBinder>& binder, const Method& method,
                   const std::vector<json>& args);
// The outcome of a transaction that did not complete: "WHAT: the transaction failed with
// STATUS: what that status means".
Outcome transactionError(::android::status_t status, const std::string& what);

// Whether a call that returned `status` ran out of `timeout` (rather than its service answering
// TIMED_OUT itself).
bool ranOut(::android::status_t status, const Timeout& timeout);
// The outcome of a call that ran out of time, exit 4: "WHAT: no reply from SERVICE within 5 s".
Outcome callTimeout(const Timeout& timeout, const std::string& what, const std::string& service);

// Runs `call` with this thread's calls bounded by what `timeout` leaves; returns what it does.
template <typename Call>
auto boundedBy(const Timeout& timeout, Call&& call) {
    std::optional<::android::host::ScopedCallTimeout> guard;
    if (timeout.bounded()) guard.emplace(timeout.left());
    return call();
}

}  // namespace zvcall
