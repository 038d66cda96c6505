// The Transport: everything the host transport of a process has, owned by one object.
//
//   Transport
//    ├─ Settings      limits, deadlines, modes, pool size, directory override
//    ├─ Counters      TransportStats
//    ├─ Faults        failures injected by tests
//    ├─ MethodStats   per-method statistics of the services served (ServiceMethodStats)
//    ├─ BufferBudget  the bound on bytes buffered for frames under way, all connections together
//    ├─ SharedRegions the memory regions large frames travel in; whether this system has them
//    ├─ BinderCache   the client side: lookups, and the RemoteBinders they make
//    ├─ DeathWatcher  its thread waits on the watch connections of linked binders
//    ├─ ServiceHost   listeners, connections, the acceptor thread, the readiness set
//    └─ ThreadPool    binder threads, each running ServiceHost::runWorker
//
// Each part is given what it uses (the settings, the counters, the faults, the statistics, the
// host) when the Transport makes it; none of them reaches for a global. A RemoteBinder keeps a
// reference to the Transport that made it, which outlives every binder of the process (below).
//
// Start: the parts are made in the order above, and start no thread. Threads start on use: the
// acceptor at the first addService, pool threads at startThreadPool and as the pool grows, the
// death watcher at the first linkToDeath.
// Stop (stop(): shutdownTransport(), process exit, and a Transport's destructor):
//   1. ServiceHost::stopAccepting   no new connection; the names stay held, their files in place
//   2. ThreadPool::stop             binder threads finish the transactions they serve
//   3. ServiceHost::closeConnections this process's socket files go, then its connections
//   4. DeathWatcher::stop
//   5. SharedRegions::retry          the next region looks again at what the system has
// Every part can start again afterwards: stop() leaves a Transport ready for use.
//
// The process's Transport: instance() makes it on first use and it is never destroyed (a stop
// ends its threads and closes its connections, but the object stays), so a reference obtained
// from instance() stays valid on any thread for as long as the process runs, across stops.
// The one global is the pointer behind instance(): written once when the first Transport is made
// (a compare-and-swap, so racing first users agree on one), and once more in a child after
// fork(), while the child has a single thread. There the parent's Transport is abandoned (its
// copies of sockets and name locks closed, its threads' objects kept as they are, its memory
// kept and reachable from the new Transport) and a new one, with the parent's settings, takes
// its place; RemoteBinders that the parent made ask their Transport whether it was abandoned.
//
// More Transports (tests) may be made and destroyed beside it; only the process's one is carried
// across fork() and stopped at exit, and one destroyed must outlive every binder it made.
#pragma once

#include <atomic>
#include <string>

#include "BufferBudget.h"
#include "DeathWatcher.h"
#include "MethodStats.h"
#include "RemoteBinder.h"
#include "ServiceHost.h"
#include "Settings.h"
#include "SharedRegion.h"
#include "ThreadPool.h"

namespace binderhost {

class Transport {
  public:
    // The process's Transport, made on first use.
    static Transport& instance();

    Transport();
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    Settings& settings() { return mSettings; }
    Counters& counters() { return mCounters; }
    Faults& faults() { return mFaults; }
    MethodStats& methodStats() { return mStats; }
    BufferBudget& buffers() { return mBuffers; }
    SharedRegions& regions() { return mRegions; }
    BinderCache& binders() { return mBinders; }
    DeathWatcher& watcher() { return mWatcher; }
    ServiceHost& host() { return mHost; }
    ThreadPool& pool() { return mPool; }

    // The service directory as the settings and the environment give it now.
    std::string serviceDirectory() const;
    // Registers `binder` as `files.name`, and makes sure that a started pool has a thread.
    android::status_t addService(const ServiceFiles& files,
                                 const android::sp<android::IBinder>& binder);
    // Stops every part, in the order above.
    void stop();

    // This is the parent's Transport, copied into a child by fork(): nothing of it may be used.
    bool abandoned() const { return mAbandoned.load(std::memory_order_relaxed); }

  private:
    // The child's Transport after fork(): `parent`'s settings, and `parent` kept.
    Transport(const Settings& settings, Transport* parent);

    static Transport* makeFirst();
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();
    void lockForFork() NO_THREAD_SAFETY_ANALYSIS;
    void unlockAfterFork() NO_THREAD_SAFETY_ANALYSIS;
    void abandonInChild() NO_THREAD_SAFETY_ANALYSIS;

    Settings mSettings;
    Counters mCounters;
    Faults mFaults;
    MethodStats mStats;  // before the parts that record into it, so that it outlives them
    BufferBudget mBuffers;
    SharedRegions mRegions;
    BinderCache mBinders;
    DeathWatcher mWatcher;
    ServiceHost mHost;
    ThreadPool mPool;
    std::atomic<bool> mAbandoned{false};
    // In a child: the parent's Transport, kept for the binders that still refer to it.
    [[maybe_unused]] Transport* const mParent = nullptr;
};

}  // namespace binderhost
