// The transport's locks, annotated for clang's thread-safety analysis (-Wthread-safety, with
// -Wthread-safety-beta for the lock order): every mutex says what it guards (GUARDED_BY), which
// functions need it held (REQUIRES) or must not hold it (EXCLUDES), and its place in the lock
// order (ACQUIRED_BEFORE / ACQUIRED_AFTER). On compilers without the attributes the macros
// expand to nothing.
//
// std::mutex carries no annotations in libstdc++, so the transport locks a Mutex through a
// MutexLock, and waits on a ConditionVariable with the MutexLock it holds. Waits are written as
// loops around wait() in the function that holds the lock, so that the analysis sees every read
// of guarded state under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace binderhost {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // For the fork handlers, which take a lock in one function and give it back in another;
    // everything else locks through MutexLock.
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mMutex;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mLock(mutex.mMutex) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> mLock;
};

class ConditionVariable {
  public:
    void notifyAll() { mCondition.notify_all(); }
    // Waits for a notification (or a spurious wake-up): callers loop on their condition.
    void wait(MutexLock& lock) { mCondition.wait(lock.mLock); }
    // The same, until `deadline`: false once it has passed.
    bool waitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
        return mCondition.wait_until(lock.mLock, deadline) == std::cv_status::no_timeout;
    }
    // In a child after fork(): its state still counts the waiters of the parent, threads the
    // child does not have. Nobody waits here now (the child has one thread), so it starts
    // afresh in the same storage, and no notification or destruction ever deals with them.
    void resetInChild() { new (&mCondition) std::condition_variable(); }

  private:
    std::condition_variable mCondition;
};

// State guarded by a lock that another object holds (a connection's fields, guarded by its
// host's lock): reached only through with(lock), which the analysis checks is held.
template <typename T>
class Guarded {
  public:
    T& with([[maybe_unused]] Mutex& held) REQUIRES(held) { return mValue; }

  private:
    T mValue{};
};

}  // namespace binderhost
