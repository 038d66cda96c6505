// Recording and replay end to end: zvcall's calls recorded through BINDER_RECORD_FILE, the
// record decoded, and replayed against a fresh copy of the service, a changed one, a stopped one
// and a stalled one; which direction of a shared file is replayed; one-way records; and files
// that hold no records or lines that are not records.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

#include "Hex.h"
#include "ZvcallFixture.h"

namespace {

using ::testing::HasSubstr;
using zvcall_test::json;
using zvcall_test::kServiceName;
using zvcall_test::Ran;
using zvcall_test::ZvcallTest;

std::vector<json> readRecordFile(const std::string& path) {
    std::vector<json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        records.push_back(json::parse(line));
    return records;
}

TEST_F(ZvcallTest, RecordedCallsDecodeAndReplayAgainstAnUnchangedServiceButNotAChangedOne) {
    startService(TEST_SERVICE_PATH);
    const std::string record = mDir + "/calls.jsonl";
    const std::vector<std::string> env = {"BINDER_RECORD_FILE=" + record};
    const std::vector<std::pair<std::vector<std::string>, int>> calls = {
            {{"tovraTest"}, 0},
            {{"setCommReq", "intValue1=4", "byteArray=0102"}, 0},
            {{"getCommReq", "0"}, 0},
            {{"getCommReq", "1"}, 1},
            {{"tovraMsgExchange", R"({"intValue1":1,"intValue2":2,"stringArray":["a","b"]})"}, 0},
    };
    for (const auto& [call, exit] : calls) {
        const Ran run = zvcall(call, env);
        ASSERT_EQ(run.exit, exit) << run.err;
    }

    // Only the process that asked recorded: every record is one zvcall call.
    const std::vector<json> records = readRecordFile(record);
    ASSERT_EQ(records.size(), calls.size());
    for (const json& r : records) {
        EXPECT_EQ(r["direction"], "sent");
        EXPECT_EQ(r["service"], kServiceName);
        EXPECT_EQ(r["flags"], 0);
    }
    EXPECT_EQ(records[2]["code"], 8);
    EXPECT_EQ(records[2]["statusName"], "OK");

    // Every recorded transaction decodes, with the method named.
    const Ran decoded = zvcall({"--json", "decode", "@" + record});
    ASSERT_EQ(decoded.exit, 0) << decoded.out;
    const json decodedRecords = decoded.parsed()["result"]["records"];
    ASSERT_EQ(decodedRecords.size(), calls.size());
    EXPECT_EQ(decodedRecords[4]["method"], "tovraMsgExchange");
    EXPECT_EQ(decodedRecords[4]["reply"]["rows"].back()["field"], "response.byteArray");
    EXPECT_THAT(zvcall({"decode", "@" + record}).out, HasSubstr("sent getCommReq (code 8)"));

    // A fresh copy of the same service gives the same replies.
    startService(TEST_SERVICE_PATH);
    const Ran same = zvcall({"replay", record});
    EXPECT_EQ(same.exit, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "replayed 5 sent transactions: 0 differ\n");

    // A changed service does not.
    startService(TEST_SERVICE_PATH, {"--changed"});
    const Ran changed = zvcall({"replay", record});
    EXPECT_EQ(changed.exit, 1);
    EXPECT_THAT(changed.out, HasSubstr("tovraMsgExchange (code 9)"));
    EXPECT_THAT(changed.out, HasSubstr("- 12 response.intValue1 int32 2"));
    EXPECT_THAT(changed.out, HasSubstr("+ 12 response.intValue1 int32 3"));
    EXPECT_THAT(changed.err, HasSubstr("1 of 5 replies differ"));
    // (on a fresh copy again: a replay changes the service's state, as the calls did)
    startService(TEST_SERVICE_PATH, {"--changed"});
    const json asJson = zvcall({"--json", "replay", record}).parsed();
    EXPECT_EQ(asJson["status"], "DIFFERENT");
    ASSERT_EQ(asJson["result"]["differences"].size(), 1u);
    EXPECT_EQ(asJson["result"]["differences"][0]["method"], "tovraMsgExchange");

    // A stopped service: the replay's lookup is bounded.
    ASSERT_TRUE(mService->stop());
    const Ran stopped = zvcall({"--json", "--timeout", "0.5", "replay", record});
    EXPECT_EQ(stopped.exit, 3);
    EXPECT_EQ(stopped.parsed()["status"], "TIMED_OUT");

    // A stalled one: each replayed call is bounded.
    startService(TEST_SERVICE_PATH, {"--stall"});
    const std::string stalling = mDir + "/test.jsonl";
    json testCall = readRecordFile(record)[0];
    testCall["code"] = 6;  // test, which the stalled service never answers
    std::ofstream(stalling) << testCall.dump() << "\n";
    const Ran stalled = zvcall({"--json", "--timeout", "1", "replay", stalling});
    EXPECT_EQ(stalled.exit, 4);
    EXPECT_EQ(stalled.parsed()["status"], "TIMED_OUT");
}

TEST_F(ZvcallTest, ReplaySendsTheClientsRecordsOfASharedFileOrElseTheServices) {
    // The service records what it serves; one zvcall call is recorded on the client side too
    // (into the same file), the other is not.
    const std::string shared = mDir + "/shared.jsonl";
    const std::string served = mDir + "/served.jsonl";
    startService(TEST_SERVICE_PATH, {}, {"BINDER_RECORD_FILE=" + shared});
    ASSERT_EQ(zvcall({"setCommReq", "intValue1=4"}, {"BINDER_RECORD_FILE=" + shared}).exit, 0);
    ASSERT_EQ(zvcall({"setCommReq", "intValue1=9"}).exit, 0);
    startService(TEST_SERVICE_PATH, {}, {"BINDER_RECORD_FILE=" + served});
    ASSERT_EQ(zvcall({"setCommReq", "intValue1=4"}).exit, 0);
    ASSERT_EQ(zvcall({"setCommReq", "intValue1=9"}).exit, 0);

    const auto storedValue = [&] {
        return zvcall({"--json", "getCommReq", "0"}).parsed()["result"]["intValue1"];
    };
    // The shared file: the client's one call, not the two the service served.
    startService(TEST_SERVICE_PATH);
    const Ran clients = zvcall({"replay", shared});
    EXPECT_EQ(clients.exit, 0) << clients.out << clients.err;
    EXPECT_EQ(clients.out, "replayed 1 sent transactions: 0 differ\n");
    EXPECT_EQ(storedValue(), 4);
    // The service's own file: what it served.
    startService(TEST_SERVICE_PATH);
    const Ran services = zvcall({"replay", served});
    EXPECT_EQ(services.exit, 0) << services.out << services.err;
    EXPECT_EQ(services.out, "replayed 2 served transactions: 0 differ\n");
    EXPECT_EQ(storedValue(), 9);
}

// A record of a one-way call of `test` whose request is `size` bytes.
json onewayRecord(size_t size) {
    android::Parcel request;
    request.writeInterfaceToken(
            ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::descriptor);
    request.setDataSize(std::max(size, request.dataSize()));
    return json{{"time", "2026-01-02T03:04:05.678901Z"},
                {"pid", 1},
                {"direction", "sent"},
                {"service", kServiceName},
                {"code", 6},
                {"flags", android::IBinder::FLAG_ONEWAY},
                {"request", zvtest::toHex(request)},
                {"status", 0},
                {"statusName", "OK"},
                {"reply", nullptr}};
}

TEST_F(ZvcallTest, AOneWayRecordIsReplayedByItsStatus) {
    startService(TEST_SERVICE_PATH);
    const std::string sent = mDir + "/oneway.jsonl";
    std::ofstream(sent) << onewayRecord(0).dump() << "\n";
    const Ran ok = zvcall({"replay", sent});
    EXPECT_EQ(ok.exit, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "replayed 1 sent transactions: 0 differ\n");

    // Recorded as sent, but now too large to send: that differs, though no reply is compared.
    const std::string tooLarge = mDir + "/too-large.jsonl";
    std::ofstream(tooLarge) << onewayRecord(android::host::kDefaultTransactionSizeLimit + 4).dump()
                            << "\n";
    const Ran refused = zvcall({"replay", tooLarge});
    EXPECT_EQ(refused.exit, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.out,
                HasSubstr("the outcome differs (status recorded OK, now FAILED_TRANSACTION)"));
}

TEST_F(ZvcallTest, LinesThatAreNotRecordsAreSkippedByNameAndAFileOfNoneIsRefused) {
    startService(TEST_SERVICE_PATH);
    const std::string record = mDir + "/calls.jsonl";
    const std::vector<std::string> env = {"BINDER_RECORD_FILE=" + record};
    ASSERT_EQ(zvcall({"setCommReq", "intValue1=4"}, env).exit, 0);
    ASSERT_EQ(zvcall({"getCommReq", "0"}, env).exit, 0);
    // As a full disk leaves a file: a record cut short, then later records on lines of their own.
    const std::vector<json> records = readRecordFile(record);
    const std::string cut = mDir + "/cut.jsonl";
    {
        std::ofstream out(cut);
        out << records[0].dump() << "\n"
            << records[1].dump().substr(0, 60) << "\n"
            << "{\"time\":1}\n"
            << records[1].dump() << "\n";
    }
    const Ran decoded = zvcall({"--json", "decode", "@" + cut});
    EXPECT_EQ(decoded.exit, 0) << decoded.out;
    EXPECT_EQ(decoded.parsed()["result"]["records"].size(), 2u);
    EXPECT_THAT(decoded.err, HasSubstr("zvcall: warning: skipped " + cut +
                                       ":2: not a transaction record: bad JSON at byte"));
    EXPECT_THAT(decoded.err, HasSubstr(cut + ":3: not a transaction record"));
    EXPECT_EQ(decoded.parsed()["result"]["skipped"].size(), 2u);

    startService(TEST_SERVICE_PATH);
    const Ran replayed = zvcall({"replay", cut});
    EXPECT_EQ(replayed.exit, 0) << replayed.out << replayed.err;
    EXPECT_EQ(replayed.out, "replayed 2 sent transactions: 0 differ\n");
    EXPECT_THAT(replayed.err, HasSubstr(cut + ":2: not a transaction record"));

    // Nothing to replay or decode.
    const std::string empty = mDir + "/empty.jsonl";
    std::ofstream(empty) << "";
    const std::string bad = mDir + "/bad.jsonl";
    std::ofstream(bad) << "{\"time\":1}\n";
    for (const std::string& file : {empty, bad}) {
        for (const char* command : {"replay", "decode"}) {
            SCOPED_TRACE(std::string(command) + " " + file);
            const std::string arg = std::string(command) == "decode" ? "@" + file : file;
            const Ran run = zvcall({command, arg});
            EXPECT_EQ(run.exit, 2);
            EXPECT_THAT(run.err, HasSubstr(file + " holds no transaction records"));
        }
    }
    EXPECT_THAT(zvcall({"replay", bad}).err, HasSubstr("(1 lines skipped)"));
}

}  // namespace
