// BnZvChipSrvTovra: the server stub of IZvChipSrvTovra. A service derives from it and implements
// the nine service methods.
//
// onTransact checks the interface token, reads the arguments, calls the method and writes its
// Status and, when that is OK, its result. Out-parameters start at 0, "" or a default MsgPayload,
// so a method that sets nothing sends those. Transactions may arrive on several threads at once:
// the methods must be safe for concurrent calls (the stub takes no lock). Every stub is marked
// VINTF-stable while it is constructed.
#pragma once

#include <cstdint>
#include <string>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

class BnZvChipSrvTovra : public ::android::BnInterface<IZvChipSrvTovra> {
  public:
    // The transaction codes of the interface, shared by the proxy and the stub.
    static constexpr uint32_t TRANSACTION_getTovraTestResult =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 0;
    static constexpr uint32_t TRANSACTION_tovraTest =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 1;
    static constexpr uint32_t TRANSACTION_tovraTestAsyn =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 2;
    static constexpr uint32_t TRANSACTION_sendBTStatus =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 3;
    static constexpr uint32_t TRANSACTION_stopTovraTest =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 4;
    static constexpr uint32_t TRANSACTION_test = ::android::IBinder::FIRST_CALL_TRANSACTION + 5;
    static constexpr uint32_t TRANSACTION_setCommReq =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 6;
    static constexpr uint32_t TRANSACTION_getCommReq =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 7;
    static constexpr uint32_t TRANSACTION_tovraMsgExchange =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 8;
    static constexpr uint32_t TRANSACTION_getInterfaceVersion = 16777215;  // 0xFFFFFF
    static constexpr uint32_t TRANSACTION_getInterfaceHash = 16777214;     // 0xFFFFFE

    BnZvChipSrvTovra();
    ~BnZvChipSrvTovra() override;

    // This object's own version and hash. Overriding them changes local calls only: the version
    // and hash transactions always answer interfaceVersion and interfaceHash.
    int32_t getInterfaceVersion() override;
    std::string getInterfaceHash() override;

    // Serves one transaction. Codes other than the interface's go to BBinder::onTransact. An
    // UNEXPECTED_NULL outcome (a null MsgPayload argument, say) is answered with an
    // EX_NULL_POINTER status header alone.
    ::android::status_t onTransact(uint32_t code, const ::android::Parcel& data,
                                   ::android::Parcel* reply, uint32_t flags = 0) override;
};

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
