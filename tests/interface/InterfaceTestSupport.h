// Shared pieces of the interface tests: the nine methods as a table, a recording service, a
// scripted remote binder, and small parcel and trace helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <binder/Trace.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

#include "Samples.h"

namespace zvtest {

using ::android::IBinder;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::String16;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// ---- Parcels ----

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const Parcel& parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// The bytes that `write` puts into a fresh parcel.
inline Bytes bytesWritten(const std::function<void(Parcel&)>& write) {
    Parcel parcel;
    write(parcel);
    return bytesOf(parcel);
}

inline Bytes tokenBytes() {
    return bytesWritten(
            [](Parcel& p) { (void)p.writeInterfaceToken(IZvChipSrvTovra::descriptor); });
}

// The header of an OK reply, as a stub writes it.
inline void writeOkHeader(Parcel& p) {
    (void)p.writeNoException();
}

// ---- The nine methods ----

// A caller's out-parameters, set to values that no test service sends, so any write shows.
struct Outs {
    int32_t i = -555;
    std::string s = "untouched";
    MsgPayload m = untouchedPayload();

    static MsgPayload untouchedPayload() {
        MsgPayload p;
        p.intValue1 = -555;
        p.stringValue = String16(u"untouched");
        return p;
    }
    bool operator==(const Outs& o) const { return i == o.i && s == o.s && m == o.m; }
};

inline std::ostream& operator<<(std::ostream& os, const Outs& o) {
    return os << "{i=" << o.i << ", s=\"" << o.s << "\", m=" << o.m.toString() << "}";
}

enum class ResultKind { Int32, String, Payload };

// The arguments that every table call passes.
constexpr bool kBtStatus = true;
constexpr int32_t kSelector = -77;
inline const MsgPayload& requestPayload() {
    static const MsgPayload payload = sampleMsgPayload();
    return payload;
}

// What a RecordingService sends back.
inline int32_t servedInt(uint32_t code) {
    return 1000 + static_cast<int32_t>(code);
}
inline const std::string kServedString =
        "Pr\xc3\xbc"
        "fung l\xc3\xa4uft \xf0\x9f\x9a\x80";
inline MsgPayload servedPayload() {
    MsgPayload p = sampleMsgPayload();
    p.intValue1 = 9001;
    p.stringArray.clear();
    p.byteArray = {9, 8, 7};
    return p;
}

struct Method {
    const char* name;
    uint32_t code;
    ResultKind result;
    bool hasArguments;
    // Calls the method with the table's arguments, into `outs`.
    std::function<Status(IZvChipSrvTovra&, Outs&)> call;
    // The same arguments as the request body after the token.
    std::function<status_t(Parcel&)> writeArguments;
    // The call as a RecordingService logs it.
    std::string loggedCall;
};

inline const std::vector<Method>& methods() {
    using Bn = BnZvChipSrvTovra;
    const auto none = [](Parcel&) -> status_t { return ::android::OK; };
    const auto payloadArg = [](Parcel& p) { return p.writeParcelable(requestPayload()); };
    static const std::vector<Method> table = {
            {"getTovraTestResult", Bn::TRANSACTION_getTovraTestResult, ResultKind::Int32, false,
             [](IZvChipSrvTovra& i, Outs& o) { return i.getTovraTestResult(&o.i); }, none,
             "getTovraTestResult()"},
            {"tovraTest", Bn::TRANSACTION_tovraTest, ResultKind::Int32, false,
             [](IZvChipSrvTovra& i, Outs& o) { return i.tovraTest(&o.i); }, none, "tovraTest()"},
            {"tovraTestAsyn", Bn::TRANSACTION_tovraTestAsyn, ResultKind::String, false,
             [](IZvChipSrvTovra& i, Outs& o) { return i.tovraTestAsyn(&o.s); }, none,
             "tovraTestAsyn()"},
            {"sendBTStatus", Bn::TRANSACTION_sendBTStatus, ResultKind::Int32, true,
             [](IZvChipSrvTovra& i, Outs& o) { return i.sendBTStatus(kBtStatus, &o.i); },
             [](Parcel& p) { return p.writeBool(kBtStatus); }, "sendBTStatus(true)"},
            {"stopTovraTest", Bn::TRANSACTION_stopTovraTest, ResultKind::Int32, false,
             [](IZvChipSrvTovra& i, Outs& o) { return i.stopTovraTest(&o.i); }, none,
             "stopTovraTest()"},
            {"test", Bn::TRANSACTION_test, ResultKind::Int32, false,
             [](IZvChipSrvTovra& i, Outs& o) { return i.test(&o.i); }, none, "test()"},
            {"setCommReq", Bn::TRANSACTION_setCommReq, ResultKind::Int32, true,
             [](IZvChipSrvTovra& i, Outs& o) { return i.setCommReq(requestPayload(), &o.i); },
             payloadArg, "setCommReq(" + requestPayload().toString() + ")"},
            {"getCommReq", Bn::TRANSACTION_getCommReq, ResultKind::Payload, true,
             [](IZvChipSrvTovra& i, Outs& o) { return i.getCommReq(kSelector, &o.m); },
             [](Parcel& p) { return p.writeInt32(kSelector); }, "getCommReq(-77)"},
            {"tovraMsgExchange", Bn::TRANSACTION_tovraMsgExchange, ResultKind::Payload, true,
             [](IZvChipSrvTovra& i, Outs& o) { return i.tovraMsgExchange(requestPayload(), &o.m); },
             payloadArg, "tovraMsgExchange(" + requestPayload().toString() + ")"},
    };
    return table;
}

inline std::string clientTraceName(const Method& m) {
    return std::string("AIDL::cpp::IZvChipSrvTovra::") + m.name + "::cppClient";
}
inline std::string serverTraceName(const Method& m) {
    return std::string("AIDL::cpp::IZvChipSrvTovra::") + m.name + "::cppServer";
}

// A request for `m`: the token, then its arguments.
inline void writeRequest(const Method& m, Parcel& p) {
    (void)p.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    (void)m.writeArguments(p);
}

// The result that a RecordingService sends for `m`, written as a reply body.
inline status_t writeServedResult(const Method& m, Parcel& p) {
    switch (m.result) {
        case ResultKind::Int32:
            return p.writeInt32(servedInt(m.code));
        case ResultKind::String:
            return p.writeUtf8AsUtf16(kServedString);
        case ResultKind::Payload:
            return p.writeParcelable(servedPayload());
    }
    return ::android::UNKNOWN_ERROR;
}

// Reads a reply body of `m` into `outs`.
inline status_t readResult(const Method& m, const Parcel& p, Outs& outs) {
    switch (m.result) {
        case ResultKind::Int32:
            return p.readInt32(&outs.i);
        case ResultKind::String:
            return p.readUtf8FromUtf16(&outs.s);
        case ResultKind::Payload:
            return p.readParcelable(&outs.m);
    }
    return ::android::UNKNOWN_ERROR;
}

// Untouched out-parameters except `m`'s, which holds what a RecordingService sends.
inline Outs servedOuts(const Method& m) {
    Outs o;
    switch (m.result) {
        case ResultKind::Int32:
            o.i = servedInt(m.code);
            break;
        case ResultKind::String:
            o.s = kServedString;
            break;
        case ResultKind::Payload:
            o.m = servedPayload();
            break;
    }
    return o;
}

// Untouched out-parameters except `m`'s, which holds the stub's initial value.
inline Outs initialOuts(const Method& m) {
    Outs o;
    switch (m.result) {
        case ResultKind::Int32:
            o.i = 0;
            break;
        case ResultKind::String:
            o.s.clear();
            break;
        case ResultKind::Payload:
            o.m = MsgPayload();
            break;
    }
    return o;
}

inline const void* outAddress(const Method& m, const Outs& o) {
    switch (m.result) {
        case ResultKind::Int32:
            return &o.i;
        case ResultKind::String:
            return &o.s;
        case ResultKind::Payload:
            return &o.m;
    }
    return nullptr;
}

// ---- A service that records its calls ----

// Every method logs its call with its arguments, sets its out-parameter to the served value
// (unless setsResults is false) and returns `answer`. For one thread at a time.
class RecordingService : public BnZvChipSrvTovra {
  public:
    Status answer;
    bool setsResults = true;
    std::vector<std::string> calls;
    const MsgPayload* lastRequest = nullptr;  // the address of the MsgPayload argument
    const void* lastOut = nullptr;            // the address of the out-parameter
    std::function<void()> onCall;             // runs inside every method

