// IBinder: a binder object, local (BBinder) or a handle to one in another place (a remote).
#pragma once

#include <cstdint>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/Vector.h>

namespace android {

class BBinder;
class IInterface;
class Parcel;

namespace internal {
class Stability;
}

#define B_PACK_CHARS(c1, c2, c3, c4) \
    ((static_cast<uint32_t>(c1) << 24) | ((c2) << 16) | ((c3) << 8) | (c4))

class IBinder : public virtual RefBase {
  public:
    enum : uint32_t {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,
        PING_TRANSACTION = B_PACK_CHARS('_', 'P', 'N', 'G'),
        INTERFACE_TRANSACTION = B_PACK_CHARS('_', 'N', 'T', 'F'),
        // Asks the object to describe its state into a descriptor (dump); the request is what
        // writeDumpRequest writes.
        DUMP_TRANSACTION = B_PACK_CHARS('_', 'D', 'M', 'P'),
        // Send without waiting for a reply.
        FLAG_ONEWAY = 0x00000001,
    };

    IBinder();

    // The local object of the interface named by `descriptor`, when this binder is one in this
    // process; null otherwise.
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

    // The descriptor of the interface this binder serves (empty for a plain binder).
    virtual const String16& getInterfaceDescriptor() const = 0;
    virtual bool isBinderAlive() const = 0;
    virtual status_t pingBinder() = 0;

    // Carries out one transaction: `data` is the request, `reply` receives the answer (unless
    // `flags` has FLAG_ONEWAY). Synchronous; any number of threads may transact at once.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) = 0;

    // Writes a description of the object's state, for people, into `fd`, as its arguments
    // `args` ask. The object writes and returns; `fd` stays the caller's. A local object
    // overrides this (the default writes nothing and returns OK); a remote binder sends
    // DUMP_TRANSACTION, which BBinder answers by calling its dump.
    virtual status_t dump(int fd, const Vector<String16>& args);

    // Told when the process that holds the object behind a remote binder dies. binderDied runs
    // on the transport's death-watcher thread, never inside a call, once per registration; it
    // should return soon, as it holds back the notices of other binders. The binder holds its
    // recipients weakly: one that nothing else keeps alive is dropped and not told.
    class DeathRecipient : public virtual RefBase {
      public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Registers `recipient` (held weakly) to be told once when this binder's object dies. Local
    // binders never die: INVALID_OPERATION. A binder that is already dead: DEAD_OBJECT. When
    // deaths can no longer be watched (the watcher failed): that failure's status.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0) = 0;
    // Removes a registration made with the same recipient and cookie; NAME_NOT_FOUND if none.
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0,
                                   wp<DeathRecipient>* outRecipient = nullptr) = 0;

    // This binder as a local object, or null for a remote one.
    virtual BBinder* localBinder();

  protected:
    ~IBinder() override;

  private:
    friend class internal::Stability;
    int32_t mStability = 0;
};

// Writes the request of a DUMP_TRANSACTION into `data`: the descriptor object of `fd` (not owned:
// the caller keeps `fd`), then int32 the number of arguments, then each argument as a String16.
// The one writer of this layout, for every binder that forwards dump() as a transaction; BBinder
// reads it back.
status_t writeDumpRequest(Parcel* data, int fd, const Vector<String16>& args);

}  // namespace android
