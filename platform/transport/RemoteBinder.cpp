// The client side of the transport: remote binders, their connections, and their deaths; see
// RemoteBinder.h.
#include "RemoteBinder.h"

#include <unistd.h>

#include <binder/Parcel.h>

#include "CallTimeout.h"
#include "DeathWatcher.h"
#include "Frame.h"
#include "Log.h"
#include "Recorder.h"
#include "TraceEvents.h"
#include "Transport.h"

namespace binderhost {
namespace {

// How often a call goes out again after its connection turned out to be reclaimed: the idle
// pool is emptied at the first, so the next ones are on new connections, which other new
// clients may reclaim in turn while the service is at its cap.
constexpr int kCallAttempts = 8;

// Opens a connection to the service and reads its greeting, both by `deadline`. NAME_NOT_FOUND
// when nothing listens at the name; DEAD_OBJECT when the service went away during the greeting;
// TIMED_OUT when it did not greet in time. With `checkName` (a lookup: later connections are
// checked against the instance it saw), the greeting must come from the name's registration
// (checkServiceRecord). A directory that cannot be used, or a socket that is not the name's, is
// described in `error`.
android::status_t connectTo(Counters& counters, const std::string& dirPath,
                            const ServiceFiles& files, Deadline deadline, bool checkName,
                            UniqueFd* out, uint64_t* instance, std::string* error) {
    UniqueFd dir;
    if (android::status_t st = openServiceDirectory(dirPath, &dir, error); st != android::OK) {
        return st;
    }
    UniqueFd fd;
    SysResult r = connectAt(dir.get(), files.socket, deadline, &fd);
    if (!r.ok()) {
        // EPROTOTYPE: something else than a service of this transport sits at the name.
        if (r.error == EPROTOTYPE) return android::BAD_VALUE;
        return r.error == ENOENT || r.error == ECONNREFUSED ? android::NAME_NOT_FOUND : r.status();
    }
    // Only this user (or root) can have bound a socket in a directory this user owns; the check
    // keeps it so should the directory's checks ever be bypassed.
    PeerCredentials peer;
    r = peerCredentials(fd.get(), &peer);
    if (!r.ok()) return r.status();
    if (peer.uid != ::geteuid() && peer.uid != 0) return android::PERMISSION_DENIED;
    FrameHeader header;
    uint8_t hello[kHelloPayloadSize];
    if (android::status_t st = receiveFrame(counters, fd.get(), kindBit(FrameKind::kHello),
                                            kHelloPayloadSize, &header, hello, deadline);
        st != android::OK) {
        return st == android::BAD_VALUE || st == android::TIMED_OUT ? st : android::DEAD_OBJECT;
    }
    if (header.length != kHelloPayloadSize) return android::BAD_VALUE;
    uint64_t id = 0;
    for (size_t i = 0; i < kHelloPayloadSize; ++i)
        id |= static_cast<uint64_t>(hello[i]) << (8 * i);
    if (checkName) {
        if (android::status_t st = checkServiceRecord(dir.get(), files, id, error);
            st != android::OK) {
            return st;
        }
    }
    *instance = id;
    *out = std::move(fd);
    return android::OK;
}

// The deadline of a probe that no caller waits for.
Deadline checkDeadline() {
    return Clock::now() + RemoteBinder::kCheckDeadline;
}

const android::String16& emptyDescriptor() {
    static const android::String16 empty;
    return empty;
}

void logIfAny(const std::string& error) {
    if (!error.empty()) logError(error);
}

}  // namespace

std::string BinderCache::cacheKey(const std::string& dirPath, const ServiceFiles& files) {
    return dirPath + "/" + files.socket;
}

void BinderCache::forget(const std::string& key, const RemoteBinder* binder) {
    MutexLock lock(mLock);
    auto slot = mBinders.find(key);
    // A later registration's binder may have taken the name's place already.
    if (slot != mBinders.end() && slot->second.binder.unsafe_get() == binder) {
        mBinders.erase(slot);
    }
}

android::status_t BinderCache::lookup(const std::string& dirPath, const ServiceFiles& files,
                                      Deadline deadline, android::sp<android::IBinder>* out) {
    UniqueFd fd;
    uint64_t instance = 0;
    std::string error;
    const android::status_t st = connectTo(mTransport.counters(), dirPath, files, deadline,
                                           /*checkName=*/true, &fd, &instance, &error);
    logIfAny(error);
    if (st != android::OK) return st == android::DEAD_OBJECT ? android::NAME_NOT_FOUND : st;
    const std::string key = cacheKey(dirPath, files);
    android::sp<RemoteBinder> found;  // let go after the lock, should it be the last reference
    android::sp<RemoteBinder> binder;
    {
        MutexLock lock(mLock);
        Cached& slot = mBinders[key];
        found = slot.binder.promote();
        if (found && slot.instance == instance && !found->dead()) {
            binder = found;
        } else {
            binder = new RemoteBinder(mTransport, dirPath, files, instance, std::move(fd));
            slot.binder = binder;
            slot.instance = instance;
        }
    }
    // The same registration: the new connection joins the binder's idle ones.
    if (fd.valid()) binder->returnConnection(std::make_unique<CallConnection>(std::move(fd)));
    *out = binder;
    return android::OK;
}

RemoteBinder::RemoteBinder(Transport& transport, std::string dirPath, ServiceFiles files,
                           uint64_t instance, UniqueFd first)
    : mTransport(transport),
      mDirPath(std::move(dirPath)),
      mFiles(std::move(files)),
      mInstance(instance) {
    mIdle.put(std::make_unique<CallConnection>(std::move(first)));
}

RemoteBinder::~RemoteBinder() {
    // The child's death watcher has forgotten every inherited watch, and its cache the binders.
    if (inherited()) return;
    mTransport.binders().forget(BinderCache::cacheKey(mDirPath, mFiles), this);
    bool watched;
    {
        MutexLock lock(mDeathLock);
        watched = mWatched;
    }
    if (watched) mTransport.watcher().unwatch(this);
}

const android::String16& RemoteBinder::getInterfaceDescriptor() const {
    if (inherited()) return emptyDescriptor();
    {
        MutexLock lock(mDescriptorLock);
        if (mHaveDescriptor) return mDescriptor;
    }
    android::Parcel data;
    android::Parcel reply;
    auto* self = const_cast<RemoteBinder*>(this);
    if (self->transact(INTERFACE_TRANSACTION, data, &reply, 0) != android::OK) {
        return emptyDescriptor();
    }
    android::String16 descriptor;
    if (reply.readString16(&descriptor) != android::OK) return emptyDescriptor();
    MutexLock lock(mDescriptorLock);
    if (!mHaveDescriptor) {
        mDescriptor = descriptor;
        mHaveDescriptor = true;
    }
    // Never changed again: the reference stays good for the binder's life.
    return mDescriptor;
}

bool RemoteBinder::inherited() const {
    return mTransport.abandoned();
}

android::status_t RemoteBinder::openConnection(UniqueFd* out, std::string* error,
                                               Deadline deadline) const {
    uint64_t instance = 0;
    const android::status_t st = connectTo(mTransport.counters(), mDirPath, mFiles, deadline,
                                           /*checkName=*/false, out, &instance, error);
    if (st == android::OK && instance == mInstance) return android::OK;
    out->reset();
    if (st == android::OK || st == android::NAME_NOT_FOUND || st == android::DEAD_OBJECT) {
        // Nothing listens at the name any more, or a later registration does.
        markDead();
        return android::DEAD_OBJECT;
    }
    return st;
}

android::status_t RemoteBinder::ensureWatch() const {
    // One watch at a time: the service keeps one per client process, and a second one opened
    // alongside would close the first.
    MutexLock opening(mWatchOpenLock);
    {
        MutexLock lock(mDeathLock);
        if (mWatch.valid()) return android::OK;
    }
    UniqueFd fd;
    std::string error;
    const Deadline deadline = checkDeadline();
    const android::status_t st = openConnection(&fd, &error, deadline);
    logIfAny(error);
    if (st != android::OK) return st;
    if (sendFrame(mTransport.counters(), fd.get(), FrameHeader{FrameKind::kWatch, 0, 0, 0}, nullptr,
                  nullptr, deadline) != android::OK) {
        markDead();
        return android::DEAD_OBJECT;
    }
    MutexLock lock(mDeathLock);
    mWatchFd = fd.get();
    mWatch = std::move(fd);
    // Dead meanwhile: markDead found no watch to end.
    if (mDead) shutdownBoth(mWatchFd);
    return android::OK;
}

bool RemoteBinder::isBinderAlive() const {
    if (mDead || inherited()) return false;
    const android::status_t st = ensureWatch();
    if (st == android::DEAD_OBJECT) return false;
    // Not known either way (no greeting in time): taken as alive, as nothing says otherwise.
    if (st != android::OK) return true;
    if (peerHungUp(mWatchFd.load())) {
        markDead();
        return false;
    }
    return !mDead;
}

android::status_t RemoteBinder::pingBinder() {
    android::Parcel data;
    android::Parcel reply;
    return transact(PING_TRANSACTION, data, &reply, 0);
}

android::status_t RemoteBinder::dump(int fd, const android::Vector<android::String16>& args) {
    android::Parcel data;
    android::Parcel reply;
    if (android::status_t st = android::writeDumpRequest(&data, fd, args); st != android::OK) {
        return st;
    }
    return transact(DUMP_TRANSACTION, data, &reply, 0);
}

android::status_t RemoteBinder::transact(uint32_t code, const android::Parcel& data,
                                         android::Parcel* reply, uint32_t flags) {
    // Inside the caller's section (the proxy's, for a method): the flow that links it to the
    // service's section of this transaction. 0 while tracing is off, and nothing else is done.
    const uint64_t flow = android::binder::traceFlowOut();
    const android::status_t st = deliver(code, data, reply, flags, flow);
    if (flow != 0) {
        const bool replied = reply && st == android::OK && !(flags & FLAG_ONEWAY);
        android::binder::traceSectionArgs({{"code", code},
                                           android::binder::TraceArg::status("status", st),
                                           {"request_bytes", data.dataSize()},
                                           {"reply_bytes", replied ? reply->dataSize() : 0}});
    }
    return st;
}

android::status_t RemoteBinder::deliver(uint32_t code, const android::Parcel& data,
                                        android::Parcel* reply, uint32_t flags, uint64_t flow) {
    // Checked before anything is sent, as a device's driver refuses a transaction that does not
    // fit its buffer.
    if (data.dataSize() > mTransport.settings().transactionLimit()) {
        return android::FAILED_TRANSACTION;
    }
    if (mDead || inherited()) return android::DEAD_OBJECT;
    const Deadline deadline = callDeadline();
    if (flags & FLAG_ONEWAY) return transactOneway(code, data, flags, flow, deadline);

    android::status_t st = android::DEAD_OBJECT;
    bool answered = false;  // `st` is the service's own answer, whatever its value
    for (int attempt = 0; attempt < kCallAttempts; ++attempt) {
        CallConnectionPtr conn;
        if (st = takeConnection(&conn, deadline); st != android::OK) return st;
        CallEnd end = CallEnd::kLost;
        st = call(*conn, code, data, reply, flags, flow, deadline, &end);
        if (end == CallEnd::kResend) {
            // Reclaimed by the service: its siblings in the pool are likely as old.
            dropIdleConnections();
            st = android::DEAD_OBJECT;
            continue;
        }
        // Out of time: the connection is closed with `conn`, as its reply may still come.
        if (end == CallEnd::kLost && st == android::TIMED_OUT) break;
        if (end == CallEnd::kLost) {
            return st == android::DEAD_OBJECT ? connectionLost(deadline) : st;
        }
        returnConnection(std::move(conn));
        answered = true;
        break;
    }
    // Reclaimed on every attempt: whether the service lives decides between the two failures.
    // A DEAD_OBJECT that the service answered itself is its answer, and goes back as it came.
    if (!answered && st == android::DEAD_OBJECT) return connectionLost(deadline);
    // The statistics request is the transport's own, and its service does not record it either.
    if (recordingEnabled() && code != kMethodStatsTransaction) {
        recordTransaction(RecordedTransaction{RecordDirection::kSent, &mFiles.name, code, flags,
                                              data.data(), data.dataSize(), st,
                                              reply ? reply->data() : nullptr,
                                              reply && st == android::OK ? reply->dataSize() : 0});
    }
    return st;
}

android::status_t RemoteBinder::transactOneway(uint32_t code, const android::Parcel& data,
                                               uint32_t flags, uint64_t flow, Deadline deadline) {
    // A service that stops taking frames holds a one-way caller no longer than it would hold the
    // rest of a frame itself.
    deadline = std::min(deadline, deadlineAfter(mTransport.settings().frameDeadline()));
    std::string error;
    android::status_t st = android::DEAD_OBJECT;
    bool lost = true;
    {
        MutexLock lock(mOnewayLock);
        for (int attempt = 0; attempt < kCallAttempts; ++attempt) {
            if (!mOneway.fd.valid()) {
                st = openConnection(&mOneway.fd, &error, deadline);
                if (st != android::OK) {
                    lost = false;
                    break;
                }
            }
            CallEnd end = CallEnd::kLost;
            st = call(mOneway, code, data, nullptr, flags, flow, deadline, &end);
            if (end == CallEnd::kKeep) {
                lost = false;
                if (st == android::OK && recordingEnabled()) {
                    recordTransaction(RecordedTransaction{RecordDirection::kSent, &mFiles.name,
                                                          code, flags, data.data(), data.dataSize(),
                                                          st, nullptr, 0});
                }
                break;
            }
            mOneway.fd.reset();
            if (st == android::TIMED_OUT) {
                // Maybe sent in part: the connection went, and the service drops what it has.
                lost = false;
                break;
            }
            if (end != CallEnd::kResend) break;
        }
    }
    logIfAny(error);
    return lost ? connectionLost(deadline) : st;
}

android::status_t RemoteBinder::call(CallConnection& conn, uint32_t code,
                                     const android::Parcel& data, android::Parcel* reply,
                                     uint32_t flags, uint64_t flow, Deadline deadline,
                                     CallEnd* end) {
    Counters& counters = mTransport.counters();
    const Settings& settings = mTransport.settings();
    const int fd = conn.fd.get();
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    // Replies through the service's region: offered once, before the connection's first call.
    const bool regions = !oneway && settings.sharedMemoryThreshold() != SIZE_MAX;
    if (regions && !conn.offered) {
        bool nothingSent = false;
        if (sendFrame(counters, fd, FrameHeader{FrameKind::kRegions, 0, 0, 0}, nullptr, nullptr,
                      deadline, &nothingSent) != android::OK) {
            // Closed by the service before anything went, as a reclaimed connection is.
            *end = nothingSent ? CallEnd::kResend : CallEnd::kLost;
            return android::DEAD_OBJECT;
        }
        conn.offered = true;
    }
    FrameHeader request{FrameKind::kTransaction, code, flags,
                        static_cast<uint32_t>(data.dataSize())};
    request.flow = flow;
    FrameObjects objects;
    collectObjects(data, &objects);
    const size_t limit = settings.transactionLimit();
    const RegionPolicy policy{&mTransport.regions(), settings.sharedMemoryThreshold(),
                              regionBound(limit)};
    const bool inRegion = regions && !conn.requestsBySocket;
    bool nothingSent = false;
    if (android::status_t st =
                sendFrame(counters, fd, request, data.data(), &objects, deadline, &nothingSent,
                          inRegion ? &policy : nullptr, &conn.requests);
        st != android::OK) {
        if (st == android::TIMED_OUT) {
            *end = CallEnd::kLost;
            return st;
        }
        if (st != android::DEAD_OBJECT) {
            // The system refused the request as it stands (a descriptor that is not open):
            // nothing went, and the connection is as it was.
            *end = CallEnd::kKeep;
            return st;
        }
        // A connection the service closed takes no message at all: the request never left.
        *end = nothingSent ? CallEnd::kResend : CallEnd::kLost;
        return android::DEAD_OBJECT;
    }
    if (oneway) {
        *end = CallEnd::kKeep;
        return android::OK;
    }
    android::Parcel scratch;
    android::Parcel* into = reply ? reply : &scratch;
    FrameHeader header;
    if (android::status_t st = receiveFrame(
                counters, fd, kindBit(FrameKind::kReply) | kindBit(FrameKind::kGoodbye), limit,
                &header, into, deadline, conn.offered ? &conn.replies : nullptr);
        st != android::OK) {
        into->resizeForReceive(0);
        // A service reclaims a connection only after shutting its receiving side: a request
        // sent later fails to send at all (above), one that got in is served. Any other end
        // once the request is out (a timeout, a frame the service refused, a connection it
        // dropped) leaves it unknown whether it was served: it is not sent again.
        *end = CallEnd::kLost;
        if (st == android::TIMED_OUT) return st;
        // A reply that is no valid frame (or whose region cannot be mapped): the call failed,
        // the connection cannot be trusted.
        return st == android::BAD_VALUE || st == android::NO_MEMORY ? android::FAILED_TRANSACTION
                                                                    : android::DEAD_OBJECT;
    }
    if (header.kind == FrameKind::kGoodbye) {
        into->resizeForReceive(0);
        *end = CallEnd::kResend;
        return android::DEAD_OBJECT;
    }
    if (header.flags & kReplyRegionReleased) {
        // The service had no room for this client's region: requests go by the socket here.
        conn.requests.reset();
        conn.requestsBySocket = true;
    }
    *end = CallEnd::kKeep;
    const auto status = static_cast<android::status_t>(header.code);
    if (status != android::OK) into->resizeForReceive(0);
    return status;
}

android::status_t RemoteBinder::takeConnection(CallConnectionPtr* out, Deadline deadline) {
    *out = mIdle.take();
    if (*out) return android::OK;
    UniqueFd fd;
    std::string error;
    const android::status_t st = openConnection(&fd, &error, deadline);
    logIfAny(error);
    if (st == android::OK) *out = std::make_unique<CallConnection>(std::move(fd));
    return st;
}

void RemoteBinder::returnConnection(CallConnectionPtr conn) {
    if (mDead || !mIdle.put(std::move(conn))) return;
    // Marked dead meanwhile: markDead sets mDead before it empties the pool, and this thread
    // put the connection in before it looks at mDead (both seq_cst), so either markDead found
    // it, or the pool is emptied again here.
    if (mDead) mIdle.clear();
}

void RemoteBinder::dropIdleConnections() const {
    mIdle.clear();
}

CallConnectionPtr IdleConnections::take() {
    const size_t home = homeSlot();
    for (size_t i = 0; i < kMaxIdleConnections; ++i) {
        Slot& slot = mSlots[(home + i) % kMaxIdleConnections];
        // Looked at before it is written: an empty slot costs a read of a line, not a write.
        if (slot.conn.load(std::memory_order_relaxed) == nullptr) continue;
        if (CallConnection* conn = slot.conn.exchange(nullptr, std::memory_order_seq_cst)) {
            return CallConnectionPtr(conn);
        }
    }
    return nullptr;
}

bool IdleConnections::put(CallConnectionPtr conn) {
    const size_t home = homeSlot();
    for (size_t i = 0; i < kMaxIdleConnections; ++i) {
        Slot& slot = mSlots[(home + i) % kMaxIdleConnections];
        CallConnection* empty = nullptr;
        if (slot.conn.load(std::memory_order_relaxed) == nullptr &&
            slot.conn.compare_exchange_strong(empty, conn.get(), std::memory_order_seq_cst)) {
            conn.release();
            return true;
        }
    }
    return false;
}

void IdleConnections::clear() {
    for (Slot& slot : mSlots) {
        CallConnectionPtr closed(slot.conn.exchange(nullptr, std::memory_order_seq_cst));
    }
}

size_t IdleConnections::homeSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot =
            next.fetch_add(1, std::memory_order_relaxed) % kMaxIdleConnections;
    return slot;
}

