// IZvChipSrvTovra end to end: a client in this process, the service in another, every method
// and the version and hash queries through waitForService and asInterface.
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

#include "Samples.h"
#include "ServiceName.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::sp;
using android::String16;
using android::binder::Status;
using vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// Each test gets a service process of its own and a proxy looked up by name. A failed ASSERT in
// SetUp skips the test body but still runs TearDown, so the members may be null there.
class ChipServiceTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        // The temporary String8 lives until the end of this statement, long enough for its
        // characters to be copied into mName.
        mName = android::String8(IZvChipSrvTovra::instanceName(zvexample::kDefaultInstance))
                        .c_str();
        mService = ServiceProcess::start({"--dir", mDir.path(), "--name", mName},
                                         TRANSPORT_CHIP_SERVICE_PATH);
        ASSERT_TRUE(mService);
        // The service reports on its pipe only after addService has returned, so the lookup below
        // finds the name already registered.
        ASSERT_TRUE(mService->waitFor(kNotifyReady));
        mChip = android::waitForService<IZvChipSrvTovra>(String16(mName.c_str()));
        ASSERT_TRUE(mChip);
    }
    void TearDown() override {
        mChip.clear();
        // Null when the start failed or when a test has already let the process go. An exit status
        // of 0 also shows that the service's own transport shutdown returned OK.
        if (mService) {
            EXPECT_EQ(mService->stop(), 0);
        }
        TransportTest::TearDown();
    }

    std::string mName;
    std::unique_ptr<ServiceProcess> mService;
    sp<IZvChipSrvTovra> mChip;
};

TEST_F(ChipServiceTest, AsInterfaceBuildsAProxyForTheRemoteService) {
    sp<android::IBinder> binder = IZvChipSrvTovra::asBinder(mChip);
    ASSERT_TRUE(binder);
    // A binder living in this process would return itself here; null shows that the calls really
    // cross to the other process.
    EXPECT_EQ(binder->localBinder(), nullptr);
    EXPECT_EQ(binder->getInterfaceDescriptor(), IZvChipSrvTovra::descriptor);
}

TEST_F(ChipServiceTest, MethodsReturningAnIntAnswerTheServicesValues) {
    struct Case {
        const char* method;
        Status (IZvChipSrvTovra::*call)(int32_t*);
        int32_t expected;
    };
    const Case cases[] = {
            {"getTovraTestResult", &IZvChipSrvTovra::getTovraTestResult, 11},
            {"tovraTest", &IZvChipSrvTovra::tovraTest, 22},
            {"stopTovraTest", &IZvChipSrvTovra::stopTovraTest, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // No method answers -1, so a result that was never written fails the comparison.
        int32_t result = -1;
        EXPECT_TRUE(((*mChip).*c.call)(&result).isOk());
        EXPECT_EQ(result, c.expected);
    }
    for (bool on : {false, true}) {
        int32_t result = -1;
        EXPECT_TRUE(mChip->sendBTStatus(on, &result).isOk());
        EXPECT_EQ(result, on ? 101 : 100);
    }
}

TEST_F(ChipServiceTest, StringResultCrossesAsUtf16) {
    std::string result;
    EXPECT_TRUE(mChip->tovraTestAsyn(&result).isOk());
    EXPECT_EQ(result, "asyn: gr\xc3\xbc\xc3\x9f");
}

TEST_F(ChipServiceTest, ServiceSpecificErrorArrivesAsSent) {
    int32_t result = -1;
    const Status status = mChip->test(&result);
    EXPECT_EQ(status.exceptionCode(), Status::EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.serviceSpecificErrorCode(), 42);
    EXPECT_EQ(std::string(status.exceptionMessage().c_str()), "busy");
    // The service returns its error without setting a result, and the caller's value must stay as
    // it was.
    EXPECT_EQ(result, -1);
}

TEST_F(ChipServiceTest, ParcelableArgumentsAndResultsCrossBothWays) {
    const MsgPayload sample = zvtest::sampleMsgPayload();
    int32_t result = 0;
    EXPECT_TRUE(mChip->setCommReq(sample, &result).isOk());
    // One number covers two fields: an intValue1 of 7 with three bytes would give 7003.
    EXPECT_EQ(result, sample.intValue1 * 1000 + static_cast<int32_t>(sample.byteArray.size()));

    MsgPayload fetched;
    EXPECT_TRUE(mChip->getCommReq(9, &fetched).isOk());
    EXPECT_EQ(fetched.intValue1, 9);
    EXPECT_EQ(fetched.intValue2, -9);
    EXPECT_EQ(fetched.intArray, (std::vector<int32_t>{9, 10}));
    EXPECT_EQ(fetched.stringValue, String16("selector 9"));
    // The empty second string must arrive as an element, not be dropped.
    EXPECT_EQ(fetched.stringArray, (std::vector<String16>{String16("x"), String16()}));
    EXPECT_EQ(fetched.byteArray, (std::vector<uint8_t>{1, 2, 3}));

    MsgPayload exchanged;
    EXPECT_TRUE(mChip->tovraMsgExchange(sample, &exchanged).isOk());
    // The service sends the request back with intValue1 raised by one, so comparing whole payloads
    // checks both directions at once.
    MsgPayload expected = sample;
    expected.intValue1 += 1;
    EXPECT_EQ(exchanged, expected);
}

TEST_F(ChipServiceTest, VersionAndHashAreTheServices) {
    EXPECT_EQ(mChip->getInterfaceVersion(), 2);
    EXPECT_EQ(mChip->getInterfaceHash(), mChip->interfaceHash);
    // Two empty hashes would also pass the comparison above.
    EXPECT_FALSE(mChip->getInterfaceHash().empty());
}

TEST_F(ChipServiceTest, CallsFailWithDeadObjectOnceTheServiceIsKilled) {
    mService->kill();
    int32_t result = -1;
    const Status status = mChip->tovraTest(&result);
    EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.transactionError(), android::DEAD_OBJECT);
    // A killed process cannot exit with 0, so the pointer is emptied to keep TearDown from
    // expecting that.
    mService.reset();
}

}  // namespace
}  // namespace transport_test
