// Storage of the host transport settings, and every host-only call of <binder/HostTransport.h>.
#include "Settings.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "DeathWatcher.h"
#include "ServiceDirectory.h"
#include "ServiceHost.h"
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

}  // namespace host
}  // namespace android
