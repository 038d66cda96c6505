// The death watcher thread; see DeathWatcher.h.
#include "DeathWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "RemoteBinder.h"
#include "Settings.h"
#include "Syscall.h"
#include "TransportLifetime.h"

namespace binderhost {

DeathWatcher& DeathWatcher::instance() {
    static DeathWatcher watcher;
    return watcher;
}

DeathWatcher::~DeathWatcher() {
    stop();
}

void DeathWatcher::wakeLocked() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(mWake.get(), &one, sizeof(one));
}

android::status_t DeathWatcher::watch(RemoteBinder* binder, int fd) {
    const SysResult dup = sysCall("fcntl", [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (!dup.ok()) {
        std::fprintf(stderr, "binderhost: death watch: %s\n", dup.message().c_str());
        return dup.status();
    }
    UniqueFd copy(static_cast<int>(dup.value));
    std::lock_guard<std::mutex> lock(mLock);
    if (mFailure != android::OK) return mFailure;
    if (!mThread.joinable()) {
        const SysResult r =
                sysCall("eventfd", [] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
        if (!r.ok()) {
            std::fprintf(stderr, "binderhost: death watch: %s\n", r.message().c_str());
            return r.status();
        }
        mWake.reset(static_cast<int>(r.value));
        mStopping = false;
        mThread = std::thread([this] { run(); });
    }
    mEntries.push_back(
            Entry{mNextId++, binder, android::wp<RemoteBinder>(binder), std::move(copy)});
    wakeLocked();
    return android::OK;
}

android::status_t DeathWatcher::health() {
    std::lock_guard<std::mutex> lock(mLock);
    return mFailure;
}

void DeathWatcher::unwatch(const RemoteBinder* binder) {
    std::lock_guard<std::mutex> lock(mLock);
    for (Entry& entry : mEntries) {
        if (entry.key == binder) entry.removed = true;
    }
    if (mWake.valid()) wakeLocked();
}

void DeathWatcher::run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mStopping) return;
            // Descriptors are closed only here, between polls, so poll never sees a reused one.
            mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                          [](const Entry& e) { return e.removed; }),
                           mEntries.end());
            fds.assign(1, pollfd{mWake.get(), POLLIN, 0});
            ids.assign(1, 0);
            for (const Entry& entry : mEntries) {
                fds.push_back(pollfd{entry.fd.get(), POLLIN | POLLRDHUP, 0});
                ids.push_back(entry.id);
            }
        }
        bump(counters().readinessWaits);
        const SysResult r =
                takeInjectedFailure(android::host::BackgroundThread::kDeathWatcher)
                        ? sysFailure("poll", EIO)
                        : sysCall("poll", [&] { return ::poll(fds.data(), fds.size(), -1); });
        if (!r.ok()) {
            std::fprintf(stderr, "binderhost: death watch: %s; no more deaths are watched\n",
                         r.message().c_str());
            bump(counters().backgroundFailures);
            std::lock_guard<std::mutex> lock(mLock);
            mFailure = r.status() == android::OK ? android::UNKNOWN_ERROR : r.status();
            mFailed.notify_all();
            return;
        }
        if (fds[0].revents) {
            uint64_t count;
            while (::read(mWake.get(), &count, sizeof(count)) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            android::sp<RemoteBinder> binder;
            {
                std::lock_guard<std::mutex> lock(mLock);
                for (Entry& entry : mEntries) {
                    if (entry.id == ids[i] && !entry.removed) {
                        entry.removed = true;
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

void DeathWatcher::forkChild() {
    abandonInChild(std::move(mThread));
    mEntries.clear();
    mWake.reset();
    mStopping = false;
    mFailure = android::OK;
    mLock.unlock();
}

void DeathWatcher::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mThread.joinable()) return;
        mStopping = true;
        mFailed.notify_all();
        wakeLocked();
        thread = std::move(mThread);
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        entries = std::move(mEntries);
        mEntries.clear();
        mWake.reset();
        mStopping = false;
        mFailure = android::OK;
    }
}

void DeathWatcher::injectFailure() {
    std::unique_lock<std::mutex> lock(mLock);
    binderhost::injectFailure(android::host::BackgroundThread::kDeathWatcher);
    if (!mThread.joinable() || mStopping || mFailure != android::OK) return;
    wakeLocked();
    mFailed.wait(lock, [&] { return mStopping || mFailure != android::OK; });
}

}  // namespace binderhost
