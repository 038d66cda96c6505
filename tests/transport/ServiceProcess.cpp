// transport_service: the other process of the transport tests.
//
// As a service (default): registers a test binder (codes in TestProtocol.h) under --name in
// --dir, writes kNotifyReady on fd 3, serves until its stdin says quit or ends, then shuts the
// transport down and returns from main, so that leak checking covers a normal shutdown.
//   --max-threads N  --limit BYTES  --frame-deadline-ms MS  --max-connections N
//   --fd-headroom N  (after registering, allow only N more open file descriptors)
//   --nofile N  (after registering, allow N open file descriptors in all, as `ulimit -n N`)
//   --max-buffered BYTES  (setMaxBufferedBytes)
//   --signal-every-ms MS  (every thread gets a signal that interrupts system calls this often)
//   --shm-threshold BYTES (-1: never)
// On command it forks, for the tests of what a child inherits (TestProtocol.h).
// With --until-signal it serves through host::serveUntilSignal() instead, with SIGINT and SIGTERM
// blocked in every thread (as a service that registers before it serves blocks them), reads
// only release commands from stdin, and exits 0 once a signal has stopped it.
// As a client (--client): looks the service up and makes --calls echo and caller-identity calls
// on each of --threads threads; exits 0 when every call answered as it should.
// As a holder (--hold): makes one kHold call and waits for it; for being killed mid-call.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "SignalStorm.h"
#include "TestProtocol.h"

using namespace android;
using namespace transport_test;

namespace {

// Set in a forked child. Leak checking cannot work there: the checker takes the parent's threads,
// which the child does not have, for its own and cannot stop them, so it reports false leaks.
bool gForkedChild = false;

}  // namespace

// The leak checker's own switch, asked when the process exits.
extern "C" int __lsan_is_turned_off() {
    return gForkedChild ? 1 : 0;
}

namespace {

constexpr int kNotifyFd = 3;
// How long the service's own waits (blocks, holds, records, rendezvous) last before they give
// up.
constexpr auto kServiceWait = std::chrono::seconds(60);

void notify(char c) {
    while (::write(kNotifyFd, &c, 1) < 0 && errno == EINTR) {
    }
}

long openDescriptors();

class TestService : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mReleases;
        mChanged.notify_all();
    }
    void quit() {
        std::lock_guard<std::mutex> lock(mLock);
        mQuitting = true;
        mChanged.notify_all();
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mThreads.insert(std::this_thread::get_id());
        }
        switch (code) {
            case kEcho:
                return reply->setData(data.data(), data.dataSize());
            case kWhoIsCalling: {
                IPCThreadState* ipc = IPCThreadState::self();
                reply->writeInt32(ipc->getCallingPid());
                reply->writeInt32(static_cast<int32_t>(ipc->getCallingUid()));
                return reply->writeInt32(::getpid());
            }
            case kBlock: {
                notify(kNotifyBlocked);
                std::unique_lock<std::mutex> lock(mLock);
                return mChanged.wait_for(lock, kServiceWait, [&] { return mQuitting; }) ? OK
                                                                                        : TIMED_OUT;
            }
            case kHold: {
                std::unique_lock<std::mutex> lock(mLock);
                const int32_t running = ++mHolding;
                notify(kNotifyHeld);
                if (!mChanged.wait_for(lock, kServiceWait,
                                       [&] { return mQuitting || mReleases > 0; })) {
                    --mHolding;
                    return TIMED_OUT;
                }
                if (mReleases > 0) --mReleases;
                --mHolding;
                reply->writeInt32(running);
                return reply->writeInt32(static_cast<int32_t>(mThreads.size()));
            }
            case kRecord: {
                std::lock_guard<std::mutex> lock(mLock);
                mRecords.push_back(data.readInt32());
                mChanged.notify_all();
                return (flags & FLAG_ONEWAY) ? OK : BAD_VALUE;
            }
            case kWaitRecords: {
                const size_t n = static_cast<size_t>(data.readInt32());
                std::unique_lock<std::mutex> lock(mLock);
                if (!mChanged.wait_for(lock, kServiceWait,
                                       [&] { return mQuitting || mRecords.size() >= n; })) {
                    return TIMED_OUT;
                }
                return reply->writeInt32Vector(mRecords);
            }
            case kRendezvous: {
                const int32_t n = data.readInt32();
                std::unique_lock<std::mutex> lock(mLock);
                ++mArrived;
                mChanged.notify_all();
                return mChanged.wait_for(lock, kServiceWait,
                                         [&] { return mQuitting || mArrived >= n; })
                               ? OK
                               : TIMED_OUT;
            }
            case kGrow:
                return reply->setDataSize(static_cast<size_t>(data.readInt32()));
            case kStats: {
                const host::TransportStats s = host::transportStats();
                reply->writeInt64(static_cast<int64_t>(s.transactions));
                reply->writeInt64(static_cast<int64_t>(s.connectionsAccepted));
                reply->writeInt64(static_cast<int64_t>(s.connectionsClosed));
                reply->writeInt64(static_cast<int64_t>(s.framesRejected));
                reply->writeInt64(static_cast<int64_t>(s.acceptRetries));
                for (uint64_t value :
                     {s.connectionsReclaimed, s.acceptFailures, s.connectionsReclaimedOneway,
                      s.connectionsReclaimedStalled, s.connectionsReclaimedForDescriptors,
                      s.watchesRefused, s.watchesReplaced, s.watches, s.framesExpired,
                      s.bufferedBytes, s.bufferedBytesPeak, s.bufferWaits, s.bufferRefusals,
                      s.framesInSharedMemory, s.sharedRegionsMade, s.sharedMemoryFallbacks}) {
                    reply->writeInt64(static_cast<int64_t>(value));
                }
                return OK;
            }
            case kWriteToDescriptor: {
                const int fd = data.readFileDescriptor();
                std::vector<uint8_t> bytes;
                if (fd < 0) return fd;
                if (status_t err = data.readByteVector(&bytes); err != OK) return err;
                const ssize_t n = ::write(fd, bytes.data(), bytes.size());
                return reply->writeInt32(static_cast<int32_t>(n));
            }
            case kReadableDescriptor: {
                std::vector<uint8_t> bytes;
                if (status_t err = data.readByteVector(&bytes); err != OK) return err;
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
                const ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
                ::close(fds[1]);
                if (n != static_cast<ssize_t>(bytes.size())) {
                    ::close(fds[0]);
                    return UNKNOWN_ERROR;
                }
                return reply->writeFileDescriptor(fds[0], /*takeOwnership=*/true);
            }
            case kCountDescriptors: {
                std::set<int> seen;
                while (data.dataAvail() > 0) {
                    const int fd = data.readFileDescriptor();
                    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0 || !seen.insert(fd).second) {
                        return BAD_VALUE;
                    }
                }
                return reply->writeInt32(static_cast<int32_t>(seen.size()));
            }
            case kOpenDescriptors:
                return reply->writeInt32(static_cast<int32_t>(openDescriptors()));
            case kClosedDescriptor: {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) return -errno;
                const status_t err = reply->writeFileDescriptor(fd, /*takeOwnership=*/false);
                ::close(fd);
                return err;
            }
            case kAnswerStatus:
                return data.readInt32();
            case kStableBytes: {
                const std::vector<uint8_t> first(data.data(), data.data() + data.dataSize());
                std::this_thread::sleep_for(std::chrono::milliseconds(kStableWhileMs));
                const bool same = data.dataSize() == first.size() &&
                                  std::equal(first.begin(), first.end(), data.data());
                reply->writeInt32(same ? 1 : 0);
                return reply->writeInt32(static_cast<int32_t>(first.size()));
            }
            case kFailNextRegion:
                host::failNextSharedRegion(data.readInt32());
                return OK;
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

  private:
    const String16 mDescriptor{kTestDescriptor};
    std::mutex mLock;
    std::condition_variable mChanged;
    std::set<std::thread::id> mThreads;
    std::vector<int32_t> mRecords;
    int32_t mHolding = 0;
    int32_t mReleases = 0;
    int32_t mArrived = 0;
    bool mQuitting = false;
};

