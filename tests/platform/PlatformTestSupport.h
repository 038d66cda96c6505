// Helpers shared by the platform tests: hex byte strings, a one-field parcelable, and a local
// binder with a chosen descriptor.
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

namespace platformtest {

// "01000000 ffffffff": spaces are ignored, digits come in pairs.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ') continue;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return bytes;
}

// Lower-case hex with a space after every word, so that a mismatch points at the word.
inline std::string toHex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        if (i != 0 && i % 4 == 0) hex.push_back(' ');
        hex.push_back(kDigits[data[i] >> 4]);
        hex.push_back(kDigits[data[i] & 0xf]);
    }
    return hex;
}

inline std::string toHex(const android::Parcel& parcel) {
    return toHex(parcel.data(), parcel.dataSize());
}

inline std::string canonicalHex(std::string_view hex) {
    const std::vector<uint8_t> bytes = fromHex(hex);
    return toHex(bytes.data(), bytes.size());
}

// A parcel holding exactly `hex`, positioned at 0.
inline void setHex(android::Parcel* parcel, std::string_view hex) {
    const std::vector<uint8_t> bytes = fromHex(hex);
    (void)parcel->setData(bytes.data(), bytes.size());
}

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
