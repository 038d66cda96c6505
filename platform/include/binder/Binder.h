// BBinder: the local binder object that a service serves; BpRefBase: the base of a proxy, which
// holds the remote binder it talks to.
#pragma once

#include <binder/IBinder.h>

namespace android {

class BBinder : public IBinder {
  public:
    BBinder();

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override { return true; }
    status_t pingBinder() override { return OK; }

    // Answers PING_TRANSACTION (OK, empty reply), INTERFACE_TRANSACTION (the descriptor as
    // String16) and DUMP_TRANSACTION (dump with the request's descriptor and arguments; its
    // status, empty reply; a request that does not read as one: that read's status, and dump is
    // not called) itself and hands every other code to onTransact. Reads `data` from its start,
    // and leaves `reply` positioned at its start for the caller to read.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;

    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;

    BBinder* localBinder() override { return this; }

  protected:
    ~BBinder() override;

    // One transaction for a derived class to serve. The default answers UNKNOWN_TRANSACTION and
    // writes nothing.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags = 0);
};

class BpRefBase : public virtual RefBase {
  protected:
    explicit BpRefBase(const sp<IBinder>& remote);
    ~BpRefBase() override;

    // The binder this proxy talks to, held strongly for the proxy's whole life.
    IBinder* remote() const { return mRemote.get(); }

  private:
    BpRefBase(const BpRefBase&) = delete;
    BpRefBase& operator=(const BpRefBase&) = delete;

    const sp<IBinder> mRemote;
};

}  // namespace android
