// Where a parcel keeps its bytes: inline up to Parcel::kInlineCapacity, on the heap past it,
// growing geometrically; capacity kept when a parcel is emptied and reused; bytes of someone else
// read in place until the parcel first changes them. Whatever the storage, a parcel must hold the
// same bytes and read back the same values as a fresh parcel given the same operations.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <utils/String16.h>

#include "AllocationProbe.h"
#include "PlatformTestSupport.h"

namespace {

using android::OK;
using android::Parcel;
using android::String16;
using platformtest::allocationProbeWorks;
using platformtest::allocationsDuring;
using platformtest::Int32Parcelable;
using platformtest::toHex;

constexpr size_t kInline = Parcel::kInlineCapacity;

// Returns a copy, so the result can still be compared after the parcel has changed or moved its
// storage.
std::vector<uint8_t> bytesOf(const Parcel& p) {
    return {p.data(), p.data() + p.dataSize()};
}

// The values start at 1, 8, 15 and, because 7 is odd, do not repeat within 256 bytes. Bytes that
// were shifted, lost or zeroed therefore show up in a comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// One of every kind of item, `n` elements in each vector: n = 0 fits inline, n = 100 does not.
void writeSample(Parcel* p, size_t n) {
    std::vector<int32_t> ints;
    std::vector<uint8_t> bytes;
    std::vector<String16> strings;
    for (size_t i = 0; i < n; ++i) {
        // With n = 100 the values run from -50 to 49, so both signs are covered.
        ints.push_back(static_cast<int32_t>(i) - 50);
        bytes.push_back(static_cast<uint8_t>(i));
        // The lengths cycle through 0 to 19 and the letter changes with i: element 0 is empty and
        // element 23 is "xxx". The vector thus mixes empty strings with both kinds of padding.
        strings.push_back(String16(std::string(i % 20, 'a' + static_cast<char>(i % 26)).c_str()));
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on
    // with a partly written parcel.
    ASSERT_EQ(p->writeInt32(-7), OK);
    ASSERT_EQ(p->writeBool(true), OK);
    ASSERT_EQ(p->writeInt64(INT64_C(0x0102030405060708)), OK);
    ASSERT_EQ(p->writeString16(String16(u"h\u00e9llo")), OK);
    // Ten UTF-8 bytes become seven UTF-16 units: the accented letter shrinks from two bytes to one
    // unit, and the last character needs a surrogate pair.
    ASSERT_EQ(p->writeUtf8AsUtf16(std::string("caf\xc3\xa9 \xf0\x9f\x98\x80")), OK);
    ASSERT_EQ(p->writeInt32Vector(ints), OK);
    ASSERT_EQ(p->writeByteVector(bytes), OK);
    ASSERT_EQ(p->writeString16Vector(strings), OK);
    ASSERT_EQ(p->writeParcelable(Int32Parcelable(99)), OK);
}

// Reads what writeSample(n) wrote and checks every value, and that nothing is left.
void checkSample(const Parcel& p, size_t n) {
    // A fresh parcel given the same writes is the reference for the byte comparison at the end,
    // whatever storage p has been through.
    Parcel expected;
    writeSample(&expected, n);
    expected.setDataPosition(0);
    // The caller may pass a parcel whose cursor is still at the end of its writes. Rewinding works
    // through a const reference, but it does move the caller's cursor.
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), -7);
    EXPECT_TRUE(p.readBool());
    EXPECT_EQ(p.readInt64(), INT64_C(0x0102030405060708));
    String16 s;
    EXPECT_EQ(p.readString16(&s), OK);
    EXPECT_EQ(s, String16(u"h\u00e9llo"));
    std::string utf8;
    EXPECT_EQ(p.readUtf8FromUtf16(&utf8), OK);
    EXPECT_EQ(utf8, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    std::vector<int32_t> ints;
    std::vector<uint8_t> bytes;
    std::vector<String16> strings;
    EXPECT_EQ(p.readInt32Vector(&ints), OK);
    EXPECT_EQ(p.readByteVector(&bytes), OK);
    EXPECT_EQ(p.readString16Vector(&strings), OK);
    EXPECT_EQ(ints.size(), n);
    EXPECT_EQ(bytes.size(), n);
    ASSERT_EQ(strings.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(ints[i], static_cast<int32_t>(i) - 50);
        EXPECT_EQ(bytes[i], static_cast<uint8_t>(i));
        // Checking the length is enough here, because the comparison of all bytes below covers the
        // letters.
        EXPECT_EQ(strings[i].size(), i % 20);
    }
    Int32Parcelable parcelable;
    EXPECT_EQ(p.readParcelable(&parcelable), OK);
    EXPECT_EQ(parcelable.value, 99);
    EXPECT_EQ(p.dataAvail(), 0u);
    // Reads skip padding without looking at it. Comparing the whole data also catches stale bytes
    // left there by an earlier use of the buffer.
    EXPECT_EQ(toHex(p), toHex(expected));
}

TEST(ParcelStorage, StaysInlineUpToItsCapacityAndMovesToTheHeapPastIt) {
    // The sizes sit just below, at and just above the inline capacity and its double, plus nothing
    // at all and one much larger write.
    for (const size_t size : {size_t{0}, size_t{4}, kInline - 4, kInline, kInline + 4, 2 * kInline,
                              2 * kInline + 4, 64 * kInline}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::vector<uint8_t> bytes = pattern(size);
        Parcel p;
        // The source bytes are built beforehand, so that the count covers what the parcel itself
        // allocates during the write.
        const size_t allocations =
                allocationsDuring([&] { ASSERT_EQ(p.write(bytes.data(), size), OK); });
        EXPECT_EQ(bytesOf(p), bytes);
        EXPECT_GE(p.dataCapacity(), size);
        if (size <= kInline) {
            // Inline data must report exactly the inline capacity, however few bytes are used.
            EXPECT_EQ(p.dataCapacity(), kInline);
        }
        // Allocation counts mean something just where the probe works; the checks on contents and
        // capacity above hold either way.
        if (allocationProbeWorks()) {
            // Even 64 times the inline capacity must take one allocation: the parcel has to go
            // straight to the size it needs and not double its way up.
            EXPECT_EQ(allocations, size <= kInline ? 0u : 1u);
        }
    }
}

TEST(ParcelStorage, GrowsGeometricallyItemByItem) {
    Parcel p;
    size_t capacity = p.dataCapacity();
    size_t growths = 0;
    for (int32_t i = 0; i < 16384; ++i) {  // 64 KiB, 256 times the inline capacity
        ASSERT_EQ(p.writeInt32(i), OK);
        // Growth is seen from outside as a change of capacity. Each change must at least double
        // the old value, which keeps the copying done by many small writes linear overall.
        if (p.dataCapacity() != capacity) {
            EXPECT_GE(p.dataCapacity(), 2 * capacity) << "grew from " << capacity;
            capacity = p.dataCapacity();
            ++growths;
        }
    }
    // The inline capacity is 64 KiB / 256 = 256 bytes, and doubling it eight times gives 65536,
    // exactly what 16384 items of 4 bytes need.
    EXPECT_LE(growths, 8u);
    p.setDataPosition(0);
    for (int32_t i = 0; i < 16384; ++i)
        ASSERT_EQ(p.readInt32(), i);
}

TEST(ParcelStorage, AReusedParcelKeepsItsCapacityAndGivesTheBytesOfAFreshOne) {
    // Three ways to empty a parcel that must have the same effect: size and cursor go to 0 and the
    // buffer stays. resizeForReceive must return a pointer even for 0 bytes, as null is its sign
    // of failure.
    const std::vector<std::pair<std::string, std::function<void(Parcel*)>>> resets = {
            {"setDataSize(0)", [](Parcel* p) { ASSERT_EQ(p->setDataSize(0), OK); }},
            {"setData(empty)", [](Parcel* p) { ASSERT_EQ(p->setData(nullptr, 0), OK); }},
            {"resizeForReceive(0)", [](Parcel* p) { ASSERT_NE(p->resizeForReceive(0), nullptr); }},
    };
    for (const auto& [name, reset] : resets) {
        for (const size_t n : {size_t{0}, size_t{100}}) {
            SCOPED_TRACE(name + ", then " + std::to_string(n) + " elements");
            Parcel p;
            writeSample(&p, 300);  // well past the inline storage
            const size_t capacity = p.dataCapacity();
            // Without a heap buffer to keep, the capacity checks below would prove nothing.
            ASSERT_GT(capacity, kInline);
            reset(&p);
            EXPECT_EQ(p.dataSize(), 0u);
            EXPECT_EQ(p.dataPosition(), 0u);
            EXPECT_EQ(p.dataCapacity(), capacity);
            writeSample(&p, n);
            // Both samples are smaller than the first one of 300 elements, so they must fit
            // without growing. The small one must not send the parcel back to its inline storage
            // either.
            EXPECT_EQ(p.dataCapacity(), capacity);
            // The buffer still holds bytes of the larger sample, so this also shows that the new
            // items write their padding and do not inherit it.
            checkSample(p, n);
        }
    }
}

TEST(ParcelStorage, FreeDataGoesBackToTheInlineStorage) {
    Parcel p;
    writeSample(&p, 300);
    // Unlike the resets above, freeData gives up the heap buffer as well, and the capacity falls
    // back to the inline one. The parcel must stay usable afterwards.
    p.freeData();
    EXPECT_EQ(p.dataSize(), 0u);
    EXPECT_EQ(p.dataCapacity(), kInline);
    writeSample(&p, 0);
    checkSample(p, 0);
}

// A buffer of someone else's, 8-byte aligned, which the test checks is never changed.
struct Foreign {
    explicit Foreign(size_t n) {
        Parcel p;
        writeSample(&p, n);
        // Rounds up to whole words: 100 bytes need (100 + 7) / 8 = 13 words, or 104 bytes. The
        // true length is kept in size, so the spare bytes are not taken for data.
        words.resize((p.dataSize() + 7) / 8);
        std::memcpy(words.data(), p.data(), p.dataSize());
        size = p.dataSize();
        // This snapshot has to come after size is set, because bytes() uses size to know how much
        // to copy.
        original = bytes();
    }
    // The pointer leads into the vector, so a parcel that references it may read from it just as
    // long as this object lives.
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
    std::vector<uint8_t> bytes() const { return {data(), data() + size}; }
    // Elements of 64 bits give the storage its 8-byte alignment, which a vector of bytes would not
    // promise by its type.
    std::vector<uint64_t> words;
    size_t size;
    std::vector<uint8_t> original;
};

TEST(ParcelStorage, ReferencedBytesAreReadInPlace) {
    for (const size_t n : {size_t{0}, size_t{100}}) {
        SCOPED_TRACE(std::to_string(n) + " elements");
        const Foreign foreign(n);
        Parcel p;
        ASSERT_EQ(p.setDataReference(foreign.data(), foreign.size), OK);
        // The same address proves that nothing was copied. This must hold for the small sample
        // too, although small data could fit inline.
        EXPECT_EQ(p.data(), foreign.data());
        EXPECT_EQ(p.dataSize(), foreign.size);
        EXPECT_EQ(p.dataPosition(), 0u);
        checkSample(p, n);
        EXPECT_EQ(p.data(), foreign.data()) << "reading copied the bytes";
        EXPECT_EQ(foreign.bytes(), foreign.original);
    }
}

// Every change to a parcel that references bytes gives the bytes the same change gives a parcel
// that holds a copy of them, and leaves the referenced bytes alone.
TEST(ParcelStorage, TheFirstChangeToReferencedBytesCopiesThemAndChangesOnlyTheCopy) {
    // Each change is applied to a parcel that references the bytes and to one that holds a copy,
    // so it may depend on the parcel passed in but on nothing that differs between the two.
    const std::vector<std::pair<std::string, std::function<void(Parcel*)>>> changes = {
            {"append an int32",
             [](Parcel* p) {
                 p->setDataPosition(p->dataSize());
                 ASSERT_EQ(p->writeInt32(0x11223344), OK);
             }},
            {"overwrite the first word",
             [](Parcel* p) {
                 p->setDataPosition(0);
                 ASSERT_EQ(p->writeInt32(-1), OK);
             }},
            {"write past the end",
             [](Parcel* p) {
                 // Leaves a gap of eight bytes after the data, which must read as zeros in the
                 // referencing parcel as well.
                 p->setDataPosition(p->dataSize() + 8);
                 ASSERT_EQ(p->writeInt32(5), OK);
             }},
            {"grow", [](Parcel* p) { ASSERT_EQ(p->setDataSize(p->dataSize() + 1000), OK); }},
            {"shrink", [](Parcel* p) { ASSERT_EQ(p->setDataSize(12), OK); }},
            {"make room", [](Parcel* p) { ASSERT_EQ(p->setDataCapacity(100000), OK); }},
            {"resize for receive",
             [](Parcel* p) {
                 // The caller writes through the returned pointer, so the parcel must have moved
                 // to its own storage by then, or the memset would alter the referenced bytes. The
                 // first eight bytes are left as they were, to show that they came along in the
                 // copy.
                 uint8_t* data = p->resizeForReceive(20);
                 ASSERT_NE(data, nullptr);
                 std::memset(data + 8, 0xAB, 12);
             }},
            {"replace", [](Parcel* p) { ASSERT_EQ(p->setData(p->data() + 4, 8), OK); }},
            {"free", [](Parcel* p) { p->freeData(); }},
            {"reference again",
             [](Parcel* p) {
                 // Static, because the parcel goes on pointing at the array after the lambda has
                 // returned.
                 static const uint32_t kOther[2] = {1, 2};
                 ASSERT_EQ(p->setDataReference(reinterpret_cast<const uint8_t*>(kOther), 8), OK);
             }},
    };
    for (const size_t n : {size_t{0}, size_t{100}}) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(name + ", " + std::to_string(n) + " elements");
            const Foreign foreign(n);
            Parcel referenced;
            ASSERT_EQ(referenced.setDataReference(foreign.data(), foreign.size), OK);
            Parcel copied;
            ASSERT_EQ(copied.setData(foreign.data(), foreign.size), OK);
            change(&referenced);
            change(&copied);
            EXPECT_EQ(toHex(referenced), toHex(copied));
            EXPECT_EQ(referenced.dataPosition(), copied.dataPosition());
            EXPECT_EQ(foreign.bytes(), foreign.original);
            // Where the parcel is left with data of its own, that data must sit at another
            // address. After "free" there is no data to locate, and "reference again" leaves it
            // pointing at someone else's bytes on purpose.
            if (name != "reference again" && referenced.dataSize() > 0) {
                EXPECT_NE(referenced.data(), foreign.data());
            }
        }
    }
}

