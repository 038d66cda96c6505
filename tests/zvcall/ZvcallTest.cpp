// zvcall run as a user runs it: every method against the reference service in both argument
// forms, its JSON output read back, each exit code with its message, the deadline against a
// stopped service, decoding of hand-made and recorded bytes, and record then replay.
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
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <nlohmann/json.hpp>

#include "Hex.h"
#include "UnixSocket.h"
#include "ZvcallFixture.h"

namespace {

using ::testing::HasSubstr;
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
            {{"getInterfaceVersion"}, "2"},
            {{"version"}, "2"},
    };
    return cases;
}

TEST_F(ZvcallTest, EveryMethodInEitherArgumentFormPrintsItsResultAsJson) {
    for (const bool asJson : {false, true}) {
        SCOPED_TRACE(asJson ? "--json" : "text");
        startService(REFERENCE_SERVICE_PATH);
        for (const MethodCase& c : methodCases()) {
            std::vector<std::string> args = c.args;
            if (asJson) args.insert(args.begin(), "--json");
            const Ran run = zvcall(args);
            SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
            ASSERT_EQ(run.exit, 0) << run.err;
            EXPECT_EQ(run.err, "");
            const json expected = json::parse(c.result);
            if (asJson) {
                const json got = run.parsed();
                EXPECT_EQ(got["status"], "OK");
                EXPECT_EQ(got["result"], expected) << run.out;
            } else if (expected.is_string()) {
                EXPECT_EQ(run.out, expected.get<std::string>() + "\n");
            } else {
                EXPECT_EQ(json::parse(run.out), expected) << run.out;
            }
        }
    }
    const Ran hash = zvcall({"--json", "hash"});
    EXPECT_THAT(hash.parsed()["result"].get<std::string>(),
                ::testing::MatchesRegex("[0-9a-f]{40}"));
}

// ---- Each exit code with its message ----

// A service of no interface at all: answers every transaction with the status its code asks for,
// or with an empty reply.
class FaultyService : public android::BBinder {
  protected:
    android::status_t onTransact(uint32_t code, const android::Parcel&, android::Parcel*,
                                 uint32_t) override {
        if (code == android::IBinder::FIRST_CALL_TRANSACTION + 5) return android::OK;  // test
        return android::UNKNOWN_TRANSACTION;
    }
};

struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    int exit;
    std::string status;   // in the --json object
    std::string message;  // a part of the one-line stderr message
};

