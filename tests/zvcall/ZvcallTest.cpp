// zvcall run as a user runs it: every method against the reference service in both argument
// forms, its JSON output read back, each exit code with its message, requests from files and
// standard input, describe and list, per-method statistics, the deadlines of the lookup and of the
// call, tracing, and decoding of hand-made bytes.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <nlohmann/json.hpp>

#include "Hex.h"
#include "UnixSocket.h"
#include "ZvcallFixture.h"

namespace {

using ::testing::HasSubstr;
using ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;
using zvcall_test::json;
using zvcall_test::kServiceName;
using zvcall_test::Ran;
using zvcall_test::ZvcallTest;

// ---- Every method, in both argument forms, its output read back ----

struct MethodCase {
    std::vector<std::string> args;  // after "zvcall"
    std::string result;             // the result as JSON text
};

// In an order that the reference service's state makes deterministic.
const std::vector<MethodCase>& methodCases() {
    // The order matters because the service keeps state between rows. The tovraTest at the head is
    // the first self-test, so tovraTestAsyn reports number 2; sendBTStatus true answers 1, then 0
    // when repeated; each getCommReq reads back what the setCommReq just before it stored.
    // tovraMsgExchange swaps the two integers and reverses the arrays, so 1 and 2 come back as 2
    // and 1. A new row has to go where it leaves the later answers unchanged.
    static const std::vector<MethodCase> cases = {
            {{"tovraTest"}, "1"},
            {{"getTovraTestResult"}, "15"},
            {{"tovraTestAsyn"}, "\"self-test 2 started\""},
            {{"stopTovraTest"}, "2"},
            {{"sendBTStatus", "true"}, "1"},
            {{"sendBTStatus", "true"}, "0"},
            {{"test"}, "42"},
            {{"setCommReq", "intValue1=7", "intValue2=-0x10", "intArray=1,2,3", "stringValue=héllo",
              "stringArray=a,b", "byteArray=00ff10"},
             "3"},
            {{"getCommReq", "0"},
             R"({"intValue1":7,"intValue2":-16,"intArray":[1,2,3],"stringValue":"héllo",)"
             R"("stringArray":["a","b"],"byteArray":[0,255,16]})"},
            {{"setCommReq", R"({"intValue1":3,"stringArray":["a","b,c"],"byteArray":[1,255]})"},
             "2"},
            {{"getCommReq", "0x0"},
             R"({"intValue1":3,"intValue2":0,"intArray":[],"stringValue":"",)"
             R"("stringArray":["a","b,c"],"byteArray":[1,255]})"},
            {{"tovraMsgExchange", "intValue1=1", "intValue2=2", R"(stringArray=["x","y,z"])"},
             R"({"intValue1":2,"intValue2":1,"intArray":[],"stringValue":"",)"
             R"("stringArray":["y,z","x"],"byteArray":[]})"},
            {{"tovraMsgExchange", R"({"intArray":[5,-6],"byteArray":[9,8]})"},
             R"({"intValue1":0,"intValue2":0,"intArray":[-6,5],"stringValue":"",)"
             R"("stringArray":[],"byteArray":[8,9]})"},
            // The int32 extremes, in text and in JSON.
            {{"tovraMsgExchange", "intValue1=2147483647", "intValue2=-0x80000000",
              "intArray=-2147483648,2147483647"},
             R"({"intValue1":-2147483648,"intValue2":2147483647,"intArray":[2147483647,)"
             R"(-2147483648],"stringValue":"","stringArray":[],"byteArray":[]})"},
            {{"tovraMsgExchange", R"({"intValue1":-2147483648,"intValue2":2147483647})"},
             R"({"intValue1":2147483647,"intValue2":-2147483648,"intArray":[],"stringValue":"",)"
             R"("stringArray":[],"byteArray":[]})"},
            {{"getInterfaceVersion"}, "2"},
            {{"version"}, "2"},
    };
    // Returns a reference to the one static table, so both passes of the test below read the same
    // rows.
    return cases;
}

// Runs the table once in text form and once with --json. The expected value is the same JSON text
// in both passes; what differs is where it is looked for: in the whole of stdout, or under
// "result" in the printed object.
TEST_F(ZvcallTest, EveryMethodInEitherArgumentFormPrintsItsResultAsJson) {
    for (const bool asJson : {false, true}) {
        SCOPED_TRACE(asJson ? "--json" : "text");
        // Starting again inside the loop kills the service of the previous pass and brings up a
        // fresh one. The expected results count from a new process, so a second pass on the old
        // one would begin with the state the first pass left behind.
        startService(REFERENCE_SERVICE_PATH);
        for (const MethodCase& c : methodCases()) {
            std::vector<std::string> args = c.args;
            // The option goes in front of the method name; what follows the name belongs to the
            // call.
            if (asJson) args.insert(args.begin(), "--json");
            const Ran run = zvcall(args);
            // Set after the run, so it labels the checks below with the method and its first
            // argument. That tells apart rows which share a method name.
            SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
            // An ASSERT, because later rows build on the state this call leaves; going on after a
            // failed call would report failures that merely follow from it.
            ASSERT_EQ(run.exit, 0) << run.err;
            EXPECT_EQ(run.err, "");
            // Parsing makes the comparison one of values and not of spacing. The json type here is
            // ordered_json, which also compares the order of an object's keys, so a MsgPayload
            // result must list its fields in the order the table gives them.
            const json expected = json::parse(c.result);
            if (asJson) {
                // parsed() gives a discarded value instead of throwing when the output is not
                // JSON.
                const json got = run.parsed();
                EXPECT_EQ(got["status"], "OK");
                EXPECT_EQ(got["result"], expected) << run.out;
            } else if (expected.is_string()) {
                // The text form prints a string result bare, without JSON quotes, so it cannot be
                // parsed back: the row "\"self-test 2 started\"" must appear as self-test 2
                // started and a line feed.
                EXPECT_EQ(run.out, expected.get<std::string>() + "\n");
            } else {
                // Numbers and objects are printed as JSON in the text form too, so 42 or a whole
                // MsgPayload can be read back and compared by value.
                EXPECT_EQ(json::parse(run.out), expected) << run.out;
            }
        }
    }
    // Asked of the service the second pass left running. The table has no row for it, because just
    // its form is checked here; the describe test compares the value with the one in zvcall's
    // tables.
    const Ran hash = zvcall({"--json", "hash"});
    EXPECT_THAT(hash.parsed()["result"].get<std::string>(),
                ::testing::MatchesRegex("[0-9a-f]{40}"));
}

// ---- Each exit code with its message ----

// A service of no interface at all: answers `test` with an empty reply, anything else with
// UNKNOWN_TRANSACTION.
class FaultyService : public android::BBinder {
  protected:
    // Handles the raw transaction without looking at the request, so the interface token zvcall
    // sends for a quite different interface is not refused here. That lets the call get far enough
    // to fail in the transaction itself.
    android::status_t onTransact(uint32_t code, const android::Parcel&, android::Parcel*,
                                 uint32_t) override {
        // FIRST_CALL_TRANSACTION is 1, so this is code 6, that of test. Returning OK with nothing
        // written to the reply leaves the client no status header to read, which is how the
        // "unreadable reply" row gets NOT_ENOUGH_DATA.
        if (code == android::IBinder::FIRST_CALL_TRANSACTION + 5) return android::OK;  // test
        // Covers the other two rows that use this service: tovraTest, and version, which sends
        // getInterfaceVersion.
        return android::UNKNOWN_TRANSACTION;
    }
};

// One failing command line and what must come of it. The same row serves both output forms: the
// text run checks exit and message, the --json run checks these again together with status, kind
// and code.
struct ExitCase {
    // Also the source of the test's name through caseName(), so two rows must still differ once
    // punctuation and spaces are dropped.
    const char* what;
    std::vector<std::string> args;
    // In this table 1 means the service answered with an error, 2 that the command line was
    // refused, 3 that the lookup failed, and 4 that the transaction failed after the lookup.
    int exit;
    std::string status;      // in the --json object
    std::string kind;        // likewise
    // Its meaning depends on kind: for "service" it is the service's own number, such as 2 for a
    // bad selector; for the other kinds it is a binder status such as BAD_VALUE.
    int64_t code;            // likewise
    // Looked for as a substring, so a row can leave out parts that vary, such as the service
    // directory after "is not registered in", or the list of methods after "unknown method".
    std::string message;     // a part of the one-line stderr message
    // The default lets rows that read no standard input end with the message.
    std::string input = {};  // standard input, for @-
};

// Named in test output by what it shows.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.what;
}

