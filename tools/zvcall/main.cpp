// zvcall: calls a running chip service from the command line, lists the services, decodes
// parcels and transaction records, and replays recorded transactions. `zvcall --help` and
// `zvcall METHOD --help` say everything; the README has examples.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <binder/HostTransport.h>
#include <utils/String8.h>
#include <CLI/CLI.hpp>

#include "Call.h"
#include "Decode.h"
#include "Describe.h"
#include "Dump.h"
#include "Input.h"
#include "Methods.h"
#include "Records.h"
#include "Replay.h"
#include "Stats.h"
#include "TraceMerge.h"
#include "Values.h"

namespace zvcall {
namespace {

// Turns a command line into one action and an exit code. run builds the parser, with a subcommand
// for each entry of methods() beside the fixed commands, and the parser fills locals that run then
// hands to the function of the chosen subcommand. Before parsing, takeDumpArguments has to pull
// out the words that belong to the service, because the parser would take them for its own. Method
// calls, ping, stats and dump all go through callService, which spends one timeout on the lookup
// and the call together. The outcomes built here are handed to report along with the choice
// between text and JSON.
constexpr double kDefaultTimeoutSeconds = 30;

// Help text only, shown under zvcall's own help and under each method's. The codes themselves are
// set where outcomes are built, so a change there has to be repeated here by hand.
const char* const kExitCodes =
        "Exit codes:\n"
        "  0  OK\n"
        "  1  the service returned an error (an exception or a service-specific error); replay: a "
        "reply differs;\n     stats: the service keeps no statistics (BINDER_STATS=0)\n"
        "  2  usage: unknown method, bad argument, bad JSON, undecodable bytes\n"
        "  3  no such service, it refused the connection or did not greet, or the lookup timed "
        "out\n"
        "  4  the transaction failed (DEAD_OBJECT, FAILED_TRANSACTION, no reply in time, ...)\n"
        "  5  the service directory cannot be used\n";

// The field rows come from the parcelable's description rather than from text kept here, so they
// follow the field table. The lookup result is dereferenced as it is, so findParcelable must know
// this exact name.
std::string payloadHelp() {
    return "MsgPayload fields (a JSON object, or FIELD=VALUE words):\n" +
           fieldTable(*findParcelable("MsgPayload")) +
           "  Unknown fields are refused; unset fields keep their initial values (0, empty).\n"
           "  Any argument may be @FILE (its contents) or @- (standard input); for a "
           "MsgPayload,\n  a JSON object or FIELD=VALUE words one a line.\n";
}

// Ties a method to its subcommand and to the words the parser collects for it. `words[i]` belongs
// to `method->args[i]`, and runMethod relies on both having the same length. Neither pointer owns
// anything: the method lives in the table behind methods(), and the subcommand belongs to the
// CLI::App in run.
struct MethodCommand {
    const Method* method;
    CLI::App* app;
    std::vector<std::vector<std::string>> words;  // one entry per argument
};

// Where the first word that is not an option of zvcall itself is, the method or command; argc
// when there is none.
int commandIndex(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-s" || word == "--service" || word == "--timeout") {
            // Steps over the option's value, so that in `zvcall -s default getCommReq 0` the index
            // goes from 1 to 3 and `default` is not taken for the command. The joined form
            // `--service=default` is a single word starting with '-' and needs no such step.
            ++i;
        } else if (word.empty() || word[0] != '-') {
            // An empty word counts as the command too. The emptiness test also has to come before
            // word[0] is looked at.
            return i;
        }
    }
    return argc;
}

// The empty string stands for "no command at all", which the error handling in run tells apart
// from an unknown one.
std::string commandWord(int argc, char** argv) {
    const int at = commandIndex(argc, argv);
    return at < argc ? argv[at] : std::string();
}

// zvcall's own options, which stay zvcall's after `dump` too; the values of the first three
// follow them.
bool isOwnOption(const std::string& word, bool* takesValue) {
    *takesValue = word == "-s" || word == "--service" || word == "--timeout";
    // rfind with position 0 can match only at the start of the word, so this is a prefix test. The
    // joined forms leave `takesValue` false because their value is in the same word, and the word
    // after them must not be consumed.
    return *takesValue || word == "--json" || word == "-h" || word == "--help" ||
           word.rfind("--service=", 0) == 0 || word.rfind("--timeout=", 0) == 0;
}