TEST(ParcelStorage, UnalignedBytesAreCopiedRatherThanReferenced) {
    const Foreign foreign(10);
    // One spare byte lets the same data start at offset 1, which cannot be aligned for the 32-bit
    // and 64-bit items inside it.
    std::vector<uint8_t> shifted(foreign.size + 1);
    std::memcpy(shifted.data() + 1, foreign.data(), foreign.size);
    Parcel p;
    // The call still succeeds. The caller sees the fallback to a copy just by comparing addresses,
    // as the next check does.
    ASSERT_EQ(p.setDataReference(shifted.data() + 1, foreign.size), OK);
    EXPECT_NE(p.data(), shifted.data() + 1);
    checkSample(p, 10);
}

TEST(ParcelStorage, AReferenceKeepsTheParcelsOwnStorageForLater) {
    Parcel p;
    writeSample(&p, 300);
    const size_t capacity = p.dataCapacity();
    const Foreign foreign(0);
    ASSERT_EQ(p.setDataReference(foreign.data(), foreign.size), OK);
    // While it references, the parcel reports the size of the referenced bytes as its capacity, so
    // there appears to be no spare room to write into.
    EXPECT_EQ(p.dataCapacity(), foreign.size);
    // Changing the size ends the reference, and the larger buffer from before must come back into
    // use instead of having been freed.
    ASSERT_EQ(p.setDataSize(0), OK);
    EXPECT_EQ(p.dataCapacity(), capacity);
}

