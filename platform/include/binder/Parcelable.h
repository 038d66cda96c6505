// Parcelable: a value type that writes itself into a Parcel and reads itself back.
#pragma once

#include <cstdint>

#include <utils/Errors.h>

namespace android {

class Parcel;

class Parcelable {
  public:
    virtual ~Parcelable() = default;

    // Appends this object's body at the parcel's data position.
    virtual status_t writeToParcel(Parcel* parcel) const = 0;
    // Reads a body from the parcel's data position into this object.
    virtual status_t readFromParcel(const Parcel* parcel) = 0;

    // The stability level of the type: whether peers built from other trees may rely on its
    // layout. VINTF types are frozen vendor-interface types.
    enum Stability : int32_t {
        STABILITY_LOCAL = 0,
        STABILITY_VINTF = 1,
    };
    virtual Stability getStability() const { return STABILITY_LOCAL; }
};

}  // namespace android
