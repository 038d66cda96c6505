// The values zvcall carries: how each type of the interface is written on the command line, as
// JSON, and in a parcel. One set of converters per C++ type serves calling, help and decoding.
//
// Command-line forms:
//   int32        decimal or 0x hex, within the int32 range
//   bool         true | false
//   string       the text itself (UTF-8)
//   MsgPayload   one JSON object ('{"intValue1":3,"stringArray":["a","b,c"],"byteArray":[1,255]}')
//                or FIELD=VALUE words (intValue1=3 stringArray=a,b byteArray=01ff); a VALUE that
//                starts with '[' is a JSON array (stringArray='["a","b,c"]'). Unset fields keep
//                their initial values (0, empty).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>
#include <nlohmann/json.hpp>

namespace zvcall {

using json = nlohmann::ordered_json;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

// The types of method arguments and results.
enum class ValueType { kInt32, kBool, kString, kPayload };

// Calls f(T{}) with the C++ type of `type`.
template <typename F>
decltype(auto) withType(ValueType type, F&& f) {
    switch (type) {
        case ValueType::kInt32:
            return f(int32_t{});
        case ValueType::kBool:
            return f(bool{});
        case ValueType::kString:
            return f(std::string{});
        case ValueType::kPayload:
            break;
    }
    return f(MsgPayload{});
}

const char* typeName(ValueType type);
// How a value of `type` is written on the command line, for help texts.
std::string typeFormat(ValueType type);

// One MsgPayload field: its name, its member and how to write it.
struct PayloadField {
    using Member = std::variant<int32_t MsgPayload::*, std::vector<int32_t> MsgPayload::*,
                                ::android::String16 MsgPayload::*,
                                std::vector<::android::String16> MsgPayload::*,
                                std::vector<uint8_t> MsgPayload::*>;
    const char* name;
    Member member;
    const char* format;  // the command-line and JSON forms
};
// In declaration and wire order.
const std::vector<PayloadField>& payloadFields();
// "int32", "int32[]", "String16", "String16[]", "byte[]"
const char* typeName(const PayloadField::Member& member);

// A command-line argument of `type` from its words (one word, or for MsgPayload one JSON word
// or FIELD=VALUE words). On failure `error` says what was wrong and what form was expected.
bool parseArgument(ValueType type, const std::vector<std::string>& words, json* out,
                   std::string* error);
// Checks a JSON value against `type` (as parseArgument would accept it).
bool checkJson(ValueType type, const json& value, std::string* error);

bool payloadFromJson(const json& value, MsgPayload* out, std::string* error);
json payloadToJson(const MsgPayload& payload);

// Writes the JSON value (already checked) as `type`, or reads one from the parcel's position.
::android::status_t writeValue(ValueType type, const json& value, ::android::Parcel* parcel);
::android::status_t readValue(ValueType type, const ::android::Parcel& parcel, json* out);

// One item read with the parcel's own read operation for its type.
::android::status_t readFrom(const ::android::Parcel& parcel, int32_t* out);
::android::status_t readFrom(const ::android::Parcel& parcel, bool* out);
::android::status_t readFrom(const ::android::Parcel& parcel, std::string* out);
::android::status_t readFrom(const ::android::Parcel& parcel, ::android::String16* out);
::android::status_t readFrom(const ::android::Parcel& parcel, std::vector<int32_t>* out);
::android::status_t readFrom(const ::android::Parcel& parcel, std::vector<uint8_t>* out);
::android::status_t readFrom(const ::android::Parcel& parcel,
                             std::vector<::android::String16>* out);
::android::status_t readFrom(const ::android::Parcel& parcel, MsgPayload* out);

json toJson(int32_t value);
json toJson(bool value);
json toJson(const std::string& value);
json toJson(const ::android::String16& value);
json toJson(const std::vector<int32_t>& value);
json toJson(const std::vector<uint8_t>& value);
json toJson(const std::vector<::android::String16>& value);
json toJson(const MsgPayload& value);

// JSON text of a value, on one line; text that is not UTF-8 is replaced, never thrown on.
std::string dumpJson(const json& value);

// Lowercase hex, and back (spaces and a "0x" prefix allowed; false for anything else).
std::string toHex(const uint8_t* bytes, size_t size);
bool fromHex(const std::string& text, std::vector<uint8_t>* out);

}  // namespace zvcall
