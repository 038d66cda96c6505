// The in-process remote binder: the service reads the request's bytes in place, through a parcel
// of its own with its own cursor, and writes its answer into the caller's reply parcel. Small
// calls stay in the parcels' inline storage, so a call makes no heap allocation.
#include <binder/LoopbackBinder.h>

#include <binder/Parcel.h>

namespace android {

namespace {

class LoopbackBinder final : public IBinder {
  public:
    explicit LoopbackBinder(const sp<IBinder>& target) : mTarget(target) {}

    const String16& getInterfaceDescriptor() const override {
        return mTarget->getInterfaceDescriptor();
    }
    bool isBinderAlive() const override { return true; }

    status_t pingBinder() override {
        Parcel data;
        Parcel reply;
        return transact(PING_TRANSACTION, data, &reply, 0);
    }

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // The service reads the caller's bytes in place: `data` is const and outlives the call.
        Parcel request;
        if (status_t err = request.setDataReference(data.data(), data.dataSize()); err != OK) {
            return err;
        }
        const bool answered = reply && !(flags & FLAG_ONEWAY);
        if (answered && reply != &data) {
            // The answer is written straight into the caller's reply, emptied first, as a reply
            // that arrives is nothing but the answer.
            (void)reply->setDataSize(0);
            const status_t result = mTarget->transact(code, request, reply, flags);
            reply->setDataPosition(0);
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
        }
        return result;
    }

    // The object lives in this process for as long as this binder holds it: it never dies.
    status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override { return OK; }
    status_t unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t,
                           wp<DeathRecipient>*) override {
        return OK;
    }

  private:
    const sp<IBinder> mTarget;
};

}  // namespace

sp<IBinder> makeLoopbackBinder(const sp<IBinder>& target) {
    if (!target) return nullptr;
    return sp<IBinder>(new LoopbackBinder(target));
}

}  // namespace android
