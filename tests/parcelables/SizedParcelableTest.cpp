// The sized framing, run against both parcelables: golden bytes both ways, round trips, bodies
// of older and newer peers, malformed lengths, the int32 range of positions, truncated input and
// writes that fail part-way.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "Hex.h"
#include "ParcelableCases.h"

namespace zvtest {
namespace {

using ::android::BAD_INDEX;
using ::android::BAD_VALUE;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::Parcel;
using ::android::Parcelable;
using ::android::status_t;
using ::android::statusToString;
using ::android::UNEXPECTED_NULL;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
// Written after a body to show that the reader's position lands exactly at the body's end.
constexpr int32_t kTrailer = 0x5a5a1234;

// The suite template that each test below runs through once per parcelable type. The tests draw
// their data from Cases, so the same checks cover a body with strings and arrays and one made only
// of booleans.
template <typename T>
class SizedParcelableTest : public ::testing::Test {
  protected:
    using Cases = ParcelableCases<T>;

    static std::vector<uint8_t> goldenBytes() { return fromHex(Cases::kGoldenHex); }

    // `prefix` zero bytes, then `body` with its length word replaced by `length`, then `tail`.
    static void load(Parcel* parcel, size_t prefix, std::vector<uint8_t> body, int32_t length,
                     const std::vector<uint8_t>& tail = {}) {
        // The prefix moves the body away from position 0, so a reader that took the length as an
        // absolute position instead of a distance from its own start would be caught.
        std::vector<uint8_t> bytes(prefix, 0);
        // The length goes in least significant byte first, so 68 becomes 44 00 00 00. The cast to
        // unsigned lets negative lengths through with their bit pattern intact: -4 becomes fc ff
        // ff ff. The body needs at least its four length bytes, as they are overwritten in place.
        for (int i = 0; i < 4; ++i) {
            body[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
        }
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        // A fatal assertion returns only from load, so the calling test carries on after a failure
        // here.
        ASSERT_EQ(parcel->setData(bytes.data(), bytes.size()), OK);
        parcel->setDataPosition(prefix);
    }
};

using ParcelableTypes = ::testing::Types<MsgPayload, TovraTestResult>;
// Adding a type here needs a ParcelableCases specialization with the same members, as the test
// bodies are compiled against each one.
TYPED_TEST_SUITE(SizedParcelableTest, ParcelableTypes);

TYPED_TEST(SizedParcelableTest, ReportsVintfStability) {
    EXPECT_EQ(TypeParam().getStability(), Parcelable::STABILITY_VINTF);
}

TYPED_TEST(SizedParcelableTest, GoldenBytesMatchInBothDirections) {
    using Cases = typename TestFixture::Cases;
    // The second row pins what an object writes when nothing was assigned to it, which for
    // MsgPayload includes empty arrays and an empty string that still take up words.
    const struct {
        const char* name;
        TypeParam value;
        const char* hex;
        const char* text;
    } cases[] = {
            {"golden", Cases::golden(), Cases::kGoldenHex, Cases::kGoldenString},
            {"newly constructed", TypeParam(), Cases::kDefaultHex, Cases::kDefaultString},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.toString(), c.text);

        Parcel written;
        ASSERT_EQ(c.value.writeToParcel(&written), OK);
        // Both sides go through the hex helpers, so the spacing used to group words in the case
        // data does not matter.
        EXPECT_EQ(toHex(written), canonicalHex(c.hex));
        // The length can only be filled in once the fields are written, so the writer has to bring
        // the position back to the end afterwards; otherwise the next item would overwrite the
        // body.
        EXPECT_EQ(written.dataPosition(), written.dataSize());

        const std::vector<uint8_t> bytes = fromHex(c.hex);
        Parcel input;
        ASSERT_EQ(input.setData(bytes.data(), bytes.size()), OK);
        // Starting from other(), which differs from golden() in every field, makes a field that
        // was never read show up in the golden row.
        TypeParam read = Cases::other();
        ASSERT_EQ(read.readFromParcel(&input), OK);
        EXPECT_EQ(read, c.value);
        EXPECT_EQ(input.dataPosition(), bytes.size());
    }
}

TYPED_TEST(SizedParcelableTest, RoundTripAtAnyStartRestoresEveryFieldAndEndsWhereTheWriterEnded) {
    using Cases = typename TestFixture::Cases;
    const TypeParam values[] = {TypeParam(), Cases::golden(), Cases::sample(), Cases::other()};
    for (const TypeParam& value : values) {
        // Three words put the start at 12. The golden MsgPayload then ends at 80, yet its length
        // word must still say 68.
        for (const int prefixWords : {0, 3}) {
            SCOPED_TRACE(value.toString() + " after " + std::to_string(prefixWords) + " words");
            Parcel parcel;
            for (int i = 0; i < prefixWords; ++i)
                ASSERT_EQ(parcel.writeInt32(-1), OK);
            const size_t start = parcel.dataPosition();
            ASSERT_EQ(value.writeToParcel(&parcel), OK);
            const size_t end = parcel.dataPosition();
            ASSERT_EQ(parcel.writeInt32(kTrailer), OK);

            parcel.setDataPosition(start);
            // The length word counts itself: it is the distance from its own first byte to the end
            // of the body.
            EXPECT_EQ(static_cast<size_t>(parcel.readInt32()), end - start);

            parcel.setDataPosition(start);
            // The object read into must not already equal the value, or a reader that changed
            // nothing would pass. For other() itself the starting point is therefore golden().
            TypeParam read = value == Cases::other() ? Cases::golden() : Cases::other();
            ASSERT_EQ(read.readFromParcel(&parcel), OK);
            EXPECT_EQ(read, value);
            EXPECT_EQ(parcel.dataPosition(), end);
            EXPECT_EQ(parcel.readInt32(), kTrailer);
        }
    }
}

TYPED_TEST(SizedParcelableTest, WriteThroughParcelableFramingAndReadBack) {
    using Cases = typename TestFixture::Cases;
    Parcel parcel;
    ASSERT_EQ(parcel.writeParcelable(Cases::golden()), OK);
    // The presence marker 1 comes before the sized body and is not counted in it, so the length
    // word is the same as in a bare write.
    EXPECT_EQ(toHex(parcel), canonicalHex(std::string("01000000 ") + Cases::kGoldenHex));

    parcel.setDataPosition(0);
    TypeParam read = Cases::other();
    ASSERT_EQ(parcel.readParcelable(&read), OK);
    EXPECT_EQ(read, Cases::golden());
    EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
}

TYPED_TEST(SizedParcelableTest, ParcelableNullMarkerReadsAsUnexpectedNull) {
    using Cases = typename TestFixture::Cases;
    const struct {
        int32_t marker;
        // Only marker 0 means null; -1 shows that a nonzero value other than 1 is taken as present
        // too.
        status_t status;
    } cases[] = {{0, UNEXPECTED_NULL}, {1, OK}, {-1, OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE("marker " + std::to_string(c.marker));
        Parcel parcel;
        ASSERT_EQ(parcel.writeInt32(c.marker), OK);
        // The body is written even after marker 0, so a reader that ignored the marker would
        // return golden() instead of leaving the members alone.
        ASSERT_EQ(Cases::golden().writeToParcel(&parcel), OK);
        parcel.setDataPosition(0);
        TypeParam read = Cases::other();
        EXPECT_EQ(statusToString(parcel.readParcelable(&read)), statusToString(c.status));
        EXPECT_EQ(read, c.status == OK ? Cases::golden() : Cases::other());
    }

    // A null parcelable is the marker alone, with no length word or body after it.
    Parcel null;
    ASSERT_EQ(null.writeNullableParcelable(nullptr), OK);
    EXPECT_EQ(toHex(null), "00000000");
}

TYPED_TEST(SizedParcelableTest, LengthsThatCannotHoldAFieldChangeNoMember) {
    using Cases = typename TestFixture::Cases;
    // The length includes its own four bytes, so 0 to 3 and the negative values are impossible.
    // Length 4 is the smallest valid body: it holds no fields, reads as OK and keeps the members
    // as they were.
    const struct {
        int32_t length;
        status_t status;
    } cases[] = {
            {0, BAD_VALUE},  {1, BAD_VALUE},  {2, BAD_VALUE},         {3, BAD_VALUE},
            {-1, BAD_VALUE}, {-4, BAD_VALUE}, {kInt32Min, BAD_VALUE}, {4, OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        Parcel parcel;
        // The golden fields follow the length word, so a reader that ignored it would read them.
        this->load(&parcel, 8, this->goldenBytes(), c.length);
        TypeParam read = Cases::other();
        EXPECT_EQ(statusToString(read.readFromParcel(&parcel)), statusToString(c.status));
        EXPECT_EQ(read, Cases::other());
        // One expectation fits both outcomes: a rejected length leaves the position just after its
        // word, and a body of length 4 ends at that same place.
        EXPECT_EQ(parcel.dataPosition(), 8u + 4u);
    }
}

TYPED_TEST(SizedParcelableTest, BodiesEndingPastTheInt32RangeOfPositionsAreRejected) {
    using Cases = typename TestFixture::Cases;
    const size_t goldenSize = this->goldenBytes().size();
    // The sum of start and length decides. From 12, a length of kInt32Max - 12 ends exactly at the
    // limit and is accepted, while kInt32Max - 11 ends one past it. Comparing without forming the
    // sum in int32 matters, since that sum would overflow in the rejected rows.
    const struct {
        size_t start;
        int32_t length;
        status_t status;
    } cases[] = {
            {0, kInt32Max, OK},
            {4, kInt32Max, BAD_VALUE},
            {12, kInt32Max - 12, OK},
            {12, kInt32Max - 11, BAD_VALUE},
            {12, kInt32Max - 8, BAD_VALUE},
            // Past the end of the data but inside the range: the reader itself accepts it.
            {12, static_cast<int32_t>(goldenSize) + 100, OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " length " + std::to_string(c.length));
        Parcel parcel;
        this->load(&parcel, c.start, this->goldenBytes(), c.length);
        TypeParam read = Cases::other();
        EXPECT_EQ(statusToString(read.readFromParcel(&parcel)), statusToString(c.status));
        if (c.status == OK) {
            EXPECT_EQ(read, Cases::golden());
            // The position follows the declared length even where no data exists. In the last row
            // the MsgPayload data ends at 80, but the position becomes 12 + 168 = 180.
            EXPECT_EQ(parcel.dataPosition(), c.start + static_cast<size_t>(c.length));
        } else {
            EXPECT_EQ(read, Cases::other());
            // The rejection comes after the length word is consumed and before a field is read.
            EXPECT_EQ(parcel.dataPosition(), c.start + 4);
        }
    }
}

// An older peer's body stops after some field; the next item follows it directly.
TYPED_TEST(SizedParcelableTest, OlderPeerBodyKeepsTheMissingMembersAndTheNextItemReads) {
    using Cases = typename TestFixture::Cases;
    // Entry 0 is the end of the length word, so ends[n] is the size of a body with n fields: for
    // MsgPayload, two fields make 12 bytes. The inclusive loop needs kFieldCount + 1 entries.
    const std::vector<size_t> ends = Cases::bodyEnds();
    // These are the bytes of kTrailer in parcel order, least significant first.
    const std::vector<uint8_t> trailer = fromHex("3412 5a5a");
    for (size_t fields = 0; fields <= Cases::kFieldCount; ++fields) {
        SCOPED_TRACE(std::to_string(fields) + " fields in the body");
        std::vector<uint8_t> body = this->goldenBytes();
        body.resize(ends[fields]);
        Parcel parcel;
        this->load(&parcel, 4, body, static_cast<int32_t>(body.size()), trailer);

        TypeParam read = Cases::other();
        ASSERT_EQ(read.readFromParcel(&parcel), OK);
        EXPECT_EQ(read, withFirstFields(Cases::other(), Cases::golden(), fields));
        EXPECT_EQ(parcel.dataPosition(), 4 + body.size());
        EXPECT_EQ(parcel.readInt32(), kTrailer);
    }
}

// The length is checked before each field only: a field that starts inside the declared body is
// read whole, and the position then goes back to the declared end.
TYPED_TEST(SizedParcelableTest, EveryDeclaredLengthReadsTheFieldsStartingInsideIt) {
    using Cases = typename TestFixture::Cases;
    const std::vector<size_t> ends = Cases::bodyEnds();
    for (size_t length = 4; length <= ends.back(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        size_t fieldsStarted = 0;
        // Field i starts at ends[i], so it is read when that offset is below the length. For
        // MsgPayload with length 9, the fields at 4 and 8 are read and the one at 12 is not; the
        // second runs to 12, and the position then returns to 9.
        while (fieldsStarted < Cases::kFieldCount && ends[fieldsStarted] < length)
            ++fieldsStarted;

        Parcel parcel;
        this->load(&parcel, 0, this->goldenBytes(), static_cast<int32_t>(length));
        TypeParam read = Cases::other();
        ASSERT_EQ(read.readFromParcel(&parcel), OK);
        EXPECT_EQ(read, withFirstFields(Cases::other(), Cases::golden(), fieldsStarted));
        EXPECT_EQ(parcel.dataPosition(), length);
    }
}

// A newer peer's body carries more fields after the known ones; they are skipped unread.
TYPED_TEST(SizedParcelableTest, NewerPeerFieldsAreSkippedAndTheNextItemReads) {
    using Cases = typename TestFixture::Cases;
    Parcel parcel;
    ASSERT_EQ(Cases::golden().writeToParcel(&parcel), OK);
    ASSERT_EQ(parcel.writeInt32(77), OK);
    ASSERT_EQ(parcel.writeString16(String16(u"from a newer definition")), OK);
    ASSERT_EQ(parcel.writeInt32Vector(std::vector<int32_t>{1, 2, 3}), OK);
    // The body starts at 0, so this position is also the new length. For MsgPayload the extra
    // fields take 4, 52 and 16 bytes after the first 68, giving 140.
    const size_t end = parcel.dataPosition();
    ASSERT_EQ(parcel.writeInt32(kTrailer), OK);
    // Writing at position 0 replaces the old length word in place and leaves the later bytes,
    // including the trailer, as they are.
    parcel.setDataPosition(0);
    ASSERT_EQ(parcel.writeInt32(static_cast<int32_t>(end)), OK);

    parcel.setDataPosition(0);
    TypeParam read = Cases::other();
    ASSERT_EQ(read.readFromParcel(&parcel), OK);
    EXPECT_EQ(read, Cases::golden());
    EXPECT_EQ(parcel.dataPosition(), end);
    EXPECT_EQ(parcel.readInt32(), kTrailer);
}

// Cutting a valid body at every length fails cleanly; without a whole length word nothing is read.
TYPED_TEST(SizedParcelableTest, TruncatedBodyFailsAtEveryCut) {
    using Cases = typename TestFixture::Cases;
    const std::vector<uint8_t> bytes = this->goldenBytes();
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Parcel parcel;
        // The length word still declares the full size, so from cut 4 onwards it passes its own
        // check and the failure has to come from a field read. For MsgPayload the last cut, at 67,
        // removes only a padding byte and must fail as well.
        ASSERT_EQ(parcel.setData(bytes.data(), cut), OK);
        TypeParam read = Cases::other();
        const status_t status = read.readFromParcel(&parcel);
        // The exact status depends on which field the cut falls in, and the fields before it may
        // already have been replaced, so later cuts check only that the read fails.
        EXPECT_NE(status, OK);
        if (cut < 4) {
            EXPECT_EQ(statusToString(status), statusToString(NOT_ENOUGH_DATA));
            EXPECT_EQ(read, Cases::other());
        }
    }
}

// A write that fails part-way passes its status on and leaves the length placeholder 0 in front
// of the bytes that did get written.
TYPED_TEST(SizedParcelableTest, WriteFailingPartWayReturnsItsStatusAndLeavesLengthZero) {
    using Cases = typename TestFixture::Cases;
    const std::string golden = canonicalHex(Cases::kGoldenHex);
    const size_t size = this->goldenBytes().size();
    for (size_t limit = 0; limit < size; ++limit) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        Parcel parcel;
        // No other test here expects BAD_INDEX, so getting it back shows that the status came from
        // the failed write and was not replaced on the way.
        parcel.setWriteLimit(limit, BAD_INDEX);
        EXPECT_EQ(statusToString(Cases::golden().writeToParcel(&parcel)),
                  statusToString(BAD_INDEX));
        ASSERT_LE(parcel.dataSize(), limit);
        // The cursor stays where the failed field write left it: after the fields written.
        EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
        // Below four bytes there is no placeholder to look at, and substr(8) would throw on text
        // shorter than eight digits.
        if (parcel.dataSize() < 4) continue;
        const std::string written = toHex(parcel);
        EXPECT_EQ(written.substr(0, 8), "00000000");
        // Each byte is two hex digits, so the first eight are the length word, where golden
        // differs from the placeholder. With 12 bytes written, digits 8 to 23 are compared.
        EXPECT_EQ(written.substr(8), golden.substr(8, written.size() - 8));
    }
}

TYPED_TEST(SizedParcelableTest, EqualityLooksAtEveryField) {
    using Cases = typename TestFixture::Cases;
    // Each call builds a separate object, so this compares contents and not identity.
    EXPECT_TRUE(Cases::golden() == Cases::golden());
    EXPECT_FALSE(Cases::golden() != Cases::golden());
    for (size_t field = 0; field < Cases::kFieldCount; ++field) {
        SCOPED_TRACE("field " + std::to_string(field));
        TypeParam changed = Cases::golden();
        // Exactly one field differs in each round, so a field left out of the comparison fails
        // under its own index. This relies on other() differing from golden() in every field.
        Cases::copyField(field, Cases::other(), &changed);
        EXPECT_FALSE(changed == Cases::golden());
        EXPECT_TRUE(changed != Cases::golden());
    }
}

}  // namespace
}  // namespace zvtest