struct Options {
    std::string dir, name;
    bool client = false, hold = false, untilSignal = false;
    long maxThreads = -1, limit = -1, frameDeadlineMs = -1, maxConnections = -1, fdHeadroom = -1,
         nofile = -1, maxBuffered = -1, signalEveryMs = -1;
    long long shmThreshold = -2;  // -1: never
    long calls = 100, threads = 4;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](long* out) {
            if (i + 1 >= argc) return false;
            *out = std::strtol(argv[++i], nullptr, 10);
            return true;
        };
        if (arg == "--dir" && i + 1 < argc) {
            o->dir = argv[++i];
        } else if (arg == "--name" && i + 1 < argc) {
            o->name = argv[++i];
        } else if (arg == "--client") {
            o->client = true;
        } else if (arg == "--hold") {
            o->hold = true;
        } else if (arg == "--until-signal") {
            o->untilSignal = true;
        } else if (!((arg == "--max-threads" && value(&o->maxThreads)) ||
                     (arg == "--limit" && value(&o->limit)) ||
                     (arg == "--frame-deadline-ms" && value(&o->frameDeadlineMs)) ||
                     (arg == "--max-connections" && value(&o->maxConnections)) ||
                     (arg == "--fd-headroom" && value(&o->fdHeadroom)) ||
                     (arg == "--nofile" && value(&o->nofile)) ||
                     (arg == "--max-buffered" && value(&o->maxBuffered)) ||
                     (arg == "--signal-every-ms" && value(&o->signalEveryMs)) ||
                     (arg == "--shm-threshold" && i + 1 < argc &&
                      (o->shmThreshold = std::strtoll(argv[++i], nullptr, 10), true)) ||
                     (arg == "--calls" && value(&o->calls)) ||
                     (arg == "--threads" && value(&o->threads)))) {
            std::fprintf(stderr, "transport_service: bad argument %s\n", arg.c_str());
            return false;
        }
    }
    return !o->dir.empty() && !o->name.empty();
}

