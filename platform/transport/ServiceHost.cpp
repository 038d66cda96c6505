// The serving side: listening sockets, the I/O thread, and the hand-over of transactions to the
// binder threads; see ServiceHost.h.
#include "ServiceHost.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <binder/Parcel.h>

#include "CallingIdentity.h"
#include "Settings.h"
#include "ThreadPool.h"
#include "TransportLifetime.h"

namespace binderhost {
namespace {

// Connections that may wait to be accepted; later connects wait in connect().
constexpr int kListenBacklog = 128;
// How long accepting is put off after running out of file descriptors: long enough for
// connections to close, short enough that waiting clients hardly notice.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
// Events taken per epoll_wait.
constexpr int kMaxEvents = 64;
// The epoll key of the wake-up eventfd; listeners and connections get keys from 1 up.
constexpr uint64_t kWakeKey = 0;

constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

uint64_t newInstanceId() {
    uint64_t id = 0;
    const SysResult r = sysCall("getrandom", [&] { return ::getrandom(&id, sizeof(id), 0); });
    if (!r.ok() || r.value != sizeof(id)) {
        id = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(::getpid()) << 32);
    }
    return id == 0 ? 1 : id;
}

void logError(const std::string& text) {
    std::fprintf(stderr, "binderhost: %s\n", text.c_str());
}

}  // namespace

ServiceHost& ServiceHost::instance() {
    static ServiceHost host;
    return host;
}

ServiceHost::~ServiceHost() {
    stopAccepting();
    closeConnections();
}

android::status_t ServiceHost::addService(const std::string& dirPath, const ServiceFiles& files,
                                          const android::sp<android::IBinder>& binder) {
    {
        std::lock_guard<std::mutex> lock(mLock);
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
    SysResult r =
            listenAt(listener.dir.get(), files.staging, socketMode(), kListenBacklog, &listener.fd);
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
    listener.instance = newInstanceId();

    std::lock_guard<std::mutex> lock(mLock);
    android::status_t st = mFailure;
    if (st == android::OK) st = startLocked();
    if (st != android::OK) {
        removeServiceFiles(listener.dir.get(), files);
        return st;
    }
    const uint64_t id = mNextId++;
    Listener& added = mListeners.emplace(id, std::move(listener)).first->second;
    armLocked(id, added, true);
    return android::OK;
}

android::status_t ServiceHost::startLocked() {
    if (mIoThread.joinable()) return android::OK;
    SysResult r = sysCall("epoll_create1", [] { return ::epoll_create1(EPOLL_CLOEXEC); });
    if (!r.ok()) return r.status();
    mEpoll.reset(static_cast<int>(r.value));
    r = sysCall("eventfd", [] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    if (!r.ok()) return r.status();
    mWake.reset(static_cast<int>(r.value));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    r = sysCall("epoll_ctl",
                [&] { return ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mWake.get(), &ev); });
    if (!r.ok()) return r.status();
    mStopping = false;
    mIoThread = std::thread([this] { run(); });
    return android::OK;
}

void ServiceHost::armLocked(uint64_t id, Listener& listener, bool on) {
    if (listener.armed == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    const int op = on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
    const SysResult r = sysCall(
            "epoll_ctl", [&] { return ::epoll_ctl(mEpoll.get(), op, listener.fd.get(), &ev); });
    if (r.ok()) listener.armed = on;
}

void ServiceHost::run() {
    epoll_event events[kMaxEvents];
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mStopping) return;
            timeout = timeoutLocked(Clock::now());
        }
        bump(counters().readinessWaits);
        const SysResult r =
                takeInjectedFailure(android::host::BackgroundThread::kServing)
                        ? sysFailure("epoll_wait", EIO)
                        : sysCall("epoll_wait", [&] {
                              return ::epoll_wait(mEpoll.get(), events, kMaxEvents, timeout);
                          });
        if (!r.ok()) {
            failed(r);
            return;
        }
        for (long i = 0; i < r.value; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                uint64_t count;
                while (::read(mWake.get(), &count, sizeof(count)) > 0) {
                }
                continue;
            }
            std::shared_ptr<Connection> conn;
            {
                std::lock_guard<std::mutex> lock(mLock);
                if (mStopping) return;
                if (auto l = mListeners.find(key); l != mListeners.end()) {
                    acceptLocked(key, l->second);
                    continue;
                }
                if (auto c = mConnections.find(key); c != mConnections.end()) conn = c->second;
            }
            if (conn) readable(conn);
        }
        std::lock_guard<std::mutex> lock(mLock);
        expireLocked(Clock::now());
    }
}

