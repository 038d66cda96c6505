// The death watcher: one thread, started by the first linkToDeath, that waits on the primary
// connections of the remote binders that have death recipients and, when one ends, has that
// binder tell its recipients. Obituaries therefore run on this thread, never inside a call.
#pragma once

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
    // Stops watching for `binder`; for its destructor.
    void unwatch(const RemoteBinder* binder);
    // Ends the thread and forgets every watch. Obituaries not yet sent are not sent.
    void stop();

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

    std::mutex mLock;
    std::thread mThread;
    UniqueFd mWake;
    std::vector<Entry> mEntries;
    uint64_t mNextId = 1;
    bool mStopping = false;
};

}  // namespace binderhost