    Status getTovraTestResult(int32_t* r) override {
        return finish("getTovraTestResult()", r, servedInt(TRANSACTION_getTovraTestResult));
    }
    Status tovraTest(int32_t* r) override {
        return finish("tovraTest()", r, servedInt(TRANSACTION_tovraTest));
    }
    Status tovraTestAsyn(std::string* r) override {
        return finish("tovraTestAsyn()", r, kServedString);
    }
    Status sendBTStatus(bool btStatus, int32_t* r) override {
        return finish(std::string("sendBTStatus(") + (btStatus ? "true" : "false") + ")", r,
                      servedInt(TRANSACTION_sendBTStatus));
    }
    Status stopTovraTest(int32_t* r) override {
        return finish("stopTovraTest()", r, servedInt(TRANSACTION_stopTovraTest));
    }
    Status test(int32_t* r) override { return finish("test()", r, servedInt(TRANSACTION_test)); }
    Status setCommReq(const MsgPayload& request, int32_t* r) override {
        lastRequest = &request;
        return finish("setCommReq(" + request.toString() + ")", r,
                      servedInt(TRANSACTION_setCommReq));
    }
    Status getCommReq(int32_t selector, MsgPayload* r) override {
        return finish("getCommReq(" + std::to_string(selector) + ")", r, servedPayload());
    }
    Status tovraMsgExchange(const MsgPayload& request, MsgPayload* r) override {
        lastRequest = &request;
        return finish("tovraMsgExchange(" + request.toString() + ")", r, servedPayload());
    }

