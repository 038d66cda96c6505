// The proxy against a scripted remote: what it sends, how it reads replies, and every way a call
// fails, including the fallback to the default implementation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DefaultImplTest.h"
#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

using ::android::BAD_TYPE;
using ::android::DEAD_OBJECT;
using ::android::FAILED_TRANSACTION;
using ::android::NO_MEMORY;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_ERROR;
using ::android::UNKNOWN_TRANSACTION;

// An OK reply carrying what a RecordingService sends for `m`.
Bytes servedReply(const Method& m) {
    return bytesWritten([&](Parcel& p) {
        writeOkHeader(p);
        (void)writeServedResult(m, p);
    });
}

// Answers each method's code with its served reply.
ScriptedRemote::Script servingScript() {
    // A code that matches no entry in methods() gets UNKNOWN_TRANSACTION, the status that sends a
    // proxy to the default implementation. A wrong code therefore shows up as a failed call
    // instead of as a reply meant for another method.
    return [](uint32_t code, const Parcel&, Parcel* reply) -> status_t {
        for (const Method& m : methods()) {
            if (m.code == code) {
                const Bytes bytes = servedReply(m);
                // The status of setData becomes the status of the transaction, so a reply that
                // cannot be filled fails the call instead of passing as an empty one.
                return reply->setData(bytes.data(), bytes.size());
            }
        }
        return UNKNOWN_TRANSACTION;
    };
}

// Both parts matter. The exception code alone says that the transaction failed, not why; the
// status_t behind it tells a dead remote from a short reply.
void expectFailedTransaction(const Status& status, status_t error) {
    EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED) << status;
    EXPECT_EQ(status.transactionError(), error) << status;
}

// The remote is declared before the proxy because members are initialized in that order and the
// proxy is built from the remote. Tests that need other replies replace the script on the same
// remote, and the proxy stays as it is.
class ProxyCall : public DefaultImplTest {
  protected:
    sp<ScriptedRemote> remote = sp<ScriptedRemote>::make(servingScript());
    sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);

    // Registers a recording default implementation and returns it.
    sp<RecordingService> registerDefault() {
        auto impl = sp<RecordingService>::make();
        // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(IZvChipSrvTovra::setDefaultImpl(impl));
        return impl;
    }
};

TEST_F(ProxyCall, EachMethodSendsOneMarkedRequestOfTokenAndArguments) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        // The remote logs calls across the whole loop; without clearing, the count below would
        // grow with each method.
        remote->clearCalls();
        Outs outs;
        EXPECT_TRUE(m.call(*proxy, outs).isOk());
        EXPECT_EQ(outs, servedOuts(m));

        const auto calls = remote->calls();
        // Fatal, because the lines below index calls[0] and would read past the end of an empty
        // vector.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, m.code);
        EXPECT_EQ(calls[0].flags, 0u);
        EXPECT_EQ(calls[0].markedFor, remote.get());
        // Compared byte for byte with a request built by the test support code, so an extra,
        // missing or reordered argument fails here even where a stub might still accept it.
        EXPECT_EQ(calls[0].request, bytesWritten([&](Parcel& p) { writeRequest(m, p); }));
    }
}

TEST_F(ProxyCall, AFailingRequestWriteMakesNoTransaction) {
    // Registered, and the injected error is UNKNOWN_TRANSACTION itself: only the transaction's
    // own status may lead to the fallback.
    auto fallback = registerDefault();
    const size_t tokenSize = tokenBytes().size();
    // Each limit is the number of bytes that still fit before writes start to fail. With 0 not
    // even the start of the token fits, 8 stops inside the token, tokenSize lets the whole token
    // through and fails the next write, and tokenSize + 12 stops further into the arguments.
    const struct {
        const char* what;
        size_t limit;
    } limits[] = {
            {"token", 0},
            {"token, half written", 8},
            {"first argument", tokenSize},
            {"inside the MsgPayload body", tokenSize + 12},
    };
    for (const auto& limit : limits) {
        for (const Method& m : methods()) {
            const size_t requestSize = bytesWritten([&](Parcel& p) { writeRequest(m, p); }).size();
            // A limit that the whole request fits into would make nothing fail. A request made of
            // the token alone has a size of tokenSize, so it is skipped for the last two limits
            // and still tested with 0 and 8.
            if (limit.limit >= requestSize) continue;
            SCOPED_TRACE(std::string(m.name) + " failing at the " + limit.what);
            Outs outs;
            Status status;
            {
                // The limit has to reach a parcel that the proxy creates itself, so it is set for
                // a scope and not on an object. The scope holds the call alone: the request size
                // above is measured before it opens and the checks run after it closes.
                Parcel::ScopedWriteLimit failing(limit.limit, UNKNOWN_TRANSACTION);
                status = m.call(*proxy, outs);
            }
            expectFailedTransaction(status, UNKNOWN_TRANSACTION);
            EXPECT_EQ(outs, Outs());
        }
    }
    EXPECT_EQ(remote->callCount(), 0u);
    EXPECT_TRUE(fallback->calls.empty());
}

