// Storage of the host transport settings, and every host-only call of <binder/HostTransport.h>.
#include "Settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "DeathWatcher.h"
#include "RemoteBinder.h"
#include "ServiceDirectory.h"
#include "ServiceHost.h"
#include "Socket.h"
#include "ThreadPool.h"
#include "TransportLifetime.h"

namespace binderhost {
namespace {

std::atomic<size_t> gTransactionLimit{android::host::kDefaultTransactionSizeLimit};
std::atomic<int64_t> gFrameDeadlineMs{android::host::kDefaultFrameDeadline.count()};
std::atomic<size_t> gConnectionCap{android::host::kDefaultMaxConnectionsPerService};
std::atomic<mode_t> gSocketMode{android::host::kDefaultServiceSocketMode};

}  // namespace

size_t transactionLimit() {
    return gTransactionLimit.load(std::memory_order_relaxed);
}
std::chrono::milliseconds frameDeadline() {
    return std::chrono::milliseconds(gFrameDeadlineMs.load(std::memory_order_relaxed));
}
size_t connectionCap() {
    return gConnectionCap.load(std::memory_order_relaxed);
}
mode_t socketMode() {
    return gSocketMode.load(std::memory_order_relaxed);
}

Counters& counters() {
    static Counters c;
    return c;
}

namespace {
std::atomic<bool> gFailServingWait{false};
std::atomic<bool> gFailWatcherWait{false};
}  // namespace

bool takeInjectedFailure(android::host::BackgroundThread which) {
    std::atomic<bool>& flag = which == android::host::BackgroundThread::kServing ? gFailServingWait
                                                                                 : gFailWatcherWait;
    return flag.load(std::memory_order_relaxed) && flag.exchange(false);
}

void injectFailure(android::host::BackgroundThread which) {
    (which == android::host::BackgroundThread::kServing ? gFailServingWait : gFailWatcherWait)
            .store(true);
}

}  // namespace binderhost

namespace android {
namespace host {

void setServiceDirectory(const std::string& path) {
    binderhost::setDirectoryOverride(path);
}
std::string serviceDirectory() {
    return binderhost::resolveServiceDirectory();
}

status_t checkServiceDirectory(std::string* error) {
    binderhost::UniqueFd fd;
    std::string why;
    const status_t st = binderhost::openServiceDirectory(serviceDirectory(), &fd, &why);
    if (error) *error = why;
    return st;
}

// A frame states its length in 32 bits: a larger limit would let a length wrap on the wire.
void setTransactionSizeLimit(size_t bytes) {
    binderhost::gTransactionLimit = std::min<size_t>(bytes, UINT32_MAX);
}
size_t transactionSizeLimit() {
    return binderhost::transactionLimit();
}

void setFrameDeadline(std::chrono::milliseconds deadline) {
    binderhost::gFrameDeadlineMs = deadline.count() > 0 ? deadline.count() : 1;
}
std::chrono::milliseconds frameDeadline() {
    return binderhost::frameDeadline();
}

void setMaxConnectionsPerService(size_t count) {
    binderhost::gConnectionCap = count > 0 ? count : 1;
}
size_t maxConnectionsPerService() {
    return binderhost::connectionCap();
}

// Only permission bits for reading and writing: a socket file has no use for the others.
void setServiceSocketMode(mode_t mode) {
    binderhost::gSocketMode = mode & 0666;
}
mode_t serviceSocketMode() {
    return binderhost::socketMode();
}

status_t listServices(std::vector<String16>* out, std::string* error) {
    out->clear();
    const std::string path = binderhost::resolveServiceDirectory();
    binderhost::UniqueFd dir;
    std::string why;
    status_t st = binderhost::openServiceDirectory(path, &dir, &why);
    if (st != OK) {
        if (error) *error = why;
        return st;
    }
    std::vector<std::string> names;
    st = binderhost::listLiveServices(dir.get(), &names, &why);
    if (st != OK) {
        if (error) *error = "service directory " + path + ": " + why;
        return st;
    }
    for (const std::string& name : names) {
        out->emplace_back(name.c_str());
    }
    if (error) error->clear();
    return OK;
}

status_t checkService(const String16& name, sp<IBinder>* out) {
    *out = nullptr;
    binderhost::ServiceFiles files;
    if (!binderhost::serviceFiles(name, &files)) return BAD_VALUE;
    return binderhost::RemoteBinder::lookup(binderhost::resolveServiceDirectory(), files,
                                            binderhost::Deadline::max(), out);
}

status_t servicePid(const String16& name, pid_t* pid) {
    uid_t uid = 0;
    return servicePeer(name, pid, &uid);
}

status_t shutdownTransport() {
    if (binderhost::ThreadPool::onPoolThread()) return INVALID_OPERATION;
    binderhost::shutdownAll();
    return OK;
}

TransportStats transportStats() {
    const binderhost::Counters& c = binderhost::counters();
    TransportStats s;
    s.connectionsAccepted = c.accepted.load();
    s.connectionsClosed = c.closed.load();
    s.framesRejected = c.rejected.load();
    s.acceptRetries = c.acceptRetries.load();
    s.transactions = c.transactions.load();
    s.connectionsReclaimed = c.reclaimed.load();
    s.backgroundFailures = c.backgroundFailures.load();
    s.sends = c.sends.load(std::memory_order_relaxed);
    s.receives = c.receives.load(std::memory_order_relaxed);
    s.readinessWaits = c.readinessWaits.load(std::memory_order_relaxed);
    return s;
}

void failNextReadinessWait(BackgroundThread which) {
    if (which == BackgroundThread::kServing) {
        binderhost::ServiceHost::instance().injectFailure();
    } else {
        binderhost::DeathWatcher::instance().injectFailure();
    }
}

status_t checkServiceName(const String16& name, std::string* why) {
    binderhost::ServiceFiles files;
    if (binderhost::serviceFiles(name, &files)) {
        if (why) why->clear();
        return OK;
    }
    if (why) {
        *why = "a service name is 1 to " + std::to_string(binderhost::kMaxServiceNameLength) +
               " ASCII letters, digits, '.', '_' or '-', with at most one '/' between an "
               "interface and an instance, not starting with '.' and without \"..\"";
    }
    return BAD_VALUE;
}

status_t servicePeer(const String16& name, pid_t* pid, uid_t* uid) {
    binderhost::ServiceFiles files;
    if (!binderhost::serviceFiles(name, &files)) return BAD_VALUE;
    binderhost::UniqueFd dir;
    std::string why;
    if (status_t st =
                binderhost::openServiceDirectory(binderhost::resolveServiceDirectory(), &dir, &why);
        st != OK) {
        return st;
    }
    binderhost::UniqueFd fd;
    binderhost::SysResult r = binderhost::connectAt(
            dir.get(), files.socket,
            binderhost::Clock::now() + binderhost::RemoteBinder::kConnectDeadline, &fd);
    if (!r.ok()) {
        if (r.error == EPROTOTYPE) return BAD_VALUE;  // not a service of this transport
        return r.error == ENOENT || r.error == ECONNREFUSED ? NAME_NOT_FOUND : r.status();
    }
    binderhost::PeerCredentials peer;
    r = binderhost::peerCredentials(fd.get(), &peer);
    if (!r.ok()) return r.status();
    if (peer.uid != ::geteuid() && peer.uid != 0) return PERMISSION_DENIED;
    *pid = peer.pid;
    *uid = peer.uid;
    return OK;
}

}  // namespace host
}  // namespace android
