// The serving side: listening sockets, the acceptor thread, and the binder threads' loop over
// the readiness set; see ServiceHost.h.
#include "ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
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
// A connection that has carried nothing yet is not reclaimed for this long after its greeting:
// its client is about to send its first request on it.
constexpr std::chrono::milliseconds kFreshGrace{200};
// How soon the acceptor looks again at a stalled connection that a binder thread owned when
// its deadline passed.
constexpr std::chrono::milliseconds kBusyRecheck{50};
// The readiness-set key of the workers' wake-up eventfd; connections get keys from 1 up.
constexpr uint64_t kWakeKey = 0;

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
constexpr uint32_t kRequestKinds = kindBit(FrameKind::kTransaction) | kindBit(FrameKind::kWatch);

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

void drain(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof(count)) > 0) {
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
                         MethodStats& stats)
    : mSettings(settings), mCounters(counters), mFaults(faults), mStats(stats) {}

ServiceHost::~ServiceHost() {
    stopAccepting();
    closeConnections();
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
    if (android::status_t st = lockServiceName(listener.dir.get(), files, &listener.lock);
        st != android::OK) {
        return st;
    }
    // The name is ours now: whatever socket files it has are a dead registration's.
    ::unlinkat(listener.dir.get(), files.staging.c_str(), 0);
    SysResult r = listenAt(listener.dir.get(), files.staging, mSettings.socketMode(),
                           kListenBacklog, &listener.fd);
    if (!r.ok()) {
        logError("service " + files.name + ": " + r.message());
        return r.status();
    }
    // The socket appears under its name only once it listens, replacing a stale one in one step.
    r = sysCall("renameat", [&] {
        return ::renameat(listener.dir.get(), files.staging.c_str(), listener.dir.get(),
                          files.socket.c_str());
    });
    if (!r.ok()) {
        ::unlinkat(listener.dir.get(), files.staging.c_str(), 0);
        logError("service " + files.name + ": " + r.message());
        return r.status();
    }
    listener.files = files;
    listener.binder = binder;
    listener.stats = mStats.service(files.name);
    listener.instance = newInstanceId();

    android::status_t st;
    {
        MutexLock lock(mLock);
        st = mFailure;
        if (st == android::OK) st = startLocked(&error);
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
                if (auto l = mListeners.find(ids[i]); l != mListeners.end()) {
                    acceptLocked(ids[i], l->second, &log);
                }
            }
            expireLocked(Clock::now());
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
    for (auto& conn : stalled)
        dropLocked(conn);
    for (auto& [id, listener] : mListeners) {
        if (listener.retryPending && now >= listener.retryAt) listener.retryPending = false;
    }
}

