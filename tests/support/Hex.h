// Byte strings written as hex, for golden parcels: "44000000 01000000" is two little-endian words.
// Shared by the platform and parcelable suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <binder/Parcel.h>

namespace zvtest {

// Spaces are ignored; any other character must be a hex digit, in pairs.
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

// Lower-case hex with a space after every 4 bytes, so a mismatch points at the word.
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

inline std::string toHex(const ::android::Parcel& parcel) {
    return toHex(parcel.data(), parcel.dataSize());
}

// Normalises a hand-written hex string to toHex's spacing.
inline std::string canonicalHex(std::string_view hex) {
    const std::vector<uint8_t> bytes = fromHex(hex);
    return toHex(bytes.data(), bytes.size());
}

// A parcel holding exactly `hex`, positioned at 0.
inline void setHex(::android::Parcel* parcel, std::string_view hex) {
    const std::vector<uint8_t> bytes = fromHex(hex);
    (void)parcel->setData(bytes.data(), bytes.size());
}

}  // namespace zvtest