// After `dump`, every word that is not one of zvcall's own options (and every word after `--`)
// is the service's: they go into `forService`, and the rest, for the parser, into `kept`.
void takeDumpArguments(int argc, char** argv, std::vector<char*>* kept,
                       std::vector<std::string>* forService) {
    // Goes through commandIndex instead of searching for the word `dump`, so `zvcall -s dump ping`
    // is a ping of a service named dump and its words all stay with the parser.
    const int command = commandIndex(argc, argv);
    const bool dump = command < argc && std::string(argv[command]) == "dump";
    bool rest = false;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        bool takesValue = false;
        // Everything up to and including the command goes to the parser, argv[0] as well, since
        // the parser expects the program name in first place. For any other command this branch
        // takes every word and `forService` stays empty.
        if (!dump || i <= command) {
            kept->push_back(argv[i]);
        } else if (rest) {
            // Once `--` has been seen nothing is interpreted any more, not even a second `--`. For
            // example, `dump --counters --timeout 5 -- --json` keeps `--timeout 5` for the parser
            // and gives the service `--counters --json`.
            forService->push_back(word);
        } else if (word == "--") {
            // The first `--` is only a marker and goes to neither list.
            rest = true;
        } else if (isOwnOption(word, &takesValue)) {
            kept->push_back(argv[i]);
            // Moves the value along with its option without looking at it; otherwise the 5 of
            // `--timeout 5` would reach the service. If the option is the last word it is kept
            // alone, and the parser reports the missing value.
            if (takesValue && i + 1 < argc) kept->push_back(argv[++i]);
        } else {
            forService->push_back(word);
        }
    }
}

// Looks at the raw words because it is needed when parsing fails, at which point the parser may
// not have set its own flag yet.
bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") return true;
    }
    return false;
}

// Bytes from HEX, or @FILE / @- (hex text, or the raw bytes).
bool readBytes(const std::string& source, std::vector<uint8_t>* out, std::string* error) {
    // Without the @ form the text must be hex, and there is no fallback to its raw characters: a
    // mistyped digit is an error here, not data.
    if (!isSource(source)) {
        if (fromHex(source, out)) return true;
        *error = "'" + source + "' is not hex bytes (or @FILE, @-)";
        return false;
    }
    std::string content;
    if (!readSource(source, &content, error)) return false;
    // Hex is tried first, so a file holding the four characters `0aff` gives the two bytes 0a and
    // ff. Only content that does not parse as hex is taken byte for byte; assign then replaces
    // whatever the failed attempt left in `out`.
    if (!fromHex(content, out)) out->assign(content.begin(), content.end());
    return true;
}

int runDecode(const std::vector<std::string>& args, bool asJson) {
    // A single @ argument selects the record-file form. It is tested first because the other form
    // needs exactly three words; a single word without @ falls through to the usage error below.
    if (args.size() == 1 && isSource(args[0])) {
        RecordFile file;
        std::string error;
        // substr(1) drops the '@', as readRecords takes the bare file name.
        if (!readRecords(args[0].substr(1), &file, &error)) {
            return report(usageError("decode: " + error), asJson);
        }
        return report(decodeRecords(file, asJson), asJson);
    }
    if (args.size() != 3 || (args[0] != "request" && args[0] != "reply")) {
        return report(usageError("decode: expected 'request|reply METHOD HEX|@FILE' or "
                                 "'@RECORDFILE'"),
                      asJson);
    }
    const Method* method = findMethod(args[1]);
    if (method == nullptr) {
        return report(usageError("decode: unknown method '" + args[1] + "'" +
                                 didYouMean(args[1], methodNames())),
                      asJson);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!readBytes(args[2], &bytes, &error)) return report(usageError("decode: " + error), asJson);
    // The check above has left only `request` and `reply`, so anything that is not `request` is
    // decoded as a reply here.
    const Decoded decoded =
            args[0] == "request" ? decodeRequest(*method, bytes) : decodeReply(*method, bytes);
    // In text mode the rows are printed now and the outcome carries an empty value. In JSON mode
    // the decoded items travel inside the outcome instead, so that stdout holds a single object.
    if (!asJson) printDecoded(decoded, stdout);
    return report(decodedOutcome(decoded, asJson ? decodedToJson(decoded) : json()), asJson);
}

