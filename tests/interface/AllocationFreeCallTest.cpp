// Small calls through a proxy, the loopback binder and the stub make no heap allocation once the
// proxy is warm: the parcels keep their bytes inline, the token is checked in place, statuses
// without a message hold nothing on the heap, and the trace sections allocate nothing while no
// sink is installed. The loopback serves on the caller's thread, so one count covers both sides.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/LoopbackBinder.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

#include "../platform/AllocationProbe.h"

namespace {

using ::android::sp;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// Answers every method without touching the heap; sendBTStatus(false) fails with a
// service-specific error and test() with an exception, both without a message.
class Chip : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* r) override { return *r = 1, Status::ok(); }
    Status tovraTest(int32_t* r) override { return *r = 2, Status::ok(); }
    Status tovraTestAsyn(std::string* r) override { return *r = "started", Status::ok(); }
    Status sendBTStatus(bool on, int32_t* r) override {
        if (!on) return Status::fromServiceSpecificError(7);
        return *r = 4, Status::ok();
    }
    Status stopTovraTest(int32_t* r) override { return *r = 5, Status::ok(); }
    Status test(int32_t*) override { return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE); }
    Status setCommReq(const MsgPayload& p, int32_t* r) override {
        return *r = p.intValue1, Status::ok();
    }
    Status getCommReq(int32_t selector, MsgPayload* p) override {
        return p->intValue1 = selector, Status::ok();
    }
    Status tovraMsgExchange(const MsgPayload& in, MsgPayload* out) override {
        out->intValue2 = in.intValue1;
        return Status::ok();
    }
};

TEST(AllocationFreeCall, SmallCallsThroughTheLoopbackMakeNoHeapAllocation) {
    if (!platformtest::allocationProbeWorks()) {
        GTEST_SKIP() << "allocations cannot be counted under this sanitizer";
    }
    const sp<IZvChipSrvTovra> chip =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(sp<Chip>::make()));
    ASSERT_NE(chip, nullptr);
    MsgPayload request;
    request.intValue1 = 9;
    struct Case {
        const char* name;
        std::function<bool()> call;  // true when the call came back as expected
    };
    const std::vector<Case> cases = {
            {"tovraTest",
             [&] {
                 int32_t r = 0;
                 return chip->tovraTest(&r).isOk() && r == 2;
             }},
            {"getTovraTestResult",
             [&] {
                 int32_t r = 0;
                 return chip->getTovraTestResult(&r).isOk() && r == 1;
             }},
            {"tovraTestAsyn",
             [&] {
                 std::string r;
                 return chip->tovraTestAsyn(&r).isOk() && r == "started";
             }},
            {"sendBTStatus",
             [&] {
                 int32_t r = 0;
                 return chip->sendBTStatus(true, &r).isOk() && r == 4;
             }},
            {"sendBTStatus failing with a service-specific error",
             [&] {
                 int32_t r = 0;
                 return chip->sendBTStatus(false, &r).serviceSpecificErrorCode() == 7;
             }},
            {"test failing with an exception",
             [&] {
                 int32_t r = 0;
                 return chip->test(&r).exceptionCode() == Status::EX_ILLEGAL_STATE;
             }},
            {"stopTovraTest",
             [&] {
                 int32_t r = 0;
                 return chip->stopTovraTest(&r).isOk() && r == 5;
             }},
            {"setCommReq with a small payload",
             [&] {
                 int32_t r = 0;
                 return chip->setCommReq(request, &r).isOk() && r == 9;
             }},
            {"getCommReq of a small payload",
             [&] {
                 MsgPayload response;
                 return chip->getCommReq(3, &response).isOk() && response.intValue1 == 3;
             }},
            {"tovraMsgExchange of small payloads",
             [&] {
                 MsgPayload response;
                 return chip->tovraMsgExchange(request, &response).isOk() &&
                        response.intValue2 == 9;
             }},
            {"getInterfaceVersion", [&] { return chip->getInterfaceVersion() == 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.call());  // the first call may warm caches up
        bool ok = true;
        const size_t allocations = platformtest::allocationsDuring([&] {
            for (int i = 0; i < 100; ++i)
                ok = c.call() && ok;
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(allocations, 0u) << "over 100 calls";
    }
}

}  // namespace
