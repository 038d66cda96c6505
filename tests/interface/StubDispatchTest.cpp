// The stub driven with hand-built requests: token check, argument reads, trailing data, null
// parcelables, codes outside the interface, the version and hash queries, failing reply writes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Trace.h>

#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

using ::android::BAD_INDEX;
using ::android::BAD_TYPE;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_TRANSACTION;

// gtest builds a new fixture for each test, so the call log and the trace start empty. Within one
// test both keep growing, which is why loops that check the log per method clear it first, while
// tests that expect no call at all check once at the end.
class StubDispatch : public ::testing::Test {
  protected:
    // Calls the stub directly, without a proxy, so that requests can be malformed in ways a proxy
    // would not produce.
    status_t transact(uint32_t code, const Parcel& request, Parcel* reply) {
        return service->transact(code, request, reply, 0);
    }

    sp<RecordingService> service = sp<RecordingService>::make();
    ::android::binder::TraceRecorder recorder;
};

// Reads a status header; the reply must hold exactly that header.
Status headerOnly(const Parcel& reply) {
    // Reading the status moves the reply's read position past the header, so dataAvail then counts
    // just what follows it.
    Status status;
    EXPECT_EQ(status.readFromParcel(reply), OK);
    EXPECT_EQ(reply.dataAvail(), 0u) << "reply continues after its status header";
    return status;
}

TEST_F(StubDispatch, AWrongTokenIsRejectedBeforeAnythingHappens) {
    // Kept as a plain UTF-16 string so that one case can cut off the last unit. That token is a
    // true prefix of the right one, which a comparison that ignored the length would accept.
    const std::u16string full = IZvChipSrvTovra::descriptor.c_str();
    const struct {
        const char* what;
        std::function<void(Parcel&)> writeToken;
    } tokens[] = {
            {"another descriptor",
             [](Parcel& p) {
                 (void)p.writeInterfaceToken(String16(u"vendor.zavex.hardware.IOther"));
             }},
            {"the descriptor one unit shorter",
             [&](Parcel& p) {
                 (void)p.writeInterfaceToken(String16(full.substr(0, full.size() - 1)));
             }},
            {"a system-partition header",
             [](Parcel& p) {
                 (void)p.writeInt32(static_cast<int32_t>(0x80000000u));
                 (void)p.writeInt32(-1);
                 (void)p.writeInt32(0x53595354);  // 'SYST'
                 (void)p.writeString16(IZvChipSrvTovra::descriptor);
             }},
            {"no token at all", [](Parcel&) {}},
    };
    for (const auto& token : tokens) {
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + " with " + token.what);
            // Valid arguments follow each token, and the third case even carries the right
            // descriptor behind a different header value. The token is thus the one thing that can
            // cause the rejection.
            Parcel request;
            token.writeToken(request);
            (void)m.writeArguments(request);
            Parcel reply;
            EXPECT_EQ(transact(m.code, request, &reply), BAD_TYPE);
            // The rejection travels as the returned status_t alone; no status header is written
            // for it.
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
    EXPECT_TRUE(service->calls.empty());
    // The token is checked before the trace section opens, so a rejected request leaves no event
    // either.
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(StubDispatch, TrailingDataIsRejectedOnlyAfterArguments) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        // The service is shared by the loop; without this the log would still hold the call of an
        // earlier method.
        service->calls.clear();
        Parcel request;
        writeRequest(m, request);
        (void)request.writeInt32(0x7a7a7a7a);
        Parcel reply;
        // OK in both branches: leftover data is reported in the status header of the reply, not as
        // the status of the transaction.
        ASSERT_EQ(transact(m.code, request, &reply), OK);

        // Methods with arguments check that the request is used up before they run, and the unread
        // size of 4 is the one int32 added above. Methods without arguments have no such check, so
        // the same extra bytes go unnoticed and the call is served.
        if (m.hasArguments) {
            Status status = headerOnly(reply);
            EXPECT_EQ(status.exceptionCode(), Status::EX_BAD_PARCELABLE);
            EXPECT_STREQ(status.exceptionMessage().c_str(),
                         "Parcel data not fully consumed, unread size: 4");
            EXPECT_TRUE(service->calls.empty());
        } else {
            Status status;
            ASSERT_EQ(status.readFromParcel(reply), OK);
            EXPECT_TRUE(status.isOk()) << status;
            Outs outs;
            // Goes on from where reading the status stopped, so the header has to be read first.
            EXPECT_EQ(readResult(m, reply, outs), OK);
            EXPECT_EQ(outs, servedOuts(m));
            EXPECT_EQ(service->calls, std::vector<std::string>{m.loggedCall});
        }
    }
}

