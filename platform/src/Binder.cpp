// IBinder, BBinder (local objects), BpRefBase (proxy base) and IInterface.
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <vector>

namespace android {

namespace {

// Reads what writeDumpRequest writes. Its arguments are laid out as a String16 vector, and read
// as one: counted against the data before anything is allocated.
status_t readDumpRequest(const Parcel& data, int* fd, Vector<String16>* args) {
    const int received = data.readFileDescriptor();
    if (received < 0) return received;
    std::vector<String16> strings;
    if (status_t err = data.readString16Vector(&strings); err != OK) return err;
    for (const String16& arg : strings) {
        args->add(arg);
    }
    *fd = received;
    return OK;
}

// Out of line: its locals would otherwise cost every transaction that BBinder::transact serves.
__attribute__((noinline)) status_t answerDump(IBinder* binder, const Parcel& data) {
    int fd = -1;
    Vector<String16> args;
    if (status_t err = readDumpRequest(data, &fd, &args); err != OK) return err;
    return binder->dump(fd, args);  // `fd` stays the request's, closed with it
}

}  // namespace

status_t writeDumpRequest(Parcel* data, int fd, const Vector<String16>& args) {
    if (status_t err = data->writeFileDescriptor(fd, false); err != OK) return err;
    if (args.size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
    if (status_t err = data->writeInt32(static_cast<int32_t>(args.size())); err != OK) return err;
    for (const String16& arg : args) {
        if (status_t err = data->writeString16(arg); err != OK) return err;
    }
    return OK;
}

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

sp<IInterface> IBinder::queryLocalInterface(const String16&) {
    return nullptr;
}
status_t IBinder::dump(int, const Vector<String16>&) {
    return OK;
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
        case DUMP_TRANSACTION:
            err = answerDump(this, data);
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
