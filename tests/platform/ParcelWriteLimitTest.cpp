// Fault injection: a parcel whose writes fail once its data would pass a chosen size, set on one
// parcel (setWriteLimit) or on every parcel a thread constructs (ScopedWriteLimit).
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "PlatformTestSupport.h"

namespace {

using android::BAD_VALUE;
using android::NO_MEMORY;
using android::OK;
using android::Parcel;
using android::status_t;
using android::statusToString;
using android::String16;
using android::binder::Status;
using platformtest::canonicalHex;
using platformtest::setHex;
using platformtest::toHex;

// Pairs one kind of write with the label that SCOPED_TRACE prints when its check fails; the
// callable hands back the status of the write so the test can compare it.
struct Writer {
    const char* name;
    std::function<status_t(Parcel*)> write;
};

// The table is built on the first call and shared afterwards. An entry must add at least one byte
// at the cursor, because the test sets the limit equal to the current size and expects a failure;
// a write that adds nothing would not pass the limit.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> kWriters = {
            {"int32", [](Parcel* p) { return p->writeInt32(1); }},
            {"int64", [](Parcel* p) { return p->writeInt64(1); }},
            {"bool", [](Parcel* p) { return p->writeBool(true); }},
            {"raw bytes", [](Parcel* p) { return p->write("abcde", 5); }},
            {"String16", [](Parcel* p) { return p->writeString16(String16(u"abc")); }},
            {"null String16",
             [](Parcel* p) { return p->writeString16(std::optional<String16>()); }},
            {"UTF-8 as UTF-16", [](Parcel* p) { return p->writeUtf8AsUtf16(std::string("abc")); }},
            {"int32 vector",
             [](Parcel* p) {
                 return p->writeInt32Vector({1, 2});
             }},
            {"byte vector",
             [](Parcel* p) {
                 return p->writeByteVector(std::vector<uint8_t>{1, 2, 3});
             }},
            {"String16 vector", [](Parcel* p) { return p->writeString16Vector({String16(u"a")}); }},
            {"parcelable",
             [](Parcel* p) { return p->writeParcelable(platformtest::Int32Parcelable(3)); }},
            {"interface token", [](Parcel* p) { return p->writeInterfaceToken(String16(u"ab")); }},
            {"status header",
             [](Parcel* p) { return Status::fromServiceSpecificError(1, "x").writeToParcel(p); }},
            {"no-exception header", [](Parcel* p) { return p->writeNoException(); }},
    };
    return kWriters;
}

TEST(ParcelWriteLimit, EveryWriteThatWouldPassTheLimitFailsWithTheChosenStatusAndWritesNothing) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        Parcel parcel;
        setHex(&parcel, "01000000 02000000");
        // The cursor has to move to the end: setHex leaves it at the start, where a short write
        // would overwrite existing bytes and succeed despite the limit.
        parcel.setDataPosition(8);
        // BAD_VALUE differs from the default NO_MEMORY, so a match shows that the chosen status
        // reaches the caller through every kind of write.
        parcel.setWriteLimit(8, BAD_VALUE);
        EXPECT_EQ(statusToString(w.write(&parcel)), "BAD_VALUE");
        EXPECT_EQ(toHex(parcel), canonicalHex("01000000 02000000"));
        EXPECT_EQ(parcel.dataPosition(), 8u);
    }
}

TEST(ParcelWriteLimit, AnItemThatWouldCrossTheLimitIsNotWrittenInPart) {
    Parcel parcel;
    parcel.setWriteLimit(10);
    // The 4-byte count alone would fit under 10, but count, four units, zero unit and padding take
    // 4 + 12, so a size of 0 afterwards shows that no count was left behind.
    EXPECT_EQ(parcel.writeString16(String16(u"abcd")), NO_MEMORY);  // 16 bytes
    EXPECT_EQ(parcel.dataSize(), 0u);
    // Padding counts too: 4 + 5 is 9 and would fit, but the bytes are padded to 8, which makes 12.
    EXPECT_EQ(parcel.writeByteVector(std::vector<uint8_t>{1, 2, 3, 4, 5}), NO_MEMORY);  // 12
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.writeInt64(1), OK);  // 8 fits
    // A failed write does not use up room, so the int64 above still fitted; four more bytes would
    // reach 12.
    EXPECT_EQ(parcel.writeInt32(1), NO_MEMORY);
    EXPECT_EQ(parcel.dataSize(), 8u);
}

TEST(ParcelWriteLimit, OverwritesWithinTheDataAreNotLimitedAndClearingLiftsTheLimit) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000");
    // The limit may lie below the present size of 8. The next write replaces bytes 0 to 3 and
    // leaves the size alone, so it passes.
    parcel.setWriteLimit(0);
    ASSERT_EQ(parcel.writeInt32(7), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("07000000 02000000"));

    parcel.setDataPosition(8);
    EXPECT_EQ(parcel.writeInt32(3), NO_MEMORY);
    parcel.clearWriteLimit();
    EXPECT_EQ(parcel.writeInt32(3), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("07000000 02000000 03000000"));
}

TEST(ParcelWriteLimit, AScopedLimitAppliesToParcelsThisThreadConstructsWhileItLives) {
    // Constructed before any scope, and written to while the outer one is still alive, to show
    // that the limit is taken at construction.
    Parcel before;
    {
        const Parcel::ScopedWriteLimit outer(4, BAD_VALUE);
        Parcel limited;
        // Reaching the limit exactly is allowed; only going past it fails.
        EXPECT_EQ(limited.writeInt32(1), OK);
        EXPECT_EQ(limited.writeInt32(2), BAD_VALUE);
        {
            const Parcel::ScopedWriteLimit inner(0, android::DEAD_OBJECT);
            Parcel innerLimited;
            EXPECT_EQ(innerLimited.writeInt32(1), android::DEAD_OBJECT);
        }
        // The end of the inner scope must bring back the outer limit and its status, not clear
        // them.
        Parcel outerAgain;
        EXPECT_EQ(outerAgain.writeInt64(1), BAD_VALUE);

        // Joined inside the outer scope, so the other thread's parcel is constructed while this
        // thread's limit is in force.
        std::thread([] {
            Parcel otherThread;
            EXPECT_EQ(otherThread.writeInt64(1), OK);
        }).join();

        EXPECT_EQ(before.writeInt64(1), OK);
    }
    Parcel after;
    EXPECT_EQ(after.writeInt64(1), OK);
}

}  // namespace
