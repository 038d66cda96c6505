// What the stub puts on the wire when the implementation fails: the status header and not one
// byte more. A proxy ignores anything after a failed header, so only the reply bytes themselves
// show a result that was appended anyway.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

using ::android::OK;

// Failures an implementation returns, each with every field its header can carry.
std::vector<Status> failures() {
    return {
            Status::fromServiceSpecificError(42, "chip busy"),
            Status::fromServiceSpecificError(-1),
            Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not calibrated"),
            Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION),
            Status::fromExceptionCode(Status::EX_SECURITY, "denied"),
            Status::fromExceptionCode(Status::EX_NULL_POINTER),
    };
}

TEST(StubErrorReply, AFailedStatusEndsTheReplyForEveryMethod) {
    auto service = sp<RecordingService>::make();
    // The implementation fills its out-parameter before failing, so an appended result would
    // carry real bytes.
    service->setsResults = true;
    for (const Status& failure : failures()) {
        const Bytes header =
                bytesWritten([&](Parcel& p) { ASSERT_EQ(failure.writeToParcel(&p), OK); });
        ASSERT_FALSE(header.empty());
        service->answer = failure;
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + " answering " + failure.toString8().c_str());
            service->calls.clear();
            Parcel request;
            writeRequest(m, request);
            Parcel reply;
            EXPECT_EQ(service->transact(m.code, request, &reply, 0), OK);
            EXPECT_EQ(service->calls, std::vector<std::string>{m.loggedCall});
            EXPECT_EQ(bytesOf(reply), header) << "the reply must end right after its header";
        }
    }
}

// A failed transaction status is not written at all: the stub returns its status_t and the reply
// stays empty.
TEST(StubErrorReply, ATransactionFailureStatusLeavesTheReplyEmpty) {
    auto service = sp<RecordingService>::make();
    service->setsResults = true;
    for (status_t err : {::android::FAILED_TRANSACTION, ::android::NO_MEMORY}) {
        service->answer = Status::fromStatusT(err);
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + " answering " + std::to_string(err));
            Parcel request;
            writeRequest(m, request);
            Parcel reply;
            EXPECT_EQ(service->transact(m.code, request, &reply, 0), err);
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
}

}  // namespace
}  // namespace zvtest
