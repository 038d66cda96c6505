// BBinder's own answers and its hand-off to onTransact, and the loopback binder that carries a
// transaction across as bytes.
#include <vector>

#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/LoopbackBinder.h>
#include <binder/Parcel.h>
#include <binder/Stability.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "PlatformTestSupport.h"

namespace {

using android::BBinder;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::UNKNOWN_TRANSACTION;
using platformtest::canonicalHex;
using platformtest::setHex;
using platformtest::toHex;

// Records each transaction it serves and answers code 1 with the word 0x2a.
class RecordingBinder : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

    // `data` is kept only as an address, to tell whether the target got the caller's parcel or
    // another one. The parcel may be gone once the call returns, so its contents are saved as hex
    // text and the pointer is not followed.
    struct Call {
        uint32_t code;
        uint32_t flags;
        const Parcel* data;
        std::string dataHex;
        size_t dataPosition;
    };
    std::vector<Call> calls;

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Recorded before the code is looked at, so refused codes count as calls too. The cursor
        // is taken before anything is read from the request.
        calls.push_back({code, flags, &data, toHex(data), data.dataPosition()});
        if (code != 1) return BBinder::onTransact(code, data, reply, flags);
        // There is no null check here, so a transact without a reply parcel can answer OK only if
        // onTransact is still given one to write to.
        return reply->writeInt32(0x2a);
    }

  private:
    const String16 mDescriptor{u"ab"};
};