TEST_F(ProxyCall, UnknownTransactionWithoutADefaultImplFails) {
    remote->setScript(answerWith(UNKNOWN_TRANSACTION));
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        Outs outs;
        expectFailedTransaction(m.call(*proxy, outs), UNKNOWN_TRANSACTION);
        EXPECT_EQ(outs, Outs());
    }
}

TEST_F(ProxyCall, UnknownTransactionHandsTheCallersOwnObjectsToTheDefaultImpl) {
    // The reply holds a readable result on purpose. A proxy that read it in spite of the failed
    // status would return OK, not the answer of the default implementation.
    remote->setScript(answerWith(UNKNOWN_TRANSACTION, servedReply(methods()[0])));
    auto fallback = registerDefault();
    // An error that neither the remote nor the proxy would produce here, so an equal status can
    // only have come from the default implementation.
    fallback->answer = Status::fromServiceSpecificError(5, "answered by the default");
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        fallback->calls.clear();
        // Reset for each method, so that a pointer left by an earlier payload method cannot
        // satisfy or spoil the check below.
        fallback->lastRequest = nullptr;
        Outs outs;
        EXPECT_EQ(m.call(*proxy, outs), fallback->answer);
        EXPECT_EQ(fallback->calls, std::vector<std::string>{m.loggedCall});
        // Addresses are compared, not contents: a proxy that passed a temporary and copied the
        // result back would have equal values but fail here.
        EXPECT_EQ(fallback->lastOut, outAddress(m, outs));
        const bool takesPayload = m.code == BnZvChipSrvTovra::TRANSACTION_setCommReq ||
                                  m.code == BnZvChipSrvTovra::TRANSACTION_tovraMsgExchange;
        EXPECT_EQ(fallback->lastRequest, takesPayload ? &requestPayload() : nullptr);
        // What the default implementation left in the out-parameter, not the remote's reply.
        EXPECT_EQ(outs, servedOuts(m));
    }
    // One transaction for each method: the remote is asked every time, even after it has answered
    // UNKNOWN_TRANSACTION before.
    EXPECT_EQ(remote->callCount(), methods().size());
}

// The mark's reference to the remote lasts only as long as the marking, and the default
// implementation runs on the slot's reference: a call takes no strong reference of its own to
// either while it transacts or delegates.
TEST_F(ProxyCall, ACallHoldsNoReferenceOfItsOwnToTheRemoteOrTheDefaultImpl) {
    auto fallback = registerDefault();
    // Both baselines are taken after the registration, so the reference held by the default
    // implementation's slot is already counted and any rise during a call belongs to that call.
    const int32_t remoteHeld = remote->getStrongCount();
    const int32_t fallbackHeld = fallback->getStrongCount();
    std::vector<int32_t> remoteWhileTransacting;
    std::vector<int32_t> fallbackWhileCalled;
    // Runs inside the transaction, so the count includes whatever the proxy holds across it.
    // Returning UNKNOWN_TRANSACTION then leads the same call into the default implementation,
    // where onCall takes the second sample.
    remote->setScript([&](uint32_t, const Parcel&, Parcel*) {
        remoteWhileTransacting.push_back(remote->getStrongCount());
        return UNKNOWN_TRANSACTION;
    });
    fallback->onCall = [&] { fallbackWhileCalled.push_back(fallback->getStrongCount()); };
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        Outs outs;
        EXPECT_TRUE(m.call(*proxy, outs).isOk());
    }
    // The expected vectors have one entry for each method, so the comparison also fails if a
    // method transacts twice or skips the default implementation.
    EXPECT_EQ(remoteWhileTransacting, std::vector<int32_t>(methods().size(), remoteHeld));
    EXPECT_EQ(fallbackWhileCalled, std::vector<int32_t>(methods().size(), fallbackHeld));
}

