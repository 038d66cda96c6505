// The sized framing shared by the package's parcelables.
//
// A body is an int32 length in bytes that counts itself and every field byte, then the fields in
// wire order. The writer puts a placeholder 0 first and overwrites it in place once the fields are
// written, so a write that fails half-way leaves a body whose length reads 0. The reader checks the
// length, reads each field only while the cursor is still inside the declared body (a body from an
// older definition ends early and leaves the remaining members as they were), and on success puts
// the cursor at the declared end (bytes from a newer definition are skipped unread).
//
// A type's writeToParcel makes a SizedWriter, calls field() once per field in wire order and ends
// with finish(); its readFromParcel makes a SizedReader, calls begin(), the same field() lines with
// the matching reads, and finish(). ZV_RETURN_IF_ERROR around each call passes the first failure
// on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <binder/Parcel.h>
#include <utils/Errors.h>

// Evaluates a status_t expression and returns it from the enclosing function unless it is OK.
#define ZV_RETURN_IF_ERROR(expr)                                                        \
    do {                                                                                \
        if (const ::android::status_t zvStatus_ = (expr); zvStatus_ != ::android::OK) { \
            return zvStatus_;                                                           \
        }                                                                               \
    } while (false)

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {
namespace internal {

// Writes one framed body at the parcel's cursor. Not copyable; lives for one writeToParcel.
class SizedWriter {
  public:
    // Remembers the start and writes the length placeholder. Its status is not looked at: a parcel
    // that cannot take 4 bytes fails the first field write as well.
    explicit SizedWriter(::android::Parcel* parcel)
        : mParcel(parcel), mStart(parcel->dataPosition()) {
        (void)mParcel->writeInt32(0);
    }
    SizedWriter(const SizedWriter&) = delete;
    SizedWriter& operator=(const SizedWriter&) = delete;

    // Fields the parcel takes by value (int32, bool).
    template <typename T>
    ::android::status_t field(::android::status_t (::android::Parcel::*write)(T), const T& value) {
        return (mParcel->*write)(value);
    }
    // Fields the parcel takes by reference (strings, vectors).
    template <typename T>
    ::android::status_t field(::android::status_t (::android::Parcel::*write)(const T&),
                              const T& value) {
        return (mParcel->*write)(value);
    }

    // Overwrites the placeholder with the body's size and puts the cursor back at the body's end.
    ::android::status_t finish() {
        const size_t end = mParcel->dataPosition();
        mParcel->setDataPosition(mStart);
        (void)mParcel->writeInt32(static_cast<int32_t>(end - mStart));
        mParcel->setDataPosition(end);
        return ::android::OK;
    }

  private:
    ::android::Parcel* mParcel;
    const size_t mStart;
};

// Reads one framed body at the parcel's cursor. Not copyable; lives for one readFromParcel.
class SizedReader {
  public:
    explicit SizedReader(const ::android::Parcel* parcel)
        : mParcel(parcel), mStart(parcel->dataPosition()) {}
    SizedReader(const SizedReader&) = delete;
    SizedReader& operator=(const SizedReader&) = delete;

    // Reads and checks the length. BAD_VALUE when it is below 4 (it cannot even hold itself) or
    // when the body would end past the int32 range of positions; the cursor then stays just after
    // the length field and nothing has been read into the object.
    ::android::status_t begin() {
        int32_t length = 0;
        ZV_RETURN_IF_ERROR(mParcel->readInt32(&length));
        if (length < 4) return ::android::BAD_VALUE;
        mLength = static_cast<size_t>(length);
        if (mStart > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - mLength) {
            return ::android::BAD_VALUE;
        }
        return ::android::OK;
    }

    // Reads one field into `out` if the cursor is still inside the body; past the body's end the
    // field is absent and `out` keeps its value. A field that starts inside the body is read
    // whole even if the declared end falls inside it.
    template <typename T>
    ::android::status_t field(::android::status_t (::android::Parcel::*read)(T*) const, T* out) {
        if (mParcel->dataPosition() - mStart >= mLength) return ::android::OK;
        return (mParcel->*read)(out);
    }

    // Puts the cursor at the declared end of the body, skipping fields this definition lacks.
    ::android::status_t finish() {
        mParcel->setDataPosition(mStart + mLength);
        return ::android::OK;
    }

  private:
    const ::android::Parcel* mParcel;
    const size_t mStart;
    size_t mLength = 0;
};

}  // namespace internal
}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
