// Trace sections: one per call on each side, named after the method, tagged ATRACE_TAG_AIDL,
// opened and closed exactly once on every path; none for the version and hash queries.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/LoopbackBinder.h>
#include <binder/Trace.h>

#include "DefaultImplTest.h"
#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

using ::android::BAD_INDEX;
using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::UNKNOWN_TRANSACTION;
using ::android::binder::TraceRecorder;
using Lines = std::vector<std::string>;

// Based on DefaultImplTest because one of the tests registers a default implementation. The
// recorder is new for each test, and the loops clear it before each call so that the expected
// lines describe a single call.
class Trace : public DefaultImplTest {
  protected:
    TraceRecorder recorder;
};

TEST_F(Trace, EveryCallHasOneClientAndOneServerSectionOnTheCallingThread) {
    auto service = sp<RecordingService>::make();
    // The loopback binder stands between client and service, so a call passes through both the
    // proxy and the stub and each side can open its section.
    sp<IZvChipSrvTovra> client =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(service));
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        recorder.clear();
        Outs outs;
        ASSERT_TRUE(m.call(*client, outs).isOk());
        const auto events = recorder.events();
        // The order shows the nesting: the server section opens and closes inside the client's.
        // The end events carry no name, so the first one belongs to the section opened last.
        EXPECT_EQ(describe(events), (Lines{traceBegin(clientTraceName(m)),
                                           traceBegin(serverTraceName(m)), kTraceEnd, kTraceEnd}));
        // The loopback runs the stub on the thread of the caller, so both sections have to be
        // recorded there.
        for (const auto& e : events)
            EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
}

TEST_F(Trace, FailingProxyCallsCloseTheirSectionOnce) {
    // Each path leaves the proxy at a later point than the one before, up to the read of the
    // result. The first and the fourth share a script: with a limit of 0 the call fails before it
    // transacts, while without a limit the OK comes with an empty reply and reading the header
    // fails. SIZE_MAX stands for no limit.
    const struct {
        const char* what;
        ScriptedRemote::Script script;
        size_t writeLimit;
    } paths[] = {
            {"token write fails", answerWith(OK), 0},
            {"unknown transaction, no default", answerWith(UNKNOWN_TRANSACTION), SIZE_MAX},
            {"dead remote", answerWith(DEAD_OBJECT), SIZE_MAX},
            {"unreadable header", answerWith(OK), SIZE_MAX},
            {"remote exception",
             answerWith(OK, bytesWritten([](Parcel& p) {
                            (void)Status::fromExceptionCode(Status::EX_ILLEGAL_STATE)
                                    .writeToParcel(&p);
                        })),
             SIZE_MAX},
            {"missing result", answerWith(OK, bytesWritten(writeOkHeader)), SIZE_MAX},
    };
    for (const auto& path : paths) {
        auto remote = sp<ScriptedRemote>::make(path.script);
        sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + ": " + path.what);
            recorder.clear();
            Outs outs;
            {
                // Limits the parcels of this call alone and ends before the events are compared.
                Parcel::ScopedWriteLimit limit(path.writeLimit);
                EXPECT_FALSE(m.call(*proxy, outs).isOk());
            }
            // A section closed twice would add a third line, and one left open would lack the
            // second.
            EXPECT_EQ(describe(recorder.events()),
                      (Lines{traceBegin(clientTraceName(m)), kTraceEnd}));
        }
    }
}

