/*
 * Prints what the method and parcelable tables hold, as text or as JSON. runDescribe picks the
 * whole interface, one method or one parcelable by the number of names and by lookup. For JSON it
 * builds one object with a ...ToJson function and hands it to report; for text a print function
 * writes to stdout first and report then gets an outcome with a null result. The text and the JSON
 * walk the same tables, so a new row there shows up in both.
 */
#include "Describe.h"

#include <cstdio>

#include <binder/Binder.h>
#include <utils/String8.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BpZvChipSrvTovra.h>

#include "Call.h"

namespace zvcall {
namespace {

using ::vendor::zavex::hardware::zvchipsrvtovra::BpZvChipSrvTovra;

// The initial value of `type`, as JSON.
json initialValue(ValueType type) {
    // The lambda is generic, so that toJson is resolved for the C++ type of the value withType
    // passes in.
    return withType(type, [](auto value) { return toJson(value); });
}

// One argument's template in its command-line form: a string as its text, anything else as
// JSON (which is also how zvcall reads an int32, a bool or a MsgPayload).
std::string templateText(ValueType type) {
    const json value = initialValue(type);
    // dump() on a JSON string would add quotes and escapes, so a string goes out through get
    // instead.
    return value.is_string() ? value.get<std::string>() : value.dump(2);
}

// "arguments" and "template" are filled in one loop, so entry i of the template is the initial
// value of argument i.
json methodToJson(const Method& m) {
    // Made as arrays from the start: a default json is null, and a method without arguments would
    // show null instead of [].
    json args = json::array();
    json templ = json::array();
    for (const Param& p : m.args) {
        args.push_back(
                {{"name", p.name}, {"type", typeName(p.type)}, {"format", typeFormat(p.type)}});
        templ.push_back(initialValue(p.type));
    }
    json object = {{"name", m.name},
                   {"code", m.code},
                   {"oneway", m.oneway},
                   {"summary", m.summary},
                   {"arguments", std::move(args)},
                   {"result", {{"name", m.result.name}, {"type", typeName(m.result.type)}}},
                   {"endsAfterArguments", m.endsAfterArgs},
                   {"template", std::move(templ)}};
    // The alias may be a null pointer, from which no string can be made, so the key is left out
    // then.
    if (m.alias) object["alias"] = m.alias;
    return object;
}

json parcelableToJson(const ParcelableDescription& p) {
    json fields = json::array();
    for (const FieldDescription& f : p.fields)
        fields.push_back({{"name", f.name}, {"type", f.type}, {"format", f.format}});
    return json{{"name", p.name}, {"fields", std::move(fields)}, {"template", p.initial}};
}

// The interface as this build of zvcall knows it: the definition's version and hash, as every
// object of the interface carries them.
json interfaceToJson() {
    // The proxy wraps a fresh local BBinder just to have an object whose version and hash fields
    // can be read; no service is looked up or called for them.
    const auto definition =
            ::android::sp<BpZvChipSrvTovra>::make(::android::sp<::android::BBinder>::make());
    json methodsJson = json::array();
    for (const Method& m : methods())
        methodsJson.push_back(methodToJson(m));
    json parcelablesJson = json::array();
    for (const ParcelableDescription& p : parcelables())
        parcelablesJson.push_back(parcelableToJson(p));
    return json{{"descriptor", ::android::String8(IZvChipSrvTovra::descriptor).c_str()},
                {"version", definition->interfaceVersion},
                {"hash", definition->interfaceHash},
                {"methods", std::move(methodsJson)},
                {"parcelables", std::move(parcelablesJson)}};
}

// The heading comes from the JSON of interfaceToJson, the rows from the tables themselves. get
// throws on a value of another type, so the keys and types here must follow that function.
void printInterface(const json& interface) {
    std::printf("interface  %s\nversion    %d\nhash       %s\n\n",
                interface["descriptor"].get<std::string>().c_str(), interface["version"].get<int>(),
                interface["hash"].get<std::string>().c_str());
    std::printf("%-9s %-30s %-20s %-20s %s\n", "code", "method", "arguments", "result", "oneway");
    for (const Method& m : methods()) {
        std::string args;
        for (const Param& p : m.args)
            args += std::string(args.empty() ? "" : " ") + p.name + ":" + typeName(p.type);
        const std::string result = std::string(m.result.name) + ":" + typeName(m.result.type);
        // The widths pad but do not cut: a longer entry pushes its row's later columns to the
        // right. "getInterfaceVersion (version)" takes 29 of the 30 characters of the method
        // column.
        std::printf(
                "%-9u %-30s %-20s %-20s %s\n", m.code,
                (std::string(m.name) + (m.alias ? std::string(" (") + m.alias + ")" : "")).c_str(),
                args.empty() ? "-" : args.c_str(), result.c_str(), m.oneway ? "yes" : "no");
    }
    std::string names;
    for (const ParcelableDescription& p : parcelables())
        names += (names.empty() ? "" : ", ") + p.name;
    std::printf(
            "\nparcelables: %s\n(zvcall describe NAME for a method's or a parcelable's "
            "details and template)\n",
            names.c_str());
}

void printMethod(const Method& m) {
    std::printf("%s: %s\n  code       %u\n  oneway     %s\n", m.name, m.summary, m.code,
                m.oneway ? "yes" : "no");
    for (const Param& p : m.args)
        std::printf("  argument   %s\n", argumentHelp(p).c_str());
    if (m.args.empty()) std::printf("  arguments  none\n");
    std::printf("  result     %s: %s\n", m.result.name, typeName(m.result.type));
    if (m.endsAfterArgs) std::printf("  the service refuses data after the arguments\n");
    for (const Param& p : m.args) {
        // A type that is no parcelable, such as int32, finds nothing here and gets no field table.
        if (const ParcelableDescription* parcelable = findParcelable(typeName(p.type))) {
            std::printf("\n%s fields:\n%s", parcelable->name.c_str(),
                        fieldTable(*parcelable).c_str());
        }
    }
    // Without arguments the template would be empty, so the hint on how to pipe it is left out
    // too.
    if (m.args.empty()) return;
    std::printf("\nrequest template (zvcall describe --template %s | zvcall %s @-):\n%s", m.name,
                m.name, requestTemplate(m).c_str());
}

void printParcelable(const ParcelableDescription& p) {
    std::printf("parcelable %s\n%s\ntemplate:\n%s\n", p.name.c_str(), fieldTable(p).c_str(),
                p.initial.dump(2).c_str());
}

// Holds each word runDescribe can look up, aliases included through methodNames, so that a
// suggestion is a name that works.
std::vector<std::string> describableNames() {
    std::vector<std::string> names = methodNames();
    for (const ParcelableDescription& p : parcelables())
        names.push_back(p.name);
    return names;
}

}  // namespace

// Arguments are joined by single spaces. getInterfaceVersion, which has none, gives "(no
// arguments) -> version:int32".
std::string signature(const Method& m) {
    std::string text;
    for (const Param& p : m.args)
        text += std::string(text.empty() ? "" : " ") + p.name + ":" + typeName(p.type);
    return (text.empty() ? "(no arguments)" : text) + " -> " + m.result.name + ":" +
           typeName(m.result.type);
}

std::string argumentHelp(const Param& p) {
    return std::string(p.name) + ": " + typeName(p.type) + ", " + typeFormat(p.type);
}

std::string fieldTable(const ParcelableDescription& parcelable) {
    std::string text;
    for (const FieldDescription& f : parcelable.fields) {
        // snprintf cuts a row at 199 characters plus the terminator. With name and type inside
        // their columns 27 characters come before the format, so 171 characters of it still fit
        // together with the newline.
        char line[200];
        std::snprintf(line, sizeof line, "  %-12s %-11s %s\n", f.name.c_str(), f.type.c_str(),
                      f.format.c_str());
        text += line;
    }
    return text;
}

// The match is exact, including case. The pointer refers to the table's own element, so the caller
// frees nothing, and it is null for an unknown name.
const ParcelableDescription* findParcelable(const std::string& name) {
    for (const ParcelableDescription& p : parcelables()) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// Arguments come in declaration order, each closed by a newline, so callers print the text without
// adding one.
std::string requestTemplate(const Method& method) {
    std::string text;
    for (const Param& p : method.args)
        text += templateText(p.type) + "\n";
    return text;
}

// Returns what report returns. With both flags set asJson wins, as the JSON of a method or a
// parcelable already carries its template.
int runDescribe(const std::vector<std::string>& names, bool templateOnly, bool asJson) {
    if (names.size() > 1) {
        return report(usageError("describe: expected at most one METHOD or PARCELABLE"), asJson);
    }
    if (names.empty()) {
        if (templateOnly) {
            return report(usageError("describe --template: name a METHOD or PARCELABLE"), asJson);
        }
        const json interface = interfaceToJson();
        if (asJson) return report(okOutcome(interface), true);
        printInterface(interface);
        return report(okOutcome(json()), false);
    }
    const std::string& name = names[0];
    // Methods and their aliases are tried before parcelables, so a method would win if both had
    // the same name.
    if (const Method* m = findMethod(name)) {
        if (asJson) return report(okOutcome(methodToJson(*m)), true);
        if (templateOnly) {
            std::printf("%s", requestTemplate(*m).c_str());
        } else {
            printMethod(*m);
        }
        return report(okOutcome(json()), false);
    }
    if (const ParcelableDescription* p = findParcelable(name)) {
        if (asJson) return report(okOutcome(parcelableToJson(*p)), true);
        if (templateOnly) {
            // dump() does not end its text with a newline, unlike requestTemplate, so one is added
            // here.
            std::printf("%s\n", p->initial.dump(2).c_str());
        } else {
            printParcelable(*p);
        }
        return report(okOutcome(json()), false);
    }
    return report(usageError("describe: '" + name + "' is neither a method nor a parcelable" +
                             didYouMean(name, describableNames()) + " (see zvcall describe)"),
                  asJson);
}

}  // namespace zvcall
