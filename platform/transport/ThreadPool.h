// The binder threads of this process: a queue of transactions to serve, the threads the pool
// starts itself (at most the maximum; more only while work waits and none of them is free), and
// the threads that joined it.
//
// Work is served in arrival order. The service's I/O thread queues at most one transaction per
// connection at a time, so arrival order is also fair between clients.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <utils/Errors.h>

namespace binderhost {

class ThreadPool {
  public:
    using Work = std::function<void()>;

    // Default most threads the pool starts by itself, as on a device.
    static constexpr size_t kDefaultMaxThreads = 15;

    static ThreadPool& instance();

    void setMaxThreads(size_t count);
    size_t maxThreads() const;
    // Starts the first pooled thread; later calls do nothing until stop().
    void start();
    // Serves on the calling thread until stop().
    void join();
    void submit(Work work);
    // Stops every thread: work being served finishes, queued work is dropped, join() returns.
    // Waits for all that, except for the calling thread when it is one of the pool's. The pool
    // can be started again afterwards.
    void stop();

    static bool onPoolThread();

    // Across fork() (TransportLifetime.cpp): prepare takes the lock, parent gives it back, child
    // forgets the threads it does not have and the queued work, and gives it back.
    void forkPrepare();
    void forkParent();
    void forkChild();

  private:
    ThreadPool() = default;
    ~ThreadPool();
    void serve(std::unique_lock<std::mutex>& lock);
    void spawnLocked();

    mutable std::mutex mLock;
    std::condition_variable mWorkReady;
    std::condition_variable mThreadLeft;
    std::deque<Work> mQueue;
    std::vector<std::thread> mThreads;
    size_t mMaxThreads = kDefaultMaxThreads;
    size_t mWaiting = 0;  // threads waiting for work
    size_t mJoined = 0;   // threads inside join()
    size_t mSpawnedRunning = 0;
    bool mStarted = false;
    bool mStopping = false;
};

}  // namespace binderhost