  private:
    template <typename T>
    Status finish(std::string call, T* out, T value) {
        calls.push_back(std::move(call));
        lastOut = out;
        if (onCall) onCall();
        if (setsResults) *out = std::move(value);
        return answer;
    }
};

// ---- A remote binder that answers from a script ----

class ScriptedRemote : public IBinder {
  public:
    // Fills the reply of one transaction and returns its status.
    using Script = std::function<status_t(uint32_t code, const Parcel& request, Parcel* reply)>;

    struct Call {
        uint32_t code;
        Bytes request;
        uint32_t flags;
        const IBinder* markedFor;
    };

    explicit ScriptedRemote(Script script) : mScript(std::move(script)) {}

    void setScript(Script script) {
        std::lock_guard<std::mutex> lock(mLock);
        mScript = std::move(script);
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    size_t callCount() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls.size();
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.clear();
    }

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        Script script;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mCalls.push_back({code, bytesOf(data), flags, data.markedBinder()});
            script = mScript;
        }
        return script(code, data, reply);
    }

    const String16& getInterfaceDescriptor() const override { return IZvChipSrvTovra::descriptor; }
    bool isBinderAlive() const override { return true; }
    status_t pingBinder() override { return ::android::OK; }
    status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override {
        return ::android::OK;
    }
    status_t unlinkToDeath(const ::android::wp<DeathRecipient>&, void*, uint32_t,
                           ::android::wp<DeathRecipient>*) override {
        return ::android::OK;
    }

  private:
    mutable std::mutex mLock;
    Script mScript;
    std::vector<Call> mCalls;
};

// A script that answers every transaction with `status` and a reply holding `reply`. The bytes
// are set, not written, so a write limit on the caller's thread does not touch them.
inline ScriptedRemote::Script answerWith(status_t status, Bytes reply = {}) {
    return [status, reply = std::move(reply)](uint32_t, const Parcel&, Parcel* out) {
        if (out) (void)out->setData(reply.data(), reply.size());
        return status;
    };
}

// ---- Trace sections ----

// "begin <tag> <name>", "end <tag>" and "flow out|in", one line per event, for whole-sequence
// comparisons.
inline std::vector<std::string> describe(
        const std::vector<::android::binder::TraceRecorder::Event>& events) {
    using Phase = ::android::binder::TraceRecorder::Event::Phase;
    std::vector<std::string> lines;
    for (const auto& e : events) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "%#llx", static_cast<unsigned long long>(e.tag));
        switch (e.phase) {
            case Phase::kBegin:
                lines.push_back(std::string("begin ") + tag + " " + e.name);
                break;
            case Phase::kEnd:
                lines.push_back(std::string("end ") + tag);
                break;
            case Phase::kFlowOut:
                lines.push_back("flow out");
                break;
            case Phase::kFlowIn:
                lines.push_back("flow in");
                break;
        }
    }
    return lines;
}

inline std::string traceBegin(const std::string& name) {
    return "begin 0x1000000 " + name;
}
inline const std::string kTraceEnd = "end 0x1000000";

}  // namespace zvtest
