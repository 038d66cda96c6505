// IServiceManager: where services are registered by name and found by clients.
//
// On a host the service manager is this process's view of the service directory (see
// <binder/HostTransport.h>): addService makes the binder reachable by other processes under
// `name`, and the lookups connect to a service that another process (or this one) registered.
//
// Names: 1 to 77 characters of A-Z a-z 0-9 . _ -, plus at most one '/' between an interface and
// an instance name ("vendor.foo.IFoo/default"); not starting with '.', no "..". Other names are
// refused with BAD_VALUE (addService) or not found (lookups).
#pragma once

#include <vector>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <utils/Errors.h>
#include <utils/String16.h>

namespace android {

class IServiceManager : public virtual RefBase {
  public:
    enum {
        DUMP_FLAG_PRIORITY_CRITICAL = 1 << 0,
        DUMP_FLAG_PRIORITY_HIGH = 1 << 1,
        DUMP_FLAG_PRIORITY_NORMAL = 1 << 2,
        DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3,
        DUMP_FLAG_PRIORITY_ALL = DUMP_FLAG_PRIORITY_CRITICAL | DUMP_FLAG_PRIORITY_HIGH |
                                 DUMP_FLAG_PRIORITY_NORMAL | DUMP_FLAG_PRIORITY_DEFAULT,
        DUMP_FLAG_PROTO = 1 << 4,
    };

    // Looks the service up, waiting up to 5 s in all for it to appear and answer (a stopped or
    // busy service counts as not there); null if it does not.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    // Looks the service up without waiting for it to appear: null if it is not registered, or if
    // it does not answer within 2 s (stopped, or too busy to accept). On a host,
    // android::host::checkService (<binder/HostTransport.h>) says which.
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    // Registers a local binder. ALREADY_EXISTS when a live service holds the name (a socket left
    // by a dead one is replaced), BAD_VALUE for a bad name or a binder that is not local,
    // PERMISSION_DENIED for an unsafe service directory. `allowIsolated` and `dumpsysFlags` are
    // accepted and have no effect on a host.
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false,
                                int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
    // The names of the live services in the directory, sorted.
    virtual std::vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_ALL) = 0;
    // Waits as long as it takes for the service to be registered and to answer, and returns it:
    // through a service that is stopped, busy or restarting, and through the removal of the
    // service directory once it was in use. Null only for a name that can never be registered or
    // a directory that cannot be used (the reason on stderr).
    virtual sp<IBinder> waitForService(const String16& name) = 0;
    // Whether the service is registered now.
    virtual bool isDeclared(const String16& name) = 0;

  protected:
    ~IServiceManager() override = default;
};

sp<IServiceManager> defaultServiceManager();

// The service `name` as interface INTERFACE, waiting for it as long as it takes.
template <typename INTERFACE>
sp<INTERFACE> waitForService(const String16& name) {
    return interface_cast<INTERFACE>(defaultServiceManager()->waitForService(name));
}

// The service `name` as interface INTERFACE (waiting up to 5 s), or null.
template <typename INTERFACE>
sp<INTERFACE> getService(const String16& name) {
    return interface_cast<INTERFACE>(defaultServiceManager()->getService(name));
}

// As above, the result in `outService`: NAME_NOT_FOUND when there is none.
template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    *outService = getService<INTERFACE>(name);
    return *outService != nullptr ? OK : NAME_NOT_FOUND;
}

}  // namespace android
