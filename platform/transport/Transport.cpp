// The Transport, the process's one, and what fork() and exit do with it; see Transport.h.
#include "Transport.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "Log.h"

namespace binderhost {
namespace {

// The process's Transport: null until first use, then never null. Read with acquire (the object
// it points to was made before it was published), written only in makeFirst() and in a child
// after fork().
std::atomic<Transport*> gTransport{nullptr};

void stopAtExit() {
    if (Transport* transport = gTransport.load(std::memory_order_acquire)) transport->stop();
}

}  // namespace

Transport& Transport::instance() {
    if (Transport* transport = gTransport.load(std::memory_order_acquire)) return *transport;
    return *makeFirst();
}

Transport* Transport::makeFirst() {
    auto* made = new Transport();
    Transport* first = nullptr;
    if (!gTransport.compare_exchange_strong(first, made, std::memory_order_acq_rel)) {
        // Another thread made it first; this one started nothing.
        delete made;
        return first;
    }
    // Once per process: a child inherits the registrations along with the Transport.
    if (const int rc = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); rc != 0) {
        bump(made->mCounters.forkHandlerFailures);
        char buffer[128];
        logError(std::string("fork handlers not installed (") +
                 ::strerror_r(rc, buffer, sizeof(buffer)) +
                 "): a child made by fork() would use this process's transport");
    }
    if (std::atexit(stopAtExit) != 0) {
        logError("the transport cannot be stopped at exit: its threads run until the end");
    }
    return made;
}

Transport::Transport() : Transport(Settings(), nullptr) {}

Transport::Transport(const Settings& settings, Transport* parent)
    : mSettings(settings),
      mStats(mSettings),
      mBuffers(mSettings),
      mRegions(mCounters, mFaults),
      mBinders(*this),
      mWatcher(mCounters, mFaults),
      mHost(mSettings, mCounters, mFaults, mStats, mBuffers, mRegions),
      mPool(mHost, mSettings, mCounters, mFaults),
      mParent(parent) {}

Transport::~Transport() {
    stop();
}

std::string Transport::serviceDirectory() const {
    return resolveServiceDirectory(mSettings.directoryOverride());
}

android::status_t Transport::addService(const ServiceFiles& files,
                                        const android::sp<android::IBinder>& binder) {
    const android::status_t st = mHost.addService(serviceDirectory(), files, binder);
    // A pool whose first thread could not start tries again now. Its failure is counted and
    // reported there; the registration stands, as joinThreadPool() can still serve it.
    if (st == android::OK) mPool.startIfEmpty();
    return st;
}

void Transport::stop() {
    mHost.stopAccepting();
    mPool.stop();
    mHost.closeConnections();
    mWatcher.stop();
    mRegions.retry();
}

// fork() copies the Transport as the forking thread's siblings left it, and none of them into
// the child. Its locks are taken across the fork, always in this order, so that the child's copy
// is whole; none of them is ever held while another of them is taken, so no thread can hold one
// while it waits for another of them.
void Transport::lockForFork() {
    mSettings.forkLock().lock();
    mBinders.forkLock().lock();
    mHost.forkPrepare();
    mPool.forkPrepare();
    mWatcher.forkPrepare();
    mStats.forkPrepare();
}

void Transport::unlockAfterFork() {
    mStats.forkParent();
    mWatcher.forkParent();
    mPool.forkParent();
    mHost.forkParent();
    mBinders.forkLock().unlock();
    mSettings.forkLock().unlock();
}

// In the child: lets go of everything inherited without touching the parent's share. It closes
// its copies of listeners, name locks and connections (so that the parent's death is seen by its
// clients and its name can be taken again), removes no file, destroys nothing, and lets go of
// the locks.
void Transport::abandonInChild() {
    mAbandoned.store(true, std::memory_order_relaxed);
    mStats.abandonInChild();
    mWatcher.abandonInChild();
    mPool.abandonInChild();
    mHost.abandonInChild();
    mBinders.forkLock().unlock();
    mSettings.forkLock().unlock();
}

void Transport::beforeFork() {
    if (Transport* transport = gTransport.load(std::memory_order_acquire)) {
        transport->lockForFork();
    }
}

void Transport::afterForkInParent() {
    if (Transport* transport = gTransport.load(std::memory_order_acquire)) {
        transport->unlockAfterFork();
    }
}

void Transport::afterForkInChild() {
    Transport* parent = gTransport.load(std::memory_order_acquire);
    if (!parent) return;
    parent->abandonInChild();
    // The child has one thread now: nothing reads the pointer while it changes.
    gTransport.store(new Transport(parent->mSettings, parent), std::memory_order_release);
}

}  // namespace binderhost
