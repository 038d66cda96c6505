// The serving side: listening sockets, the acceptor thread, and the binder threads' loop over
// the readiness set; see ServiceHost.h.
#include "ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <binder/Trace.h>

#include "CallingIdentity.h"
#include "Log.h"
#include "Recorder.h"
#include "TraceEvents.h"

namespace binderhost {
namespace {

// Connections that may wait to be accepted; later connects wait in connect().
constexpr int kListenBacklog = 128;
// How long accepting is put off after running out of file descriptors: long enough for
// connections to close, short enough that waiting clients hardly notice.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
using android::host::kFreshGrace;
using android::host::kStallGrace;
// How soon the acceptor looks again at a stalled connection that a binder thread owned when
// its deadline passed.
constexpr std::chrono::milliseconds kBusyRecheck{50};
// How often requests that wait at the buffered-bytes bound try again: a few times per stall
// grace, so that one waits little longer than the bytes it waits for take to be let go.
constexpr std::chrono::milliseconds kRoomRecheck{20};
// Watches kept when the descriptor limit is unlimited (or cannot be read).
constexpr size_t kMaxWatchesUnlimited = 65536;
// The readiness-set key of the workers' wake-up eventfd; connections get keys from 1 up.
constexpr uint64_t kWakeKey = 0;
// The acceptor's key for events of its listeners' directories; listeners get keys from 1 up.
constexpr uint64_t kDirectoryEventsKey = UINT64_MAX;

// Edge-triggered: a thread is woken once per arrival, and the owner flag, not the kernel,
// keeps two threads off one connection.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kReadWriteEvents = kReadEvents | EPOLLOUT;
// In the set but reporting nothing but a hang-up (which the thread that stays with the
// connection sees itself, too): the thread that stays watches the connection itself.
constexpr uint32_t kNotWatched = EPOLLET;
// How long a binder thread stays with its connection for what comes next: the client's next
// call, the rest of a frame, room for the rest of a reply. A client calling back to back sends
// its next request well within it, so that the thread that served the last call receives the
// next one itself, in one blocking receive, without going back to the readiness set. It also
// bounds how long a client that goes quiet keeps a thread from the set (another one always
// waits there), and how long a stop or a reclaim waits for such a thread. It is each accepted
// socket's bound on a waiting receive, which the system counts in its clock ticks (at 250 Hz,
// 4 to 8 ms).
constexpr std::chrono::milliseconds kStayWait{5};
constexpr int64_t kStayWaitNs = std::chrono::nanoseconds(kStayWait).count();
// How often a binder thread counts again the CPUs it may run on (they may be changed under it).
constexpr int64_t kCpusRecountNs = std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();
// A binder thread keeps the storage of its reply parcel from call to call, so that large replies
// take no fresh memory. Storage up to this size it keeps for good; more it gives back once it
// has waited this long on the readiness set without a call, so that a burst of large calls
// does not pin memory in every thread for ever.
constexpr size_t kReplyKeptWhileIdle = 64 * 1024;
constexpr int kIdleTrimMs = 1000;
constexpr uint32_t kRequestKinds = kindBit(FrameKind::kTransaction) | kindBit(FrameKind::kWatch) |
                                   kindBit(FrameKind::kRegions);

// The section each served transaction opens around its object's work, and its tag: not the
// interface's, so that trace files show it under the category "binder".
constexpr const char* kServedSection = "binder transaction";
constexpr uint64_t kTransportTraceTag = 0;

uint64_t newInstanceId() {
    uint64_t id = 0;
    const SysResult r = sysCall("getrandom", [&] { return ::getrandom(&id, sizeof(id), 0); });
    if (!r.ok() || r.value != sizeof(id)) {
        id = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(::getpid()) << 32);
    }
    return id == 0 ? 1 : id;
}

Deadline fromNs(int64_t ns) {
    return Deadline(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Watches that all of this process's services may keep together: a share of the descriptors
// the process may open, so that watches never take those that calls need.
size_t watchTotal() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxWatchesUnlimited;
    }
    const auto share =
            static_cast<size_t>(limit.rlim_cur) / android::host::kWatchShareOfDescriptors;
    return std::clamp<size_t>(share, 1, kMaxWatchesUnlimited);
}

// The CPUs the calling thread may run on; 1 when that cannot be told.
int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const SysResult r =
            sysCall("sched_getaffinity", [&] { return ::sched_getaffinity(0, sizeof(set), &set); });
    return r.ok() ? std::max(CPU_COUNT(&set), 1) : 1;
}

void signal(const UniqueFd& fd) {
    if (!fd.valid()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof(one));
}

// Reads everything there is (an eventfd's count, inotify's events).
void drain(int fd) {
    alignas(8) char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

SysResult newEventFd(UniqueFd* out) {
    const SysResult r = sysCall("eventfd", [] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    if (r.ok()) out->reset(static_cast<int>(r.value));
    return r;
}

SysResult rearm(int epoll, int fd, uint64_t key, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return sysCall("epoll_ctl", [&] { return ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev); });
}

}  // namespace

ServiceHost::ServiceHost(const Settings& settings, Counters& counters, Faults& faults,
                         MethodStats& stats, BufferBudget& buffers, SharedRegions& regions)
    : mSettings(settings),
      mCounters(counters),
      mFaults(faults),
      mStats(stats),
      mBuffers(buffers),
      mRegions(regions) {
    mBuffers.setReclaimer([this] { return reclaimForRoom(); });
}

ServiceHost::~ServiceHost() {
    stopAccepting();
    closeConnections();
    mBuffers.setReclaimer(nullptr);
}

android::status_t ServiceHost::addService(const std::string& dirPath, const ServiceFiles& files,
                                          const android::sp<android::IBinder>& binder) {
    {
        MutexLock lock(mLock);
        if (mFailure != android::OK) return mFailure;
    }
    Listener listener;
    std::string error;
    if (android::status_t st = openServiceDirectory(dirPath, &listener.dir, &error);
        st != android::OK) {
        logError(error);
        return st;
    }
    // Recorded under the name before its socket appears, so that a lookup can tell that the
    // socket it reaches is this registration's.
    listener.instance = newInstanceId();
    if (android::status_t st = lockServiceName(listener.dir.get(), files, listener.instance,
                                               &listener.lock, &error);
        st != android::OK) {
        logError(error);
        return st;
    }
    listener.mode = mSettings.socketMode();
    if (android::status_t st =
                publishServiceSocket(listener.dir.get(), files, listener.mode, kListenBacklog,
                                     &listener.fd, &listener.socketFile, &error);
        st != android::OK) {
        logError(error);
        return st;
    }
    listener.files = files;
    listener.binder = binder;
    listener.stats = mStats.service(files.name);

    android::status_t st;
    {
        MutexLock lock(mLock);
        st = mFailure;
        if (st == android::OK) st = startLocked(&error);
        if (st == android::OK) watchSocketFileLocked(listener);
        if (st == android::OK) {
            mListeners.emplace(mNextId++, std::move(listener));
            wakeAcceptorLocked();
            return android::OK;
        }
    }
    removeServiceFiles(listener.dir.get(), files);
    if (!error.empty()) logError("service " + files.name + ": " + error);
    return st;
}