TEST_F(ZvcallTest, EachFailureHasItsExitCodeStatusAndMessage) {
    startService(REFERENCE_SERVICE_PATH);
    // In this process: the faulty service, for transaction errors.
    ASSERT_EQ(android::defaultServiceManager()->addService(android::String16("test.IFaulty/x"),
                                                           android::sp<FaultyService>::make()),
              android::OK);
    android::ProcessState::self()->startThreadPool();

    const std::vector<ExitCase> cases = {
            {"service-specific error",
             {"getCommReq", "9"},
             1,
             "EX_SERVICE_SPECIFIC",
             "EX_SERVICE_SPECIFIC 2: only selector 0 exists"},
            {"service-specific, negative selector",
             {"getCommReq", "-1"},
             1,
             "EX_SERVICE_SPECIFIC",
             "only selector 0 exists"},
            {"unknown method", {"frobnicate"}, 2, "BAD_VALUE", "unknown method 'frobnicate'"},
            {"no method", {}, 2, "BAD_VALUE", "no method given"},
            {"bad bool", {"sendBTStatus", "yes"}, 2, "BAD_VALUE", "'yes' is not a bool"},
            {"missing argument", {"getCommReq"}, 2, "BAD_VALUE", "selector is required"},
            {"extra argument", {"test", "1"}, 2, "BAD_VALUE", "expected no arguments"},
            {"bad number", {"getCommReq", "12x"}, 2, "BAD_VALUE", "'12x' is not an int32"},
            {"number out of range",
             {"getCommReq", "4294967296"},
             2,
             "BAD_VALUE",
             "is not an int32"},
            {"-s without a value", {"-s"}, 2, "BAD_VALUE", "--service"},
            {"bad service name", {"-s", "a b", "test"}, 2, "BAD_VALUE", "is not a service name"},
            {"unknown payload field",
             {"setCommReq", R"({"intValue3":1})"},
             2,
             "BAD_VALUE",
             "unknown MsgPayload field 'intValue3'"},
            {"bad JSON", {"setCommReq", R"({"intValue1":)"}, 2, "BAD_VALUE", "bad JSON at byte 14"},
            {"bad JSON type",
             {"setCommReq", R"({"intArray":"1,2"})"},
             2,
             "BAD_VALUE",
             "intArray: expected an array"},
            {"byte out of range",
             {"setCommReq", R"({"byteArray":[256]})"},
             2,
             "BAD_VALUE",
             "element 0: expected a byte"},
            {"bad hex", {"setCommReq", "byteArray=abc"}, 2, "BAD_VALUE", "is not hex bytes"},
            {"not FIELD=VALUE",
             {"setCommReq", "intValue1"},
             2,
             "BAD_VALUE",
             "neither FIELD=VALUE nor a JSON object"},
            {"bad timeout",
             {"--timeout", "soon", "test"},
             2,
             "BAD_VALUE",
             "not a number of seconds"},
            {"no such instance",
             {"-s", "other", "test"},
             3,
             "NAME_NOT_FOUND",
             "IZvChipSrvTovra/other is not registered in"},
            {"no such service",
             {"-s", "x.IOther/default", "test"},
             3,
             "NAME_NOT_FOUND",
             "x.IOther/default is not registered"},
            {"transaction error",
             {"-s", "test.IFaulty/x", "tovraTest"},
             4,
             "UNKNOWN_TRANSACTION",
             "tovraTest: the transaction failed with UNKNOWN_TRANSACTION"},
            {"unreadable reply",
             {"-s", "test.IFaulty/x", "test"},
             4,
             "NOT_ENOUGH_DATA",
             "status header is bad"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran text = zvcall(c.args);
        EXPECT_EQ(text.exit, c.exit) << text.err;
        EXPECT_EQ(text.out, "");
        EXPECT_THAT(text.err, HasSubstr(c.message));
        EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;

        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        const Ran asJson = zvcall(args);
        EXPECT_EQ(asJson.exit, c.exit);
        EXPECT_EQ(asJson.err, "");
        const json got = asJson.parsed();
        ASSERT_TRUE(got.is_object()) << asJson.out;
        EXPECT_EQ(got["status"], c.status);
        EXPECT_EQ(got["exit"], c.exit);
        EXPECT_THAT(got["message"].get<std::string>(), HasSubstr(c.message));
        EXPECT_TRUE(got.contains("kind") && got.contains("code"));
    }
}

TEST_F(ZvcallTest, APeerThatNeverGreetsIsNamedAsSuchNotAsUnregistered) {
    // A socket where a service's would be, whose owner never accepts nor greets.
    const std::string path = mDir + "/x.INoGreet@default.sock";
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    const zvtest::UniqueFd listener = zvtest::listenAt(path, SOCK_SEQPACKET);
    ASSERT_TRUE(listener.valid());

    const Ran text = zvcall({"-s", "x.INoGreet/default", "test"});
    EXPECT_EQ(text.exit, 3);
    EXPECT_THAT(text.err, HasSubstr("x.INoGreet/default in " + mDir + " did not greet"));
    const json got = zvcall({"--json", "-s", "x.INoGreet/default", "test"}).parsed();
    EXPECT_EQ(got["exit"], 3);
    EXPECT_EQ(got["kind"], "lookup");
    EXPECT_NE(got["status"], "NAME_NOT_FOUND");
}

TEST_F(ZvcallTest, AnUnusableServiceDirectoryIsExitFiveWithTheReason) {
    ASSERT_EQ(::chmod(mDir.c_str(), 0777), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"test"}, std::vector<std::string>{"list"}}) {
        const Ran run = zvcall(args);
        EXPECT_EQ(run.exit, 5) << run.err;
        EXPECT_THAT(run.err, HasSubstr("the service directory " + mDir + " cannot be used"));
        const Ran asJson = zvcall({"--json", args[0]});
        EXPECT_EQ(asJson.parsed()["kind"], "directory");
    }
    ::chmod(mDir.c_str(), 0700);
}

TEST_F(ZvcallTest, HelpExitsZeroAndNamesEveryArgumentAndField) {
    const Ran top = zvcall({"--help"});
    EXPECT_EQ(top.exit, 0);
    for (const char* text :
         {"getTovraTestResult", "tovraTest", "tovraTestAsyn", "sendBTStatus", "stopTovraTest",
          "test", "setCommReq", "getCommReq", "tovraMsgExchange", "btStatus:bool", "selector:int32",
          "request:MsgPayload", "intValue1    int32", "intArray     int32[]",
          "stringValue  String16", "stringArray  String16[]", "byteArray    byte[]",
          "3  no such service", "5  the service directory"}) {
        EXPECT_THAT(top.out, HasSubstr(text));
    }
    const Ran method = zvcall({"tovraMsgExchange", "--help"});
    EXPECT_EQ(method.exit, 0);
    EXPECT_THAT(method.out, HasSubstr("request: MsgPayload, a JSON object or FIELD=VALUE words"));
    EXPECT_THAT(method.out, HasSubstr("byteArray    byte[]      JSON [1,255]"));
    EXPECT_THAT(method.out, HasSubstr("Result: response, MsgPayload"));
}