int ServiceHost::timeoutLocked(Deadline now) {
    Deadline next = Deadline::max();
    const auto deadline = frameDeadline();
    for (auto& [id, conn] : mConnections) {
        if (conn->midFrame) next = std::min(next, conn->frameStart + deadline);
    }
    for (auto& [id, listener] : mListeners) {
        if (listener.retryPending) next = std::min(next, listener.retryAt);
    }
    if (next == Deadline::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, INT32_MAX));
}

void ServiceHost::expireLocked(Deadline now) {
    const auto deadline = frameDeadline();
    std::vector<std::shared_ptr<Connection>> stalled;
    for (auto& [id, conn] : mConnections) {
        if (conn->midFrame && now >= conn->frameStart + deadline) stalled.push_back(conn);
    }
    for (auto& conn : stalled)
        dropLocked(conn);
    const size_t cap = connectionCap();
    for (auto& [id, listener] : mListeners) {
        if (listener.retryPending && now >= listener.retryAt) {
            listener.retryPending = false;
            if (listener.connections < cap) armLocked(id, listener, true);
        }
    }
}

void ServiceHost::acceptLocked(uint64_t id, Listener& listener) {
    const size_t cap = connectionCap();
    while (listener.connections < cap) {
        UniqueFd fd;
        const SysResult r = acceptConnection(listener.fd.get(), &fd);
        if (!r.ok()) {
            if (r.error == EAGAIN) return;
            if (r.error == EMFILE || r.error == ENFILE || r.error == ENOBUFS || r.error == ENOMEM) {
                // Out of descriptors or memory: a passing condition. The connection stays queued
                // and is taken once something has closed.
                counters().acceptRetries++;
                armLocked(id, listener, false);
                listener.retryPending = true;
                listener.retryAt = Clock::now() + kAcceptRetryDelay;
                return;
            }
            if (r.error == ECONNABORTED || r.error == EPROTO) continue;
            logError("service " + listener.files.name + ": " + r.message());
            return;
        }
        auto conn = std::make_shared<Connection>();
        conn->id = mNextId++;
        conn->listener = id;
        conn->binder = listener.binder;
        if (!peerCredentials(fd.get(), &conn->peer).ok()) continue;
        uint8_t hello[kHelloPayloadSize];
        for (size_t i = 0; i < sizeof(hello); ++i) {
            hello[i] = static_cast<uint8_t>(listener.instance >> (8 * i));
        }
        // A new socket has room for the greeting; one that has not is not worth waiting for.
        if (sendFrame(fd.get(), FrameHeader{FrameKind::kHello, 0, 0, sizeof(hello)}, hello,
                      Clock::now()) != android::OK) {
            continue;
        }
        conn->fd = std::move(fd);
        epoll_event ev{};
        ev.events = kConnectionEvents;
        ev.data.u64 = conn->id;
        const SysResult added = sysCall("epoll_ctl", [&] {
            return ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, conn->fd.get(), &ev);
        });
        if (!added.ok()) continue;
        mConnections.emplace(conn->id, conn);
        ++listener.connections;
        counters().accepted++;
    }
    // At the cap: the rest wait in the backlog until a connection closes.
    armLocked(id, listener, false);
}

void ServiceHost::readable(const std::shared_ptr<Connection>& conn) {
    switch (conn->reader.readFrom(conn->fd.get(), transactionLimit())) {
        case FrameReader::Result::kNeedMore:
            if (conn->reader.midFrame() && !conn->midFrame) {
                conn->midFrame = true;
                conn->frameStart = Clock::now();
            }
            rearm(conn);
            return;
        case FrameReader::Result::kComplete: {
            conn->midFrame = false;
            const FrameHeader header = conn->reader.header();
            std::vector<uint8_t> payload = conn->reader.takePayload();
            ThreadPool::instance().submit(
                    [this, conn, header, payload = std::move(payload)]() mutable {
                        serve(conn, header, std::move(payload));
                    });
            return;
        }
        case FrameReader::Result::kMalformed:
            counters().rejected++;
            drop(conn);
            return;
        case FrameReader::Result::kPeerGone:
            drop(conn);
            return;
    }
}

