// RemoteBinder: a client's binder for a service in another process (or in this one, reached
// through its socket like any other client), and BinderCache, the lookups that make them.
//
// Connections: the binder keeps
//   - a pool of call connections. A call takes an idle one, or opens a new one when none is idle,
//     so concurrent calls never wait for each other in the client; afterwards it keeps up to
//     kMaxIdleConnections of them idle. Each calling thread takes and returns its own slot of
//     the pool first (IdleConnections), so that a thread keeps calling on one connection, and
//     the service's thread that stays with that connection keeps serving that one caller. The
//     service may reclaim an idle one (GOODBYE, or closed before the request went out): the call
//     then goes out again on a new connection;
//   - one connection for one-way calls, so that they reach the service in the order they were
//     made and are served one after the other, as on a device;
//   - from the first isBinderAlive or linkToDeath on, one watch connection, on which it never
//     sends after its WATCH frame: the service closes it only by going away, so it tells whether
//     the service lives (the death watcher waits on it). Lookups of one registration give one
//     binder, so a process costs a service one watch however many proxies it holds.
// Every connection starts with the service's HELLO, awaited until a deadline; one whose
// instance id is not the one the lookup saw belongs to a later registration of the name, and
// means this binder's service died.
//
// Deadlines: a lookup's are its caller's (getService, waitForService, checkService). A call's
// are the thread's ScopedCallTimeout, or none: without one a call, and the connection it may
// open, waits as long as the service takes. A one-way call is bounded by the frame deadline as
// well. Only the probes that no caller waits for (the watch connection of linkToDeath and
// isBinderAlive, the liveness check after a lost connection) use kCheckDeadline.
//
// A child made by fork() inherits the binders of its parent together with the parent's
// connections, which it must not use: there, such a binder belongs to the parent's abandoned
// Transport and is dead (its calls return DEAD_OBJECT, it links no recipient, and it touches
// none of its locks, which a thread the child does not have may have held), and a lookup makes
// a new one with connections of its own.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <utils/String16.h>

#include "DeathWatcher.h"
#include "ServiceDirectory.h"
#include "SharedRegion.h"
#include "Socket.h"
#include "ThreadAnnotations.h"
#include "UniqueFd.h"

namespace binderhost {

class Transport;

// One connection of a client to its service: the socket, and the regions that large requests
// and replies travel in on it (Frame.h). Used by one call at a time.
struct CallConnection {
    CallConnection() = default;
    explicit CallConnection(UniqueFd socket) : fd(std::move(socket)) {}
    UniqueFd fd;
    OutRegion requests;             // this client's, written with each large request
    InRegion replies;               // the service's, copied out of for each large reply
    bool offered = false;           // REGIONS sent: the service may reply through a region
    bool requestsBySocket = false;  // the service had no room to keep `requests`
};
using CallConnectionPtr = std::unique_ptr<CallConnection>;

// Idle call connections kept per binder: a burst of more concurrent calls opens more, which
// are closed as the calls end.
constexpr size_t kMaxIdleConnections = 16;

// The idle call connections of one binder, without a lock: one slot each, every slot on its own
// cache line. A thread looks at its own slot first (threads get slots in turn), then at the
// others, so that up to kMaxIdleConnections threads each keep one connection and never write
// the same line. Owns the connections it holds: what is left is closed with it.
class IdleConnections {
  public:
    IdleConnections() = default;
    ~IdleConnections() { clear(); }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // An idle connection, or null when there is none.
    CallConnectionPtr take();
    // Keeps `conn` idle; false (and `conn` closed) when every slot is taken.
    bool put(CallConnectionPtr conn);
    // Closes every idle connection.
    void clear();

  private:
    static constexpr size_t kCacheLine = 64;
    struct alignas(kCacheLine) Slot {
        std::atomic<CallConnection*> conn{nullptr};
    };
    // The calling thread's own slot.
    static size_t homeSlot();

