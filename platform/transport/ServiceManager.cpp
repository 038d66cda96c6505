// The service manager of a host process: names in the service directory, and the waits for them.
//
// A wait (getService, waitForService) looks the name up, and while nothing is registered under
// it waits for the directory to change: an inotify watch wakes it when an entry appears, so a
// registration is seen at once and an idle wait costs nothing. A registered service is waited
// for until the caller's deadline, its greeting included: one that is stopped or busy is simply
// slow to answer. Once the directory has been in use, a wait goes on through its removal: the
// next look makes it again (as any user of the directory does), and while its parent is missing
// too the wait looks again every kRecheckInterval.
#include <optional>

#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>

#include "Log.h"
#include "Transport.h"

namespace android {
namespace {

using binderhost::Clock;
using binderhost::Deadline;
using binderhost::ServiceFiles;

// getService waits this long in all for a service to appear and greet, as on a device.
constexpr std::chrono::milliseconds kGetServiceWait{5000};
// How often a wait looks again where no directory event would tell it of a change: without
// inotify, while the directory is missing with its parent, or while what holds the name is not
// a service this process can use (another user's, a foreign socket).
constexpr std::chrono::milliseconds kRecheckInterval{1000};

// Waits until `deadline` for `name` to be registered and to greet. Null at the deadline, for a
// name no service can have, and for a directory that cannot be used (the reason on stderr).
sp<IBinder> waitFor(const String16& name, Deadline deadline) {
    ServiceFiles files;
    if (!binderhost::serviceFiles(name, &files)) return nullptr;
    binderhost::Transport& transport = binderhost::Transport::instance();
    std::optional<binderhost::DirectoryWatch> watch;
    std::string watched;      // the path `watch` was made for
    bool usedBefore = false;  // the directory was usable at an earlier look
    for (bool first = true;; first = false) {
        const std::string path = transport.serviceDirectory();
        // From the second look on, the watch starts before the look, so that nothing that
        // happens after the look goes unnoticed.
        if (!first && (!watch || !watch->watching() || watched != path)) {
            watch.emplace(path);
            watched = path;
        }
        std::string error;
        // Made if missing, and not kept open (a watch hears of the removal of a directory that
        // is open only when it is let go).
        status_t st = host::checkServiceDirectory(&error);
        if (st != OK) {
            // Missing with its parent (NO_INIT): it may be made again. Whatever else is wrong
            // (another owner, a link in its place, no permission) no waiting mends, and a
            // directory that could not be used at the first look is taken as a mistake.
            if (!usedBefore || st != NO_INIT) {
                binderhost::logError(error);
                return nullptr;
            }
        } else {
            usedBefore = true;
            sp<IBinder> binder;
            st = transport.binders().lookup(path, files, deadline, &binder);
            if (st == OK) return binder;
            if (first) continue;  // once more, watched
        }
        const Deadline now = Clock::now();
        if (now >= deadline) return nullptr;
        // Not registered, in a directory that is watched: only an event can change that.
        const bool eventsTell = st == NAME_NOT_FOUND && watch->watching();
        watch->wait(eventsTell ? deadline : std::min(deadline, now + kRecheckInterval));
    }
}

class HostServiceManager final : public IServiceManager {
  public:
    sp<IBinder> getService(const String16& name) const override {
        return waitFor(name, Clock::now() + kGetServiceWait);
    }

    sp<IBinder> checkService(const String16& name) const override {
        sp<IBinder> binder;
        host::checkService(name, &binder);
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
        return waitFor(name, Deadline::max());
    }

    bool isDeclared(const String16& name) override { return checkService(name) != nullptr; }
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    static const sp<IServiceManager> manager(new HostServiceManager());
    return manager;
}

}  // namespace android
