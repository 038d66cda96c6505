// The binder thread pool; see ThreadPool.h.
#include "ThreadPool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Log.h"

namespace binderhost {
namespace {

// The pool the calling thread serves, if any: started by it, or inside its join().
thread_local const ThreadPool* tPool = nullptr;

// What the kernel keeps of a thread's name, without the terminating NUL.
constexpr size_t kMaxThreadName = 15;

}  // namespace

ThreadPool::ThreadPool(ServiceHost& host, const Settings& settings, Counters& counters,
                       Faults& faults)
    : mHost(host), mSettings(settings), mCounters(counters), mFaults(faults), mGrow([this] {
          grow();
      }) {}

ThreadPool::~ThreadPool() {
    stop();
}

bool ThreadPool::onPoolThread() {
    return tPool != nullptr;
}

std::string ThreadPool::threadName(int pid, unsigned number) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%X", number);
    std::string pidText = std::to_string(pid);
    const std::string prefix = "binder:";
    const std::string suffix = std::string("_") + digits;
    const size_t room = kMaxThreadName - std::min(kMaxThreadName, prefix.size() + suffix.size());
    if (pidText.size() > room) pidText.erase(0, pidText.size() - room);
    std::string name = prefix + pidText + suffix;
    if (name.size() > kMaxThreadName) name.erase(0, name.size() - kMaxThreadName);
    return name;
}

android::status_t ThreadPool::start() {
    std::string error;
    android::status_t st = android::OK;
    {
        MutexLock lock(mLock);
        if (mStarted || mStopping) return android::OK;
        mStarted = true;
        st = spawnLocked(&error);
    }
    if (st != android::OK) logError(error);
    return st;
}

android::status_t ThreadPool::startIfEmpty() {
    std::string error;
    android::status_t st = android::OK;
    {
        MutexLock lock(mLock);
        if (!mStarted || mStopping || mSpawnedRunning + mJoined > 0) return android::OK;
        st = spawnLocked(&error);
    }
    if (st != android::OK) logError(error);
    return st;
}

void ThreadPool::grow() {
    std::string error;
    android::status_t st = android::OK;
    {
        MutexLock lock(mLock);
        // The first one, from start(), always; more up to the maximum.
        if (!mStarted || mStopping ||
            mSpawnedRunning >= std::max<size_t>(mSettings.maxThreads(), 1)) {
            return;
        }
        st = spawnLocked(&error);
    }
    if (st != android::OK) logError(error);
}

android::status_t ThreadPool::spawnLocked(std::string* error) {
    // Room first: once the thread runs, its object must find a place.
    mThreads.reserve(mThreads.size() + 1);
    const unsigned number = mNextNumber;
    std::thread thread;
    const SysResult r = startThread(&thread, mFaults.take(Fault::kServingThreadStart),
                                    [this, number] { runSpawned(number); });
    if (!r.ok()) {
        // Counted only once it exists: stop() waits for the threads counted here.
        bump(mCounters.threadStartFailures);
        *error = "binder thread not started (" + std::to_string(mSpawnedRunning + mJoined) +
                 " serve on): " + r.message();
        return r.status();
    }
    ++mNextNumber;
    ++mSpawnedRunning;
    mThreads.push_back(std::move(thread));
    return android::OK;
}

void ThreadPool::runSpawned(unsigned number) {
    // Named by itself, so that its name is in place before it serves anything (and no file
    // descriptor is needed to name another thread).
    ::pthread_setname_np(::pthread_self(), threadName(::getpid(), number).c_str());
    tPool = this;
    mHost.runWorker(mGrow);
    tPool = nullptr;
    MutexLock lock(mLock);
    --mSpawnedRunning;
    mThreadLeft.notifyAll();
}

void ThreadPool::join() {
    join(stopCount());
}

uint64_t ThreadPool::stopCount() {
    MutexLock lock(mLock);
    return mStops;
}

void ThreadPool::join(uint64_t stops) {
    {
        MutexLock lock(mLock);
        if (mStopping || mStops != stops) return;
        ++mJoined;
    }
    const ThreadPool* wasPool = std::exchange(tPool, this);
    mHost.runWorker(mGrow);
    tPool = wasPool;
    MutexLock lock(mLock);
    --mJoined;
    mThreadLeft.notifyAll();
}

void ThreadPool::forkPrepare() {
    mLock.lock();
}

void ThreadPool::forkParent() {
    mLock.unlock();
}

void ThreadPool::abandonInChild() {
    // The thread objects stay as they are, never joined or destroyed: their threads are the
    // parent's. The forking thread, should it be one of the pool's, leaves the serving loop
    // when its transaction returns, and notifies no waiter the parent had.
    mStopping = true;
    mThreadLeft.resetInChild();
    mLock.unlock();
}

void ThreadPool::stop() {
    std::vector<std::thread> threads;
    {
        MutexLock lock(mLock);
        if (mStopping) return;
        mStopping = true;
        ++mStops;
        threads = std::move(mThreads);
        mThreads.clear();
    }
    mHost.stopWorkers();
    // The calling thread may be one of the pool's own (the process exits from a transaction):
    // it cannot wait for itself, so it lets go of its own thread object.
    const bool self = tPool == this;
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    {
        MutexLock lock(mLock);
        const size_t own = self ? 1 : 0;
        while (mJoined + mSpawnedRunning > own)
            mThreadLeft.wait(lock);
    }
    mHost.workersStopped();
    MutexLock lock(mLock);
    mStarted = false;
    mStopping = false;
}

}  // namespace binderhost
