// TovraTestResult on the wire (all words little-endian):
//
//   int32   length of the whole body in bytes, this word included (20 for this definition)
//   int32   result1   1 for true, 0 for false; any non-zero word reads as true
//   int32   result2
//   int32   result3
//   int32   result4
//
// A body shorter than this ends after any field; the reader leaves the members after it unchanged.
// A longer body carries fields of a newer definition after result4; the reader skips them.
#include <vendor/zavex/hardware/zvchipsrvtovra/TovraTestResult.h>

#include <tuple>

#include "SizedParcelable.h"

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

using ::android::Parcel;
using ::android::status_t;
using internal::SizedReader;
using internal::SizedWriter;

status_t TovraTestResult::writeToParcel(Parcel* parcel) const {
    SizedWriter out(parcel);
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeBool, result1));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeBool, result2));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeBool, result3));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeBool, result4));
    return out.finish();
}

status_t TovraTestResult::readFromParcel(const Parcel* parcel) {
    SizedReader in(parcel);
    ZV_RETURN_IF_ERROR(in.begin());
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readBool, &result1));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readBool, &result2));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readBool, &result3));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readBool, &result4));
    return in.finish();
}

bool TovraTestResult::operator==(const TovraTestResult& o) const {
    return std::tie(result1, result2, result3, result4) ==
           std::tie(o.result1, o.result2, o.result3, o.result4);
}

std::string TovraTestResult::toString() const {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("TovraTestResult{result1: ") + b(result1) + ", result2: " + b(result2) +
           ", result3: " + b(result3) + ", result4: " + b(result4) + "}";
}

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
