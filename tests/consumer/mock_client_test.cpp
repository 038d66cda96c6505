// A client's unit test written against the installed test double (the README shows it): the
// client under test is handed the mock behind the loopback binder, so every call it makes
// crosses a parcel boundary as it would to a real service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <binder/LoopbackBinder.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/testing/MockZvChipSrvTovra.h>

using ::android::sp;
using ::android::binder::Status;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MockZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// The code under test: sends a message and returns the reply's first value, or -1.
int32_t exchange(IZvChipSrvTovra& chip, int32_t value) {
    MsgPayload request, reply;
    request.intValue1 = value;
    return chip.tovraMsgExchange(request, &reply).isOk() ? reply.intValue1 : -1;
}

TEST(ExchangeTest, ReturnsTheReplyOrMinusOneOnAnError) {
    auto mock = sp<MockZvChipSrvTovra>::make();
    sp<IZvChipSrvTovra> chip = IZvChipSrvTovra::asInterface(android::makeLoopbackBinder(mock));
    MsgPayload reply;
    reply.intValue1 = 99;
    EXPECT_CALL(*mock, tovraMsgExchange(testing::Field(&MsgPayload::intValue1, 7), _))
            .WillOnce(DoAll(SetArgPointee<1>(reply), Return(Status::ok())))
            .WillOnce(Return(Status::fromServiceSpecificError(2, "busy")));
    EXPECT_EQ(exchange(*chip, 7), 99);
    EXPECT_EQ(exchange(*chip, 7), -1);
}
