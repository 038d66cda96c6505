// The death watcher: one thread, started by the first linkToDeath, that waits on the watch
// connections of the remote binders that have death recipients and, when one ends, has that
// binder tell its recipients. Obituaries therefore run on this thread, never inside a call.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include <utils/Errors.h>
#include <utils/RefBase.h>

#include "Settings.h"
#include "ThreadAnnotations.h"
#include "UniqueFd.h"

namespace binderhost {

class RemoteBinder;

class DeathWatcher {
  public:
    DeathWatcher(Counters& counters, Faults& faults);
    ~DeathWatcher();
    DeathWatcher(const DeathWatcher&) = delete;
    DeathWatcher& operator=(const DeathWatcher&) = delete;

    // Watches `fd` (duplicated: the watcher owns its copy) for `binder`, unless it watches for
    // `binder` already; starts the thread if it does not run. Fails, watching nothing, when the
    // copy or the thread cannot be made, or with the failure that ended the thread.
    android::status_t watch(RemoteBinder* binder, int fd) EXCLUDES(mLock);
    // Stops watching for `binder`; for its destructor.
    void unwatch(const RemoteBinder* binder) EXCLUDES(mLock);
    // Ends the thread and forgets every watch (a binder that links again is watched again).
    // Obituaries not yet sent are not sent.
    void stop() EXCLUDES(mLock);
    // Makes the thread's next readiness wait fail (for tests): when the thread runs, returns once
    // it has failed; otherwise the next thread fails at its first wait.
    void injectFailure() EXCLUDES(mLock);

    // Across fork() (Transport.cpp): the lock is held while the process forks. In the child,
    // abandonInChild closes the child's copies of every watched descriptor, makes the thread's
    // loop end should the forking thread be it, and lets go of the lock; the object is never
    // used again there.
    void forkPrepare() ACQUIRE(mLock);
    void forkParent() RELEASE(mLock);
    void abandonInChild() RELEASE(mLock);

  private:
    struct Entry {
        // Tells this watch from a later one of another binder at the same address.
        uint64_t id;
        const RemoteBinder* key;
        android::wp<RemoteBinder> binder;
        UniqueFd fd;
        bool removed = false;
    };

    void run() EXCLUDES(mLock);
    void wakeLocked() REQUIRES(mLock);

    Counters& mCounters;
    Faults& mFaults;

    // Guards everything below. Taken after a RemoteBinder's mDeathLock (watch); nothing else is
    // taken while it is held, and it is never held while an obituary is sent.
    Mutex mLock;
    ConditionVariable mFailed;
    std::thread mThread GUARDED_BY(mLock);
    UniqueFd mWake GUARDED_BY(mLock);
    std::vector<Entry> mEntries GUARDED_BY(mLock);
    uint64_t mNextId GUARDED_BY(mLock) = 1;
    bool mStopping GUARDED_BY(mLock) = false;
    // OK, or the failure that ended the thread: every later watch() returns it, until stop().
    android::status_t mFailure GUARDED_BY(mLock) = android::OK;

    // Names mLock in its lock order.
    friend class RemoteBinder;
};

}  // namespace binderhost