TEST_F(ProxyCall, OtherTransactionErrorsNeverReachTheDefaultImpl) {
    auto fallback = registerDefault();
    for (status_t error :
         {DEAD_OBJECT, FAILED_TRANSACTION, BAD_TYPE, UNKNOWN_ERROR, UNEXPECTED_NULL, NO_MEMORY}) {
        // The default implementation is registered throughout, so a proxy that fell back on any
        // failure would return OK here and leave its call in the log.
        remote->setScript(answerWith(error));
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + " failing with " + ::android::statusToString(error));
            Outs outs;
            expectFailedTransaction(m.call(*proxy, outs), error);
            EXPECT_EQ(outs, Outs());
        }
    }
    EXPECT_TRUE(fallback->calls.empty());
}

TEST_F(ProxyCall, AnUnreadableStatusHeaderFailsWithTheReadStatus) {
    const struct {
        const char* what;
        Bytes reply;
    } replies[] = {
            {"empty reply", {}},
            {"exception code without its message",
             bytesWritten([](Parcel& p) { (void)p.writeInt32(Status::EX_ILLEGAL_ARGUMENT); })},
    };
    for (const auto& r : replies) {
        // The transaction itself succeeds, so the error has to come from reading the header. The
        // empty reply ends before the exception code, the other one right after it, where the
        // message should start.
        remote->setScript(answerWith(OK, r.reply));
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + " with " + r.what);
            Outs outs;
            expectFailedTransaction(m.call(*proxy, outs), NOT_ENOUGH_DATA);
            EXPECT_EQ(outs, Outs());
        }
    }
}

TEST_F(ProxyCall, ARemoteFailureIsReturnedAsReadAndNoResultIsRead) {
    const Status failure = Status::fromServiceSpecificError(-31, "sensor offline");
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        // A result follows the failing header anyway: the proxy must not take it.
        remote->setScript(answerWith(OK, bytesWritten([&](Parcel& p) {
                                         (void)failure.writeToParcel(&p);
                                         (void)writeServedResult(m, p);
                                     })));
        Outs outs;
        EXPECT_EQ(m.call(*proxy, outs), failure);
        EXPECT_EQ(outs, Outs());
    }
}

TEST_F(ProxyCall, AMissingOrShortResultFailsWithTheReadStatus) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        // The header says OK and the reply ends there, so the first read of the result runs out of
        // data.
        remote->setScript(answerWith(OK, bytesWritten(writeOkHeader)));
        Outs outs;
        expectFailedTransaction(m.call(*proxy, outs), NOT_ENOUGH_DATA);
        EXPECT_EQ(outs, Outs());

        // The served reply, cut short by two bytes.
        Bytes cut = servedReply(m);
        // Two bytes are less than one int32, so the end of the last value is missing while
        // everything before it is intact. Which error results depends on the kind of result, hence
        // the check for any status but OK.
        cut.resize(cut.size() - 2);
        remote->setScript(answerWith(OK, cut));
        Status status = m.call(*proxy, outs);
        EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED) << status;
        EXPECT_NE(status.transactionError(), OK);

        if (m.result == ResultKind::Payload) {
            remote->setScript(answerWith(OK, bytesWritten([](Parcel& p) {
                                             writeOkHeader(p);
                                             (void)p.writeInt32(0);  // null parcelable
                                         })));
            // A new object, because the shortened reply above may have left part of a result in
            // the other one.
            Outs untouched;
            expectFailedTransaction(m.call(*proxy, untouched), UNEXPECTED_NULL);
            EXPECT_EQ(untouched, Outs());
        }
    }
}

TEST_F(ProxyCall, DataAfterTheResultIsIgnored) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        Bytes reply = servedReply(m);
        // One int32, four bytes more than the proxy reads. The stub is stricter: it answers
        // leftover data with an error for methods that take arguments.
        const Bytes extra = bytesWritten([](Parcel& p) { (void)p.writeInt32(123); });
        reply.insert(reply.end(), extra.begin(), extra.end());
        remote->setScript(answerWith(OK, reply));
        Outs outs;
        EXPECT_TRUE(m.call(*proxy, outs).isOk());
        EXPECT_EQ(outs, servedOuts(m));
    }
}

}  // namespace
}  // namespace zvtest
