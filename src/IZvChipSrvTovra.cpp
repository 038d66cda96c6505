// IZvChipSrvTovra's core (descriptor, hash, default implementation, asInterface), its proxy and
// its stub.
//
// Request:  interface token, then the arguments in declaration order, nothing else.
// Reply:    status header; the result follows only when the status is OK.
//
//   code  method              request after the token   reply after an OK header
//   1     getTovraTestResult  -                         int32
//   2     tovraTest           -                         int32
//   3     tovraTestAsyn       -                         string (UTF-8 carried as UTF-16)
//   4     sendBTStatus        bool                      int32
//   5     stopTovraTest       -                         int32
//   6     test                -                         int32
//   7     setCommReq          MsgPayload (parcelable)   int32
//   8     getCommReq          int32                     MsgPayload (parcelable)
//   9     tovraMsgExchange    MsgPayload (parcelable)   MsgPayload (parcelable)
//   0xFFFFFF  version query   - (token not enforced)    int32 (after a no-exception header)
//   0xFFFFFE  hash query      - (token not enforced)    string as UTF-16 (likewise)
//
// Requests with arguments (4, 7, 8, 9) must end after them; the others may carry trailing data,
// which is ignored. Every call, on either side, runs inside one trace section tagged
// ATRACE_TAG_AIDL; the version and hash queries are not traced.
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BpZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

#include <iterator>
#include <mutex>
#include <utility>

#include <binder/Parcel.h>
#include <binder/Stability.h>
#include <binder/Trace.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

using ::android::BAD_TYPE;
using ::android::IBinder;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_TRANSACTION;
using ::android::binder::Status;

namespace {

// The hash of the frozen definition under aidl/ (see cmake/InterfaceHash.cmake for its canonical
// form). The configure step and a test recompute it and fail when the two disagree.
constexpr char kInterfaceHash[] = "37a9dbd0ddbac30d31b2049406ce0e23cf23730e";

// Laid out at build time, so that `descriptor` can be copied from it during load.
constexpr ::android::StaticString16 kDescriptor(
        u"vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra");

// One trace section, open for the object's lifetime: closes exactly once on every way out.
class TraceSection {
  public:
    explicit TraceSection(const char* name) {
        ::android::binder::atrace_begin(ATRACE_TAG_AIDL, name);
    }
    ~TraceSection() { ::android::binder::atrace_end(ATRACE_TAG_AIDL); }
    TraceSection(const TraceSection&) = delete;
    TraceSection& operator=(const TraceSection&) = delete;
};

}  // namespace

// Created at load in this order, destroyed at unload in the reverse one: the default
// implementation is released while the descriptor still exists.
const ::android::String16 IZvChipSrvTovra::descriptor(kDescriptor);
sp<IZvChipSrvTovra> IZvChipSrvTovra::default_impl;

// ---- Interface core ----

IZvChipSrvTovra::IZvChipSrvTovra() : interfaceHash(kInterfaceHash) {}

IZvChipSrvTovra::~IZvChipSrvTovra() = default;

const ::android::String16& IZvChipSrvTovra::getInterfaceDescriptor() const {
    return descriptor;
}

::android::String16 IZvChipSrvTovra::instanceName(std::string_view instance) {
    ::android::String16 given(instance.data(), instance.size());
    if (instance.find('/') != std::string_view::npos) return given;
    // From the constant rather than `descriptor`, so that it also works while libraries load.
    ::android::String16 name(kDescriptor);
    name.append(::android::String16(u"/"));
    name.append(given);
    return name;
}

bool IZvChipSrvTovra::setDefaultImpl(sp<IZvChipSrvTovra> impl) {
    if (impl == nullptr) return false;
    // Releases the previous implementation, reports a concurrent assignment, adopts `impl`'s
    // reference.
    default_impl = std::move(impl);
    return true;
}

const sp<IZvChipSrvTovra>& IZvChipSrvTovra::getDefaultImpl() {
    return default_impl;
}

