#include "Values.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <utils/Unicode.h>

namespace zvcall {
namespace {

using ::android::OK;
using ::android::Parcel;
using ::android::status_t;
using ::android::String16;

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// ---- From command-line text ----

bool intFromText(const std::string& text, int32_t* out, std::string* error) {
    errno = 0;
    char* end = nullptr;
    const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        *error = "'" + text + "' is not an int32 (decimal or 0x hex, -2147483648 to 2147483647)";
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

bool utf8ToString16(const std::string& text, String16* out, std::string* error) {
    std::u16string units;
    if (!::android::utf8ToUtf16(text, &units)) {
        *error = "'" + text + "' is not UTF-8 text";
        return false;
    }
    *out = String16(std::move(units));
    return true;
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        parts.push_back(text.substr(start, comma - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// JSON parsing that says where it failed.
bool parseJsonText(const std::string& text, json* out, std::string* error) {
    try {
        *out = json::parse(text);
        return true;
    } catch (const json::parse_error& e) {
        *error = "bad JSON at byte " + std::to_string(e.byte) + " of '" + text + "'";
        return false;
    }
}

// ---- From JSON ----

bool fromJson(const json& value, int32_t* out, std::string* error) {
    if (value.is_number_integer()) {
        const bool fits =
                value.is_number_unsigned()
                        ? value.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                        : value.get<int64_t>() >= INT32_MIN && value.get<int64_t>() <= INT32_MAX;
        if (fits) {
            *out = static_cast<int32_t>(value.get<int64_t>());
            return true;
        }
    }
    *error = "expected an int32, got " + dumpJson(value);
    return false;
}

bool fromJson(const json& value, bool* out, std::string* error) {
    if (!value.is_boolean()) {
        *error = "expected true or false, got " + dumpJson(value);
        return false;
    }
    *out = value.get<bool>();
    return true;
}

bool fromJson(const json& value, std::string* out, std::string* error) {
    if (!value.is_string()) {
        *error = "expected a string, got " + dumpJson(value);
        return false;
    }
    *out = value.get<std::string>();
    return true;
}

bool fromJson(const json& value, String16* out, std::string* error) {
    std::string text;
    return fromJson(value, &text, error) && utf8ToString16(text, out, error);
}

bool fromJson(const json& value, uint8_t* out, std::string* error) {
    if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= 255) {
        *out = static_cast<uint8_t>(value.get<int64_t>());
        return true;
    }
    *error = "expected a byte (0 to 255), got " + dumpJson(value);
    return false;
}

template <typename T>
bool fromJson(const json& value, std::vector<T>* out, std::string* error) {
    if (!value.is_array()) {
        *error = "expected an array, got " + dumpJson(value);
        return false;
    }
    std::vector<T> items(value.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (!fromJson(value[i], &items[i], error)) {
            *error = "element " + std::to_string(i) + ": " + *error;
            return false;
        }
    }
    *out = std::move(items);
    return true;
}

bool fromJson(const json& value, MsgPayload* out, std::string* error) {
    return payloadFromJson(value, out, error);
}

// ---- A MsgPayload field from the VALUE of FIELD=VALUE ----

bool fieldFromText(const std::string& text, int32_t* out, std::string* error) {
    return intFromText(text, out, error);
}
bool fieldFromText(const std::string& text, String16* out, std::string* error) {
    return utf8ToString16(text, out, error);
}
template <typename T>
bool fieldFromText(const std::string& text, std::vector<T>* out, std::string* error) {
    if (!text.empty() && text.front() == '[') {
        json value;
        return parseJsonText(text, &value, error) && fromJson(value, out, error);
    }
    std::vector<T> items;
    if constexpr (std::is_same_v<T, uint8_t>) {
        if (!fromHex(text, &items)) {
            *error = "'" + text + "' is not hex bytes (e.g. 0aff) or a JSON array of bytes";
            return false;
        }
    } else {
        for (const std::string& part : splitCommas(text)) {
            T item{};
            if (!fieldFromText(part, &item, error)) return false;
            items.push_back(std::move(item));
        }
    }
    *out = std::move(items);
    return true;
}

bool payloadFromWords(const std::vector<std::string>& words, MsgPayload* out, std::string* error) {
    MsgPayload payload;
    for (const std::string& word : words) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            *error = "'" + word + "' is neither FIELD=VALUE nor a JSON object";
            return false;
        }
        const std::string name = word.substr(0, eq);
        const PayloadField* field = nullptr;
        for (const PayloadField& f : payloadFields()) {
            if (name == f.name) field = &f;
        }
        if (field == nullptr) {
            *error = "unknown MsgPayload field '" + name + "'";
            return false;
        }
        const bool ok = std::visit(
                [&](auto member) {
                    return fieldFromText(word.substr(eq + 1), &(payload.*member), error);
                },
                field->member);
        if (!ok) {
            *error = std::string("MsgPayload field ") + field->name + ": " + *error;
            return false;
        }
    }
    *out = std::move(payload);
    return true;
}

}  // namespace

const char* typeName(ValueType type) {
    switch (type) {
        case ValueType::kInt32:
            return "int32";
        case ValueType::kBool:
            return "bool";
        case ValueType::kString:
            return "string";
        case ValueType::kPayload:
            break;
    }
    return "MsgPayload";
}

std::string typeFormat(ValueType type) {
    switch (type) {
        case ValueType::kInt32:
            return "decimal or 0x hex";
        case ValueType::kBool:
            return "true or false";
        case ValueType::kString:
            return "UTF-8 text";
        case ValueType::kPayload:
            break;
    }
    return "a JSON object or FIELD=VALUE words";
}

const std::vector<PayloadField>& payloadFields() {
    static const std::vector<PayloadField> fields = {
            {"intValue1", &MsgPayload::intValue1, "decimal or 0x hex"},
            {"intValue2", &MsgPayload::intValue2, "decimal or 0x hex"},
            {"intArray", &MsgPayload::intArray, "JSON [1,2,3]; FIELD=VALUE: 1,2,3"},
            {"stringValue", &MsgPayload::stringValue, "JSON \"text\"; FIELD=VALUE: the text"},
            {"stringArray", &MsgPayload::stringArray,
             "JSON [\"a\",\"b,c\"]; FIELD=VALUE: a,b (or a JSON array, for commas in elements)"},
            {"byteArray", &MsgPayload::byteArray, "JSON [1,255]; FIELD=VALUE: hex, e.g. 01ff"},
    };
    return fields;
}

const char* typeName(const PayloadField::Member& member) {
    return std::visit(Overloaded{
                              [](int32_t MsgPayload::*) { return "int32"; },
                              [](std::vector<int32_t> MsgPayload::*) { return "int32[]"; },
                              [](String16 MsgPayload::*) { return "String16"; },
                              [](std::vector<String16> MsgPayload::*) { return "String16[]"; },
                              [](std::vector<uint8_t> MsgPayload::*) { return "byte[]"; },
                      },
                      member);
}

bool payloadFromJson(const json& value, MsgPayload* out, std::string* error) {
    if (!value.is_object()) {
        *error = "expected a JSON object for MsgPayload, got " + dumpJson(value);
        return false;
    }
    MsgPayload payload;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& name = it.key();
        const json& item = it.value();
        const PayloadField* field = nullptr;
        for (const PayloadField& f : payloadFields()) {
            if (name == f.name) field = &f;
        }
        if (field == nullptr) {
            *error = "unknown MsgPayload field '" + name + "'";
            return false;
        }
        const bool ok =
                std::visit([&](auto member) { return fromJson(item, &(payload.*member), error); },
                           field->member);
        if (!ok) {
            *error = std::string("MsgPayload field ") + field->name + ": " + *error;
            return false;
        }
    }
    *out = std::move(payload);
    return true;
}

json payloadToJson(const MsgPayload& payload) {
    json object = json::object();
    for (const PayloadField& field : payloadFields()) {
        std::visit([&](auto member) { object[field.name] = toJson(payload.*member); },
                   field.member);
    }
    return object;
}

bool parseArgument(ValueType type, const std::vector<std::string>& words, json* out,
                   std::string* error) {
    if (type == ValueType::kPayload) {
        MsgPayload payload;
        if (words.size() == 1 && !words[0].empty() && words[0].front() == '{') {
            json value;
            if (!parseJsonText(words[0], &value, error) ||
                !payloadFromJson(value, &payload, error)) {
                return false;
            }
        } else if (!payloadFromWords(words, &payload, error)) {
            return false;
        }
        *out = payloadToJson(payload);
        return true;
    }
    if (words.size() != 1) {
        *error = std::string("expected one ") + typeName(type) + " word";
        return false;
    }
    const std::string& word = words[0];
    switch (type) {
        case ValueType::kInt32: {
            int32_t value = 0;
            if (!intFromText(word, &value, error)) return false;
            *out = value;
            return true;
        }
        case ValueType::kBool:
            if (word != "true" && word != "false") {
                *error = "'" + word + "' is not a bool (true or false)";
                return false;
            }
            *out = word == "true";
            return true;
        case ValueType::kString: {
            String16 checked;
            if (!utf8ToString16(word, &checked, error)) return false;
            *out = word;
            return true;
        }
        case ValueType::kPayload:
            break;
    }
    return false;
}

bool checkJson(ValueType type, const json& value, std::string* error) {
    return withType(type, [&](auto tag) { return fromJson(value, &tag, error); });
}

status_t writeValue(ValueType type, const json& value, Parcel* parcel) {
    return withType(type, [&](auto item) -> status_t {
        std::string error;
        if (!fromJson(value, &item, &error)) return ::android::BAD_VALUE;
        using T = decltype(item);
        if constexpr (std::is_same_v<T, int32_t>) return parcel->writeInt32(item);
        if constexpr (std::is_same_v<T, bool>) return parcel->writeBool(item);
        if constexpr (std::is_same_v<T, std::string>) return parcel->writeUtf8AsUtf16(item);
        if constexpr (std::is_same_v<T, MsgPayload>) return parcel->writeParcelable(item);
    });
}

status_t readValue(ValueType type, const Parcel& parcel, json* out) {
    return withType(type, [&](auto item) {
        const status_t st = readFrom(parcel, &item);
        if (st == OK) *out = toJson(item);
        return st;
    });
}

status_t readFrom(const Parcel& parcel, int32_t* out) {
    return parcel.readInt32(out);
}
status_t readFrom(const Parcel& parcel, bool* out) {
    return parcel.readBool(out);
}
status_t readFrom(const Parcel& parcel, std::string* out) {
    return parcel.readUtf8FromUtf16(out);
}
status_t readFrom(const Parcel& parcel, String16* out) {
    return parcel.readString16(out);
}
status_t readFrom(const Parcel& parcel, std::vector<int32_t>* out) {
    return parcel.readInt32Vector(out);
}
status_t readFrom(const Parcel& parcel, std::vector<uint8_t>* out) {
    return parcel.readByteVector(out);
}
status_t readFrom(const Parcel& parcel, std::vector<String16>* out) {
    return parcel.readString16Vector(out);
}
status_t readFrom(const Parcel& parcel, MsgPayload* out) {
    return parcel.readParcelable(out);
}

json toJson(int32_t value) {
    return value;
}
json toJson(bool value) {
    return value;
}
json toJson(const std::string& value) {
    return value;
}
json toJson(const String16& value) {
    const std::u16string_view units(value.c_str(), value.size());
    return ::android::utf16ToUtf8Lenient(units);
}
json toJson(const std::vector<int32_t>& value) {
    return json(value);
}
json toJson(const std::vector<uint8_t>& value) {
    json array = json::array();
    for (const uint8_t b : value)
        array.push_back(static_cast<int>(b));
    return array;
}
json toJson(const std::vector<String16>& value) {
    json array = json::array();
    for (const String16& s : value)
        array.push_back(toJson(s));
    return array;
}
json toJson(const MsgPayload& value) {
    return payloadToJson(value);
}

std::string dumpJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string toHex(const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0xf]);
    }
    return hex;
}

bool fromHex(const std::string& text, std::vector<uint8_t>* out) {
    std::vector<uint8_t> bytes;
    size_t i = text.rfind("0x", 0) == 0 ? 2 : 0;
    int high = -1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) return false;
    *out = std::move(bytes);
    return true;
}

}  // namespace zvcall
