// The host-only calls of <binder/HostTransport.h> (but ScopedCallTimeout, in CallTimeout.cpp, and
// serveUntilSignal, in ServeUntilSignal.cpp): each reaches the process's Transport.
#include <binder/HostTransport.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include <binder/Parcel.h>

#include "Frame.h"
#include "Transport.h"

namespace {

// Gives host programs plain functions over the one process-wide Transport. Limits and switches are
// written to and read from its settings object, so a getter sees what its setter stored. The calls
// that take a service name put it through serviceFiles first and answer BAD_VALUE before anything
// is opened if it is refused. Directory listings and peer checks use the directory helpers
// directly, while lookups go through binders(). Local statistics are read from the Transport;
// another process's figures come from a transaction whose reply readMethodStats decodes.
binderhost::Transport& transport() {
    return binderhost::Transport::instance();
}

}  // namespace

namespace android {
namespace host {

void setServiceDirectory(const std::string& path) {
    transport().settings().setDirectoryOverride(path);
}
std::string serviceDirectory() {
    return transport().serviceDirectory();
}

// Opens the directory only to learn whether that works; the descriptor stays local. A non-null
// error is overwritten on success too, with whatever text the open left in why.
status_t checkServiceDirectory(std::string* error) {
    binderhost::UniqueFd fd;
    std::string why;
    const status_t st = binderhost::openServiceDirectory(serviceDirectory(), &fd, &why);
    if (error) *error = why;
    return st;
}

void setTransactionSizeLimit(size_t bytes) {
    transport().settings().setTransactionLimit(bytes);
}
size_t transactionSizeLimit() {
    return transport().settings().transactionLimit();
}

void setFrameDeadline(std::chrono::milliseconds deadline) {
    transport().settings().setFrameDeadline(deadline);
}
std::chrono::milliseconds frameDeadline() {
    return transport().settings().frameDeadline();
}

void setMaxBufferedBytes(size_t bytes) {
    transport().settings().setMaxBufferedBytes(bytes);
}
size_t maxBufferedBytes() {
    return transport().settings().maxBufferedBytes();
}

void setMaxConnectionsPerService(size_t count) {
    transport().settings().setConnectionCap(count);
}
size_t maxConnectionsPerService() {
    return transport().settings().connectionCap();
}

void setSharedMemoryThreshold(size_t bytes) {
    transport().settings().setSharedMemoryThreshold(bytes);
}
size_t sharedMemoryThreshold() {
    return transport().settings().sharedMemoryThreshold();
}

void setServiceSocketMode(mode_t mode) {
    transport().settings().setSocketMode(mode);
}
mode_t serviceSocketMode() {
    return transport().settings().socketMode();
}

// out must not be null and is emptied first, so a failed call leaves no names from an earlier one.
// error may be null; it is cleared on success.
status_t listServices(std::vector<String16>* out, std::string* error) {
    out->clear();
    // Read once, so that the directory opened and the one named in the error text are the same
    // even if the override changes meanwhile.
    const std::string path = transport().serviceDirectory();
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
        // Listing works on a descriptor, so the path is put in front of the reason here; a failure
        // to open is passed on as openServiceDirectory worded it.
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
    return checkService(name, out, binderhost::RemoteBinder::kCheckDeadline);
}

// The timeout is turned into a point in time once, so the whole lookup shares a single budget. out
// is set to null before the name is checked, so a refused name cannot leave an old binder in it.
status_t checkService(const String16& name, sp<IBinder>* out, std::chrono::milliseconds timeout) {
    *out = nullptr;
    binderhost::ServiceFiles files;
    if (!binderhost::serviceFiles(name, &files)) return BAD_VALUE;
    return transport().binders().lookup(transport().serviceDirectory(), files,
                                        binderhost::deadlineAfter(timeout), out);
}

// Runs the full check of servicePeer and drops the uid. On failure *pid keeps the value the caller
// gave it.
status_t servicePid(const String16& name, pid_t* pid) {
    uid_t uid = 0;
    return servicePeer(name, pid, &uid);
}

// A pool thread gets INVALID_OPERATION and nothing is stopped; the call has to come from a thread
// outside the pool.
status_t shutdownTransport() {
    if (binderhost::ThreadPool::onPoolThread()) return INVALID_OPERATION;
    transport().stop();
    return OK;
}

TransportStats transportStats() {
    return transport().host().transportStats();
}

// The order of this list is also the order in which writeMethodStats sends the counters and
// readMethodStats takes them back. Adding, removing or moving an entry therefore changes the
// reply's layout, and two processes with different lists would misread each other unless
// kStatsFormat differs too.
const std::vector<TransportStatsField>& transportStatsFields() {
// clang-format off
#define ZV_FIELD(name) TransportStatsField{#name, &TransportStats::name}
    // clang-format on
    static const std::vector<TransportStatsField> fields = {
            ZV_FIELD(connectionsAccepted),
            ZV_FIELD(connectionsClosed),
            ZV_FIELD(framesRejected),
            ZV_FIELD(acceptRetries),
            ZV_FIELD(acceptFailures),
            ZV_FIELD(transactions),
            ZV_FIELD(connectionsReclaimed),
            ZV_FIELD(connectionsReclaimedOneway),
            ZV_FIELD(connectionsReclaimedStalled),
            ZV_FIELD(connectionsReclaimedForDescriptors),
            ZV_FIELD(watchesRefused),
            ZV_FIELD(watchesReplaced),
            ZV_FIELD(watches),
            ZV_FIELD(framesExpired),
            ZV_FIELD(bufferedBytes),
            ZV_FIELD(bufferedBytesPeak),
            ZV_FIELD(bufferWaits),
            ZV_FIELD(bufferRefusals),
            ZV_FIELD(rearmFailures),
            ZV_FIELD(backgroundFailures),
            ZV_FIELD(threadStartFailures),
            ZV_FIELD(forkHandlerFailures),
            ZV_FIELD(sends),
            ZV_FIELD(receives),
            ZV_FIELD(readinessWaits),
            ZV_FIELD(framesInSharedMemory),
            ZV_FIELD(sharedRegionsMade),
            ZV_FIELD(sharedMemoryFallbacks),
    };
#undef ZV_FIELD
    return fields;
}

std::vector<ServiceMethodStats> methodStats() {
    return transport().methodStats().read();
}

void resetMethodStats() {
    transport().methodStats().resetAll();
}

void setMethodStatsEnabled(bool on) {
    transport().settings().setMethodStats(on);
}

bool methodStatsEnabled() {
    return transport().settings().methodStats();
}

// *out is reset before anything can fail. The request is exactly one int32, since
// MethodStats::answer refuses any other size, and a reset can come back as PERMISSION_DENIED
// because of who is asking.
status_t remoteMethodStats(const sp<IBinder>& binder, ServiceMethodStats* out, bool reset) {
    *out = ServiceMethodStats();
    if (!binder) return BAD_VALUE;
    Parcel data;
    Parcel reply;
    status_t st = data.writeInt32(reset ? binderhost::kStatsReadAndReset : binderhost::kStatsRead);
    if (st == OK) st = binder->transact(binderhost::kMethodStatsTransaction, data, &reply, 0);
    if (st != OK) return st;
    return binderhost::readMethodStats(reply, out);
}

// Any value other than kServing selects the watcher, here and in failNextThreadStart.
void failNextReadinessWait(BackgroundThread which) {
    if (which == BackgroundThread::kServing) {
        transport().host().injectFailure();
    } else {
        transport().watcher().injectFailure();
    }
}

void failNextThreadStart(BackgroundThread which) {
    transport().faults().inject(which == BackgroundThread::kServing
                                        ? binderhost::Fault::kServingThreadStart
                                        : binderhost::Fault::kWatcherThreadStart);
}

void failNextSharedRegion(int error) {
    transport().faults().inject(binderhost::Fault::kSharedRegion, error);
}

// Asks serviceFiles, the same judge that checkService and servicePeer use, so a name accepted here
// is not turned away there for its spelling. why may be null.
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

// Connects to the service's socket and takes pid and uid from the connection itself, not from the
// record on disk. Both outputs are written only after the last check, so a failure leaves them
// untouched.
status_t servicePeer(const String16& name, pid_t* pid, uid_t* uid) {
    binderhost::ServiceFiles files;
    if (!binderhost::serviceFiles(name, &files)) return BAD_VALUE;
    binderhost::UniqueFd dir;
    std::string why;
    if (status_t st = binderhost::openServiceDirectory(transport().serviceDirectory(), &dir, &why);
        st != OK) {
        return st;
    }
    binderhost::UniqueFd fd;
    binderhost::SysResult r = binderhost::connectAt(
            dir.get(), files.socket,
            binderhost::Clock::now() + binderhost::RemoteBinder::kCheckDeadline, &fd);
    if (!r.ok()) {
        if (r.error == EPROTOTYPE) return BAD_VALUE;  // not a service of this transport
        // ENOENT means there is no socket file, ECONNREFUSED one that nobody listens on; either
        // way no process serves the name now.
        return r.error == ENOENT || r.error == ECONNREFUSED ? NAME_NOT_FOUND : r.status();
    }
    binderhost::PeerCredentials peer;
    r = binderhost::peerCredentials(fd.get(), &peer);
    if (!r.ok()) return r.status();
    // Only a peer running as this process's effective user or as root is accepted.
    if (peer.uid != ::geteuid() && peer.uid != 0) return PERMISSION_DENIED;
    // The process that answers must be the one that holds the name.
    binderhost::ServiceRecord record;
    if (!binderhost::readServiceRecord(dir.get(), files, &record)) return NAME_NOT_FOUND;
    // A recorded pid of 0 skips the comparison. Otherwise the two must match: a record of 4321
    // with a peer of 5000 gives BAD_VALUE.
    if (record.pid != 0 && record.pid != peer.pid) return BAD_VALUE;
    *pid = peer.pid;
    *uid = peer.uid;
    return OK;
}

}  // namespace host
}  // namespace android