sp<IZvChipSrvTovra> IZvChipSrvTovra::asInterface(const sp<IBinder>& binder) {
    sp<IZvChipSrvTovra> result;
    if (binder == nullptr) return result;
    const sp<::android::IInterface> local = binder->queryLocalInterface(descriptor);
    if (local != nullptr) {
        // A descriptor match stands for the type.
        result = static_cast<IZvChipSrvTovra*>(local.get());
        return result;
    }
    result = sp<BpZvChipSrvTovra>::make(binder);
    return result;
}

// ---- Proxy ----

namespace {

constexpr auto kNoArguments = [](Parcel&) -> status_t { return OK; };

// The one call sequence of the nine proxy methods. `writeArguments(Parcel&)` writes the request
// body after the token, `readResult(const Parcel&)` reads the reply body after an OK header, and
// `callDefault(IZvChipSrvTovra&)` repeats the call on the default implementation with the
// caller's own arguments. The locals are released in reverse order of declaration: the trace
// section closes after the returned Status is formed and before the status and the parcels go.
template <typename WriteArguments, typename ReadResult, typename CallDefault>
Status transactCall(IBinder& remote, const ::android::String16& token, uint32_t code,
                    const char* traceName, WriteArguments&& writeArguments, ReadResult&& readResult,
                    CallDefault&& callDefault) {
    Parcel request;
    request.markForBinder(sp<IBinder>::fromExisting(&remote));
    Parcel reply;
    Status status;
    TraceSection trace(traceName);

    // The returned Status is formed from the call's own by a move: nothing is copied.
    const auto failWith = [&status](status_t err) {
        status.setFromStatusT(err);
        return std::move(status);
    };

    if (status_t err = request.writeInterfaceToken(token); err != OK) return failWith(err);
    if (status_t err = writeArguments(request); err != OK) return failWith(err);

    const status_t transacted = remote.transact(code, request, &reply, 0);
    if (transacted == UNKNOWN_TRANSACTION) {
        // The remote lacks this method: a registered default implementation answers instead.
        if (const sp<IZvChipSrvTovra>& impl = IZvChipSrvTovra::getDefaultImpl()) {
            return callDefault(*impl);
        }
    }
    if (transacted != OK) return failWith(transacted);

    if (status_t err = status.readFromParcel(reply); err != OK) return failWith(err);
    // The remote's own exception or service-specific error: no result follows.
    if (!status.isOk()) return status;
    return failWith(readResult(reply));
}

}  // namespace

BpZvChipSrvTovra::BpZvChipSrvTovra(const sp<IBinder>& remote)
    : ::android::BpInterface<IZvChipSrvTovra>(remote) {}

BpZvChipSrvTovra::~BpZvChipSrvTovra() = default;

Status BpZvChipSrvTovra::getTovraTestResult(int32_t* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_getTovraTestResult,
            "AIDL::cpp::IZvChipSrvTovra::getTovraTestResult::cppClient", kNoArguments,
            [&](const Parcel& reply) { return reply.readInt32(result); },
            [&](IZvChipSrvTovra& impl) { return impl.getTovraTestResult(result); });
}

Status BpZvChipSrvTovra::tovraTest(int32_t* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_tovraTest,
            "AIDL::cpp::IZvChipSrvTovra::tovraTest::cppClient", kNoArguments,
            [&](const Parcel& reply) { return reply.readInt32(result); },
            [&](IZvChipSrvTovra& impl) { return impl.tovraTest(result); });
}

Status BpZvChipSrvTovra::tovraTestAsyn(std::string* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_tovraTestAsyn,
            "AIDL::cpp::IZvChipSrvTovra::tovraTestAsyn::cppClient", kNoArguments,
            [&](const Parcel& reply) { return reply.readUtf8FromUtf16(result); },
            [&](IZvChipSrvTovra& impl) { return impl.tovraTestAsyn(result); });
}

