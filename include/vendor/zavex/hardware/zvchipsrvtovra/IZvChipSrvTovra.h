// IZvChipSrvTovra: the chip service's interface, version 2.
//
// A client gets one from asInterface(binder): the service object itself when the binder is a
// local stub in this process, otherwise a new BpZvChipSrvTovra proxy. A service derives from
// BnZvChipSrvTovra. Every method returns its outcome as a Status and its result through the
// out-parameter, which must point to a live object; on a failed call the out-parameter is left
// as it was (or as a failed read left it, when the reply's result could not be read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

class IZvChipSrvTovra : public ::android::IInterface {
  public:
    // "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra": the interface token of every
    // request, and the key of the local lookup. Constant from library load to unload.
    static const ::android::String16 descriptor;

    // The service name of an instance of this interface, as services register and clients look
    // it up: "<descriptor>/<instance>" for a bare instance (instanceName("default")), and a name
    // that holds a '/' taken whole, as a full service name. Not checked here: the service
    // manager refuses a name it cannot use.
    static ::android::String16 instanceName(std::string_view instance);

    // The process-wide fallback that proxies call when the remote answers UNKNOWN_TRANSACTION.
    // Unguarded: register once, before calling through proxies, and leave it registered.
    static ::android::sp<IZvChipSrvTovra> default_impl;

    IZvChipSrvTovra();
    ~IZvChipSrvTovra() override;

    // The service object behind `binder` when it is a local stub of this interface, else a new
    // proxy around it; null for a null binder. Never checks what the far side serves.
    static ::android::sp<IZvChipSrvTovra> asInterface(
            const ::android::sp<::android::IBinder>& binder);

    // Registers `impl` as the default implementation, replacing (and releasing) any earlier one.
    // False, with nothing changed, when `impl` is null.
    static bool setDefaultImpl(::android::sp<IZvChipSrvTovra> impl);
    // The registration slot itself: a later registration shows through the reference.
    static const ::android::sp<IZvChipSrvTovra>& getDefaultImpl();

    // Always `descriptor`, the same object for every instance.
    virtual const ::android::String16& getInterfaceDescriptor() const;

    virtual ::android::binder::Status getTovraTestResult(int32_t* result) = 0;
    virtual ::android::binder::Status tovraTest(int32_t* result) = 0;
    // Synchronous despite its name: returns once the reply has arrived.
    virtual ::android::binder::Status tovraTestAsyn(std::string* result) = 0;
    virtual ::android::binder::Status sendBTStatus(bool btStatus, int32_t* result) = 0;
    virtual ::android::binder::Status stopTovraTest(int32_t* result) = 0;
    virtual ::android::binder::Status test(int32_t* result) = 0;
    virtual ::android::binder::Status setCommReq(const MsgPayload& request, int32_t* result) = 0;
    virtual ::android::binder::Status getCommReq(int32_t selector, MsgPayload* response) = 0;
    virtual ::android::binder::Status tovraMsgExchange(const MsgPayload& request,
                                                       MsgPayload* response) = 0;

    // The version and hash of the object's implementation: for a proxy the remote's (-1 and "-1"
    // when they cannot be fetched), for a stub its own.
    virtual int32_t getInterfaceVersion() = 0;
    virtual std::string getInterfaceHash() = 0;

    // The version and hash of this definition, carried by every object (proxies included).
    const int32_t interfaceVersion = 2;
    const std::string interfaceHash;
};

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
