/*
 * Turns each step of a service call into an Outcome that carries an exit code, a machine-readable
 * status and a message. Input is checked first: a service name is expanded and validated, and a
 * request is measured by writing it to a scratch parcel. The lookup then yields a binder, and the
 * call goes either through the interface's proxy or through a hand-built transaction. Errors are
 * sorted by where they arose: service directory, lookup, transport, or an exception the service
 * returned. Printing comes last, and the printed Outcome also supplies the exit code. A single
 * Timeout deadline is shared by the steps run under it until it is restarted.
 */
#include "Call.h"

#include <cstdio>

#include <binder/HostTransport.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String8.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

namespace zvcall {
namespace {

using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::String16;
using ::android::binder::Status;

// What a failed transaction's status says about the call, for the message.
const char* meaningOf(status_t status) {
    switch (status) {
        case ::android::DEAD_OBJECT:
            return "the service died or closed the connection";
        case ::android::FAILED_TRANSACTION:
            return "the transaction could not be completed (a broken connection, or a garbled "
                   "reply)";
        case ::android::UNKNOWN_TRANSACTION:
            return "the service does not implement this transaction code";
        case ::android::TIMED_OUT:
            return "no reply in time";
        case ::android::BAD_TYPE:
            return "the service refused the interface token: it serves another interface";
        case ::android::PERMISSION_DENIED:
            return "the service refused this caller";
        case ::android::NOT_ENOUGH_DATA:
            return "the reply ends before its status header or result";
        case ::android::UNEXPECTED_NULL:
            return "the reply holds a null where the result cannot be null";
        case ::android::BAD_VALUE:
            return "the reply holds a value that cannot be read as the result";
        default:
            // Null tells transactionError to leave the explanation out, so its message ends with
            // the status name.
            return nullptr;
    }
}

void print(const Outcome& outcome, bool asJson) {
    if (asJson) {
        json object = {{"status", outcome.status}};
        // On success the key is present even when the value is null, so a method without a result
        // still shows one. On failure it appears only when something was obtained, such as the
        // rows decoded before a decoding error.
        if (outcome.exit == kExitOk || !outcome.result.is_null()) object["result"] = outcome.result;
        if (outcome.exit != kExitOk) {
            object["kind"] = outcome.kind;
            object["code"] = outcome.code;
            object["message"] = outcome.message;
        }
        object["exit"] = outcome.exit;
        std::printf("%s\n", dumpJson(object).c_str());
    } else if (outcome.exit == kExitOk) {
        // A string is printed raw, without JSON quotes or escapes, and a null result prints
        // nothing at all.
        if (outcome.result.is_string()) {
            std::printf("%s\n", outcome.result.get<std::string>().c_str());
        } else if (!outcome.result.is_null()) {
            std::printf("%s\n", dumpJson(outcome.result).c_str());
        }
    } else {
        std::fflush(stdout);  // what the command printed before comes first
        std::fprintf(stderr, "zvcall: %s\n", outcome.message.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

Outcome okOutcome(json result) {
    Outcome o;
    o.kind = "ok";
    o.status = "OK";
    o.result = std::move(result);
    return o;
}

Outcome usageError(std::string message) {
    Outcome o;
    o.exit = kExitUsage;
    o.kind = "usage";
    o.status = "BAD_VALUE";
    o.code = ::android::BAD_VALUE;
    o.message = std::move(message);
    return o;
}

// The status name is stored in the outcome before the message is built, because the suffix reads
// it back: "x is not registered" becomes "x is not registered (NAME_NOT_FOUND)".
Outcome statusError(int exit, const char* kind, status_t status, std::string message) {
    Outcome o;
    o.exit = exit;
    o.kind = kind;
    o.status = ::android::statusToString(status);
    o.code = status;
    o.message = std::move(message) + " (" + o.status + ")";
    return o;
}

Outcome directoryError(status_t status, const std::string& reason) {
    return statusError(kExitDirectory, "directory", status,
                       "the service directory " + ::android::host::serviceDirectory() +
                               " cannot be used: " + reason);
}

Outcome transactionError(status_t status, const std::string& what) {
    Outcome o;
    o.exit = kExitTransaction;
    o.kind = "transaction";
    o.status = ::android::statusToString(status);
    o.code = status;
    const char* meaning = meaningOf(status);
    o.message = what + ": the transaction failed with " + o.status +
                (meaning ? std::string(": ") + meaning : std::string());
    return o;
}

int report(const Outcome& outcome, bool asJson) {
    print(outcome, asJson);
    return outcome.exit;
}

Timeout::Timeout(double seconds) : mSeconds(seconds) {
    restart();
}

void Timeout::restart() {
    // Without a bound the deadline stays unset, which is why left() and expired() both test
    // bounded() before they use it.
    if (!bounded()) return;
    mUntil = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(mSeconds));
}

std::chrono::milliseconds Timeout::left() const {
    if (!bounded()) return std::chrono::milliseconds::max();
    // Rounding up keeps a remainder of 0.2 ms from becoming 0. Once the deadline has passed the
    // difference is zero or negative and the floor below turns it into 1 ms, so a caller can't
    // detect expiry from this value and has to ask expired().
    const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(mUntil - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

bool Timeout::expired() const {
    return bounded() && std::chrono::steady_clock::now() >= mUntil;
}

std::string Timeout::text() const {
    char text[32];
    // %g drops trailing zeros: 5.0 gives "5 s" and 2.5 gives "2.5 s".
    std::snprintf(text, sizeof text, "%g s", mSeconds);
    return text;
}

bool ranOut(status_t status, const Timeout& timeout) {
    // Both halves are needed: TIMED_OUT while time remains is an answer from elsewhere, and an
    // expired deadline with another status is a different failure.
    return status == ::android::TIMED_OUT && timeout.expired();
}

Outcome callTimeout(const Timeout& timeout, const std::string& what, const std::string& service) {
    return statusError(kExitTransaction, "timeout", ::android::TIMED_OUT,
                       what + ": no reply from " + service + " within " + timeout.text());
}

bool serviceName(const std::string& nameOrInstance, std::string* out, std::string* error) {
    const std::string name =
            ::android::String8(IZvChipSrvTovra::instanceName(nameOrInstance)).c_str();
    std::string why;
    // The empty input is tested first and skips the library check, so `why` is still empty and the
    // message falls back to "it is empty". On failure `out` is left untouched.
    if (nameOrInstance.empty() ||
        ::android::host::checkServiceName(String16(name.c_str()), &why) != OK) {
        *error = "-s: '" + nameOrInstance + "' is not a service name or instance" +
                 (name != nameOrInstance ? " (it would name '" + name + "')" : std::string()) +
                 ": " + (why.empty() ? "it is empty" : why);
        return false;
    }
    *out = name;
    return true;
}

bool lookup(const std::string& name, const Timeout& timeout, sp<::android::IBinder>* out,
            Outcome* failure) {
    std::string reason;
    // Checked ahead of the name, so that an unusable directory gets its own exit code instead of
    // looking like an unregistered service.
    const status_t dirStatus = ::android::host::checkServiceDirectory(&reason);
    if (dirStatus != OK) {
        *failure = directoryError(dirStatus, reason);
        return false;
    }
    const std::string where = " in " + ::android::host::serviceDirectory();
    // The remaining time is taken here, so whatever the directory check used up counts against the
    // same deadline.
    const status_t st = ::android::host::checkService(String16(name.c_str()), out, timeout.left());
    if (st == OK) return true;
    switch (st) {
        case ::android::TIMED_OUT:
            // Registered, but it did not greet as long as the command may wait: stopped or busy.
            *failure = statusError(kExitNoService, "timeout", st,
                                   "the lookup of " + name + " timed out after " + timeout.text() +
                                           ": " + name + where +
                                           " accepted a connection but did not greet");
            break;
        case ::android::NAME_NOT_FOUND:
            *failure =
                    statusError(kExitNoService, "lookup", st, name + " is not registered" + where);
            break;
        case ::android::PERMISSION_DENIED:
            *failure = statusError(
                    kExitNoService, "lookup", st,
                    name + where + " refused the connection, or another user serves it");
            break;
        default:
            *failure = statusError(kExitNoService, "lookup", st,
                                   name + where + " did not greet as a service");
            break;
    }
    return false;
}

bool checkRequestSize(const Method& method, const std::vector<json>& args, std::string* error) {
    Parcel data;
    status_t st = data.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    // Stops at the first failed write, or at the end of the shorter list. The token written before
    // the loop counts towards the size too.
    for (size_t i = 0; st == OK && i < method.args.size() && i < args.size(); ++i) {
        st = writeValue(method.args[i].type, args[i], &data);
    }
    const size_t limit = ::android::host::transactionSizeLimit();
    // A request exactly as large as the limit still fits.
    if (st == OK && data.dataSize() <= limit) return true;
    *error = std::string(method.name) + ": the request " +
             (st == OK ? "is " + std::to_string(data.dataSize()) + " bytes"
                       : "cannot be written (" + ::android::statusToString(st) + ")") +
             ", over the transaction limit of " + std::to_string(limit) + " bytes";
    return false;
}

namespace {

Outcome serviceError(const Method& method, const Status& status) {
    Outcome o;
    o.exit = kExitServiceError;
    o.kind = "service";
    o.status = Status::exceptionToString(status.exceptionCode());
    // For a service-specific error the code is the service's own number, also shown in the
    // message: code 7 reads "the service returned EX_SERVICE_SPECIFIC 7: ...". For other
    // exceptions it is the exception code, and the message shows only the name.
    const bool specific = status.exceptionCode() == Status::EX_SERVICE_SPECIFIC;
    o.code = specific ? status.serviceSpecificErrorCode() : status.exceptionCode();
    o.message = std::string(method.name) + ": the service returned " + o.status +
                (specific ? " " + std::to_string(o.code) : std::string()) + ": " +
                status.exceptionMessage().c_str();
    return o;
}

// A version or hash query, sent and read as the proxy would, but with every failure told.
Outcome callMeta(const sp<::android::IBinder>& binder, const Method& method) {
    Parcel data;
    Parcel reply;
    status_t st = data.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    if (st == OK) st = binder->transact(method.code, data, &reply, 0);
    if (st != OK) return transactionError(st, method.name);
    Status status;
    // The status header precedes the result in the reply, so it must be read first to leave the
    // parcel positioned at the result. A header that can't be read counts as a transaction
    // failure, while a readable one holding an exception is the service's answer.
    st = status.readFromParcel(reply);
    if (st != OK) return transactionError(st, method.name);
    if (!status.isOk()) return serviceError(method, status);
    json result;
    st = readValue(method.result.type, reply, &result);
    if (st != OK) return transactionError(st, method.name);
    return okOutcome(std::move(result));
}

}  // namespace

Outcome callMethod(const sp<::android::IBinder>& binder, const Method& method,
                   const std::vector<json>& args) {
    // A null invoke marks the version and hash queries, which take no arguments here.
    if (method.invoke == nullptr) return callMeta(binder, method);
    const sp<IZvChipSrvTovra> chip = IZvChipSrvTovra::asInterface(binder);
    json result;
    const Status status = method.invoke(*chip, args, &result);
    // The proxy reports transport failures through the same Status type as exceptions. This test
    // has to come before isOk(), which is false for both; otherwise a dead service would exit with
    // kExitServiceError instead of kExitTransaction.
    if (status.exceptionCode() == Status::EX_TRANSACTION_FAILED) {
        return transactionError(status.transactionError(), method.name);
    }
    if (!status.isOk()) return serviceError(method, status);
    return okOutcome(std::move(result));
}

}  // namespace zvcall
