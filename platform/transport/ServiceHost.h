// The serving side of this process: one listening socket per registered service, the acceptor
// thread, and the readiness set on which the binder threads (ThreadPool) wait for requests.
//
// The acceptor thread accepts connections, greets them and hands them to the readiness set; it
// also drops connections whose frame or reply is stalled past the frame deadline, reclaims the
// least recently used idle connection when a service is at its connection cap and another
// client knocks, and puts accepting off for a moment when file descriptors run out. It never
// touches a request, so lookups are answered even while every binder thread is busy.
//
// Binder threads wait on the readiness set themselves (runWorker). A connection is owned by one
// thread at a time (Connection::owner): the thread that finds a complete request on it runs the
// transaction and writes the reply, with no hand-off in between. A reply the socket does not
// take at once is finished later, as the socket drains, by whichever thread is woken for it, so
// a slow reader never holds a binder thread. Watch and one-way connections are never reclaimed:
// the first only tells a client that the service died (and takes no place under the cap), the
// second would lose one-way calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "Frame.h"
#include "ServiceDirectory.h"
#include "Socket.h"
#include "UniqueFd.h"

namespace binderhost {

class ServiceHost {
  public:
    static ServiceHost& instance();

    // Registers `binder` under `name` in the service directory at `dirPath`.
    android::status_t addService(const std::string& dirPath, const ServiceFiles& files,
                                 const android::sp<android::IBinder>& binder);
    // Stops the acceptor thread and removes this process's service sockets; connections stay
    // open for the transactions that binder threads are still serving.
    void stopAccepting();
    // Closes every connection. Call once no binder thread runs.
    void closeConnections();

    // The loop of one binder thread: waits on the readiness set and serves what it finds, until
    // stopWorkers(). `onBusy` runs when this thread took work and no other thread is waiting,
    // for the pool to grow.
    void runWorker(void (*onBusy)());
    // Makes every runWorker return (after the transaction it serves, if any); workersStopped()
    // once they all have, so that later ones serve again.
    void stopWorkers();
    void workersStopped();

    // Makes the next readiness wait of a serving thread fail (for tests): when the acceptor
    // runs, returns once it has failed; otherwise the next wait of a serving thread fails.
    void injectFailure();

    // Across fork() (TransportLifetime.cpp): prepare takes the lock, parent gives it back, child
    // closes its copies of every listener, name lock and connection, and gives it back.
    void forkPrepare();
    void forkParent();
    void forkChild();

  private:
    struct Listener {
        UniqueFd dir;
        UniqueFd lock;
        UniqueFd fd;
        ServiceFiles files;
        android::sp<android::IBinder> binder;
        uint64_t instance = 0;
        size_t connections = 0;
        bool armed = true;          // polled by the acceptor
        bool retryPending = false;  // accepting put off until retryAt
        Deadline retryAt;
    };
    struct Connection {
        // Who may read, serve and write this connection: kFree, or the one thread that owns it
        // (kOwned; kOwnedAgain when it became ready again meanwhile, so the owner looks again).
        std::atomic<uint32_t> owner{0};
        // When it last carried a frame (steady clock, ns), for reclaiming the oldest idle one.
        std::atomic<int64_t> lastUsed{0};
        std::atomic<bool> carried{false};  // it has carried a frame

        uint64_t id = 0;
        uint64_t listener = 0;
        UniqueFd fd;
        PeerCredentials peer;
        android::sp<android::IBinder> binder;
        std::string serviceName;

        // The owner's only.
        FrameReader reader;
        FrameWriter writer;
        bool deadlineSet = false;  // the owner's view of hasDeadline
        bool exemptSet = false;    // the owner's view of exempt
        bool watching = false;     // the owner's view of watch

        // Guarded by ServiceHost::mLock.
        bool exempt = false;       // a watch or one-way connection: never reclaimed
        bool watch = false;        // a watch: not counted under the connection cap
        bool hasDeadline = false;  // a frame or reply is under way; dropped at `deadline`
        Deadline deadline;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;
    // Buffers of one binder thread, kept between its transactions.
    struct WorkerState {
        android::Parcel data;
        android::Parcel reply;
    };

    ServiceHost() = default;
    ~ServiceHost();

    android::status_t startLocked();
    android::status_t readinessSetLocked();
    void acceptorLoop();
    void acceptLocked(uint64_t id, Listener& listener);
    bool reclaimOldestLocked(Listener& listener, uint64_t listenerId);
    int timeoutLocked(Deadline now);
    void expireLocked(Deadline now);
    // A serving thread's readiness wait failed: records `failure`, and ends every listener
    // and connection so that clients see the services gone.
    void failed(const SysResult& failure);

    static bool acquire(Connection& conn);
    static bool release(Connection& conn);
    // Serves the connection while it has work, if no other thread owns it.
    void serveConnection(const ConnectionPtr& conn, WorkerState& state);
    // Reads, serves and writes what the connection holds; false when it was dropped.
    bool progress(const ConnectionPtr& conn, WorkerState& state);
    android::status_t runTransaction(Connection& conn, WorkerState& state);
    void setDeadline(Connection& conn, bool on);
    void markExempt(Connection& conn);
    void markWatch(Connection& conn);
    // The connection no longer counts under its listener's cap.
    void releaseSlotLocked(const Connection& conn);
    bool watchOutput(Connection& conn, bool on);
    // Ends a connection its caller owns.
    void drop(const ConnectionPtr& conn);
    void dropLocked(const ConnectionPtr& conn);
    void wakeAcceptorLocked();

    // Guards everything below, and the Connection fields marked for it. Never held while a
    // transaction runs; the ThreadPool's lock is never taken while it is held.
    std::mutex mLock;
    std::condition_variable mFailed;
    UniqueFd mEpoll;         // the readiness set of the binder threads
    UniqueFd mWorkerWake;    // in the readiness set: readable once the workers are to stop
    UniqueFd mAcceptorWake;  // polled by the acceptor: something changed
    std::thread mAcceptor;
    // Until when the acceptor sleeps: a new deadline before it has to wake it.
    Deadline mAcceptorSleepsUntil = Deadline::max();
    bool mStopping = false;
    // OK, or the failure that ended a serving thread: every later addService returns it, until
    // closeConnections() (at shutdown) clears it.
    android::status_t mFailure = android::OK;
    uint64_t mNextId = 1;
    std::map<uint64_t, Listener> mListeners;
    std::map<uint64_t, ConnectionPtr> mConnections;
    std::atomic<bool> mWorkersStopping{false};
    // A listener at its cap found no connection to reclaim: the next one to become idle wakes
    // the acceptor.
    std::atomic<bool> mStarved{false};
    std::atomic<int> mIdleWorkers{0};
};

}  // namespace binderhost