Status BpZvChipSrvTovra::sendBTStatus(bool btStatus, int32_t* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_sendBTStatus,
            "AIDL::cpp::IZvChipSrvTovra::sendBTStatus::cppClient",
            [&](Parcel& request) { return request.writeBool(btStatus); },
            [&](const Parcel& reply) { return reply.readInt32(result); },
            [&](IZvChipSrvTovra& impl) { return impl.sendBTStatus(btStatus, result); });
}

Status BpZvChipSrvTovra::stopTovraTest(int32_t* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_stopTovraTest,
            "AIDL::cpp::IZvChipSrvTovra::stopTovraTest::cppClient", kNoArguments,
            [&](const Parcel& reply) { return reply.readInt32(result); },
            [&](IZvChipSrvTovra& impl) { return impl.stopTovraTest(result); });
}

Status BpZvChipSrvTovra::test(int32_t* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_test,
            "AIDL::cpp::IZvChipSrvTovra::test::cppClient", kNoArguments,
            [&](const Parcel& reply) { return reply.readInt32(result); },
            [&](IZvChipSrvTovra& impl) { return impl.test(result); });
}

Status BpZvChipSrvTovra::setCommReq(const MsgPayload& request, int32_t* result) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_setCommReq,
            "AIDL::cpp::IZvChipSrvTovra::setCommReq::cppClient",
            [&](Parcel& data) { return data.writeParcelable(request); },
            [&](const Parcel& reply) { return reply.readInt32(result); },
            [&](IZvChipSrvTovra& impl) { return impl.setCommReq(request, result); });
}

Status BpZvChipSrvTovra::getCommReq(int32_t selector, MsgPayload* response) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_getCommReq,
            "AIDL::cpp::IZvChipSrvTovra::getCommReq::cppClient",
            [&](Parcel& data) { return data.writeInt32(selector); },
            [&](const Parcel& reply) { return reply.readParcelable(response); },
            [&](IZvChipSrvTovra& impl) { return impl.getCommReq(selector, response); });
}

Status BpZvChipSrvTovra::tovraMsgExchange(const MsgPayload& request, MsgPayload* response) {
    return transactCall(
            *remote(), getInterfaceDescriptor(), BnZvChipSrvTovra::TRANSACTION_tovraMsgExchange,
            "AIDL::cpp::IZvChipSrvTovra::tovraMsgExchange::cppClient",
            [&](Parcel& data) { return data.writeParcelable(request); },
            [&](const Parcel& reply) { return reply.readParcelable(response); },
            [&](IZvChipSrvTovra& impl) { return impl.tovraMsgExchange(request, response); });
}

// The meta queries carry only the token (its write is not checked: the remote decides), are not
// marked for the binder, not traced, and never fall back to the default implementation. A reply
// with an OK header is taken as the answer even when its value is missing.

int32_t BpZvChipSrvTovra::getInterfaceVersion() {
    // Once fetched, the answer is this one load: no lock, no parcel, no transaction.
    if (const int32_t cached = cachedVersion.load(std::memory_order_relaxed); cached != -1) {
        return cached;
    }
    {
        // The exchange's parcels and status go before the cache is read again.
        Parcel request;
        Parcel reply;
        (void)request.writeInterfaceToken(getInterfaceDescriptor());
        if (remote()->transact(BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion, request, &reply,
                               0) == OK) {
            Status status;
            if (status.readFromParcel(reply) == OK && status.isOk()) {
                cachedVersion.store(reply.readInt32(), std::memory_order_relaxed);
            }
        }
    }
    return cachedVersion.load(std::memory_order_relaxed);
}