android::status_t ServiceHost::readinessSetLocked() {
    if (mEpoll.valid()) return android::OK;
    SysResult r = sysCall("epoll_create1", [] { return ::epoll_create1(EPOLL_CLOEXEC); });
    if (!r.ok()) return r.status();
    UniqueFd epoll(static_cast<int>(r.value));
    UniqueFd wake;
    r = newEventFd(&wake);
    if (!r.ok()) return r.status();
    // Level-triggered: once signalled, it wakes every worker, each in turn.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    r = sysCall("epoll_ctl",
                [&] { return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev); });
    if (!r.ok()) return r.status();
    mEpoll = std::move(epoll);
    mWorkerWake = std::move(wake);
    if (mWorkersStopping) signal(mWorkerWake);
    return android::OK;
}

android::status_t ServiceHost::startLocked(std::string* error) {
    if (android::status_t st = readinessSetLocked(); st != android::OK) return st;
    if (mAcceptor.joinable()) return android::OK;
    SysResult r = newEventFd(&mAcceptorWake);
    if (!r.ok()) return r.status();
    mStopping = false;
    r = startThread(&mAcceptor, mFaults.take(Fault::kServingThreadStart),
                    [this] { acceptorLoop(); });
    if (!r.ok()) {
        bump(mCounters.threadStartFailures);
        mAcceptorWake.reset();
        *error = "no acceptor thread: " + r.message();
        return r.status();
    }
    return android::OK;
}

void ServiceHost::wakeAcceptorLocked() {
    signal(mAcceptorWake);
}

void ServiceHost::watchSocketFileLocked(const Listener& listener) {
    if (!mDirectoryEvents.valid()) {
        const SysResult r =
                sysCall("inotify_init1", [] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
        if (!r.ok()) return;  // unwatched: a removed socket file is not made again
        mDirectoryEvents.reset(static_cast<int>(r.value));
    }
    watchForRemovals(mDirectoryEvents.get(), listener.dir.get());
}

void ServiceHost::restoreSocketFilesLocked(std::vector<std::string>* log) {
    for (auto& [id, listener] : mListeners) {
        if (serviceSocketIs(listener.dir.get(), listener.files, listener.socketFile)) continue;
        // Removed or replaced by hand while the name is still this process's: made again, so
        // that the name stays reachable. Connections that the old socket had not been asked to
        // take yet are refused, and their clients look the name up again.
        UniqueFd fd;
        std::string error;
        if (publishServiceSocket(listener.dir.get(), listener.files, listener.mode, kListenBacklog,
                                 &fd, &listener.socketFile, &error) != android::OK) {
            log->push_back(error + " (its socket file was removed, and cannot be made again)");
            continue;
        }
        listener.fd = std::move(fd);
        log->push_back("service " + listener.files.name +
                       ": its socket file was removed or replaced; made again");
    }
}

void ServiceHost::acceptorLoop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    std::vector<std::string> log;
    for (;;) {
        Deadline wakeAt;
        {
            MutexLock lock(mLock);
            if (mStopping || mFailure != android::OK) return;
            wakeAt = nextDeadlineLocked();
            mAcceptorSleepsUntil = wakeAt;
            fds.assign(1, pollfd{mAcceptorWake.get(), POLLIN, 0});
            ids.assign(1, 0);
            if (mDirectoryEvents.valid()) {
                fds.push_back(pollfd{mDirectoryEvents.get(), POLLIN, 0});
                ids.push_back(kDirectoryEventsKey);
            }
            for (auto& [id, listener] : mListeners) {
                if (!listener.armed || listener.retryPending) continue;
                fds.push_back(pollfd{listener.fd.get(), POLLIN, 0});
                ids.push_back(id);
            }
        }
        bump(mCounters.readinessWaits);
        const SysResult r = mFaults.take(Fault::kServingWait)
                                    ? sysFailure("poll", EIO)
                                    : waitUntil("poll", wakeAt, [&](int timeout) {
                                          return ::poll(fds.data(), fds.size(), timeout);
                                      });
        if (!r.ok()) {
            failed(r);
            return;
        }
        if (fds[0].revents) drain(fds[0].fd);
        {
            MutexLock lock(mLock);
            mAcceptorSleepsUntil = Deadline::min();
            if (mStopping || mFailure != android::OK) return;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (ids[i] == kDirectoryEventsKey) {
                    drain(fds[i].fd);
                    restoreSocketFilesLocked(&log);
                    continue;
                }
                if (auto l = mListeners.find(ids[i]); l != mListeners.end()) {
                    acceptLocked(ids[i], l->second, &log);
                }
            }
            expireLocked(Clock::now());
            rearmRoomWaitersLocked(&log);
        }
        for (const std::string& line : log)
            logError(line);
        log.clear();
    }
}

Deadline ServiceHost::nextDeadlineLocked() {
    Deadline next = Deadline::max();
    for (auto& [id, conn] : mConnections) {
        const Connection::Shared& shared = conn->shared.with(mLock);
        if (shared.hasDeadline) next = std::min(next, shared.deadline);
    }
    for (auto& [id, listener] : mListeners) {
        if (listener.retryPending) next = std::min(next, listener.retryAt);
    }
    if (!mRoomWaiters.empty()) next = std::min(next, Clock::now() + kRoomRecheck);
    return next;
}

void ServiceHost::expireLocked(Deadline now) {
    std::vector<ConnectionPtr> stalled;
    for (auto& [id, conn] : mConnections) {
        Connection::Shared& shared = conn->shared.with(mLock);
        if (!shared.hasDeadline || now < shared.deadline) continue;
        // A thread working on it may be about to finish it: looked at again shortly.
        if (takeIdle(*conn)) {
            stalled.push_back(conn);
        } else {
            shared.deadline = now + kBusyRecheck;
        }
    }
    for (auto& conn : stalled) {
        bump(mCounters.framesExpired);
        dropLocked(conn);
    }
    for (auto& [id, listener] : mListeners) {
        if (listener.retryPending && now >= listener.retryAt) listener.retryPending = false;
    }
}

