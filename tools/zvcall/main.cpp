// zvcall: calls a running chip service from the command line, lists the services, decodes
// parcels and transaction records, and replays recorded transactions. `zvcall --help` and
// `zvcall METHOD --help` say everything; the README has examples.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <binder/HostTransport.h>
#include <utils/String8.h>
#include <CLI/CLI.hpp>

#include "Call.h"
#include "Decode.h"
#include "Methods.h"
#include "Records.h"
#include "Replay.h"
#include "TraceMerge.h"
#include "Values.h"

namespace zvcall {
namespace {

constexpr double kDefaultTimeoutSeconds = 30;

const char* const kExitCodes =
        "Exit codes:\n"
        "  0  OK\n"
        "  1  the service returned an error (an exception or a service-specific error); replay: a "
        "reply differs\n"
        "  2  usage: unknown method, bad argument, bad JSON, undecodable bytes\n"
        "  3  no such service, it refused the connection or did not greet, or the lookup timed "
        "out\n"
        "  4  the transaction failed (DEAD_OBJECT, FAILED_TRANSACTION, no reply in time, ...)\n"
        "  5  the service directory cannot be used\n";

std::string argumentHelp(const Param& p) {
    return std::string(p.name) + ": " + typeName(p.type) + ", " + typeFormat(p.type);
}

std::string payloadHelp() {
    std::string text = "MsgPayload fields (a JSON object, or FIELD=VALUE words):\n";
    for (const PayloadField& f : payloadFields()) {
        char line[200];
        std::snprintf(line, sizeof line, "  %-12s %-11s %s\n", f.name, typeName(f.member),
                      f.format);
        text += line;
    }
    return text +
           "  Unknown fields are refused; unset fields keep their initial values (0, empty).\n";
}

// "getCommReq SELECTOR:int32 -> response:MsgPayload"
std::string signature(const Method& m) {
    std::string text;
    for (const Param& p : m.args)
        text += std::string(text.empty() ? "" : " ") + p.name + ":" + typeName(p.type);
    return (text.empty() ? "(no arguments)" : text) + " -> " + m.result.name + ":" +
           typeName(m.result.type);
}

struct MethodCommand {
    const Method* method;
    CLI::App* app;
    std::vector<std::vector<std::string>> words;  // one entry per argument
};

// The first word that is not an option of zvcall itself: the method or command.
std::string commandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-s" || word == "--service" || word == "--timeout") {
            ++i;
        } else if (word.empty() || word[0] != '-') {
            return word;
        }
    }
    return std::string();
}

bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") return true;
    }
    return false;
}

// Bytes from HEX or @FILE (a file of hex text, or of raw bytes).
bool readBytes(const std::string& source, std::vector<uint8_t>* out, std::string* error) {
    if (source.empty() || source[0] != '@') {
        if (fromHex(source, out)) return true;
        *error = "'" + source + "' is not hex bytes (or @FILE)";
        return false;
    }
    std::ifstream in(source.substr(1), std::ios::binary);
    if (!in) {
        *error = "cannot open " + source.substr(1);
        return false;
    }
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (!fromHex(content, out)) out->assign(content.begin(), content.end());
    return true;
}

int runDecode(const std::vector<std::string>& args, bool asJson) {
    if (args.size() == 1 && !args[0].empty() && args[0][0] == '@') {
        std::vector<Record> records;
        std::string error;
        if (!readRecords(args[0].substr(1), &records, &error)) {
            return report(usageError("decode: " + error), asJson);
        }
        return report(decodeRecords(records, asJson), asJson);
    }
    if (args.size() != 3 || (args[0] != "request" && args[0] != "reply")) {
        return report(usageError("decode: expected 'request|reply METHOD HEX|@FILE' or "
                                 "'@RECORDFILE'"),
                      asJson);
    }
    const Method* method = findMethod(args[1]);
    if (method == nullptr) {
        return report(usageError("decode: unknown method '" + args[1] + "'"), asJson);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!readBytes(args[2], &bytes, &error)) return report(usageError("decode: " + error), asJson);
    const Decoded decoded =
            args[0] == "request" ? decodeRequest(*method, bytes) : decodeReply(*method, bytes);
    if (!asJson) printDecoded(decoded, stdout);
    return report(decodedOutcome(decoded, asJson ? decodedToJson(decoded) : json()), asJson);
}

