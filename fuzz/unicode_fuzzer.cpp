// The UTF-8 and UTF-16 conversions on arbitrary input. The first byte says how the rest is
// taken: even, as UTF-8 bytes; odd, as UTF-16 code units (little-endian pairs, a last odd byte
// dropped). Properties:
//   - what converts, converts back to the same text, and a failed conversion leaves its output
//     alone;
//   - the parcel's UTF-8 paths refuse exactly what the conversions refuse, and carry what they
//     accept unchanged;
//   - the repairing conversions always give well-formed text, equal to the strict result where
//     there is one, and String16/String8 construction repairs the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Unicode.h>

#include "FuzzSupport.h"

namespace {

using android::Parcel;
using zvfuzz::check;

void fromUtf8(const std::string& text) {
    std::u16string units = u"sentinel";
    const bool ok = android::utf8ToUtf16(text, &units);
    if (ok) {
        std::string back = "sentinel";
        check(android::utf16ToUtf8(units, &back), "converted UTF-16 does not convert back");
        check(back == text, "UTF-8 -> UTF-16 -> UTF-8 changed the text");
    } else {
        check(units == u"sentinel", "a refused UTF-8 conversion wrote its output");
    }

    Parcel parcel;
    const android::status_t written = parcel.writeUtf8AsUtf16(text);
    check((written == android::OK) == ok, "the parcel and the conversion disagree on UTF-8");
    if (ok) {
        parcel.setDataPosition(0);
        std::string read;
        check(parcel.readUtf8FromUtf16(&read) == android::OK, "written UTF-8 does not read back");
        check(read == text, "UTF-8 through a parcel changed");
        parcel.setDataPosition(0);
        android::String16 asUnits;
        check(parcel.readString16(&asUnits) == android::OK, "written UTF-8 is not a String16");
        check(asUnits.view() == units, "the parcel's UTF-16 is not the conversion's");
    } else {
        check(parcel.dataSize() == 0, "refused UTF-8 left bytes in the parcel");
    }

    const std::u16string lenient = android::utf8ToUtf16Lenient(text);
    std::string lenientBack;
    check(android::utf16ToUtf8(lenient, &lenientBack), "repaired UTF-16 is not well formed");
    if (ok) check(lenient == units, "repair changed well-formed UTF-8");
    check(android::String16(text.data(), text.size()).view() == lenient,
          "String16 repairs UTF-8 otherwise");
    const android::String8 narrow(text.data(), text.size());
    check(android::String16(narrow).view() == lenient, "String8 -> String16 repairs otherwise");
}

void fromUtf16(const std::u16string& units) {
    std::string text = "sentinel";
    const bool ok = android::utf16ToUtf8(units, &text);
    if (ok) {
        std::u16string back = u"sentinel";
        check(android::utf8ToUtf16(text, &back), "converted UTF-8 does not convert back");
        check(back == units, "UTF-16 -> UTF-8 -> UTF-16 changed the text");
    } else {
        check(text == "sentinel", "a refused UTF-16 conversion wrote its output");
    }

    Parcel parcel;
    check(parcel.writeString16(android::String16(units)) == android::OK, "writeString16 failed");
    parcel.setDataPosition(0);
    std::string read = "sentinel";
    const android::status_t st = parcel.readUtf8FromUtf16(&read);
    check((st == android::OK) == ok, "the parcel and the conversion disagree on UTF-16");
    if (ok) check(read == text, "UTF-16 read from a parcel is not the conversion's");
    parcel.setDataPosition(0);
    android::String16 same;
    check(parcel.readString16(&same) == android::OK && same.view() == units,
          "String16 through a parcel changed");

    const std::string lenient = android::utf16ToUtf8Lenient(units);
    std::u16string lenientBack;
    check(android::utf8ToUtf16(lenient, &lenientBack), "repaired UTF-8 is not well formed");
    if (ok) check(lenient == text, "repair changed well-formed UTF-16");
    check(android::String8(android::String16(units)).view() == lenient,
          "String16 -> String8 repairs otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        fromUtf8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        std::u16string units;
        for (size_t i = 1; i + 1 < size; i += 2)
            units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        fromUtf16(units);
    }
    return 0;
}