TEST_F(ZvcallTest, ListNamesTheLiveServicesWithTheirPids) {
    startService(REFERENCE_SERVICE_PATH);
    const Ran text = zvcall({"list"});
    EXPECT_EQ(text.exit, 0);
    EXPECT_THAT(text.out, HasSubstr(kServiceName));
    const json got = zvcall({"--json", "list"}).parsed();
    EXPECT_EQ(got["result"]["directory"], mDir);
    ASSERT_EQ(got["result"]["services"].size(), 1u);
    EXPECT_EQ(got["result"]["services"][0]["name"], kServiceName);
    EXPECT_EQ(got["result"]["services"][0]["reachable"], true);
    EXPECT_EQ(got["result"]["services"][0]["pid"], mService->pid());
    EXPECT_THAT(text.out, HasSubstr("pid " + std::to_string(mService->pid())));
}

TEST_F(ZvcallTest, TheTimeoutBoundsACommandAgainstAStoppedService) {
    startService(REFERENCE_SERVICE_PATH);
    ASSERT_EQ(::kill(mService->pid(), SIGSTOP), 0);
    const Ran text = zvcall({"--timeout", "0.5", "tovraTest"});
    EXPECT_THAT(text.exit, ::testing::AnyOf(3, 4)) << text.err;
    EXPECT_THAT(text.err, ::testing::ContainsRegex("timed out after 0.5 s|within 0.5 s"));
    const Ran asJson = zvcall({"--json", "--timeout", "0.5", "tovraTest"});
    EXPECT_THAT(asJson.exit, ::testing::AnyOf(3, 4));
    EXPECT_EQ(asJson.parsed()["status"], "TIMED_OUT");
    EXPECT_EQ(asJson.parsed()["kind"], "timeout");
}

// ---- Decoding ----

std::string hexOf(const android::Parcel& p) {
    return zvtest::toHex(p);
}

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

struct DecodeCase {
    const char* what;
    std::vector<std::string> args;
    int exit;
    std::vector<std::pair<size_t, std::string>> rows;  // offset and field of some rows
    std::string error;                                 // the failure's text, if any
};

TEST_F(ZvcallTest, DecodeAnnotatesHandMadeBytesAndNamesWhereTheyFail) {
    android::Parcel request;
    request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    request.writeParcelable(samplePayload());
    const std::string good = hexOf(request);
    // Cut inside the count of intArray, which starts at 140 (after the 124-byte token, the
    // parcelable marker, the body length and the two int32 fields).
    const std::string truncated = zvtest::toHex(request.data(), 140 + 2);

    android::Parcel wrongToken;
    wrongToken.writeInterfaceToken(android::String16("vendor.zavex.hardware.IOther"));
    wrongToken.writeInt32(0);

    android::Parcel extra;
    extra.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    extra.writeInt32(0);
    extra.writeInt32(99);

    android::Parcel reply;
    reply.writeInt32(0);
    reply.writeParcelable(samplePayload());

    android::Parcel error;
    (void)android::binder::Status::fromServiceSpecificError(2, "no").writeToParcel(&error);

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
            {"empty reply", {"reply", "test", ""}, 2, {}, "NOT_ENOUGH_DATA at offset 0"},
            {"not hex", {"request", "test", "zz"}, 2, {}, "'zz' is not hex"},
            {"unknown method", {"request", "nope", "00"}, 2, {}, "unknown method 'nope'"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--json", "decode"});
        const Ran run = zvcall(args);
        EXPECT_EQ(run.exit, c.exit) << run.out;
        const json got = run.parsed();
        ASSERT_TRUE(got.is_object()) << run.out;
        const json rows = got.contains("result") ? got["result"]["rows"] : json::array();
        for (const auto& [offset, field] : c.rows) {
            bool found = false;
            for (const json& row : rows)
                found = found || (row["offset"] == offset && row["field"] == field);
            EXPECT_TRUE(found) << field << " at " << offset << " in " << rows.dump();
        }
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
            EXPECT_THAT(text.out, HasSubstr(c.rows.back().second));
        }
    }

    // The decoded values of the good request.
    const json rows = zvcall({"--json", "decode", "request", "tovraMsgExchange", good})
                              .parsed()["result"]["rows"];
    json values = json::object();
    for (const json& row : rows)
        values[row["field"].get<std::string>()] = row["value"];
    EXPECT_EQ(values["token.descriptor"], "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra");
    EXPECT_EQ(values["request.intValue2"], -6);
    EXPECT_EQ(values["request.stringArray"], json::parse(R"(["x"])"));
    EXPECT_EQ(values["request.byteArray"], json::parse("[1,2,3]"));

    // @FILE holds the same hex.
    const std::string file = mDir + "/request.hex";
    std::ofstream(file) << good << "\n";
    EXPECT_EQ(zvcall({"decode", "request", "tovraMsgExchange", "@" + file}).exit, 0);
}

}  // namespace