ServiceHost::Reclaim ServiceHost::reclaimLocked(uint64_t listenerId, Deadline* retryAt,
                                                std::vector<std::string>* log) {
    struct Candidate {
        Deadline since;  // stalled: under way since; idle: last used
        uint64_t id;
        ConnectionPtr conn;
    };
    std::vector<Candidate> stalled;
    std::vector<Candidate> idle;
    const Deadline now = Clock::now();
    *retryAt = Deadline::max();
    for (auto& [id, conn] : mConnections) {
        if (listenerId != 0 && conn->listener != listenerId) continue;
        const Connection::Shared& shared = conn->shared.with(mLock);
        if (shared.watch) continue;
        if (shared.hasDeadline) {
            if (now - shared.since >= kStallGrace) {
                stalled.push_back(Candidate{shared.since, id, conn});
            } else {
                *retryAt = std::min(*retryAt, shared.since + kStallGrace);
            }
            continue;
        }
        // The owner first (seq_cst, after mStarved was set): a connection seen owned here is let
        // go later, and its thread then finds mStarved set.
        if (conn->owner.load(std::memory_order_seq_cst) == kOwnedAgain) continue;
        const int64_t used = conn->lastUsed.load(std::memory_order_acquire);
        if (used == kInUse) continue;
        // Just greeted and not used yet: its client is about to send on it.
        if (!conn->carried.load(std::memory_order_relaxed) && now - fromNs(used) < kFreshGrace) {
            *retryAt = std::min(*retryAt, fromNs(used) + kFreshGrace);
            continue;
        }
        idle.push_back(Candidate{fromNs(used), id, conn});
    }
    auto order = [](const Candidate& a, const Candidate& b) {
        return std::tie(a.since, a.id) < std::tie(b.since, b.id);
    };
    std::sort(stalled.begin(), stalled.end(), order);
    std::sort(idle.begin(), idle.end(), order);
    for (const Candidate& candidate : stalled) {
        // Owned: its thread is moving it on right now, so it has not stalled after all.
        if (takeIdle(*candidate.conn)) {
            reclaimStalledLocked(candidate.conn);
            return Reclaim::kDone;
        }
    }
    for (const Candidate& candidate : idle) {
        Connection& conn = *candidate.conn;
        if (hasUnreadInput(conn.fd.get())) {
            // A request is waiting, so the connection is not idle. Its readiness may have been
            // used up while its last call was answered (a client that sent again before reading
            // its reply): armed again, so that a thread serves it rather than it holding its
            // place under the cap for good. An owner sees to that itself.
            if (conn.owner.load(std::memory_order_seq_cst) != kFree) continue;
            if (!rearmOrDropLocked(candidate.conn, log)) return Reclaim::kDone;
            continue;
        }
        if (takeIdle(conn)) return reclaimTakenLocked(candidate.conn, log);
        // Owned: its thread has sent the last reply and is about to let go. It closes the
        // connection as it does.
        uint32_t seen = kOwned;
        if (conn.owner.compare_exchange_strong(seen, kReclaim, std::memory_order_seq_cst) ||
            seen == kReclaim) {
            return Reclaim::kPending;
        }
        if (seen == kFree && takeIdle(conn)) return reclaimTakenLocked(candidate.conn, log);
        // Ready again: not idle after all.
    }
    return Reclaim::kNone;
}

ServiceHost::Reclaim ServiceHost::reclaimTakenLocked(const ConnectionPtr& conn,
                                                     std::vector<std::string>* log) {
    if (reclaimIdleLocked(conn)) return Reclaim::kDone;
    // A request came in after all: a thread serves it, then finds the connection's end.
    conn->owner.store(kFree, std::memory_order_seq_cst);
    return rearmOrDropLocked(conn, log) ? Reclaim::kPending : Reclaim::kDone;
}

bool ServiceHost::rearmOrDropLocked(const ConnectionPtr& conn, std::vector<std::string>* log) {
    const SysResult r = rearm(mEpoll.get(), conn->fd.get(), conn->id, kReadEvents);
    if (r.ok()) return true;
    bump(mCounters.rearmFailures);
    log->push_back("service " + conn->serviceName + ": connection dropped: " + r.message());
    dropLocked(conn);
    return false;
}

bool ServiceHost::reclaimIdleLocked(const ConnectionPtr& conn) {
    // From here its client's sends fail at once, and it sends again on a new connection; what it
    // sent before is in the socket already, and is looked for once more now.
    shutdownReceiving(conn->fd.get());
    if (hasUnreadInput(conn->fd.get())) return false;
    // Told, so that a client waiting on it knows that nothing it sent was served.
    sendFrame(mCounters, conn->fd.get(), FrameHeader{FrameKind::kGoodbye, 0, 0, 0}, nullptr,
              nullptr, Clock::now());
    bump(mCounters.reclaimed);
    if (conn->oneway.load(std::memory_order_relaxed)) bump(mCounters.reclaimedOneway);
    dropLocked(conn);
    conn->reader.releaseBuffer(true);
    conn->fd.reset();
    return true;
}

void ServiceHost::reclaimStalledLocked(const ConnectionPtr& conn) {
    // A GOODBYE only between frames that the client reads: inside a reply it would garble it.
    if (!conn->writer.pending()) {
        sendFrame(mCounters, conn->fd.get(), FrameHeader{FrameKind::kGoodbye, 0, 0, 0}, nullptr,
                  nullptr, Clock::now());
    }
    bump(mCounters.reclaimed);
    bump(mCounters.reclaimedStalled);
    if (conn->oneway.load(std::memory_order_relaxed)) bump(mCounters.reclaimedOneway);
    dropLocked(conn);
    conn->reader.releaseBuffer(true);
    conn->writer.releaseBuffer();
    conn->fd.reset();
}

