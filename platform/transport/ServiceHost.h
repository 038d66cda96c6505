// The serving side of a Transport: one listening socket per registered service, the acceptor
// thread, and the readiness set on which the binder threads (ThreadPool) wait for requests.
//
// The acceptor thread accepts connections, greets them and hands them to the readiness set; it
// also drops connections whose frame or reply is stalled past the frame deadline, reclaims an
// idle connection when a service is at its connection cap and another client knocks, and puts
// accepting off for a moment when file descriptors run out. It never touches a request, so
// lookups are answered even while every binder thread is busy.
//
// Binder threads wait on the readiness set themselves (runWorker). A connection is owned by one
// thread at a time (Connection::owner): the thread that finds a complete request on it runs the
// transaction and writes the reply, with no hand-off in between. Then it stays with the
// connection for a moment (kStayWait), out of the readiness set, for what the connection needs
// next: the next request of a client that calls back to back (waited for in the receive that
// takes it), the rest of a frame, room for the rest of a reply. So a client's calls are served
// by one thread that waits on that client's connection alone, as a thread per connection
// would, rather than by whichever thread the set wakes (threads that take turns on one set
// contend on it, and the system's scheduler then piles callers and servers onto a few CPUs),
// and the later messages of a large frame wake no other thread. All binder threads but one at
// most stay, so one always comes back to the set after its call and every other connection is
// still served (the pool grows while no thread waits on the set), and no more than the CPUs they
// may run on, less one, so that staying threads run side by side rather than take turns; what
// the connection does not bring within the moment is left to the set again, so a slow reader or
// writer never holds a binder thread.
//
// Making room (at the cap, when file descriptors run out, at the buffered-bytes bound): the
// connection whose frame or reply has been under way longest goes first, once that is at least
// kStallGrace; then, at the cap and for descriptors, the idle connection whose last call ended
// first, ties broken by the lower connection id, one-way connections among them. Idle means no
// call is being served on it, no frame or reply is under way, and no request waits unread; a
// connection greeted less than kFreshGrace ago that has carried nothing yet is left to its
// client. An idle connection's receiving side is shut before it is told GOODBYE, so that a
// request its client sends from then on fails to send and goes out again on a new connection:
// nothing it sends is lost, one-way calls included. Should the chosen one's thread still hold
// it (it has just sent the reply), that thread does this as it lets go. Watches are never
// reclaimed: they only tell a client that the service died, take no place under the cap, and
// are one per client process (WATCH rules: markWatch).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "BufferBudget.h"
#include "Frame.h"
#include "MethodStats.h"
#include "ServiceDirectory.h"
#include "Settings.h"
#include "Socket.h"
#include "ThreadAnnotations.h"
#include "UniqueFd.h"

namespace binderhost {

class ServiceHost {
  public:
    ServiceHost(const Settings& settings, Counters& counters, Faults& faults, MethodStats& stats,
                BufferBudget& buffers, SharedRegions& regions);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Registers `binder` under `name` in the service directory at `dirPath`; starts the
    // acceptor thread if it does not run, and fails (registering nothing) when it cannot.
    android::status_t addService(const std::string& dirPath, const ServiceFiles& files,
                                 const android::sp<android::IBinder>& binder) EXCLUDES(mLock);
    // Stops the acceptor thread and closes the listening sockets: new connections are refused.
    // Connections stay open for the transactions that binder threads are still serving, and the
    // names stay this process's (their files in place, their locks held), so that no later
    // registration serves a name while calls to this one still run.
    void stopAccepting() EXCLUDES(mLock);
    // Removes the files of the names stopAccepting closed and lets go of them, then closes every
    // connection. Call once no binder thread runs.
    void closeConnections() EXCLUDES(mLock);

    // The loop of one binder thread: waits on the readiness set and serves what it finds, until
    // stopWorkers(). `onBusy` runs when this thread took work and no other thread is waiting,
    // for the pool to grow.
    void runWorker(const std::function<void()>& onBusy) EXCLUDES(mLock);
    // Makes every runWorker return (after the transaction it serves, if any); workersStopped()
    // once they all have, so that later ones serve again.
    void stopWorkers() EXCLUDES(mLock);
    void workersStopped() EXCLUDES(mLock);

    // TransportStats as they are now: the counters, the watches open, the bytes buffered.
    android::host::TransportStats transportStats() EXCLUDES(mLock);

    // Makes the next readiness wait of a serving thread fail (for tests): when the acceptor
    // runs, returns once it has failed; otherwise the next wait of a serving thread fails.
    void injectFailure() EXCLUDES(mLock);

