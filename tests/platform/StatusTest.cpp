// binder::Status beyond its golden header bytes (ParcelGoldenTest): the values it carries, the
// failed-transaction case that writes nothing, writeOverParcel, and its printed forms.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>

#include "PlatformTestSupport.h"

namespace {

using android::OK;
using android::Parcel;
using android::status_t;
using android::binder::Status;
using platformtest::canonicalHex;
using platformtest::setHex;
using platformtest::toHex;

TEST(Status, StartsOkAndSetFromStatusTCarriesTheValue) {
    Status status;
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(status.exceptionCode(), Status::EX_NONE);

    // A non-OK status_t is held as the exception EX_TRANSACTION_FAILED, with the status_t itself
    // kept apart. The exception code alone therefore can't tell one failed transaction from
    // another; transactionError() does.
    status.setFromStatusT(android::UNEXPECTED_NULL);
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.transactionError(), android::UNEXPECTED_NULL);

    // The same object is reused, so OK has to clear the failure set above rather than be stored as
    // a failed transaction whose error is 0.
    status.setFromStatusT(OK);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(Status::fromStatusT(OK), Status::ok());
}

TEST(Status, ServiceSpecificErrorKeepsItsCodeAndMessage) {
    const Status status = Status::fromServiceSpecificError(-5, "busy");
    EXPECT_EQ(status.exceptionCode(), Status::EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.serviceSpecificErrorCode(), -5);
    EXPECT_EQ(status.exceptionMessage(), "busy");
    // A service-specific error means the call itself got through, so the transaction error stays
    // OK. The reverse side is below: an exception of another kind reports 0 as its
    // service-specific code.
    EXPECT_EQ(status.transactionError(), OK);
    EXPECT_EQ(Status::fromExceptionCode(Status::EX_SECURITY).serviceSpecificErrorCode(), 0);
}

TEST(Status, AFailedTransactionWritesNothingAndReturnsItsStatusT) {
    Parcel parcel;
    setHex(&parcel, "01000000");
    // Position 4 is the end of the existing word. A header written in spite of the error would be
    // appended there and show in the final hex.
    parcel.setDataPosition(4);
    EXPECT_EQ(Status::fromStatusT(android::BAD_VALUE).writeToParcel(&parcel), android::BAD_VALUE);
    EXPECT_EQ(Status::fromStatusT(android::DEAD_OBJECT).writeToParcel(&parcel),
              android::DEAD_OBJECT);
    EXPECT_EQ(toHex(parcel), canonicalHex("01000000"));
}

TEST(Status, WriteOverParcelReplacesTheWholeContent) {
    Parcel parcel;
    setHex(&parcel, "01000000 02000000 03000000");
    // The position is left inside the old content on purpose: a write that started from it would
    // keep the first word, 01000000, in the result.
    parcel.setDataPosition(4);
    ASSERT_EQ(Status::fromServiceSpecificError(42, "a").writeOverParcel(&parcel), OK);
    // Little-endian words: f8ffffff is -8, EX_SERVICE_SPECIFIC; 1 is the message length in UTF-16
    // units; 61000000 is 'a' and its zero terminator; a zero word follows; 2a is 42.
    EXPECT_EQ(toHex(parcel), canonicalHex("f8ffffff 01000000 61000000 00000000 2a000000"));

    // Going from 20 bytes to 4 shows that the parcel also shrinks, with no tail of the longer
    // header left. The position ends up just behind the single word.
    ASSERT_EQ(Status::ok().writeOverParcel(&parcel), OK);
    EXPECT_EQ(toHex(parcel), canonicalHex("00000000"));
    EXPECT_EQ(parcel.dataPosition(), 4u);
}

TEST(Status, PrintsAsReadableText) {
    struct Case {
        Status status;
        std::string text;
    };
    const Case cases[] = {
            {Status::ok(), "No error"},
            {Status::fromExceptionCode(Status::EX_NULL_POINTER, "no value"),
             "Status(-4, EX_NULL_POINTER): 'no value'"},
            {Status::fromServiceSpecificError(42, "busy"),
             "Status(-8, EX_SERVICE_SPECIFIC): '42: busy'"},
            {Status::fromStatusT(android::UNEXPECTED_NULL),
             "Status(-129, EX_TRANSACTION_FAILED): 'UNEXPECTED_NULL: '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // toString8() and the stream operator are separate ways to print, so each text is checked
        // through both.
        EXPECT_EQ(c.status.toString8(), c.text.c_str());
        std::ostringstream os;
        os << c.status;
        EXPECT_EQ(os.str(), c.text);
    }
}

// Every exception code with its wire number and its printed name.
TEST(Status, ExceptionCodesHaveTheirWireNumbersAndNames) {
    const std::pair<int32_t, const char*> codes[] = {
            {0, "EX_NONE"},
            {-1, "EX_SECURITY"},
            {-2, "EX_BAD_PARCELABLE"},
            {-3, "EX_ILLEGAL_ARGUMENT"},
            {-4, "EX_NULL_POINTER"},
            {-5, "EX_ILLEGAL_STATE"},
            {-6, "EX_NETWORK_MAIN_THREAD"},
            {-7, "EX_UNSUPPORTED_OPERATION"},
            {-8, "EX_SERVICE_SPECIFIC"},
            {-9, "EX_PARCELABLE"},
            {-127, "EX_HAS_NOTED_APPOPS_REPLY_HEADER"},
            {-128, "EX_HAS_REPLY_HEADER"},
            {-129, "EX_TRANSACTION_FAILED"},
    };
    for (const auto& [code, name] : codes) {
        EXPECT_EQ(Status::exceptionToString(code), name);
    }
    // Only the presence of the number is required for an unlisted code; the wording around it is
    // free.
    EXPECT_NE(Status::exceptionToString(-100).find("-100"), std::string::npos);
}

}  // namespace
