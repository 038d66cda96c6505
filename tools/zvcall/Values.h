// The values zvcall carries: how each type of the interface is written on the command line, as
// JSON, and in a parcel. One set of converters per C++ type serves calling, help, describe and
// decoding; each parcelable is one table of its fields.
//
// Command-line forms:
//   int32        decimal or 0x hex, within the int32 range
//   bool         true | false
//   string       the text itself (UTF-8)
//   MsgPayload   one JSON object ('{"intValue1":3,"stringArray":["a","b,c"],"byteArray":[1,255]}')
//                or FIELD=VALUE words (intValue1=3 stringArray=a,b byteArray=01ff); a VALUE that
//                starts with '[' is a JSON array (stringArray='["a","b,c"]'). Unset fields keep
//                their initial values (0, empty); a field given twice is refused.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/TovraTestResult.h>
#include <nlohmann/json.hpp>

namespace zvcall {

using json = nlohmann::ordered_json;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;
using ::vendor::zavex::hardware::zvchipsrvtovra::TovraTestResult;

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

// The ValueType of a C++ argument or result type.
template <typename T>
constexpr ValueType valueTypeOf() {
    if constexpr (std::is_same_v<T, int32_t>) return ValueType::kInt32;
    if constexpr (std::is_same_v<T, bool>) return ValueType::kBool;
    if constexpr (std::is_same_v<T, std::string>) return ValueType::kString;
    if constexpr (std::is_same_v<T, MsgPayload>) return ValueType::kPayload;
}

// "int32", "bool", "string", "MsgPayload"
const char* typeName(ValueType type);
// How a value of `type` is written on the command line, for help texts.
std::string typeFormat(ValueType type);

// One field of the parcelable P: its name, its member and how to write it.
template <class P>
struct Field {
    using Member = std::variant<int32_t P::*, bool P::*, std::vector<int32_t> P::*,
                                ::android::String16 P::*, std::vector<::android::String16> P::*,
                                std::vector<uint8_t> P::*>;
    const char* name;
    Member member;
    const char* format;  // the command-line and JSON forms
};
// The fields of each parcelable, in declaration and wire order.
template <class P>
const std::vector<Field<P>>& fieldsOf();
template <>
const std::vector<Field<MsgPayload>>& fieldsOf<MsgPayload>();
template <>
const std::vector<Field<TovraTestResult>>& fieldsOf<TovraTestResult>();

// The wire type of a field's member: "int32", "bool", "int32[]", "String16", "String16[]",
// "byte[]".
template <class P>
const char* typeName(const typename Field<P>::Member& member);

// Every parcelable of the interface, for describe: its fields and its initial value as JSON (the
// template of a request that carries it).
struct FieldDescription {
    std::string name;
    std::string type;
    std::string format;
};
struct ParcelableDescription {
    std::string name;
    std::vector<FieldDescription> fields;
    json initial;
};
const std::vector<ParcelableDescription>& parcelables();

// A command-line argument of `type` from its words (one word, or for MsgPayload one JSON word
// or FIELD=VALUE words). On failure `error` says what was wrong and what form was expected.
bool parseArgument(ValueType type, const std::vector<std::string>& words, json* out,
                   std::string* error);

// JSON text, refusing an object that names a field twice (which a JSON reader would otherwise
// settle silently by keeping one).
bool parseJsonText(const std::string& text, json* out, std::string* error);

// Values from JSON (as parseArgument would accept them), and back.
bool fromJson(const json& value, int32_t* out, std::string* error);
bool fromJson(const json& value, bool* out, std::string* error);
bool fromJson(const json& value, std::string* out, std::string* error);
bool fromJson(const json& value, MsgPayload* out, std::string* error);
bool fromJson(const json& value, TovraTestResult* out, std::string* error);

json toJson(int32_t value);
json toJson(bool value);
json toJson(const std::string& value);
json toJson(const ::android::String16& value);
json toJson(const std::vector<int32_t>& value);
json toJson(const std::vector<uint8_t>& value);
json toJson(const std::vector<::android::String16>& value);
json toJson(const MsgPayload& value);
json toJson(const TovraTestResult& value);

// Writes the JSON value (already checked) as `type`, or reads one from the parcel's position,
// with the parcel's own operation for the type (a parcelable's own writeToParcel/readFromParcel).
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

// JSON text of a value, on one line; text that is not UTF-8 is replaced, never thrown on.
std::string dumpJson(const json& value);

// Lowercase hex, and back (spaces and a "0x" prefix allowed; false for anything else).
std::string toHex(const uint8_t* bytes, size_t size);
bool fromHex(const std::string& text, std::vector<uint8_t>* out);

// " (did you mean NAME?)" naming the candidate closest to `word` when one is close enough to be
// a slip of the keyboard, else "".
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace zvcall