    // Across fork() (Transport.cpp): the lock is held while the process forks. In the child,
    // abandonInChild closes the child's copies of every listener, name lock and connection
    // (removing no file), makes the loops of the serving threads end should the forking thread
    // be one of them, and lets go of the lock; the object is never used again there.
    void forkPrepare() ACQUIRE(mLock);
    void forkParent() RELEASE(mLock);
    void abandonInChild() RELEASE(mLock);

  private:
    // Connection::owner.
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kOwned = 1;
    static constexpr uint32_t kOwnedAgain = 2;  // owned, and ready again: the owner looks again
    static constexpr uint32_t kReclaim = 3;     // owned, and asked for by the acceptor
    // Connection::lastUsed while a call is being served on it.
    static constexpr int64_t kInUse = INT64_MAX;

    struct Listener {
        UniqueFd dir;
        UniqueFd lock;
        UniqueFd fd;
        ServiceFiles files;
        mode_t mode = 0;    // of its socket file
        FileId socketFile;  // made again when it is removed or replaced
        android::sp<android::IBinder> binder;
        MethodStats::Service* stats = nullptr;  // null: past MethodStats::kMaxServices
        uint64_t instance = 0;
        size_t connections = 0;
        // The watch of each client process (pid -> connection id).
        std::map<pid_t, uint64_t> watches;
        bool armed = true;          // polled by the acceptor
        bool retryPending = false;  // accepting put off until retryAt
        Deadline retryAt;
    };
    struct Connection {
        explicit Connection(BufferBudget& budget) : buffers(budget) {
            reader.chargeTo(&buffers);
            writer.chargeTo(&buffers);
        }

        // Who may read, serve and write this connection: kFree, or the one thread that owns it.
        std::atomic<uint32_t> owner{kFree};
        // When its last call ended (steady clock, ns; at first, when it was greeted), or kInUse.
        std::atomic<int64_t> lastUsed{0};
        std::atomic<bool> carried{false};  // it has carried a frame
        std::atomic<bool> oneway{false};   // it has carried a one-way transaction

        // Set when it is accepted, then only read; but the descriptor is closed at once by a
        // thread that owns the connection as it reclaims it, so that it is free for the next.
        uint64_t id = 0;
        uint64_t listener = 0;
        UniqueFd fd;
        PeerCredentials peer;
        android::sp<android::IBinder> binder;
        std::string serviceName;
        MethodStats::Service* stats = nullptr;

        // What its frames buffer, under the Transport's bound; before the buffers it counts.
        BufferAccount buffers;
        // The owner's only.
        FrameReader reader;
        FrameWriter writer;
        bool deadlineSet = false;     // the owner's view of hasDeadline
        bool transacted = false;      // it has carried a transaction
        bool watching = false;        // the owner's view of watch
        bool waitingForRoom = false;  // its frame waits at the buffered-bytes bound
        bool takesRegions = false;    // its client sent REGIONS: replies may go in a region
        // The events the readiness set watches it for (kReadEvents, kReadWriteEvents, or none
        // while a thread stays with it). Only an owner changes them, and it watches the
        // connection again before it lets go; the acceptor may only add to them.
        uint32_t watched = 0;
        // Its client has sent each request soon after the last reply: the thread that served a
        // call stays for the next one.
        bool backToBack = true;

        struct Shared {
            bool watch = false;        // a watch: not counted under the connection cap
            bool hasDeadline = false;  // a frame or reply is under way; dropped at `deadline`
            Deadline since;            // ... since then
            Deadline deadline;
        };
        // Guarded by the ServiceHost's mLock.
        Guarded<Shared> shared;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;
    // Buffers of one binder thread, kept between its transactions.
    struct WorkerState {
        explicit WorkerState(MethodStats& methodStats) : stats(methodStats) {}
        android::Parcel data;
        android::Parcel reply;
        MethodStats::Lease stats;
    };
    // What one binder thread keeps while it runs: the readiness set and the stop eventfd, which
    // stay open while any binder thread runs (closeConnections), and its buffers.
    struct Worker {
        explicit Worker(MethodStats& methodStats) : state(methodStats) {}
        int epoll = -1;
        int wake = -1;
        bool staying = false;       // holds one of mStaying
        int cpus = 0;               // the CPUs it may run on (0: not counted yet), counted at:
        int64_t cpusCountedAt = 0;  // steady clock, ns
        WorkerState state;
    };
    enum class Reclaim { kDone, kPending, kNone };
    enum class Release { kDone, kAgain, kReclaim };
    // kQuiet: nothing to stay for (a receive that waited for the client got nothing, or the
    // frame waits for room under the buffered-bytes bound); kOpen: served what there was.
    enum class Progress { kDropped, kQuiet, kOpen };
    // What a thread that stays with its connection does next: receive (waiting for the client),
    // write on (room came), or leave it to the readiness set.
    enum class Stay { kForInput, kForOutput, kLeave };

