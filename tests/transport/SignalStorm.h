// A storm of signals, for tests of deadlines: while it lives (or for `length`, when given), a
// thread sends SIGUSR1 every `period` to one thread or to every other thread of the process. The
// handler does nothing and is installed without SA_RESTART, so that each blocking call that a
// signal reaches fails with EINTR, as in a process that handles a frequent timer signal.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace transport_test {

class SignalStorm {
  public:
    // Signals `target` only, for `length` at most: a wait that signals stretch without end
    // then ends when the storm does, as a failure that says how long it took.
    SignalStorm(pthread_t target, std::chrono::milliseconds period,
                std::chrono::milliseconds length)
        : mTarget(target),
          mOne(true),
          mPeriod(period),
          mEnd(std::chrono::steady_clock::now() + length) {
        start();
    }
    // Signals every thread of the process but the storm's own.
    explicit SignalStorm(std::chrono::milliseconds period) : mPeriod(period) { start(); }
    ~SignalStorm() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStopping = true;
        }
        mStop.notify_all();
        mThread.join();
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals handled so far, in the whole process.
    static int delivered() { return sHandled.load(); }

  private:
    static void onSignal(int) { sHandled.fetch_add(1, std::memory_order_relaxed); }

    void start() {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
        ::sigaction(SIGUSR1, &action, nullptr);
        mThread = std::thread([this] { run(); });
    }

    void run() {
        const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        std::unique_lock<std::mutex> lock(mLock);
        while (!mStop.wait_for(lock, mPeriod, [&] { return mStopping; }) &&
               std::chrono::steady_clock::now() < mEnd) {
            if (mOne) {
                ::pthread_kill(mTarget, SIGUSR1);
                continue;
            }
            DIR* tasks = ::opendir("/proc/self/task");
            if (!tasks) continue;
            while (const dirent* entry = ::readdir(tasks)) {
                const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
                if (tid > 0 && tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
            }
            ::closedir(tasks);
        }
    }

    const pthread_t mTarget{};
    const bool mOne = false;
    const std::chrono::milliseconds mPeriod;
    const std::chrono::steady_clock::time_point mEnd = std::chrono::steady_clock::time_point::max();
    std::mutex mLock;
    std::condition_variable mStop;
    bool mStopping = false;
    std::thread mThread;
    static inline std::atomic<int> sHandled{0};
};

}  // namespace transport_test
