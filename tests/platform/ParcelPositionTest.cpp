// The parcel's cursor: writes past the end, overwrites in place, reads past the end,
// enforceNoDataAvail, and the interface token as checkInterface reads it.
#include <functional>
#include <optional>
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
using android::status_t;
using android::String16;
using android::binder::Status;
using platformtest::canonicalHex;
using platformtest::DescriptorBinder;
using platformtest::setHex;
using platformtest::toHex;

// A write does not need the cursor to be inside the data. The bytes between the old end and the
// cursor become part of the parcel, so they must be zeroed; otherwise whatever the buffer held
// before would go out with it.
TEST(ParcelPosition, WritePastTheEndExtendsTheDataWithZeroGap) {
    Parcel parcel;
    // Leave stale bytes in the buffer beyond the data, where the gap will be.
    setHex(&parcel, "01000000 aaaaaaaa aaaaaaaa aaaaaaaa");
    // Shrinking drops the twelve 0xaa bytes from the data, but the next write covers the same
    // range again. If the gap were not cleared, aa bytes would show up in the comparison.
    ASSERT_EQ(parcel.setDataSize(4), OK);

    // With 4 bytes of data and the cursor at 12, the int32 takes bytes 12 to 15 and bytes 4 to 11
    // form the gap, so the size goes from 4 to 16.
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
    // The cursor stood at 8 with 12 bytes of data. The first half of the int64 replaces the word
    // 03000000 and the second half extends the data to 16 bytes.
    EXPECT_EQ(toHex(parcel), canonicalHex("01000000 09000000 ffffffff ffffffff"));
}

TEST(ParcelPosition, ReadsAtOrPastTheEndGiveNotEnoughData) {
    Parcel parcel;
    setHex(&parcel, "01000000");
    // The positions are the exact end, one byte past it, far past it, and one where adding the 4
    // bytes of an int32 no longer fits in a signed 32-bit number.
    for (size_t position : {size_t{4}, size_t{5}, size_t{64}, size_t{INT32_MAX}}) {
        SCOPED_TRACE("position " + std::to_string(position));
        parcel.setDataPosition(position);
        // The cursor is kept as given, not clamped to the data size. dataAvail must then give 0,
        // since the unsigned difference 4 - 64 would wrap to a huge count.
        EXPECT_EQ(parcel.dataPosition(), position);
        EXPECT_EQ(parcel.dataAvail(), 0u);
        int32_t value = 5;
        EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
        // The form that returns the value has no status to give, so a failed read shows up as 0.
        EXPECT_EQ(parcel.readInt32(), 0);
        // Reading past the end must not grow the parcel, unlike a write at the same position.
        EXPECT_EQ(parcel.dataSize(), 4u);
    }
}

