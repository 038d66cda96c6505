// Shared pieces of the transport tests: a private service directory per test, the service
// process (transport_service) started and stopped by the test, and small call helpers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "Reap.h"
#include "TempDir.h"
#include "TestProtocol.h"
#include "UnixSocket.h"

extern char** environ;

namespace transport_test {

// Generous: every wait in these tests ends as soon as its condition holds; the deadline only
// turns a hang into a failure.
constexpr auto kDeadline = std::chrono::seconds(60);

// A wait that the test cannot walk away from (a call still running in another thread holds
// references into the test): at the deadline the test program reports the failure and ends,
// rather than hang until CTest's timeout.
[[noreturn]] inline void failHung(const char* what) {
    ADD_FAILURE() << what << " did not end within " << kDeadline.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
}

// The result of an asynchronous call, once it has one.
template <typename T>
T resultWithinDeadline(std::future<T>& call, const char* what = "the call") {
    if (call.wait_for(kDeadline) != std::future_status::ready) failHung(what);
    return call.get();
}

// Reaps the child `pid`, killing it at the deadline (see Reap.h).
inline int reap(pid_t pid) {
    return zvtest::reapWithin(pid,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
}

// A fresh directory per test, under $TMPDIR (or /tmp).
class TempDir : public zvtest::TempDir {
  public:
    TempDir() : zvtest::TempDir("bht") {}
};

// A transport_service process: its stdin takes commands, its fd 3 sends notifications.
class ServiceProcess {
  public:
    static std::unique_ptr<ServiceProcess> start(std::vector<std::string> args,
                                                 const char* program = TRANSPORT_SERVICE_PATH) {
        int control[2], notify[2];
        if (::pipe2(control, O_CLOEXEC) != 0) return nullptr;
        if (::pipe2(notify, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, notify[1], 3);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        auto process = std::unique_ptr<ServiceProcess>(new ServiceProcess);
        const int rc =
                ::posix_spawn(&process->mPid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(control[0]);
        ::close(notify[1]);
        process->mControl = control[1];
        process->mNotify = notify[0];
        if (rc != 0) process->mPid = -1;
        return process;
    }

    ~ServiceProcess() {
        kill();
        if (mControl >= 0) ::close(mControl);
        if (mNotify >= 0) ::close(mNotify);
    }

    pid_t pid() const { return mPid; }

    // Reads notifications until `expected` arrives: false on anything else, on the process's
    // end, or at the deadline.
    bool waitFor(char expected) {
        char c;
        return next(&c) && c == expected;
    }
    bool next(char* c) {
        pollfd p{mNotify, POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count();
        if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
        return ::read(mNotify, c, 1) == 1;
    }
    void send(char command) { [[maybe_unused]] ssize_t n = ::write(mControl, &command, 1); }
    // Reads the pid that follows a notification.
    bool nextPid(pid_t* pid) {
        char bytes[sizeof(pid_t)];
        for (char& b : bytes) {
            if (!next(&b)) return false;
        }
        std::memcpy(pid, bytes, sizeof(bytes));
        return true;
    }
    // Waits until every process holding the notification pipe (the process, and any child of
    // it that kept the pipe) has ended: true when it closed before the deadline.
    bool waitForPipeClosed() {
        for (;;) {
            pollfd p{mNotify, POLLIN, 0};
            const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count();
            if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
            char c;
            if (::read(mNotify, &c, 1) <= 0) return true;
        }
    }

    // Stops the process (SIGSTOP) or lets it go on (SIGCONT): true once it has.
    bool suspend() { return signalAndWait(SIGSTOP, WUNTRACED); }
    bool resume() { return signalAndWait(SIGCONT, WCONTINUED); }

    // Kills the process (SIGKILL) and reaps it.
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    // Asks the process to quit, and returns its exit status (-1 if it did not exit normally).
    int stop() {
        send(kCommandQuit);
        return wait();
    }
    // Waits for the process to end by itself, and returns its exit status (-1 also when it was
    // still running at the deadline, and was killed).
    int wait() {
        if (mPid <= 0) return -1;
        const int status = reap(mPid);
        mPid = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    ServiceProcess() = default;
    // waitpid returns once the child has stopped or gone on: no guessing how long that takes.
    bool signalAndWait(int signal, int option) {
        int status = 0;
        return mPid > 0 && ::kill(mPid, signal) == 0 && ::waitpid(mPid, &status, option) == mPid &&
               (option == WUNTRACED ? WIFSTOPPED(status) : WIFCONTINUED(status));
    }

    pid_t mPid = -1;
    int mControl = -1;
    int mNotify = -1;
};

// A thread-safe flag with a wait, for signals from binder and death-watcher threads.
class Latch {
  public:
    void count() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mCount;
        mChanged.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kDeadline, [&] { return mCount >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCount;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mCount = 0;
};

// Echoes, and while holding is on, keeps each call until released.
class HeldEcho : public android::BBinder {
  public:
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mLock);
        mHolding = on;
        mChanged.notify_all();
    }
    Latch entered;

  protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        if (code != kEcho) return BBinder::onTransact(code, data, reply, flags);
        std::unique_lock<std::mutex> lock(mLock);
        if (mHolding) {
            entered.count();
            mChanged.wait_for(lock, kDeadline, [&] { return !mHolding; });
        }
        return reply->setData(data.data(), data.dataSize());
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mHolding = false;
};

struct ServiceStats {
    int64_t transactions = 0, accepted = 0, closed = 0, rejected = 0, acceptRetries = 0,
            reclaimed = 0, acceptFailures = 0, reclaimedOneway = 0, reclaimedStalled = 0,
            reclaimedForDescriptors = 0, watchesRefused = 0, watchesReplaced = 0, watches = 0,
            framesExpired = 0, bufferedBytes = 0, bufferedBytesPeak = 0, bufferWaits = 0,
            bufferRefusals = 0, framesInSharedMemory = 0, sharedRegionsMade = 0,
            sharedMemoryFallbacks = 0;
};

// Every test gets its own service directory and default transport settings, and leaves the
// transport shut down.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(mDir.path().empty());
        // A test writes to pipes and sockets of processes it may just have killed.
        ::signal(SIGPIPE, SIG_IGN);
        android::host::setServiceDirectory(mDir.path());
        android::host::setTransactionSizeLimit(android::host::kDefaultTransactionSizeLimit);
        android::host::setFrameDeadline(android::host::kDefaultFrameDeadline);
        android::host::setMaxConnectionsPerService(android::host::kDefaultMaxConnectionsPerService);
        android::host::setServiceSocketMode(android::host::kDefaultServiceSocketMode);
        android::host::setSharedMemoryThreshold(android::host::kDefaultSharedMemoryThreshold);
    }
    void TearDown() override {
        EXPECT_EQ(android::host::shutdownTransport(), android::OK);
        android::host::setServiceDirectory("");
    }

    // Starts a service process serving `name` and waits until it has registered.
    std::unique_ptr<ServiceProcess> startService(const std::string& name,
                                                 std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dir", mDir.path(), "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        auto process = ServiceProcess::start(args);
        if (!process || process->pid() <= 0 || !process->waitFor(kNotifyReady)) return nullptr;
        return process;
    }
    std::unique_ptr<ServiceProcess> startClient(const std::string& name,
                                                std::vector<std::string> extra) {
        std::vector<std::string> args = {"--dir", mDir.path(), "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        return ServiceProcess::start(args);
    }

    static android::sp<android::IBinder> lookup(const std::string& name) {
        return android::defaultServiceManager()->checkService(android::String16(name.c_str()));
    }

    // The path of a service's socket file.
    std::string socketPath(const std::string& file) const { return mDir.path() + "/" + file; }

    static ServiceStats stats(const android::sp<android::IBinder>& binder) {
        android::Parcel data, reply;
        ServiceStats s;
        EXPECT_EQ(binder->transact(kStats, data, &reply), android::OK);
        for (int64_t* field : {&s.transactions,
                               &s.accepted,
                               &s.closed,
                               &s.rejected,
                               &s.acceptRetries,
                               &s.reclaimed,
                               &s.acceptFailures,
                               &s.reclaimedOneway,
                               &s.reclaimedStalled,
                               &s.reclaimedForDescriptors,
                               &s.watchesRefused,
                               &s.watchesReplaced,
                               &s.watches,
                               &s.framesExpired,
                               &s.bufferedBytes,
                               &s.bufferedBytesPeak,
                               &s.bufferWaits,
                               &s.bufferRefusals,
                               &s.framesInSharedMemory,
                               &s.sharedRegionsMade,
                               &s.sharedMemoryFallbacks}) {
            EXPECT_EQ(reply.readInt64(field), android::OK);
        }
        return s;
    }

    // The service's counters once `holds` is true of them (they change as its threads get to
    // what has arrived), or as they are at the deadline.
    static ServiceStats statsOnce(const android::sp<android::IBinder>& binder,
                                  const std::function<bool(const ServiceStats&)>& holds) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const ServiceStats s = stats(binder);
            if (holds(s) || std::chrono::steady_clock::now() >= deadline) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // One one-way call that the service records `value` for.
    static android::status_t record(const android::sp<android::IBinder>& binder, int32_t value) {
        android::Parcel data;
        data.writeInt32(value);
        return binder->transact(kRecord, data, nullptr, android::IBinder::FLAG_ONEWAY);
    }
    // What the service has recorded, in order, once it has `count` values (it waits a bounded
    // time); empty when the wait failed.
    static std::vector<int32_t> recorded(const android::sp<android::IBinder>& binder,
                                         int32_t count) {
        android::Parcel data, reply;
        data.writeInt32(count);
        std::vector<int32_t> values;
        if (binder->transact(kWaitRecords, data, &reply) != android::OK ||
            reply.readInt32Vector(&values) != android::OK) {
            return {};
        }
        return values;
    }
    // 0, 1, ... count - 1.
    static std::vector<int32_t> sequence(int32_t count) {
        std::vector<int32_t> values(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            values[static_cast<size_t>(i)] = i;
        return values;
    }

    // One echo call: OK only when the reply holds the request's bytes.
    static android::status_t echo(const android::sp<android::IBinder>& binder,
                                  const std::vector<uint8_t>& bytes) {
        android::Parcel data, reply;
        data.setData(bytes.data(), bytes.size());
        const android::status_t st = binder->transact(kEcho, data, &reply);
        if (st != android::OK) return st;
        if (reply.dataSize() != bytes.size() ||
            (bytes.size() && std::memcmp(reply.data(), bytes.data(), bytes.size()) != 0)) {
            return android::BAD_VALUE;
        }
        return android::OK;
    }
    static android::status_t echo(const android::sp<android::IBinder>& binder) {
        return echo(binder, {1, 2, 3, 4, 5, 6, 7, 8});
    }

    TempDir mDir;
};

// A test against a service process of its own (mService), which counts the descriptors it has
// open (kOpenDescriptors): a test that sends it descriptors checks that it closes them all.
class ServiceProcessTest : public TransportTest {
  protected:
    // Starts the service process with `extra` arguments and looks it up: null when it did not
    // start.
    android::sp<android::IBinder> serve(const std::string& name,
                                        std::vector<std::string> extra = {}) {
        mService = startService(name, std::move(extra));
        return mService ? lookup(name) : nullptr;
    }
    static int openInService(const android::sp<android::IBinder>& binder) {
        android::Parcel data, reply;
        EXPECT_EQ(binder->transact(kOpenDescriptors, data, &reply), android::OK);
        return reply.readInt32();
    }
    // Waits until the service has `count` descriptors open and `mapped()` (when given) is 0: it
    // closes a dropped connection's copies on its own threads, a moment after the peer sees the
    // connection end.
    static ::testing::AssertionResult serviceBackTo(const android::sp<android::IBinder>& binder,
                                                    int count,
                                                    const std::function<int()>& mapped = {}) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        int open = openInService(binder), maps = mapped ? mapped() : 0;
        while ((open != count || maps != 0) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            open = openInService(binder);
            maps = mapped ? mapped() : 0;
        }
        if (open == count && maps == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the service has " << open << " descriptors open (" << count << " before)"
               << (mapped ? " and maps " + std::to_string(maps) + " of the peer's regions" : "");
    }

    std::unique_ptr<ServiceProcess> mService;
};

// A raw socket connection to a service, for writing frames by hand: each write is one message.
class RawConnection {
  public:
    explicit RawConnection(const std::string& path)
        : mFd(zvtest::connectTo(path, SOCK_SEQPACKET).release()) {}
    // Takes a connection made otherwise.
    explicit RawConnection(zvtest::UniqueFd fd) : mFd(fd.release()) {}
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }
    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    bool write(const std::vector<uint8_t>& bytes) {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One message with `fds` attached (SCM_RIGHTS; the service gets copies, these stay open).
    bool writeWithDescriptors(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
        return zvtest::sendWithDescriptors(mFd, bytes.data(), bytes.size(), fds.data(),
                                           fds.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads exactly `n` bytes (deadline-bounded); fewer when the service closes first.
    std::vector<uint8_t> read(size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{mFd, POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
            if (::poll(&p, 1, static_cast<int>(ms.count())) != 1) break;
            uint8_t buf[4096];
            const ssize_t got = ::recv(mFd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // The message that has arrived already, at most `max` bytes of it; empty when none has.
    std::vector<uint8_t> readArrived(size_t max) {
        std::vector<uint8_t> out(max);
        const ssize_t got = ::recv(mFd, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    // Reads one whole message of at most `max` bytes (deadline-bounded) and the descriptors that
    // came with it, which go to `fds` (the caller's) or, without, are closed; empty when the
    // service closes first.
    std::vector<uint8_t> readMessage(size_t max, std::vector<int>* fds = nullptr) {
        std::vector<uint8_t> out(max);
        pollfd p{mFd, POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
        if (::poll(&p, 1, static_cast<int>(ms.count())) != 1) return {};
        std::vector<int> came;
        const ssize_t got = zvtest::receiveWithDescriptors(mFd, out.data(), out.size(), &came);
        if (fds) {
            fds->insert(fds->end(), came.begin(), came.end());
        } else {
            for (int fd : came)
                ::close(fd);
        }
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    // True when the service has neither closed the connection nor sent anything on it.
    bool stillOpen() {
        pollfd p{mFd, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    // Waits for the service to close the connection: true when it did.
    bool waitForClose() {
        for (;;) {
            pollfd p{mFd, POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
            if (::poll(&p, 1, static_cast<int>(ms.count())) != 1) return false;
            uint8_t buf[256];
            const ssize_t got = ::recv(mFd, buf, sizeof(buf), 0);
            if (got <= 0) return true;
        }
    }

  private:
    int mFd = -1;
};

}  // namespace transport_test