    android::status_t startLocked(std::string* error) REQUIRES(mLock);
    android::status_t readinessSetLocked() REQUIRES(mLock);
    // The acceptor learns when a listener's socket file is removed, and makes it again.
    void watchSocketFileLocked(const Listener& listener) REQUIRES(mLock);
    void restoreSocketFilesLocked(std::vector<std::string>* log) REQUIRES(mLock);
    void acceptorLoop() EXCLUDES(mLock);
    // `log` collects what to report once the lock is let go.
    void acceptLocked(uint64_t id, Listener& listener, std::vector<std::string>* log)
            REQUIRES(mLock);
    // Makes room among the connections of the listener `listenerId` (0: of every listener): kDone
    // when a connection went, kPending when one will go (its thread closes it as it lets go, or
    // it is served what it holds first), kNone when none can go yet; then `*retryAt` says when
    // one may (Deadline::max(): only once something changes).
    Reclaim reclaimLocked(uint64_t listenerId, Deadline* retryAt, std::vector<std::string>* log)
            REQUIRES(mLock);
    // Reclaims an idle connection that this thread owns: false when a request had come in
    // after all, which is then served first (the connection ends after it).
    bool reclaimIdleLocked(const ConnectionPtr& conn) REQUIRES(mLock);
    // The same for one the acceptor has just taken: kPending when it hands it back to be served.
    Reclaim reclaimTakenLocked(const ConnectionPtr& conn, std::vector<std::string>* log)
            REQUIRES(mLock);
    // Arms the readiness set again for a connection that no thread owns, for its next request;
    // false, and the connection closed (counted, and its reason added to `log`), when the set
    // refuses: it would never be served again.
    bool rearmOrDropLocked(const ConnectionPtr& conn, std::vector<std::string>* log)
            REQUIRES(mLock);
    // Ends a connection whose frame or reply has stalled, which this thread owns.
    void reclaimStalledLocked(const ConnectionPtr& conn) REQUIRES(mLock);
    Deadline nextDeadlineLocked() REQUIRES(mLock);
    void expireLocked(Deadline now) REQUIRES(mLock);
    // The budget's reclaimer: ends the connection holding buffered bytes whose frame or reply
    // has stalled longest; false when none has stalled for kStallGrace.
    bool reclaimForRoom() EXCLUDES(mLock);
    // A request waits at the buffered-bytes bound: looked at again soon (rearmRoomWaitersLocked).
    void waitForRoom(Connection& conn) EXCLUDES(mLock);
    void rearmRoomWaitersLocked(std::vector<std::string>* log) REQUIRES(mLock);
    // A serving thread's readiness wait failed: records `failure`, and ends every listener
    // and connection so that clients see the services gone.
    void failed(const SysResult& failure) EXCLUDES(mLock);

