// Recording and replay end to end: zvcall's calls recorded through BINDER_RECORD_FILE, the
// record decoded, and replayed against a fresh copy of the service and against a changed one.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    const std::vector<std::vector<std::string>> calls = {
            {"tovraTest"},
            {"setCommReq", "intValue1=4", "byteArray=0102"},
            {"getCommReq", "0"},
            {"getCommReq", "1"},
            {"tovraMsgExchange", R"({"intValue1":1,"intValue2":2,"stringArray":["a","b"]})"},
    };
    std::vector<std::string> outputs;
    for (const std::vector<std::string>& call : calls) {
        const Ran run = zvcall(call, env);
        ASSERT_THAT(run.exit, ::testing::AnyOf(0, 1)) << run.err;
        outputs.push_back(run.out);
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
    EXPECT_THAT(same.out, HasSubstr("replayed 5 sent transactions: 0 differ"));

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

    // A stopped service: each replayed transaction is bounded.
    ASSERT_EQ(::kill(mService->pid(), SIGSTOP), 0);
    const Ran stopped = zvcall({"--json", "--timeout", "0.5", "replay", record});
    EXPECT_THAT(stopped.exit, ::testing::AnyOf(3, 4));
    EXPECT_EQ(stopped.parsed()["status"], "TIMED_OUT");

    // A record file that is not one.
    const std::string bad = mDir + "/bad.jsonl";
    std::ofstream(bad) << "{\"time\":1}\n";
    const Ran refused = zvcall({"replay", bad});
    EXPECT_EQ(refused.exit, 2);
    EXPECT_THAT(refused.err, HasSubstr(bad + ":1: not a transaction record"));
}

}  // namespace
