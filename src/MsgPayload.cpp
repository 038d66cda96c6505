// MsgPayload on the wire (all words little-endian, every item 4-byte aligned, padding zero):
//
//   int32             length of the whole body in bytes, this word included
//   int32             intValue1
//   int32             intValue2
//   vector<int32_t>   intArray:    int32 count, then count int32 words
//   String16          stringValue: int32 N units, N UTF-16 units, a zero unit, padding
//   vector<String16>  stringArray: int32 count, then count String16 items
//   vector<uint8_t>   byteArray:   int32 count, then count bytes, padding
//
// No item is ever null. A body shorter than this ends after any field; the reader leaves the
// members after it unchanged. A longer body carries fields of a newer definition after byteArray;
// the reader skips them.
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

#include <cstdio>
#include <tuple>

#include <utils/String8.h>

#include "SizedParcelable.h"

namespace vendor {
namespace zavex {
namespace hardware {
namespace zvchipsrvtovra {

using ::android::Parcel;
using ::android::status_t;
using internal::SizedReader;
using internal::SizedWriter;

status_t MsgPayload::writeToParcel(Parcel* parcel) const {
    SizedWriter out(parcel);
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeInt32, intValue1));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeInt32, intValue2));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeInt32Vector, intArray));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeString16, stringValue));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeString16Vector, stringArray));
    ZV_RETURN_IF_ERROR(out.field(&Parcel::writeByteVector, byteArray));
    return out.finish();
}

status_t MsgPayload::readFromParcel(const Parcel* parcel) {
    SizedReader in(parcel);
    ZV_RETURN_IF_ERROR(in.begin());
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readInt32, &intValue1));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readInt32, &intValue2));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readInt32Vector, &intArray));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readString16, &stringValue));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readString16Vector, &stringArray));
    ZV_RETURN_IF_ERROR(in.field(&Parcel::readByteVector, &byteArray));
    return in.finish();
}

bool MsgPayload::operator==(const MsgPayload& o) const {
    return std::tie(intValue1, intValue2, intArray, stringValue, stringArray, byteArray) ==
           std::tie(o.intValue1, o.intValue2, o.intArray, o.stringValue, o.stringArray,
                    o.byteArray);
}

namespace {

// A string as a double-quoted UTF-8 literal; quotes, backslashes and control bytes are escaped so
// that a log line stays one line and shows what the string really holds.
void appendQuoted(std::string* out, const ::android::String16& s) {
    const ::android::String8 utf8(s);
    out->push_back('"');
    for (const char c : utf8.toStdString()) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
            out->append(hex);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

void appendItem(std::string* out, int32_t v) {
    out->append(std::to_string(v));
}
void appendItem(std::string* out, const ::android::String16& v) {
    appendQuoted(out, v);
}
void appendItem(std::string* out, uint8_t v) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(v));
    out->append(hex);
}

template <typename T>
void appendList(std::string* out, const std::vector<T>& items) {
    out->push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out->append(", ");
        appendItem(out, items[i]);
    }
    out->push_back(']');
}

}  // namespace

std::string MsgPayload::toString() const {
    std::string s = "MsgPayload{intValue1: ";
    appendItem(&s, intValue1);
    s += ", intValue2: ";
    appendItem(&s, intValue2);
    s += ", intArray: ";
    appendList(&s, intArray);
    s += ", stringValue: ";
    appendItem(&s, stringValue);
    s += ", stringArray: ";
    appendList(&s, stringArray);
    s += ", byteArray: ";
    appendList(&s, byteArray);
    s += "}";
    return s;
}

}  // namespace zvchipsrvtovra
}  // namespace hardware
}  // namespace zavex
}  // namespace vendor
