#include "ChipService.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string_view>

#include <utils/String8.h>

using ::android::OK;
using ::android::status_t;
using ::android::String16;
using ::android::String8;
using ::android::binder::Status;

namespace zvexample {

namespace {

using Bn = BnZvChipSrvTovra;

// The methods' names, by transaction code - 1.
constexpr const char* kMethodNames[] = {
        "getTovraTestResult", "tovraTest",     "tovraTestAsyn",
        "sendBTStatus",       "stopTovraTest", "test",
        "setCommReq",         "getCommReq",    "tovraMsgExchange",
};
static_assert(Bn::TRANSACTION_getTovraTestResult == 1 && Bn::TRANSACTION_tovraMsgExchange == 9);

// A stored array or string longer than this is dumped as its first elements and its length, so
// that a 1 MiB byteArray does not make a dump of megabytes.
constexpr size_t kDumpElements = 16;
constexpr size_t kDumpUnits = 64;
// A dump reader that takes nothing for this long has stopped reading: the dump ends there rather
// than hold a binder thread.
constexpr std::chrono::seconds kDumpStall{5};

constexpr const char* kDumpHelp =
        "ChipService dump arguments:\n"
        "  (none)      state, results, stored request and calls served\n"
        "  --counters  calls served per method only\n"
        "  --help      this text\n";

// Blocks SIGPIPE in this thread while it lives and takes back a SIGPIPE that its writes raised,
// so that a dump reader that has gone fails the write (EPIPE) instead of killing the service.
class ScopedSigpipeBlock {
  public:
    ScopedSigpipeBlock() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        mWasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &mPipe, &mOld);
    }
    ~ScopedSigpipeBlock() {
        if (!mWasPending) {
            const timespec now{0, 0};
            while (sigtimedwait(&mPipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

  private:
    sigset_t mPipe;
    sigset_t mOld;
    bool mWasPending = false;
};

// Writes all of `text` to `fd`, a chunk that never blocks at a time once the descriptor is
// writable, each wait for it bounded by kDumpStall: TIMED_OUT when the reader stalls, -errno
// when a write fails.
status_t writeDumpText(int fd, std::string_view text) {
    const ScopedSigpipeBlock noSigpipe;
    while (!text.empty()) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled =
                poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDumpStall).count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return -errno;
        if (polled == 0) return ::android::TIMED_OUT;
        // Up to PIPE_BUF bytes go into a writable pipe without blocking.
        const ssize_t n = write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return OK;
}

// `s` in quotes; a long one as its first kDumpUnits units and its length.
std::string quoted(const String16& s) {
    if (s.size() <= kDumpUnits) return "\"" + String8(s).toStdString() + "\"";
    return "\"" + String8(String16(s.c_str(), kDumpUnits)).toStdString() + "...\" (" +
           std::to_string(s.size()) + " units)";
}

// `items` as "[a, b, ...] (N)", at most kDumpElements of them shown.
template <typename T, typename Format>
std::string describeList(const std::vector<T>& items, Format format) {
    std::string out = "[";
    const size_t shown = std::min(items.size(), kDumpElements);
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += format(items[i]);
    }
    if (shown < items.size()) out += ", ...";
    return out + "] (" + std::to_string(items.size()) + ")";
}

std::string describePayload(const MsgPayload& p) {
    std::string out;
    out += "  intValue1: " + std::to_string(p.intValue1) + "\n";
    out += "  intValue2: " + std::to_string(p.intValue2) + "\n";
    out += "  intArray: " + describeList(p.intArray, [](int32_t v) { return std::to_string(v); }) +
           "\n";
    out += "  stringValue: " + quoted(p.stringValue) + "\n";
    out += "  stringArray: " + describeList(p.stringArray, quoted) + "\n";
    out += "  byteArray: " +
           describeList(p.byteArray,
                        [](uint8_t b) {
                            char hex[3];
                            std::snprintf(hex, sizeof(hex), "%02x", b);
                            return std::string(hex);
                        }) +
           "\n";
    return out;
}

}  // namespace

void ChipService::countCall(uint32_t code) {
    mCalls[code - Bn::FIRST_CALL_TRANSACTION].fetch_add(1, std::memory_order_relaxed);
}

int32_t ChipService::testResultLocked() const {
    return mTestsRun > 0 ? 0b1111 : 0;
}

std::string ChipService::describeState() {
    std::lock_guard<std::mutex> lock(mLock);
    std::string out =
            "ChipService (IZvChipSrvTovra version " + std::to_string(getInterfaceVersion()) + ")\n";
    out += "state:\n";
    out += "  self-tests run: " + std::to_string(mTestsRun) + "\n";
    out += std::string("  self-test running: ") + (mTestRunning ? "yes" : "no") + "\n";
    out += std::string("  bluetooth: ") + (mBluetoothOn ? "on" : "off") + "\n";
    out += "results answered now:\n";
    out += "  getTovraTestResult: " + std::to_string(testResultLocked()) + "\n";
    out += "  tovraTest: " + std::to_string(mTestsRun + 1) + "\n";
    out += "  stopTovraTest: " +
           (mTestRunning ? std::to_string(mTestsRun)
                         : "service-specific error " + std::to_string(ERROR_NOT_RUNNING)) +
           "\n";
    out += "  test: " + std::to_string(kTestAnswer) + "\n";
    out += "stored request (setCommReq):\n";
    out += mHasRequest ? describePayload(mLastRequest) : "  none\n";
    return out;
}

std::string ChipService::describeCounters() const {
    std::string out = "calls served:\n";
    for (size_t i = 0; i < kMethods; ++i) {
        out += std::string("  ") + kMethodNames[i] + ": " +
               std::to_string(mCalls[i].load(std::memory_order_relaxed)) + "\n";
    }
    return out;
}

status_t ChipService::dump(int fd, const ::android::Vector<String16>& args) {
    bool countersOnly = false;
    for (const String16& arg : args) {
        const String8 word(arg);
        if (word == "--help") return writeDumpText(fd, kDumpHelp);
        if (word == "--counters") {
            countersOnly = true;
            continue;
        }
        const status_t err =
                writeDumpText(fd, "unknown argument '" + word.toStdString() + "'\n" + kDumpHelp);
        return err == OK ? ::android::BAD_VALUE : err;
    }
    return writeDumpText(fd, (countersOnly ? "" : describeState()) + describeCounters());
}

// Bit i of the result is set when self-test stage i passed; this chip passes all four once a
// test has run.
Status ChipService::getTovraTestResult(int32_t* result) {
    countCall(TRANSACTION_getTovraTestResult);
    std::lock_guard<std::mutex> lock(mLock);
    *result = testResultLocked();
    return Status::ok();
}

Status ChipService::tovraTest(int32_t* result) {
    countCall(TRANSACTION_tovraTest);
    std::lock_guard<std::mutex> lock(mLock);
    mTestRunning = true;
    *result = ++mTestsRun;
    return Status::ok();
}

Status ChipService::tovraTestAsyn(std::string* result) {
    countCall(TRANSACTION_tovraTestAsyn);
    std::lock_guard<std::mutex> lock(mLock);
    mTestRunning = true;
    ++mTestsRun;
    *result = "self-test " + std::to_string(mTestsRun) + " started";
    return Status::ok();
}

Status ChipService::sendBTStatus(bool btStatus, int32_t* result) {
    countCall(TRANSACTION_sendBTStatus);
    std::lock_guard<std::mutex> lock(mLock);
    *result = mBluetoothOn == btStatus ? 0 : 1;  // 1: the state changed
    mBluetoothOn = btStatus;
    return Status::ok();
}

Status ChipService::stopTovraTest(int32_t* result) {
    countCall(TRANSACTION_stopTovraTest);
    std::lock_guard<std::mutex> lock(mLock);
    if (!mTestRunning) {
        return Status::fromServiceSpecificError(ERROR_NOT_RUNNING, "no self-test is running");
    }
    mTestRunning = false;
    *result = mTestsRun;
    return Status::ok();
}

Status ChipService::test(int32_t* result) {
    countCall(TRANSACTION_test);
    *result = kTestAnswer;
    return Status::ok();
}

Status ChipService::setCommReq(const MsgPayload& request, int32_t* result) {
    countCall(TRANSACTION_setCommReq);
    std::lock_guard<std::mutex> lock(mLock);
    mLastRequest = request;
    mHasRequest = true;
    *result = static_cast<int32_t>(request.byteArray.size());
    return Status::ok();
}

Status ChipService::getCommReq(int32_t selector, MsgPayload* response) {
    countCall(TRANSACTION_getCommReq);
    std::lock_guard<std::mutex> lock(mLock);
    if (selector != 0) {
        return Status::fromServiceSpecificError(ERROR_BAD_SELECTOR, "only selector 0 exists");
    }
    if (!mHasRequest) return Status::fromServiceSpecificError(ERROR_NO_REQUEST, "no request yet");
    *response = mLastRequest;
    return Status::ok();
}

// Answers a message with its mirror image: values swapped and arrays reversed.
Status ChipService::tovraMsgExchange(const MsgPayload& request, MsgPayload* response) {
    countCall(TRANSACTION_tovraMsgExchange);
    response->intValue1 = request.intValue2;
    response->intValue2 = request.intValue1;
    response->intArray.assign(request.intArray.rbegin(), request.intArray.rend());
    response->stringValue = request.stringValue;
    response->stringArray.assign(request.stringArray.rbegin(), request.stringArray.rend());
    response->byteArray.assign(request.byteArray.rbegin(), request.byteArray.rend());
    return Status::ok();
}

}  // namespace zvexample
