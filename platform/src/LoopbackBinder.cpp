// The in-process remote binder: the service reads the request's bytes in place, through a parcel
// of its own with its own cursor, and writes its answer into the caller's reply parcel. Small
// calls stay in the parcels' inline storage, so a call makes no heap allocation. Descriptors
// cross as they would between processes: each side gets duplicates, owned by its own parcel.
//
// Killing it stands for the death of the process behind a remote binder: it turns dead at once,
// and its obituaries go out on a thread of their own, as a remote binder's go out on the death
// watcher's.
#include <binder/LoopbackBinder.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <binder/Parcel.h>

namespace android {

namespace {

// Gives `to`, whose data already holds `from`'s bytes, duplicates of `from`'s descriptors at the
// same offsets, owned by `to`, as a transport's receiving side would; `from` keeps its own. `to`
// may be `from` itself: its descriptors are then replaced by their duplicates (and closed if it
// owned them). A descriptor that cannot be duplicated fails the transaction (FAILED_TRANSACTION)
// and leaves `to` without descriptors.
status_t passFileDescriptors(const Parcel& from, Parcel* to) {
    std::array<uint32_t, Parcel::kMaxFileDescriptors> offsets;
    std::array<int, Parcel::kMaxFileDescriptors> fds;
    const size_t count = from.fileDescriptorCount();
    for (size_t i = 0; i < count; ++i) {
        const Parcel::FileDescriptorObject object = from.fileDescriptorObject(i);
        offsets[i] = object.offset;
        fds[i] = ::fcntl(object.fd, F_DUPFD_CLOEXEC, 0);
        if (fds[i] < 0) {
            for (size_t j = 0; j < i; ++j) {
                ::close(fds[j]);
            }
            (void)to->adoptFileDescriptors(nullptr, nullptr, 0);
            return FAILED_TRANSACTION;
        }
    }
    return to->adoptFileDescriptors(offsets.data(), fds.data(), count);
}

class LoopbackBinder final : public IBinder {
  public:
    explicit LoopbackBinder(const sp<IBinder>& target) : mTarget(target) {}

    const String16& getInterfaceDescriptor() const override {
        return mTarget->getInterfaceDescriptor();
    }
    bool isBinderAlive() const override { return !mDead.load(std::memory_order_acquire); }

    status_t pingBinder() override {
        Parcel data;
        Parcel reply;
        return transact(PING_TRANSACTION, data, &reply, 0);
    }

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (mDead.load(std::memory_order_acquire)) return DEAD_OBJECT;
        // The service reads the caller's bytes in place: `data` is const and outlives the call.
        Parcel request;
        if (status_t err = request.setDataReference(data.data(), data.dataSize()); err != OK) {
            return err;
        }
        if (data.hasFileDescriptors()) {
            if (status_t err = passFileDescriptors(data, &request); err != OK) return err;
        }
        const bool answered = reply && !(flags & FLAG_ONEWAY);
        if (answered && reply != &data) {
            // The answer is written straight into the caller's reply, emptied first, as a reply
            // that arrives is nothing but the answer.
            (void)reply->setDataSize(0);
            const status_t result = mTarget->transact(code, request, reply, flags);
            reply->setDataPosition(0);
            if (reply->hasFileDescriptors()) {
                // The service's own descriptors stay on its side; the caller gets duplicates.
                if (status_t err = passFileDescriptors(*reply, reply); err != OK) return err;
            }
            return result;
        }
        // One-way, or a reply that is the request itself: the service writes into a parcel of
        // its own, and the answer, if any, is copied over once the request is no longer read.
        Parcel answer;
        const status_t result = mTarget->transact(code, request, &answer, flags);
        if (answered) {
            if (status_t err = reply->setData(answer.data(), answer.dataSize()); err != OK) {
                return err;
            }
            if (answer.hasFileDescriptors()) {
                if (status_t err = passFileDescriptors(answer, reply); err != OK) return err;
            }
        }
        return result;
    }

    // Reaches the object's own dump through a DUMP_TRANSACTION, as a remote binder does.
    status_t dump(int fd, const Vector<String16>& args) override {
        Parcel data;
        Parcel reply;
        if (status_t err = writeDumpRequest(&data, fd, args); err != OK) return err;
        return transact(DUMP_TRANSACTION, data, &reply, 0);
    }

    // Recipients are held weakly and told once, when the binder is killed.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                         uint32_t flags) override {
        if (!recipient) return BAD_VALUE;
        std::lock_guard<std::mutex> lock(mDeathLock);
        if (mDead.load(std::memory_order_relaxed)) return DEAD_OBJECT;
        mObituaries.push_back(Obituary{recipient, cookie, flags});
        return OK;
    }

    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                           wp<DeathRecipient>* outRecipient) override {
        std::lock_guard<std::mutex> lock(mDeathLock);
        if (mDead.load(std::memory_order_relaxed)) return DEAD_OBJECT;
        for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
            if (it->recipient == recipient && it->cookie == cookie) {
                if (outRecipient) *outRecipient = it->recipient;
                mObituaries.erase(it);
                return OK;
            }
        }
        return NAME_NOT_FOUND;
    }

    // Marks the binder dead and tells its recipients, on a thread of its own, which this one
    // joins. DEAD_OBJECT when it was already dead; WOULD_BLOCK, with nothing changed, when no
    // thread can be started.
    status_t kill() {
        status_t result = OK;
        std::thread messenger;
        try {
            messenger = std::thread([this, &result] { result = die(); });
        } catch (const std::system_error&) {
            return WOULD_BLOCK;
        }
        messenger.join();
        return result;
    }

  private:
    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    status_t die() {
        std::vector<Obituary> obituaries;
        {
            std::lock_guard<std::mutex> lock(mDeathLock);
            if (mDead.load(std::memory_order_relaxed)) return DEAD_OBJECT;
            mDead.store(true, std::memory_order_release);
            obituaries.swap(mObituaries);
        }
        // No lock is held while recipients run: one may call back into this binder.
        const wp<IBinder> who(this);
        for (const Obituary& obituary : obituaries) {
            if (const sp<DeathRecipient> recipient = obituary.recipient.promote()) {
                recipient->binderDied(who);
            }
        }
        return OK;
    }

    const sp<IBinder> mTarget;
    // Set once, under mDeathLock; read without it by transact and isBinderAlive.
    std::atomic<bool> mDead{false};
    // Guards mObituaries and the change of mDead. A leaf lock, never held while calling out.
    std::mutex mDeathLock;
    std::vector<Obituary> mObituaries;
};

}  // namespace

sp<IBinder> makeLoopbackBinder(const sp<IBinder>& target) {
    if (!target) return nullptr;
    return sp<IBinder>(new LoopbackBinder(target));
}

status_t killLoopbackBinder(const sp<IBinder>& loopback) {
    auto* binder = dynamic_cast<LoopbackBinder*>(loopback.get());
    return binder ? binder->kill() : BAD_VALUE;
}

}  // namespace android
