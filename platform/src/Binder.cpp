// IBinder, BBinder (local objects), BpRefBase (proxy base) and IInterface.
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

namespace android {

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

sp<IInterface> IBinder::queryLocalInterface(const String16&) {
    return nullptr;
}
BBinder* IBinder::localBinder() {
    return nullptr;
}

BBinder::BBinder() = default;
BBinder::~BBinder() = default;

const String16& BBinder::getInterfaceDescriptor() const {
    static const String16 kNone;
    return kNone;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (!reply) {
        // One-way calls have no reply for the caller; the object still gets a parcel to write
        // into.
        Parcel discarded;
        return transact(code, data, &discarded, flags);
    }
    data.setDataPosition(0);
    status_t err;
    switch (code) {
        case PING_TRANSACTION:
            err = pingBinder();
            break;
        case INTERFACE_TRANSACTION:
            err = reply->writeString16(getInterfaceDescriptor());
            break;
        default:
            err = onTransact(code, data, reply, flags);
            break;
    }
    reply->setDataPosition(0);
    return err;
}

status_t BBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) {
    return UNKNOWN_TRANSACTION;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

BpRefBase::BpRefBase(const sp<IBinder>& remote) : mRemote(remote) {}
BpRefBase::~BpRefBase() = default;

IInterface::IInterface() = default;
IInterface::~IInterface() = default;

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (!iface) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    return asBinder(iface.get());
}

}  // namespace android
