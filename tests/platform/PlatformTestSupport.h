// Helpers shared by the platform tests: the hex byte strings of Hex.h, a one-field parcelable,
// and a local binder with a chosen descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <binder/Parcelable.h>
#include <utils/String16.h>

#include "Hex.h"

namespace platformtest {

// The shared hex helpers (Hex.h), under the names the platform tests use.
using zvtest::canonicalHex;
using zvtest::fromHex;
using zvtest::setHex;
using zvtest::toHex;

// A parcelable whose body is one int32.
struct Int32Parcelable : android::Parcelable {
    explicit Int32Parcelable(int32_t v = 0) : value(v) {}
    android::status_t writeToParcel(android::Parcel* parcel) const override {
        return parcel->writeInt32(value);
    }
    android::status_t readFromParcel(const android::Parcel* parcel) override {
        return parcel->readInt32(&value);
    }
    bool operator==(const Int32Parcelable& o) const { return value == o.value; }
    int32_t value;
};

inline std::ostream& operator<<(std::ostream& os, const Int32Parcelable& p) {
    return os << "Int32Parcelable{" << p.value << "}";
}

// A local binder serving the interface `descriptor`.
class DescriptorBinder : public android::BBinder {
  public:
    explicit DescriptorBinder(android::String16 descriptor) : mDescriptor(std::move(descriptor)) {}
    const android::String16& getInterfaceDescriptor() const override { return mDescriptor; }

  private:
    const android::String16 mDescriptor;
};

}  // namespace platformtest
