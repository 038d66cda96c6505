// MockZvChipSrvTovra: a GoogleMock test double of IZvChipSrvTovra, for the unit tests of clients.
//
// It is a service (it derives from BnZvChipSrvTovra), so a test can use it two ways:
//   - directly, as the IZvChipSrvTovra a client under test is given: calls reach the mock as
//     they are, with no parcel in between;
//   - behind the loopback binder, IZvChipSrvTovra::asInterface(android::makeLoopbackBinder(mock)):
//     the client then holds a real proxy and every call crosses a parcel boundary, so the test
//     also covers what the client sends and how it handles what comes back.
// Create it with android::sp<MockZvChipSrvTovra>::make() (it is reference-counted). A call with no
// expectation returns Status() (OK) and leaves the out-parameter as the caller or the stub set it
// (0, "", an empty MsgPayload). Behind the loopback binder, methods run on the calling thread.
//
// Linked through the CMake target zvchipsrvtovra::testing (which brings GoogleMock).
#pragma once

#include <cstdint>
#include <string>

#include <gmock/gmock.h>

#include <binder/Status.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {
class MockZvChipSrvTovra : public BnZvChipSrvTovra {
  public:
    MOCK_METHOD(::android::binder::Status, getTovraTestResult, (int32_t * result), (override));
    MOCK_METHOD(::android::binder::Status, tovraTest, (int32_t * result), (override));
    MOCK_METHOD(::android::binder::Status, tovraTestAsyn, (std::string * result), (override));
    MOCK_METHOD(::android::binder::Status, sendBTStatus, (bool btStatus, int32_t* result),
                (override));
    MOCK_METHOD(::android::binder::Status, stopTovraTest, (int32_t * result), (override));
    MOCK_METHOD(::android::binder::Status, test, (int32_t * result), (override));
    MOCK_METHOD(::android::binder::Status, setCommReq, (const MsgPayload& request, int32_t* result),
                (override));
    MOCK_METHOD(::android::binder::Status, getCommReq, (int32_t selector, MsgPayload* response),
                (override));
    MOCK_METHOD(::android::binder::Status, tovraMsgExchange,
                (const MsgPayload& request, MsgPayload* response), (override));
};

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