void ServiceHost::acceptLocked(uint64_t id, Listener& listener, std::vector<std::string>* log) {
    const size_t cap = mSettings.connectionCap();
    // The poll found a connection waiting; after one is taken, only the next poll tells.
    bool waiting = true;
    auto putOff = [&](Deadline until) {
        listener.retryPending = true;
        listener.retryAt = until;
    };
    for (;;) {
        if (listener.connections >= cap) {
            if (!waiting) return;
            // Set before looking for a connection to reclaim: one that its thread lets go after
            // the look finds the flag and wakes this thread (serveConnection).
            mStarved.store(true, std::memory_order_seq_cst);
            Deadline retryAt;
            const Reclaim reclaim = reclaimLocked(id, &retryAt, log);
            if (reclaim == Reclaim::kNone && retryAt != Deadline::max()) {
                // Looked at again once one of them may go.
                putOff(retryAt);
                return;
            }
            if (reclaim != Reclaim::kDone) {
                // Every connection is busy, or the chosen one is being let go: the rest wait in
                // the backlog until one closes or becomes idle.
                listener.armed = false;
                return;
            }
        }
        UniqueFd fd;
        const SysResult r = acceptConnection(listener.fd.get(), kStayWait, &fd);
        if (!r.ok()) {
            if (r.error == EAGAIN) return;
            if (r.error == EMFILE || r.error == ENFILE) {
                // Out of descriptors: as at the cap, a connection of any service here makes room,
                // and this one is taken at once.
                Deadline retryAt;
                if (reclaimLocked(0, &retryAt, log) == Reclaim::kDone) {
                    bump(mCounters.reclaimedForDescriptors);
                    continue;
                }
                bump(mCounters.acceptRetries);
                putOff(std::min(retryAt, Clock::now() + kAcceptRetryDelay));
                return;
            }
            waiting = false;
            if (r.error == ENOBUFS || r.error == ENOMEM) {
                // Out of memory: a passing condition. The connection stays queued and is taken
                // once something has been let go.
                bump(mCounters.acceptRetries);
                putOff(Clock::now() + kAcceptRetryDelay);
                return;
            }
            bump(mCounters.acceptFailures);
            // The client went away while it waited to be taken on.
            if (r.error == ECONNABORTED || r.error == EPROTO) continue;
            log->push_back("service " + listener.files.name + ": " + r.message());
            return;
        }
        waiting = false;
        auto conn = std::make_shared<Connection>(mBuffers);
        conn->id = mNextId++;
        conn->listener = id;
        conn->binder = listener.binder;
        conn->serviceName = listener.files.name;
        conn->stats = listener.stats;
        conn->lastUsed.store(nowNs(), std::memory_order_relaxed);
        if (const SysResult peer = peerCredentials(fd.get(), &conn->peer); !peer.ok()) {
            bump(mCounters.acceptFailures);
            log->push_back("service " + listener.files.name + ": " + peer.message());
            continue;
        }
        uint8_t hello[kHelloPayloadSize];
        for (size_t i = 0; i < sizeof(hello); ++i) {
            hello[i] = static_cast<uint8_t>(listener.instance >> (8 * i));
        }
        // A new socket has room for the greeting; one that has not is not worth waiting for,
        // and a client that has gone already (a pid query) needs none.
        if (sendFrame(mCounters, fd.get(), FrameHeader{FrameKind::kHello, 0, 0, sizeof(hello)},
                      hello, nullptr, Clock::now()) != android::OK) {
            bump(mCounters.acceptFailures);
            continue;
        }
        conn->fd = std::move(fd);
        conn->watched = kReadEvents;
        epoll_event ev{};
        ev.events = kReadEvents;
        ev.data.u64 = conn->id;
        const int epoll = mEpoll.get();
        const SysResult added = sysCall("epoll_ctl", [&] {
            return ::epoll_ctl(epoll, EPOLL_CTL_ADD, conn->fd.get(), &ev);
        });
        if (!added.ok()) {
            bump(mCounters.acceptFailures);
            log->push_back("service " + listener.files.name + ": " + added.message());
            continue;
        }
        mConnections.emplace(conn->id, conn);
        ++listener.connections;
        bump(mCounters.accepted);
    }
}

bool ServiceHost::acquire(Connection& conn) {
    uint32_t seen = kFree;
    for (;;) {
        if (seen == kFree) {
            if (conn.owner.compare_exchange_weak(seen, kOwned, std::memory_order_acq_rel)) {
                return true;
            }
            continue;
        }
        if (seen == kOwned) {
            // Owned: its owner looks again before it lets go.
            if (conn.owner.compare_exchange_weak(seen, kOwnedAgain, std::memory_order_acq_rel)) {
                return false;
            }
            continue;
        }
        // kOwnedAgain: its owner looks again anyway. kReclaim: its owner looks for input before
        // it decides.
        return false;
    }
}

bool ServiceHost::takeIdle(Connection& conn) {
    uint32_t seen = kFree;
    return conn.owner.compare_exchange_strong(seen, kOwned, std::memory_order_seq_cst);
}

ServiceHost::Release ServiceHost::release(Connection& conn) {
    uint32_t seen = kOwned;
    if (conn.owner.compare_exchange_strong(seen, kFree, std::memory_order_seq_cst)) {
        return Release::kDone;
    }
    if (seen == kReclaim) return Release::kReclaim;
    // Ready again while owned: the owner goes on. Nobody else changes kOwnedAgain.
    conn.owner.store(kOwned, std::memory_order_relaxed);
    return Release::kAgain;
}

void ServiceHost::runWorker(const std::function<void()>& onBusy) {
    Worker worker(mStats);
    {
        MutexLock lock(mLock);
        if (readinessSetLocked() != android::OK) return;
        worker.epoll = mEpoll.get();
        worker.wake = mWorkerWake.get();
    }
    mWorkers.fetch_add(1);
    struct Leaving {
        std::atomic<int>& workers;
        ~Leaving() { workers.fetch_sub(1); }
    } leaving{mWorkers};
    for (;;) {
        if (mWorkersStopping.load()) return;
        epoll_event ev{};
        const bool holding = worker.state.reply.dataCapacity() > kReplyKeptWhileIdle;
        mIdleWorkers.fetch_add(1);
        bump(mCounters.readinessWaits);
        const SysResult r =
                mFaults.take(Fault::kServingWait)
                        ? sysFailure("epoll_wait", EIO)
                        : sysCall("epoll_wait", [&] {
                              return ::epoll_wait(worker.epoll, &ev, 1, holding ? kIdleTrimMs : -1);
                          });
        // The last waiting thread took work: the pool may grow, so that the next request has
        // a thread to wake.
        const uint64_t key = ev.data.u64;  // copied out: epoll_event is packed
        if (mIdleWorkers.fetch_sub(1) == 1 && r.ok() && key != kWakeKey) onBusy();
        if (!r.ok()) {
            failed(r);
            return;
        }
        if (r.value == 0) worker.state.reply.freeData();
        if (r.value == 0 || key == kWakeKey) continue;
        ConnectionPtr conn;
        {
            MutexLock lock(mLock);
            if (auto c = mConnections.find(key); c != mConnections.end()) conn = c->second;
        }
        if (conn) serveConnection(conn, worker);
    }
}

