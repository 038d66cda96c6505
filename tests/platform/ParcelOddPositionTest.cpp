// Strings written and read with the cursor at an offset that is not a multiple of 4 (moved there
// by setDataPosition, or by a status header whose skipped part has an odd size): the items are
// the same as at an aligned offset, only shifted, and nothing reads or writes UTF-16 units
// through a misaligned address (the sanitizer presets check that).
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

namespace {

using android::OK;
using android::Parcel;
using android::String16;

const String16 kText(u"Gr\u00fc\u00dfe \U0001F600!");
const std::string kUtf8 =
        "Pr\xc3\xbc"
        "fung \xf0\x9f\x9a\x80";

// The bytes each string item takes when written at offset 0.
std::vector<uint8_t> alignedItems() {
    Parcel p;
    (void)p.writeString16(kText);
    (void)p.writeUtf8AsUtf16(kUtf8);
    (void)p.writeString16Vector(std::vector<String16>{kText, String16(u"a")});
    return std::vector<uint8_t>(p.data(), p.data() + p.dataSize());
}

TEST(ParcelOddPosition, StringsAtEveryOffsetReadAndWriteTheSameItems) {
    const std::vector<uint8_t> aligned = alignedItems();
    for (size_t offset : {1u, 2u, 3u, 5u, 6u, 7u}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        Parcel p;
        p.setDataPosition(offset);
        ASSERT_EQ(p.writeString16(kText), OK);
        ASSERT_EQ(p.writeUtf8AsUtf16(kUtf8), OK);
        ASSERT_EQ(p.writeString16Vector(std::vector<String16>{kText, String16(u"a")}), OK);
        ASSERT_EQ(p.dataSize(), offset + aligned.size());
        EXPECT_EQ(std::vector<uint8_t>(p.data() + offset, p.data() + p.dataSize()), aligned);

        p.setDataPosition(offset);
        String16 text;
        std::string utf8;
        std::vector<String16> vector;
        EXPECT_EQ(p.readString16(&text), OK);
        EXPECT_EQ(p.readUtf8FromUtf16(&utf8), OK);
        EXPECT_EQ(p.readString16Vector(&vector), OK);
        EXPECT_EQ(text, kText);
        EXPECT_EQ(utf8, kUtf8);
        EXPECT_EQ(vector, (std::vector<String16>{kText, String16(u"a")}));
        EXPECT_EQ(p.dataAvail(), 0u);

        Parcel token;
        token.setDataPosition(offset);
        ASSERT_EQ(token.writeInterfaceToken(kText), OK);
        token.setDataPosition(offset);
        EXPECT_TRUE(token.enforceInterface(kText));
    }
}

// A reply whose noted-appops header has an odd size: the exception and message after it are
// read from an odd offset.
TEST(ParcelOddPosition, AStatusAfterAnOddSizedHeaderKeepsItsMessage) {
    Parcel p;
    (void)p.writeInt32(android::binder::Status::EX_HAS_NOTED_APPOPS_REPLY_HEADER);
    (void)p.writeInt32(9);  // the header's size, counting itself: 5 more bytes
    const uint8_t filler[1] = {0};
    (void)p.write(filler, 1);
    p.setDataPosition(4 + 9);
    (void)p.writeInt32(android::binder::Status::EX_ILLEGAL_STATE);
    (void)p.writeString16(String16(u"odd"));
    (void)p.writeInt32(0);  // no stack trace
    p.setDataPosition(0);
    android::binder::Status status;
    ASSERT_EQ(status.readFromParcel(p), OK);
    EXPECT_EQ(status.exceptionCode(), android::binder::Status::EX_ILLEGAL_STATE);
    EXPECT_STREQ(status.exceptionMessage().c_str(), "odd");
}

}  // namespace