// How long `list --long` waits for each service's greeting, as a lookup that is not told
// otherwise does (checkService): a stopped service shows as not greeting, promptly.
constexpr std::chrono::milliseconds kGreetingProbe{2000};

// One service of the listing: its process and user, and with `probe` whether it answers its
// greeting within `wait` and how long that took.
json listEntry(const ::android::String16& name, bool probe, std::chrono::milliseconds wait) {
    pid_t pid = 0;
    uid_t uid = 0;
    const ::android::status_t reach = ::android::host::servicePeer(name, &pid, &uid);
    json entry = {{"name", ::android::String8(name).c_str()},
                  {"reachable", reach == ::android::OK}};
    // An unreachable service gets only `name`, `reachable` and `status`. Readers of the entry must
    // test `reachable` before they ask for `pid` or the greeting fields.
    if (reach != ::android::OK) {
        entry["status"] = ::android::statusToString(reach);
        return entry;
    }
    entry["pid"] = pid;
    // `uid` and the greeting fields exist only in probed entries, which is why runList reads them
    // only for the long form.
    if (!probe) return entry;
    entry["uid"] = uid;
    ::android::sp<::android::IBinder> binder;
    // steady_clock never jumps when the system time is set, so the difference is a true duration.
    const auto start = std::chrono::steady_clock::now();
    const ::android::status_t greeted = ::android::host::checkService(name, &binder, wait);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    entry["greets"] = greeted == ::android::OK;
    // Rounds to three decimals, that is, to whole microseconds: 1.23456 ms becomes 1234.56, then
    // 1235, then 1.235. The time is stored for a failed greeting too, where it tells how long the
    // probe waited.
    entry["greetingMs"] = std::round(took.count() * 1000) / 1000;
    if (greeted != ::android::OK) entry["greetingStatus"] = ::android::statusToString(greeted);
    return entry;
}

// Checks the directory before listing it, so an unusable directory is reported as directoryError
// and not as a failed listing. With JSON the entries are returned as they are; otherwise each is
// printed as one row.
int runList(bool longForm, double timeout, bool asJson) {
    std::string reason;
    if (const ::android::status_t st = ::android::host::checkServiceDirectory(&reason);
        st != ::android::OK) {
        return report(directoryError(st, reason), asJson);
    }
    const std::string directory = ::android::host::serviceDirectory();
    std::vector<::android::String16> names;
    if (const ::android::status_t st = ::android::host::listServices(&names, &reason);
        st != ::android::OK) {
        return report(statusError(kExitNoService, "list", st,
                                  "the services in " + directory + " cannot be listed: " + reason),
                      asJson);
    }
    // The greetings of --long are awaited side by side, so that stopped services cost the
    // probe's time once, not once each; --timeout shortens it.
    const std::chrono::milliseconds wait = std::min(kGreetingProbe, Timeout(timeout).left());
    // std::launch::async forces a thread for each service. The default policy may defer the work
    // until get() is called, which would run the probes one after another. std::async copies the
    // name and the wait into each task.
    std::vector<std::future<json>> pending;
    for (const ::android::String16& name : names)
        pending.push_back(std::async(std::launch::async, listEntry, name, longForm, wait));
    json services = json::array();
    // Collects the futures in the order they were started, so the rows keep the order of
    // listServices no matter which service answers first. get() blocks until that entry is
    // complete.
    for (std::future<json>& entry : pending)
        services.push_back(entry.get());
    if (asJson)
        return report(okOutcome(json{{"directory", directory}, {"services", services}}), true);
    for (const json& s : services) {
        const std::string name = s["name"].get<std::string>();
        if (!s["reachable"].get<bool>()) {
            std::printf("%-70s unreachable (%s)\n", name.c_str(),
                        s["status"].get<std::string>().c_str());
            // Skips the rest of the row, because an unreachable entry has no `pid` and the typed
            // read of it below would throw.
            continue;
        }
        std::printf("%-70s pid %d", name.c_str(), s["pid"].get<int>());
        if (longForm) {
            const double ms = s["greetingMs"].get<double>();
            std::printf("  uid %u  ", s["uid"].get<unsigned>());
            if (s["greets"].get<bool>()) {
                std::printf("greets in %.3f ms", ms);
            } else {
                std::printf("does not greet (%s after %.0f ms)",
                            s["greetingStatus"].get<std::string>().c_str(), ms);
            }
        }
        std::printf("\n");
    }
    // The rows are already on stdout, so the outcome has no value left to print.
    return report(okOutcome(json()), false);
}