void ServiceHost::serveConnection(const ConnectionPtr& conn, Worker& worker) {
    if (!acquire(*conn)) return;
    if (!conn->backToBack) {
        // Woken by its next request: a short pause since its last call ended means it calls
        // back to back again.
        const int64_t last = conn->lastUsed.load(std::memory_order_relaxed);
        conn->backToBack = last != kInUse && nowNs() - last < kStayWaitNs;
    }
    bool wait = false;  // this thread stays: the next receive waits for the client
    for (;;) {
        const bool betweenCalls = wait && !conn->reader.midFrame();
        const Progress progressed = progress(conn, worker.state, wait);
        if (progressed == Progress::kDropped) {  // nobody owns it again
            endStay(worker);
            return;
        }
        // Quiet for the whole wait after a call: not waited for after its calls any more.
        if (progressed == Progress::kQuiet && betweenCalls) conn->backToBack = false;
        wait = false;
        if (progressed == Progress::kOpen) {
            const Stay stayed = stay(*conn, worker);
            wait = stayed == Stay::kForInput;
            if (stayed != Stay::kLeave) continue;
        }
        endStay(worker);
        // Back to the readiness set, watched for what it waits for: the next request, and room
        // for a reply not yet out.
        if (!watch(*conn, worker, conn->writer.pending() ? kReadWriteEvents : kReadEvents)) {
            drop(conn);
            return;
        }
        const Release released = release(*conn);
        if (released == Release::kDone) break;
        if (released == Release::kReclaim && reclaimOnRelease(conn)) return;
    }
    // A client waits to be accepted at the cap: this connection may make room for it now. The
    // acceptor sets the flag before it looks at the connections, and this thread reads it after
    // letting go, both seq_cst: either the acceptor saw this connection free, or this thread
    // sees the flag.
    if (mStarved.load(std::memory_order_seq_cst)) wakeStarved();
}

ServiceHost::Stay ServiceHost::stay(Connection& conn, Worker& worker) {
    const bool output = conn.writer.pending();
    // Between calls, worth it only while the client calls back to back. A watch never sends
    // again.
    if (!output && !conn.reader.midFrame() && (!conn.backToBack || conn.watching)) {
        return Stay::kLeave;
    }
    // Not when the acceptor asks for this one (it is idle), nor while a client waits to be
    // accepted at the cap: a thread that stayed would keep a busy connection from ever being let
    // go, and the acceptor's ask for it is forgotten once it turns out busy (reclaimOnRelease).
    // Nor when the workers stop.
    if (conn.owner.load(std::memory_order_relaxed) == kReclaim ||
        mStarved.load(std::memory_order_seq_cst) ||
        mWorkersStopping.load(std::memory_order_relaxed)) {
        return Stay::kLeave;
    }
    // A place among the staying threads is taken once, and kept until the connection goes
    // back. Another binder thread does not stay, to serve every other connection. And no more
    // stay than the CPUs this thread may run on, less one for the set (but one at least): a
    // staying thread waits for one client only, more of them than can run at once would only
    // take turns on the CPUs, each woken for its own client, where the threads on the set wake
    // once for several requests that wait.
    if (!worker.staying) {
        // The end of the call just served, when there was one: the clock read then.
        const int64_t ended = conn.lastUsed.load(std::memory_order_relaxed);
        const int64_t now = ended != kInUse ? ended : nowNs();
        if (worker.cpus == 0 || now - worker.cpusCountedAt >= kCpusRecountNs) {
            worker.cpus = usableCpus();
            worker.cpusCountedAt = now;
        }
        const int places = std::min(mWorkers.load(std::memory_order_relaxed) - 1,
                                    std::max(worker.cpus - 1, 1));
        int staying = mStaying.load(std::memory_order_relaxed);
        do {
            if (staying >= places) return Stay::kLeave;
        } while (!mStaying.compare_exchange_weak(staying, staying + 1, std::memory_order_relaxed));
        worker.staying = true;
    }
    // Out of the set meanwhile, so that what arrives wakes this thread alone.
    if (!watch(conn, worker, kNotWatched)) return Stay::kLeave;
    if (!output) return Stay::kForInput;
    // Room for the rest of the reply. The socket's bound applies to a send that waits, which
    // would wait for all of it: the wait for room is a poll.
    pollfd fds[2] = {{conn.fd.get(), POLLOUT, 0}, {worker.wake, POLLIN, 0}};
    bump(mCounters.readinessWaits);
    const SysResult r = waitUntil("poll", Clock::now() + kStayWait,
                                  [&](int timeout) { return ::poll(fds, 2, timeout); });
    return r.ok() && fds[0].revents != 0 ? Stay::kForOutput : Stay::kLeave;
}

void ServiceHost::endStay(Worker& worker) {
    if (!worker.staying) return;
    worker.staying = false;
    mStaying.fetch_sub(1, std::memory_order_relaxed);
}

void ServiceHost::wakeStarved() {
    MutexLock lock(mLock);
    mStarved.store(false, std::memory_order_seq_cst);
    // Looked at again now, also where the acceptor meant to wait for a connection's grace to
    // end: the one let go may have just carried its first call, or ended its frame.
    for (auto& [id, listener] : mListeners) {
        listener.armed = true;
        listener.retryPending = false;
    }
    wakeAcceptorLocked();
}

bool ServiceHost::reclaimOnRelease(const ConnectionPtr& conn) {
    if (!conn->reader.midFrame() && !conn->writer.pending() && !hasUnreadInput(conn->fd.get())) {
        MutexLock lock(mLock);
        if (reclaimIdleLocked(conn)) return true;
    }
    // Busy after all (if it was half closed meanwhile, it ends once it has served what came
    // before). The acceptor is starved: once this thread lets go, it chooses again.
    conn->owner.store(kOwned, std::memory_order_seq_cst);
    return false;
}