    // A binder thread woken for the connection takes it if it is free.
    static bool acquire(Connection& conn);
    // The acceptor takes a free connection, to end it.
    static bool takeIdle(Connection& conn);
    static Release release(Connection& conn);
    // Serves the connection while it has work, if no other thread owns it.
    void serveConnection(const ConnectionPtr& conn, Worker& worker) EXCLUDES(mLock);
    // Whether this thread stays (up to kStayWait) with the connection it owns for what the
    // connection needs next: only where that is worth it, and while another binder thread does
    // not stay. A wait for room to write is made here; a wait for input is the next receive's.
    Stay stay(Connection& conn, Worker& worker) EXCLUDES(mLock);
    // This thread leaves the connection it stayed with to the readiness set.
    void endStay(Worker& worker);
    // Reads, serves and writes what the connection holds; with `wait`, its first receive waits
    // for the client (up to kStayWait).
    Progress progress(const ConnectionPtr& conn, WorkerState& state, bool wait) EXCLUDES(mLock);
    // The acceptor asked for the connection while this thread owned it: true when it was idle
    // and is now ended; false when it is busy after all and this thread goes on with it.
    bool reclaimOnRelease(const ConnectionPtr& conn) EXCLUDES(mLock);
    // Serves the request the connection's reader holds, its status in `*result`, when it was
    // served in `*ended`; false, and nothing served, when the frame's descriptors are not its
    // parcel's objects.
    bool runTransaction(Connection& conn, WorkerState& state, android::status_t* result,
                        int64_t* ended);
    // What a reply's send leaves to do (`resumed`: the rest of a reply under way was sent):
    // kDropped when the connection was dropped. A reply whose descriptors the system refuses
    // goes out as FAILED_TRANSACTION instead.
    Progress afterSend(const ConnectionPtr& conn, FrameWriter::Result sent, bool resumed)
            EXCLUDES(mLock);
    static void releaseReply(WorkerState& state);
    void setDeadline(Connection& conn, bool on) EXCLUDES(mLock);
    // Makes the connection a watch by the WATCH rules; false when they refuse it, or when its
    // process has a newer watch open already (the caller drops it).
    bool markWatch(Connection& conn) EXCLUDES(mLock);
    // The connection no longer counts under its listener's cap.
    void releaseSlotLocked(const Connection& conn) REQUIRES(mLock);
    // Has the readiness set watch the connection, which this thread owns, for `events`; false
    // when the set refused, which is counted and reported: the caller drops the connection.
    bool watch(Connection& conn, const Worker& worker, uint32_t events) EXCLUDES(mLock);
    // Ends a connection its caller owns.
    void drop(const ConnectionPtr& conn) EXCLUDES(mLock);
    void dropLocked(const ConnectionPtr& conn) REQUIRES(mLock);
    void wakeAcceptorLocked() REQUIRES(mLock);
    // A listener was put off at its cap: every one is polled again.
    void wakeStarved() EXCLUDES(mLock);

    const Settings& mSettings;
    Counters& mCounters;
    Faults& mFaults;
    MethodStats& mStats;
    BufferBudget& mBuffers;
    SharedRegions& mRegions;

    // Guards everything below that is marked for it, and each Connection's `shared`. Never held
    // while a transaction runs or while anything is logged; nothing is taken while it is held
    // but the buffer budget's spare lock (a reclaimed connection's buffers are let go under it).
    Mutex mLock ACQUIRED_BEFORE(BufferBudget::mSpareLock);
    ConditionVariable mFailed;
    UniqueFd mEpoll GUARDED_BY(mLock);         // the readiness set of the binder threads
    UniqueFd mWorkerWake GUARDED_BY(mLock);    // in the readiness set: readable once to stop
    UniqueFd mAcceptorWake GUARDED_BY(mLock);  // polled by the acceptor: something changed
    // Polled by the acceptor: entries left its listeners' directories (inotify).
    UniqueFd mDirectoryEvents GUARDED_BY(mLock);
    std::thread mAcceptor GUARDED_BY(mLock);
    // Until when the acceptor sleeps: a new deadline before it has to wake it.
    Deadline mAcceptorSleepsUntil GUARDED_BY(mLock) = Deadline::max();
    bool mStopping GUARDED_BY(mLock) = false;
    // OK, or the failure that ended a serving thread: every later addService returns it, until
    // closeConnections() (at shutdown) clears it.
    android::status_t mFailure GUARDED_BY(mLock) = android::OK;
    uint64_t mNextId GUARDED_BY(mLock) = 1;
    std::map<uint64_t, Listener> mListeners GUARDED_BY(mLock);
    // Listeners whose sockets stopAccepting closed, their names still held until
    // closeConnections.
    std::vector<Listener> mRetired GUARDED_BY(mLock);
    std::map<uint64_t, ConnectionPtr> mConnections GUARDED_BY(mLock);
    // Watches of every listener, against their total.
    size_t mWatches GUARDED_BY(mLock) = 0;
    // Connections whose request waits at the buffered-bytes bound.
    std::vector<uint64_t> mRoomWaiters GUARDED_BY(mLock);

    std::atomic<bool> mWorkersStopping{false};
    // A listener is put off at its cap: the next connection let go wakes the acceptor. Set
    // before the acceptor looks for an idle connection and read after a thread lets one go,
    // both in the single total order of seq_cst operations, so that one of the two always sees
    // the other (see serveConnection).
    std::atomic<bool> mStarved{false};
    std::atomic<int> mIdleWorkers{0};
    // Binder threads in runWorker, and those of them that stay with a connection: at most all
    // but one stay, so that one always comes back to the readiness set after its call, and every
    // connection is served (see stay()).
    std::atomic<int> mWorkers{0};
    std::atomic<int> mStaying{0};
    // In a child after fork(): this object is the parent's, and nothing may touch its
    // connections any more.
    std::atomic<bool> mAbandoned{false};
};

}  // namespace binderhost