TEST_F(StubDispatch, ARequestThatEndsAfterTheTokenFailsWithTheReadStatus) {
    for (const Method& m : methods()) {
        // For a method without arguments a request that ends after the token is complete, not cut
        // short.
        if (!m.hasArguments) continue;
        SCOPED_TRACE(m.name);
        Parcel request;
        (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        Parcel reply;
        EXPECT_EQ(transact(m.code, request, &reply), NOT_ENOUGH_DATA);
        // A failed argument read is returned as a status_t with nothing written, unlike leftover
        // data, which gets a header.
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_TRUE(service->calls.empty());
}

// Cut at every length between the token and the full request: the method is never called, and
// the reply is empty unless the cut turned into the null-pointer answer.
TEST_F(StubDispatch, TruncatedArgumentsNeverReachTheMethod) {
    const size_t tokenSize = tokenBytes().size();
    for (const Method& m : methods()) {
        if (!m.hasArguments) continue;
        const Bytes full = bytesWritten([&](Parcel& p) { writeRequest(m, p); });
        // Starts with no argument bytes at all and stops one byte short of the full request,
        // because the full length would be a valid call.
        for (size_t cut = tokenSize; cut < full.size(); ++cut) {
            SCOPED_TRACE(std::string(m.name) + " cut at " + std::to_string(cut));
            Parcel request;
            ASSERT_EQ(request.setData(full.data(), cut), OK);
            Parcel reply;
            const status_t result = transact(m.code, request, &reply);
            // OK is accepted with a null-pointer header alone, since that is how the stub answers
            // a step that ends in UNEXPECTED_NULL. An OK with another header would mean that a cut
            // request was taken as complete.
            if (result == OK) {
                EXPECT_EQ(headerOnly(reply).exceptionCode(), Status::EX_NULL_POINTER);
            } else {
                EXPECT_EQ(reply.dataSize(), 0u);
            }
        }
    }
    // Checked once for the whole sweep: a single call at any cut of any method fails the test.
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(StubDispatch, ANullMsgPayloadIsAnsweredWithANullPointerHeaderAlone) {
    const Bytes nullPointerHeader = bytesWritten([](Parcel& p) {
        (void)Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(&p);
    });
    // These two codes take a MsgPayload argument, so the 0 written below is read as the marker of
    // a null parcelable.
    for (uint32_t code : {BnZvChipSrvTovra::TRANSACTION_setCommReq,
                          BnZvChipSrvTovra::TRANSACTION_tovraMsgExchange}) {
        SCOPED_TRACE(code);
        Parcel request;
        (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        (void)request.writeInt32(0);  // a null parcelable
        Parcel reply;
        (void)reply.writeInt32(0x11111111);  // replaced, not appended to
        // The caller sees a successful transaction; the error is carried in the header.
        EXPECT_EQ(transact(code, request, &reply), OK);
        EXPECT_EQ(bytesOf(reply), nullPointerHeader);
    }
    EXPECT_TRUE(service->calls.empty());
}

// Whichever step of a handler ends in UNEXPECTED_NULL, the reply is replaced by an
// EX_NULL_POINTER header alone, and onTransact returns what writing that header returned.
TEST_F(StubDispatch, EveryUnexpectedNullOutcomeBecomesANullPointerHeaderAlone) {
    const Bytes nullPointerHeader = bytesWritten([](Parcel& p) {
        (void)Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(&p);
    });
    // Room for that header, but not for the write that fails.
    const size_t room = nullPointerHeader.size();
    const Method& tovraTest = methods()[1];
    const Method& sendBTStatus = methods()[3];
    const Method& getCommReq = methods()[7];
    const Method& tovraMsgExchange = methods()[8];
    // The methods are picked by their position in the table, so a changed order has to stop the
    // test here and not run the cases against the wrong method.
    ASSERT_STREQ(tovraTest.name, "tovraTest");
    ASSERT_STREQ(sendBTStatus.name, "sendBTStatus");
    ASSERT_STREQ(getCommReq.name, "getCommReq");
    ASSERT_STREQ(tovraMsgExchange.name, "tovraMsgExchange");
    const auto nullPayloadRequest = [](Parcel& p) {
        (void)p.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        (void)p.writeInt32(0);
    };
    // In the first three cases a write fails with an injected UNEXPECTED_NULL, the reply is reset
    // and the null-pointer header, which fits exactly, takes its place, so transact returns OK. In
    // the last case the null argument leads to the same header, but with a limit of 0 that write
    // fails too, and its BAD_INDEX is what comes back.
    const struct {
        const char* what;
        const Method& method;
        std::function<void(Parcel&)> writeRequest;
        Status answer;
        size_t replyLimit;
        status_t limitError;
        status_t returned;
        Bytes replyAfter;
        bool called;
    } cases[] = {
            {"the status of trailing data cannot be written", sendBTStatus,
             [&](Parcel& p) {
                 writeRequest(sendBTStatus, p);
                 (void)p.writeInt32(1);
             },
             Status::ok(), room, UNEXPECTED_NULL, OK, nullPointerHeader, false},
            {"the method's status cannot be written", tovraTest,
             [&](Parcel& p) { writeRequest(tovraTest, p); },
             Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "longer than the room left"), room,
             UNEXPECTED_NULL, OK, nullPointerHeader, true},
            {"the result cannot be written", getCommReq,
             [&](Parcel& p) { writeRequest(getCommReq, p); }, Status::ok(), room, UNEXPECTED_NULL,
             OK, nullPointerHeader, true},
            {"a null MsgPayload, and no room for the null-pointer header", tovraMsgExchange,
             nullPayloadRequest, Status::ok(), 0, BAD_INDEX, BAD_INDEX, Bytes(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service->calls.clear();
        service->answer = c.answer;
        Parcel request;
        c.writeRequest(request);
        Parcel reply;
        // Set on this reply alone. It still holds when the stub replaces the content, which is why
        // the limit has to leave room for the replacement header.
        reply.setWriteLimit(c.replyLimit, c.limitError);
        EXPECT_EQ(transact(c.method.code, request, &reply), c.returned);
        EXPECT_EQ(bytesOf(reply), c.replyAfter);
        // Shows where the failure struck: leftover data and a null argument are found before the
        // method runs, a failing status or result write after it.
        EXPECT_EQ(service->calls, c.called ? std::vector<std::string>{c.method.loggedCall}
                                           : std::vector<std::string>{});
    }
}

TEST_F(StubDispatch, CodesOutsideTheInterfaceAreUnknownTransactions) {
    for (uint32_t code : {0u, 10u, 16777213u, 16777216u}) {
        SCOPED_TRACE(code);
        // The token is the right one, so nothing but the code can lead to the error.
        Parcel request;
        (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        Parcel reply;
        EXPECT_EQ(transact(code, request, &reply), UNKNOWN_TRANSACTION);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_TRUE(service->calls.empty());
    // No section is opened for a code that belongs to no method, even though the token was
    // accepted.
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(StubDispatch, VersionAndHashAreAnsweredWhateverTheToken) {
    const struct {
        const char* what;
        std::function<void(Parcel&)> writeToken;
    } tokens[] = {
            {"the descriptor",
             [](Parcel& p) { (void)p.writeInterfaceToken(IZvChipSrvTovra::descriptor); }},
            {"another descriptor",
             [](Parcel& p) { (void)p.writeInterfaceToken(String16(u"some.other.IFace")); }},
            {"no token", [](Parcel&) {}},
    };
    for (const auto& token : tokens) {
        SCOPED_TRACE(token.what);
        // Used for both queries, since neither answer depends on what the request holds.
        Parcel request;
        token.writeToken(request);

        Parcel versionReply;
        EXPECT_EQ(
                transact(BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion, request, &versionReply),
                OK);
        // The whole reply is compared: an OK header, then the version as an int32, and nothing
        // after it.
        EXPECT_EQ(bytesOf(versionReply), bytesWritten([](Parcel& p) {
                      writeOkHeader(p);
                      (void)p.writeInt32(2);
                  }));

        Parcel hashReply;
        EXPECT_EQ(transact(BnZvChipSrvTovra::TRANSACTION_getInterfaceHash, request, &hashReply),
                  OK);
        // The hash is written as UTF-16, so the expected bytes are built with the same conversion
        // and not from the plain characters.
        EXPECT_EQ(bytesOf(hashReply), bytesWritten([](Parcel& p) {
                      writeOkHeader(p);
                      (void)p.writeUtf8AsUtf16(std::string(ZV_DEFINITION_HASH));
                  }));
    }
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(StubDispatch, VersionAndHashAnswerOkWhateverTheirWritesReturn) {
    const Bytes okHeader = bytesWritten(writeOkHeader);
    // With a limit of 0 not even the header is written, and with the size of the header the value
    // is lost. The caller gets OK both times, so it learns of the failure just by reading a reply
    // that is too short.
    const struct {
        const char* what;
        uint32_t code;
        size_t replyLimit;
        Bytes replyAfter;  // as far as written
    } cases[] = {
            {"version, no room at all", BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion, 0, {}},
            {"version, no room for the value", BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion,
             okHeader.size(), okHeader},
            {"hash, no room at all", BnZvChipSrvTovra::TRANSACTION_getInterfaceHash, 0, {}},
            {"hash, no room for the value", BnZvChipSrvTovra::TRANSACTION_getInterfaceHash,
             okHeader.size(), okHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel request;
        (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        Parcel reply;
        reply.setWriteLimit(c.replyLimit, BAD_INDEX);
        EXPECT_EQ(transact(c.code, request, &reply), OK);
        EXPECT_EQ(bytesOf(reply), c.replyAfter);
    }
}

TEST_F(StubDispatch, FailingReplyWritesAreReturned) {
    // Picked for their results: one returns an int32, the other a MsgPayload, whose write can fail
    // halfway.
    const Method& tovraTest = methods()[1];
    const Method& getCommReq = methods()[7];
    ASSERT_STREQ(tovraTest.name, "tovraTest");
    ASSERT_STREQ(getCommReq.name, "getCommReq");
    const size_t okHeader = bytesWritten(writeOkHeader).size();
    // In the last case the limit is the header plus 8 bytes: the presence marker and the length
    // take 4 each, and the first write of the body fails. The length is filled in after the body,
    // so it is still 0.
    const struct {
        const char* what;
        const Method& method;
        Status answer;
        size_t replyLimit;
        Bytes replyAfter;  // what the failed write leaves
    } cases[] = {
            {"OK header", tovraTest, Status::ok(), 0, {}},
            {"exception header",
             tovraTest,
             Status::fromExceptionCode(Status::EX_SECURITY, "no"),
             0,
             {}},
            {"int32 result", tovraTest, Status::ok(), okHeader, bytesWritten(writeOkHeader)},
            {"MsgPayload result", getCommReq, Status::ok(), okHeader + 8,
             bytesWritten([](Parcel& p) {
                 writeOkHeader(p);
                 (void)p.writeInt32(1);  // present
                 (void)p.writeInt32(0);  // the body's length, never filled in
             })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service->calls.clear();
        service->answer = c.answer;
        Parcel request;
        writeRequest(c.method, request);
        Parcel reply;
        reply.setWriteLimit(c.replyLimit, BAD_INDEX);
        // BAD_INDEX is returned as it is. Unlike UNEXPECTED_NULL it does not make the stub replace
        // the reply, so the bytes written before the failure remain.
        EXPECT_EQ(transact(c.method.code, request, &reply), BAD_INDEX);
        // The method has run by the time its reply fails, so an error from transact does not mean
        // that the call had no effect.
        EXPECT_EQ(service->calls, std::vector<std::string>{c.method.loggedCall});
        EXPECT_EQ(bytesOf(reply), c.replyAfter);
    }
}

}  // namespace
}  // namespace zvtest
