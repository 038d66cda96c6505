// A traced run of the reference service and client: each process's BINDER_TRACE_FILE is one JSON
// document with its side of the call, and trace-merge joins them into one that shows both, each
// call's client section linked by a flow to its service section, also when the service was
// killed before it could close its file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Descriptors.h"
#include "Reap.h"
#include "TempDir.h"
#include "TraceMerge.h"

extern char** environ;

namespace {

using nlohmann::json;

const std::string kName = "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/traced";
const std::string kSection = "AIDL::cpp::IZvChipSrvTovra::test::";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program run with extra environment variables, its stdout (or its stderr) on a pipe.
class Program {
  public:
    enum class Pipe { kStdout, kStderr };
    Program(std::vector<std::string> argv, const std::vector<std::string>& env,
            Pipe pipe = Pipe::kStdout) {
        std::vector<std::string> environment = env;
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        std::vector<char*> args, envp;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1],
                                         pipe == Pipe::kStdout ? STDOUT_FILENO : STDERR_FILENO);
        if (posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        mOut = binderhost::UniqueFd(out[0]);
    }
    ~Program() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    bool started() const { return mPid > 0 && mOut.valid(); }
    // The next line of its output; empty at its end, or when none comes within 30 s.
    std::string line() { return mOut.valid() ? zvtest::readLine(mOut.get(), &mBuffered) : ""; }
    // Sends `signal` (0: none) and returns the exit status, or 128 + the signal that ended it (a
    // program still running a minute later is killed).
    int stop(int signal) {
        if (signal) kill(mPid, signal);
        const int status = zvtest::reapWithin(mPid, std::chrono::seconds(60));
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return mPid; }

  private:
    pid_t mPid = -1;
    binderhost::UniqueFd mOut;
    std::string mBuffered;
};

// The one section named `name` in `events`: its begin and end timestamps, on one thread.
struct Section {
    int pid = 0;
    double begin = 0;
    double end = 0;
};

::testing::AssertionResult findSection(const json& events, const std::string& name,
                                       Section* found) {
    int count = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const json& e = events[i];
        if (e["ph"] != "B" || e.value("name", "") != name) continue;
        ++count;
        found->pid = e["pid"];
        found->begin = e["ts"];
        // Its end: the next end on the same thread with no other begin between them.
        int depth = 0;
        for (size_t j = i + 1; j < events.size(); ++j) {
            const json& f = events[j];
            if (f["pid"] != e["pid"] || f["tid"] != e["tid"]) continue;
            if (f["ph"] == "B") ++depth;
            if (f["ph"] == "E" && depth-- == 0) {
                found->end = f["ts"];
                break;
            }
        }
        if (found->end < found->begin) {
            return ::testing::AssertionFailure() << name << " has no end";
        }
    }
    if (count != 1) return ::testing::AssertionFailure() << count << " sections named " << name;
    return ::testing::AssertionSuccess();
}

// The name that the process_name metadata event gives process `pid`.
std::string processName(const json& events, int pid) {
    for (const json& e : events) {
        if (e["ph"] == "M" && e["name"] == "process_name" && e["pid"] == pid) {
            return e["args"]["name"];
        }
    }
    return "";
}

// Every client section of a method is linked by a flow to the service's section of the same
// transaction: a flow start inside the client's section, its end (same id) on a thread of
// another process, where the transport's "binder transaction" section begins next and holds the
// method's cppServer section. Both sections carry the transaction's code and status.
::testing::AssertionResult flowsLinkEachCallToItsServiceSide(const json& events) {
    const std::string kClient = "::cppClient", kServer = "::cppServer";
    size_t linked = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const json& begin = events[i];
        const std::string name = begin.value("name", "");
        if (begin["ph"] != "B" || name.size() < kClient.size() ||
            name.compare(name.size() - kClient.size(), kClient.size(), kClient) != 0) {
            continue;
        }
        const std::string method = name.substr(0, name.size() - kClient.size());
        const auto sameThread = [](const json& a, const json& b) {
            return a["pid"] == b["pid"] && a["tid"] == b["tid"];
        };
        // The flow's start: the first event on this thread after the begin, before any other
        // section begins there.
        std::string id;
        json clientArgs;
        for (size_t j = i + 1, depth = 0; j < events.size(); ++j) {
            const json& e = events[j];
            if (!sameThread(e, begin)) continue;
            if (e["ph"] == "s" && depth == 0 && id.empty()) id = e["id"];
            if (e["ph"] == "B") ++depth;
            if (e["ph"] == "E" && depth-- == 0) {
                clientArgs = e.value("args", json::object());
                break;
            }
        }
        if (id.empty()) return ::testing::AssertionFailure() << name << " starts no flow";
        if (clientArgs.value("status", "") != "OK" || !clientArgs.contains("code")) {
            return ::testing::AssertionFailure()
                   << name << " lacks its code and status: " << clientArgs.dump();
        }
        // Its end, and the sections that begin after it on the service's thread.
        size_t end = 0;
        for (size_t j = 0; j < events.size() && end == 0; ++j) {
            if (events[j]["ph"] == "f" && events[j].value("id", "") == id) end = j;
        }
        if (end == 0 || events[end]["pid"] == begin["pid"]) {
            return ::testing::AssertionFailure() << name << ": flow " << id << " ends nowhere else";
        }
        std::vector<const json*> next;
        for (size_t j = end + 1; j < events.size() && next.size() < 2; ++j) {
            if (sameThread(events[j], events[end]) && events[j]["ph"] == "B") {
                next.push_back(&events[j]);
            }
        }
        if (next.size() < 2 || (*next[0])["name"] != "binder transaction" ||
            (*next[1])["name"] != method + kServer) {
            return ::testing::AssertionFailure()
                   << name << ": flow " << id
                   << " does not end at the service's transaction section holding " << method
                   << kServer;
        }
        ++linked;
    }
    if (linked == 0) return ::testing::AssertionFailure() << "no client section";
    return ::testing::AssertionSuccess() << linked << " calls linked";
}

