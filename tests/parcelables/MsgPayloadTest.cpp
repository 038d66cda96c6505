// MsgPayload beyond the shared framing: a field read that fails part-way through the body, and
// how toString shows strings.
#include <cstdint>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "Hex.h"
#include "ParcelableCases.h"

namespace zvtest {
namespace {

using ::android::BAD_VALUE;
using ::android::OK;
using ::android::Parcel;
using ::android::status_t;
using ::android::statusToString;
using ::android::UNEXPECTED_NULL;
using Cases = ParcelableCases<MsgPayload>;

// The golden body with one word replaced: the fields before the broken one keep what they read,
// the broken one's status comes back unchanged, and the fields after it are not touched.
TEST(MsgPayloadTest, FieldReadFailureReturnsItsStatusAndKeepsTheFieldsReadBeforeIt) {
    const struct {
        const char* what;
        size_t offset;
        uint32_t word;
        status_t status;
        size_t failingField;
    } cases[] = {
            {"intArray count larger than the data", 12, 0x7fffffff, BAD_VALUE, 2},
            {"intArray null", 12, 0xffffffff, UNEXPECTED_NULL, 2},
            {"stringValue null", 24, 0xffffffff, UNEXPECTED_NULL, 3},
            {"stringValue units past the end", 24, 1000, UNEXPECTED_NULL, 3},
            {"stringValue without its zero unit", 32, 0x41, UNEXPECTED_NULL, 3},
            {"stringArray count larger than the data", 36, 1000, BAD_VALUE, 4},
            {"stringArray element null", 40, 0xffffffff, UNEXPECTED_NULL, 4},
            {"byteArray null", 60, 0xffffffff, UNEXPECTED_NULL, 5},
            {"byteArray count larger than the data", 60, 9, BAD_VALUE, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = fromHex(Cases::kGoldenHex);
        for (int i = 0; i < 4; ++i)
            bytes[c.offset + i] = static_cast<uint8_t>(c.word >> (8 * i));
        Parcel parcel;
        ASSERT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);

        MsgPayload read = Cases::other();
        EXPECT_EQ(statusToString(read.readFromParcel(&parcel)), statusToString(c.status));
        MsgPayload expected = withFirstFields(Cases::other(), Cases::golden(), c.failingField);
        // What the failing read leaves in its own member is the parcel's business.
        Cases::copyField(c.failingField, read, &expected);
        EXPECT_EQ(read, expected);
        // The reader gives up where the field read stopped, not at the body's declared end.
        EXPECT_LT(parcel.dataPosition(), bytes.size());
    }
}

TEST(MsgPayloadTest, ToStringQuotesStringsSoALogLineStaysReadable) {
    const struct {
        std::u16string value;
        const char* shown;
    } cases[] = {
            {u"plain", "\"plain\""},
            {u"", "\"\""},
            {u"say \"hi\"", "\"say \\\"hi\\\"\""},
            {u"C:\\dir", "\"C:\\\\dir\""},
            {u"two\nlines\t", "\"two\\x0alines\\x09\""},
            {u"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        MsgPayload p;
        p.stringValue = String16(c.value);
        p.stringArray = {String16(c.value)};
        const std::string text = p.toString();
        EXPECT_NE(text.find(std::string("stringValue: ") + c.shown + ","), std::string::npos)
                << text;
        EXPECT_NE(text.find(std::string("stringArray: [") + c.shown + "]"), std::string::npos)
                << text;
    }
}

}  // namespace
}  // namespace zvtest
