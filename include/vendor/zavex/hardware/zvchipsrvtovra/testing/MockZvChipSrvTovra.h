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
// A client's death handling is tested by killing the loopback binder it holds
// (android::killLoopbackBinder, <binder/LoopbackBinder.h>): every later call through it fails
// with DEAD_OBJECT, and each recipient linked to it has binderDied run once, on another thread,
// before the kill returns. For a client that looks its service up again when it dies:
//
//   class ChipClient : public android::IBinder::DeathRecipient {
//     public:
//       explicit ChipClient(std::function<android::sp<android::IBinder>()> lookup)
//           : mLookup(std::move(lookup)) {}
//       void connect() {
//           const android::sp<android::IBinder> binder = mLookup();
//           if (binder && binder->linkToDeath(this) != android::OK) return;
//           std::lock_guard<std::mutex> lock(mLock);
//           mChip = IZvChipSrvTovra::asInterface(binder);
//       }
//       android::sp<IZvChipSrvTovra> chip() {
//           std::lock_guard<std::mutex> lock(mLock);
//           return mChip;
//       }
//       void binderDied(const android::wp<android::IBinder>&) override { connect(); }
//
//     private:
//       const std::function<android::sp<android::IBinder>()> mLookup;
//       std::mutex mLock;
//       android::sp<IZvChipSrvTovra> mChip;
//   };
//
//   TEST(ChipClient, LooksTheServiceUpAgainWhenItDies) {
//       auto mock = android::sp<MockZvChipSrvTovra>::make();
//       std::vector<android::sp<android::IBinder>> served;  // each lookup's binder
//       auto client = android::sp<ChipClient>::make([&] {
//           served.push_back(android::makeLoopbackBinder(mock));
//           return served.back();
//       });
//       client->connect();
//       ASSERT_EQ(android::killLoopbackBinder(served[0]), android::OK);
//       EXPECT_EQ(served.size(), 2u);  // binderDied has run and looked the service up again
//       EXPECT_CALL(*mock, test(testing::_)).WillOnce(testing::Return(Status::ok()));
//       int32_t result = 0;
//       EXPECT_TRUE(client->chip()->test(&result).isOk());
//   }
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
