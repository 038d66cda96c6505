// The binder thread pool; see ThreadPool.h.
#include "ThreadPool.h"

#include <algorithm>
#include <new>
#include <utility>

#include "ServiceHost.h"
#include "TransportLifetime.h"

namespace binderhost {
namespace {

thread_local bool tOnPoolThread = false;
// How the calling thread serves the pool, if it does: started by it, or inside join().
enum class PoolRole { kNone, kSpawned, kJoined };
thread_local PoolRole tRole = PoolRole::kNone;

void growPool() {
    ThreadPool::instance().grow();
}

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

void ThreadPool::grow() {
    std::lock_guard<std::mutex> lock(mLock);
    // The first one, from start(), always; more up to the maximum.
    if (mStarted && !mStopping && mSpawnedRunning < std::max<size_t>(mMaxThreads, 1)) {
        spawnLocked();
    }
}

void ThreadPool::spawnLocked() {
    ++mSpawnedRunning;
    mThreads.emplace_back([this] {
        tOnPoolThread = true;
        tRole = PoolRole::kSpawned;
        ServiceHost::instance().runWorker(growPool);
        std::lock_guard<std::mutex> lock(mLock);
        --mSpawnedRunning;
        mThreadLeft.notify_all();
    });
}

void ThreadPool::join() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStopping) return;
        ++mJoined;
    }
    const bool wasPoolThread = std::exchange(tOnPoolThread, true);
    const PoolRole wasRole = std::exchange(tRole, PoolRole::kJoined);
    ServiceHost::instance().runWorker(growPool);
    tOnPoolThread = wasPoolThread;
    tRole = wasRole;
    std::lock_guard<std::mutex> lock(mLock);
    --mJoined;
    mThreadLeft.notify_all();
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
    // The forking thread is the only one left; it counts as what it was.
    mSpawnedRunning = tRole == PoolRole::kSpawned ? 1 : 0;
    mJoined = tRole == PoolRole::kJoined ? 1 : 0;
    mStarted = false;
    mStopping = false;
    // The condition variable counts waiters that this process does not have, and destroying
    // it would wait for them: it starts afresh in the same storage, the old state dropped.
    new (&mThreadLeft) std::condition_variable();
    mLock.unlock();
}

void ThreadPool::stop() {
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (mStopping) return;
        mStopping = true;
        threads = std::move(mThreads);
        mThreads.clear();
    }
    ServiceHost::instance().stopWorkers();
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
    {
        std::unique_lock<std::mutex> lock(mLock);
        const size_t own = self ? 1 : 0;
        mThreadLeft.wait(lock, [&] { return mJoined + mSpawnedRunning <= own; });
    }
    ServiceHost::instance().workersStopped();
    std::lock_guard<std::mutex> lock(mLock);
    mStarted = false;
    mStopping = false;
}

}  // namespace binderhost