TEST(ParcelStorage, ResizeForReceiveKeepsTheFirstBytesAndTheCapacity) {
    Parcel p;
    const std::vector<uint8_t> bytes = pattern(1000);
    ASSERT_EQ(p.write(bytes.data(), bytes.size()), OK);
    // Puts the cursor somewhere other than 0 and past the new size of 10, so that the reset below
    // can be seen.
    p.setDataPosition(40);
    const size_t capacity = p.dataCapacity();

    uint8_t* data = p.resizeForReceive(10);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, p.data());
    EXPECT_EQ(p.dataSize(), 10u);
    EXPECT_EQ(p.dataPosition(), 0u);
    EXPECT_EQ(p.dataCapacity(), capacity);
    EXPECT_EQ(bytesOf(p), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));

    // Now the parcel has to grow from 10 bytes to more than its buffer holds. Those 10 must
    // survive the move; the rest is for the receiver to fill, so it is not compared.
    data = p.resizeForReceive(4 * capacity);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 10),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
    EXPECT_GE(p.dataCapacity(), 4 * capacity);

    const std::vector<uint8_t> before = bytesOf(p);
    // One byte more than a signed 32-bit size can express, 2147483648, is refused with null, and
    // the parcel keeps its data as it was. The sum is done in size_t because it would overflow an
    // int.
    EXPECT_EQ(p.resizeForReceive(size_t{INT32_MAX} + 1), nullptr);
    EXPECT_EQ(bytesOf(p), before);
}