ServiceHost::Reclaim ServiceHost::reclaimLocked(Listener& listener, uint64_t listenerId,
                                                std::vector<std::string>* log) {
    struct Candidate {
        int64_t lastUsed;
        uint64_t id;
        ConnectionPtr conn;
    };
    std::vector<Candidate> idle;
    const int64_t now = nowNs();
    const int64_t grace = std::chrono::nanoseconds(kFreshGrace).count();
    int64_t graceEnds = INT64_MAX;
    for (auto& [id, conn] : mConnections) {
        if (conn->listener != listenerId) continue;
        const Connection::Shared& shared = conn->shared.with(mLock);
        if (shared.exempt || shared.hasDeadline) continue;
        // The owner first (seq_cst, after mStarved was set): a connection seen owned here is let
        // go later, and its thread then finds mStarved set.
        if (conn->owner.load(std::memory_order_seq_cst) == kOwnedAgain) continue;
        const int64_t used = conn->lastUsed.load(std::memory_order_acquire);
        if (used == kInUse) continue;
        // Just greeted and not used yet: its client is about to send on it.
        if (!conn->carried.load(std::memory_order_relaxed) && now - used < grace) {
            graceEnds = std::min(graceEnds, used + grace);
            continue;
        }
        idle.push_back(Candidate{used, id, conn});
    }
    std::sort(idle.begin(), idle.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.lastUsed, a.id) < std::tie(b.lastUsed, b.id);
    });
    for (const Candidate& candidate : idle) {
        Connection& conn = *candidate.conn;
        if (hasUnreadInput(conn.fd.get())) {
            // A request is waiting, so the connection is not idle. Its readiness may have been
            // used up while its last call was answered (a client that sent again before reading
            // its reply): armed again, so that a thread serves it rather than it holding its
            // place under the cap for good. An owner sees to that itself.
            if (conn.owner.load(std::memory_order_seq_cst) != kFree) continue;
            const SysResult r = rearm(mEpoll.get(), conn.fd.get(), conn.id, kReadEvents);
            if (!r.ok()) {
                bump(mCounters.rearmFailures);
                log->push_back("service " + conn.serviceName +
                               ": connection dropped: " + r.message());
                dropLocked(candidate.conn);
                return Reclaim::kDone;
            }
            continue;
        }
        if (takeIdle(conn)) {
            goodbyeLocked(candidate.conn);
            return Reclaim::kDone;
        }
        // Owned: its thread has sent the last reply and is about to let go. It closes the
        // connection as it does.
        uint32_t seen = kOwned;
        if (conn.owner.compare_exchange_strong(seen, kReclaim, std::memory_order_seq_cst) ||
            seen == kReclaim) {
            return Reclaim::kPending;
        }
        if (seen == kFree && takeIdle(conn)) {
            goodbyeLocked(candidate.conn);
            return Reclaim::kDone;
        }
        // Ready again: not idle after all.
    }
    if (graceEnds != INT64_MAX) {
        // Looked at again once the youngest of them may be reclaimed.
        listener.retryPending = true;
        listener.retryAt = Clock::now() + std::chrono::nanoseconds(graceEnds - now);
    }
    return Reclaim::kNone;
}

void ServiceHost::goodbyeLocked(const ConnectionPtr& conn) {
    // Told, so that a request it may have sent meanwhile is known not to have been served.
    sendFrame(mCounters, conn->fd.get(), FrameHeader{FrameKind::kGoodbye, 0, 0, 0}, nullptr,
              nullptr, Clock::now());
    bump(mCounters.reclaimed);
    dropLocked(conn);
}

