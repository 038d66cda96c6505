// BpZvChipSrvTovra: the client proxy of IZvChipSrvTovra.
//
// Each service method is one synchronous transaction (flags 0) on the remote binder: request =
// interface token + arguments, reply = status header + result (only when the status is OK).
// When the remote answers UNKNOWN_TRANSACTION and a default implementation is registered, the
// call is handed to it with the caller's own arguments. Any number of threads may call one proxy.
//
// getInterfaceVersion and getInterfaceHash ask the remote once and answer from a cache after a
// successful fetch; a failed fetch answers -1 / "-1" and is retried at the next call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Status.h>
#include <utils/StrongPointer.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

class BpZvChipSrvTovra : public ::android::BpInterface<IZvChipSrvTovra> {
  public:
    // Keeps a strong reference to `remote`, which must not be null, for the proxy's life.
    explicit BpZvChipSrvTovra(const ::android::sp<::android::IBinder>& remote);
    ~BpZvChipSrvTovra() override;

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

    // Lock-free; two threads on a fresh proxy may both ask the remote.
    int32_t getInterfaceVersion() override;
    // Serialised by a lock held across the remote exchange: one fetch per proxy at a time.
    std::string getInterfaceHash() override;

  private:
    std::atomic<int32_t> cachedVersion{-1};  // -1: not fetched
    std::string cachedHash{"-1"};            // "-1": not fetched; guarded by cachedHashMutex
    std::mutex cachedHashMutex;
};

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
