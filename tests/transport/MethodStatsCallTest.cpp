// Per-method statistics of a real IZvChipSrvTovra stub served by this process, called through
// the transport: a known sequence of calls, failures of every class among them, gives exact
// counts per method and class, named after the interface's methods, in process and through the
// meta transaction alike; a reset starts them afresh, and off records nothing.
#include <binder/Status.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::OK;
using android::Parcel;
using android::sp;
using android::String16;
using android::binder::Status;
using android::host::MethodCallStats;
using android::host::ServiceMethodStats;
using vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

const char* const kName = "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/stats";

// Answers OK, but test() with a service-specific error and stopTovraTest() with an exception.
class FailingChip : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* r) override { return ok(r); }
    Status tovraTest(int32_t* r) override { return ok(r); }
    Status tovraTestAsyn(std::string*) override { return Status::ok(); }
    Status sendBTStatus(bool, int32_t* r) override { return ok(r); }
    Status stopTovraTest(int32_t*) override {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not running");
    }
    Status test(int32_t*) override { return Status::fromServiceSpecificError(7, "busy"); }
    Status setCommReq(const MsgPayload&, int32_t* r) override { return ok(r); }
    Status getCommReq(int32_t, MsgPayload*) override { return Status::ok(); }
    Status tovraMsgExchange(const MsgPayload& request, MsgPayload* response) override {
        *response = request;
        return Status::ok();
    }

  private:
    static Status ok(int32_t* r) {
        *r = 1;
        return Status::ok();
    }
};

struct Expected {
    uint32_t code;
    const char* method;
    uint64_t calls, transportErrors, exceptions, serviceSpecificErrors;
};

void expectRows(const ServiceMethodStats& table, const std::vector<Expected>& expected) {
    EXPECT_EQ(table.service, kName);
    EXPECT_TRUE(table.enabled);
    ASSERT_EQ(table.methods.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const MethodCallStats& row = table.methods[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.code);
        EXPECT_EQ(row.code, e.code);
        EXPECT_EQ(row.method, e.method);
        EXPECT_EQ(row.calls, e.calls);
        EXPECT_EQ(row.transportErrors, e.transportErrors);
        EXPECT_EQ(row.exceptions, e.exceptions);
        EXPECT_EQ(row.serviceSpecificErrors, e.serviceSpecificErrors);
        EXPECT_GT(row.max.count(), 0);
        EXPECT_LE(row.p50, row.p99);
        EXPECT_LE(row.p99, row.max);
    }
}

class MethodStatsCallTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        android::host::setMethodStatsEnabled(true);
        android::host::resetMethodStats();  // a service of an earlier test may have had the name
        android::ProcessState::self()->startThreadPool();
        ASSERT_EQ(android::defaultServiceManager()->addService(String16(kName),
                                                               sp<FailingChip>::make()),
                  OK);
        mBinder = lookup(kName);
        ASSERT_TRUE(mBinder);
        mChip = android::interface_cast<IZvChipSrvTovra>(mBinder);
        ASSERT_TRUE(mChip);
    }
    void TearDown() override {
        mChip.clear();
        mBinder.clear();
        android::host::setMethodStatsEnabled(true);
        TransportTest::TearDown();
    }

    // This service's table, read in process.
    static ServiceMethodStats local() {
        for (const ServiceMethodStats& s : android::host::methodStats()) {
            if (s.service == kName) return s;
        }
        ADD_FAILURE() << kName << " has no statistics";
        return ServiceMethodStats();
    }
    // A request by hand: `code`, the interface token unless `token` is false, then `words`.
    android::status_t raw(uint32_t code, bool token, std::vector<int32_t> words) {
        Parcel data, reply;
        if (token) {
            EXPECT_EQ(data.writeInterfaceToken(IZvChipSrvTovra::descriptor), OK);
        }
        for (int32_t w : words)
            EXPECT_EQ(data.writeInt32(w), OK);
        return mBinder->transact(code, data, &reply);
    }

    sp<android::IBinder> mBinder;
    sp<IZvChipSrvTovra> mChip;
};

