#include "Call.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;

// Set by the first report: a command prints exactly one outcome.
std::atomic<bool> gReported{false};

std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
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

Outcome transactionError(status_t status, const std::string& what) {
    Outcome o;
    o.exit = kExitTransaction;
    o.kind = "transaction";
    o.status = ::android::statusToString(status);
    o.code = status;
    o.message = what;
    return o;
}

namespace {

void print(const Outcome& outcome, bool asJson) {
    if (asJson) {
        json object = {{"status", outcome.status}};
        if (outcome.exit == kExitOk || !outcome.result.is_null()) object["result"] = outcome.result;
        if (outcome.exit != kExitOk) {
            object["kind"] = outcome.kind;
            object["code"] = outcome.code;
            object["message"] = outcome.message;
        }
        object["exit"] = outcome.exit;
        std::printf("%s\n", dumpJson(object).c_str());
    } else if (outcome.exit == kExitOk) {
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

int report(const Outcome& outcome, bool asJson) {
    if (gReported.exchange(true)) {
        // The deadline has reported first and is ending the process.
        for (;;)
            ::pause();
    }
    print(outcome, asJson);
    return outcome.exit;
}

bool serviceName(const std::string& nameOrInstance, std::string* out, std::string* error) {
    const bool allowed = !nameOrInstance.empty() &&
                         std::all_of(nameOrInstance.begin(), nameOrInstance.end(),
                                     [](char c) {
                                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                                                c == '-' || c == '/';
                                     }) &&
                         std::count(nameOrInstance.begin(), nameOrInstance.end(), '/') <= 1;
    if (!allowed) {
        *error = "-s: '" + nameOrInstance +
                 "' is not a service name or instance (letters, digits, . _ -, and one / "
                 "between an interface and an instance)";
        return false;
    }
    *out = ::android::String8(IZvChipSrvTovra::instanceName(nameOrInstance)).c_str();
    return true;
}

bool lookup(const std::string& name, sp<::android::IBinder>* out, Outcome* failure) {
    std::string reason;
    const status_t dirStatus = ::android::host::checkServiceDirectory(&reason);
    if (dirStatus != OK) {
        failure->exit = kExitDirectory;
        failure->kind = "directory";
        failure->status = ::android::statusToString(dirStatus);
        failure->code = dirStatus;
        failure->message = "the service directory " + ::android::host::serviceDirectory() +
                           " cannot be used: " + reason;
        return false;
    }
    const status_t st = ::android::host::checkService(String16(name.c_str()), out);
    if (st == OK) return true;
    const std::string where = " in " + ::android::host::serviceDirectory();
    failure->exit = kExitNoService;
    failure->kind = "lookup";
    failure->status = ::android::statusToString(st);
    failure->code = st;
    switch (st) {
        case ::android::NAME_NOT_FOUND:
            failure->message = name + " is not registered" + where;
            break;
        case ::android::PERMISSION_DENIED:
            failure->message = name + where + " refused the connection (PERMISSION_DENIED)";
            break;
        case ::android::TIMED_OUT:
            failure->message = name + where + " did not greet in time (TIMED_OUT)";
            break;
        default:
            failure->message =
                    name + where + " did not greet as a service (" + failure->status + ")";
            break;
    }
    return false;
}

Outcome callMethod(const sp<::android::IBinder>& binder, const Method& method,
                   const std::vector<json>& args) {
    Parcel data;
    Parcel reply;
    data.markForBinder(binder);
    status_t st = data.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    for (size_t i = 0; st == OK && i < method.args.size(); ++i) {
        st = writeValue(method.args[i].type, args[i], &data);
    }
    if (st != OK) {
        return transactionError(st,
                                std::string(method.name) + ": the request could not be written");
    }
    st = binder->transact(method.code, data, &reply, 0);
    if (st != OK) {
        return transactionError(st, std::string(method.name) + ": the transaction failed with " +
                                            ::android::statusToString(st));
    }
    Status status;
    st = status.readFromParcel(reply);
    if (st != OK) {
        return transactionError(st, std::string(method.name) +
                                            ": the reply's status header is bad (" +
                                            ::android::statusToString(st) + ")");
    }
    if (!status.isOk()) {
        Outcome o;
        o.exit = kExitServiceError;
        o.kind = "service";
        o.status = Status::exceptionToString(status.exceptionCode());
        const bool specific = status.exceptionCode() == Status::EX_SERVICE_SPECIFIC;
        o.code = specific ? status.serviceSpecificErrorCode() : status.exceptionCode();
        o.message = std::string(method.name) + ": the service returned " + o.status +
                    (specific ? " " + std::to_string(o.code) : std::string()) + ": " +
                    status.exceptionMessage().c_str();
        return o;
    }
    json result;
    st = readValue(method.result.type, reply, &result);
    if (st != OK) {
        return transactionError(st, std::string(method.name) + ": the reply's " +
                                            method.result.name + " cannot be read (" +
                                            ::android::statusToString(st) + ")");
    }
    return okOutcome(std::move(result));
}

Deadline::Deadline(double seconds, std::string service, bool asJson)
    : mSeconds(seconds), mService(std::move(service)), mJson(asJson) {
    if (seconds <= 0) return;
    restart();
    mThread = std::thread([this] { run(); });
}

void Deadline::restart() {
    if (mSeconds <= 0) return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mUntil = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(mSeconds));
    }
    mChanged.notify_all();
}

Deadline::~Deadline() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mDone = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

void Deadline::enter(Phase phase, std::string what) {
    std::lock_guard<std::mutex> lock(mLock);
    mPhase = phase;
    mWhat = std::move(what);
}

void Deadline::run() {
    Outcome o;
    {
        std::unique_lock<std::mutex> lock(mLock);
        // Waits out the current deadline; a restart moves it on.
        while (!mDone && std::chrono::steady_clock::now() < mUntil) {
            mChanged.wait_until(lock, mUntil);
        }
        if (mDone) return;
        o.kind = "timeout";
        o.status = "TIMED_OUT";
        o.code = ::android::TIMED_OUT;
        if (mPhase == Phase::kLookup) {
            o.exit = kExitNoService;
            o.message = "the lookup of " + mService + " timed out after " + formatSeconds(mSeconds);
        } else {
            o.exit = kExitTransaction;
            o.message =
                    mWhat + ": no reply from " + mService + " within " + formatSeconds(mSeconds);
        }
    }
    if (gReported.exchange(true)) return;  // the command reported first and is finishing
    print(o, mJson);
    ::_exit(o.exit);
}

}  // namespace zvcall
