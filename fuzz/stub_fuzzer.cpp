// The stub's dispatch on arbitrary requests. The first byte picks the transaction code (one of
// the interface's eleven, a platform code, or codes the stub does not know); bit 0 of the second
// byte puts a valid interface token in front of the rest, so that most inputs get past the token
// check, and bit 1 makes the call one-way. The rest is the request. A service whose methods
// answer from their arguments stands behind the stub; the reply's status header is read back.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/StrongPointer.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

namespace {

using android::IBinder;
using android::Parcel;
using android::binder::Status;
using vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

class Service : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* result) override { return set(result, 1); }
    Status tovraTest(int32_t* result) override { return set(result, 2); }
    Status tovraTestAsyn(std::string* result) override {
        *result = "done \xf0\x9f\x98\x80";
        return Status::ok();
    }
    Status sendBTStatus(bool on, int32_t* result) override {
        return on ? set(result, 1) : Status::fromServiceSpecificError(3, "bluetooth off");
    }
    Status stopTovraTest(int32_t* result) override { return set(result, 0); }
    Status test(int32_t*) override { return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE); }
    Status setCommReq(const MsgPayload& request, int32_t* result) override {
        return set(result, request.intValue1);
    }
    Status getCommReq(int32_t selector, MsgPayload* response) override {
        response->intValue1 = selector;
        return Status::ok();
    }
    Status tovraMsgExchange(const MsgPayload& request, MsgPayload* response) override {
        *response = request;
        return Status::ok();
    }

  private:
    static Status set(int32_t* result, int32_t value) {
        *result = value;
        return Status::ok();
    }
};

const uint32_t kCodes[] = {
        1,
        2,
        3,
        4,
        5,
        6,
        7,
        8,
        9,
        BnZvChipSrvTovra::TRANSACTION_getInterfaceHash,
        BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion,
        IBinder::PING_TRANSACTION,
        IBinder::INTERFACE_TRANSACTION,
        0,
        10,
        IBinder::LAST_CALL_TRANSACTION - 2,
        0xffffffff,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const android::sp<Service> service = android::sp<Service>::make();
    std::vector<uint8_t> bytes;
    if (data[1] & 1) {
        Parcel token;
        (void)token.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        bytes.assign(token.data(), token.data() + token.dataSize());
    }
    bytes.insert(bytes.end(), data + 2, data + size);
    Parcel request;
    Parcel reply;
    if (request.setData(bytes.data(), bytes.size()) != android::OK) return 0;
    const uint32_t flags = (data[1] & 2) ? uint32_t{IBinder::FLAG_ONEWAY} : 0u;
    if (service->transact(kCodes[data[0] % std::size(kCodes)], request, &reply, flags) ==
        android::OK) {
        Status status;
        (void)status.readFromParcel(reply);
    }
    return 0;
}