ServiceHost::Progress ServiceHost::progress(const ConnectionPtr& conn, WorkerState& state,
                                            bool wait) {
    const int fd = conn->fd.get();
    if (conn->writer.pending()) {
        if (afterSend(conn, conn->writer.resume(mCounters, fd), /*resumed=*/true) ==
            Progress::kDropped) {
            return Progress::kDropped;
        }
        if (conn->writer.pending()) return Progress::kOpen;
    }
    for (;; wait = false) {
        switch (conn->reader.readFrom(mCounters, fd, kRequestKinds, mSettings.transactionLimit(),
                                      wait)) {
            case FrameReader::Result::kNothing:
                if (wait) return Progress::kQuiet;
                [[fallthrough]];
            case FrameReader::Result::kNeedMore:
                if (conn->reader.midFrame()) setDeadline(*conn, true);
                return Progress::kOpen;
            case FrameReader::Result::kMalformed:
                if (conn->reader.outOfRoom()) {
                    // The rest of the frame stays in the socket until there is room for it. The
                    // thread leaves it (as after a quiet wait): the readiness set is armed again
                    // for it once room is let go.
                    waitForRoom(*conn);
                    return Progress::kQuiet;
                }
                bump(mCounters.rejected);
                drop(conn);
                return Progress::kDropped;
            case FrameReader::Result::kPeerGone:
                drop(conn);
                return Progress::kDropped;
            case FrameReader::Result::kComplete:
                break;
        }
        setDeadline(*conn, false);
        conn->waitingForRoom = false;
        conn->lastUsed.store(kInUse, std::memory_order_relaxed);
        conn->carried.store(true, std::memory_order_relaxed);
        const FrameHeader header = conn->reader.header();
        if (header.kind == FrameKind::kWatch) {
            conn->reader.next();
            if (header.length != 0) {
                bump(mCounters.rejected);
                drop(conn);
                return Progress::kDropped;
            }
            if (!markWatch(*conn)) {
                drop(conn);
                return Progress::kDropped;
            }
            // A watch buffers nothing. Its peer may send nothing more: should it have, that is
            // read now, and refused.
            conn->reader.releaseBuffer(true);
            if (!hasUnreadInput(fd)) return Progress::kOpen;
            continue;
        }
        if (header.kind == FrameKind::kRegions) {
            conn->reader.next();
            // Once, on a connection that carries calls.
            if (header.length != 0 || conn->takesRegions || conn->watching) {
                bump(mCounters.rejected);
                drop(conn);
                return Progress::kDropped;
            }
            conn->takesRegions = true;
            // Nothing is served: the connection is idle again, as before the offer.
            conn->lastUsed.store(nowNs(), std::memory_order_release);
            continue;
        }
        if (conn->watching) {
            // A watch carries nothing else: a call on one would be a call outside the cap.
            conn->reader.next();
            bump(mCounters.rejected);
            drop(conn);
            return Progress::kDropped;
        }
        conn->transacted = true;
        const bool oneway = (header.flags & android::IBinder::FLAG_ONEWAY) != 0;
        if (oneway && !conn->oneway.load(std::memory_order_relaxed)) {
            conn->oneway.store(true, std::memory_order_relaxed);
        }
        android::status_t status = android::OK;
        int64_t ended = 0;
        const bool served = runTransaction(*conn, state, &status, &ended);
        const bool released = conn->reader.regionReleased();
        conn->reader.next();
        // The request is done with: a large frame's buffer goes, a first message's stays.
        conn->reader.releaseBuffer(false);
        if (!served) {
            // Its descriptors are not the parcel's objects: refused, and every one closed.
            bump(mCounters.rejected);
            drop(conn);
            return Progress::kDropped;
        }
        // Forked inside the transaction: in the child, the connection is the parent's.
        if (mAbandoned.load(std::memory_order_relaxed)) return Progress::kDropped;
        // The call has ended (its reply goes out now): the connection is idle from here.
        conn->lastUsed.store(ended, std::memory_order_release);
        // One-way frames may follow each other: the next one is looked for at once. After a
        // reply the client sends nothing before it has read it.
        if (oneway) {
            releaseReply(state);
            continue;
        }
        if (status == android::OK && state.reply.dataSize() > mSettings.transactionLimit()) {
            status = android::FAILED_TRANSACTION;
        }
        const bool withData = status == android::OK;
        const FrameHeader out{FrameKind::kReply, static_cast<uint32_t>(status),
                              released ? kReplyRegionReleased : 0,
                              withData ? static_cast<uint32_t>(state.reply.dataSize()) : 0};
        FrameObjects objects;
        if (withData) collectObjects(state.reply, &objects);
        // Through this connection's region when its client takes replies so, the region counted
        // under the buffered-bytes bound.
        const RegionPolicy policy{&mRegions, mSettings.sharedMemoryThreshold(),
                                  regionBound(mSettings.transactionLimit())};
        const FrameWriter::Result sent = conn->writer.send(
                mCounters, fd, out, withData ? state.reply.data() : nullptr,
                withData ? &objects : nullptr, conn->takesRegions ? &policy : nullptr);
        releaseReply(state);
        return afterSend(conn, sent, /*resumed=*/false);
    }
}

ServiceHost::Progress ServiceHost::afterSend(const ConnectionPtr& conn, FrameWriter::Result sent,
                                             bool resumed) {
    switch (sent) {
        case FrameWriter::Result::kDone:
            if (resumed) setDeadline(*conn, false);
            return Progress::kOpen;
        case FrameWriter::Result::kBlocked:
            // The rest goes out as the client reads; the frame deadline bounds the wait.
            if (!resumed) setDeadline(*conn, true);
            return Progress::kOpen;
        case FrameWriter::Result::kPeerGone:
            // A client that has gone away, or the rest of a reply that cannot be kept under the
            // buffered-bytes bound once its first part is out: either costs this call only.
            if (conn->writer.outOfRoom()) bump(mCounters.bufferRefusals);
            drop(conn);
            return Progress::kDropped;
        case FrameWriter::Result::kRefused:
            // The reply cannot be kept (no room under the buffered-bytes bound), or its
            // descriptors cannot be sent (one is not open, or too many are in flight): the
            // caller is told that the call failed, in its place.
            if (conn->writer.outOfRoom()) {
                bump(mCounters.bufferRefusals);
            } else {
                logError("service " + conn->serviceName +
                         ": a reply's descriptors could not be sent; the caller gets "
                         "FAILED_TRANSACTION");
            }
            return afterSend(
                    conn,
                    conn->writer.send(
                            mCounters, conn->fd.get(),
                            FrameHeader{FrameKind::kReply,
                                        static_cast<uint32_t>(android::FAILED_TRANSACTION), 0, 0},
                            nullptr),
                    resumed);
    }
    return Progress::kDropped;
}

void ServiceHost::releaseReply(WorkerState& state) {
    // Sent (the receiver has its copies) or kept by the writer: the reply's own descriptors are
    // closed now rather than with this thread's next transaction.
    if (state.reply.hasFileDescriptors()) state.reply.setDataSize(0);
}

