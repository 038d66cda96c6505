// The order in which the transport's parts stop, at shutdownTransport() and at process exit.
#include "TransportLifetime.h"

#include <binder/HostTransport.h>

#include "DeathWatcher.h"
#include "ServiceHost.h"
#include "ThreadPool.h"

namespace binderhost {
namespace {

void shutdownAll() {
    // No new connections or transactions; then the binder threads finish what they serve; then
    // the connections those transactions came on close.
    ServiceHost::instance().stopAccepting();
    ThreadPool::instance().stop();
    ServiceHost::instance().closeConnections();
    DeathWatcher::instance().stop();
}

// Destroyed before the parts it stops, because it is constructed after them: a process that
// leaves main() with threads still serving stops them in order instead of tearing them down
// while they run.
struct ShutdownAtExit {
    ~ShutdownAtExit() { shutdownAll(); }
};

}  // namespace

void transportInUse() {
    ServiceHost::instance();
    ThreadPool::instance();
    DeathWatcher::instance();
    static ShutdownAtExit atExit;
}

}  // namespace binderhost

namespace android {
namespace host {

status_t shutdownTransport() {
    if (binderhost::ThreadPool::onPoolThread()) return INVALID_OPERATION;
    binderhost::shutdownAll();
    return OK;
}

}  // namespace host
}  // namespace android