long openDescriptors() {
    long count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
        count -= 3;  // ".", ".." and the directory's own descriptor
    }
    return count;
}

int runClient(const Options& o) {
    sp<IBinder> binder = defaultServiceManager()->waitForService(String16(o.name.c_str()));
    if (!binder) return 2;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (long t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            for (long i = 0; i < o.calls; ++i) {
                Parcel data, reply;
                data.writeInt64(static_cast<int64_t>(::getpid()) << 32 | (t << 20) | i);
                if (binder->transact(kEcho, data, &reply) != OK ||
                    reply.dataSize() != data.dataSize() ||
                    std::memcmp(reply.data(), data.data(), data.dataSize()) != 0) {
                    ++failures;
                }
                Parcel none, who;
                if (binder->transact(kWhoIsCalling, none, &who) != OK ||
                    who.readInt32() != ::getpid() ||
                    who.readInt32() != static_cast<int32_t>(::getuid())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    return failures == 0 ? 0 : 1;
}

int runHolder(const Options& o) {
    sp<IBinder> binder = defaultServiceManager()->waitForService(String16(o.name.c_str()));
    if (!binder) return 2;
    Parcel data, reply;
    return binder->transact(kHold, data, &reply) == OK ? 0 : 1;
}

int runService(const Options& o) {
    if (o.maxThreads >= 0) ProcessState::self()->setThreadPoolMaxThreadCount(o.maxThreads);
    if (o.limit >= 0) host::setTransactionSizeLimit(o.limit);
    if (o.frameDeadlineMs >= 0) {
        host::setFrameDeadline(std::chrono::milliseconds(o.frameDeadlineMs));
    }
    if (o.maxConnections >= 0) host::setMaxConnectionsPerService(o.maxConnections);
    if (o.maxBuffered >= 0) host::setMaxBufferedBytes(o.maxBuffered);
    sp<TestService> service = sp<TestService>::make();
    std::unique_ptr<SignalStorm> storm;
    if (o.signalEveryMs > 0) {
        storm = std::make_unique<SignalStorm>(std::chrono::milliseconds(o.signalEveryMs));
    }
    ProcessState::self()->startThreadPool();
    if (defaultServiceManager()->addService(String16(o.name.c_str()), service) != OK) {
        notify(kNotifyFailed);
        return 1;
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (o.fdHeadroom >= 0 || o.nofile >= 0) {
        // One call through the service's own socket first, so that its I/O thread and a binder
        // thread are running before descriptors get tight: a thread's start is where the
        // sanitizers' runtime checks need descriptors of their own.
        sp<IBinder> self = defaultServiceManager()->checkService(String16(o.name.c_str()));
        if (!self || self->pingBinder() != OK) {
            notify(kNotifyFailed);
            return 1;
        }
        rlimit tight = saved;
        tight.rlim_cur =
                static_cast<rlim_t>(o.nofile >= 0 ? o.nofile : openDescriptors() + o.fdHeadroom);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    notify(kNotifyReady);

    if (o.untilSignal) {
        // Left running at exit, blocked in its read: the process ends around it.
        std::thread([service] {
            char c;
            while (::read(STDIN_FILENO, &c, 1) == 1) {
                if (c == kCommandRelease) service->release();
            }
        }).detach();
        int signal = 0;
        const status_t st = host::serveUntilSignal(&signal);
        return st == OK && (signal == SIGINT || signal == SIGTERM) ? 0 : 1;
    }

    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kCommandQuit) break;
        if (c == kCommandRelease) service->release();
        if (c == kCommandAskRetried) {
            notify(host::transportStats().acceptRetries > 0 ? kNotifyRetried : kNotifyNotYet);
        }
        if (c == kCommandFork || c == kCommandForkExit) {
            const pid_t child = ::fork();
            if (child == 0) gForkedChild = true;
            if (child == 0 && c == kCommandForkExit) break;
            if (child == 0) {
                const pid_t self = ::getpid();
                char message[1 + sizeof(self)] = {kNotifyForked};
                std::memcpy(message + 1, &self, sizeof(self));
                [[maybe_unused]] ssize_t w = ::write(kNotifyFd, message, sizeof(message));
            } else if (c == kCommandForkExit) {
                int status = 0;
                const bool exited = child > 0 && ::waitpid(child, &status, 0) == child &&
                                    WIFEXITED(status) && WEXITSTATUS(status) == 0;
                notify(exited ? kNotifyChildExited : kNotifyFailed);
            }
        }
    }
    // A forked child has no storm thread to stop: its object is left alone.
    if (gForkedChild) {
        [[maybe_unused]] SignalStorm* kept = storm.release();
    }
    service->quit();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const status_t st = host::shutdownTransport();
    return st == OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 64;
    if (o.untilSignal) {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    }
    host::setServiceDirectory(o.dir);
    if (o.shmThreshold != -2) {
        host::setSharedMemoryThreshold(o.shmThreshold < 0 ? SIZE_MAX
                                                          : static_cast<size_t>(o.shmThreshold));
    }
    if (o.client) return runClient(o);
    if (o.hold) return runHolder(o);
    return runService(o);
}
