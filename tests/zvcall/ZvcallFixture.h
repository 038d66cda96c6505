// The fixture of the zvcall tests: a private service directory, service processes started and
// killed by the test, and zvcall run to its end with its output collected.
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

// Runs a program to its end with `env` added to this process's environment; its stdout and
// stderr are collected.
inline Ran runProgram(const std::string& program, std::vector<std::string> args,
                      const std::vector<std::string>& env = {}) {
    Ran run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> envStrings(env);
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    args.insert(args.begin(), program);
    std::vector<char*> argv = argvOf(&args);
    std::vector<char*> envp = argvOf(&envStrings);
    pid_t pid = -1;
    const int rc =
            ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) return run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, kDeadlineMs) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A service process, killed at the end.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::string& program, std::vector<std::string> args = {}) {
        args.insert(args.begin(), program);
        std::vector<char*> argv = argvOf(&args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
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
    void startService(const std::string& program, std::vector<std::string> args = {}) {
        mService.reset();
        mService = std::make_unique<ServiceProcess>(program, std::move(args));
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

    std::string mDir;
    std::unique_ptr<ServiceProcess> mService;
};

}  // namespace zvcall_test