android::status_t RemoteBinder::connectionLost(Deadline deadline) {
    if (mDead) return android::DEAD_OBJECT;
    // Whether the service still lives, asked on a fresh connection: a dying service process
    // refuses it or closes it before its greeting.
    UniqueFd fd;
    std::string error;
    const android::status_t st = openConnection(&fd, &error, std::min(deadline, checkDeadline()));
    logIfAny(error);
    if (st == android::OK) {
        returnConnection(std::make_unique<CallConnection>(std::move(fd)));
        return android::FAILED_TRANSACTION;
    }
    return st == android::DEAD_OBJECT ? st : android::FAILED_TRANSACTION;
}

void RemoteBinder::markDead() const {
    if (mDead.exchange(true)) return;
    if (const int fd = mWatchFd.load(); fd >= 0) shutdownBoth(fd);
    dropIdleConnections();
}

void RemoteBinder::sendObituaries() {
    markDead();
    std::vector<Obituary> obituaries;
    {
        MutexLock lock(mDeathLock);
        if (mObituariesSent) return;
        mObituariesSent = true;
        obituaries = std::move(mObituaries);
        mObituaries.clear();
    }
    const android::wp<android::IBinder> who(this);
    for (const Obituary& obituary : obituaries) {
        if (android::sp<DeathRecipient> recipient = obituary.recipient.promote()) {
            recipient->binderDied(who);
        }
    }
}

