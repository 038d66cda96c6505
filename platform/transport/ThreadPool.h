// The binder threads of this process: the threads the pool starts itself (at most the maximum;
// a new one only when every started one is busy), and the threads that joined it. Each of them
// runs ServiceHost::runWorker, the loop that waits for requests and serves them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <utils/Errors.h>

namespace binderhost {

class ThreadPool {
  public:
    // Default most threads the pool starts by itself, as on a device.
    static constexpr size_t kDefaultMaxThreads = 15;

    static ThreadPool& instance();

    void setMaxThreads(size_t count);
    size_t maxThreads() const;
    // Starts the first pooled thread; later calls do nothing until stop().
    void start();
    // Serves on the calling thread until stop().
    void join();
    // Starts one more pooled thread, if the pool is started and below its maximum.
    void grow();
    // Stops every thread: transactions being served finish, join() returns. Waits for all
    // that, except for the calling thread when it is one of the pool's. The pool can be started
    // again afterwards.
    void stop();

    static bool onPoolThread();

    // Across fork() (TransportLifetime.cpp): prepare takes the lock, parent gives it back, child
    // forgets the threads it does not have, and gives it back.
    void forkPrepare();
    void forkParent();
    void forkChild();

  private:
    ThreadPool() = default;
    ~ThreadPool();
    void spawnLocked();

    // Guards everything below. Never held while the ServiceHost's lock is taken, nor while a
    // thread serves.
    mutable std::mutex mLock;
    std::condition_variable mThreadLeft;
    std::vector<std::thread> mThreads;
    size_t mMaxThreads = kDefaultMaxThreads;
    size_t mJoined = 0;  // threads inside join()
    size_t mSpawnedRunning = 0;
    bool mStarted = false;
    bool mStopping = false;
};

}  // namespace binderhost