void ServiceHost::acceptLocked(uint64_t id, Listener& listener, std::vector<std::string>* log) {
    const size_t cap = mSettings.connectionCap();
    // The poll found a connection waiting; after one is taken, only the next poll tells.
    bool waiting = true;
    for (;;) {
        if (listener.connections >= cap) {
            if (!waiting) return;
            // Set before looking for an idle connection: one that its thread lets go after the
            // look finds the flag and wakes this thread (serveConnection).
            mStarved.store(true, std::memory_order_seq_cst);
            const Reclaim reclaim = reclaimLocked(listener, id, log);
            if (reclaim == Reclaim::kNone && listener.retryPending) return;
            if (reclaim != Reclaim::kDone) {
                // Every connection is busy or exempt, or the chosen one is being let go: the rest
                // wait in the backlog until one closes or becomes idle.
                listener.armed = false;
                return;
            }
        }
        UniqueFd fd;
        const SysResult r = acceptConnection(listener.fd.get(), kStayWait, &fd);
        waiting = false;
        if (!r.ok()) {
            if (r.error == EAGAIN) return;
            if (r.error == EMFILE || r.error == ENFILE || r.error == ENOBUFS || r.error == ENOMEM) {
                // Out of descriptors or memory: a passing condition. The connection stays queued
                // and is taken once something has closed.
                bump(mCounters.acceptRetries);
                listener.retryPending = true;
                listener.retryAt = Clock::now() + kAcceptRetryDelay;
                return;
            }
            bump(mCounters.acceptFailures);
            // The client went away while it waited to be taken on.
            if (r.error == ECONNABORTED || r.error == EPROTO) continue;
            log->push_back("service " + listener.files.name + ": " + r.message());
            return;
        }
        auto conn = std::make_shared<Connection>();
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
    // Not when the acceptor asks for this one (it is idle), nor when the workers stop.
    if (conn.owner.load(std::memory_order_relaxed) == kReclaim ||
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
    for (auto& [id, listener] : mListeners)
        listener.armed = true;
    wakeAcceptorLocked();
}

bool ServiceHost::reclaimOnRelease(const ConnectionPtr& conn) {
    if (conn->reader.midFrame() || conn->writer.pending() || hasUnreadInput(conn->fd.get())) {
        // Busy after all. The acceptor is starved: once this thread lets go, it chooses again.
        conn->owner.store(kOwned, std::memory_order_seq_cst);
        return false;
    }
    MutexLock lock(mLock);
    goodbyeLocked(conn);
    return true;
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
            markWatch(*conn);
            continue;
        }
        if (conn->watching) {
            // A watch carries nothing else: a call on one would be a call outside the cap.
            conn->reader.next();
            bump(mCounters.rejected);
            drop(conn);
            return Progress::kDropped;
        }
        const bool oneway = (header.flags & android::IBinder::FLAG_ONEWAY) != 0;
        if (oneway) markExempt(*conn);
        android::status_t status = android::OK;
        int64_t ended = 0;
        const bool served = runTransaction(*conn, state, &status, &ended);
        conn->reader.next();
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
        const FrameHeader out{FrameKind::kReply, static_cast<uint32_t>(status), 0,
                              withData ? static_cast<uint32_t>(state.reply.dataSize()) : 0};
        FrameObjects objects;
        if (withData) collectObjects(state.reply, &objects);
        const FrameWriter::Result sent =
                conn->writer.send(mCounters, fd, out, withData ? state.reply.data() : nullptr,
                                  withData ? &objects : nullptr);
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
            // A client that has gone away costs this call only.
            drop(conn);
            return Progress::kDropped;
        case FrameWriter::Result::kRefused:
            // The reply's descriptors cannot be sent (one is not open, or too many are in
            // flight): the caller is told that the call failed, in its place.
            logError("service " + conn->serviceName +
                     ": a reply's descriptors could not be sent; the caller gets "
                     "FAILED_TRANSACTION");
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
    const uint8_t* payload = conn.reader.payload();
    const bool oneway = (header.flags & android::IBinder::FLAG_ONEWAY) != 0;
    // Storage beyond the limit held a reply that could not be sent: not worth keeping.
    if (state.reply.dataCapacity() > mSettings.transactionLimit()) {
        state.reply.freeData();
    } else {
        state.reply.setDataSize(0);
    }
    android::status_t status = state.data.setDataReference(payload, header.length);
    if (status == android::OK && header.objects > 0 &&
        adoptObjects(&state.data, conn.reader.objectOffsets(), header.objects,
                     &conn.reader.descriptors()) != android::OK) {
        state.data.setDataReference(nullptr, 0);
        return false;
    }
    if (status == android::OK && header.code == kMethodStatsTransaction) {
        // Answered here: the binder never sees it, and it is neither counted nor recorded.
        status = mStats.answer(conn.stats, state.data, &state.reply, conn.peer.uid);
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
        recordTransaction(RecordedTransaction{
                RecordDirection::kServed, &conn.serviceName, header.code, header.flags, payload,
                header.length, status, oneway ? nullptr : state.reply.data(), replyBytes});
    }
    // The request's bytes are the connection's buffer, which the next frame overwrites; its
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
        shared.deadline = Clock::now() + mSettings.frameDeadline();
        if (shared.deadline < mAcceptorSleepsUntil) {
            mAcceptorSleepsUntil = shared.deadline;
            wakeAcceptorLocked();
        }
    }
}

void ServiceHost::markWatch(Connection& conn) {
    // Also after a one-way call made the connection exempt: it is a watch from now on either way.
    if (conn.watching) return;
    conn.exemptSet = true;
    conn.watching = true;
    MutexLock lock(mLock);
    Connection::Shared& shared = conn.shared.with(mLock);
    shared.exempt = true;
    // A watch takes no place under the cap: each client process keeps one per service it
    // watches, however many clients there are.
    shared.watch = true;
    releaseSlotLocked(conn);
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

void ServiceHost::markExempt(Connection& conn) {
    if (conn.exemptSet) return;
    conn.exemptSet = true;
    MutexLock lock(mLock);
    conn.shared.with(mLock).exempt = true;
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
    if (!conn->shared.with(mLock).watch) releaseSlotLocked(*conn);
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
    mStopping = false;
    mFailure = android::OK;
}

}  // namespace binderhost