// Vectors are copied out of the data in bulk; a cursor moved to an odd offset must read the same
// elements as an aligned one (the copy then cannot assume aligned elements).
TEST(ParcelStorage, ScalarVectorsAtAnOddCursorReadTheSameElements) {
    const std::vector<int32_t> ints = {1, -2, 0x7fffffff, INT32_MIN, 5};
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
    // Offset 0 is the aligned case for comparison; at 1, 2 and 3 the int32 elements straddle word
    // boundaries.
    for (size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        Parcel p;
        p.setDataPosition(offset);
        ASSERT_EQ(p.writeInt32Vector(ints), OK);
        ASSERT_EQ(p.writeByteVector(bytes), OK);
        p.setDataPosition(offset);
        std::vector<int32_t> readInts;
        std::vector<uint8_t> readBytes;
        EXPECT_EQ(p.readInt32Vector(&readInts), OK);
        EXPECT_EQ(p.readByteVector(&readBytes), OK);
        EXPECT_EQ(readInts, ints);
        EXPECT_EQ(readBytes, bytes);
        // The items take 24 and 12 bytes at each offset. Nothing may be left over, so the padding
        // after the seven bytes must be counted from the item and not from the start of the
        // buffer.
        EXPECT_EQ(p.dataAvail(), 0u);
    }
}

}  // namespace
