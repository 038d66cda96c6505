// A String16 vector is written and read in bulk, and must give exactly what its definition gives:
// the count, then one String16 item per element, written and read one after the other. Each case
// runs the bulk call and that element-by-element sequence on parcels in the same state and
// compares the bytes, the cursor, the status and the strings read, including where the storage
// has to grow part-way, a write limit stops it, the data is referenced, the cursor is odd or past
// the end, an element is malformed, or the vector is longer than the part the reader notes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "AllocationProbe.h"
#include "PlatformTestSupport.h"

namespace {

using android::BAD_VALUE;
using android::NO_MEMORY;
using android::OK;
using android::Parcel;
using android::status_t;
using android::statusToString;
using android::String16;
using platformtest::toHex;

// `count` strings of lengths 0, 1, 2, ... 40 units, over and over: odd and even lengths, inline
// and heap strings.
std::vector<String16> strings(size_t count) {
    std::vector<String16> out;
    for (size_t i = 0; i < count; ++i) {
        std::u16string units(i % 41, u'a');
        for (size_t j = 0; j < units.size(); ++j)
            units[j] = static_cast<char16_t>(u'a' + (i + j) % 26);
        out.emplace_back(units);
    }
    return out;
}

status_t writeOneByOne(Parcel* p, const std::vector<String16>& val) {
    if (status_t err = p->writeInt32(static_cast<int32_t>(val.size())); err != OK) return err;
    for (const String16& s : val) {
        if (status_t err = p->writeString16(s); err != OK) return err;
    }
    return OK;
}

// What reading a String16 vector means: the count checked against the words left, then every
// element read with readString16; `out` is set only when all of them are there.
status_t readOneByOne(const Parcel& p, std::vector<String16>* out) {
    int32_t count = 0;
    if (status_t err = p.readInt32(&count); err != OK) return err;
    if (count < 0) return android::UNEXPECTED_NULL;
    if (static_cast<size_t>(count) > p.dataAvail() / 4) return BAD_VALUE;
    std::vector<String16> read(static_cast<size_t>(count));
    for (String16& s : read) {
        if (status_t err = p.readString16(&s); err != OK) return err;
    }
    *out = read;
    return OK;
}

struct State {
    std::string name;
    std::function<void(Parcel*)> prepare;
};

// Bytes of someone else's that a parcel references, 8-byte aligned.
const std::vector<uint64_t>& foreignWords() {
    static const std::vector<uint64_t> words(64, 0x1122334455667788);
    return words;
}

std::vector<State> writeStates() {
    const auto filled = [](size_t bytes) {
        return [bytes](Parcel* p) {
            const std::vector<uint8_t> fill(bytes, 0x5a);
            ASSERT_EQ(p->write(fill.data(), fill.size()), OK);
        };
    };
    std::vector<State> states = {
            {"empty", [](Parcel*) {}},
            {"the inline storage nearly full", filled(Parcel::kInlineCapacity - 12)},
            {"a heap block nearly full",
             [=](Parcel* p) {
                 ASSERT_EQ(p->setDataCapacity(4096), OK);
                 filled(p->dataCapacity() - 20)(p);
             }},
            {"an odd cursor", [](Parcel* p) { p->setDataPosition(3); }},
            {"the cursor past the end",
             [](Parcel* p) {
                 ASSERT_EQ(p->writeInt32(7), OK);
                 p->setDataPosition(20);
             }},
            {"the cursor inside the data",
             [=](Parcel* p) {
                 filled(1000)(p);
                 p->setDataPosition(40);
             }},
            {"referenced data",
             [](Parcel* p) {
                 const auto& words = foreignWords();
                 ASSERT_EQ(p->setDataReference(reinterpret_cast<const uint8_t*>(words.data()),
                                               words.size() * 8),
                           OK);
                 p->setDataPosition(16);
             }},
    };
    for (const size_t limit : {size_t{0}, size_t{4}, size_t{30}, size_t{500}, size_t{1500}}) {
        states.push_back({"a write limit of " + std::to_string(limit),
                          [limit](Parcel* p) { p->setWriteLimit(limit, NO_MEMORY); }});
    }
    return states;
}

TEST(ParcelStringVector, WritesWhatTheElementsWrittenOneByOneWrite) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{100}}) {
        const std::vector<String16> val = strings(count);
        for (const State& state : writeStates()) {
            SCOPED_TRACE(std::to_string(count) + " elements, " + state.name);
            Parcel bulk;
            Parcel oneByOne;
            state.prepare(&bulk);
            state.prepare(&oneByOne);
            const status_t expected = writeOneByOne(&oneByOne, val);
            EXPECT_EQ(statusToString(bulk.writeString16Vector(val)), statusToString(expected));
            EXPECT_EQ(toHex(bulk), toHex(oneByOne));
            EXPECT_EQ(bulk.dataPosition(), oneByOne.dataPosition());
        }
    }
}

