// The fixture of the zvcall tests: a private service directory, service processes started,
// stopped and killed by the test, and zvcall run to its end (or watched while it runs) with its
// output collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "TempDir.h"

extern char** environ;

namespace zvcall_test {

using json = nlohmann::ordered_json;

// Generous: every wait ends as soon as its event happens; the deadline only turns a hang into
// a failure.
inline constexpr int kDeadlineMs = 60000;
inline const std::string kServiceName =
        "vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/default";

// What a finished program printed and how it exited.
struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
    json parsed() const { return json::parse(out, nullptr, false); }
};

inline std::vector<char*> argvOf(std::vector<std::string>* args) {
    std::vector<char*> argv;
    for (std::string& a : *args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// A program started with `env` added to this process's environment and `input` as its standard
// input (none: /dev/null); its stdout and stderr are collected while the test waits for it.
// Killed at the end if it still runs.
class Program {
  public:
    Program(const std::string& program, std::vector<std::string> args,
            const std::vector<std::string>& env = {}, const std::string* input = nullptr) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        // The input goes through a file, so that any amount of it is there without a writer.
        std::string inputPath = "/dev/null";
        if (input) {
            mInputDir = zvtest::makeTempDir("zvcall-input");
            inputPath = mInputDir + "/stdin";
            FILE* f = std::fopen(inputPath.c_str(), "wb");
            if (f) {
                std::fwrite(input->data(), 1, input->size(), f);
                std::fclose(f);
            }
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> envStrings(env);
        for (char** e = environ; *e; ++e)
            envStrings.emplace_back(*e);
        args.insert(args.begin(), program);
        std::vector<char*> argv = argvOf(&args);
        std::vector<char*> envp = argvOf(&envStrings);
        if (::posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        mFds[0] = {out[0], POLLIN, 0};
        mFds[1] = {err[0], POLLIN, 0};
    }
    ~Program() {
        if (mPid > 0 && !mEnded) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        for (const pollfd& p : mFds) {
            if (p.fd >= 0) ::close(p.fd);
        }
        zvtest::removeTree(mInputDir);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Collects output for up to `ms`; true once the program has ended (then ran() holds all).
    bool waitFor(int ms) {
        if (mPid <= 0) return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string* sinks[2] = {&mRan.out, &mRan.err};
        while (mOpen > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(mFds, 2, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            for (int i = 0; i < 2; ++i) {
                if (mFds[i].fd < 0 || !(mFds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[65536];
                const ssize_t n = ::read(mFds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    ::close(mFds[i].fd);
                    mFds[i].fd = -1;
                    --mOpen;
                }
            }
        }
        // Both pipes closed: the program has exited, or is about to.
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mEnded = true;
        mRan.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    const Ran& ran() const { return mRan; }
    pid_t pid() const { return mPid; }

  private:
    pid_t mPid = -1;
    pollfd mFds[2] = {{-1, 0, 0}, {-1, 0, 0}};
    int mOpen = 2;
    bool mEnded = false;
    Ran mRan;
    std::string mInputDir;
};

// Runs a program to its end (killed at the deadline, which the test then reports).
inline Ran runProgram(const std::string& program, std::vector<std::string> args,
                      const std::vector<std::string>& env = {},
                      const std::string* input = nullptr) {
    Program p(program, std::move(args), env, input);
    EXPECT_TRUE(p.waitFor(kDeadlineMs))
            << program << " did not end within " << kDeadlineMs << " ms";
    return p.ran();
}

// A service process with `env` added to this process's environment, killed at the end.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::string& program, std::vector<std::string> args = {},
                            const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), program);
        std::vector<char*> argv = argvOf(&args);
        std::vector<std::string> envStrings(env);
        for (char** e = environ; *e; ++e)
            envStrings.emplace_back(*e);
        std::vector<char*> envp = argvOf(&envStrings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServiceProcess() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGCONT);
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    pid_t pid() const { return mPid; }

    // Stops the process and returns once all its threads have stopped. kill() alone returns
    // before that: the stop reaches one thread first, which stops the others when it next
    // runs, and until then the rest go on serving.
    bool stop() {
        if (::kill(mPid, SIGSTOP) != 0) return false;
        auto stopped = std::async(std::launch::async, [pid = mPid] {
            siginfo_t info{};
            // Also back should it die instead; its exit stays there for the destructor to reap.
            return ::waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
                   info.si_code == CLD_STOPPED;
        });
        if (stopped.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
            ::kill(mPid, SIGKILL);  // ends the wait: the test fails
            stopped.wait();
            return false;
        }
        return stopped.get();
    }
    bool resume() { return ::kill(mPid, SIGCONT) == 0; }

  private:
    pid_t mPid = -1;
};

class ZvcallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mDir = zvtest::makeTempDir("zvcall");
        ASSERT_FALSE(mDir.empty());
        ::setenv("BINDER_SERVICE_DIR", mDir.c_str(), 1);
        android::host::setServiceDirectory(mDir);
    }
    void TearDown() override {
        mService.reset();
        android::host::shutdownTransport();
        zvtest::removeTree(mDir);
    }

    // Starts `program` and waits until it has registered the default instance.
    void startService(const std::string& program, std::vector<std::string> args = {},
                      const std::vector<std::string>& env = {}) {
        mService.reset();
        mService = std::make_unique<ServiceProcess>(program, std::move(args), env);
        ASSERT_GT(mService->pid(), 0);
        ASSERT_TRUE(waitRegistered()) << program << " did not register";
    }
    bool waitRegistered() {
        const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (std::chrono::steady_clock::now() < until) {
            // Waits (up to its own bound) for the name to appear in the directory.
            if (android::defaultServiceManager()->getService(
                        android::String16(kServiceName.c_str())))
                return true;
        }
        return false;
    }

    Ran zvcall(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        return runProgram(ZVCALL_PATH, std::move(args), env);
    }
    Ran zvcallWithInput(std::vector<std::string> args, const std::string& input) {
        return runProgram(ZVCALL_PATH, std::move(args), {}, &input);
    }

    std::string mDir;
    std::unique_ptr<ServiceProcess> mService;
};

}  // namespace zvcall_test