android::status_t RemoteBinder::linkToDeath(const android::sp<DeathRecipient>& recipient,
                                            void* cookie, uint32_t flags) {
    if (!recipient) return android::BAD_VALUE;
    if (inherited()) return android::DEAD_OBJECT;
    {
        MutexLock lock(mDeathLock);
        if (mObituariesSent || mDead) return android::DEAD_OBJECT;
    }
    if (android::status_t st = ensureWatch(); st != android::OK) return st;
    MutexLock lock(mDeathLock);
    if (mObituariesSent || mDead) return android::DEAD_OBJECT;
    // Without a watch no obituary could ever come: the caller hears so now. Given on every link,
    // as the watcher forgets its watches when the transport shuts down.
    if (android::status_t st = mTransport.watcher().watch(this, mWatch.get()); st != android::OK) {
        return st;
    }
    mWatched = true;
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    return android::OK;
}

android::status_t RemoteBinder::unlinkToDeath(const android::wp<DeathRecipient>& recipient,
                                              void* cookie, uint32_t /*flags*/,
                                              android::wp<DeathRecipient>* outRecipient) {
    if (inherited()) return android::DEAD_OBJECT;
    MutexLock lock(mDeathLock);
    if (mObituariesSent) return android::DEAD_OBJECT;
    for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
        if (it->recipient == recipient && it->cookie == cookie) {
            if (outRecipient) *outRecipient = it->recipient;
            mObituaries.erase(it);
            return android::OK;
        }
    }
    return android::NAME_NOT_FOUND;
}

}  // namespace binderhost
