// The transaction record writer on its own: off unless asked, one JSON object a line with every
// field, whole lines from concurrent writers, and an unopenable file reported. Recording is
// decided once per process, so each case runs in a child process of its own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Recorder.h"
#include "TempDir.h"

namespace {

using binderhost::RecordDirection;
using binderhost::RecordedTransaction;
using nlohmann::json;

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mDir = zvtest::makeTempDir("zvrec");
        ASSERT_FALSE(mDir.empty());
        mFile = mDir + "/record.jsonl";
    }
    void TearDown() override {
        std::remove(mFile.c_str());
        std::remove((mDir + "/stderr").c_str());
        ::rmdir(mDir.c_str());
    }

    // Runs `body` in a child whose BINDER_RECORD_FILE is `file` (unset when null), its stderr
    // going to a file; returns the child's exit status.
    int inChild(const char* file, const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (file) {
                ::setenv("BINDER_RECORD_FILE", file, 1);
            } else {
                ::unsetenv("BINDER_RECORD_FILE");
            }
            const int err = ::open((mDir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    std::string mDir;
    std::string mFile;
};

const std::string kService = "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/default";
const std::vector<uint8_t> kRequest = {0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff};
const std::vector<uint8_t> kReply = {0x00, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00};

RecordedTransaction sample(RecordDirection direction, bool oneway) {
    RecordedTransaction t;
    t.direction = direction;
    t.serviceName = &kService;
    t.code = 6;
    t.flags = oneway ? 1 : 0;
    t.request = kRequest.data();
    t.requestSize = kRequest.size();
    t.replyStatus = oneway ? android::OK : android::DEAD_OBJECT;
    if (!oneway) {
        t.reply = kReply.data();
        t.replySize = kReply.size();
    }
    return t;
}

TEST_F(RecorderTest, OffUnlessTheProcessAsksAndThenWritesNothing) {
    for (const char* file : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(inChild(file,
                          [&] {
                              if (binderhost::recordingEnabled()) return 1;
                              binderhost::recordTransaction(sample(RecordDirection::kSent, false));
                              return binderhost::recordingEnabled() ? 1 : 0;
                          }),
                  0);
    }
    EXPECT_NE(::access(mFile.c_str(), F_OK), 0) << "a process that did not ask wrote a record";
}

TEST_F(RecorderTest, EachTransactionIsOneJsonLineWithEveryField) {
    {
        std::ofstream existing(mFile);
        existing << "{\"kept\":true}\n";
    }
    ASSERT_EQ(inChild(mFile.c_str(),
                      [&] {
                          if (!binderhost::recordingEnabled()) return 1;
                          binderhost::recordTransaction(sample(RecordDirection::kSent, false));
                          binderhost::recordTransaction(sample(RecordDirection::kServed, true));
                          return 0;
                      }),
              0);
    const std::vector<std::string> got = lines(mFile);
    ASSERT_EQ(got.size(), 3u) << "records are appended after what the file held";
    EXPECT_EQ(got[0], "{\"kept\":true}");

    const json sent = json::parse(got[1]);
    EXPECT_THAT(sent["time"].get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z"));
    EXPECT_GT(sent["pid"].get<int>(), 0);
    EXPECT_EQ(sent["direction"], "sent");
    EXPECT_EQ(sent["service"], kService);
    EXPECT_EQ(sent["code"], 6);
    EXPECT_EQ(sent["flags"], 0);
    EXPECT_EQ(sent["request"], "00000080ffffffff");
    EXPECT_EQ(sent["status"], android::DEAD_OBJECT);
    EXPECT_EQ(sent["statusName"], "DEAD_OBJECT");
    EXPECT_EQ(sent["reply"], "000000002a000000");

    const json served = json::parse(got[2]);
    EXPECT_EQ(served["direction"], "served");
    EXPECT_EQ(served["flags"], 1);
    EXPECT_TRUE(served["reply"].is_null()) << "a one-way call has no reply";
    EXPECT_EQ(served["statusName"], "OK");
}

TEST_F(RecorderTest, ConcurrentWritersLeaveWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    // A large request makes each record far longer than a pipe's atomic write.
    static const std::vector<uint8_t> big(64 * 1024, 0xab);
    ASSERT_EQ(inChild(mFile.c_str(),
                      [&] {
                          std::vector<std::thread> threads;
                          for (int i = 0; i < kThreads; ++i) {
                              threads.emplace_back([] {
                                  RecordedTransaction t = sample(RecordDirection::kSent, false);
                                  t.request = big.data();
                                  t.requestSize = big.size();
                                  for (int n = 0; n < kEach; ++n)
                                      binderhost::recordTransaction(t);
                              });
                          }
                          for (std::thread& t : threads)
                              t.join();
                          return 0;
                      }),
              0);
    const std::vector<std::string> got = lines(mFile);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    for (const std::string& line : got) {
        const json record = json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << "an interleaved record";
        ASSERT_EQ(record["request"].get<std::string>().size(), 2 * big.size());
    }
}

TEST_F(RecorderTest, AFileThatCannotBeOpenedIsReportedAndNothingIsRecorded) {
    const std::string missing = mDir + "/no/such/dir/record.jsonl";
    EXPECT_EQ(inChild(missing.c_str(), [] { return binderhost::recordingEnabled() ? 1 : 0; }), 0);
    const std::vector<std::string> err = lines(mDir + "/stderr");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_THAT(err[0], ::testing::HasSubstr(missing));
}

}  // namespace
