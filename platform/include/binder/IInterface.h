// IInterface: the base of every binder interface type, and the two templates that join an
// interface to its binder: BnInterface (the local stub side) and BpInterface (the proxy side).
#pragma once

#include <binder/Binder.h>
#include <utils/String16.h>

namespace android {

class IInterface : public virtual RefBase {
  public:
    IInterface();

    // The binder through which an interface object is reached: a stub itself, a proxy's remote.
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

  protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

// The interface behind `binder`: the local object or a new proxy (INTERFACE::asInterface).
template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& binder) {
    return INTERFACE::asInterface(binder);
}

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
  public:
    // This object when `descriptor` is exactly INTERFACE::descriptor (same length, same units).
    sp<IInterface> queryLocalInterface(const String16& descriptor) override;
    const String16& getInterfaceDescriptor() const override;

  protected:
    IBinder* onAsBinder() override { return this; }
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
  public:
    explicit BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

  protected:
    IBinder* onAsBinder() override { return remote(); }
};

template <typename INTERFACE>
sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& descriptor) {
    const String16& own = INTERFACE::descriptor;
    if (strzcmp16(descriptor.c_str(), descriptor.size(), own.c_str(), own.size()) == 0) {
        return sp<IInterface>::fromExisting(this);
    }
    return nullptr;
}

template <typename INTERFACE>
const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    return INTERFACE::descriptor;
}

}  // namespace android