// A request of `bytes` bytes' byteArray, as FIELD=VALUE text for @-.
std::string byteArrayWord(size_t bytes) {
    // Two hex digits make one byte, so 'a' repeated 2 * bytes times is that many bytes of 0xaa.
    // For the row over the limit this gives 1048676 bytes of data. The request adds 160: the
    // 124-byte token, 32 bytes of marker, body length and the fields before byteArray, and 4 for
    // the count of byteArray. That makes the 1048836 in the expected message.
    return "byteArray=" + std::string(2 * bytes, 'a') + "\n";
}

// The rows fall into groups by exit code. Numbers are tested on both sides of the int32 bounds:
// 2147483647 reaches the service and gets its error with exit 1, while 2147483648 is refused by
// zvcall with exit 2. So the exit code alone shows which side rejected the value.
const std::vector<ExitCase>& exitCases() {
    using namespace android;
    // Shared by the rows with exit 2, which have BAD_VALUE as both status name and code.
    constexpr int64_t kBad = BAD_VALUE;
    // Some expected texts hold worked numbers. The cut-off JSON {"intValue1": is 13 bytes long, so
    // its error is at byte 14, just past the end. Array elements count from 0, so in
    // [0,4294967296] element 1 is the bad one. The largest standard input is 16777216 bytes, and
    // that row sends one space more. A -s value without a full service name is taken as an
    // instance, which is why "a b" is reported with the interface name in front.
    static const std::vector<ExitCase> cases = {
            {"service-specific error",
             {"getCommReq", "9"},
             1,
             "EX_SERVICE_SPECIFIC",
             "service",
             2,
             "getCommReq: the service returned EX_SERVICE_SPECIFIC 2: only selector 0 exists"},
            {"negative selector",
             {"getCommReq", "-1"},
             1,
             "EX_SERVICE_SPECIFIC",
             "service",
             2,
             "only selector 0 exists"},
            // The int32 extremes reach the service; one past them does not.
            {"largest int32",
             {"getCommReq", "2147483647"},
             1,
             "EX_SERVICE_SPECIFIC",
             "service",
             2,
             "only selector 0 exists"},
            {"smallest int32",
             {"getCommReq", "-2147483648"},
             1,
             "EX_SERVICE_SPECIFIC",
             "service",
             2,
             "only selector 0 exists"},
            {"largest int32 in hex",
             {"getCommReq", "0x7fffffff"},
             1,
             "EX_SERVICE_SPECIFIC",
             "service",
             2,
             "only selector 0 exists"},
            {"int32 too large",
             {"getCommReq", "2147483648"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "selector: '2147483648' is not an int32"},
            {"int32 too small",
             {"getCommReq", "-2147483649"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "selector: '-2147483649' is not an int32"},
            {"int32 too large in hex",
             {"getCommReq", "0x100000000"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "selector: '0x100000000' is not an int32"},
            {"field too large",
             {"setCommReq", "intValue1=2147483648"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "MsgPayload field intValue1: '2147483648' is not an int32"},
            {"array element too small",
             {"setCommReq", "intArray=1,-2147483649"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "MsgPayload field intArray: '-2147483649' is not an int32"},
            {"JSON field too large",
             {"setCommReq", R"({"intValue1":2147483648})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "MsgPayload field intValue1: expected an int32 (-2147483648 to 2147483647), got "
             "2147483648"},
            {"JSON field too small",
             {"setCommReq", R"({"intValue2":-2147483649})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "MsgPayload field intValue2: expected an int32 (-2147483648 to 2147483647), got "
             "-2147483649"},
            {"JSON element too large",
             {"setCommReq", R"({"intArray":[0,4294967296]})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "MsgPayload field intArray: element 1: expected an int32"},
            {"unknown method",
             {"frobnicate"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown method 'frobnicate' (methods: "},
            {"misspelt method",
             {"tovraTst"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown method 'tovraTst' (did you mean tovraTest?)"},
            {"misspelt command",
             {"lsit"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown method 'lsit' (did you mean list?)"},
            {"no method", {}, 2, "BAD_VALUE", "usage", kBad, "no method given"},
            {"bad bool",
             {"sendBTStatus", "yes"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "sendBTStatus: btStatus: 'yes' is not a bool (true or false)"},
            {"missing argument",
             {"getCommReq"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "selector is required"},
            {"extra argument",
             {"test", "1"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "expected no arguments"},
            {"bad number",
             {"getCommReq", "12x"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "'12x' is not an int32"},
            {"-s without a value", {"-s"}, 2, "BAD_VALUE", "usage", kBad, "--service"},
            {"service name with a space",
             {"-s", "a b", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "-s: 'a b' is not a service name or instance (it would name "
             "'vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/a b'): a service name is 1 "
             "to "},
            {"service name leaving the directory",
             {"-s", "../x", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "-s: '../x' is not a service name or instance"},
            {"instance '..'",
             {"-s", "..", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "-s: '..' is not a service name or instance (it would name "
             "'vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/..')"},
            {"two slashes",
             {"-s", "a/b/c", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "-s: 'a/b/c' is not a service name"},
            {"leading slash",
             {"-s", "/x", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "-s: '/x' is not a service name"},
            {"trailing slash",
             {"-s", "x/", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "-s: 'x/' is not a service name"},
            {"unknown payload field",
             {"setCommReq", R"({"intValue3":1})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown MsgPayload field 'intValue3' (did you mean intValue1?)"},
            {"misspelt FIELD=VALUE",
             {"setCommReq", "stringValues=x"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown MsgPayload field 'stringValues' (did you mean stringValue?)"},
            {"unknown field, nothing close",
             {"setCommReq", "colour=red"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown MsgPayload field 'colour' (expected request: "},
            {"JSON field given twice",
             {"setCommReq", R"({"intValue1":1,"intValue1":2})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "field 'intValue1' is given twice"},
            {"FIELD=VALUE given twice",
             {"setCommReq", "intValue1=1", "intValue1=2"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "MsgPayload field intValue1 is given twice"},
            {"bad JSON",
             {"setCommReq", R"({"intValue1":)"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "bad JSON at byte 14"},
            {"bad JSON type",
             {"setCommReq", R"({"intArray":"1,2"})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "intArray: expected an array"},
            {"byte out of range",
             {"setCommReq", R"({"byteArray":[256]})"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "element 0: expected a byte"},
            {"bad hex",
             {"setCommReq", "byteArray=abc"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "is not hex bytes"},
            {"not FIELD=VALUE",
             {"setCommReq", "intValue1"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "'intValue1' is neither FIELD=VALUE nor a JSON object"},
            {"unreadable @FILE",
             {"getCommReq", "@/nonexistent/selector"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "cannot read @/nonexistent/selector: No such file or directory"},
            {"@FILE that is a directory",
             {"getCommReq", "@/"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "cannot read @/: Is a directory"},
            {"@- twice",
             {"tovraMsgExchange", "@-", "@-"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "@-: standard input is read once",
             "intValue1=1\n"},
            {"request over the limit from stdin",
             {"setCommReq", "@-"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "setCommReq: the request is 1048836 bytes, over the transaction limit of "
             "1048576 bytes",
             byteArrayWord(1024 * 1024 + 100)},
            {"stdin past any request",
             {"setCommReq", "@-"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "standard input (@-) holds more than 16777216 bytes",
             std::string(16 * 1024 * 1024 + 1, ' ')},
            {"negative timeout",
             {"--timeout", "-1", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "'-1' is not a number of seconds"},
            {"timeout not a number",
             {"--timeout", "soon", "test"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "'soon' is not a number of seconds"},
            {"misspelt method to decode",
             {"decode", "request", "getCommRq", "00"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "unknown method 'getCommRq' (did you mean getCommReq?)"},
            {"misspelt name to describe",
             {"describe", "MsgPaylod"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "'MsgPaylod' is neither a method nor a parcelable (did you mean MsgPayload?)"},
            {"replay of a missing file",
             {"replay", "/nonexistent.jsonl"},
             2,
             "BAD_VALUE",
             "usage",
             kBad,
             "cannot open the record file /nonexistent.jsonl: No such file or directory"},
            {"other instance",
             {"-s", "other", "test"},
             3,
             "NAME_NOT_FOUND",
             "lookup",
             NAME_NOT_FOUND,
             "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/other is not registered in "},
            {"no such service",
             {"-s", "x.IOther/default", "test"},
             3,
             "NAME_NOT_FOUND",
             "lookup",
             NAME_NOT_FOUND,
             "x.IOther/default is not registered in "},
            {"transaction error",
             {"-s", "test.IFaulty/x", "tovraTest"},
             4,
             "UNKNOWN_TRANSACTION",
             "transaction",
             UNKNOWN_TRANSACTION,
             "tovraTest: the transaction failed with UNKNOWN_TRANSACTION: the service does not "
             "implement this transaction code"},
            {"meta query error",
             {"-s", "test.IFaulty/x", "version"},
             4,
             "UNKNOWN_TRANSACTION",
             "transaction",
             UNKNOWN_TRANSACTION,
             "getInterfaceVersion: the transaction failed with UNKNOWN_TRANSACTION"},
            {"unreadable reply",
             {"-s", "test.IFaulty/x", "test"},
             4,
             "NOT_ENOUGH_DATA",
             "transaction",
             NOT_ENOUGH_DATA,
             "test: the transaction failed with NOT_ENOUGH_DATA: the reply ends before its status "
             "header or result"},
    };
    return cases;
}

// ZvcallTest is already a gtest Test, so just the parameter interface is added to it. Each row
// runs as a test of its own, with a new service directory and a new service process, and cannot
// disturb the others.
class ZvcallExitTest : public ZvcallTest, public ::testing::WithParamInterface<ExitCase> {
  protected:
    void SetUp() override {
        // Has to come first: it creates the directory and points both this process and the
        // programs it starts at it, and the two registrations below go into that directory.
        ZvcallTest::SetUp();
        // The usage rows fail with this service up and running, so their exit 2 cannot be a
        // missing service in disguise.
        startService(REFERENCE_SERVICE_PATH);
        // In this process: the faulty service, for transaction errors.
        ASSERT_EQ(android::defaultServiceManager()->addService(android::String16("test.IFaulty/x"),
                                                               android::sp<FaultyService>::make()),
                  android::OK);
        // zvcall runs as a separate process and calls back into this one while the test thread is
        // blocked waiting for it to end, so other threads have to be there to answer.
        android::ProcessState::self()->startThreadPool();
    }
};

// Checks the two output contracts for a failure: in text form stdout stays empty and stderr holds
// one line; with --json stderr stays empty and stdout holds one object with the same message.
TEST_P(ZvcallExitTest, FailsWithItsExitCodeStatusAndMessage) {
    const ExitCase& c = GetParam();
    // The input goes in for all rows, as an empty file where the row gives none, so a row that
    // reads @- needs no special path.
    const Ran text = zvcallWithInput(c.args, c.input);
    EXPECT_EQ(text.exit, c.exit) << text.err;
    // Someone who pipes the result elsewhere must not get an error text in it.
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr(c.message));
    // Counting line feeds proves that the message is a single, finished line: none would mean it
    // was not ended, and two that something else was printed as well.
    EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;

    std::vector<std::string> args = c.args;
    // Put in front, so that it is read as an option even in rows such as "-s without a value",
    // where anything placed after -s would become its value.
    args.insert(args.begin(), "--json");
    const Ran asJson = zvcallWithInput(args, c.input);
    EXPECT_EQ(asJson.exit, c.exit);
    EXPECT_EQ(asJson.err, "");
    const json got = asJson.parsed();
    // Checked before indexing, since looking up a key in a value that is not an object throws and
    // would hide the output that explains the failure.
    ASSERT_TRUE(got.is_object()) << asJson.out;
    EXPECT_EQ(got["status"], c.status);
    EXPECT_EQ(got["kind"], c.kind);
    EXPECT_EQ(got["code"], c.code);
    // The object repeats the process's exit code, so a reader who has nothing but the output can
    // still tell the classes apart.
    EXPECT_EQ(got["exit"], c.exit);
    EXPECT_THAT(got["message"].get<std::string>(), HasSubstr(c.message));
}

// Builds a name gtest accepts, from letters and digits alone, by joining the words of the
// description with their first letters raised: "int32 too large in hex" becomes
// Int32TooLargeInHex, and "-s without a value" becomes SWithoutAValue. Names must be unique within
// the suite, or gtest refuses to register the tests.
std::string caseName(const ::testing::TestParamInfo<ExitCase>& info) {
    std::string name;
    // True at the start of a word. It begins true so that the first letter is raised as well.
    bool upper = true;
    for (const char c : std::string(info.param.what)) {
        // The cast matters where char is signed: a byte above 127 would be passed on as a negative
        // number, for which the behaviour of isalnum is undefined.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            // Letters after the first keep their case, so "FIELD=VALUE given twice" becomes
            // FIELDVALUEGivenTwice.
            name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                 : c);
            upper = false;
        } else {
            // A run of separators sets this several times to the same effect, so "instance '..'"
            // ends as plain Instance.
            upper = true;
        }
    }
    return name;
}

// ValuesIn copies the rows when the tests are registered, before a fixture exists, so the table
// may hold nothing that depends on the service directory or a running service.
INSTANTIATE_TEST_SUITE_P(Table, ZvcallExitTest, ::testing::ValuesIn(exitCases()), caseName);

// A lookup has two steps, connecting and being greeted. This test stops it between them, which
// must be told apart from a name that is not registered.
TEST_F(ZvcallTest, APeerThatNeverGreetsTimesOutInTheLookupNamedAsSuch) {
    // A socket where a service's would be, whose owner never accepts nor greets.
    const std::string path = mDir + "/x.INoGreet@default.sock";
    // Strictly less, so that the terminating null of the path fits as well. A long temporary
    // directory then fails here with a plain cause instead of at the bind.
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    // Must stay open to the end of the test. The kernel completes connections to a listening
    // socket by itself, up to its backlog, so zvcall connects although nobody accepts, and then
    // waits for a greeting that does not come.
    const zvtest::UniqueFd listener = zvtest::listenAt(path, SOCK_SEQPACKET);
    ASSERT_TRUE(listener.valid());

    // The service is named with a slash, while the socket file has @ in that place, as a slash
    // cannot be part of a file name.
    const Ran text = zvcall({"--timeout", "3", "-s", "x.INoGreet/default", "test"});
    // Exit 3 and not 4, because the time ran out before a call was sent.
    EXPECT_EQ(text.exit, 3);
    EXPECT_THAT(text.err, HasSubstr("the lookup of x.INoGreet/default timed out after 3 s: "
                                    "x.INoGreet/default in " +
                                    mDir + " accepted a connection but did not greet (TIMED_OUT)"));
    const json got =
            zvcall({"--json", "--timeout", "3", "-s", "x.INoGreet/default", "test"}).parsed();
    EXPECT_EQ(got["exit"], 3);
    // The kind is "timeout" although the exit code is the one for an unregistered name, whose kind
    // is "lookup". A script can thus tell a hanging service from a missing one.
    EXPECT_EQ(got["kind"], "timeout");
    EXPECT_EQ(got["status"], "TIMED_OUT");
    EXPECT_EQ(got["code"], android::TIMED_OUT);
}

TEST_F(ZvcallTest, AnUnusableServiceDirectoryIsExitFiveWithTheReason) {
    // Mode 0777 gives group and others the write permission that the expected message complains
    // about.
    ASSERT_EQ(::chmod(mDir.c_str(), 0777), 0);
    // Both commands are tried because both read the directory; list in particular must report the
    // refusal and not print an empty list.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"test"}, std::vector<std::string>{"list"}}) {
        // No service is started: the directory is refused before a name in it is looked at, so the
        // result is exit 5 and not the 3 of a missing service.
        const Ran run = zvcall(args);
        EXPECT_EQ(run.exit, 5) << run.err;
        EXPECT_THAT(run.err, HasSubstr("the service directory " + mDir +
                                       " cannot be used: service directory " + mDir +
                                       ": writable by group or others; refusing to use it"));
        EXPECT_THAT(run.err, HasSubstr("(PERMISSION_DENIED)"));
        // args[0] is the whole command in both cases, so this repeats the same command with --json
        // in front.
        const json asJson = zvcall({"--json", args[0]}).parsed();
        EXPECT_EQ(asJson["kind"], "directory");
        EXPECT_EQ(asJson["status"], "PERMISSION_DENIED");
    }
    ::chmod(mDir.c_str(), 0700);
}

// Runs without a service, which shows that help needs none. The expected texts include the spacing
// between columns, so a change of the table's layout shows up here too.
TEST_F(ZvcallTest, HelpExitsZeroAndNamesEveryArgumentAndField) {
    const Ran top = zvcall({"--help"});
    EXPECT_EQ(top.exit, 0);
    for (const char* text : {"getTovraTestResult",
                             "tovraTest",
                             "tovraTestAsyn",
                             "sendBTStatus",
                             "stopTovraTest",
                             "test",
                             "setCommReq",
                             "getCommReq",
                             "tovraMsgExchange",
                             "btStatus:bool",
                             "selector:int32",
                             "request:MsgPayload",
                             "intValue1    int32",
                             "intArray     int32[]",
                             "stringValue  String16",
                             "stringArray  String16[]",
                             "byteArray    byte[]",
                             "3  no such service",
                             "5  the service directory",
                             "@FILE",
                             "describe"}) {
        EXPECT_THAT(top.out, HasSubstr(text));
    }
    // Placed after a method name, --help describes that method and does not call it; otherwise
    // this would fail with exit 3, as no service is registered.
    const Ran method = zvcall({"tovraMsgExchange", "--help"});
    EXPECT_EQ(method.exit, 0);
    EXPECT_THAT(method.out, HasSubstr("request: MsgPayload, a JSON object or FIELD=VALUE words"));
    EXPECT_THAT(method.out, HasSubstr("byteArray    byte[]      JSON [1,255]"));
    EXPECT_THAT(method.out, HasSubstr("Result: response, MsgPayload"));
}

// ---- Input from files and standard input ----

TEST_F(ZvcallTest, ARequestTooLargeForACommandLineComesFromAFileOrStandardInput) {
    startService(REFERENCE_SERVICE_PATH);
    // 600 KiB: as one argument, more than the system takes ("Argument list too long").
    std::vector<uint8_t> bytes(600 * 1024);
    // Multiplying by 7 and keeping the low 8 bits runs through all 256 values before it repeats,
    // for example 0, 7, 14 and, at index 37, 259 - 256 = 3. Neighbouring bytes differ, so a lost,
    // doubled or moved byte changes the comparison.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    const std::string file = mDir + "/request.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before zvcall opens it. The indent of 2 spreads the JSON over many lines, which the reader
    // of @FILE has to accept.
    std::ofstream(file) << json{{"intValue1", 7}, {"byteArray", bytes}}.dump(2) << "\n";
    const Ran set = zvcall({"setCommReq", "@" + file});
    ASSERT_EQ(set.exit, 0) << set.err;
    // Read back by a second zvcall process, so the bytes must have reached the service and been
    // kept there.
    const json stored = zvcall({"--json", "getCommReq", "0"}).parsed()["result"];
    EXPECT_EQ(stored["intValue1"], 7);
    EXPECT_EQ(stored["byteArray"], json(bytes));

    // The same as FIELD=VALUE lines on standard input, through tovraMsgExchange (which answers
    // the bytes reversed).
    std::string hex;
    // Writes the high half of the byte first, so 7 becomes "07" and 252 becomes "fc". The text
    // holds 1228800 digits.
    for (const uint8_t b : bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xf]);
    }
    // The input does not end in a line feed, so the last FIELD=VALUE line has to be taken up to
    // the end of the input as well.
    const Ran exchanged =
            zvcallWithInput({"--json", "tovraMsgExchange", "@-"}, "intValue1=7\nbyteArray=" + hex);
    ASSERT_EQ(exchanged.exit, 0) << exchanged.out;
    const json answer = exchanged.parsed()["result"];
    // The exchange swaps the two integers, so the 7 sent as intValue1 comes back as intValue2.
    EXPECT_EQ(answer["intValue2"], 7);
    EXPECT_EQ(answer["byteArray"], json(std::vector<uint8_t>(bytes.rbegin(), bytes.rend())));

    // A scalar from a file, with its line feed.
    const std::string selector = mDir + "/selector";
    std::ofstream(selector) << "9\n";
    // This error comes from the service, so the 9 was understood and sent. Had the line feed
    // stayed part of the value, zvcall would have refused it as not an int32.
    EXPECT_THAT(zvcall({"getCommReq", "@" + selector}).err, HasSubstr("only selector 0 exists"));
}

// ---- What zvcall can call, and which services there are ----

TEST_F(ZvcallTest, DescribePrintsTheInterfaceFromItsOwnTables) {
    // Needed for the hash query below, which asks the running service.
    startService(REFERENCE_SERVICE_PATH);
    const json interface = zvcall({"--json", "describe"}).parsed()["result"];
    EXPECT_EQ(interface["descriptor"], "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra");
    EXPECT_EQ(interface["version"], 2);
    // The definition's hash is the one the service answers with.
    EXPECT_EQ(interface["hash"], zvcall({"--json", "hash"}).parsed()["result"]);
    using Bn = ::vendor::zavex::hardware::zvchipsrvtovra::BnZvChipSrvTovra;
    // The expected codes come from the generated binder header, so a method added or moved in the
    // interface without the same change in zvcall's tables fails here. The order counts as well,
    // because the loop compares by position.
    const std::vector<std::pair<std::string, uint32_t>> codes = {
            {"getTovraTestResult", Bn::TRANSACTION_getTovraTestResult},
            {"tovraTest", Bn::TRANSACTION_tovraTest},
            {"tovraTestAsyn", Bn::TRANSACTION_tovraTestAsyn},
            {"sendBTStatus", Bn::TRANSACTION_sendBTStatus},
            {"stopTovraTest", Bn::TRANSACTION_stopTovraTest},
            {"test", Bn::TRANSACTION_test},
            {"setCommReq", Bn::TRANSACTION_setCommReq},
            {"getCommReq", Bn::TRANSACTION_getCommReq},
            {"tovraMsgExchange", Bn::TRANSACTION_tovraMsgExchange},
            {"getInterfaceVersion", Bn::TRANSACTION_getInterfaceVersion},
            {"getInterfaceHash", Bn::TRANSACTION_getInterfaceHash},
    };
    // Must hold before the loop, which indexes the printed methods by position.
    ASSERT_EQ(interface["methods"].size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(interface["methods"][i]["name"], codes[i].first);
        EXPECT_EQ(interface["methods"][i]["code"], codes[i].second);
        // None of the methods is one-way, not even tovraTestAsyn: the caller waits for its reply,
        // which carries the text about the started self-test.
        EXPECT_EQ(interface["methods"][i]["oneway"], false);
    }
    // Index 8 is the ninth method, tovraMsgExchange, with transaction code 9.
    const json exchange = interface["methods"][8];
    EXPECT_EQ(exchange["arguments"],
              json::parse(R"([{"name":"request","type":"MsgPayload",)"
                          R"("format":"a JSON object or FIELD=VALUE words"}])"));
    EXPECT_EQ(exchange["result"], json::parse(R"({"name":"response","type":"MsgPayload"})"));

    const Ran text = zvcall({"describe"});
    EXPECT_THAT(text.out, HasSubstr("version    2\n"));
    // The pattern leaves the width of the gaps open but fixes the order of the columns and the
    // start and end of the line.
    EXPECT_THAT(text.out,
                ::testing::ContainsRegex("\n4 +sendBTStatus +btStatus:bool +result:int32 +no\n"));
    const Ran one = zvcall({"describe", "tovraMsgExchange"});
    EXPECT_THAT(one.out, HasSubstr("  code       9\n"));
    EXPECT_THAT(one.out, HasSubstr("  stringArray  String16[]"));
    EXPECT_THAT(one.out,
                HasSubstr("request template (zvcall describe --template tovraMsgExchange"));
    // describe takes the name of a parcelable as well as that of a method, even one that none of
    // the listed methods takes as an argument.
    const Ran parcelable = zvcall({"describe", "TovraTestResult"});
    EXPECT_THAT(parcelable.out, HasSubstr("  result4      bool"));
    // With --template nothing but the JSON is printed, so the output can be parsed as it is.
    EXPECT_EQ(json::parse(zvcall({"describe", "--template", "TovraTestResult"}).out),
              json::parse(R"({"result1":false,"result2":false,"result3":false,"result4":false})"));
}

// Guards the promise that a printed template can be piped straight back in: a template in a form
// the argument parser refuses would make the call fail with exit 2.
TEST_F(ZvcallTest, TheTemplateOfEveryMethodWithArgumentsIsAcceptedByTheCall) {
    startService(REFERENCE_SERVICE_PATH);
    for (const char* method : {"sendBTStatus", "setCommReq", "getCommReq", "tovraMsgExchange"}) {
        SCOPED_TRACE(method);
        const Ran templ = zvcall({"describe", "--template", method});
        ASSERT_EQ(templ.exit, 0);
        // An empty template would turn the call below into a test of empty input, so it stops
        // here.
        ASSERT_FALSE(templ.out.empty());
        // As `zvcall describe --template M | zvcall M @-`.
        const Ran call = zvcallWithInput({"--json", method, "@-"}, templ.out);
        // Success asks more than a readable template. For getCommReq the value must be 0, since
        // the service answers other selectors with an error and zvcall would exit with 1.
        EXPECT_EQ(call.exit, 0) << call.out;
        EXPECT_EQ(call.parsed()["status"], "OK");
    }
    // test takes no arguments, so there is nothing to fill in and the output is empty rather than
    // an empty JSON object.
    EXPECT_EQ(zvcall({"describe", "--template", "test"}).out, "") << "no arguments, no template";
}

TEST_F(ZvcallTest, ListNamesTheLiveServicesWithTheirPidsAndLongWhetherTheyGreet) {
    startService(REFERENCE_SERVICE_PATH);
    const Ran text = zvcall({"list"});
    EXPECT_EQ(text.exit, 0);
    EXPECT_THAT(text.out, ::testing::StartsWith(kServiceName));
    // The line feed in the pattern ties the pid to the end of the line: the short form adds
    // nothing after it.
    EXPECT_THAT(text.out, HasSubstr("pid " + std::to_string(mService->pid()) + "\n"));
    const json got = zvcall({"--json", "list"}).parsed();
    // Compares the whole object, so without --long there must be no further keys such as uid or
    // greets. Finding those out means contacting the service.
    EXPECT_EQ(got["result"],
              (json{{"directory", mDir},
                    {"services",
                     {{{"name", kServiceName}, {"reachable", true}, {"pid", mService->pid()}}}}}));

    const json live = zvcall({"--json", "list", "--long"}).parsed()["result"]["services"];
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["pid"], mService->pid());
    // The service was started by this test and so runs under the same user.
    EXPECT_EQ(live[0]["uid"], ::geteuid());
    EXPECT_EQ(live[0]["greets"], true);
    // Just a lower bound, because the time depends on the machine.
    EXPECT_GE(live[0]["greetingMs"].get<double>(), 0);
    EXPECT_THAT(zvcall({"list", "-l"}).out,
                ::testing::ContainsRegex("uid " + std::to_string(::geteuid()) +
                                         "  greets in [0-9.]+ ms\n"));

    // Stopped: still registered and reachable, but it does not greet.
    ASSERT_TRUE(mService->stop());
    // Relies on stop() returning after the threads of the service have stopped, as one still
    // running could send the greeting. The kernel keeps accepting connections for the stopped
    // process, hence reachable stays true while greets turns false.
    const json stopped = zvcall({"--json", "list", "--long"}).parsed()["result"]["services"];
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["reachable"], true);
    EXPECT_EQ(stopped[0]["greets"], false);
    EXPECT_EQ(stopped[0]["greetingStatus"], "TIMED_OUT");
    EXPECT_THAT(zvcall({"list", "--long"}).out, HasSubstr("does not greet (TIMED_OUT after "));
}

// ---- Statistics ----

TEST_F(ZvcallTest, StatsCountEachMethodAndErrorClassOfAKnownSequenceAndResetStartsThemAfresh) {
    // The counts start at zero with this new process, so the table expected below follows from the
    // calls made here: five by zvcall and two by hand, seven in all.
    startService(REFERENCE_SERVICE_PATH);
    ASSERT_EQ(zvcall({"tovraTest"}).exit, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(zvcall({"tovraMsgExchange", "intValue1=1"}).exit, 0);
    // The selector is well formed but not served, so the call itself succeeds and is counted among
    // the service-specific errors, not among the transport errors.
    ASSERT_EQ(zvcall({"getCommReq", "9"}).exit, 1);  // service-specific
    ASSERT_EQ(zvcall({"version"}).exit, 0);
    // Malformed requests, by hand: a wrong token is refused (a transport error), a null
    // MsgPayload is answered with EX_NULL_POINTER (an exception).
    const android::sp<android::IBinder> binder =
            android::defaultServiceManager()->checkService(android::String16(kServiceName.c_str()));
    // The two calls below are made by this process itself, since zvcall has no way to send a
    // request this malformed.
    ASSERT_TRUE(binder);
    {
        android::Parcel data, reply;
        ASSERT_EQ(data.writeInterfaceToken(android::String16("wrong.IToken")), android::OK);
        // The failure is returned by transact() itself, so there is no status header to read. In
        // the statistics it is the second tovraTest call and its one transport error.
        EXPECT_EQ(binder->transact(BnZvChipSrvTovra::TRANSACTION_tovraTest, data, &reply),
                  android::BAD_TYPE);
    }
    {
        android::Parcel data, reply;
        ASSERT_EQ(data.writeInterfaceToken(IZvChipSrvTovra::descriptor), android::OK);
        // The first word of a parcelable argument says whether a value follows, and 0 means none.
        ASSERT_EQ(data.writeInt32(0), android::OK);  // a null parcelable
        // transact() returns OK although the request is refused: the exception travels inside the
        // reply, so it counts as an exception and not as a transport error.
        EXPECT_EQ(binder->transact(BnZvChipSrvTovra::TRANSACTION_setCommReq, data, &reply),
                  android::OK);
    }

    // code, method, calls, transport errors, exceptions, service-specific errors
    const json expected = json::parse(R"([
        [2, "tovraTest", 2, 1, 0, 0],
        [7, "setCommReq", 1, 0, 1, 0],
        [8, "getCommReq", 1, 0, 0, 1],
        [9, "tovraMsgExchange", 2, 0, 0, 0],
        [16777215, "getInterfaceVersion", 1, 0, 0, 0]])");
    // Reduces the result to rows of the numbers that are known in advance. The times vary from run
    // to run and are left out; they are checked here for what must hold anyway, that p50 is at
    // most p99, which is at most the maximum.
    const auto rowsOf = [](const json& result) {
        json rows = json::array();
        for (const json& m : result["methods"]) {
            rows.push_back({m["code"], m["method"], m["calls"], m["transportErrors"],
                            m["exceptions"], m["serviceSpecificErrors"]});
            EXPECT_GT(m["maxUs"].get<double>(), 0) << m;
            EXPECT_LE(m["p50Us"].get<double>(), m["p99Us"].get<double>()) << m;
            EXPECT_LE(m["p99Us"].get<double>(), m["maxUs"].get<double>()) << m;
        }
        return rows;
    };
    const Ran first = zvcall({"--json", "stats"});
    EXPECT_EQ(first.exit, 0) << first.err;
    const json result = first.parsed()["result"];
    EXPECT_EQ(result["service"], kServiceName);
    EXPECT_EQ(result["enabled"], true);
    EXPECT_EQ(result["reset"], false);
    // Compares rows and order: methods appear by ascending code, and those that were not called,
    // such as sendBTStatus, have no row.
    EXPECT_EQ(rowsOf(result), expected);
    // The serving process's transport counters come with the table: every one, by name; the
    // transactions it handed to the service are at least the calls above (each stats call
    // before this one is answered by the transport itself, and counts as none).
    const json& transport = result["transport"];
    // Compared with the library's own list of counters, so a counter that is added there but not
    // printed fails here.
    EXPECT_EQ(transport.size(), android::host::transportStatsFields().size());
    // A lower bound of seven, one for each counted call.
    EXPECT_GE(transport["transactions"].get<uint64_t>(), 7u);
    EXPECT_GE(transport["connectionsAccepted"].get<uint64_t>(), 1u);
    EXPECT_EQ(transport["framesExpired"], 0);

    // The table names each method; asking for it is not counted.
    const Ran text = zvcall({"stats"});
    EXPECT_EQ(text.exit, 0) << text.err;
    // Still seven after the earlier stats request, so asking for the numbers does not change them.
    EXPECT_THAT(text.out, ::testing::StartsWith(kServiceName + ": 7 calls in "));
    // The three zeros are the error counts; the last three columns are the times, which the
    // pattern leaves open.
    EXPECT_THAT(text.out,
                ::testing::ContainsRegex(
                        "\n9 +tovraMsgExchange +2 +0 +0 +0 +[0-9.]+ +[0-9.]+ +[0-9.]+\n"));
    EXPECT_THAT(text.out, ::testing::ContainsRegex("\n8 +getCommReq +1 +0 +0 +1 "));
    EXPECT_THAT(text.out, HasSubstr("\ntransport of the serving process"));
    EXPECT_THAT(text.out, ::testing::ContainsRegex("  transactions +[0-9]+"));

    // The request is the transport's own: it is not recorded, for a replay to send again.
    const zvtest::TempDir records("zvcall-stats");
    // Lies in a directory of its own, apart from the service directory in which the sockets are
    // found.
    const std::string recordFile = records.path() + "/calls.jsonl";
    EXPECT_EQ(zvcall({"stats"}, {"BINDER_RECORD_FILE=" + recordFile}).exit, 0);
    std::ifstream recorded(recordFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(recorded), {}), "");

    // Printed, then reset.
    const json reset = zvcall({"--json", "stats", "--reset"}).parsed()["result"];
    EXPECT_EQ(reset["reset"], true);
    // The reset request still returns the full table, so the numbers gathered so far are not lost.
    // That it equals the first one also shows that the stats requests in between added no row.
    EXPECT_EQ(rowsOf(reset), expected);
    EXPECT_EQ(zvcall({"--json", "stats"}).parsed()["result"]["methods"], json::array());
    EXPECT_THAT(zvcall({"stats"}).out, HasSubstr("(no calls)"));
    ASSERT_EQ(zvcall({"tovraTest"}).exit, 0);
    // One call after the reset gives a count of 1 and not the earlier 2 plus 1, and the transport
    // error is gone from the row too.
    EXPECT_EQ(rowsOf(zvcall({"--json", "stats"}).parsed()["result"]),
              json::parse(R"([[2, "tovraTest", 1, 0, 0, 0]])"));
}

TEST_F(ZvcallTest, StatsOfAServiceWithStatisticsOffAreExitOneWithTheReason) {
    // The setting goes into the environment of the service, not of zvcall, because the process
    // that serves the calls is the one that counts them.
    startService(REFERENCE_SERVICE_PATH, {}, {"BINDER_STATS=0"});
    // Makes a call that would have been counted, so the empty result below means the counting is
    // off and not that nothing was called.
    ASSERT_EQ(zvcall({"tovraTest"}).exit, 0);
    const Ran text = zvcall({"stats"});
    EXPECT_EQ(text.exit, 1);
    EXPECT_EQ(text.out, "");
    // Compares the whole of stderr, since every part of the message is known here, down to the
    // status in brackets.
    EXPECT_EQ(text.err, "zvcall: stats: " + kServiceName +
                                " keeps no statistics: they are off in its process "
                                "(BINDER_STATS=0 in its environment) (NO_INIT)\n");
    // Asking for a reset as well must fail in the same way instead of pretending that something
    // was cleared.
    const Ran asJson = zvcall({"--json", "stats", "--reset"});
    EXPECT_EQ(asJson.exit, 1);
    const json got = asJson.parsed();
    EXPECT_EQ(got["status"], "NO_INIT");
    EXPECT_EQ(got["kind"], "stats");
    // The failure still carries a result, so a program that reads the JSON can test "enabled"
    // without taking the message apart.
    EXPECT_EQ(got["result"]["enabled"], false);
    EXPECT_EQ(got["result"]["methods"], json::array());
}

// ---- Deadlines ----

TEST_F(ZvcallTest, TheTimeoutBoundsTheLookupOfAStoppedServiceAsLongAsAsked) {
    startService(REFERENCE_SERVICE_PATH);
    ASSERT_TRUE(mService->stop());
    // Taken before zvcall starts, so the measured time includes starting and ending the process.
    // That can only lengthen it, which is why the upper limit below is so wide.
    const auto start = std::chrono::steady_clock::now();
    const Ran text = zvcall({"--timeout", "5", "tovraTest"});
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(text.exit, 3) << text.err;
    EXPECT_THAT(text.err, HasSubstr("the lookup of " + kServiceName + " timed out after 5 s"));
    // As long as asked, not as long as some shorter limit inside.
    EXPECT_GE(seconds, 4.9);
    EXPECT_LT(seconds, 30);
    // Also shows that the timeout takes fractions of a second.
    const json asJson = zvcall({"--json", "--timeout", "0.5", "tovraTest"}).parsed();
    EXPECT_EQ(asJson["exit"], 3);
    EXPECT_EQ(asJson["status"], "TIMED_OUT");
    EXPECT_EQ(asJson["kind"], "timeout");
}

TEST_F(ZvcallTest, ATimeoutOfZeroWaitsForAStoppedServiceUntilItResumes) {
    startService(REFERENCE_SERVICE_PATH);
    ASSERT_TRUE(mService->stop());
    // Started as a Program, because zvcall() would wait for the end, and here the test has to act
    // while it runs.
    zvcall_test::Program waiting(ZVCALL_PATH, {"--timeout", "0", "test"});
    // waitFor() returns false when its time is up and the program still runs, which is the outcome
    // wanted here: a timeout of 0 means no limit, not an immediate timeout.
    EXPECT_FALSE(waiting.waitFor(5000))
            << "ended while the service was stopped: " << waiting.ran().err;
    ASSERT_TRUE(mService->resume());
    ASSERT_TRUE(waiting.waitFor(zvcall_test::kDeadlineMs));
    EXPECT_EQ(waiting.ran().exit, 0) << waiting.ran().err;
    // The waiting call goes on by itself once the service runs again, and prints its result as if
    // there had been no delay.
    EXPECT_EQ(waiting.ran().out, "42\n");
}

TEST_F(ZvcallTest, ACallWithoutAReplyInTimeIsExitFourAfterTheLookup) {
    // Unlike a stopped process, this service greets and is found; it is the method test() that
    // does not come back. The time therefore runs out in the call.
    startService(TEST_SERVICE_PATH, {"--stall"});
    const Ran text = zvcall({"--timeout", "1", "test"});
    EXPECT_EQ(text.exit, 4) << text.err;
    EXPECT_THAT(text.err,
                HasSubstr("test: no reply from " + kServiceName + " within 1 s (TIMED_OUT)"));
    const json asJson = zvcall({"--json", "--timeout", "1", "test"}).parsed();
    EXPECT_EQ(asJson["exit"], 4);
    EXPECT_EQ(asJson["status"], "TIMED_OUT");
    // The same kind as for a lookup that timed out, so the exit code tells them apart: 3 before
    // the call was sent, 4 after.
    EXPECT_EQ(asJson["kind"], "timeout");
    // The call was given up, not the process: it ends as usual, its trace closed.
    const std::string trace = mDir + "/timed-out.json";
    // zvcall inherits nothing of this setting from the test: it is added to the environment of
    // this one run.
    EXPECT_EQ(zvcall({"--timeout", "1", "test"}, {"BINDER_TRACE_FILE=" + trace}).exit, 4);
    std::ifstream in(trace);
    // The trace is one JSON array, so it parses if its closing bracket was written. Otherwise the
    // parse gives a discarded value, which is not an array.
    EXPECT_TRUE(json::parse(in, nullptr, false).is_array()) << "the trace was not closed";
}

TEST_F(ZvcallTest, CallsAreTracedWhenTheEnvironmentAsks) {
    startService(REFERENCE_SERVICE_PATH);
    const std::string trace = mDir + "/trace.json";
    ASSERT_EQ(zvcall({"tovraTest"}, {"BINDER_TRACE_FILE=" + trace}).exit, 0);
    std::ifstream in(trace);
    const json events = json::parse(in, nullptr, false);
    // Comes before the loop, which would otherwise go over a discarded value and report a count of
    // 0 without the cause.
    ASSERT_TRUE(events.is_array()) << "no trace, or not closed";
    size_t begins = 0;
    for (const json& e : events) {
        // value() returns the given default when a key is absent, so events of other kinds that
        // lack a name or phase are passed over and do not throw. "B" marks the begin of a span.
        if (e.value("ph", "") == "B" &&
            e.value("name", "") == "AIDL::cpp::IZvChipSrvTovra::tovraTest::cppClient") {
            ++begins;
        }
    }
    // Exactly one, so neither the lookup nor a repeated send may show up as a second tovraTest
    // call.
    EXPECT_EQ(begins, 1u) << events.dump();
}

// ---- Decoding ----

std::string hexOf(const android::Parcel& p) {
    return zvtest::toHex(p);
}

// Gives each field a distinct value, since the decode rows depend on the resulting layout. In a
// request intArray starts at 140 and takes 12 bytes, "hi" takes 4 + 8 with its null and padding,
// and stringArray starts at 164 with a count of 4 and "x" in 8. That puts byteArray at 176.
MsgPayload samplePayload() {
    MsgPayload m;
    m.intValue1 = 5;
    m.intValue2 = -6;
    m.intArray = {1, 2};
    m.stringValue = android::String16("hi");
    m.stringArray = {android::String16("x")};
    m.byteArray = {1, 2, 3};
    return m;
}

// One decode command and what it must print. Rows and error can both be given: a decode that fails
// half way still shows the fields it read up to there.
struct DecodeCase {
    const char* what;
    std::vector<std::string> args;
    int exit;
    std::vector<std::pair<size_t, std::string>> rows;  // offset and field of some rows
    std::string error;                                 // the failure's text, if any
};

// Works from bytes alone, so no service is started. The bytes come from Parcel itself where it can
// write them, and word by word where a broken or foreign layout is wanted.
TEST_F(ZvcallTest, DecodeAnnotatesHandMadeBytesAndNamesWhereTheyFail) {
    android::Parcel request;
    request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    request.writeParcelable(samplePayload());
    const std::string good = hexOf(request);
    // Cut inside the count of intArray, which starts at 140 (after the 124-byte token, the
    // parcelable marker, the body length and the two int32 fields).
    const std::string truncated = zvtest::toHex(request.data(), 140 + 2);

    // The token is well formed but names another interface, so reading succeeds and the comparison
    // fails. The error therefore points at the descriptor's offset, 12, after three int32 header
    // fields.
    android::Parcel wrongToken;
    wrongToken.writeInterfaceToken(android::String16("vendor.zavex.hardware.IOther"));
    wrongToken.writeInt32(0);

    // getCommReq takes one int32, the selector at 124. The 99 at 128 is then left over, which
    // makes the 4 unread bytes in the expected error.
    android::Parcel extra;
    extra.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    extra.writeInt32(0);
    extra.writeInt32(99);

    // A reply has no token: it starts with the status, here 0 for no exception, so the payload
    // begins at 4 and intArray is at 20 instead of 140.
    android::Parcel reply;
    reply.writeInt32(0);
    reply.writeParcelable(samplePayload());

    android::Parcel error;
    (void)android::binder::Status::fromServiceSpecificError(2, "no").writeToParcel(&error);

    // A request whose MsgPayload is null, one whose body length cannot hold itself, one from an
    // older definition (its body ends after intValue2), and one from a newer (8 more bytes).
    const auto withBody = [](const std::vector<int32_t>& words) {
        // Each word takes 4 bytes after the 124-byte token, so the first word given is at 124, the
        // second at 128, and so on.
        android::Parcel p;
        p.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        for (const int32_t w : words)
            p.writeInt32(w);
        return hexOf(p);
    };
    const std::string nullPayload = withBody({0});
    // The body length counts its own 4 bytes, so 3 is impossible whatever follows.
    const std::string shortLength = withBody({1, 3});
    // A length of 12 covers itself and two integers, so the body runs from 128 to 140 and ends
    // where intArray would start. The missing fields are no error.
    const std::string olderBody = withBody({1, 12, 5, 6});
    // The length of 40 covers ten words: itself, 5 and 6, five zeros, and 7 and 8. The zeros are
    // an empty intArray, an empty string with its terminator, an empty stringArray and an empty
    // byteArray, the last at 156. What this definition does not know starts at 160.
    const std::string newerBody = withBody({1, 40, 5, 6, 0, 0, 0, 0, 0, 7, 8});

    // The exit code says whether the bytes could be decoded, not whether they report success: the
    // service-specific reply exits with 0, because an error reply is read without trouble. The cut
    // token has six bytes: four for the first field, and two at offset 4, where four are needed.
    const std::vector<DecodeCase> cases = {
            {"good request",
             {"request", "tovraMsgExchange", good},
             0,
             {{0, "token.strictModePolicy"},
              {12, "token.descriptor"},
              {124, "request.present"},
              {128, "request.length"},
              {140, "request.intArray"},
              {176, "request.byteArray"}},
             ""},
            {"truncated request",
             {"request", "tovraMsgExchange", truncated},
             2,
             {{136, "request.intValue2"}},
             "NOT_ENOUGH_DATA at offset 140: request.intArray (int32[])"},
            {"wrong token",
             {"request", "getCommReq", hexOf(wrongToken)},
             2,
             {{12, "token.descriptor"}},
             "BAD_TYPE at offset 12: token names"},
            {"data after the arguments",
             {"request", "getCommReq", hexOf(extra)},
             2,
             {{124, "selector"}},
             "EX_BAD_PARCELABLE at offset 128: Parcel data not fully consumed, unread size: 4"},
            {"good reply",
             {"reply", "getCommReq", hexOf(reply)},
             0,
             {{0, "status.exception"}, {4, "response.present"}, {20, "response.intArray"}},
             ""},
            {"service-specific reply",
             {"reply", "getCommReq", hexOf(error)},
             0,
             {{0, "status.exception"},
              {4, "status.message"},
              {16, "status.stackTraceSize"},
              {20, "status.serviceSpecificCode"}},
             ""},
            {"empty reply",
             {"reply", "test", ""},
             2,
             {},
             "NOT_ENOUGH_DATA at offset 0: status.exception (int32)"},
            {"cut token",
             {"request", "test", "00000080ffff"},
             2,
             {{0, "token.strictModePolicy"}},
             "BAD_TYPE at offset 4: token.workSource (int32) cannot be read (NOT_ENOUGH_DATA)"},
            {"null payload",
             {"request", "setCommReq", nullPayload},
             2,
             {{124, "request.present"}},
             "UNEXPECTED_NULL at offset 124: request.present (int32)"},
            {"body length below 4",
             {"request", "setCommReq", shortLength},
             2,
             {{128, "request.length"}},
             "BAD_VALUE at offset 128: request.length (int32)"},
            {"older body",
             {"request", "setCommReq", olderBody},
             0,
             {{136, "request.intValue2"}},
             ""},
            {"newer body",
             {"request", "setCommReq", newerBody},
             0,
             {{156, "request.byteArray"}, {160, "request.(newer fields)"}},
             ""},
            {"not hex", {"request", "test", "zz"}, 2, {}, "'zz' is not hex"},
            {"unknown method", {"request", "nope", "00"}, 2, {}, "unknown method 'nope'"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // Inserts both words in front at once, so the row's own arguments start with request or
        // reply.
        args.insert(args.begin(), {"--json", "decode"});
        const Ran run = zvcall(args);
        EXPECT_EQ(run.exit, c.exit) << run.out;
        const json got = run.parsed();
        ASSERT_TRUE(got.is_object()) << run.out;
        // The two rows refused before decoding starts, bad hex and an unknown method, may have no
        // result; an empty array then stands in, and they list no rows to look for.
        const json rows = got.contains("result") ? got["result"]["rows"] : json::array();
        for (const auto& [offset, field] : c.rows) {
            bool found = false;
            // Offset and field must match in the same row. Rows of the output that the case does
            // not list are ignored.
            for (const json& row : rows)
                found = found || (row["offset"] == offset && row["field"] == field);
            EXPECT_TRUE(found) << field << " at " << offset << " in " << rows.dump();
        }
        // An empty error marks a case that should succeed and so has no message to compare.
        if (!c.error.empty()) {
            EXPECT_THAT(got["message"].get<std::string>(), HasSubstr(c.error));
        }

        // The text form: a table on stdout, and one line on stderr for a failure.
        args.erase(args.begin());
        const Ran text = zvcall(args);
        EXPECT_EQ(text.exit, c.exit);
        if (!c.error.empty()) {
            EXPECT_THAT(text.err, HasSubstr(c.error));
        }
        if (!c.rows.empty()) {
            // Checks the last listed field alone. For a failing case it shows that the table
            // reached stdout up to the point of failure, although the exit code is 2.
            EXPECT_THAT(text.out, HasSubstr(c.rows.back().second));
        }
    }

    // The decoded values of the good request.
    const json rows = zvcall({"--json", "decode", "request", "tovraMsgExchange", good})
                              .parsed()["result"]["rows"];
    // Turns the list of rows into an object keyed by field, so the values can be checked by name
    // without knowing their position.
    json values = json::object();
    for (const json& row : rows)
        values[row["field"].get<std::string>()] = row["value"];
    EXPECT_EQ(values["token.descriptor"], "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra");
    // A negative number proves that the field is decoded as signed.
    EXPECT_EQ(values["request.intValue2"], -6);
    EXPECT_EQ(values["request.stringArray"], json::parse(R"(["x"])"));
    EXPECT_EQ(values["request.byteArray"], json::parse("[1,2,3]"));

    // @FILE holds the same hex.
    const std::string file = mDir + "/request.hex";
    // The line feed at the end is part of the file, so it must be dropped before the text is read
    // as hex; "not hex" would otherwise be the answer.
    std::ofstream(file) << good << "\n";
    EXPECT_EQ(zvcall({"decode", "request", "tovraMsgExchange", "@" + file}).exit, 0);
}

}  // namespace
