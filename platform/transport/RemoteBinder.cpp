// The client side of the transport: remote binders, their connections, and their deaths; see
// RemoteBinder.h.
#include "RemoteBinder.h"

#include <unistd.h>

#include <cstdio>

#include <map>

#include <binder/Parcel.h>

#include "DeathWatcher.h"
#include "Frame.h"
#include "Settings.h"
#include "TransportLifetime.h"

namespace binderhost {
namespace {

struct Cached {
    android::wp<RemoteBinder> binder;
    uint64_t instance = 0;
};

std::mutex& cacheLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, Cached>& cache() {
    static std::map<std::string, Cached> binders;
    return binders;
}

// Opens a connection to the service and reads its greeting. NAME_NOT_FOUND when nothing listens
// at the name; DEAD_OBJECT when the service went away during the greeting.
android::status_t openConnection(const std::string& dirPath, const ServiceFiles& files,
                                 UniqueFd* out, uint64_t* instance) {
    UniqueFd dir;
    std::string error;
    if (android::status_t st = openServiceDirectory(dirPath, &dir, &error); st != android::OK) {
        std::fprintf(stderr, "binderhost: %s\n", error.c_str());
        return st;
    }
    UniqueFd fd;
    SysResult r = connectAt(dir.get(), files.socket, &fd);
    if (!r.ok()) {
        return r.error == ENOENT || r.error == ECONNREFUSED ? android::NAME_NOT_FOUND : r.status();
    }
    // Only this user (or root) can have bound a socket in a directory this user owns; the check
    // keeps it so should the directory's checks ever be bypassed.
    PeerCredentials peer;
    r = peerCredentials(fd.get(), &peer);
    if (!r.ok()) return r.status();
    if (peer.uid != ::geteuid() && peer.uid != 0) return android::PERMISSION_DENIED;
    FrameHeader header;
    std::vector<uint8_t> payload;
    if (android::status_t st =
                receiveFrame(fd.get(), FrameKind::kHello, kHelloPayloadSize, &header, &payload);
        st != android::OK) {
        return st == android::BAD_VALUE ? android::BAD_VALUE : android::DEAD_OBJECT;
    }
    if (payload.size() != kHelloPayloadSize) return android::BAD_VALUE;
    uint64_t id = 0;
    for (size_t i = 0; i < kHelloPayloadSize; ++i)
        id |= static_cast<uint64_t>(payload[i]) << (8 * i);
    *instance = id;
    *out = std::move(fd);
    return android::OK;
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
                                       android::sp<android::IBinder>* out) {
    transportInUse();
    UniqueFd fd;
    uint64_t instance = 0;
    if (android::status_t st = openConnection(dirPath, files, &fd, &instance); st != android::OK) {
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
                           UniqueFd primary)
    : mDirPath(std::move(dirPath)),
      mFiles(std::move(files)),
      mInstance(instance),
      mGeneration(forkGeneration()),
      mPrimary(std::move(primary)) {}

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

bool RemoteBinder::isBinderAlive() const {
    if (mDead || inherited()) return false;
    if (peerHungUp(mPrimary.get())) {
        markDead();
        return false;
    }
    return true;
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

    if (flags & FLAG_ONEWAY) {
        std::lock_guard<std::mutex> lock(mOnewayLock);
        if (!mOneway.valid()) {
            uint64_t instance = 0;
            UniqueFd fd;
            const android::status_t st = openConnection(mDirPath, mFiles, &fd, &instance);
            if (st != android::OK || instance != mInstance) {
                markDead();
                return android::DEAD_OBJECT;
            }
            mOneway = std::move(fd);
        }
        const android::status_t st = call(mOneway.get(), code, data, nullptr, flags);
        if (st == android::DEAD_OBJECT) {
            mOneway.reset();
            return connectionLost();
        }
        return st;
    }

    UniqueFd fd;
    if (android::status_t st = takeConnection(&fd); st != android::OK) return st;
    const android::status_t st = call(fd.get(), code, data, reply, flags);
    if (st == android::DEAD_OBJECT) return connectionLost();
    if (st == android::BAD_VALUE) return android::FAILED_TRANSACTION;  // garbled reply
    returnConnection(std::move(fd));
    return st;
}

// One request and, unless one-way, its reply. DEAD_OBJECT: the connection is gone; BAD_VALUE:
// the reply was not a valid frame. Either way the connection must not be used again.
android::status_t RemoteBinder::call(int fd, uint32_t code, const android::Parcel& data,
                                     android::Parcel* reply, uint32_t flags) {
    const FrameHeader request{FrameKind::kTransaction, code, flags,
                              static_cast<uint32_t>(data.dataSize())};
    if (android::status_t st = sendFrame(fd, request, data.data()); st != android::OK) {
        return android::DEAD_OBJECT;
    }
    if (flags & FLAG_ONEWAY) return android::OK;
    FrameHeader header;
    std::vector<uint8_t> payload;
    if (android::status_t st =
                receiveFrame(fd, FrameKind::kReply, transactionLimit(), &header, &payload);
        st != android::OK) {
        return st == android::BAD_VALUE ? android::BAD_VALUE : android::DEAD_OBJECT;
    }
    const auto status = static_cast<android::status_t>(header.code);
    if (reply) {
        const android::status_t st = status == android::OK
                                             ? reply->setData(payload.data(), payload.size())
                                             : reply->setData(nullptr, 0);
        if (st != android::OK) return st;
    }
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
    uint64_t instance = 0;
    const android::status_t st = openConnection(mDirPath, mFiles, out, &instance);
    if (st == android::OK && instance == mInstance) return android::OK;
    if (st == android::OK || st == android::NAME_NOT_FOUND || st == android::DEAD_OBJECT) {
        // Nothing listens at the name any more, or a later registration does.
        out->reset();
        markDead();
        return android::DEAD_OBJECT;
    }
    return st;
}

void RemoteBinder::returnConnection(UniqueFd fd) {
    std::lock_guard<std::mutex> lock(mPoolLock);
    if (!mDead && mIdle.size() < kMaxIdleConnections) mIdle.push_back(std::move(fd));
}

android::status_t RemoteBinder::connectionLost() {
    if (mDead) return android::DEAD_OBJECT;
    // Whether the service still lives, asked on a fresh connection: a dying service process
    // refuses it or closes it before its greeting.
    UniqueFd fd;
    uint64_t instance = 0;
    if (openConnection(mDirPath, mFiles, &fd, &instance) == android::OK && instance == mInstance) {
        returnConnection(std::move(fd));
        return android::FAILED_TRANSACTION;
    }
    markDead();
    return android::DEAD_OBJECT;
}

void RemoteBinder::markDead() const {
    if (mDead.exchange(true)) return;
    shutdownBoth(mPrimary.get());
    std::vector<UniqueFd> idle;
    {
        std::lock_guard<std::mutex> lock(mPoolLock);
        idle = std::move(mIdle);
        mIdle.clear();
    }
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
    if (!mWatched) {
        transportInUse();
        // Without a watch no obituary could ever come: the caller hears so now.
        if (android::status_t st = DeathWatcher::instance().watch(this, mPrimary.get());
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