TEST_F(Trace, TheFallbackRunsInsideTheClientSection) {
    auto remote = sp<ScriptedRemote>::make(answerWith(UNKNOWN_TRANSACTION));
    sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);
    auto fallback = sp<RecordingService>::make();
    Lines seenByFallback;
    // Takes its copy while the default implementation is running. It has to hold the begin event
    // without an end, which proves that the client section is still open at that moment.
    fallback->onCall = [&] { seenByFallback = describe(recorder.events()); };
    ASSERT_TRUE(IZvChipSrvTovra::setDefaultImpl(fallback));

    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        recorder.clear();
        Outs outs;
        ASSERT_TRUE(m.call(*proxy, outs).isOk());
        EXPECT_EQ(seenByFallback, Lines{traceBegin(clientTraceName(m))});
        // One pair in all: the scripted remote has no stub, and calling the default implementation
        // directly opens no section of its own.
        EXPECT_EQ(describe(recorder.events()), (Lines{traceBegin(clientTraceName(m)), kTraceEnd}));
    }
}

TEST_F(Trace, TheStubTracesEveryPathPastTheTokenCheck) {
    auto service = sp<RecordingService>::make();
    const Method& sendBTStatus = methods()[3];
    const Method& setCommReq = methods()[6];
    // The paths below rely on these positions in the table; a changed order stops the test here.
    ASSERT_STREQ(sendBTStatus.name, "sendBTStatus");
    ASSERT_STREQ(setCommReq.name, "setCommReq");
    const auto token = [](Parcel& p) { (void)p.writeInterfaceToken(IZvChipSrvTovra::descriptor); };
    // The wrong token is the one path without a section, because the stub opens it after the token
    // check. All others expect one pair, whether they end in the argument reads, in the method or
    // in the reply write. The path with the missing argument sends the token alone.
    const struct {
        const char* what;
        const Method& method;
        std::function<void(Parcel&)> writeRequest;
        Status answer;
        size_t replyLimit;
        bool traced;
    } paths[] = {
            {"wrong token", sendBTStatus,
             [](Parcel& p) {
                 (void)p.writeInterfaceToken(String16(u"other"));
                 (void)p.writeBool(true);
             },
             Status::ok(), SIZE_MAX, false},
            {"served", sendBTStatus, [&](Parcel& p) { writeRequest(sendBTStatus, p); },
             Status::ok(), SIZE_MAX, true},
            {"argument missing", sendBTStatus, token, Status::ok(), SIZE_MAX, true},
            {"trailing data", sendBTStatus,
             [&](Parcel& p) {
                 writeRequest(sendBTStatus, p);
                 (void)p.writeInt32(1);
             },
             Status::ok(), SIZE_MAX, true},
            {"null MsgPayload", setCommReq,
             [&](Parcel& p) {
                 token(p);
                 (void)p.writeInt32(0);
             },
             Status::ok(), SIZE_MAX, true},
            {"method fails", sendBTStatus, [&](Parcel& p) { writeRequest(sendBTStatus, p); },
             Status::fromServiceSpecificError(1), SIZE_MAX, true},
            {"reply write fails", sendBTStatus, [&](Parcel& p) { writeRequest(sendBTStatus, p); },
             Status::ok(), 0, true},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.what);
        recorder.clear();
        service->answer = path.answer;
        Parcel request;
        path.writeRequest(request);
        Parcel reply;
        // With 0 the first write of the reply fails with BAD_INDEX; SIZE_MAX leaves the reply
        // unlimited.
        reply.setWriteLimit(path.replyLimit, BAD_INDEX);
        (void)service->transact(path.method.code, request, &reply, 0);
        // No client lines are expected, since transact is called on the service directly and no
        // proxy is involved.
        const Lines expected =
                path.traced ? Lines{traceBegin(serverTraceName(path.method)), kTraceEnd} : Lines{};
        EXPECT_EQ(describe(recorder.events()), expected);
    }
}

TEST_F(Trace, VersionAndHashQueriesAreNotTraced) {
    auto service = sp<RecordingService>::make();
    sp<IZvChipSrvTovra> client =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(service));
    // Asked through a client, so a section opened by the proxy would show up as well as one opened
    // by the stub.
    EXPECT_EQ(client->getInterfaceVersion(), 2);
    EXPECT_EQ(client->getInterfaceHash(), ZV_DEFINITION_HASH);
    EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
}  // namespace zvtest
