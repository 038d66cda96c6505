// zvcall: calls one method of a running chip service from the command line.
//
//   zvcall [-s INSTANCE] list
//   zvcall [-s INSTANCE] METHOD [ARGUMENT...]
//
// Methods and their arguments:
//   getTovraTestResult | tovraTest | tovraTestAsyn | stopTovraTest | test   (none)
//   sendBTStatus true|false
//   getCommReq SELECTOR
//   setCommReq FIELD=VALUE...          tovraMsgExchange FIELD=VALUE...
//   version | hash | ping              (the remote's interface version, hash, liveness)
// MsgPayload fields: intValue1=N intValue2=N intArray=1,2,3 stringValue=TEXT stringArray=a,b
// byteArray=HEX (e.g. deadbeef). Unset fields keep their defaults.
//
// Exit status: 0 when the call returned OK, 1 when it returned an error, 2 for a usage error.
// A service-specific error prints its code and message.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <utils/String8.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

using ::android::sp;
using ::android::String16;
using ::android::String8;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

namespace {

using Args = std::vector<std::string>;

bool parseInt(const std::string& text, int32_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (errno || *end || value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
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

bool parseHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2) return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    *out = std::move(bytes);
    return true;
}

// Sets one MsgPayload field from its text; false for an unknown field or a bad value.
bool parseField(const std::string& field, const std::string& value, MsgPayload* payload) {
    if (field == "intValue1") return parseInt(value, &payload->intValue1);
    if (field == "intValue2") return parseInt(value, &payload->intValue2);
    if (field == "intArray") {
        payload->intArray.clear();
        for (const std::string& item : splitCommas(value)) {
            int32_t number = 0;
            if (!parseInt(item, &number)) return false;
            payload->intArray.push_back(number);
        }
        return true;
    }
    if (field == "stringValue") {
        payload->stringValue = String16(value.c_str());
        return true;
    }
    if (field == "stringArray") {
        payload->stringArray.clear();
        for (const std::string& item : splitCommas(value)) {
            payload->stringArray.emplace_back(item.c_str());
        }
        return true;
    }
    if (field == "byteArray") return parseHex(value, &payload->byteArray);
    return false;
}

// Builds a MsgPayload from FIELD=VALUE arguments; prints what is wrong and returns false.
bool parsePayload(const Args& args, MsgPayload* payload) {
    for (const std::string& arg : args) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos ||
            !parseField(arg.substr(0, eq), arg.substr(eq + 1), payload)) {
            std::fprintf(stderr, "zvcall: bad payload field '%s'\n", arg.c_str());
            return false;
        }
    }
    return true;
}

int finish(const Status& status, const std::string& result) {
    if (!status.isOk()) {
        std::printf("%s\n", status.toString8().c_str());
        return 1;
    }
    std::printf("%s\n", result.c_str());
    return 0;
}

// One row per command: its name, the arguments it takes, and how it calls the service.
struct Command {
    const char* name;
    const char* usage;
    std::function<int(IZvChipSrvTovra& chip, const Args& args)> run;  // -1: bad arguments
};

template <typename Method>
Command intCommand(const char* name, Method method) {
    return {name, "", [method](IZvChipSrvTovra& chip, const Args& args) {
                if (!args.empty()) return -1;
                int32_t result = 0;
                const Status status = (chip.*method)(&result);
                return finish(status, std::to_string(result));
            }};
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
            intCommand("getTovraTestResult", &IZvChipSrvTovra::getTovraTestResult),
            intCommand("tovraTest", &IZvChipSrvTovra::tovraTest),
            {"tovraTestAsyn", "",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 if (!args.empty()) return -1;
                 std::string result;
                 const Status status = chip.tovraTestAsyn(&result);
                 return finish(status, result);
             }},
            {"sendBTStatus", "true|false",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 if (args.size() != 1 || (args[0] != "true" && args[0] != "false")) return -1;
                 int32_t result = 0;
                 const Status status = chip.sendBTStatus(args[0] == "true", &result);
                 return finish(status, std::to_string(result));
             }},
            intCommand("stopTovraTest", &IZvChipSrvTovra::stopTovraTest),
            intCommand("test", &IZvChipSrvTovra::test),
            {"setCommReq", "FIELD=VALUE...",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 MsgPayload request;
                 if (!parsePayload(args, &request)) return -1;
                 int32_t result = 0;
                 const Status status = chip.setCommReq(request, &result);
                 return finish(status, std::to_string(result));
             }},
            {"getCommReq", "SELECTOR",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 int32_t selector = 0;
                 if (args.size() != 1 || !parseInt(args[0], &selector)) return -1;
                 MsgPayload response;
                 const Status status = chip.getCommReq(selector, &response);
                 return finish(status, response.toString());
             }},
            {"tovraMsgExchange", "FIELD=VALUE...",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 MsgPayload request;
                 if (!parsePayload(args, &request)) return -1;
                 MsgPayload response;
                 const Status status = chip.tovraMsgExchange(request, &response);
                 return finish(status, response.toString());
             }},
            {"version", "",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 if (!args.empty()) return -1;
                 const int32_t version = chip.getInterfaceVersion();
                 std::printf("%d\n", version);
                 return version == -1 ? 1 : 0;
             }},
            {"hash", "",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 if (!args.empty()) return -1;
                 const std::string hash = chip.getInterfaceHash();
                 std::printf("%s\n", hash.c_str());
                 return hash == "-1" ? 1 : 0;
             }},
            {"ping", "",
             [](IZvChipSrvTovra& chip, const Args& args) {
                 if (!args.empty()) return -1;
                 const ::android::status_t err =
                         ::android::IInterface::asBinder(&chip)->pingBinder();
                 std::printf("%s\n", ::android::statusToString(err).c_str());
                 return err == ::android::OK ? 0 : 1;
             }},
    };
    return table;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zvcall [-s INSTANCE] list\n       zvcall [-s INSTANCE] METHOD "
                 "[ARG...]\nmethods:\n");
    for (const Command& command : commands()) {
        std::fprintf(stderr, "  %s %s\n", command.name, command.usage);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    String16 instance = String16(IZvChipSrvTovra::descriptor).append(String16("/default"));
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-s") == 0) {
        instance = String16(argv[2]);
        first = 3;
    }
    if (first >= argc) return usage();
    const std::string name = argv[first];
    const Args args(argv + first + 1, argv + argc);

    if (name == "list") {
        for (const String16& service : ::android::defaultServiceManager()->listServices()) {
            std::printf("%s\n", String8(service).c_str());
        }
        return 0;
    }
    for (const Command& command : commands()) {
        if (name != command.name) continue;
        sp<::android::IBinder> binder = ::android::defaultServiceManager()->checkService(instance);
        if (!binder) {
            std::fprintf(stderr, "zvcall: %s is not registered\n", String8(instance).c_str());
            return 1;
        }
        sp<IZvChipSrvTovra> chip = IZvChipSrvTovra::asInterface(binder);
        const int rc = command.run(*chip, args);
        return rc < 0 ? usage() : rc;
    }
    return usage();
}