    Slot mSlots[kMaxIdleConnections];
};

class RemoteBinder final : public android::IBinder {
  public:
    // How long the short lookups and probes wait to connect and be greeted (checkService,
    // servicePid, the watch connection, the liveness check after a lost connection): long
    // enough for a busy service's acceptor, short enough to answer a query promptly.
    static constexpr std::chrono::milliseconds kCheckDeadline{2000};

    const android::String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    android::status_t pingBinder() override;
    android::status_t transact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags = 0) override;
    // Sends DUMP_TRANSACTION: `fd` travels with the request (the service gets a copy of it),
    // and the call returns once the service's dump has.
    android::status_t dump(int fd, const android::Vector<android::String16>& args) override;
    android::status_t linkToDeath(const android::sp<DeathRecipient>& recipient,
                                  void* cookie = nullptr, uint32_t flags = 0) override;
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>& recipient,
                                    void* cookie = nullptr, uint32_t flags = 0,
                                    android::wp<DeathRecipient>* outRecipient = nullptr) override;

    // Marks the service dead (once) and ends the watch connection, which wakes the watcher.
    void markDead() const;
    bool dead() const { return mDead; }
    // Tells every registered recipient, once; called by the death watcher.
    void sendObituaries() EXCLUDES(mDeathLock);

  private:
    friend class BinderCache;
    struct Obituary {
        android::wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    RemoteBinder(Transport& transport, std::string dirPath, ServiceFiles files, uint64_t instance,
                 UniqueFd first);
    ~RemoteBinder() override;

    // What became of the connection that a call used.
    enum class CallEnd {
        kKeep,    // usable again: the call was answered, or refused before anything was sent
        kResend,  // gone, and the request surely not served (a reclaimed connection)
        // gone: DEAD_OBJECT; FAILED_TRANSACTION for a reply that was no valid frame; TIMED_OUT
        // with a deadline, when no reply (or, one-way, no room for the request) came in time
        kLost,
    };

    // transact() without its trace arguments; `flow` is the trace flow id that goes with the
    // request.
    android::status_t deliver(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                              uint32_t flags, uint64_t flow);
    // `deadline` is the caller's (its ScopedCallTimeout), or Deadline::max().
    android::status_t transactOneway(uint32_t code, const android::Parcel& data, uint32_t flags,
                                     uint64_t flow, Deadline deadline) EXCLUDES(mOnewayLock);
    // One request (with its descriptors) and, unless one-way, its reply (the reply's descriptors
    // adopted into it), sent and received by `deadline`; large ones through the connection's
    // regions. A request whose descriptors the system refuses (one not open: BAD_VALUE) is not
    // sent, and the connection is kept.
    android::status_t call(CallConnection& conn, uint32_t code, const android::Parcel& data,
                           android::Parcel* reply, uint32_t flags, uint64_t flow, Deadline deadline,
                           CallEnd* end);
    // A new connection to this binder's registration, greeted, by `deadline`. What went wrong,
    // when it should be reported, goes to `error`; the caller logs it once it holds no lock.
    android::status_t openConnection(UniqueFd* out, std::string* error, Deadline deadline) const;
    android::status_t takeConnection(CallConnectionPtr* out, Deadline deadline);
    void returnConnection(CallConnectionPtr conn);
    void dropIdleConnections() const;
    // A connection failed under a call: DEAD_OBJECT when the service is gone, otherwise
    // FAILED_TRANSACTION (the service dropped that connection and lives on). Asks the service
    // by `deadline` at the latest.
    android::status_t connectionLost(Deadline deadline);
    // Opens the watch connection if there is none yet, holding no lock but mWatchOpenLock
    // while it connects and waits for the greeting; DEAD_OBJECT when the service is gone.
    android::status_t ensureWatch() const EXCLUDES(mWatchOpenLock, mDeathLock);
    // Made by a Transport that this process abandoned at fork(): nothing of it may be used
    // here, not even its locks.
    bool inherited() const;

    Transport& mTransport;
    const std::string mDirPath;
    const ServiceFiles mFiles;
    const uint64_t mInstance;
    mutable std::atomic<bool> mDead{false};

    // Held across a one-way send so that they go out in order: for as long as the service's
    // socket takes to take the frame, and, when the connection is (re)opened, across its connect
    // and greeting; all that together up to the frame deadline (or the caller's shorter
    // timeout). Other one-way callers of this binder wait so long; nobody else does.
    Mutex mOnewayLock;
    CallConnection mOneway GUARDED_BY(mOnewayLock);  // its regions stay unused

    // Guards the descriptor cache. A leaf; the INTERFACE_TRANSACTION that fills it runs without
    // it (two first callers may both ask; the first answer is kept).
    mutable Mutex mDescriptorLock;
    mutable bool mHaveDescriptor GUARDED_BY(mDescriptorLock) = false;
    mutable android::String16 mDescriptor GUARDED_BY(mDescriptorLock);

    // Held while the watch connection is opened, so that a binder opens one (up to
    // kCheckDeadline: other first callers of isBinderAlive and linkToDeath wait so long). Taken
    // before mDeathLock.
    mutable Mutex mWatchOpenLock ACQUIRED_BEFORE(mDeathLock);

    // Guards the obituaries, the watch connection and mWatched. Held only for bookkeeping (never
    // across a connect, a send or a receive); taken before the DeathWatcher's lock.
    mutable Mutex mDeathLock ACQUIRED_BEFORE(DeathWatcher::mLock);
    std::vector<Obituary> mObituaries GUARDED_BY(mDeathLock);
    mutable UniqueFd mWatch GUARDED_BY(mDeathLock);
    // mWatch's descriptor, for reads without the lock (markDead, isBinderAlive): set once, and
    // the descriptor stays open for the binder's life; -1 while there is none.
    mutable std::atomic<int> mWatchFd{-1};
    bool mObituariesSent GUARDED_BY(mDeathLock) = false;
    // The death watcher has been given this binder's watch since it started last.
    bool mWatched GUARDED_BY(mDeathLock) = false;

    mutable IdleConnections mIdle;
};