int runList(double timeout, bool asJson) {
    std::vector<::android::String16> names;
    std::string reason;
    const ::android::status_t st = ::android::host::listServices(&names, &reason);
    const std::string directory = ::android::host::serviceDirectory();
    if (st != ::android::OK) {
        Outcome o;
        o.exit = kExitDirectory;
        o.kind = "directory";
        o.status = ::android::statusToString(st);
        o.code = st;
        o.message = "the service directory " + directory + " cannot be used: " + reason;
        return report(o, asJson);
    }
    // Each service is asked for its pid by a connection, which a stopped service's full
    // backlog could hold up.
    Deadline deadline(timeout, "the services of " + directory, asJson);
    deadline.enter(Deadline::Phase::kLookup, "list");
    json services = json::array();
    for (const ::android::String16& name : names) {
        pid_t pid = 0;
        const ::android::status_t reach = ::android::host::servicePid(name, &pid);
        json entry = {{"name", ::android::String8(name).c_str()},
                      {"reachable", reach == ::android::OK}};
        if (reach == ::android::OK) {
            entry["pid"] = pid;
        } else {
            entry["status"] = ::android::statusToString(reach);
        }
        services.push_back(std::move(entry));
    }
    if (asJson)
        return report(okOutcome(json{{"directory", directory}, {"services", services}}), true);
    for (const json& s : services) {
        const std::string name = s["name"].get<std::string>();
        if (s["reachable"].get<bool>()) {
            std::printf("%-70s pid %d\n", name.c_str(), s["pid"].get<int>());
        } else {
            std::printf("%-70s unreachable (%s)\n", name.c_str(),
                        s["status"].get<std::string>().c_str());
        }
    }
    return report(okOutcome(json()), false);
}

// Resolves -s, looks the service up and reports what `call(binder, name)` returns, the lookup
// and the call bounded together by one deadline.
template <class Call>
int callService(const std::string& serviceArg, double timeout, bool asJson, const char* what,
                Call&& call) {
    std::string name, error;
    if (!serviceName(serviceArg, &name, &error)) return report(usageError(error), asJson);
    Deadline deadline(timeout, name, asJson);
    ::android::sp<::android::IBinder> binder;
    Outcome failure;
    if (!lookup(name, &binder, &failure)) return report(failure, asJson);
    deadline.enter(Deadline::Phase::kCall, what);
    return report(call(binder, name), asJson);
}

int runMethod(const MethodCommand& command, const std::string& serviceArg, double timeout,
              bool asJson) {
    const Method& m = *command.method;
    std::vector<json> args;
    for (size_t i = 0; i < m.args.size(); ++i) {
        json value;
        std::string error;
        if (!parseArgument(m.args[i].type, command.words[i], &value, &error)) {
            return report(usageError(std::string(m.name) + ": " + m.args[i].name + ": " + error +
                                     " (expected " + argumentHelp(m.args[i]) + ")"),
                          asJson);
        }
        args.push_back(std::move(value));
    }
    return callService(serviceArg, timeout, asJson, m.name,
                       [&](const ::android::sp<::android::IBinder>& binder, const std::string&) {
                           return callMethod(binder, m, args);
                       });
}

int runPing(const std::string& serviceArg, double timeout, bool asJson) {
    return callService(
            serviceArg, timeout, asJson, "ping",
            [](const ::android::sp<::android::IBinder>& binder, const std::string& name) {
                const ::android::status_t st = binder->pingBinder();
                if (st != ::android::OK)
                    return transactionError(st, "ping: " + name + " did not answer");
                return okOutcome("OK");
            });
}

