// TovraTestResult: the four outcomes of a chip self-test.
#pragma once

#include <ostream>
#include <string>

#include <binder/Parcel.h>
#include <binder/Parcelable.h>
#include <utils/Errors.h>

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

class TovraTestResult : public ::android::Parcelable {
  public:
    bool result1 = false;
    bool result2 = false;
    bool result3 = false;
    bool result4 = false;

    ::android::status_t writeToParcel(::android::Parcel* parcel) const final;
    ::android::status_t readFromParcel(const ::android::Parcel* parcel) final;
    ::android::Parcelable::Stability getStability() const final { return STABILITY_VINTF; }

    bool operator==(const TovraTestResult& o) const;
    bool operator!=(const TovraTestResult& o) const { return !(*this == o); }
    // One line naming every field, for logs and test failures.
    std::string toString() const;
};

inline std::ostream& operator<<(std::ostream& os, const TovraTestResult& r) {
    return os << r.toString();
}

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