// Resolves -s, looks the service up and reports what `call(binder, name)` returns, the lookup
// and the call bounded together by one timeout.
template <class Call>
int callService(const std::string& serviceArg, double seconds, bool asJson, const char* what,
                Call&& call) {
    std::string name, error;
    if (!serviceName(serviceArg, &name, &error)) return report(usageError(error), asJson);
    // The clock starts once the name has been resolved and before the lookup. The same object then
    // bounds the call, so with 30 seconds allowed, a lookup that takes 4 leaves 26 for the call.
    const Timeout timeout(seconds);
    ::android::sp<::android::IBinder> binder;
    Outcome failure;
    if (!lookup(name, timeout, &binder, &failure)) return report(failure, asJson);
    Outcome outcome = boundedBy(timeout, [&] { return call(binder, name); });
    // `code` is read as a status_t only when the outcome's kind is "transaction"; other kinds may
    // hold a different sort of number there. If the allowed time is what ended the transaction,
    // the raw status is replaced by a timeout error naming `what` and the service.
    if (outcome.kind == "transaction" &&
        ranOut(static_cast<::android::status_t>(outcome.code), timeout)) {
        outcome = callTimeout(timeout, what, name);
    }
    return report(outcome, asJson);
}

// Parses all arguments and checks the request's size before any service is looked up, so a mistake
// on the command line is reported as a usage error even when no service is running.
int runMethod(const MethodCommand& command, const std::string& serviceArg, double timeout,
              bool asJson) {
    const Method& m = *command.method;
    std::vector<json> args;
    for (size_t i = 0; i < m.args.size(); ++i) {
        json value;
        std::vector<std::string> words;
        std::string error;
        // The order matters: expandSources replaces @FILE and @- by their contents, and
        // parseArgument sees only the expanded words. When expansion fails, || skips the parsing,
        // so `error` keeps the message of the step that failed.
        if (!expandSources(m.args[i].type, command.words[i], &words, &error) ||
            !parseArgument(m.args[i].type, words, &value, &error)) {
            return report(usageError(std::string(m.name) + ": " + m.args[i].name + ": " + error +
                                     " (expected " + argumentHelp(m.args[i]) + ")"),
                          asJson);
        }
        // Values are appended in declaration order, the order in which callMethod is given them.
        args.push_back(std::move(value));
    }
    std::string error;
    if (!checkRequestSize(m, args, &error)) return report(usageError(error), asJson);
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
                // Built as a transaction error so that callService can recognise a ping that ran
                // out of time and report it as a timeout.
                if (st != ::android::OK) return transactionError(st, "ping " + name);
                return okOutcome("OK");
            });
}

int runStats(const std::string& serviceArg, double timeout, bool reset, bool asJson) {
    return callService(
            serviceArg, timeout, asJson, "stats",
            [&](const ::android::sp<::android::IBinder>& binder, const std::string& name) {
                return serviceStats(binder, name, reset, asJson);
            });
}

int runDump(const std::string& serviceArg, const std::vector<std::string>& args, double timeout,
            bool asJson) {
    return callService(
            serviceArg, timeout, asJson, "dump",
            [&](const ::android::sp<::android::IBinder>& binder, const std::string& name) {
                return dumpService(binder, name, args, asJson);
            });
}

