// RemoteBinder: a client's binder for a service in another process (or in this one, reached
// through its socket like any other client).
//
// Connections: the binder keeps
//   - a pool of call connections. A call takes an idle one, or opens a new one when none is idle,
//     so concurrent calls never wait for each other in the client; afterwards it keeps up to
//     kMaxIdleConnections of them idle. The service may reclaim an idle one (GOODBYE, or closed
//     before the request went out): the call then goes out again on a new connection;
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
// A child made by fork() inherits the binders of its parent together with the parent's
// connections, which it must not use: there, such a binder is dead (its calls return
// DEAD_OBJECT, it links no recipient) and a lookup makes a new one with connections of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <utils/String16.h>

#include "ServiceDirectory.h"
#include "Socket.h"
#include "UniqueFd.h"

namespace binderhost {

class RemoteBinder final : public android::IBinder {
  public:
    // Idle call connections kept per binder: a burst of more concurrent calls opens more, which
    // are closed as the calls end.
    static constexpr size_t kMaxIdleConnections = 16;
    // How long opening a connection may take, connect and greeting together: a service that
    // does not greet by then is taken as not there.
    static constexpr std::chrono::milliseconds kConnectDeadline{2000};

    // The binder of the live service `files` in the directory `dirPath`: NAME_NOT_FOUND when none
    // is registered. Two lookups of one registration give the same binder object. Waits for the
    // service's greeting until `deadline` at most.
    static android::status_t lookup(const std::string& dirPath, const ServiceFiles& files,
                                    Deadline deadline, android::sp<android::IBinder>* out);

    const android::String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    android::status_t pingBinder() override;
    android::status_t transact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags = 0) override;
    android::status_t linkToDeath(const android::sp<DeathRecipient>& recipient,
                                  void* cookie = nullptr, uint32_t flags = 0) override;
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>& recipient,
                                    void* cookie = nullptr, uint32_t flags = 0,
                                    android::wp<DeathRecipient>* outRecipient = nullptr) override;

    // Marks the service dead (once) and ends the watch connection, which wakes the watcher.
    void markDead() const;
    // Tells every registered recipient, once; called by the death watcher.
    void sendObituaries();

    // Hold the lookup cache's lock across fork(); after it, in parent and child, let go of it.
    static void forkPrepare();
    static void forkDone();

  private:
    struct Obituary {
        android::wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    RemoteBinder(std::string dirPath, ServiceFiles files, uint64_t instance, UniqueFd first);
    ~RemoteBinder() override;

    android::status_t transactOneway(uint32_t code, const android::Parcel& data, uint32_t flags);
    // One request and, unless one-way, its reply. DEAD_OBJECT: the connection is gone, and
    // `*again` says whether the request was surely not served (reclaimed connection); BAD_VALUE:
    // the reply was not a valid frame. Either way the connection must not be used again.
    android::status_t call(int fd, uint32_t code, const android::Parcel& data,
                           android::Parcel* reply, uint32_t flags, bool* again);
    android::status_t openConnection(UniqueFd* out) const;
    android::status_t takeConnection(UniqueFd* out);
    void returnConnection(UniqueFd fd);
    void dropIdleConnections() const;
    // A connection failed under a call: DEAD_OBJECT when the service is gone, otherwise
    // FAILED_TRANSACTION (the service dropped that connection and lives on).
    android::status_t connectionLost();
    // Opens the watch connection if there is none yet; DEAD_OBJECT when the service is gone.
    android::status_t watchLocked() const;
    // Made in an ancestor process (before a fork): nothing of it may be used here, not even its
    // locks, which another thread of the ancestor may have held at the fork.
    bool inherited() const;

    const std::string mDirPath;
    const ServiceFiles mFiles;
    const uint64_t mInstance;
    const uint64_t mGeneration;
    mutable std::atomic<bool> mDead{false};

    // Guards mIdle. Taken last: nothing else is taken while it is held.
    mutable std::mutex mPoolLock;
    mutable std::vector<UniqueFd> mIdle;

    // Guards mOneway, and is held across a one-way send so that they go out in order. Taken
    // before mPoolLock.
    std::mutex mOnewayLock;
    UniqueFd mOneway;

    // Guards the descriptor cache, and is held across the INTERFACE_TRANSACTION that fills it.
    // Taken before mPoolLock.
    mutable std::mutex mDescriptorLock;
    mutable bool mHaveDescriptor = false;
    mutable android::String16 mDescriptor;

    // Guards the obituaries, the watch connection and mWatched. Taken before the DeathWatcher's
    // lock and before mPoolLock.
    mutable std::mutex mDeathLock;
    std::vector<Obituary> mObituaries;
    mutable UniqueFd mWatch;
    // mWatch's descriptor, for markDead, which runs without the lock; -1 while there is none.
    mutable std::atomic<int> mWatchFd{-1};
    bool mObituariesSent = false;
    bool mWatched = false;
};

}  // namespace binderhost
