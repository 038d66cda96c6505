/*
 * Converts values between command-line text, JSON, C++ types and parcels, with JSON as the form in
 * the middle. parseArgument turns words into checked JSON, writeValue turns that JSON into a typed
 * value and then parcel data, and readValue goes the other way. Overloads of fromJson, toJson,
 * fieldFromText and readFrom are picked by the C++ type, and the parcelables are handled field by
 * field from the tables that fieldsOf returns. The text and JSON parsers build their result aside
 * and set `out` once the whole input has passed, leaving a reason in `error` otherwise.
 */
#include "Values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include <utils/Unicode.h>

namespace zvcall {
namespace {

using ::android::OK;
using ::android::Parcel;
using ::android::status_t;
using ::android::String16;
// The public overloads take part beside this file's own.
using ::zvcall::fromJson;

// Joins several lambdas into one visitor by inheriting their call operators. std::visit must find
// an overload for each alternative, so a field type without a lambda in typeName stops the build.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets the template arguments be deduced from the lambdas in the braces; C++17 does not deduce
// them for an aggregate without this guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Quoted input in a message: long input (a request read from a file) is cut.
std::string shown(const std::string& text) {
    // Counted in bytes: a text of 80 is shown whole, one of 81 is cut to its first 80 and "...".
    constexpr size_t kShown = 80;
    return "'" + (text.size() <= kShown ? text : text.substr(0, kShown) + "...") + "'";
}

// ---- From command-line text ----

bool intFromText(const std::string& text, int32_t* out, std::string* error) {
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 0);
    // The empty check comes first because `end` is null for empty text and must not be read. "12x"
    // fails as `end` stops at the x, and 0xffffffff (4294967295) fits a long long but fails the
    // range test.
    if (text.empty() || errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        *error = shown(text) + " is not an int32 (decimal or 0x hex, -2147483648 to 2147483647)";
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

// Exactly these two spellings count; "1" and "TRUE" are refused.
bool boolFromText(const std::string& text, bool* out, std::string* error) {
    if (text != "true" && text != "false") {
        *error = shown(text) + " is not a bool (true or false)";
        return false;
    }
    *out = text == "true";
    return true;
}

// Text that does not convert is refused, not patched. parseArgument calls this for the check alone
// and drops the converted string.
bool utf8ToString16(const std::string& text, String16* out, std::string* error) {
    std::u16string units;
    if (!::android::utf8ToUtf16(text, &units)) {
        *error = shown(text) + " is not UTF-8 text";
        return false;
    }
    *out = String16(std::move(units));
    return true;
}

// Empty text gives no parts, so FIELD= means an empty array. Otherwise empty parts are kept:
// "a,,b" gives "a", "", "b", and "a," gives "a", "". There is no escape for a comma.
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

// ---- From JSON ----

bool fromJson(const json& value, String16* out, std::string* error) {
    std::string text;
    return fromJson(value, &text, error) && utf8ToString16(text, out, error);
}

bool fromJson(const json& value, uint8_t* out, std::string* error) {
    // A number above INT64_MAX turns negative in the conversion and fails the first bound. A
    // number written as 3.0 is not an integer in JSON and is refused too.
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
    // Filled aside, so a bad element leaves `out` untouched. The reason names the zero-based
    // index: in [1,true] for int32 it starts with "element 1: ".
    std::vector<T> items(value.size());
    for (size_t i = 0; i < items.size(); ++i) {
        T item{};
        if (!fromJson(value[i], &item, error)) {
            *error = "element " + std::to_string(i) + ": " + *error;
            return false;
        }
        items[i] = std::move(item);
    }
    *out = std::move(items);
    return true;
}

// ---- A parcelable field from the VALUE of FIELD=VALUE ----

bool fieldFromText(const std::string& text, int32_t* out, std::string* error) {
    return intFromText(text, out, error);
}
bool fieldFromText(const std::string& text, bool* out, std::string* error) {
    return boolFromText(text, out, error);
}
bool fieldFromText(const std::string& text, String16* out, std::string* error) {
    return utf8ToString16(text, out, error);
}
// A leading '[' selects the JSON form, with no blank before it. Otherwise bytes are read as one
// hex string and other types as comma-separated parts, each passed to the overload for its type,
// so "1,2,3" gives three integers and "01ff" the bytes 1 and 255.
template <typename T>
bool fieldFromText(const std::string& text, std::vector<T>* out, std::string* error) {
    if (!text.empty() && text.front() == '[') {
        json value;
        return parseJsonText(text, &value, error) && fromJson(value, out, error);
    }
    std::vector<T> items;
    if constexpr (std::is_same_v<T, uint8_t>) {
        if (!fromHex(text, &items)) {
            *error = shown(text) + " is not hex bytes (e.g. 0aff) or a JSON array of bytes";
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

// ---- Parcelables, from their field tables ----

template <class P>
const char* parcelableName();
template <>
const char* parcelableName<MsgPayload>() {
    return "MsgPayload";
}
template <>
const char* parcelableName<TovraTestResult>() {
    return "TovraTestResult";
}

// The pointer leads into the static table of fieldsOf, so it stays valid after the return. Names
// match exactly, case included; those passed on the way are gathered for the suggestion in the
// failure text.
template <class P>
const Field<P>* findField(const std::string& name, std::string* error) {
    std::vector<std::string> names;
    for (const Field<P>& f : fieldsOf<P>()) {
        if (name == f.name) return &f;
        names.emplace_back(f.name);
    }
    *error = std::string("unknown ") + parcelableName<P>() + " field " + shown(name) +
             didYouMean(name, names);
    return nullptr;
}

// Reads one field of `out` with `read(member pointer)`, naming the field in a failure.
template <class P, class Read>
bool readField(const Field<P>& field, P* out, std::string* error, Read&& read) {
    // std::visit unwraps the pointer to member, so `read` gets a pointer of the field's real type
    // and overload resolution inside it picks the parser. This is where a runtime field name
    // becomes a compile-time type.
    const bool ok = std::visit([&](auto member) { return read(&(out->*member)); }, field.member);
    if (!ok) *error = std::string(parcelableName<P>()) + " field " + field.name + ": " + *error;
    return ok;
}

template <class P>
bool parcelableFromJson(const json& value, P* out, std::string* error) {
    if (!value.is_object()) {
        *error = std::string("expected a JSON object for ") + parcelableName<P>() + ", got " +
                 dumpJson(value);
        return false;
    }
    // Starts from the default values, so a field missing from the object keeps its initial value
    // and {} is a complete parcelable. A repeated key can no longer be seen here, since the object
    // holds one value per key; parseJsonText catches it earlier.
    P result;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Field<P>* field = findField<P>(it.key(), error);
        if (field == nullptr) return false;
        if (!readField(*field, &result, error,
                       [&](auto* item) { return fromJson(it.value(), item, error); })) {
            return false;
        }
    }
    *out = std::move(result);
    return true;
}

template <class P>
bool parcelableFromWords(const std::vector<std::string>& words, P* out, std::string* error) {
    P result;
    std::set<std::string> given;
    for (const std::string& word : words) {
        // Split at the first '=', so the value may hold more of them: "stringValue=a=b" sets the
        // text "a=b".
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            *error = shown(word) + " is neither FIELD=VALUE nor a JSON object";
            return false;
        }
        const std::string name = word.substr(0, eq);
        const Field<P>* field = findField<P>(name, error);
        if (field == nullptr) return false;
        // Comes after the name lookup, so a misspelt field given twice is reported as unknown.
        // Without this check the later word would replace the earlier one unnoticed.
        if (!given.insert(name).second) {
            *error = std::string(parcelableName<P>()) + " field " + name + " is given twice";
            return false;
        }
        if (!readField(*field, &result, error, [&](auto* item) {
                return fieldFromText(word.substr(eq + 1), item, error);
            })) {
            return false;
        }
    }
    *out = std::move(result);
    return true;
}

// The inverse of parcelableFromJson: it writes each field of the table, defaults included, so its
// output can be read back in.
template <class P>
json parcelableToJson(const P& value) {
    json object = json::object();
    for (const Field<P>& field : fieldsOf<P>()) {
        std::visit([&](auto member) { object[field.name] = toJson(value.*member); }, field.member);
    }
    return object;
}

template <class P>
ParcelableDescription describeParcelable() {
    ParcelableDescription d;
    d.name = parcelableName<P>();
    for (const Field<P>& f : fieldsOf<P>())
        d.fields.push_back({f.name, typeName<P>(f.member), f.format});
    // The JSON of a default-constructed value, which is also what the parsers start from, so it
    // shows what an omitted field will be.
    d.initial = parcelableToJson(P{});
    return d;
}

// Optimal string alignment distance (edits, and swaps of neighbours), ignoring case.
size_t editDistance(const std::string& a, const std::string& b) {
    const auto lower = [](char c) {
        // tolower takes an unsigned char value or EOF; a negative char passed straight in would be
        // undefined behaviour.
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty prefix the distance is the length of the other one: that many deletions
    // here, insertions in the loop below.
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            // The cheapest of deleting a character, inserting one, and replacing one, which costs
            // nothing when the two already match.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost 1 instead of two replacements: "Valeu" is 1 from
            // "Value". The bounds keep i - 2 and j - 2 inside the table.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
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
    // The payload case leaves the switch to reach this return, which spares a default label, so a
    // compiler that checks enum switches can still point out a missing case.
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

template <>
const std::vector<Field<MsgPayload>>& fieldsOf<MsgPayload>() {
    // Built once on first use and kept for the life of the process, which is what lets findField
    // hand out pointers into it. A row makes its field known to both parsers, to parcelableToJson
    // and to the description at once; the name in it is the accepted JSON key and FIELD word.
    static const std::vector<Field<MsgPayload>> fields = {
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

template <>
const std::vector<Field<TovraTestResult>>& fieldsOf<TovraTestResult>() {
    static const std::vector<Field<TovraTestResult>> fields = {
            {"result1", &TovraTestResult::result1, "true or false"},
            {"result2", &TovraTestResult::result2, "true or false"},
            {"result3", &TovraTestResult::result3, "true or false"},
            {"result4", &TovraTestResult::result4, "true or false"},
    };
    return fields;
}

template <class P>
const char* typeName(const typename Field<P>::Member& member) {
    // The lambdas look at the type of the member pointer, not at a value, so no parcelable object
    // is needed.
    return std::visit(Overloaded{
                              [](int32_t P::*) { return "int32"; },
                              [](bool P::*) { return "bool"; },
                              [](std::vector<int32_t> P::*) { return "int32[]"; },
                              [](String16 P::*) { return "String16"; },
                              [](std::vector<String16> P::*) { return "String16[]"; },
                              [](std::vector<uint8_t> P::*) { return "byte[]"; },
                      },
                      member);
}
// The template's body is in this source file, so these instantiations are what other files link
// against; a further parcelable needs its own line.
template const char* typeName<MsgPayload>(const Field<MsgPayload>::Member&);
template const char* typeName<TovraTestResult>(const Field<TovraTestResult>::Member&);

const std::vector<ParcelableDescription>& parcelables() {
    static const std::vector<ParcelableDescription> all = {
            describeParcelable<MsgPayload>(),
            describeParcelable<TovraTestResult>(),
    };
    return all;
}

bool parseJsonText(const std::string& text, json* out, std::string* error) {
    // The keys of each object being read, innermost last.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    // Follows the parser to find repeated keys, as the finished object no longer shows them. Each
    // open object has its own set: {"a":{"a":1}} is accepted because the inner key goes into the
    // inner set, while {"a":1,"a":2} is not. Popping at the end of an object keeps siblings in an
    // array apart.
    const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty() &&
                   !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
            // The first repeated key is the one reported; later ones leave it alone.
            duplicate = parsed.get<std::string>();
        }
        // True keeps the parsed value; false would make the parser discard it.
        return true;
    };
    try {
        json value = json::parse(text, noteKeys);
        // Looked at after the parse, so text that is both malformed and has a repeated key is
        // reported as bad JSON.
        if (!duplicate.empty()) {
            *error = "field " + shown(duplicate) + " is given twice in " + shown(text);
            return false;
        }
        *out = std::move(value);
        return true;
    } catch (const json::parse_error& e) {
        *error = "bad JSON at byte " + std::to_string(e.byte) + " of " + shown(text);
        return false;
    }
}

bool fromJson(const json& value, int32_t* out, std::string* error) {
    if (value.is_number_integer()) {
        // Unsigned numbers are compared as uint64_t because 18446744073709551615 converted to
        // int64_t would be -1 and pass the range test. Once `fits` holds, the conversion below
        // loses nothing.
        const bool fits =
                value.is_number_unsigned()
                        ? value.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                        : value.get<int64_t>() >= INT32_MIN && value.get<int64_t>() <= INT32_MAX;
        if (fits) {
            *out = static_cast<int32_t>(value.get<int64_t>());
            return true;
        }
    }
    *error = "expected an int32 (-2147483648 to 2147483647), got " + dumpJson(value);
    return false;
}

// Numbers are not taken for truth values: 0 and 1 are refused.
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

bool fromJson(const json& value, MsgPayload* out, std::string* error) {
    return parcelableFromJson(value, out, error);
}

bool fromJson(const json& value, TovraTestResult* out, std::string* error) {
    return parcelableFromJson(value, out, error);
}

// Yields JSON that has already passed the checks for `type`, whatever form the words had. A
// payload takes any number of words, none giving the default values; the other types take exactly
// one.
bool parseArgument(ValueType type, const std::vector<std::string>& words, json* out,
                   std::string* error) {
    if (type == ValueType::kPayload) {
        MsgPayload payload;
        // A single word counts as JSON when its first character after blanks is '{'. The npos test
        // must come before the indexing, as a word of blanks has no such character and goes to the
        // FIELD=VALUE parser, which refuses it.
        const bool asJson = words.size() == 1 &&
                            words[0].find_first_not_of(" \t\r\n") != std::string::npos &&
                            words[0][words[0].find_first_not_of(" \t\r\n")] == '{';
        if (asJson) {
            json value;
            if (!parseJsonText(words[0], &value, error) ||
                !parcelableFromJson(value, &payload, error)) {
                return false;
            }
        } else if (!parcelableFromWords(words, &payload, error)) {
            return false;
        }
        *out = toJson(payload);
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
        case ValueType::kBool: {
            bool value = false;
            if (!boolFromText(word, &value, error)) return false;
            *out = value;
            return true;
        }
        case ValueType::kString: {
            // Converted for the check alone: the result keeps the word as UTF-8, and the
            // conversion for the wire is left to writeValue.
            String16 checked;
            if (!utf8ToString16(word, &checked, error)) return false;
            *out = word;
            return true;
        }
        // Payloads have returned above; the case is listed so that the switch names each enum
        // value.
        case ValueType::kPayload:
            break;
    }
    return false;
}

// withType calls the lambda with a value of the C++ type behind `type`, which fromJson then fills.
// JSON that does not fit gives BAD_VALUE before anything is written, and the detailed reason is
// dropped, so callers who want one should parse with parseArgument first.
status_t writeValue(ValueType type, const json& value, Parcel* parcel) {
    return withType(type, [&](auto item) -> status_t {
        std::string error;
        if (!fromJson(value, &item, &error)) return ::android::BAD_VALUE;
        using T = decltype(item);
        // `if constexpr` compiles just the write that matches T, as the other calls would not
        // accept the item. A new ValueType needs a line of its own here.
        if constexpr (std::is_same_v<T, int32_t>) return parcel->writeInt32(item);
        if constexpr (std::is_same_v<T, bool>) return parcel->writeBool(item);
        if constexpr (std::is_same_v<T, std::string>) return parcel->writeUtf8AsUtf16(item);
        if constexpr (std::is_same_v<T, MsgPayload>) return parcel->writeParcelable(item);
    });
}

// Reads at the parcel's current position and moves it on, so values must be read in the order they
// were written. On failure `out` keeps its old content and the status is passed on.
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
// Strings travel as UTF-16 and are UTF-8 in JSON and C++; this is the counterpart of
// writeUtf8AsUtf16 in writeValue.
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
    // The view takes its length from size(), so a zero unit inside the string does not end it
    // early.
    const std::u16string_view units(value.c_str(), value.size());
    return ::android::utf16ToUtf8Lenient(units);
}
json toJson(const std::vector<int32_t>& value) {
    return json(value);
}
// Gives an array of numbers from 0 to 255, the form the byte overload of fromJson reads back; the
// hex form belongs to command-line text.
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
    return parcelableToJson(value);
}
json toJson(const TovraTestResult& value) {
    return parcelableToJson(value);
}

std::string dumpJson(const json& value) {
    // The arguments ask for one line with non-ASCII text left unescaped. The replace handler
    // matters most: by default dump() throws on invalid UTF-8, and this function also runs while
    // failure messages are being built.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string toHex(const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // High half first: the byte 10 becomes "0a" and 255 becomes "ff". With size 0 the pointer
        // is never read, so the data() of an empty vector will do.
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0xf]);
    }
    return hex;
}

bool fromHex(const std::string& text, std::vector<uint8_t>* out) {
    std::vector<uint8_t> bytes;
    // "0x" is skipped at the very start only; later an x is refused like any other character that
    // is no hex digit.
    size_t i = text.rfind("0x", 0) == 0 ? 2 : 0;
    // Holds the first digit of a pair until the second arrives, with -1 for none waiting. For
    // "0aff" it takes 0, then a completes the byte 10, and the two f's make 255. Whitespace is
    // skipped without touching it, so a pair may even be split across lines.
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
    // A digit still waiting means an odd number of them, which is refused instead of guessing the
    // missing half. Empty text passes and gives no bytes.
    if (high >= 0) return false;
    *out = std::move(bytes);
    return true;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates) {
    // Up to one slip per three characters typed: closer than that is a typo, further is a
    // different word.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    const std::string* best = nullptr;
    // One more than allowed, so the strict comparison below accepts a distance up to the limit
    // and, on a tie, keeps the earlier candidate. "intValeu1" has 9 characters and may be off by
    // 3: intValue1 is at 1 and wins over intValue2 at 2.
    size_t bestDistance = allowed + 1;
    for (const std::string& c : candidates) {
        const size_t d = editDistance(word, c);
        if (d < bestDistance) {
            best = &c;
            bestDistance = d;
        }
    }
    // Either a complete suffix with its leading space or nothing, so callers can append it without
    // a check.
    return best ? " (did you mean " + *best + "?)" : std::string();
}

}  // namespace zvcall
