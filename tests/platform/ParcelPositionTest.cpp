// The parcel's cursor: writes past the end, overwrites in place, reads past the end,
// enforceNoDataAvail, and the interface token as checkInterface reads it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "PlatformTestSupport.h"

namespace {

using android::NOT_ENOUGH_DATA;
using android::OK;
using android::Parcel;
using android::sp;
using android::String16;
using android::binder::Status;
using platformtest::canonicalHex;
using platformtest::DescriptorBinder;
using platformtest::setHex;
using platformtest::toHex;

TEST(ParcelPosition, WritePastTheEndExtendsTheDataWithZeroGap) {
    Parcel parcel;
    // Leave stale bytes in the buffer beyond the data, where the gap will be.
    setHex(&parcel, "01000000 aaaaaaaa aaaaaaaa aaaaaaaa");
    ASSERT_EQ(parcel.setDataSize(4), OK);

    parcel.setDataPosition(12);
    ASSERT_EQ(parcel.writeInt32(2), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("01000000 00000000 00000000 02000000"));
    EXPECT_EQ(parcel.dataPosition(), 16u);
}

TEST(ParcelPosition, WriteBeforeTheEndOverwritesInPlace) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000 03000000");
    parcel.setDataPosition(4);
    ASSERT_EQ(parcel.writeInt32(9), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("01000000 09000000 03000000"));
    EXPECT_EQ(parcel.dataPosition(), 8u);

    // An item that starts inside the data and runs past its end grows it.
    ASSERT_EQ(parcel.writeInt64(-1), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("01000000 09000000 ffffffff ffffffff"));
}

TEST(ParcelPosition, ReadsAtOrPastTheEndGiveNotEnoughData) {
    Parcel parcel;
    setHex(&parcel, "01000000");
    for (size_t position : {size_t{4}, size_t{5}, size_t{64}, size_t{INT32_MAX}}) {
        SCOPED_TRACE("position " + std::to_string(position));
        parcel.setDataPosition(position);
        EXPECT_EQ(parcel.dataPosition(), position);
        EXPECT_EQ(parcel.dataAvail(), 0u);
        int32_t value = 5;
        EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
        EXPECT_EQ(parcel.readInt32(), 0);
        EXPECT_EQ(parcel.dataSize(), 4u);
    }
}

TEST(ParcelRawBytes, SetDataTakesASliceOfTheParcelsOwnBytes) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000 03000000");
    ASSERT_EQ(parcel.setData(parcel.data() + 4, 8), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("02000000 03000000"));
    EXPECT_EQ(parcel.dataPosition(), 0u);
}

// Appending the parcel's own bytes makes it grow, which moves its buffer under the source.
TEST(ParcelRawBytes, WritesMayTakeTheParcelsOwnBytesWhileItGrows) {
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i % 2 ? 0 : 'a' + i);
    Parcel parcel;
    ASSERT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    parcel.setDataPosition(parcel.dataSize());
    ASSERT_EQ(parcel.write(parcel.data(), parcel.dataSize()), OK);
    ASSERT_EQ(parcel.dataSize(), 128u);
    ASSERT_EQ(parcel.writeString16(reinterpret_cast<const char16_t*>(parcel.data()), 2), OK);

    std::vector<uint8_t> expected = bytes;
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    const uint8_t string[] = {2, 0, 0, 0, 'a', 0, 'c', 0, 0, 0, 0, 0};
    expected.insert(expected.end(), std::begin(string), std::end(string));
    EXPECT_EQ(std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize()), expected);
}

TEST(ParcelPosition, EnforceNoDataAvailNamesTheUnreadBytes) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000 03000000");
    parcel.setDataPosition(4);
    const Status left = parcel.enforceNoDataAvail();
    EXPECT_EQ(left.exceptionCode(), Status::EX_BAD_PARCELABLE);
    EXPECT_EQ(left.exceptionMessage(), "Parcel data not fully consumed, unread size: 8");

    parcel.setDataPosition(12);
    EXPECT_TRUE(parcel.enforceNoDataAvail().isOk());
    parcel.setDataPosition(40);
    EXPECT_TRUE(parcel.enforceNoDataAvail().isOk());
}

struct TokenCase {
    const char* name;
    const char* hex;
    bool accepted;
};

// Tokens as a binder serving "ab" sees them. Each is followed by the word 0x77 to show where the
// read stopped.
const TokenCase kTokenCases[] = {
        {"its own token", "00000080 ffffffff 52444e56 02000000 61006200 00000000", true},
        {"another caller's policy and work source",
         "04000080 e8030000 52444e56 02000000 61006200 00000000", true},
        {"a system-build header", "00000080 ffffffff 54535953 02000000 61006200 00000000", false},
        {"a header of zero", "00000080 ffffffff 00000000 02000000 61006200 00000000", false},
        {"a descriptor one unit shorter", "00000080 ffffffff 52444e56 01000000 61000000", false},
        {"a descriptor one unit longer", "00000080 ffffffff 52444e56 03000000 61006200 63000000",
         false},
        {"a descriptor with a zero unit appended",
         "00000080 ffffffff 52444e56 03000000 61006200 00000000", false},
        {"a descriptor of the same length", "00000080 ffffffff 52444e56 02000000 61006300 00000000",
         false},
        {"a null descriptor", "00000080 ffffffff 52444e56 ffffffff", false},
};

TEST(ParcelInterfaceToken, CheckInterfaceAcceptsOnlyOurHeaderAndTheExactDescriptor) {
    const sp<DescriptorBinder> binder = sp<DescriptorBinder>::make(String16(u"ab"));
    for (const TokenCase& c : kTokenCases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        setHex(&parcel, std::string(c.hex) + " 77000000");
        EXPECT_EQ(parcel.checkInterface(binder.get()), c.accepted);
        // The token is consumed either way.
        EXPECT_EQ(parcel.readInt32(), 0x77);
        EXPECT_EQ(parcel.dataAvail(), 0u);
    }
}

TEST(ParcelInterfaceToken, CheckInterfaceRefusesACutTokenAndANullBinder) {
    const sp<DescriptorBinder> binder = sp<DescriptorBinder>::make(String16(u"ab"));
    const std::vector<uint8_t> token = platformtest::fromHex(kTokenCases[0].hex);
    for (size_t length = 0; length < token.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
        Parcel parcel;
        ASSERT_EQ(parcel.setData(token.data(), length), OK);
        EXPECT_FALSE(parcel.checkInterface(binder.get()));
    }
    Parcel parcel;
    setHex(&parcel, kTokenCases[0].hex);
    EXPECT_FALSE(parcel.checkInterface(nullptr));
}

}  // namespace
