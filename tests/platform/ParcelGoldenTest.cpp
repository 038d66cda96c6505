// Golden bytes of every parcel item, of the interface token and of the status header, one line
// per case, checked both ways: writing the value gives exactly the bytes, and reading the bytes
// gives back the value and consumes all of them. Each encoding is then cut at every length, and a
// reader must refuse every cut.
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "PlatformTestSupport.h"

namespace {

using android::OK;
using android::Parcel;
using android::status_t;
using android::statusToString;
using android::String16;
using android::binder::Status;
using platformtest::canonicalHex;
using platformtest::DescriptorBinder;
using platformtest::Int32Parcelable;
using platformtest::setHex;
using platformtest::toHex;

// Pins the byte encoding of parcel items, interface tokens and status headers to a table of hex
// strings, then runs three tests over that table. Each entry pairs its bytes with a closure that
// writes the value and one that reads it back and checks it. A null closure takes the entry out of
// the tests that need it: the write test skips entries without a writer, the read and cut tests
// skip entries without a reader. The helpers build both closures from a single value, so the two
// directions can't drift apart. Read closures report failure through their status alone, which
// lets the cut test call them expecting an error.
struct GoldenCase {
    std::string name;
    // Bytes in parcel order, so words are little-endian: int32 -2 is feffffff. Spaces only group
    // the digits; the tests pass the string through canonicalHex, setHex or fromHex and never
    // compare it raw.
    std::string hex;
    // Null for bytes that a peer may send but this platform never writes.
    std::function<status_t(Parcel*)> write;
    // Reads one item and, when the read succeeds, expects the case's value. Null for a case that
    // is only written.
    std::function<status_t(const Parcel&)> readAndCheck;
};

// Reads one item and, when the read succeeds, expects `value`.
template <typename T, typename Read>
std::function<status_t(const Parcel&)> expecting(T value, Read read) {
    // Captures by copy, because the closure is stored in a GoldenCase and runs long after the
    // arguments of this call are gone.
    return [=](const Parcel& p) {
        // T has to be default constructible, and comparable with == for the check below.
        T out{};
        const status_t err = read(p, &out);
        // The value is checked only after a successful read. A failed read must not record a test
        // failure here, since the cut test runs the same closure on truncated bytes and wants it
        // to fail.
        if (err == OK) {
            EXPECT_EQ(out, value);
        }
        // The caller judges the status: the read test requires OK, the cut test requires anything
        // else.
        return err;
    };
}

// Builds a case checked in both directions. T is deduced from `value`, and through it the generic
// lambdas of ACCESSORS choose the overload: a String16 and an std::optional<String16> go through
// the same accessor names but different overloads.
template <typename T, typename Write, typename Read>
GoldenCase item(std::string name, std::string hex, T value, Write write, Read read) {
    // `value` is copied into both closures, so it must not be moved into the first one: the reader
    // still needs it.
    return {std::move(name), std::move(hex), [=](Parcel* p) { return write(*p, value); },
            expecting(value, read)};
}

// Builds a case for bytes that have a defined reading but are not what a write gives. The bool
// word 2 reads as true, for example, while writing true gives 01000000. The null writer keeps such
// a case out of the write test.
template <typename T, typename Read>
GoldenCase readOnly(std::string name, std::string hex, T value, Read read) {
    return {std::move(name), std::move(hex), nullptr, expecting(value, read)};
}

// A writer and a reader of the parcel, by name; the value's type picks the overload.
#define ACCESSORS(writer, reader)                         \
    [](Parcel& p, const auto& v) { return p.writer(v); }, \
            [](const Parcel& p, auto* v) { return p.reader(v); }

// Status is written and read by its own methods, not by methods of Parcel, so ACCESSORS can't name
// them. These two lambdas adapt them to the same shapes: writer(parcel, value) and reader(parcel,
// pointer).
const auto kStatusAccessors =
        std::make_pair([](Parcel& p, const Status& s) { return s.writeToParcel(&p); },
                       [](const Parcel& p, Status* s) { return s->readFromParcel(p); });
// Expands to two arguments, the writer and the reader that item() takes last. Read-only cases use
// kStatusAccessors.second directly.
#define STATUS_ACCESSORS kStatusAccessors.first, kStatusAccessors.second

// A status is its exception code, then, unless it is OK, a String16 message, a stack trace size
// and, for a service-specific error, its number. So f8ffffff, 01000000 61000000, 00000000,
// 2a000000 is code -8, "a", no trace, 42. A nonzero trace size counts its own word: 0c000000 is
// followed by 8 bytes of trace. The sizes of the headers that may precede a status count the same
// way, so 80ffffff 08000000 aaaaaaaa has one word of content after the size.
std::vector<GoldenCase> goldenCases() {
    using OptString16 = std::optional<String16>;
    using Bytes = std::vector<uint8_t>;
    // The length is given because a constructor that looks for the terminator would stop at the
    // first zero and keep only "a". With 3 units the encoding is the count 3, then 0061 0000 0062
    // and the terminating 0000.
    const String16 kEmbeddedZero(u"a\0b", 3);
    // A String16 is its count of UTF-16 units, the units, a zero unit, then zeros up to a multiple
    // of 4. "ab" takes 6 bytes with its terminator and is padded to 8, while "abc" takes exactly 8
    // and gets no padding. Byte vectors have no terminator: 4 bytes need no padding, 5 are padded
    // to 8. A null string or vector is the single word -1, which keeps it distinct from an empty
    // one, whose count is 0.
    return {
            item("int32 0", "00000000", int32_t{0}, ACCESSORS(writeInt32, readInt32)),
            item("int32 1", "01000000", int32_t{1}, ACCESSORS(writeInt32, readInt32)),
            item("int32 -2", "feffffff", int32_t{-2}, ACCESSORS(writeInt32, readInt32)),
            item("int32 max", "ffffff7f", int32_t{INT32_MAX}, ACCESSORS(writeInt32, readInt32)),
            item("int32 min", "00000080", int32_t{INT32_MIN}, ACCESSORS(writeInt32, readInt32)),
            item("uint32 0x80000001", "01000080", uint32_t{0x80000001},
                 ACCESSORS(writeUint32, readUint32)),
            item("int64 0x0102030405060708", "08070605 04030201", int64_t{0x0102030405060708},
                 ACCESSORS(writeInt64, readInt64)),
            item("int64 -1", "ffffffff ffffffff", int64_t{-1}, ACCESSORS(writeInt64, readInt64)),
            item("int64 min", "00000000 00000080", int64_t{INT64_MIN},
                 ACCESSORS(writeInt64, readInt64)),
            item("bool true", "01000000", true, ACCESSORS(writeBool, readBool)),
            item("bool false", "00000000", false, ACCESSORS(writeBool, readBool)),
            readOnly("bool from the word 2", "02000000", true,
                     [](const Parcel& p, bool* v) { return p.readBool(v); }),
            readOnly("bool from the word 0x80000000", "00000080", true,
                     [](const Parcel& p, bool* v) { return p.readBool(v); }),

            item("String16 empty", "00000000 00000000", String16(u""),
                 ACCESSORS(writeString16, readString16)),
            item("String16 a", "01000000 61000000", String16(u"a"),
                 ACCESSORS(writeString16, readString16)),
            item("String16 ab", "02000000 61006200 00000000", String16(u"ab"),
                 ACCESSORS(writeString16, readString16)),
            item("String16 abc", "03000000 61006200 63000000", String16(u"abc"),
                 ACCESSORS(writeString16, readString16)),
            item("String16 abcd", "04000000 61006200 63006400 00000000", String16(u"abcd"),
                 ACCESSORS(writeString16, readString16)),
            item("String16 U+00E9", "01000000 e9000000", String16(u"\u00e9"),
                 ACCESSORS(writeString16, readString16)),
            item("String16 U+1F600 as a surrogate pair", "02000000 3dd800de 00000000",
                 String16(u"\U0001F600"), ACCESSORS(writeString16, readString16)),
            item("String16 holding a lone surrogate", "01000000 00d80000", String16(u"\xD800"),
                 ACCESSORS(writeString16, readString16)),
            item("String16 with an embedded zero", "03000000 61000000 62000000", kEmbeddedZero,
                 ACCESSORS(writeString16, readString16)),
            item("String16 null", "ffffffff", OptString16(),
                 ACCESSORS(writeString16, readString16)),
            item("String16 nullable present", "01000000 61000000", OptString16(String16(u"a")),
                 ACCESSORS(writeString16, readString16)),

            item("UTF-8 as UTF-16 empty", "00000000 00000000", std::string(),
                 ACCESSORS(writeUtf8AsUtf16, readUtf8FromUtf16)),
            item("UTF-8 as UTF-16 ab", "02000000 61006200 00000000", std::string("ab"),
                 ACCESSORS(writeUtf8AsUtf16, readUtf8FromUtf16)),
            item("UTF-8 as UTF-16 U+20AC", "01000000 ac200000", std::string("\xe2\x82\xac"),
                 ACCESSORS(writeUtf8AsUtf16, readUtf8FromUtf16)),
            item("UTF-8 as UTF-16 U+00E9 U+1F600", "03000000 e9003dd8 00de0000",
                 std::string("\xc3\xa9\xf0\x9f\x98\x80"),
                 ACCESSORS(writeUtf8AsUtf16, readUtf8FromUtf16)),
            item("UTF-8 as UTF-16 null", "ffffffff", std::optional<std::string>(),
                 ACCESSORS(writeUtf8AsUtf16, readUtf8FromUtf16)),

            item("int32 vector empty", "00000000", std::vector<int32_t>(),
                 ACCESSORS(writeInt32Vector, readInt32Vector)),
            item("int32 vector 1 -1 max", "03000000 01000000 ffffffff ffffff7f",
                 std::vector<int32_t>{1, -1, INT32_MAX},
                 ACCESSORS(writeInt32Vector, readInt32Vector)),
            item("int32 vector null", "ffffffff", std::optional<std::vector<int32_t>>(),
                 ACCESSORS(writeInt32Vector, readInt32Vector)),

            item("byte vector of 0", "00000000", Bytes(),
                 ACCESSORS(writeByteVector, readByteVector)),
            item("byte vector of 1", "01000000 01000000", Bytes{0x01},
                 ACCESSORS(writeByteVector, readByteVector)),
            item("byte vector of 2", "02000000 01020000", Bytes{0x01, 0x02},
                 ACCESSORS(writeByteVector, readByteVector)),
            item("byte vector of 3", "03000000 01020300", Bytes{0x01, 0x02, 0x03},
                 ACCESSORS(writeByteVector, readByteVector)),
            item("byte vector of 4", "04000000 01020304", Bytes{0x01, 0x02, 0x03, 0x04},
                 ACCESSORS(writeByteVector, readByteVector)),
            item("byte vector of 5", "05000000 007f80ff 01000000",
                 Bytes{0x00, 0x7f, 0x80, 0xff, 0x01}, ACCESSORS(writeByteVector, readByteVector)),
            item("byte vector null", "ffffffff", std::optional<Bytes>(),
                 ACCESSORS(writeByteVector, readByteVector)),

            item("String16 vector empty", "00000000", std::vector<String16>(),
                 ACCESSORS(writeString16Vector, readString16Vector)),
            item("String16 vector a, empty, ab",
                 "03000000 01000000 61000000 00000000 00000000 02000000 61006200 00000000",
                 std::vector<String16>{String16(u"a"), String16(), String16(u"ab")},
                 ACCESSORS(writeString16Vector, readString16Vector)),

            item(
                    "parcelable present", "01000000 44332211", Int32Parcelable(0x11223344),
                    [](Parcel& p, const Int32Parcelable& v) { return p.writeParcelable(v); },
                    [](const Parcel& p, Int32Parcelable* v) { return p.readParcelable(v); }),
            readOnly("parcelable behind a presence word other than 1", "ffffffff 44332211",
                     Int32Parcelable(0x11223344),
                     [](const Parcel& p, Int32Parcelable* v) { return p.readParcelable(v); }),
            {"parcelable null", "00000000",
             [](Parcel* p) { return p->writeNullableParcelable(nullptr); }, nullptr},

            // checkInterface answers true or false; a refused token reads as BAD_TYPE here.
            {"interface token ab, policy 0",
             "00000080 ffffffff 52444e56 02000000 61006200 00000000",
             [](Parcel* p) { return p->writeInterfaceToken(String16(u"ab")); },
             [](const Parcel& p) {
                 // Made with the same string that the token carries, and held in an sp for the
                 // length of the call because checkInterface is given a bare pointer.
                 const android::sp<DescriptorBinder> binder =
                         android::sp<DescriptorBinder>::make(String16(u"ab"));
                 // Turning false into an error status lets the cut test treat a refused token like
                 // any other failed read.
                 return p.checkInterface(binder.get()) ? OK : android::BAD_TYPE;
             }},

            {"interface token ab, thread policy 0x4",
             "04000080 ffffffff 52444e56 02000000 61006200 00000000",
             [](Parcel* p) {
                 // The policy belongs to the calling thread, not to the parcel, so it has to be
                 // set on the thread that writes the token.
                 android::IPCThreadState* const thread = android::IPCThreadState::self();
                 // Shows up in the first word of the token: 0x4 gives 0x80000004, bytes 04000080,
                 // where policy 0 gives 00000080.
                 thread->setStrictModePolicy(0x4);
                 // The status is held back instead of returned at once, so that the policy is
                 // reset even when the write fails.
                 const status_t err = p->writeInterfaceToken(String16(u"ab"));
                 // Without this, later tokens written on this thread would carry 0x4, and the
                 // policy 0 case would no longer match if it ran after this one.
                 thread->setStrictModePolicy(0);
                 return err;
             },
             nullptr},

            item("status OK", "00000000", Status::ok(), STATUS_ACCESSORS),
            item("status exception with a message", "fdffffff 02000000 61006200 00000000 00000000",
                 Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "ab"), STATUS_ACCESSORS),
            item("status exception without a message", "fcffffff 00000000 00000000 00000000",
                 Status::fromExceptionCode(Status::EX_NULL_POINTER), STATUS_ACCESSORS),
            item("status service-specific 42", "f8ffffff 01000000 61000000 00000000 2a000000",
                 Status::fromServiceSpecificError(42, "a"), STATUS_ACCESSORS),
            item("status service-specific -1", "f8ffffff 00000000 00000000 00000000 ffffffff",
                 Status::fromServiceSpecificError(-1), STATUS_ACCESSORS),
            {"writeNoException", "00000000", [](Parcel* p) { return p->writeNoException(); },
             [](const Parcel& p) {
                 // Starts out as an error, so that isOk() below can hold only if the read really
                 // replaced it.
                 Status s = Status::fromServiceSpecificError(1);
                 const status_t err = s.readFromParcel(p);
                 // As in expecting(), nothing is checked after a failed read, since the cut test
                 // runs this too.
                 if (err == OK) {
                     EXPECT_TRUE(s.isOk());
                 }
                 return err;
             }},
            readOnly("status behind a reply header", "80ffffff 08000000 aaaaaaaa", Status::ok(),
                     kStatusAccessors.second),
            readOnly("status behind a reply header of its size word alone", "80ffffff 04000000",
                     Status::ok(), kStatusAccessors.second),
            readOnly("status behind a noted-appops header",
                     "81ffffff 0c000000 11111111 22222222 "
                     "f8ffffff 01000000 61000000 00000000 2a000000",
                     Status::fromServiceSpecificError(42, "a"), kStatusAccessors.second),
            readOnly("OK behind a noted-appops header", "81ffffff 08000000 11111111 00000000",
                     Status::ok(), kStatusAccessors.second),
            readOnly("reply header behind a noted-appops header",
                     "81ffffff 04000000 80ffffff 04000000", Status::ok(), kStatusAccessors.second),
            readOnly("status with a null message", "fdffffff ffffffff 00000000",
                     Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT),
                     kStatusAccessors.second),
            readOnly("status with a remote stack trace",
                     "fdffffff 01000000 61000000 0c000000 aaaaaaaa bbbbbbbb",
                     Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "a"),
                     kStatusAccessors.second),
            readOnly("service-specific status with a remote stack trace",
                     "f8ffffff 00000000 00000000 08000000 aaaaaaaa 2a000000",
                     Status::fromServiceSpecificError(42), kStatusAccessors.second),
            readOnly("status with an exception code this side has no name for",
                     "9cffffff 00000000 00000000 00000000", Status::fromExceptionCode(-100),
                     kStatusAccessors.second),
    };
}