int run(int argc, char** argv) {
    // Taken before the parser is even built, for the error path at the end of the catch block.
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
                        // The validator returns an empty string to accept the text and a message
                        // to refuse it. strtod stops at the first character it cannot use, so `5s`
                        // leaves `end` on the s and is refused. The empty text needs its own test
                        // because there `end` already points at the terminator. The range test
                        // also shuts out NaN, for which every comparison is false, and infinity.
                        char* end = nullptr;
                        const double value = std::strtod(text.c_str(), &end);
                        return *end == '\0' && !text.empty() && value >= 0 && value < 1e9
                                       ? std::string()
                                       : "'" + text + "' is not a number of seconds (0 or more)";
                    },
                    ""))
            ->capture_default_str();
    app.add_flag("--json", asJson, "print exactly one JSON object on stdout, whatever happens");
    // Exactly one subcommand must be given, so after a successful parse the dispatch below finds a
    // single match.
    app.require_subcommand(1);
    app.footer(std::string("\n") + payloadHelp() + "\n" + kExitCodes +
               "\nExamples:\n"
               "  zvcall getCommReq 0\n"
               "  zvcall --json tovraMsgExchange '{\"intValue1\":3,\"stringArray\":[\"a\",\"b,c\"],"
               "\"byteArray\":[1,255]}'\n"
               "  zvcall setCommReq intValue1=1 intArray=1,2,3 byteArray=0aff\n"
               "  zvcall describe --template tovraMsgExchange > request.json; zvcall "
               "tovraMsgExchange @request.json\n"
               "  zvcall decode request getCommReq 00000080ffffffff...\n"
               "  zvcall dump --counters\n");

    std::vector<MethodCommand> commands;
    // The options added below write into the word lists held by these elements. With the room
    // reserved, push_back never moves an element while the loop is still binding options.
    commands.reserve(methods().size());
    for (const Method& m : methods()) {
        CLI::App* sub = app.add_subcommand(m.name, std::string(m.summary) + ": " + signature(m));
        if (m.alias) sub->alias(m.alias);
        // Passes options the subcommand does not know up to zvcall, so `zvcall getCommReq 0
        // --json` works as well as `zvcall --json getCommReq 0`.
        sub->fallthrough();
        // The outer list gets its final size here, before any option is bound. Resizing it later
        // could move the inner lists that the parser holds references to.
        commands.push_back({&m, sub, std::vector<std::vector<std::string>>(m.args.size())});
        std::string footer = std::string("\nResult: ") + m.result.name + ", " +
                             typeName(m.result.type) + " (printed as JSON)\n";
        for (size_t i = 0; i < m.args.size(); ++i) {
            const Param& p = m.args[i];
            CLI::Option* option =
                    sub->add_option(p.name, commands.back().words[i], argumentHelp(p))->required();
            if (p.type == ValueType::kPayload) {
                // A maximum of -1 means no upper limit, so a payload may be spread over many
                // FIELD=VALUE words. The other types take exactly one word.
                option->expected(1, -1)->type_name("JSON|FIELD=VALUE...");
                footer += "\n" + payloadHelp();
            } else {
                option->expected(1)->type_name(typeName(p.type));
            }
        }
        sub->footer(footer + "\n" + kExitCodes);
    }

    CLI::App* list = app.add_subcommand("list", "the live services in the service directory");
    bool listLong = false;
    list->add_flag("--long,-l", listLong,
                   "also each service's uid, and whether it answers its greeting now (and how "
                   "fast)");
    list->fallthrough();
    std::vector<std::string> describeNames;
    bool templateOnly = false;
    CLI::App* describe = app.add_subcommand(
            "describe",
            "the interface and its methods; with a METHOD or PARCELABLE, its details and a "
            "request template");
    describe->add_option("NAME", describeNames, "a method or a parcelable (MsgPayload, ...)");
    describe->add_flag("--template", templateOnly,
                       "print only the template, as `zvcall METHOD @-` reads it");
    describe->fallthrough();
    CLI::App* ping = app.add_subcommand("ping", "whether the service answers");
    ping->fallthrough();
    bool statsReset = false;
    CLI::App* stats = app.add_subcommand(
            "stats",
            "the service's calls per method since it registered (or since the last reset): errors "
            "by class, and p50, p99 and max of its handling time in microseconds");
    stats->add_flag("--reset", statsReset, "start the statistics afresh once they are printed");
    stats->fallthrough();
    std::vector<std::string> dumpArgs;
    CLI::App* dump = app.add_subcommand(
            "dump",
            "prints the service's description of its state (its dump), which it writes into a "
            "pipe it is handed; ARGS go to the service (after --, also words that are zvcall's "
            "own options). It ends once the service has returned and what it wrote until then "
            "is printed (later writes are not waited for), or at --timeout; with --json the "
            "result is the text, its first 16 MiB");
    // Declared so that ARGS appears in the help. The words themselves were taken out by
    // takeDumpArguments before the parser ran and are added again after parsing.
    dump->add_option("ARGS", dumpArgs, "arguments for the service's dump")->expected(0, -1);
    dump->fallthrough();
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

    std::vector<char*> words;
    std::vector<std::string> forService;
    takeDumpArguments(argc, argv, &words, &forService);
    try {
        app.parse(static_cast<int>(words.size()), words.data());
        // `service` holds "default" even when nothing was given, so its value cannot show whether
        // the user chose it. replay needs to know that.
        serviceGiven = app.count("--service") > 0;
    } catch (const CLI::ParseError& e) {
        // The parser signals --help by an exception too, with exit code 0; app.exit prints the
        // help and returns that code.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::string message = e.what();
        const std::string word = commandWord(argc, argv);
        bool known = word.empty();
        // The filter that accepts everything yields all declared subcommands; without a filter
        // get_subcommands returns only those that were parsed. check_name matches aliases as well,
        // so a method called by its alias counts as known.
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
            known = known || sub->check_name(word);
        if (!known) {
            std::string names;
            std::vector<std::string> candidates = methodNames();
            for (const Method& m : methods())
                names += std::string(names.empty() ? "" : ", ") + m.name;
            // Suggestions cover the commands as well as the methods, so a slip such as `pingg` can
            // be matched with `ping`.
            for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
                candidates.push_back(sub->get_name());
            message = "unknown method '" + word + "'" + didYouMean(word, candidates) +
                      " (methods: " + names +
                      "; commands: list, describe, ping, stats, dump, decode, replay, "
                      "trace-merge; see zvcall --help)";
        } else if (word.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
            message = "no method given (see zvcall --help)";
        }
        for (const MethodCommand& c : commands) {
            // Only the method whose subcommand the parser had entered puts its name on the
            // message; for the fixed commands the parser's own text stays.
            if (!c.app->parsed()) continue;
            // For too many, too few or missing words the message also lists the expected
            // arguments. Other errors, such as a bad --timeout, would gain nothing from that list.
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
        // Uses the early scan instead of `asJson`, which may still be false when parsing stopped
        // with an error.
        return report(usageError(message), jsonRequested);
    }

    if (list->parsed()) return runList(listLong, timeout, asJson);
    if (describe->parsed()) return runDescribe(describeNames, templateOnly, asJson);
    if (ping->parsed()) return runPing(service, timeout, asJson);
    if (stats->parsed()) return runStats(service, timeout, statsReset, asJson);
    if (dump->parsed()) {
        // Restores the service's words in the order they were typed, including those that followed
        // `--`.
        dumpArgs.insert(dumpArgs.end(), forService.begin(), forService.end());
        return runDump(service, dumpArgs, timeout, asJson);
    }
    if (decode->parsed()) return runDecode(decodeArgs, asJson);
    if (traceMerge->parsed()) return runTraceMerge(mergeOut, mergeInputs);
    if (replayCommand->parsed()) {
        std::string name, error;
        // Without -s `name` stays empty and goes to replay that way; the default instance is not
        // filled in. A name that was given is resolved first, so a bad one is a usage error before
        // the record file is touched.
        if (serviceGiven && !serviceName(service, &name, &error)) {
            return report(usageError(error), asJson);
        }
        return replay(recordFile, name, timeout, asJson);
    }
    for (const MethodCommand& c : commands) {
        if (c.app->parsed()) return runMethod(c, service, timeout, asJson);
    }
    // A successful parse has already matched one of the branches above; this gives the function a
    // result on its last path.
    return report(usageError("no method given (see zvcall --help)"), asJson);
}

}  // namespace
}  // namespace zvcall

int main(int argc, char** argv) {
    return zvcall::run(argc, argv);
}
