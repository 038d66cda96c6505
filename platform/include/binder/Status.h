// binder::Status: the outcome of a service method, and the header of every reply.
//
// A Status is OK, an exception (a negative exception code with a message), a service-specific
// error (EX_SERVICE_SPECIFIC with the service's own int32 code and a message), or a failed
// transaction (EX_TRANSACTION_FAILED carrying the status_t that failed). It starts OK.
//
// Printing: toString8() (or `<<` to a stream) describes a Status, naming a failed status_t, e.g.
// "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: '"; android::statusToString
// (<utils/Errors.h>) names a bare status_t ("DEAD_OBJECT"), and exceptionToString an exception
// code ("EX_SERVICE_SPECIFIC").
//
// Reply header written by writeToParcel:
//   EX_NONE                int32 0
//   EX_SERVICE_SPECIFIC    int32 -8, String16 message, int32 0 (no stack trace), int32 error code
//   other exceptions       int32 code, String16 message, int32 0 (no stack trace)
//   EX_TRANSACTION_FAILED  nothing; writeToParcel returns the carried status_t instead
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <utils/Errors.h>
#include <utils/String8.h>

namespace android {

class Parcel;

namespace binder {

class Status final {
  public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_SERVICE_SPECIFIC = -8,
        EX_PARCELABLE = -9,
        EX_HAS_NOTED_APPOPS_REPLY_HEADER = -127,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok() { return Status(); }
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const String8& message);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode,
                                           const String8& message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode, const char* message);
    // OK for OK, otherwise a failed transaction carrying `status`.
    static Status fromStatusT(status_t status);

    // "EX_NULL_POINTER", or the number for an unknown code.
    static std::string exceptionToString(int32_t exceptionCode);

    Status() = default;

    // Reads a reply header. On a failing read the status becomes fromStatusT of that read's
    // result, which is returned.
    [[nodiscard]] status_t readFromParcel(const Parcel& parcel);
    // Appends the header at the parcel's position.
    [[nodiscard]] status_t writeToParcel(Parcel* parcel) const;
    // Replaces the whole content of `parcel` with this header alone.
    [[nodiscard]] status_t writeOverParcel(Parcel* parcel) const;

    void setException(int32_t exceptionCode, const String8& message);
    void setServiceSpecificError(int32_t errorCode, const String8& message);
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    const String8& exceptionMessage() const { return mMessage; }
    // The carried status_t of a failed transaction; OK otherwise.
    status_t transactionError() const {
        return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK;
    }
    // The service's own code of a service-specific error; 0 otherwise.
    int32_t serviceSpecificErrorCode() const {
        return mException == EX_SERVICE_SPECIFIC ? mErrorCode : 0;
    }
    bool isOk() const { return mException == EX_NONE; }

    // "No error", or e.g. "Status(-8, EX_SERVICE_SPECIFIC): '42: busy'".
    String8 toString8() const;

    bool operator==(const Status& o) const {
        return mException == o.mException && mErrorCode == o.mErrorCode && mMessage == o.mMessage;
    }
    bool operator!=(const Status& o) const { return !(*this == o); }

  private:
    Status(int32_t exceptionCode, int32_t errorCode, const String8& message);

    int32_t mException = EX_NONE;
    int32_t mErrorCode = 0;
    String8 mMessage;
};

std::ostream& operator<<(std::ostream& os, const Status& status);

}  // namespace binder
}  // namespace android