// Fills the parcel's buffer with 0xaa and empties it again, so that a write which leaves a byte
// unset shows it.
void dirty(Parcel* parcel) {
    // 256 bytes is well above the longest encoding in the table, so every byte a case writes lands
    // on an 0xaa.
    const std::vector<uint8_t> stale(256, 0xaa);
    ASSERT_EQ(parcel->write(stale.data(), stale.size()), OK);
    // Shrinks the data but is meant to keep the buffer with its stale bytes; releasing the storage
    // instead would defeat the purpose.
    ASSERT_EQ(parcel->setDataSize(0), OK);
    // The write above left the cursor at 256. It must be back at 0, or the case would be written
    // behind a gap.
    ASSERT_EQ(parcel->dataPosition(), 0u);
}

// Padding is where the dirty buffer matters: "byte vector of 1" must give 01000000 01000000, and a
// writer that skipped its three padding bytes would show 01aaaaaa in the second word.
TEST(ParcelGolden, EachWriteProducesExactlyItsBytesWithZeroPadding) {
    for (const GoldenCase& c : goldenCases()) {
        if (!c.write) continue;
        SCOPED_TRACE(c.name);
        Parcel parcel;
        dirty(&parcel);
        // Compared as text so that a failure prints the name of the status. The assertion ends the
        // test at the first case that can't be written.
        ASSERT_EQ(statusToString(c.write(&parcel)), "OK");
        EXPECT_EQ(toHex(parcel), canonicalHex(c.hex));
        // The cursor must end up behind the padding, where the next item starts.
        EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
    }
}