TEST_F(MethodStatsCallTest, AKnownSequenceGivesExactCountsPerMethodAndClass) {
    int32_t result = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(mChip->tovraTest(&result).isOk());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(mChip->test(&result).exceptionCode(), Status::EX_SERVICE_SPECIFIC);
    EXPECT_EQ(mChip->stopTovraTest(&result).exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_EQ(mChip->getInterfaceVersion(), 2);
    EXPECT_EQ(mBinder->pingBinder(), OK);
    // Malformed requests, which the stub refuses: a wrong token, and arguments cut short, are
    // transport errors; a null parcelable is answered with EX_NULL_POINTER, an exception.
    EXPECT_EQ(raw(BnZvChipSrvTovra::TRANSACTION_tovraTest, false, {}), android::BAD_TYPE);
    EXPECT_NE(raw(BnZvChipSrvTovra::TRANSACTION_getCommReq, true, {}), OK);
    EXPECT_EQ(raw(BnZvChipSrvTovra::TRANSACTION_setCommReq, true, {0}), OK);
    // A code the service does not know gets no row of its own.
    EXPECT_EQ(raw(0x123456, true, {}), android::UNKNOWN_TRANSACTION);

    const std::vector<Expected> expected = {
            {0, "", 1, 1, 0, 0},
            {BnZvChipSrvTovra::TRANSACTION_tovraTest, "tovraTest", 4, 1, 0, 0},
            {BnZvChipSrvTovra::TRANSACTION_stopTovraTest, "stopTovraTest", 1, 0, 1, 0},
            {BnZvChipSrvTovra::TRANSACTION_test, "test", 2, 0, 0, 2},
            {BnZvChipSrvTovra::TRANSACTION_setCommReq, "setCommReq", 1, 0, 1, 0},
            {BnZvChipSrvTovra::TRANSACTION_getCommReq, "getCommReq", 1, 1, 0, 0},
            // The version query opens no trace section: the service does not learn its name.
            {BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion, "", 1, 0, 0, 0},
            {android::IBinder::PING_TRANSACTION, "pingBinder", 1, 0, 0, 0},
    };
    {
        SCOPED_TRACE("in process");
        expectRows(local(), expected);
    }
    ServiceMethodStats remote;
    ASSERT_EQ(android::host::remoteMethodStats(mBinder, &remote), OK);
    {
        SCOPED_TRACE("through the meta transaction, which is not counted itself");
        expectRows(remote, expected);
        expectRows(local(), expected);
    }

    ASSERT_EQ(android::host::remoteMethodStats(mBinder, &remote, true), OK);
    {
        SCOPED_TRACE("read, then reset");
        expectRows(remote, expected);
        EXPECT_TRUE(local().methods.empty());
    }
    EXPECT_TRUE(mChip->tovraTest(&result).isOk());
    expectRows(local(), {{BnZvChipSrvTovra::TRANSACTION_tovraTest, "tovraTest", 1, 0, 0, 0}});
    android::host::resetMethodStats();
    EXPECT_TRUE(local().methods.empty());
}

TEST_F(MethodStatsCallTest, OffRecordsNothingAndSaysSo) {
    android::host::setMethodStatsEnabled(false);
    EXPECT_FALSE(android::host::methodStatsEnabled());
    int32_t result = 0;
    EXPECT_TRUE(mChip->tovraTest(&result).isOk());
    ServiceMethodStats remote;
    ASSERT_EQ(android::host::remoteMethodStats(mBinder, &remote), OK);
    EXPECT_FALSE(remote.enabled);
    EXPECT_TRUE(remote.methods.empty());
    EXPECT_FALSE(local().enabled);
    EXPECT_TRUE(local().methods.empty());
}

TEST_F(MethodStatsCallTest, ALocalBinderDoesNotAnswerTheMetaTransaction) {
    ServiceMethodStats table;
    EXPECT_EQ(android::host::remoteMethodStats(sp<FailingChip>::make(), &table),
              android::UNKNOWN_TRANSACTION);
    EXPECT_EQ(android::host::remoteMethodStats(nullptr, &table), android::BAD_VALUE);
}

}  // namespace
}  // namespace transport_test
