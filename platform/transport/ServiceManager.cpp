// The service manager of a host process: names in the service directory.
#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>

#include "Log.h"
#include "Transport.h"

namespace android {
namespace {

using binderhost::ServiceFiles;

// getService waits this long for a service to appear, as on a device.
constexpr std::chrono::milliseconds kGetServiceWait{5000};
// Waiting lookups look again at least this often, should a directory event be missed (or
// inotify be unavailable).
constexpr std::chrono::milliseconds kRecheckInterval{1000};

class HostServiceManager final : public IServiceManager {
  public:
    sp<IBinder> getService(const String16& name) const override {
        return wait(name, binderhost::Clock::now() + kGetServiceWait);
    }

    sp<IBinder> checkService(const String16& name) const override {
        sp<IBinder> binder;
        check(name, binderhost::Deadline::max(), &binder);
        return binder;
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool /*allowIsolated*/,
                        int /*dumpsysFlags*/) override {
        ServiceFiles files;
        if (!service || !binderhost::serviceFiles(name, &files)) return BAD_VALUE;
        return binderhost::Transport::instance().addService(files, service);
    }

    // The interface has no room for an error: it goes to stderr, and the list is empty.
    // host::listServices gives it to the caller.
    std::vector<String16> listServices(int /*dumpsysFlags*/) override {
        std::vector<String16> names;
        std::string error;
        if (host::listServices(&names, &error) != OK) {
            binderhost::logError(error);
        }
        return names;
    }

    sp<IBinder> waitForService(const String16& name) override {
        return wait(name, binderhost::Deadline::max());
    }

    bool isDeclared(const String16& name) override { return checkService(name) != nullptr; }

  private:
    // OK with a binder, NAME_NOT_FOUND while the name is free, another status when the lookup
    // can never succeed as things are (bad name, unusable directory), or when a registered
    // service does not greet by `deadline` (at most RemoteBinder::kConnectDeadline from now).
    static status_t check(const String16& name, binderhost::Deadline deadline, sp<IBinder>* out) {
        *out = nullptr;
        binderhost::ServiceFiles files;
        if (!binderhost::serviceFiles(name, &files)) return BAD_VALUE;
        binderhost::Transport& transport = binderhost::Transport::instance();
        return transport.binders().lookup(transport.serviceDirectory(), files, deadline, out);
    }

    static sp<IBinder> wait(const String16& name, binderhost::Deadline deadline) {
        sp<IBinder> binder;
        status_t st = check(name, deadline, &binder);
        if (st != NAME_NOT_FOUND) return binder;
        // Watching starts before the next look, so a registration in between is not missed.
        binderhost::DirectoryWatch watch(binderhost::Transport::instance().serviceDirectory());
        for (;;) {
            st = check(name, deadline, &binder);
            if (st != NAME_NOT_FOUND) return binder;
            const auto now = binderhost::Clock::now();
            if (now >= deadline) return nullptr;
            const auto left =
                    deadline == binderhost::Deadline::max()
                            ? kRecheckInterval
                            : std::min<std::chrono::milliseconds>(
                                      kRecheckInterval,
                                      std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            watch.wait(left);
        }
    }
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    static const sp<IServiceManager> manager(new HostServiceManager());
    return manager;
}

}  // namespace android