// The two platform codes never reach onTransact: ping answers OK with an empty reply, interface
// with the descriptor as a String16.
TEST(BBinder, AnswersPingAndInterfaceItself) {
    const struct {
        const char* name;
        uint32_t code;
        // The number is spelled out beside the constant, so a changed constant fails here even if
        // both ends of a call would still agree with each other.
        uint32_t wireValue;
        // For "ab": the count 2 as 02000000, the units 0x61 and 0x62 as 61006200, then a two-byte
        // terminator padded with zeros to four bytes.
        const char* replyHex;
    } cases[] = {
            {"PING_TRANSACTION", IBinder::PING_TRANSACTION, 0x5F504E47u, ""},
            {"INTERFACE_TRANSACTION", IBinder::INTERFACE_TRANSACTION, 0x5F4E5446u,
             "02000000 61006200 00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.wireValue);
        const sp<RecordingBinder> binder = sp<RecordingBinder>::make();
        Parcel data;
        Parcel reply;
        EXPECT_EQ(binder->transact(c.code, data, &reply), OK);
        EXPECT_EQ(toHex(reply), canonicalHex(c.replyHex));
        EXPECT_EQ(reply.dataSize(), platformtest::fromHex(c.replyHex).size());
        EXPECT_EQ(reply.dataPosition(), 0u);
        // An empty record shows that transact answered by itself; onTransact would have logged
        // even a code it refused.
        EXPECT_TRUE(binder->calls.empty());
    }
}

TEST(BBinder, PassesOtherCodesToOnTransactWithTheRequestReadFromItsStart) {
    const sp<RecordingBinder> binder = sp<RecordingBinder>::make();
    Parcel data;
    setHex(&data, "01000000 02000000");
    // The cursor stands at the end of the eight bytes, so the recorded position 0 can only come
    // from transact rewinding the request.
    data.setDataPosition(8);
    Parcel reply;
    // On the object itself the one-way flag is just passed along and the reply is still filled,
    // unlike through the loopback binder.
    EXPECT_EQ(binder->transact(1, data, &reply, IBinder::FLAG_ONEWAY), OK);
    ASSERT_EQ(binder->calls.size(), 1u);
    EXPECT_EQ(binder->calls[0].code, 1u);
    EXPECT_EQ(binder->calls[0].flags, IBinder::FLAG_ONEWAY);
    EXPECT_EQ(binder->calls[0].dataPosition, 0u);
    EXPECT_EQ(toHex(reply), canonicalHex("2a000000"));
    // Writing the word left the cursor at 4; transact sets it back so that the caller can read at
    // once.
    EXPECT_EQ(reply.dataPosition(), 0u);
}

TEST(BBinder, DefaultOnTransactAnswersUnknownTransactionAndWritesNothing) {
    const sp<RecordingBinder> binder = sp<RecordingBinder>::make();
    // Zero, the neighbour of the served code 1, the end of the call range and the largest
    // uint32_t: none is a code that this object or BBinder answers.
    for (uint32_t code : {0u, 2u, uint32_t{IBinder::LAST_CALL_TRANSACTION}, 0xffffffffu}) {
        Parcel data;
        Parcel reply;
        EXPECT_EQ(binder->transact(code, data, &reply), UNKNOWN_TRANSACTION) << code;
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    // Without a reply parcel (a one-way call) the object still runs.
    Parcel data;
    EXPECT_EQ(binder->transact(1, data, nullptr, IBinder::FLAG_ONEWAY), OK);
    // Four refused codes from the loop and the one-way call make five.
    EXPECT_EQ(binder->calls.size(), 5u);
}

TEST(BBinder, IsItsOwnLocalBinderAndAnswersStabilityQueries) {
    const sp<RecordingBinder> binder = sp<RecordingBinder>::make();
    EXPECT_EQ(binder->localBinder(), binder.get());
    // Null even for its own descriptor, since RecordingBinder is a plain BBinder that offers no
    // local interface.
    EXPECT_EQ(binder->queryLocalInterface(String16(u"ab")), nullptr);
    EXPECT_EQ(android::internal::Stability::getLevel(binder.get()),
              android::internal::Stability::UNDECLARED);
    // Marking changes the binder itself, so the undeclared level has to be checked first.
    android::internal::Stability::markVintf(binder.get());
    EXPECT_EQ(android::internal::Stability::getLevel(binder.get()),
              android::internal::Stability::VINTF);
}

TEST(LoopbackBinder, CarriesTheRequestAndTheReplyAsCopiesOfTheirBytes) {
    const sp<RecordingBinder> target = sp<RecordingBinder>::make();
    const sp<IBinder> remote = android::makeLoopbackBinder(target);
    Parcel data;
    setHex(&data, "01000000 02000000");
    // The cursor stands after the first word, yet the target must see both: the whole request
    // crosses, not just what is left to read.
    data.setDataPosition(4);
    Parcel reply;
    // The old reply is longer than the four-byte answer, so bytes left over from it would show in
    // the comparison below.
    setHex(&reply, "ffffffff ffffffff");

    EXPECT_EQ(remote->transact(1, data, &reply), OK);
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_NE(target->calls[0].data, &data);
    EXPECT_EQ(target->calls[0].dataHex, canonicalHex("01000000 02000000"));
    EXPECT_EQ(toHex(reply), canonicalHex("2a000000"));
    EXPECT_EQ(reply.dataPosition(), 0u);
    EXPECT_EQ(toHex(data), canonicalHex("01000000 02000000"));
}

TEST(LoopbackBinder, PassesTheTargetStatusAndAnswersAsARemote) {
    const sp<RecordingBinder> target = sp<RecordingBinder>::make();
    const sp<IBinder> remote = android::makeLoopbackBinder(target);
    Parcel data;
    Parcel reply;
    // Code 7 is refused by the target's onTransact, and that status must come back unchanged.
    EXPECT_EQ(remote->transact(7, data, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(remote->pingBinder(), OK);
    EXPECT_EQ(remote->getInterfaceDescriptor(), String16(u"ab"));
    EXPECT_EQ(remote->queryLocalInterface(String16(u"ab")), nullptr);
    // The target lives in this same process, but the loopback binder must not reveal it, or
    // callers could skip the parcel.
    EXPECT_EQ(remote->localBinder(), nullptr);
    EXPECT_EQ(android::makeLoopbackBinder(nullptr), nullptr);
}

TEST(LoopbackBinder, LeavesTheReplyAloneForAOneWayCall) {
    const sp<RecordingBinder> target = sp<RecordingBinder>::make();
    const sp<IBinder> remote = android::makeLoopbackBinder(target);
    Parcel data;
    Parcel reply;
    // The marker 5 differs from the target's answer 0x2a, so a reply copied back by mistake would
    // be noticed. The call count shows that the target did run.
    setHex(&reply, "05000000");
    EXPECT_EQ(remote->transact(1, data, &reply, IBinder::FLAG_ONEWAY), OK);
    EXPECT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(toHex(reply), canonicalHex("05000000"));
}

}  // namespace