std::string BpZvChipSrvTovra::getInterfaceHash() {
    // Held across the exchange: callers that wait find the fetched value.
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    if (cachedHash == "-1") {
        Parcel request;
        Parcel reply;
        (void)request.writeInterfaceToken(getInterfaceDescriptor());
        if (remote()->transact(BnZvChipSrvTovra::TRANSACTION_getInterfaceHash, request, &reply,
                               0) == OK) {
            Status status;
            if (status.readFromParcel(reply) == OK && status.isOk()) {
                // A failed read leaves "-1", so the next call asks again.
                (void)reply.readUtf8FromUtf16(&cachedHash);
            }
        }
    }
    return cachedHash;
}

// ---- Stub ----

namespace {

// One row per service method: its trace name, whether the request must end after the
// arguments, the arguments and out-parameter as members (starting at 0, "" or a default
// MsgPayload), how they are read, how the method is called through its virtual slot, and how
// the result is written. The pieces below are what several rows have in common.

// Reads nothing after the token and does not look at what follows it.
struct NoArguments {
    static constexpr bool kEndsAfterArguments = false;
    status_t readArguments(const Parcel&) { return OK; }
};

struct Int32Result {
    int32_t result = 0;
    status_t writeResult(Parcel* reply) const { return reply->writeInt32(result); }
};

struct StringResult {
    std::string result;
    status_t writeResult(Parcel* reply) const { return reply->writeUtf8AsUtf16(result); }
};

struct PayloadResult {
    MsgPayload response;
    status_t writeResult(Parcel* reply) const { return reply->writeParcelable(response); }
};

struct GetTovraTestResultRow : NoArguments, Int32Result {
    static constexpr const char* kTraceName =
            "AIDL::cpp::IZvChipSrvTovra::getTovraTestResult::cppServer";
    Status call(IZvChipSrvTovra& impl) { return impl.getTovraTestResult(&result); }
};

struct TovraTestRow : NoArguments, Int32Result {
    static constexpr const char* kTraceName = "AIDL::cpp::IZvChipSrvTovra::tovraTest::cppServer";
    Status call(IZvChipSrvTovra& impl) { return impl.tovraTest(&result); }
};

struct TovraTestAsynRow : NoArguments, StringResult {
    static constexpr const char* kTraceName =
            "AIDL::cpp::IZvChipSrvTovra::tovraTestAsyn::cppServer";
    Status call(IZvChipSrvTovra& impl) { return impl.tovraTestAsyn(&result); }
};

struct SendBTStatusRow : Int32Result {
    static constexpr const char* kTraceName = "AIDL::cpp::IZvChipSrvTovra::sendBTStatus::cppServer";
    static constexpr bool kEndsAfterArguments = true;
    bool btStatus = false;
    status_t readArguments(const Parcel& data) { return data.readBool(&btStatus); }
    Status call(IZvChipSrvTovra& impl) { return impl.sendBTStatus(btStatus, &result); }
};

struct StopTovraTestRow : NoArguments, Int32Result {
    static constexpr const char* kTraceName =
            "AIDL::cpp::IZvChipSrvTovra::stopTovraTest::cppServer";
    Status call(IZvChipSrvTovra& impl) { return impl.stopTovraTest(&result); }
};

struct TestRow : NoArguments, Int32Result {
    static constexpr const char* kTraceName = "AIDL::cpp::IZvChipSrvTovra::test::cppServer";
    Status call(IZvChipSrvTovra& impl) { return impl.test(&result); }
};

struct SetCommReqRow : Int32Result {
    static constexpr const char* kTraceName = "AIDL::cpp::IZvChipSrvTovra::setCommReq::cppServer";
    static constexpr bool kEndsAfterArguments = true;
    MsgPayload request;
    status_t readArguments(const Parcel& data) { return data.readParcelable(&request); }
    Status call(IZvChipSrvTovra& impl) { return impl.setCommReq(request, &result); }
};

struct GetCommReqRow : PayloadResult {
    static constexpr const char* kTraceName = "AIDL::cpp::IZvChipSrvTovra::getCommReq::cppServer";
    static constexpr bool kEndsAfterArguments = true;
    int32_t selector = 0;
    status_t readArguments(const Parcel& data) { return data.readInt32(&selector); }
    Status call(IZvChipSrvTovra& impl) { return impl.getCommReq(selector, &response); }
};

struct TovraMsgExchangeRow : PayloadResult {
    static constexpr const char* kTraceName =
            "AIDL::cpp::IZvChipSrvTovra::tovraMsgExchange::cppServer";
    static constexpr bool kEndsAfterArguments = true;
    MsgPayload request;
    status_t readArguments(const Parcel& data) { return data.readParcelable(&request); }
    Status call(IZvChipSrvTovra& impl) { return impl.tovraMsgExchange(request, &response); }
};

// The one handler sequence of the nine service methods. Locals are declared before the trace
// section, so it closes before they are released.
template <typename Row>
status_t serve(BnZvChipSrvTovra& stub, const Parcel& data, Parcel* reply) {
    Row row;
    Status status;
    if (!data.checkInterface(&stub)) return BAD_TYPE;  // nothing written, nothing traced
    TraceSection trace(Row::kTraceName);
    if (status_t err = row.readArguments(data); err != OK) return err;
    if constexpr (Row::kEndsAfterArguments) {
        status = data.enforceNoDataAvail();
        if (!status.isOk()) return status.writeToParcel(reply);
    }
    status = row.call(stub);
    if (status_t err = status.writeToParcel(reply); err != OK) return err;
    if (!status.isOk()) return OK;  // no result after an exception header
    return row.writeResult(reply);
}

using Handler = status_t (*)(BnZvChipSrvTovra&, const Parcel&, Parcel*);

// Indexed by code - FIRST_CALL_TRANSACTION.
constexpr Handler kHandlers[] = {
        &serve<GetTovraTestResultRow>,  // 1
        &serve<TovraTestRow>,           // 2
        &serve<TovraTestAsynRow>,       // 3
        &serve<SendBTStatusRow>,        // 4
        &serve<StopTovraTestRow>,       // 5
        &serve<TestRow>,                // 6
        &serve<SetCommReqRow>,          // 7
        &serve<GetCommReqRow>,          // 8
        &serve<TovraMsgExchangeRow>,    // 9
};
static_assert(std::size(kHandlers) ==
              BnZvChipSrvTovra::TRANSACTION_tovraMsgExchange - IBinder::FIRST_CALL_TRANSACTION + 1);

}  // namespace

