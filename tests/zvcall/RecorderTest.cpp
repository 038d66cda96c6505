// The transaction record writer on its own: off unless asked, one JSON object a line with every
// field, whole lines from concurrent writers in several processes, no partial record when the
// file cannot grow, and an unopenable file reported. Recording is decided once per process, so
// each case runs in child processes of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Reap.h"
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

    // Starts `body` in a child whose BINDER_RECORD_FILE is `file` (unset when null), its stderr
    // appended to a file.
    pid_t startChild(const char* file, const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (file) {
                ::setenv("BINDER_RECORD_FILE", file, 1);
            } else {
                ::unsetenv("BINDER_RECORD_FILE");
            }
            const int err = ::open((mDir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(err, STDERR_FILENO);
            ::_exit(body());
        }
        return pid;
    }
    // The child's exit status, or -1 when it did not exit normally.
    // The child's exit code; -1 when it did not exit by itself within a minute.
    static int exitOf(pid_t pid) {
        if (pid <= 0) return -1;
        const int status = zvtest::reapWithin(pid, std::chrono::minutes(1));
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int inChild(const char* file, const std::function<int()>& body) {
        return exitOf(startChild(file, body));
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

TEST_F(RecorderTest, ConcurrentWritersInSeveralProcessesLeaveWholeLines) {
    constexpr int kProcesses = 2;
    constexpr int kThreads = 4;
    constexpr int kEach = 16;
    // Each record goes out in 64 writes of 512 bytes: without the record lock, the writes of
    // records of other threads and processes would land between them.
    static const std::vector<uint8_t> big(16 * 1024, 0xab);
    const auto writer = [] {
        binderhost::setRecordWriteSizeForTesting(512);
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
    };
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(startChild(mFile.c_str(), writer));
    for (const pid_t child : children)
        ASSERT_EQ(exitOf(child), 0);
    const std::vector<std::string> got = lines(mFile);
    ASSERT_EQ(got.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
    for (const std::string& line : got) {
        const json record = json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << "an interleaved record";
        ASSERT_EQ(record["request"].get<std::string>().size(), 2 * big.size());
    }
}

// A process that holds the record file's lock and never lets go (stopped, stuck) keeps another
// one's calls waiting a bounded time per record only, and its records are still written whole.
TEST_F(RecorderTest, ALockHeldForGoodByAnotherProcessDelaysARecordOnlyBriefly) {
    const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &whole), 0);
    EXPECT_EQ(inChild(mFile.c_str(),
                      [&] {
                          for (int i = 0; i < 3; ++i)
                              binderhost::recordTransaction(sample(RecordDirection::kSent, false));
                          return 0;
                      }),
              0)
            << "the child did not finish its records";
    ::close(fd);
    const std::vector<std::string> got = lines(mFile);
    ASSERT_EQ(got.size(), 3u);
    for (const std::string& line : got)
        EXPECT_TRUE(json::accept(line)) << line;
}

TEST_F(RecorderTest, AFileThatCannotGrowKeepsNoPartOfACutRecord) {
    // Each record is about 4 KiB; the file may grow to 2.5 records, so the third is cut by the
    // size limit (as by a full disk) half-way through its writes.
    static const std::vector<uint8_t> request(2000, 0x5a);
    ASSERT_EQ(inChild(mFile.c_str(),
                      [&] {
                          binderhost::setRecordWriteSizeForTesting(1024);
                          RecordedTransaction t = sample(RecordDirection::kSent, false);
                          t.request = request.data();
                          t.requestSize = request.size();
                          std::string line;
                          ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
                          rlimit limit{};
                          if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
                          const rlim_t hard = limit.rlim_max;
                          limit.rlim_cur = 10 * 1024;
                          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
                          for (int i = 0; i < 4; ++i) {
                              t.code = static_cast<uint32_t>(i);
                              binderhost::recordTransaction(t);
                          }
                          // Room again (the disk freed): the next record is whole and on a line
                          // of its own.
                          limit.rlim_cur = hard;
                          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
                          t.code = 9;
                          binderhost::recordTransaction(t);
                          return 0;
                      }),
              0);
    std::ifstream in(mFile, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    std::vector<int> codes;
    for (const std::string& line : lines(mFile)) {
        const json record = json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << "a partial record: " << line.substr(0, 80);
        codes.push_back(record["code"].get<int>());
    }
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 9}));
    const std::vector<std::string> err = lines(mDir + "/stderr");
    ASSERT_EQ(err.size(), 1u) << "reported once";
    EXPECT_THAT(err[0], ::testing::HasSubstr("could not be written (File too large)"));
}

TEST_F(RecorderTest, AFileThatCannotBeOpenedIsReportedAndNothingIsRecorded) {
    const std::string missing = mDir + "/no/such/dir/record.jsonl";
    EXPECT_EQ(inChild(missing.c_str(), [] { return binderhost::recordingEnabled() ? 1 : 0; }), 0);
    const std::vector<std::string> err = lines(mDir + "/stderr");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_THAT(err[0], ::testing::HasSubstr(missing));
}

}  // namespace
