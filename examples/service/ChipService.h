// ChipService: the reference implementation of IZvChipSrvTovra.
//
// It models a chip with a self-test and a message mailbox, enough to show every call path:
// results, strings, parcelables, and service-specific errors. Binder threads call it
// concurrently, so its state sits behind one mutex; its call counters are atomics of their own.
//
// It answers dump (dumpsys on a device) with its state, the results it answers with now, the
// request it stores and the calls it has served; `--help` lists the arguments it takes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

namespace zvexample {

using ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

class ChipService : public BnZvChipSrvTovra {
  public:
    // Service-specific error codes of this service.
    enum Error : int32_t {
        ERROR_NO_REQUEST = 1,    // getCommReq before any setCommReq
        ERROR_BAD_SELECTOR = 2,  // getCommReq with a selector other than 0
        ERROR_NOT_RUNNING = 3,   // stopTovraTest with no test running
    };

    ::android::binder::Status getTovraTestResult(int32_t* result) override;
    ::android::binder::Status tovraTest(int32_t* result) override;
    ::android::binder::Status tovraTestAsyn(std::string* result) override;
    ::android::binder::Status sendBTStatus(bool btStatus, int32_t* result) override;
    ::android::binder::Status stopTovraTest(int32_t* result) override;
    ::android::binder::Status test(int32_t* result) override;
    ::android::binder::Status setCommReq(const MsgPayload& request, int32_t* result) override;
    ::android::binder::Status getCommReq(int32_t selector, MsgPayload* response) override;
    ::android::binder::Status tovraMsgExchange(const MsgPayload& request,
                                               MsgPayload* response) override;

    // Writes the dump text into `fd`. Arguments: none (everything), --counters (the calls served
    // only), --help (the arguments). An unknown argument is named, with the help: BAD_VALUE. A
    // reader that stops taking the text ends the dump (TIMED_OUT, or -EPIPE when it has gone).
    ::android::status_t dump(int fd, const ::android::Vector<::android::String16>& args) override;

    // What test() answers.
    static constexpr int32_t kTestAnswer = 42;

  private:
    // The nine methods' transaction codes are 1 to 9.
    static constexpr size_t kMethods = 9;
    void countCall(uint32_t code);
    std::string describeState();
    std::string describeCounters() const;
    // getTovraTestResult's answer; mLock held.
    int32_t testResultLocked() const;

    std::array<std::atomic<uint64_t>, kMethods> mCalls{};
    std::mutex mLock;
    bool mTestRunning = false;
    int32_t mTestsRun = 0;
    bool mBluetoothOn = false;
    bool mHasRequest = false;
    MsgPayload mLastRequest;
};

}  // namespace zvexample