// The client side's lookups: one RemoteBinder per live registration of a name, so that two
// lookups of one registration give the same binder object.
class BinderCache {
  public:
    explicit BinderCache(Transport& transport) : mTransport(transport) {}
    BinderCache(const BinderCache&) = delete;
    BinderCache& operator=(const BinderCache&) = delete;

    // The binder of the live service `files` in the directory `dirPath`: NAME_NOT_FOUND when none
    // is registered, TIMED_OUT when it did not let this process connect and greet it by
    // `deadline` (Deadline::max(): it waits as long as the service takes).
    android::status_t lookup(const std::string& dirPath, const ServiceFiles& files,
                             Deadline deadline, android::sp<android::IBinder>* out) EXCLUDES(mLock);

    // Held across fork() (Transport.cpp), so that the child's copy of the cache is whole.
    Mutex& forkLock() RETURN_CAPABILITY(mLock) { return mLock; }

    // A binder is being destroyed: its name's entry goes with it, unless a later binder has
    // taken it, so that the cache holds no more entries than there are binders.
    void forget(const std::string& key, const RemoteBinder* binder) EXCLUDES(mLock);
    static std::string cacheKey(const std::string& dirPath, const ServiceFiles& files);
    // The names it keeps an entry for.
    size_t size() EXCLUDES(mLock) {
        MutexLock lock(mLock);
        return mBinders.size();
    }

  private:
    struct Cached {
        android::wp<RemoteBinder> binder;
        uint64_t instance = 0;
    };

    Transport& mTransport;
    // Guards mBinders. A leaf: a binder is made under it, and nothing is locked or let go
    // meanwhile (a binder that the cache no longer names is released after it, as its
    // destructor takes this lock).
    Mutex mLock;
    std::map<std::string, Cached> mBinders GUARDED_BY(mLock);
};

}  // namespace binderhost
