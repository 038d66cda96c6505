// A proxy and a stub connected through the loopback binder: every call crosses a parcel boundary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/IInterface.h>
#include <binder/LoopbackBinder.h>

#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

class EndToEnd : public ::testing::Test {
  protected:
    // service is a member with an initializer, so it exists before SetUp runs. A fatal failure
    // here makes gtest skip the test body, so the tests can use client without checking it.
    void SetUp() override {
        client = IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(service));
        ASSERT_NE(client, nullptr);
        ASSERT_NE(client.get(), static_cast<IZvChipSrvTovra*>(service.get()));
    }

    sp<RecordingService> service = sp<RecordingService>::make();
    sp<IZvChipSrvTovra> client;
};

TEST_F(EndToEnd, EveryMethodDeliversItsArgumentsAndReturnsItsResult) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        // The log is emptied for each method, so the comparison below demands exactly one entry: a
        // call that is lost, delivered twice or given wrong arguments fails.
        service->calls.clear();
        // Fresh for each method, so a result left by the previous one cannot hide a missing write.
        Outs outs;
        Status status = m.call(*client, outs);
        EXPECT_TRUE(status.isOk()) << status;
        EXPECT_EQ(service->calls, std::vector<std::string>{m.loggedCall});
        EXPECT_EQ(outs, servedOuts(m));
    }
}

// The answers cover service-specific errors and plain exceptions, each with and without a message,
// and one negative code. Every answer is tried on every method.
TEST_F(EndToEnd, AFailingStatusComesBackAsSentWithoutAResult) {
    const Status answers[] = {
            Status::fromServiceSpecificError(42, "chip busy"),
            Status::fromServiceSpecificError(-1),
            Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not calibrated"),
            Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION),
    };
    for (const Status& answer : answers) {
        service->answer = answer;
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + " answering " + answer.toString8().c_str());
            service->calls.clear();
            Outs outs;
            EXPECT_EQ(m.call(*client, outs), answer);
            EXPECT_EQ(service->calls, std::vector<std::string>{m.loggedCall});
            // The service set its out-parameter, but a failing status carries no result.
            EXPECT_EQ(outs, Outs());
        }
    }
}

TEST_F(EndToEnd, AServiceThatSetsNothingSendsTheInitialValues) {
    // The service now returns OK without writing its out-parameters, so what the client receives
    // are the values they held before the service was called.
    service->setsResults = false;
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        Outs outs;
        EXPECT_TRUE(m.call(*client, outs).isOk());
        EXPECT_EQ(outs, initialOuts(m));
    }
}

TEST_F(EndToEnd, VersionAndHashAreTheStubs) {
    EXPECT_EQ(client->getInterfaceVersion(), 2);
    // Compared with the service's member and then with the build's constant, so the two cannot
    // drift apart together unnoticed.
    EXPECT_EQ(client->getInterfaceHash(), service->interfaceHash);
    EXPECT_EQ(client->getInterfaceHash(), ZV_DEFINITION_HASH);
}

// Overrides change what a local caller sees, never what the version and hash queries answer.
class RenumberedService : public RecordingService {
  public:
    int32_t getInterfaceVersion() override { return 99; }
    std::string getInterfaceHash() override { return "overridden"; }
};

TEST(EndToEndOverrides, QueriesAnswerTheMembersNotTheOverrides) {
    auto service = sp<RenumberedService>::make();
    sp<IZvChipSrvTovra> client =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(service));
    // A call on the service object is an ordinary virtual call and reaches the override. The same
    // question through client is answered with 2, from the stub's member.
    EXPECT_EQ(service->getInterfaceVersion(), 99);
    EXPECT_EQ(service->getInterfaceHash(), "overridden");
    EXPECT_EQ(client->getInterfaceVersion(), 2);
    EXPECT_EQ(client->getInterfaceHash(), ZV_DEFINITION_HASH);
}

}  // namespace
}  // namespace zvtest
