// The proxy on hostile replies. Behind IZvChipSrvTovra::asInterface stands a binder whose
// transact answers with the input: the first byte picks the method (the nine, then the version
// and the hash query), the second the transaction's own status, and the rest is the reply. The
// property, for every method: the call is OK exactly when the transaction was, the reply parses
// as a status header with no exception followed by the method's result, and then the result is
// what that parse read; a remote exception comes back as it was read; on every other path the
// out-parameter is left alone.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "FuzzSupport.h"
#include "InterfaceTestSupport.h"

namespace {

using namespace zvtest;
using zvfuzz::check;

const status_t kTransactStatuses[] = {
        ::android::OK,          ::android::UNKNOWN_TRANSACTION,
        ::android::DEAD_OBJECT, ::android::FAILED_TRANSACTION,
        ::android::BAD_VALUE,
};

void checkMethod(const Method& m, IZvChipSrvTovra& proxy, status_t transacted, const Bytes& reply) {
    Outs outs;
    const Status got = m.call(proxy, outs);

    if (transacted != ::android::OK) {
        check(got == Status::fromStatusT(transacted), "a failed transaction's status changed");
        check(outs == Outs(), "a failed transaction wrote the out-parameter");
        return;
    }
    Parcel parsed;
    check(parsed.setData(reply.data(), reply.size()) == ::android::OK, "setData failed");
    Status header;
    if (const status_t err = header.readFromParcel(parsed); err != ::android::OK) {
        check(got == Status::fromStatusT(err), "an unreadable header gave another status");
        check(outs == Outs(), "an unreadable header wrote the out-parameter");
        return;
    }
    if (!header.isOk()) {
        check(got == header, "a remote exception did not come back as it was read");
        check(outs == Outs(), "a remote exception wrote the out-parameter");
        return;
    }
    Outs expected;
    const status_t read = readResult(m, parsed, expected);
    if (read == ::android::OK) {
        check(got.isOk(), "a reply with a header and a whole result failed");
        check(outs == expected, "the result is not what the reply holds");
    } else {
        check(got == Status::fromStatusT(read), "a short result gave another status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t pick = data[0] % (methods().size() + 2);
    const status_t transacted = kTransactStatuses[data[1] % std::size(kTransactStatuses)];
    const Bytes reply(data + 2, data + size);

    const sp<ScriptedRemote> remote = sp<ScriptedRemote>::make(answerWith(transacted, reply));
    const sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(remote);
    check(proxy != nullptr, "no proxy");

    if (pick < methods().size()) {
        checkMethod(methods()[pick], *proxy, transacted, reply);
        return 0;
    }
    // The meta queries: OK transaction and OK header take whatever the value read gives.
    Parcel parsed;
    (void)parsed.setData(reply.data(), reply.size());
    Status header;
    const bool answered = transacted == ::android::OK &&
                          header.readFromParcel(parsed) == ::android::OK && header.isOk();
    if (pick == methods().size()) {
        const int32_t expected = answered ? parsed.readInt32() : -1;
        check(proxy->getInterfaceVersion() == expected, "the version is not what the reply holds");
    } else {
        std::string expected = "-1";
        if (answered) (void)parsed.readUtf8FromUtf16(&expected);
        check(proxy->getInterfaceHash() == expected, "the hash is not what the reply holds");
    }
    return 0;
}