TEST(ParcelStringVector, WritingGrowsTheStorageOnceForTheElementsThatDoNotFit) {
    if (!platformtest::allocationProbeWorks()) GTEST_SKIP() << "allocations are not counted here";
    const std::vector<String16> val = strings(200);  // about 5 KiB, far past the inline storage
    Parcel p;
    const size_t allocations =
            platformtest::allocationsDuring([&] { ASSERT_EQ(p.writeString16Vector(val), OK); });
    EXPECT_EQ(allocations, 1u);
}

// Well-formed vectors of every length class, at an aligned and an odd cursor; the longest one is
// longer than the part of a vector whose offsets the reader notes.
TEST(ParcelStringVector, ReadsWhatReadingTheElementsOneByOneReads) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{64}, size_t{300}, size_t{1000}}) {
        for (const size_t offset : {size_t{0}, size_t{1}, size_t{2}}) {
            SCOPED_TRACE(std::to_string(count) + " elements at offset " + std::to_string(offset));
            Parcel p;
            p.setDataPosition(offset);
            ASSERT_EQ(writeOneByOne(&p, strings(count)), OK);
            ASSERT_EQ(p.writeInt32(99), OK);  // something after the vector
            p.setDataPosition(offset);
            std::vector<String16> read;
            ASSERT_EQ(p.readString16Vector(&read), OK);
            EXPECT_EQ(read, strings(count));
            EXPECT_EQ(p.readInt32(), 99);
        }
    }
}

TEST(ParcelStringVector, ReadingIntoAFilledVectorGivesTheSameStrings) {
    const std::vector<String16> written = strings(50);
    Parcel p;
    ASSERT_EQ(p.writeString16Vector(written), OK);
    for (const size_t before : {size_t{0}, size_t{10}, size_t{50}, size_t{80}}) {
        SCOPED_TRACE(std::to_string(before) + " elements before");
        std::vector<String16> read(before, String16(u"an element long enough for the heap"));
        p.setDataPosition(0);
        ASSERT_EQ(p.readString16Vector(&read), OK);
        EXPECT_EQ(read, written);
    }
}

// One element made malformed in each way an item can be, first, in the middle or last, in a vector
// of short and long elements: the same status and the same cursor as reading one by one, and the
// vector read into untouched.
TEST(ParcelStringVector, AMalformedElementFailsAsReadingOneByOneFailsAndChangesNothing) {
    constexpr size_t kCount = 300;
    const struct {
        const char* name;
        // Rewrites the item that starts at `at` in `bytes`.
        std::function<void(std::vector<uint8_t>* bytes, size_t at)> spoil;
        bool truncate;  // the data ends inside the item
    } faults[] = {
            {"null", [](std::vector<uint8_t>* b, size_t at) { std::memset(&(*b)[at], 0xff, 4); },
             false},
            {"negative count",
             [](std::vector<uint8_t>* b, size_t at) {
                 const int32_t n = INT32_MIN;
                 std::memcpy(&(*b)[at], &n, 4);
             },
             false},
            {"count past the data",
             [](std::vector<uint8_t>* b, size_t at) {
                 const int32_t n = 0x7fffffff;
                 std::memcpy(&(*b)[at], &n, 4);
             },
             false},
            {"no zero unit",
             [](std::vector<uint8_t>* b, size_t at) {
                 int32_t n = 0;
                 std::memcpy(&n, &(*b)[at], 4);
                 (*b)[at + 4 + 2 * static_cast<size_t>(n)] = 'x';
             },
             false},
            {"data ends inside it", [](std::vector<uint8_t>*, size_t) {}, true},
    };
    const std::vector<String16> val = strings(kCount);
    Parcel clean;
    ASSERT_EQ(clean.writeString16Vector(val), OK);
    std::vector<size_t> starts;  // where each element's item starts
    for (size_t at = 4, i = 0; i < kCount; ++i) {
        starts.push_back(at);
        at += 4 + Parcel::pad4((val[i].size() + 1) * 2);
    }
    const std::vector<uint8_t> original(clean.data(), clean.data() + clean.dataSize());
    for (const auto& fault : faults) {
        for (const size_t element : {size_t{0}, size_t{41}, size_t{255}, size_t{256}, kCount - 1}) {
            SCOPED_TRACE(std::string(fault.name) + " at element " + std::to_string(element));
            std::vector<uint8_t> bytes = original;
            fault.spoil(&bytes, starts[element]);
            if (fault.truncate) bytes.resize(starts[element] + 6);
            Parcel p;
            ASSERT_EQ(p.setData(bytes.data(), bytes.size()), OK);
            std::vector<String16> bulk = {String16(u"stale")};
            std::vector<String16> oneByOne = bulk;
            const status_t expected = readOneByOne(p, &oneByOne);
            const size_t expectedEnd = p.dataPosition();
            ASSERT_NE(expected, OK);
            p.setDataPosition(0);
            EXPECT_EQ(statusToString(p.readString16Vector(&bulk)), statusToString(expected));
            EXPECT_EQ(p.dataPosition(), expectedEnd);
            EXPECT_EQ(bulk, std::vector<String16>{String16(u"stale")});
        }
    }
}

}  // namespace
