// The binder thread pool; see ThreadPool.h.
#include "ThreadPool.h"

#include <algorithm>
#include <new>
#include <utility>

#include "TransportLifetime.h"

namespace binderhost {
namespace {

thread_local bool tOnPoolThread = false;
// How the calling thread serves the pool, if it does: started by it, or inside join().
enum class PoolRole { kNone, kSpawned, kJoined };
thread_local PoolRole tRole = PoolRole::kNone;

}  // namespace

ThreadPool& ThreadPool::instance() {
    static ThreadPool pool;
    return pool;
}

ThreadPool::~ThreadPool() {
    stop();
}

bool ThreadPool::onPoolThread() {
    return tOnPoolThread;
}

void ThreadPool::setMaxThreads(size_t count) {
    std::lock_guard<std::mutex> lock(mLock);
    mMaxThreads = count;
}

size_t ThreadPool::maxThreads() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mMaxThreads;
}

void ThreadPool::start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStarted || mStopping) return;
    mStarted = true;
    spawnLocked();
}

void ThreadPool::spawnLocked() {
    ++mSpawnedRunning;
    mThreads.emplace_back([this] {
        tOnPoolThread = true;
        tRole = PoolRole::kSpawned;
        std::unique_lock<std::mutex> lock(mLock);
        serve(lock);
        --mSpawnedRunning;
        mThreadLeft.notify_all();
    });
}

void ThreadPool::join() {
    std::unique_lock<std::mutex> lock(mLock);
    if (mStopping) return;
    const bool wasPoolThread = std::exchange(tOnPoolThread, true);
    const PoolRole wasRole = std::exchange(tRole, PoolRole::kJoined);
    ++mJoined;
    serve(lock);
    --mJoined;
    tOnPoolThread = wasPoolThread;
    tRole = wasRole;
    mThreadLeft.notify_all();
}

void ThreadPool::serve(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        ++mWaiting;
        mWorkReady.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        --mWaiting;
        if (mStopping) return;
        Work work = std::move(mQueue.front());
        mQueue.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // releases what the work held before the lock is taken again
        lock.lock();
    }
}

void ThreadPool::submit(Work work) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStopping) return;
    mQueue.push_back(std::move(work));
    // A new thread only when every serving thread is busy, and only up to the maximum (the
    // first one, from start(), always).
    if (mStarted && mQueue.size() > mWaiting &&
        mThreads.size() < std::max<size_t>(mMaxThreads, 1)) {
        spawnLocked();
    }
    mWorkReady.notify_one();
}

void ThreadPool::forkPrepare() {
    mLock.lock();
}

void ThreadPool::forkParent() {
    mLock.unlock();
}

void ThreadPool::forkChild() {
    for (std::thread& t : mThreads)
        abandonInChild(std::move(t));
    mThreads.clear();
    std::deque<Work> dropped = std::move(mQueue);
    mQueue.clear();
    // The forking thread is the only one left; it counts as what it was.
    mWaiting = 0;
    mSpawnedRunning = tRole == PoolRole::kSpawned ? 1 : 0;
    mJoined = tRole == PoolRole::kJoined ? 1 : 0;
    mStarted = false;
    mStopping = false;
    // The condition variables count waiters that this process does not have, and destroying
    // one would wait for them: both start afresh in the same storage, the old state dropped.
    new (&mWorkReady) std::condition_variable();
    new (&mThreadLeft) std::condition_variable();
    mLock.unlock();
}

void ThreadPool::stop() {
    std::vector<std::thread> threads;
    std::deque<Work> dropped;
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (mStopping) return;
        mStopping = true;
        mWorkReady.notify_all();
        threads = std::move(mThreads);
        mThreads.clear();
        dropped = std::move(mQueue);
        mQueue.clear();
    }
    dropped.clear();
    // The calling thread may be one of the pool's own (the process exits from a transaction):
    // it cannot wait for itself, so it lets go of its own thread object.
    const bool self = tOnPoolThread;
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    std::unique_lock<std::mutex> lock(mLock);
    const size_t own = self ? 1 : 0;
    mThreadLeft.wait(lock, [&] { return mJoined + mSpawnedRunning <= own; });
    mStarted = false;
    mStopping = false;
}

}  // namespace binderhost
