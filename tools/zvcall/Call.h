// Finding the service and calling it: the outcome of a command, its exit code and how it is
// printed, the lookup, one method call, and the deadline that bounds them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Prints the outcome once for the whole process (a deadline that fires first wins): as text,
// the result on stdout or one line on stderr; as JSON, one object on stdout. Returns the exit
// code.
int report(const Outcome& outcome, bool asJson);

// The service name for -s: a bare instance ("default") is the interface's descriptor + "/" +
// instance; false, with the library's rule in `error`, for a name no service can have.
bool serviceName(const std::string& nameOrInstance, std::string* out, std::string* error);

class Deadline;
// Looks the service up; a registered service that does not greet in time is asked again until
// `deadline` ends the command (so it waits as long as the command may). On failure the outcome
// says why.
bool lookup(const std::string& name, Deadline* deadline, ::android::sp<::android::IBinder>* out,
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

// Bounds a command: once `seconds` pass, reports a timeout of the current phase and ends the
// process (a call in progress cannot be abandoned any other way). 0 seconds: no bound.
class Deadline {
  public:
    enum class Phase { kLookup, kCall };
    Deadline(double seconds, std::string service, bool asJson);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // `what`: in the lookup, what has been seen of the service so far (empty: nothing); in the
    // call, the call under way.
    void enter(Phase phase, std::string what);
    // Gives the next step the whole time again (replay bounds each transaction, not the file).
    void restart();

  private:
    void run();

    const double mSeconds;
    const std::string mService;
    const bool mJson;
    std::mutex mLock;  // guards the fields below; a leaf lock
    std::condition_variable mChanged;
    bool mDone = false;
    Phase mPhase = Phase::kLookup;
    std::string mWhat;
    std::chrono::steady_clock::time_point mUntil;
    std::thread mThread;  // last: started once the fields above are set
};

}  // namespace zvcall
