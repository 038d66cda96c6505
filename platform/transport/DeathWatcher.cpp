// The death watcher thread; see DeathWatcher.h.
#include "DeathWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "Log.h"
#include "RemoteBinder.h"
#include "Syscall.h"

namespace binderhost {

DeathWatcher::DeathWatcher(Counters& counters, Faults& faults)
    : mCounters(counters), mFaults(faults) {}

DeathWatcher::~DeathWatcher() {
    stop();
}

void DeathWatcher::wakeLocked() {
    const uint64_t one = 1;
    // The result can be ignored: a write is refused when the counter is full, and then the
    // descriptor is readable anyway.
    [[maybe_unused]] ssize_t n = ::write(mWake.get(), &one, sizeof(one));
}

android::status_t DeathWatcher::watch(RemoteBinder* binder, int fd) {
    MutexLock lock(mLock);
    if (mFailure != android::OK) return mFailure;
    for (const Entry& entry : mEntries) {
        // An entry marked removed does not count, as it may belong to an earlier binder at the
        // same address.
        if (entry.key == binder && !entry.removed) return android::OK;
    }
    const SysResult dup = sysCall("fcntl", [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (!dup.ok()) return dup.status();
    // Owns the duplicate from here on, so the early returns below close it.
    UniqueFd copy(static_cast<int>(dup.value));
    if (!mThread.joinable()) {
        // Made before the thread, whose first poll already includes it. The new thread then blocks
        // on mLock in run() until this call returns, and so finds the entry added below.
        const SysResult r =
                sysCall("eventfd", [] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
        if (!r.ok()) return r.status();
        mWake.reset(static_cast<int>(r.value));
        mStopping = false;
        const SysResult started =
                startThread(&mThread, mFaults.take(Fault::kWatcherThreadStart), [this] { run(); });
        if (!started.ok()) {
            bump(mCounters.threadStartFailures);
            // Left invalid, so that unwatch() does not write to it while no thread runs.
            mWake.reset();
            return started.status();
        }
    }
    mEntries.push_back(
            Entry{mNextId++, binder, android::wp<RemoteBinder>(binder), std::move(copy)});
    // A thread already in poll waits on the old set; the wake makes it rebuild the set with the
    // new descriptor.
    wakeLocked();
    return android::OK;
}

void DeathWatcher::unwatch(const RemoteBinder* binder) {
    MutexLock lock(mLock);
    for (Entry& entry : mEntries) {
        // Only marked: run() may be polling the descriptor now. The mark also stops an obituary
        // for an event that poll has returned but run() has not yet handled.
        if (entry.key == binder) entry.removed = true;
    }
    if (mWake.valid()) wakeLocked();
}

void DeathWatcher::run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
        {
            MutexLock lock(mLock);
            if (mStopping) return;
            // Descriptors are closed only here, between polls, so poll never sees a reused one.
            mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                          [](const Entry& e) { return e.removed; }),
                           mEntries.end());
            fds.assign(1, pollfd{mWake.get(), POLLIN, 0});
            // `ids` runs parallel to `fds`. Slot 0 is the wake descriptor, and its id 0 matches no
            // entry because mNextId starts at 1.
            ids.assign(1, 0);
            for (const Entry& entry : mEntries) {
                fds.push_back(pollfd{entry.fd.get(), POLLIN | POLLRDHUP, 0});
                ids.push_back(entry.id);
            }
        }
        bump(mCounters.readinessWaits);
        const SysResult r =
                mFaults.take(Fault::kWatcherWait)
                        ? sysFailure("poll", EIO)
                        : sysCall("poll", [&] { return ::poll(fds.data(), fds.size(), -1); });
        if (!r.ok()) {
            bump(mCounters.backgroundFailures);
            {
                MutexLock lock(mLock);
                // Never stored as OK, which watch() and injectFailure() read as a thread still
                // working.
                mFailure = r.status() == android::OK ? android::UNKNOWN_ERROR : r.status();
                mFailed.notifyAll();
            }
            logError("death watch: " + r.message() + "; no more deaths are watched");
            return;
        }
        if (fds[0].revents) {
            uint64_t count;
            // Drains the counter, or the next poll would return at once. The descriptor is
            // non-blocking, so the read fails when nothing is left.
            while (::read(fds[0].fd, &count, sizeof(count)) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // Any event counts as the end of the connection, input included.
            if (fds[i].revents == 0) continue;
            android::sp<RemoteBinder> binder;
            {
                MutexLock lock(mLock);
                for (Entry& entry : mEntries) {
                    // Looked up again by id because entries may have been added or removed while
                    // poll ran without the lock. Marking the entry here sends its obituary at most
                    // once and has the next round close the descriptor.
                    if (entry.id == ids[i] && !entry.removed) {
                        entry.removed = true;
                        // Null when the binder is already being destroyed, and then nobody is
                        // told. Otherwise the strong reference keeps it alive through
                        // sendObituaries(), and is dropped without mLock held, which the
                        // destructor's unwatch() would need.
                        binder = entry.binder.promote();
                    }
                }
            }
            if (binder) binder->sendObituaries();
        }
    }
}

void DeathWatcher::forkPrepare() {
    mLock.lock();
}

void DeathWatcher::forkParent() {
    mLock.unlock();
}

void DeathWatcher::abandonInChild() {
    // The thread does not exist here (unless it is the forking one, inside an obituary: its
    // loop ends when that returns). Its object is kept as it is: never joined, never destroyed.
    mStopping = true;
    for (Entry& entry : mEntries)
        entry.fd.reset();
    mWake.reset();
    mFailed.resetInChild();
    mLock.unlock();
}

void DeathWatcher::stop() {
    std::thread thread;
    {
        MutexLock lock(mLock);
        if (!mThread.joinable()) return;
        mStopping = true;
        // Releases a caller waiting in injectFailure(), which also ends its wait on mStopping.
        mFailed.notifyAll();
        wakeLocked();
        // Moved out under the lock, so that a second stop() finds no thread and returns. The join
        // must come after the lock is released, since run() takes it to see mStopping.
        thread = std::move(mThread);
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
    std::vector<Entry> entries;  // closed after the lock
    MutexLock lock(mLock);
    entries = std::move(mEntries);
    mEntries.clear();
    mWake.reset();
    mStopping = false;
    // Clears the failure so that a later watch() can start a new thread.
    mFailure = android::OK;
}

void DeathWatcher::injectFailure() {
    MutexLock lock(mLock);
    mFaults.inject(Fault::kWatcherWait);
    // With no thread, or one that is stopping or has failed, nothing would signal mFailed, so the
    // call does not wait. The fault stays set for the next wait.
    if (!mThread.joinable() || mStopping || mFailure != android::OK) return;
    // The thread is probably inside a poll that began before the fault was set; waking it brings
    // it round to the wait that fails.
    wakeLocked();
    while (!mStopping && mFailure == android::OK)
        mFailed.wait(lock);
}

}  // namespace binderhost
