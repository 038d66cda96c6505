// The installed test double, used as a client's unit test would: the same expectations hold
// whether the client is handed the mock itself or a proxy of it behind the loopback binder.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <binder/LoopbackBinder.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/testing/MockZvChipSrvTovra.h>

#include "Samples.h"

namespace {

using ::android::sp;
using ::android::binder::Status;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MockZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// A small client: runs the chip's self-test and says whether every stage passed.
class SelfTest {
  public:
    explicit SelfTest(sp<IZvChipSrvTovra> chip) : mChip(std::move(chip)) {}

    // "passed", "failed stages 0x..", or the status of the call that went wrong.
    std::string run() {
        // The number stored in run is not looked at; only the status decides whether to go on. A
        // failed call returns at once, so the result query is not made after a failed start. The
        // status text is copied into the returned std::string before the temporary holding it goes
        // away.
        int32_t run = 0;
        if (Status s = mChip->tovraTest(&run); !s.isOk()) return s.toString8().c_str();
        int32_t stages = 0;
        if (Status s = mChip->getTovraTestResult(&stages); !s.isOk()) return s.toString8().c_str();
        // The test counts as passed when the result equals 0b1111. Otherwise inverting and masking
        // leaves the low bits that are missing: 0b1011 gives 0b0100, printed as "failed stages 4".
        return stages == 0b1111 ? "passed" : "failed stages " + std::to_string(~stages & 0b1111);
    }

  private:
    sp<IZvChipSrvTovra> mChip;
};

// A test that fails only for the second value points at the proxy, stub or parcel path, since the
// mock and the expectations are the same for both.
enum class Reach { kDirectly, kThroughTheLoopbackBinder };

// Each test and parameter gets a new fixture and so a new mock, which keeps expectations from
// carrying over. mock must stay declared before chip, whose initializer uses it.
class MockZvChipSrvTovraTest : public ::testing::TestWithParam<Reach> {
  protected:
    sp<MockZvChipSrvTovra> mock = sp<MockZvChipSrvTovra>::make();
    // What the client under test is given.
    sp<IZvChipSrvTovra> chip =
            GetParam() == Reach::kDirectly
                    ? sp<IZvChipSrvTovra>(mock)
                    : IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(mock));
};

TEST_P(MockZvChipSrvTovraTest, DrivesAClientThroughResultsAndErrors) {
    ::testing::InSequence inOrder;
    // The sequence is what tells the two tovraTest expectations apart. Without it gmock tries the
    // newest match first, so the first run would already get the "chip busy" error.
    EXPECT_CALL(*mock, tovraTest(_)).WillOnce(DoAll(SetArgPointee<0>(1), Return(Status::ok())));
    EXPECT_CALL(*mock, getTovraTestResult(_))
            .WillOnce(DoAll(SetArgPointee<0>(0b1011), Return(Status::ok())));
    // The second run ends here, which is why getTovraTestResult is expected just once.
    EXPECT_CALL(*mock, tovraTest(_))
            .WillOnce(Return(Status::fromServiceSpecificError(3, "chip busy")));
    SelfTest client(chip);
    EXPECT_EQ(client.run(), "failed stages 4");
    EXPECT_EQ(client.run(), "Status(-8, EX_SERVICE_SPECIFIC): '3: chip busy'");
}

TEST_P(MockZvChipSrvTovraTest, SeesTheArgumentsAndAnswersWithResultsOfEveryType) {
    const MsgPayload sent = zvtest::sampleMsgPayload();
    MsgPayload answer = sent;
    answer.intValue1 = -1;
    // Arguments are matched by value, not by address, so the expectation also holds for a payload
    // rebuilt from a parcel.
    EXPECT_CALL(*mock, setCommReq(sent, _))
            .WillOnce(DoAll(SetArgPointee<1>(5), Return(Status::ok())));
    EXPECT_CALL(*mock, tovraMsgExchange(sent, _))
            .WillOnce(DoAll(SetArgPointee<1>(answer), Return(Status::ok())));
    EXPECT_CALL(*mock, sendBTStatus(true, _))
            .WillOnce(DoAll(SetArgPointee<1>(1), Return(Status::ok())));
    EXPECT_CALL(*mock, tovraTestAsyn(_))
            .WillOnce(DoAll(SetArgPointee<0>(std::string("started \xe2\x9c\x93")),
                            Return(Status::ok())));
    // No result is set here, so received must still hold the answer of the earlier
    // tovraMsgExchange when it is compared at the end.
    EXPECT_CALL(*mock, getCommReq(7, _))
            .WillOnce(Return(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "no 7")));

    // value is reused across calls; expecting 5 and then 1 shows that the later call wrote its own
    // result.
    int32_t value = 0;
    EXPECT_TRUE(chip->setCommReq(sent, &value).isOk());
    EXPECT_EQ(value, 5);
    MsgPayload received;
    EXPECT_TRUE(chip->tovraMsgExchange(sent, &received).isOk());
    EXPECT_EQ(received, answer);
    EXPECT_TRUE(chip->sendBTStatus(true, &value).isOk());
    EXPECT_EQ(value, 1);
    std::string text;
    EXPECT_TRUE(chip->tovraTestAsyn(&text).isOk());
    EXPECT_EQ(text, "started \xe2\x9c\x93");
    const Status failed = chip->getCommReq(7, &received);
    EXPECT_EQ(failed.exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(received, answer) << "a failed call leaves the result alone";
}

TEST_P(MockZvChipSrvTovraTest, MethodsWithoutExpectationsAnswerOkWithInitialResults) {
    // These expectations fix only the number of calls and give no action, so status and result
    // come from the mock's default behaviour.
    EXPECT_CALL(*mock, test(_)).Times(1);
    EXPECT_CALL(*mock, stopTovraTest(_)).Times(1);
    int32_t value = 0;
    EXPECT_TRUE(chip->test(&value).isOk());
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(chip->stopTovraTest(&value).isOk());
    EXPECT_EQ(chip->getInterfaceVersion(), mock->interfaceVersion);
}

INSTANTIATE_TEST_SUITE_P(Reach, MockZvChipSrvTovraTest,
                         ::testing::Values(Reach::kDirectly, Reach::kThroughTheLoopbackBinder),
                         [](const ::testing::TestParamInfo<Reach>& info) {
                             // These names end the full test names in place of the indexes 0 and
                             // 1. gtest needs them unique and made of letters, digits or
                             // underscores.
                             return info.param == Reach::kDirectly ? "Directly"
                                                                   : "ThroughTheLoopbackBinder";
                         });

}  // namespace
