// MsgPayload: the message of the chip service's setCommReq, getCommReq and tovraMsgExchange.
//
// A plain value type; readFromParcel overwrites only the members that the body carries (a body
// from an older peer leaves the later members as they were) and skips what a newer peer added.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Parcelable.h>
#include <utils/Errors.h>
#include <utils/String16.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

class MsgPayload : public ::android::Parcelable {
  public:
    int32_t intValue1 = 0;
    int32_t intValue2 = 0;
    std::vector<int32_t> intArray;
    ::android::String16 stringValue;
    std::vector<::android::String16> stringArray;
    std::vector<uint8_t> byteArray;

    ::android::status_t writeToParcel(::android::Parcel* parcel) const final;
    ::android::status_t readFromParcel(const ::android::Parcel* parcel) final;
    ::android::Parcelable::Stability getStability() const final { return STABILITY_VINTF; }

    bool operator==(const MsgPayload& o) const;
    bool operator!=(const MsgPayload& o) const { return !(*this == o); }
    // One line naming every field, for logs and test failures.
    std::string toString() const;
};

inline std::ostream& operator<<(std::ostream& os, const MsgPayload& p) {
    return os << p.toString();
}

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
