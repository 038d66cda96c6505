// The order in which the transport's parts stop, at shutdownTransport() and at process exit, and
// what a child made by fork() keeps of them.
#include "TransportLifetime.h"

#include <pthread.h>

#include <atomic>
#include <vector>

#include <binder/HostTransport.h>

#include "DeathWatcher.h"
#include "RemoteBinder.h"
#include "ServiceDirectory.h"
#include "ServiceHost.h"
#include "ThreadPool.h"

namespace binderhost {
namespace {

std::atomic<uint64_t> gForkGeneration{0};

// fork() copies the transport's state as the forking thread's siblings left it, and none of
// them into the child. Every lock of that state is taken across the fork, so that the child's
// copy is whole; none of these locks is ever held while another of them is taken, so their order
// here is free. The child then lets go of everything it inherited without touching the parent's
// share: it closes its copies of listeners, name locks and connections (so that the parent's
// death is seen by its clients and its name can be taken again), removes no file, and keeps
// no thread object of a thread it does not have.
void beforeFork() {
    directoryForkPrepare();
    RemoteBinder::forkPrepare();
    ServiceHost::instance().forkPrepare();
    ThreadPool::instance().forkPrepare();
    DeathWatcher::instance().forkPrepare();
}

void afterForkInParent() {
    DeathWatcher::instance().forkParent();
    ThreadPool::instance().forkParent();
    ServiceHost::instance().forkParent();
    RemoteBinder::forkDone();
    directoryForkDone();
}

void afterForkInChild() {
    gForkGeneration.fetch_add(1);
    DeathWatcher::instance().forkChild();
    ServiceHost::instance().forkChild();
    ThreadPool::instance().forkChild();
    RemoteBinder::forkDone();
    directoryForkDone();
}

}  // namespace

void shutdownAll() {
    // No new connections or transactions; then the binder threads finish what they serve; then
    // the connections those transactions came on close.
    ServiceHost::instance().stopAccepting();
    ThreadPool::instance().stop();
    ServiceHost::instance().closeConnections();
    DeathWatcher::instance().stop();
}

namespace {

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
    [[maybe_unused]] static const int forkHandlers =
            ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

uint64_t forkGeneration() {
    return gForkGeneration.load(std::memory_order_relaxed);
}

void abandonInChild(std::thread thread) {
    if (!thread.joinable()) return;
    // Reachable for as long as the process lives, and never destroyed.
    static auto* const abandoned = new std::vector<std::thread>();
    abandoned->push_back(std::move(thread));
}

}  // namespace binderhost