// Every read leaves the cursor at the next item: the end of its own, padding included, at every
// size that pads differently. Each item is followed by a marker that must read back intact.
TEST(ParcelPosition, EachReadEndsWhereTheNextItemBegins) {
    // The marker differs from the zero padding and from the bytes of the items, so a cursor that
    // stops short or goes too far cannot read it back by chance.
    constexpr int32_t kMarker = 0x5a5a5a5a;
    // One kind of item with the matching write and read calls. The read functions drop the value
    // they get, because this test looks at the status and at where the cursor ends.
    struct Case {
        std::string what;
        std::function<status_t(Parcel*)> write;
        std::function<status_t(const Parcel&)> read;
        size_t bytes;  // the item's size on the wire
    };
    std::vector<Case> cases = {
            {"int32", [](Parcel* p) { return p->writeInt32(7); },
             [](const Parcel& p) {
                 int32_t v;
                 return p.readInt32(&v);
             },
             4},
            {"int64", [](Parcel* p) { return p->writeInt64(7); },
             [](const Parcel& p) {
                 int64_t v;
                 return p.readInt64(&v);
             },
             8},
            {"bool", [](Parcel* p) { return p->writeBool(true); },
             [](const Parcel& p) {
                 bool v;
                 return p.readBool(&v);
             },
             4},
            {"null String16", [](Parcel* p) { return p->writeString16(std::nullopt); },
             [](const Parcel& p) {
                 // A null string is just its length word, with no units and no zero unit after it.
                 // Reading into an optional lets null count as a value and not as an error.
                 std::optional<String16> v;
                 return p.readString16(&v);
             },
             4},
            {"String16 vector",
             [](Parcel* p) {
                 // The count of the vector takes 4 bytes. "a" takes 4 for its length and 4 for two
                 // units, the zero unit included; "bcd" takes 4 and 8. That makes 4 + 8 + 12 = 24.
                 return p->writeString16Vector(
                         std::vector<String16>{String16(u"a"), String16(u"bcd")});
             },
             [](const Parcel& p) {
                 std::vector<String16> v;
                 return p.readString16Vector(&v);
             },
             4 + 8 + 12},
            {"parcelable",
             [](Parcel* p) { return p->writeParcelable(platformtest::Int32Parcelable(3)); },
             [](const Parcel& p) {
                 // The eight bytes are a word saying that a value is present, followed by the
                 // int32 itself.
                 platformtest::Int32Parcelable v;
                 return p.readParcelable(&v);
             },
             8},
            {"service-specific status",
             [](Parcel* p) { return Status::fromServiceSpecificError(5, "why").writeToParcel(p); },
             [](const Parcel& p) {
                 // The exception code takes 4 bytes, the message "why" 4 + 8, the empty stack
                 // trace header 4 and the service-specific code 4, together 24.
                 Status v;
                 return v.readFromParcel(p);
             },
             4 + 12 + 4 + 4},
    };
    // Lengths 0 to 3 cover both paddings: 0 and 2 units need two pad bytes after the zero unit, 1
    // and 3 need none. The item sizes come out as 8, 8, 12 and 12.
    for (size_t units = 0; units < 4; ++units) {
        const String16 text(std::u16string(units, u'x'));
        // The count, the units and their zero unit, padded to 4.
        const size_t bytes = 4 + (2 * (units + 1) + 3) / 4 * 4;
        // The text is captured by value because the case runs in the loop further down, after this
        // iteration's locals are gone.
        cases.push_back({"String16 of " + std::to_string(units),
                         [text](Parcel* p) { return p->writeString16(text); },
                         [](const Parcel& p) {
                             String16 v;
                             return p.readString16(&v);
                         },
                         bytes});
        // Each 'y' is one byte in UTF-8 and one unit in UTF-16, so the item has the same size as
        // the String16 of that length.
        cases.push_back(
                {"UTF-8 string of " + std::to_string(units),
                 [units](Parcel* p) { return p->writeUtf8AsUtf16(std::string(units, 'y')); },
                 [](const Parcel& p) {
                     std::string v;
                     return p.readUtf8FromUtf16(&v);
                 },
                 bytes});
    }
    // An empty vector is its count alone, 4 bytes. One to four bytes are padded to a full word,
    // giving 8, and five bytes give 12.
    for (size_t count = 0; count < 6; ++count) {
        cases.push_back({"byte vector of " + std::to_string(count),
                         [count](Parcel* p) {
                             return p->writeByteVector(std::vector<uint8_t>(count, 0xab));
                         },
                         [](const Parcel& p) {
                             std::vector<uint8_t> v;
                             return p.readByteVector(&v);
                         },
                         4 + (count + 3) / 4 * 4});
        // Elements of 4 bytes leave nothing to pad, so five of them take 4 + 20 = 24 bytes.
        cases.push_back({"int32 vector of " + std::to_string(count),
                         [count](Parcel* p) {
                             return p->writeInt32Vector(std::vector<int32_t>(count, -1));
                         },
                         [](const Parcel& p) {
                             std::vector<int32_t> v;
                             return p.readInt32Vector(&v);
                         },
                         4 + 4 * count});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting at 4 in an empty parcel puts a gap before the item, which shows that the cursor
        // ends relative to the item's start and not at a fixed offset.
        for (size_t at : {size_t{0}, size_t{4}}) {
            Parcel parcel;
            parcel.setDataPosition(at);
            ASSERT_EQ(c.write(&parcel), OK);
            // This must hold before the marker is written: at a wrong cursor the marker would land
            // elsewhere and the checks after it would mean nothing.
            ASSERT_EQ(parcel.dataPosition(), at + c.bytes) << "written";
            ASSERT_EQ(parcel.writeInt32(kMarker), OK);
            parcel.setDataPosition(at);
            ASSERT_EQ(c.read(parcel), OK);
            EXPECT_EQ(parcel.dataPosition(), at + c.bytes) << "read";
            EXPECT_EQ(parcel.readInt32(), kMarker);
            EXPECT_EQ(parcel.dataAvail(), 0u);
        }
    }
}

// A fixed-size read that finds too few bytes fails where it stands: the cursor does not move, so
// that the bytes that are there can still be read as something smaller.
TEST(ParcelPosition, AFixedSizeReadWithTooFewBytesLeavesTheCursor) {
    for (size_t left = 0; left < 8; ++left) {
        SCOPED_TRACE(std::to_string(left) + " bytes left");
        Parcel parcel;
        // Setting the size of an empty parcel is enough to provide the bytes. Their values do not
        // matter, since status and cursor are what is checked.
        ASSERT_EQ(parcel.setDataSize(4 + left), OK);
        parcel.setDataPosition(4);
        int64_t wide = 0;
        EXPECT_EQ(parcel.readInt64(&wide), NOT_ENOUGH_DATA);
        EXPECT_EQ(parcel.dataPosition(), 4u);
        int32_t word = 0;
        bool flag = false;
        // With 5 bytes left, for example, the int64 fails at 4 and the int32 then succeeds and
        // moves the cursor to 8. Had the failed read moved the cursor, this one would not find its
        // four bytes.
        EXPECT_EQ(parcel.readInt32(&word), left >= 4 ? OK : NOT_ENOUGH_DATA);
        EXPECT_EQ(parcel.dataPosition(), left >= 4 ? 8u : 4u);
        EXPECT_EQ(parcel.readBool(&flag), left >= 8 ? OK : NOT_ENOUGH_DATA);
        EXPECT_EQ(parcel.dataPosition(), left >= 8 ? 12u : left >= 4 ? 8u : 4u);
    }
}

