// binder::Status and its reply header (layout in <binder/Status.h>).
#include <binder/Status.h>

#include <ostream>

#include <binder/Parcel.h>

namespace android {
namespace binder {

// These values travel in replies as plain int32 codes, so changing one would break the exchange
// with a peer that uses the old numbers.
static_assert(Status::EX_TRANSACTION_FAILED == -129 && Status::EX_SERVICE_SPECIFIC == -8 &&
              Status::EX_NULL_POINTER == -4 && Status::EX_BAD_PARCELABLE == -2);

// Stores the three parts exactly as given, whereas the setters below keep code and message
// consistent with the exception.
Status::Status(int32_t exceptionCode, int32_t errorCode, const String8& message)
    : mException(exceptionCode), mErrorCode(errorCode), mMessage(message) {}

Status Status::fromExceptionCode(int32_t exceptionCode) {
    return fromExceptionCode(exceptionCode, String8());
}

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    return fromExceptionCode(exceptionCode, String8(message));
}

Status Status::fromExceptionCode(int32_t exceptionCode, const String8& message) {
    Status status;
    status.setException(exceptionCode, message);
    return status;
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode) {
    return fromServiceSpecificError(serviceSpecificErrorCode, String8());
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const char* message) {
    return fromServiceSpecificError(serviceSpecificErrorCode, String8(message));
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const String8& message) {
    Status status;
    status.setServiceSpecificError(serviceSpecificErrorCode, message);
    return status;
}

Status Status::fromStatusT(status_t status) {
    Status result;
    result.setFromStatusT(status);
    return result;
}

std::string Status::exceptionToString(int32_t exceptionCode) {
    switch (exceptionCode) {
// Each entry becomes a case that returns the constant's own spelling; a code not listed leaves the
// switch and is shown by number, so 5 gives "exception 5".
#define NAME(code) \
    case code:     \
        return #code;
        NAME(EX_NONE)
        NAME(EX_SECURITY)
        NAME(EX_BAD_PARCELABLE)
        NAME(EX_ILLEGAL_ARGUMENT)
        NAME(EX_NULL_POINTER)
        NAME(EX_ILLEGAL_STATE)
        NAME(EX_NETWORK_MAIN_THREAD)
        NAME(EX_UNSUPPORTED_OPERATION)
        NAME(EX_SERVICE_SPECIFIC)
        NAME(EX_PARCELABLE)
        NAME(EX_HAS_NOTED_APPOPS_REPLY_HEADER)
        NAME(EX_HAS_REPLY_HEADER)
        NAME(EX_TRANSACTION_FAILED)
#undef NAME
    }
    return "exception " + std::to_string(exceptionCode);
}

// Success drops the message, so an EX_NONE status never carries text. EX_SERVICE_SPECIFIC set
// through here gets error code 0; only setServiceSpecificError keeps a code with it.
void Status::setException(int32_t exceptionCode, const String8& message) {
    mException = exceptionCode;
    // A failed transaction always carries a status_t; an exception code alone names none.
    mErrorCode = exceptionCode == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : 0;
    mMessage = exceptionCode == EX_NONE ? String8() : message;
}

void Status::setServiceSpecificError(int32_t errorCode, const String8& message) {
    mException = EX_SERVICE_SPECIFIC;
    mErrorCode = errorCode;
    mMessage = message;
}

// The status is kept unchanged as the error code, which is what writeToParcel later hands back for
// a failed transaction.
void Status::setFromStatusT(status_t status) {
    mException = status == OK ? EX_NONE : EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage = String8();
}

namespace {

// Skips a header whose int32 size counts itself and starts at `start`; 0 means no header.
status_t skipSizedHeader(const Parcel& parcel, size_t start) {
    // `start` must be the parcel's current position: the successful read then shows that 4 bytes
    // follow it, so the subtraction in the bounds check cannot wrap.
    int32_t size = 0;
    if (status_t err = parcel.readInt32(&size); err != OK) return err;
    if (size == 0) return OK;
    // A size that cannot even hold itself, or that runs past the data, is malformed.
    if (size < 4 || static_cast<size_t>(size) > parcel.dataSize() - start) return UNKNOWN_ERROR;
    // Counted from `start`, because the read has already moved 4 bytes on: start 8 with size 12
    // continues at 20.
    parcel.setDataPosition(start + static_cast<size_t>(size));
    return OK;
}

}  // namespace

// Mirrors the order of writeToParcel: exception, message, stack trace header, service code. A
// parse error is both returned and stored here as a failed transaction, while a remote exception
// that was read completely returns OK.
status_t Status::readFromParcel(const Parcel& parcel) {
    const auto fail = [this](status_t err) {
        setFromStatusT(err);
        return err;
    };
    int32_t exception = 0;
    if (status_t err = parcel.readInt32(&exception); err != OK) return fail(err);
    // This header precedes the real exception code, hence the second read. The next check looks at
    // that new value, so a reply header may follow directly.
    if (exception == EX_HAS_NOTED_APPOPS_REPLY_HEADER) {
        if (status_t err = skipSizedHeader(parcel, parcel.dataPosition()); err != OK) {
            return fail(err);
        }
        if (status_t err = parcel.readInt32(&exception); err != OK) return fail(err);
    }
    if (exception == EX_HAS_REPLY_HEADER) {
        if (status_t err = skipSizedHeader(parcel, parcel.dataPosition()); err != OK) {
            return fail(err);
        }
        // No exception code follows a reply header; it stands for success by itself.
        exception = EX_NONE;
    }
    // Nothing else belongs to a successful status, so the parcel is left at whatever follows it,
    // and any earlier error held here is cleared.
    if (exception == EX_NONE) {
        *this = Status();
        return OK;
    }

    std::optional<String16> message;  // a null message reads as empty
    if (status_t err = parcel.readString16(&message); err != OK) return fail(err);
    // A remote stack trace is stepped over unread; our own writer sends size 0, which moves past
    // the size field alone.
    if (status_t err = skipSizedHeader(parcel, parcel.dataPosition()); err != OK) {
        return fail(err);
    }
    const String8 text = message ? String8(*message) : String8();
    if (exception == EX_SERVICE_SPECIFIC) {
        int32_t code = 0;
        if (status_t err = parcel.readInt32(&code); err != OK) return fail(err);
        setServiceSpecificError(code, text);
    } else {
        setException(exception, text);
    }
    return OK;
}

// The result is normally that of the writing itself, OK even when an exception was written. For a
// failed transaction the parcel stays untouched and the stored status is returned for the caller
// to pass on.
status_t Status::writeToParcel(Parcel* parcel) const {
    // A failed transaction is reported by the transport, not in a reply.
    if (mException == EX_TRANSACTION_FAILED) return mErrorCode;

    if (status_t err = parcel->writeInt32(mException); err != OK) return err;
    if (mException == EX_NONE) return OK;
    if (status_t err = parcel->writeString16(String16(mMessage)); err != OK) return err;
    if (status_t err = parcel->writeInt32(0); err != OK) return err;  // no remote stack trace
    if (mException == EX_SERVICE_SPECIFIC) return parcel->writeInt32(mErrorCode);
    return OK;
}

// Discards what the parcel already holds, so the status becomes its whole content. With a failed
// transaction it ends up empty.
status_t Status::writeOverParcel(Parcel* parcel) const {
    parcel->setDataSize(0);
    parcel->setDataPosition(0);
    return writeToParcel(parcel);
}

// A service-specific error 7 with message "busy" reads: Status(-8, EX_SERVICE_SPECIFIC): '7:
// busy'.
String8 Status::toString8() const {
    if (mException == EX_NONE) return String8("No error");
    String8 text =
            String8::format("Status(%d, %s): '", mException, exceptionToString(mException).c_str());
    if (mException == EX_SERVICE_SPECIFIC) {
        text.appendFormat("%d: ", mErrorCode);
    } else if (mException == EX_TRANSACTION_FAILED) {
        text.appendFormat("%s: ", statusToString(mErrorCode).c_str());
    }
    text += mMessage;
    text += "'";
    return text;
}

std::ostream& operator<<(std::ostream& os, const Status& status) {
    return os << status.toString8().c_str();
}

}  // namespace binder
}  // namespace android
