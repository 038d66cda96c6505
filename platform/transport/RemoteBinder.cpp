// The client side of the transport: remote binders, their connections, and their deaths; see
// RemoteBinder.h.
#include "RemoteBinder.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include <binder/Parcel.h>

#include "DeathWatcher.h"
#include "Frame.h"
#include "Recorder.h"
#include "Settings.h"
#include "TransportLifetime.h"

namespace binderhost {
namespace {

// How often a call goes out again after its connection turned out to be reclaimed: the idle
// pool is emptied at the first, so the next ones are on new connections, which other new
// clients may reclaim in turn while the service is at its cap.
constexpr int kCallAttempts = 8;

struct Cached {
    android::wp<RemoteBinder> binder;
    uint64_t instance = 0;
};

// Guards the lookup cache. Taken alone.
std::mutex& cacheLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, Cached>& cache() {
    static std::map<std::string, Cached> binders;
    return binders;
}

// Opens a connection to the service and reads its greeting, both by `deadline`. NAME_NOT_FOUND
// when nothing listens at the name; DEAD_OBJECT when the service went away during the greeting;
// TIMED_OUT when it did not greet in time.
android::status_t connectTo(const std::string& dirPath, const ServiceFiles& files,
                            Deadline deadline, UniqueFd* out, uint64_t* instance) {
    UniqueFd dir;
    std::string error;
    if (android::status_t st = openServiceDirectory(dirPath, &dir, &error); st != android::OK) {
        std::fprintf(stderr, "binderhost: %s\n", error.c_str());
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
    if (android::status_t st = receiveFrame(fd.get(), kindBit(FrameKind::kHello), kHelloPayloadSize,
                                            &header, hello, deadline);
        st != android::OK) {
        return st == android::BAD_VALUE || st == android::TIMED_OUT ? st : android::DEAD_OBJECT;
    }
    if (header.length != kHelloPayloadSize) return android::BAD_VALUE;
    uint64_t id = 0;
    for (size_t i = 0; i < kHelloPayloadSize; ++i)
        id |= static_cast<uint64_t>(hello[i]) << (8 * i);
    *instance = id;
    *out = std::move(fd);
    return android::OK;
}

Deadline connectDeadline() {
    return Clock::now() + RemoteBinder::kConnectDeadline;
}

const android::String16& emptyDescriptor() {
    static const android::String16 empty;
    return empty;
}

}  // namespace

void RemoteBinder::forkPrepare() {
    cacheLock().lock();
}

void RemoteBinder::forkDone() {
    cacheLock().unlock();
}

android::status_t RemoteBinder::lookup(const std::string& dirPath, const ServiceFiles& files,
                                       Deadline deadline, android::sp<android::IBinder>* out) {
    transportInUse();
    UniqueFd fd;
    uint64_t instance = 0;
    if (android::status_t st =
                connectTo(dirPath, files, std::min(deadline, connectDeadline()), &fd, &instance);
        st != android::OK) {
        return st == android::DEAD_OBJECT ? android::NAME_NOT_FOUND : st;
    }
    const std::string key = dirPath + "/" + files.socket;
    android::sp<RemoteBinder> existing;  // released after the lock, should it be the last
    std::lock_guard<std::mutex> lock(cacheLock());
    Cached& slot = cache()[key];
    existing = slot.binder.promote();
    if (existing && !existing->inherited() && slot.instance == instance && !existing->mDead) {
        existing->returnConnection(std::move(fd));
        *out = existing;
        return android::OK;
    }
    android::sp<RemoteBinder> binder(new RemoteBinder(dirPath, files, instance, std::move(fd)));
    slot.binder = binder;
    slot.instance = instance;
    *out = binder;
    return android::OK;
}

RemoteBinder::RemoteBinder(std::string dirPath, ServiceFiles files, uint64_t instance,
                           UniqueFd first)
    : mDirPath(std::move(dirPath)),
      mFiles(std::move(files)),
      mInstance(instance),
      mGeneration(forkGeneration()) {
    mIdle.push_back(std::move(first));
}

RemoteBinder::~RemoteBinder() {
    // The child's death watcher has forgotten every inherited watch.
    if (inherited()) return;
    bool watched;
    {
        std::lock_guard<std::mutex> lock(mDeathLock);
        watched = mWatched;
    }
    if (watched) DeathWatcher::instance().unwatch(this);
}

const android::String16& RemoteBinder::getInterfaceDescriptor() const {
    std::lock_guard<std::mutex> lock(mDescriptorLock);
    if (mHaveDescriptor) return mDescriptor;
    android::Parcel data;
    android::Parcel reply;
    auto* self = const_cast<RemoteBinder*>(this);
    if (self->transact(INTERFACE_TRANSACTION, data, &reply, 0) != android::OK) {
        return emptyDescriptor();
    }
    android::String16 descriptor;
    if (reply.readString16(&descriptor) != android::OK) return emptyDescriptor();
    mDescriptor = descriptor;
    mHaveDescriptor = true;
    return mDescriptor;
}

bool RemoteBinder::inherited() const {
    return mGeneration != forkGeneration();
}

android::status_t RemoteBinder::openConnection(UniqueFd* out) const {
    uint64_t instance = 0;
    const android::status_t st = connectTo(mDirPath, mFiles, connectDeadline(), out, &instance);
    if (st == android::OK && instance == mInstance) return android::OK;
    out->reset();
    if (st == android::OK || st == android::NAME_NOT_FOUND || st == android::DEAD_OBJECT) {
        // Nothing listens at the name any more, or a later registration does.
        markDead();
        return android::DEAD_OBJECT;
    }
    return st;
}

android::status_t RemoteBinder::watchLocked() const {
    if (mWatch.valid()) return android::OK;
    UniqueFd fd;
    if (android::status_t st = openConnection(&fd); st != android::OK) return st;
    if (sendFrame(fd.get(), FrameHeader{FrameKind::kWatch, 0, 0, 0}, nullptr, connectDeadline()) !=
        android::OK) {
        markDead();
        return android::DEAD_OBJECT;
    }
    mWatchFd = fd.get();
    mWatch = std::move(fd);
    return android::OK;
}

bool RemoteBinder::isBinderAlive() const {
    if (mDead || inherited()) return false;
    std::lock_guard<std::mutex> lock(mDeathLock);
    const android::status_t st = watchLocked();
    if (st == android::DEAD_OBJECT) return false;
    // Not known either way (no greeting in time): taken as alive, as nothing says otherwise.
    if (st != android::OK) return true;
    if (peerHungUp(mWatch.get())) {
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

android::status_t RemoteBinder::transact(uint32_t code, const android::Parcel& data,
                                         android::Parcel* reply, uint32_t flags) {
    // Checked before anything is sent, as a device's driver refuses a transaction that does not
    // fit its buffer.
    if (data.dataSize() > transactionLimit()) return android::FAILED_TRANSACTION;
    if (mDead || inherited()) return android::DEAD_OBJECT;
    if (flags & FLAG_ONEWAY) return transactOneway(code, data, flags);

    android::status_t st = android::DEAD_OBJECT;
    for (int attempt = 0; attempt < kCallAttempts; ++attempt) {
        UniqueFd fd;
        if (st = takeConnection(&fd); st != android::OK) return st;
        bool again = false;
        st = call(fd.get(), code, data, reply, flags, &again);
        if (st == android::DEAD_OBJECT && again) {
            // Reclaimed by the service: its siblings in the pool are likely as old.
            dropIdleConnections();
            continue;
        }
        if (st == android::DEAD_OBJECT) return connectionLost();
        if (st == android::BAD_VALUE) return android::FAILED_TRANSACTION;  // garbled reply
        returnConnection(std::move(fd));
        break;
    }
    if (st == android::DEAD_OBJECT) return connectionLost();
    if (recordingEnabled()) {
        recordTransaction(RecordedTransaction{RecordDirection::kSent, &mFiles.name, code, flags,
                                              data.data(), data.dataSize(), st,
                                              reply ? reply->data() : nullptr,
                                              reply && st == android::OK ? reply->dataSize() : 0});
    }
    return st;
}

android::status_t RemoteBinder::transactOneway(uint32_t code, const android::Parcel& data,
                                               uint32_t flags) {
    std::lock_guard<std::mutex> lock(mOnewayLock);
    for (int attempt = 0; attempt < kCallAttempts; ++attempt) {
        if (!mOneway.valid()) {
            if (android::status_t st = openConnection(&mOneway); st != android::OK) return st;
        }
        bool again = false;
        const android::status_t st = call(mOneway.get(), code, data, nullptr, flags, &again);
        if (st == android::OK) {
            if (recordingEnabled()) {
                recordTransaction(RecordedTransaction{RecordDirection::kSent, &mFiles.name, code,
                                                      flags, data.data(), data.dataSize(), st,
                                                      nullptr, 0});
            }
            return st;
        }
        mOneway.reset();
        if (!again) return connectionLost();
    }
    return connectionLost();
}

android::status_t RemoteBinder::call(int fd, uint32_t code, const android::Parcel& data,
                                     android::Parcel* reply, uint32_t flags, bool* again) {
    const FrameHeader request{FrameKind::kTransaction, code, flags,
                              static_cast<uint32_t>(data.dataSize())};
    bool nothingSent = false;
    if (sendFrame(fd, request, data.data(), Deadline::max(), &nothingSent) != android::OK) {
        // A connection the service closed takes no message at all: the request never left.
        *again = nothingSent;
        return android::DEAD_OBJECT;
    }
    if (flags & FLAG_ONEWAY) return android::OK;
    android::Parcel scratch;
    android::Parcel* into = reply ? reply : &scratch;
    FrameHeader header;
    if (android::status_t st =
                receiveFrame(fd, kindBit(FrameKind::kReply) | kindBit(FrameKind::kGoodbye),
                             transactionLimit(), &header, into);
        st != android::OK) {
        // A reset means the service closed the connection with the request still unread (the
        // system then reports that before the GOODBYE it may have sent); a one-message request
        // is read whole or not at all, so it was not served.
        *again = errno == ECONNRESET && st == android::DEAD_OBJECT &&
                 data.dataSize() <= kFirstMessageSize - kFrameHeaderSize;
        into->resizeForReceive(0);
        return st == android::BAD_VALUE ? android::BAD_VALUE : android::DEAD_OBJECT;
    }
    if (header.kind == FrameKind::kGoodbye) {
        into->resizeForReceive(0);
        *again = true;
        return android::DEAD_OBJECT;
    }
    const auto status = static_cast<android::status_t>(header.code);
    if (status != android::OK) into->resizeForReceive(0);
    return status;
}

android::status_t RemoteBinder::takeConnection(UniqueFd* out) {
    {
        std::lock_guard<std::mutex> lock(mPoolLock);
        if (!mIdle.empty()) {
            *out = std::move(mIdle.back());
            mIdle.pop_back();
            return android::OK;
        }
    }
    return openConnection(out);
}

void RemoteBinder::returnConnection(UniqueFd fd) {
    std::lock_guard<std::mutex> lock(mPoolLock);
    if (!mDead && mIdle.size() < kMaxIdleConnections) mIdle.push_back(std::move(fd));
}

void RemoteBinder::dropIdleConnections() const {
    std::vector<UniqueFd> idle;
    std::lock_guard<std::mutex> lock(mPoolLock);
    idle.swap(mIdle);
}

android::status_t RemoteBinder::connectionLost() {
    if (mDead) return android::DEAD_OBJECT;
    // Whether the service still lives, asked on a fresh connection: a dying service process
    // refuses it or closes it before its greeting.
    UniqueFd fd;
    const android::status_t st = openConnection(&fd);
    if (st == android::OK) {
        returnConnection(std::move(fd));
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
        std::lock_guard<std::mutex> lock(mDeathLock);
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
    std::lock_guard<std::mutex> lock(mDeathLock);
    if (mObituariesSent || mDead) return android::DEAD_OBJECT;
    if (android::status_t st = watchLocked(); st != android::OK) return st;
    if (!mWatched) {
        transportInUse();
        // Without a watch no obituary could ever come: the caller hears so now.
        if (android::status_t st = DeathWatcher::instance().watch(this, mWatch.get());
            st != android::OK) {
            return st;
        }
        mWatched = true;
    } else if (android::status_t st = DeathWatcher::instance().health(); st != android::OK) {
        return st;
    }
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    return android::OK;
}

android::status_t RemoteBinder::unlinkToDeath(const android::wp<DeathRecipient>& recipient,
                                              void* cookie, uint32_t /*flags*/,
                                              android::wp<DeathRecipient>* outRecipient) {
    if (inherited()) return android::DEAD_OBJECT;
    std::lock_guard<std::mutex> lock(mDeathLock);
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