class TracedRun : public ::testing::Test {
  protected:
    void SetUp() override {
        mDir = zvtest::makeTempDir("traced-run");
        ASSERT_FALSE(mDir.empty());
        mServiceDir = "BINDER_SERVICE_DIR=" + mDir + "/services";
    }
    void TearDown() override { std::system(("rm -rf '" + mDir + "'").c_str()); }

    // Starts the service tracing into `traceFile`, waits until it serves, runs the client (which
    // calls every method once) tracing into `clientTrace`, and returns the still running service.
    std::unique_ptr<Program> serveOneCall(const std::string& traceFile,
                                          const std::string& clientTrace) {
        auto service = std::make_unique<Program>(
                std::vector<std::string>{ZV_SERVICE, "--instance", kName},
                std::vector<std::string>{mServiceDir, "BINDER_TRACE_FILE=" + traceFile});
        EXPECT_TRUE(service->started());
        EXPECT_THAT(service->line(), ::testing::HasSubstr("serving " + kName));
        Program client({ZV_CLIENT, "--instance", kName},
                       {mServiceDir, "BINDER_TRACE_FILE=" + clientTrace});
        std::string last;
        for (std::string line; !(line = client.line()).empty();)
            last = line;
        EXPECT_EQ(last, "all calls behaved\n");
        EXPECT_EQ(client.stop(0), 0);
        return service;
    }

    std::string mDir;
    std::string mServiceDir;
};