bool ServiceHost::runTransaction(Connection& conn, WorkerState& state, android::status_t* result,
                                 int64_t* ended) {
    const FrameHeader& header = conn.reader.header();
    const bool oneway = (header.flags & android::IBinder::FLAG_ONEWAY) != 0;
    // Storage beyond the limit held a reply that could not be sent: not worth keeping.
    if (state.reply.dataCapacity() > mSettings.transactionLimit()) {
        state.reply.freeData();
    } else {
        state.reply.setDataSize(0);
    }
    android::status_t status = conn.reader.deliver(&state.data);
    // Descriptors that are not the parcel's objects, or a body outside the peer's region.
    if (status == android::BAD_VALUE) return false;
    if (status == android::OK && header.code == kMethodStatsTransaction) {
        // Answered here: the binder never sees it, and it is neither counted nor recorded.
        status = mStats.answer(conn.stats, state.data, &state.reply, conn.peer.uid,
                               transportStats());
        state.data.setDataReference(nullptr, 0);
        *ended = nowNs();
        *result = status;
        return true;
    }
    size_t replyBytes = 0;  // that go back to the caller
    if (status == android::OK) {
        ScopedCallingIdentity caller(conn.peer.pid, conn.peer.uid);
        bump(mCounters.transactions);
        // The caller's flow ends at this section, inside which the object's own sections nest;
        // it begins before the statistics look for the first section of the object's own.
        android::binder::traceFlowIn(header.flow);
        android::binder::atrace_begin(kTransportTraceTag, kServedSection);
        // The one place where a served call's time and outcome are recorded. The clock is read
        // once at the end, for the call's time and the connection's last use alike.
        const MethodStats::Call call = mStats.begin(state.stats, conn.stats, header.code);
        status = conn.binder->transact(header.code, state.data, &state.reply, header.flags);
        *ended = nowNs();
        mStats.end(call, status, state.reply, *ended);
        replyBytes = oneway || status != android::OK ? 0 : state.reply.dataSize();
        android::binder::traceSectionArgs({{"code", header.code},
                                           android::binder::TraceArg::status("status", status),
                                           {"request_bytes", header.length},
                                           {"reply_bytes", replyBytes}});
        android::binder::atrace_end(kTransportTraceTag);
    } else {
        *ended = nowNs();
    }
    if (recordingEnabled()) {
        recordTransaction(RecordedTransaction{RecordDirection::kServed, &conn.serviceName,
                                              header.code, header.flags, state.data.data(),
                                              header.length, status,
                                              oneway ? nullptr : state.reply.data(), replyBytes});
    }
    // The request's bytes may be the connection's buffer, which the next frame overwrites; its
    // descriptors are closed with them.
    state.data.setDataReference(nullptr, 0);
    *result = status;
    return true;
}

void ServiceHost::setDeadline(Connection& conn, bool on) {
    if (conn.deadlineSet == on) return;
    conn.deadlineSet = on;
    MutexLock lock(mLock);
    Connection::Shared& shared = conn.shared.with(mLock);
    shared.hasDeadline = on;
    if (on) {
        shared.since = Clock::now();
        shared.deadline = shared.since + mSettings.frameDeadline();
        if (shared.deadline < mAcceptorSleepsUntil) {
            mAcceptorSleepsUntil = shared.deadline;
            wakeAcceptorLocked();
        }
    }
}

bool ServiceHost::markWatch(Connection& conn) {
    // A connection that has carried calls would take its buffers out of the cap with it.
    if (conn.transacted) {
        bump(mCounters.watchesRefused);
        return false;
    }
    if (conn.watching) return true;
    const size_t total = watchTotal();
    MutexLock lock(mLock);
    if (mWatches >= total) {
        bump(mCounters.watchesRefused);
        return false;
    }
    if (auto l = mListeners.find(conn.listener); l != mListeners.end()) {
        // One per client process: an earlier one of the same process belongs to a binder that
        // it has let go (a process has one binder per registration), and is closed. Earlier by
        // the order the connections came in (their ids), not by when their WATCH is served: the
        // WATCH of a binder let go may be served after its successor's, on another thread, and
        // must not close the successor's, which would tell a live binder that its service died.
        auto [watch, first] = l->second.watches.try_emplace(conn.peer.pid, conn.id);
        if (!first && watch->second > conn.id && mConnections.count(watch->second) != 0) {
            bump(mCounters.watchesReplaced);
            return false;
        }
        if (!first) {
            if (auto old = mConnections.find(watch->second); old != mConnections.end()) {
                shutdownBoth(old->second->fd.get());
                bump(mCounters.watchesReplaced);
            }
            watch->second = conn.id;
        }
    }
    conn.watching = true;
    ++mWatches;
    conn.shared.with(mLock).watch = true;
    // A watch takes no place under the cap: each client process keeps one per service it
    // watches, however many clients there are.
    releaseSlotLocked(conn);
    return true;
}

void ServiceHost::releaseSlotLocked(const Connection& conn) {
    auto l = mListeners.find(conn.listener);
    if (l == mListeners.end()) return;
    --l->second.connections;
    if (!l->second.armed) {
        l->second.armed = true;
        wakeAcceptorLocked();
    }
}

bool ServiceHost::watch(Connection& conn, const Worker& worker, uint32_t events) {
    if (conn.watched == events) return true;
    const SysResult r = rearm(worker.epoll, conn.fd.get(), conn.id, events);
    if (r.ok()) {
        conn.watched = events;
        return true;
    }
    bump(mCounters.rearmFailures);
    logError("service " + conn.serviceName + ": connection dropped: " + r.message());
    return false;
}

void ServiceHost::drop(const ConnectionPtr& conn) {
    MutexLock lock(mLock);
    dropLocked(conn);
}

void ServiceHost::dropLocked(const ConnectionPtr& conn) {
    if (mConnections.erase(conn->id) == 0) return;
    // Not checked: the descriptor leaves the set when it closes in any case.
    if (mEpoll.valid()) ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
    // Ends the connection for the client now, even while a thread still holds the object.
    shutdownBoth(conn->fd.get());
    bump(mCounters.closed);
    if (!conn->shared.with(mLock).watch) {
        releaseSlotLocked(*conn);
        return;
    }
    --mWatches;
    if (auto l = mListeners.find(conn->listener); l != mListeners.end()) {
        auto watch = l->second.watches.find(conn->peer.pid);
        if (watch != l->second.watches.end() && watch->second == conn->id) {
            l->second.watches.erase(watch);
        }
    }
}

bool ServiceHost::reclaimForRoom() {
    MutexLock lock(mLock);
    std::vector<std::pair<Deadline, ConnectionPtr>> stalled;
    const Deadline now = Clock::now();
    for (auto& [id, conn] : mConnections) {
        const Connection::Shared& shared = conn->shared.with(mLock);
        if (shared.hasDeadline && now - shared.since >= kStallGrace && conn->buffers.held() > 0) {
            stalled.emplace_back(shared.since, conn);
        }
    }
    std::sort(stalled.begin(), stalled.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [since, conn] : stalled) {
        if (takeIdle(*conn)) {
            reclaimStalledLocked(conn);
            return true;
        }
    }
    return false;
}