int run(int argc, char** argv) {
    const bool jsonRequested = wantsJson(argc, argv);
    CLI::App app(
            "zvcall: calls a running IZvChipSrvTovra service, lists services, decodes "
            "parcels and transaction records, and replays recorded transactions.",
            "zvcall");
    std::string service = "default";
    double timeout = kDefaultTimeoutSeconds;
    bool asJson = false;
    app.add_option("-s,--service", service,
                   "the service: a full name, or an instance of IZvChipSrvTovra (\"default\" is "
                   "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/default)")
            ->type_name("NAME|INSTANCE")
            ->capture_default_str();
    app.add_option("--timeout", timeout,
                   "seconds the lookup and the call may take together (replay: each "
                   "transaction); 0 waits as long as the service takes")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                    [](std::string& text) {
                        char* end = nullptr;
                        const double value = std::strtod(text.c_str(), &end);
                        return *end == '\0' && !text.empty() && value >= 0 && value < 1e9
                                       ? std::string()
                                       : "'" + text + "' is not a number of seconds (0 or more)";
                    },
                    ""))
            ->capture_default_str();
    app.add_flag("--json", asJson, "print exactly one JSON object on stdout, whatever happens");
    app.require_subcommand(1);
    app.footer(std::string("\n") + payloadHelp() + "\n" + kExitCodes +
               "\nExamples:\n"
               "  zvcall getCommReq 0\n"
               "  zvcall --json tovraMsgExchange '{\"intValue1\":3,\"stringArray\":[\"a\",\"b,c\"],"
               "\"byteArray\":[1,255]}'\n"
               "  zvcall setCommReq intValue1=1 intArray=1,2,3 byteArray=0aff\n"
               "  zvcall decode request getCommReq 00000080ffffffff...\n");

    std::vector<MethodCommand> commands;
    commands.reserve(methods().size());
    for (const Method& m : methods()) {
        CLI::App* sub = app.add_subcommand(m.name, std::string(m.summary) + ": " + signature(m));
        if (m.alias) sub->alias(m.alias);
        sub->fallthrough();
        commands.push_back({&m, sub, std::vector<std::vector<std::string>>(m.args.size())});
        std::string footer = std::string("\nResult: ") + m.result.name + ", " +
                             typeName(m.result.type) + " (printed as JSON)\n";
        for (size_t i = 0; i < m.args.size(); ++i) {
            const Param& p = m.args[i];
            CLI::Option* option =
                    sub->add_option(p.name, commands.back().words[i], argumentHelp(p))->required();
            if (p.type == ValueType::kPayload) {
                option->expected(1, -1)->type_name("JSON|FIELD=VALUE...");
                footer += "\n" + payloadHelp();
            } else {
                option->expected(1)->type_name(typeName(p.type));
            }
        }
        sub->footer(footer + "\n" + kExitCodes);
    }

    CLI::App* list = app.add_subcommand("list", "the live services in the service directory");
    list->fallthrough();
    CLI::App* ping = app.add_subcommand("ping", "whether the service answers");
    ping->fallthrough();
    std::vector<std::string> decodeArgs;
    CLI::App* decode = app.add_subcommand(
            "decode",
            "prints a request or reply of this interface one item a row (offset, bytes, type, "
            "field, value), or every transaction of a record file");
    decode->add_option("what", decodeArgs, "request|reply METHOD HEX|@FILE, or @RECORDFILE")
            ->required()
            ->expected(1, 3);
    decode->fallthrough();
    std::string recordFile;
    CLI::App* replayCommand = app.add_subcommand(
            "replay",
            "sends the requests of a record file (BINDER_RECORD_FILE) again, in order, and "
            "reports every reply that differs from the recorded one (exit 1)");
    replayCommand->add_option("RECORDFILE", recordFile, "the record file")->required();
    replayCommand->fallthrough();
    std::string mergeOut;
    std::vector<std::string> mergeInputs;
    CLI::App* traceMerge = app.add_subcommand(
            "trace-merge",
            "joins the trace files (BINDER_TRACE_FILE) of one run into OUT, one JSON document that "
            "trace viewers open with every process side by side");
    traceMerge->add_option("OUT", mergeOut, "the merged trace file to write")->required();
    traceMerge->add_option("IN", mergeInputs, "the trace files of the run")
            ->required()
            ->expected(1, -1);
    bool serviceGiven = false;

    try {
        app.parse(argc, argv);
        serviceGiven = app.count("--service") > 0;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::string message = e.what();
        const std::string word = commandWord(argc, argv);
        bool known = word.empty();
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
            known = known || sub->check_name(word);
        if (!known) {
            std::string names;
            for (const Method& m : methods())
                names += std::string(names.empty() ? "" : ", ") + m.name;
            message = "unknown method '" + word + "' (methods: " + names +
                      "; commands: list, ping, decode, replay, trace-merge; see zvcall --help)";
        } else if (word.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
            message = "no method given (see zvcall --help)";
        }
        for (const MethodCommand& c : commands) {
            if (!c.app->parsed()) continue;
            const bool countWrong = dynamic_cast<const CLI::ArgumentMismatch*>(&e) ||
                                    dynamic_cast<const CLI::ExtrasError*>(&e) ||
                                    dynamic_cast<const CLI::RequiredError*>(&e);
            std::string expected;
            for (const Param& p : c.method->args)
                expected += std::string(expected.empty() ? "" : "; ") + argumentHelp(p);
            message = std::string(c.method->name) + ": " + message;
            if (countWrong)
                message += "; expected " + (expected.empty() ? "no arguments" : expected);
            message = message + " (see zvcall " + c.method->name + " --help)";
        }
        return report(usageError(message), jsonRequested);
    }

    if (list->parsed()) return runList(timeout, asJson);
    if (ping->parsed()) return runPing(service, timeout, asJson);
    if (decode->parsed()) return runDecode(decodeArgs, asJson);
    if (traceMerge->parsed()) return runTraceMerge(mergeOut, mergeInputs);
    if (replayCommand->parsed()) {
        std::string name, error;
        if (serviceGiven && !serviceName(service, &name, &error)) {
            return report(usageError(error), asJson);
        }
        return replay(recordFile, name, timeout, asJson);
    }
    for (const MethodCommand& c : commands) {
        if (c.app->parsed()) return runMethod(c, service, timeout, asJson);
    }
    return report(usageError("no method given (see zvcall --help)"), asJson);
}

}  // namespace
}  // namespace zvcall

int main(int argc, char** argv) {
    return zvcall::run(argc, argv);
}