TEST(ParcelRawBytes, SetDataTakesASliceOfTheParcelsOwnBytes) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000 03000000");
    // The source, bytes 4 to 11, overlaps the destination, bytes 0 to 7, so setData has to cope
    // with overlapping ranges. It must also not clear the parcel before it has taken the bytes.
    ASSERT_EQ(parcel.setData(parcel.data() + 4, 8), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("02000000 03000000"));
    EXPECT_EQ(parcel.dataPosition(), 0u);
}

// Appending the parcel's own bytes makes it grow, which moves its buffer under the source.
TEST(ParcelRawBytes, WritesMayTakeTheParcelsOwnBytesWhileItGrows) {
    std::vector<uint8_t> bytes(64);
    // Even bytes count up from 'a' and odd bytes are zero. Taken as little-endian UTF-16 units,
    // the buffer therefore starts with 'a', 'c', 'e'.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i % 2 ? 0 : 'a' + i);
    Parcel parcel;
    ASSERT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    // setData leaves the cursor at 0, so without this move the write would overwrite the bytes
    // with themselves and not append them.
    parcel.setDataPosition(parcel.dataSize());
    ASSERT_EQ(parcel.write(parcel.data(), parcel.dataSize()), OK);
    ASSERT_EQ(parcel.dataSize(), 128u);
    ASSERT_EQ(parcel.writeString16(reinterpret_cast<const char16_t*>(parcel.data()), 2), OK);

    std::vector<uint8_t> expected = bytes;
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    // The string made of the first two units: length 2, 'a', 'c', the zero unit and two bytes of
    // padding, 12 bytes in all.
    const uint8_t string[] = {2, 0, 0, 0, 'a', 0, 'c', 0, 0, 0, 0, 0};
    expected.insert(expected.end(), std::begin(string), std::end(string));
    EXPECT_EQ(std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize()), expected);
}

TEST(ParcelPosition, EnforceNoDataAvailNamesTheUnreadBytes) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000 03000000");
    parcel.setDataPosition(4);
    // With the cursor at 4 of 12 bytes, 8 are unread, and the message must carry that number.
    const Status left = parcel.enforceNoDataAvail();
    EXPECT_EQ(left.exceptionCode(), Status::EX_BAD_PARCELABLE);
    EXPECT_EQ(left.exceptionMessage(), "Parcel data not fully consumed, unread size: 8");

    parcel.setDataPosition(12);
    EXPECT_TRUE(parcel.enforceNoDataAvail().isOk());
    // A cursor past the end counts as fully consumed, just like one exactly at the end; 12 - 40
    // must not turn into a large unread size.
    parcel.setDataPosition(40);
    EXPECT_TRUE(parcel.enforceNoDataAvail().isOk());
}

// A token in wire order: the policy word, the work source word, the header word, then the
// descriptor as a String16. "ab" is the length 2, two units, the zero unit and two pad bytes. The
// first two words may differ without changing the result; the header and the descriptor decide it.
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
        // The extra word makes over-reading and under-reading visible. It must follow directly
        // even when the descriptor is longer, shorter or null, where the item is a single length
        // word.
        setHex(&parcel, std::string(c.hex) + " 77000000");
        EXPECT_EQ(parcel.checkInterface(binder.get()), c.accepted);
        // The token is consumed either way.
        EXPECT_EQ(parcel.readInt32(), 0x77);
        EXPECT_EQ(parcel.dataAvail(), 0u);
    }
}

TEST(ParcelInterfaceToken, CheckInterfaceRefusesACutTokenAndANullBinder) {
    const sp<DescriptorBinder> binder = sp<DescriptorBinder>::make(String16(u"ab"));
    // The first case is accepted when whole, so a refusal below can come from the cut alone.
    const std::vector<uint8_t> token = platformtest::fromHex(kTokenCases[0].hex);
    // The lengths run from 0 to 23 of the token's 24 bytes. Even the cut that loses just the last
    // pad byte must be refused.
    for (size_t length = 0; length < token.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
        Parcel parcel;
        ASSERT_EQ(parcel.setData(token.data(), length), OK);
        EXPECT_FALSE(parcel.checkInterface(binder.get()));
    }
    Parcel parcel;
    setHex(&parcel, kTokenCases[0].hex);
    // The token is complete and valid here, so it is the null binder that causes the refusal, and
    // it must do so without being dereferenced.
    EXPECT_FALSE(parcel.checkInterface(nullptr));
}

}  // namespace