void ServiceHost::waitForRoom(Connection& conn) {
    if (!conn.waitingForRoom) bump(mCounters.bufferWaits);
    conn.waitingForRoom = true;
    // In the middle of its frame: its frame deadline bounds the wait.
    setDeadline(conn, true);
    MutexLock lock(mLock);
    const bool first = mRoomWaiters.empty();
    mRoomWaiters.push_back(conn.id);
    if (first) wakeAcceptorLocked();
}

void ServiceHost::rearmRoomWaitersLocked(std::vector<std::string>* log) {
    // Each tries again (and makes room, should a stalled frame now hold what it needs); one that
    // still finds none comes back here.
    std::vector<uint64_t> waiters;
    waiters.swap(mRoomWaiters);
    for (uint64_t id : waiters) {
        auto c = mConnections.find(id);
        if (c == mConnections.end() || !mEpoll.valid()) continue;
        // A copy: dropping it erases the map's.
        rearmOrDropLocked(ConnectionPtr(c->second), log);
    }
}

void ServiceHost::failed(const SysResult& failure) {
    logError("serving thread: " + failure.message() + "; this process serves no more");
    bump(mCounters.backgroundFailures);
    std::map<uint64_t, Listener> listeners;
    {
        MutexLock lock(mLock);
        if (mFailure == android::OK) {
            mFailure = failure.status() == android::OK ? android::UNKNOWN_ERROR : failure.status();
        }
        mFailed.notifyAll();
        listeners = std::move(mListeners);
        mListeners.clear();
        for (auto& [id, conn] : mConnections)
            shutdownBoth(conn->fd.get());
        wakeAcceptorLocked();
    }
    for (auto& [id, listener] : listeners) {
        removeServiceFiles(listener.dir.get(), listener.files);
    }
}

android::host::TransportStats ServiceHost::transportStats() {
    const Counters& c = mCounters;
    android::host::TransportStats s;
    s.connectionsAccepted = c.accepted.load();
    s.connectionsClosed = c.closed.load();
    s.framesRejected = c.rejected.load();
    s.acceptRetries = c.acceptRetries.load();
    s.acceptFailures = c.acceptFailures.load();
    s.transactions = c.transactions.load();
    s.connectionsReclaimed = c.reclaimed.load();
    s.connectionsReclaimedOneway = c.reclaimedOneway.load();
    s.connectionsReclaimedStalled = c.reclaimedStalled.load();
    s.connectionsReclaimedForDescriptors = c.reclaimedForDescriptors.load();
    s.watchesRefused = c.watchesRefused.load();
    s.watchesReplaced = c.watchesReplaced.load();
    s.framesExpired = c.framesExpired.load();
    s.bufferWaits = c.bufferWaits.load();
    s.bufferRefusals = c.bufferRefusals.load();
    s.rearmFailures = c.rearmFailures.load();
    s.backgroundFailures = c.backgroundFailures.load();
    s.threadStartFailures = c.threadStartFailures.load();
    s.forkHandlerFailures = c.forkHandlerFailures.load();
    s.sends = c.sends.load();
    s.receives = c.receives.load();
    s.readinessWaits = c.readinessWaits.load();
    s.framesInSharedMemory = c.framesInSharedMemory.load();
    s.sharedRegionsMade = c.sharedRegionsMade.load();
    s.sharedMemoryFallbacks = c.sharedMemoryFallbacks.load();
    s.bufferedBytes = mBuffers.used();
    s.bufferedBytesPeak = mBuffers.peak();
    MutexLock lock(mLock);
    s.watches = mWatches;
    return s;
}

void ServiceHost::injectFailure() {
    MutexLock lock(mLock);
    mFaults.inject(Fault::kServingWait);
    if (!mAcceptor.joinable() || mStopping || mFailure != android::OK) return;
    wakeAcceptorLocked();
    while (!mStopping && mFailure == android::OK)
        mFailed.wait(lock);
}

void ServiceHost::stopWorkers() {
    mWorkersStopping = true;
    MutexLock lock(mLock);
    signal(mWorkerWake);
}

void ServiceHost::workersStopped() {
    MutexLock lock(mLock);
    mWorkersStopping = false;
    if (mWorkerWake.valid()) drain(mWorkerWake.get());
}

void ServiceHost::stopAccepting() {
    std::thread acceptor;
    {
        MutexLock lock(mLock);
        mStopping = true;
        mFailed.notifyAll();
        wakeAcceptorLocked();
        acceptor = std::move(mAcceptor);
    }
    if (acceptor.joinable()) acceptor.join();
    MutexLock lock(mLock);
    // Clients that connect from now on are refused; the files go at closeConnections.
    for (auto& [id, listener] : mListeners) {
        listener.fd.reset();
        mRetired.push_back(std::move(listener));
    }
    mListeners.clear();
}

void ServiceHost::forkPrepare() {
    mLock.lock();
}

void ServiceHost::forkParent() {
    mLock.unlock();
}

void ServiceHost::abandonInChild() {
    mAbandoned = true;
    mWorkersStopping = true;
    mStopping = true;
    // A connection may also be held by a thread that this process does not have; closing here,
    // not at its last owner, closes every copy. Nothing else is destroyed: the objects may hold
    // the user's binders, whose destructors have no business running inside fork().
    for (auto& [id, conn] : mConnections)
        conn->fd.reset();
    // The sockets and the name locks stay the parent's: nothing is unlinked.
    for (auto& [id, listener] : mListeners) {
        listener.fd.reset();
        listener.lock.reset();
        listener.dir.reset();
    }
    for (Listener& listener : mRetired) {
        listener.lock.reset();
        listener.dir.reset();
    }
    mEpoll.reset();
    mWorkerWake.reset();
    mAcceptorWake.reset();
    mDirectoryEvents.reset();
    mFailed.resetInChild();
    mLock.unlock();
}

void ServiceHost::closeConnections() {
    std::vector<Listener> retired;
    {
        MutexLock lock(mLock);
        retired = std::move(mRetired);
        mRetired.clear();
    }
    // The names' locks are still held here, so their files are this process's own. They go
    // before the connections close, so that a client told of the death finds the name free.
    for (const Listener& listener : retired)
        removeServiceFiles(listener.dir.get(), listener.files);
    retired.clear();
    std::map<uint64_t, ConnectionPtr> conns;  // closed after the lock
    MutexLock lock(mLock);
    conns = std::move(mConnections);
    mConnections.clear();
    mEpoll.reset();
    mWorkerWake.reset();
    mAcceptorWake.reset();
    mDirectoryEvents.reset();
    mWatches = 0;
    mRoomWaiters.clear();
    mStopping = false;
    mFailure = android::OK;
}

}  // namespace binderhost