BnZvChipSrvTovra::BnZvChipSrvTovra() {
    // Last step of construction: the object is VINTF-stable before anything can serve it.
    ::android::internal::Stability::markVintf(this);
}

BnZvChipSrvTovra::~BnZvChipSrvTovra() = default;

int32_t BnZvChipSrvTovra::getInterfaceVersion() {
    return interfaceVersion;
}

std::string BnZvChipSrvTovra::getInterfaceHash() {
    return interfaceHash;
}

status_t BnZvChipSrvTovra::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    status_t outcome;
    if (code >= FIRST_CALL_TRANSACTION && code - FIRST_CALL_TRANSACTION < std::size(kHandlers)) {
        outcome = kHandlers[code - FIRST_CALL_TRANSACTION](*this, data, reply);
    } else if (code == TRANSACTION_getInterfaceVersion) {
        // Answered whatever the token says, from the member rather than the virtual.
        (void)data.checkInterface(this);
        (void)reply->writeNoException();
        (void)reply->writeInt32(interfaceVersion);
        return OK;
    } else if (code == TRANSACTION_getInterfaceHash) {
        (void)data.checkInterface(this);
        (void)reply->writeNoException();
        (void)reply->writeUtf8AsUtf16(interfaceHash);
        return OK;
    } else {
        outcome = ::android::BBinder::onTransact(code, data, reply, flags);
    }
    if (outcome == UNEXPECTED_NULL) {
        outcome = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeOverParcel(reply);
    }
    return outcome;
}

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
