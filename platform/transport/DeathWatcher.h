// The death watcher: one thread, started by the first linkToDeath, that waits on the primary
// connections of the remote binders that have death recipients and, when one ends, has that
// binder tell its recipients. Obituaries therefore run on this thread, never inside a call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <utils/Errors.h>
#include <utils/RefBase.h>

#include "UniqueFd.h"

namespace binderhost {

class RemoteBinder;

class DeathWatcher {
  public:
    static DeathWatcher& instance();

    // Watches `fd` (duplicated: the watcher owns its copy) for `binder`. Fails, watching
    // nothing, when the copy or the thread cannot be made.
    android::status_t watch(RemoteBinder* binder, int fd);
    // OK while the thread can watch; the failure that ended it otherwise.
    android::status_t health();
    // Stops watching for `binder`; for its destructor.
    void unwatch(const RemoteBinder* binder);
    // Ends the thread and forgets every watch. Obituaries not yet sent are not sent.
    void stop();
    // Makes the thread's next readiness wait fail (for tests): when the thread runs, returns once
    // it has failed; otherwise the next thread fails at its first wait.
    void injectFailure();

    // Across fork() (TransportLifetime.cpp): prepare takes the lock, parent gives it back, child
    // forgets the thread and every watch (closing its copies), and gives it back.
    void forkPrepare();
    void forkParent();
    void forkChild();

  private:
    struct Entry {
        // Tells this watch from a later one of another binder at the same address.
        uint64_t id;
        const RemoteBinder* key;
        android::wp<RemoteBinder> binder;
        UniqueFd fd;
        bool removed = false;
    };

    DeathWatcher() = default;
    ~DeathWatcher();
    void run();
    void wakeLocked();

    // Guards everything below. Taken after a RemoteBinder's mDeathLock (watch, health); no other
    // lock is taken while it is held.
    std::mutex mLock;
    std::condition_variable mFailed;
    std::thread mThread;
    UniqueFd mWake;
    std::vector<Entry> mEntries;
    uint64_t mNextId = 1;
    bool mStopping = false;
    // OK, or the failure that ended the thread: every later watch() returns it, until stop().
    android::status_t mFailure = android::OK;
};

}  // namespace binderhost
