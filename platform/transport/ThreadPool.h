// The binder threads of a Transport: the threads the pool starts itself (at most the maximum;
// a new one only when every started one is busy), and the threads that joined it. Each of them
// runs ServiceHost::runWorker, the loop that waits for requests and serves them.
//
// The pool's own threads are named binder:<pid>_<n>, n counting from 1 in hex as on a device
// (leading digits of the pid are dropped should the name not fit the kernel's 15 bytes). A
// thread that cannot be started is counted (TransportStats::threadStartFailures) and reported,
// and the pool serves on with the threads it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <utils/Errors.h>

#include "ServiceHost.h"
#include "Settings.h"
#include "ThreadAnnotations.h"

namespace binderhost {

class ThreadPool {
  public:
    ThreadPool(ServiceHost& host, const Settings& settings, Counters& counters, Faults& faults);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts the first pooled thread; later calls do nothing until stop(). The failure to
    // start it, if any.
    android::status_t start() EXCLUDES(mLock);
    // Started, but without any thread serving (its first one could not start): tries again.
    android::status_t startIfEmpty() EXCLUDES(mLock);
    // Serves on the calling thread until stop().
    void join() EXCLUDES(mLock);
    // The same, but returns at once when a stop has begun since stopCount() gave `stops`, so
    // that a thread that is told to stop before it has joined does not then serve on.
    void join(uint64_t stops) EXCLUDES(mLock);
    // How many stops have begun.
    uint64_t stopCount() EXCLUDES(mLock);
    // Starts one more pooled thread, if the pool is started and below its maximum.
    void grow() EXCLUDES(mLock);
    // Stops every thread: transactions being served finish, join() returns. Waits for all
    // that, except for the calling thread when it is one of the pool's. The pool can be started
    // again afterwards.
    void stop() EXCLUDES(mLock);

    static bool onPoolThread();

    // Across fork() (Transport.cpp): the lock is held while the process forks; in the child,
    // abandonInChild lets go of it (the pool's threads do not exist there, and the object is
    // never used again).
    void forkPrepare() ACQUIRE(mLock);
    void forkParent() RELEASE(mLock);
    void abandonInChild() RELEASE(mLock);

    // The name of the pool's `number`th thread of process `pid`.
    static std::string threadName(int pid, unsigned number);

  private:
    android::status_t spawnLocked(std::string* error) REQUIRES(mLock);
    void runSpawned(unsigned number) EXCLUDES(mLock);

    ServiceHost& mHost;
    const Settings& mSettings;
    Counters& mCounters;
    Faults& mFaults;
    const std::function<void()> mGrow;

    // Guards everything below. Never held while the ServiceHost's lock is taken, nor while a
    // thread serves; held while a thread is started.
    Mutex mLock;
    ConditionVariable mThreadLeft;
    std::vector<std::thread> mThreads GUARDED_BY(mLock);
    size_t mJoined GUARDED_BY(mLock) = 0;  // threads inside join()
    size_t mSpawnedRunning GUARDED_BY(mLock) = 0;
    unsigned mNextNumber GUARDED_BY(mLock) = 1;
    bool mStarted GUARDED_BY(mLock) = false;
    bool mStopping GUARDED_BY(mLock) = false;
    uint64_t mStops GUARDED_BY(mLock) = 0;
};

}  // namespace binderhost