TEST_F(TracedRun, EachProcessWritesOneJsonDocumentAndTheMergeShowsBothSidesOfTheCall) {
    const std::string serviceTrace = mDir + "/service.json";
    const std::string clientTrace = mDir + "/client.json";
    std::unique_ptr<Program> service = serveOneCall(serviceTrace, clientTrace);
    const int servicePid = service->pid();
    ASSERT_EQ(service->stop(SIGTERM), 0);

    // A strict parser takes each file of a process that exited normally.
    const json client = json::parse(readFile(clientTrace));
    const json served = json::parse(readFile(serviceTrace));
    ASSERT_TRUE(client.is_array());
    ASSERT_TRUE(served.is_array());
    Section clientSide, serviceSide;
    ASSERT_TRUE(findSection(client, kSection + "cppClient", &clientSide));
    ASSERT_TRUE(findSection(served, kSection + "cppServer", &serviceSide));
    EXPECT_EQ(serviceSide.pid, servicePid);
    EXPECT_NE(clientSide.pid, serviceSide.pid);
    EXPECT_EQ(processName(client, clientSide.pid), "zvchipsrvtovra-client");
    EXPECT_EQ(processName(served, servicePid), "zvchipsrvtovra-service");

    const std::string merged = mDir + "/merged.json";
    ASSERT_EQ(zvcall::runTraceMerge(merged, {clientTrace, serviceTrace}), 0);
    // The calls' arguments are in it: only its owner may read it, as the traces it merges.
    struct stat made {};
    ASSERT_EQ(::stat(merged.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    for (const std::string& entry : zvtest::entriesOf(mDir))
        EXPECT_EQ(entry.rfind("merged.json.", 0), std::string::npos) << "left behind: " << entry;
    const json document = json::parse(readFile(merged));
    ASSERT_TRUE(document.is_object());
    const json& events = document.at("traceEvents");
    EXPECT_EQ(events.size(), client.size() + served.size());
    Section mergedClient, mergedService;
    ASSERT_TRUE(findSection(events, kSection + "cppClient", &mergedClient));
    ASSERT_TRUE(findSection(events, kSection + "cppServer", &mergedService));
    EXPECT_EQ(processName(events, servicePid), processName(served, servicePid));
    EXPECT_EQ(processName(events, clientSide.pid), "zvchipsrvtovra-client");
    // One clock for both processes: the service's side lies within the client's.
    EXPECT_LE(mergedClient.begin, mergedService.begin);
    EXPECT_LE(mergedService.end, mergedClient.end);
    EXPECT_TRUE(flowsLinkEachCallToItsServiceSide(events));
}

TEST_F(TracedRun, AKilledServiceLeavesAFileThatTheMergeAccepts) {
    const std::string serviceTrace = mDir + "/killed-service.json";
    const std::string clientTrace = mDir + "/client.json";
    std::unique_ptr<Program> service = serveOneCall(serviceTrace, clientTrace);
    ASSERT_EQ(service->stop(SIGKILL), 128 + SIGKILL);

    const std::string text = readFile(serviceTrace);
    EXPECT_FALSE(json::accept(text)) << "a killed process cannot have closed its array";
    const std::string merged = mDir + "/merged.json";
    ASSERT_EQ(zvcall::runTraceMerge(merged, {clientTrace, serviceTrace}), 0);
    const json events = json::parse(readFile(merged)).at("traceEvents");
    Section clientSide, serviceSide;
    EXPECT_TRUE(findSection(events, kSection + "cppClient", &clientSide));
    EXPECT_TRUE(findSection(events, kSection + "cppServer", &serviceSide));
}

TEST_F(TracedRun, ASecondProcessOnTheSameFileIsToldOnceAndRunsUntraced) {
    const std::string shared = mDir + "/shared.json";
    auto service = std::make_unique<Program>(
            std::vector<std::string>{ZV_SERVICE, "--instance", kName},
            std::vector<std::string>{mServiceDir, "BINDER_TRACE_FILE=" + shared});
    ASSERT_THAT(service->line(), ::testing::HasSubstr("serving " + kName));
    Program client({ZV_CLIENT, "--instance", kName}, {mServiceDir, "BINDER_TRACE_FILE=" + shared},
                   Program::Pipe::kStderr);
    std::vector<std::string> complaints;
    for (std::string line; !(line = client.line()).empty();)
        complaints.push_back(line);
    EXPECT_EQ(client.stop(0), 0);
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_THAT(complaints[0], ::testing::HasSubstr(shared));
    EXPECT_THAT(complaints[0], ::testing::HasSubstr("another process is writing it"));
    ASSERT_EQ(service->stop(SIGTERM), 0);

    // The file is the service's alone, whole, with its side of the client's calls.
    const json events = json::parse(readFile(shared));
    Section serviceSide;
    EXPECT_TRUE(findSection(events, kSection + "cppServer", &serviceSide));
    for (const json& e : events)
        EXPECT_EQ(e["pid"], serviceSide.pid);
}

TEST_F(TracedRun, MergeRefusesWhatIsNotATraceAndKeepsTheOutputAsItWas) {
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(mDir + "/" + name) << text;
        return mDir + "/" + name;
    };
    const std::string good = write("good.json", "[{\"ph\":\"B\",\"pid\":1,\"tid\":1,\"ts\":1}]");
    const std::string out = write("out.json", "kept");
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
    };
    const Case cases[] = {
            {"no input", {}},
            {"a missing file", {good, mDir + "/missing.json"}},
            {"an empty file", {write("empty.json", "")}},
            {"not JSON", {write("text.json", "hello")}},
            {"JSON that is no trace", {write("object.json", "{\"a\":1}")}},
            {"an event without a phase", {write("nophase.json", "[{\"name\":\"x\"}]")}},
            {"an array cut inside its first event", {write("cut.json", "[{\"ph\":\"B\",\"na")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zvcall::runTraceMerge(out, c.inputs), 2);
        EXPECT_EQ(readFile(out), "kept");
    }
    // Accepted: an object with traceEvents, an unclosed array with a trailing comma, and one
    // whose last event was cut short.
    const std::string object = write(
            "object-form.json", "{\"traceEvents\":[{\"ph\":\"E\",\"pid\":1,\"tid\":1,\"ts\":2}]}");
    const std::string comma =
            write("comma.json", "[\n{\"ph\":\"B\",\"pid\":2,\"tid\":2,\"ts\":3},");
    const std::string torn = write(
            "torn.json", "[\n{\"ph\":\"B\",\"pid\":3,\"tid\":3,\"ts\":0},\n{\"ph\":\"E\",\"pi");
    ASSERT_EQ(zvcall::runTraceMerge(out, {good, object, comma, torn}), 0);
    const json events = json::parse(readFile(out)).at("traceEvents");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["pid"], 3);  // in time order
    EXPECT_EQ(events[3]["pid"], 2);
}

}  // namespace