// Matching the value is not enough: a reader that stopped before the padding, or misjudged the
// size of a skipped header, would leave the next item to be read from the wrong place.
TEST(ParcelGolden, EachEncodingReadsBackAsItsValueAndIsConsumedWhole) {
    for (const GoldenCase& c : goldenCases()) {
        if (!c.readAndCheck) continue;
        SCOPED_TRACE(c.name);
        Parcel parcel;
        setHex(&parcel, c.hex);
        EXPECT_EQ(statusToString(c.readAndCheck(parcel)), "OK");
        // For the reply header 80ffffff 08000000 aaaaaaaa, the 4 bytes of the code and the 8 that
        // the size covers must bring the cursor to 12.
        EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
    }
}

// Covers cuts that lose no content as well: "String16 a" cut to 6 bytes still has its letter but
// no terminator, and "byte vector of 1" cut to 5 still has its byte but no padding. Both must be
// refused.
TEST(ParcelGolden, EachEncodingCutShortAtAnyLengthIsRefused) {
    for (const GoldenCase& c : goldenCases()) {
        if (!c.readAndCheck) continue;
        const std::vector<uint8_t> whole = platformtest::fromHex(c.hex);
        // Runs from the empty parcel to one byte short, so "int32 1" is tried at 0, 1, 2 and 3
        // bytes. The whole length is left out because there the read has to succeed.
        for (size_t length = 0; length < whole.size(); ++length) {
            // Names the length too, since one case goes through many cuts.
            SCOPED_TRACE(c.name + ", cut to " + std::to_string(length) + " bytes");
            Parcel parcel;
            ASSERT_EQ(parcel.setData(whole.data(), length), OK);
            // Any error will do; which one a reader reports for a given cut is not fixed here.
            EXPECT_NE(c.readAndCheck(parcel), OK);
        }
    }
}

}  // namespace
