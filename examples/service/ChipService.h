// ChipService: the reference implementation of IZvChipSrvTovra.
//
// It models a chip with a self-test and a message mailbox, enough to show every call path:
// results, strings, parcelables, and service-specific errors. Binder threads call it
// concurrently, so its state sits behind one mutex.
#pragma once

#include <mutex>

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

  private:
    std::mutex mLock;
    bool mTestRunning = false;
    int32_t mTestsRun = 0;
    bool mBluetoothOn = false;
    bool mHasRequest = false;
    MsgPayload mLastRequest;
};

}  // namespace zvexample