void ServiceHost::serve(const std::shared_ptr<Connection>& conn, FrameHeader header,
                        std::vector<uint8_t> payload) {
    android::Parcel data;
    android::Parcel reply;
    android::status_t status = data.setData(payload.data(), payload.size());
    payload = {};
    if (status == android::OK) {
        ScopedCallingIdentity caller(conn->peer.pid, conn->peer.uid);
        counters().transactions++;
        status = conn->binder->transact(header.code, data, &reply, header.flags);
    }
    if (!(header.flags & android::IBinder::FLAG_ONEWAY)) {
        if (status == android::OK && reply.dataSize() > transactionLimit()) {
            status = android::FAILED_TRANSACTION;
        }
        const bool withData = status == android::OK;
        const FrameHeader out{FrameKind::kReply, static_cast<uint32_t>(status), 0,
                              withData ? static_cast<uint32_t>(reply.dataSize()) : 0};
        // A client that has gone away, or does not take its reply in time, costs this call only.
        if (sendFrame(conn->fd.get(), out, withData ? reply.data() : nullptr,
                      Clock::now() + frameDeadline()) != android::OK) {
            drop(conn);
            return;
        }
    }
    rearm(conn);
}

void ServiceHost::rearm(const std::shared_ptr<Connection>& conn) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mConnections.count(conn->id) == 0) return;
    epoll_event ev{};
    ev.events = kConnectionEvents;
    ev.data.u64 = conn->id;
    const SysResult r = sysCall("epoll_ctl", [&] {
        return ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, conn->fd.get(), &ev);
    });
    if (!r.ok()) dropLocked(conn);
}

void ServiceHost::drop(const std::shared_ptr<Connection>& conn) {
    std::lock_guard<std::mutex> lock(mLock);
    dropLocked(conn);
}

void ServiceHost::dropLocked(const std::shared_ptr<Connection>& conn) {
    if (mConnections.erase(conn->id) == 0) return;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
    // Ends the connection for the client now, even while a queued work item still holds it.
    shutdownBoth(conn->fd.get());
    counters().closed++;
    auto l = mListeners.find(conn->listener);
    if (l == mListeners.end()) return;
    --l->second.connections;
    if (!l->second.retryPending && l->second.connections < connectionCap()) {
        armLocked(conn->listener, l->second, true);
    }
}

void ServiceHost::stopAccepting() {
    std::thread io;
    std::map<uint64_t, Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        mFailed.notify_all();
        if (mWake.valid()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(mWake.get(), &one, sizeof(one));
        }
        io = std::move(mIoThread);
        listeners = std::move(mListeners);
        mListeners.clear();
    }
    if (io.joinable()) io.join();
    for (auto& [id, listener] : listeners) {
        // The name's lock is still held here, so its files are this process's own.
        removeServiceFiles(listener.dir.get(), listener.files);
    }
}

void ServiceHost::failed(const SysResult& failure) {
    logError("serving thread: " + failure.message() + "; this process serves no more");
    bump(counters().backgroundFailures);
    std::map<uint64_t, Listener> listeners;
    std::map<uint64_t, std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mFailure = failure.status() == android::OK ? android::UNKNOWN_ERROR : failure.status();
        mFailed.notify_all();
        listeners = std::move(mListeners);
        mListeners.clear();
        for (auto& [id, conn] : mConnections)
            shutdownBoth(conn->fd.get());
    }
    for (auto& [id, listener] : listeners) {
        ::unlinkat(listener.dir.get(), listener.files.socket.c_str(), 0);
    }
}

void ServiceHost::injectFailure() {
    std::unique_lock<std::mutex> lock(mLock);
    binderhost::injectFailure(android::host::BackgroundThread::kServing);
    if (!mIoThread.joinable() || mStopping || mFailure != android::OK) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(mWake.get(), &one, sizeof(one));
    mFailed.wait(lock, [&] { return mStopping || mFailure != android::OK; });
}

void ServiceHost::forkPrepare() {
    mLock.lock();
}

void ServiceHost::forkParent() {
    mLock.unlock();
}

void ServiceHost::forkChild() {
    // A connection may also be held by a queued work item, or by a thread that this process
    // does not have; closing here, not at its last owner, closes every copy.
    for (auto& [id, conn] : mConnections)
        conn->fd.reset();
    mConnections.clear();
    // The sockets and the name locks stay the parent's: nothing is unlinked.
    mListeners.clear();
    mEpoll.reset();
    mWake.reset();
    abandonInChild(std::move(mIoThread));
    mStopping = false;
    mFailure = android::OK;
    mLock.unlock();
}

void ServiceHost::closeConnections() {
    std::map<uint64_t, std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(mLock);
        conns = std::move(mConnections);
        mConnections.clear();
        mEpoll.reset();
        mWake.reset();
        mStopping = false;
        mFailure = android::OK;
    }
    conns.clear();
}

}  // namespace binderhost
