// The death watcher: one thread, started by the first linkToDeath, that waits on the primary
// connections of the remote binders that have death recipients and, when one ends, has that
// binder tell its recipients. Obituaries therefore run on this thread, never inside a call.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include <utils/RefBase.h>

#include "UniqueFd.h"

namespace binderhost {

class RemoteBinder;

class DeathWatcher {
  public:
    static DeathWatcher& instance();

    // Watches `fd` (duplicated: the watcher owns its copy) for `binder`.
    void watch(RemoteBinder* binder, int fd);
    // Stops watching for `binder`; for its destructor.
    void unwatch(const RemoteBinder* binder);
    // Ends the thread and forgets every watch. Obituaries not yet sent are not sent.
    void stop();

  private:
    struct Entry {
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
    bool mStopping = false;
};

}  // namespace binderhost
