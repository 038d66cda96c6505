// Host-only settings of the cross-process transport, a per-call timeout, and the transport's
// shutdown, explicit or on SIGINT and SIGTERM.
//
// On a host, services and clients meet in a service directory: each registered service is a
// Unix socket file there, owned by the service's user. The directory is, first match wins:
//   1. the one given to setServiceDirectory();
//   2. $BINDER_SERVICE_DIR;
//   3. $XDG_RUNTIME_DIR/binderhost, when XDG_RUNTIME_DIR is an absolute path to a directory that
//      this user owns and that group and others cannot write;
//   4. /tmp/binderhost-<uid>.
// It is created mode 0700 when missing, and refused (PERMISSION_DENIED, with the reason on
// stderr) when another user owns it, it is not a directory, or group or others can write it.
//
// Every setter applies from the next transaction, connection or registration on, in this
// process; none of them is needed by a device build, so code that must build for a device keeps
// them behind a host-only switch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

namespace android {
namespace host {

// The service directory; an empty path goes back to the environment and the defaults.
void setServiceDirectory(const std::string& path);
std::string serviceDirectory();
// Creates the service directory if missing and checks it: PERMISSION_DENIED when it is not a
// directory, another user owns it or others can write it, NO_INIT when its parent is missing
// too (it cannot be made yet), BAD_VALUE for a path that is not absolute. On failure `error`,
// when given, says what is wrong with it.
status_t checkServiceDirectory(std::string* error = nullptr);

// The names of the live services in the service directory, sorted, as
// IServiceManager::listServices gives them; but a directory that cannot be opened or read to its
// end is an error here (the reason in `error`, when given), where listServices can only print it
// and answer an empty list.
status_t listServices(std::vector<String16>* out, std::string* error = nullptr);

// Looks `name` up without waiting for it to be registered, as IServiceManager::checkService
// does, but says why it found nothing: NAME_NOT_FOUND when no live service holds the name (also
// when a socket answers under it but no live process holds its lock), PERMISSION_DENIED when
// its socket refuses this user or another user serves it, BAD_VALUE for a name no service can
// have, a peer that does not greet as a service, or a socket file that leads to another
// registration than the name's (the reason on stderr), DEAD_OBJECT when the peer went away,
// TIMED_OUT when a registered service did not greet within 2 s (it is stopped, or too busy to
// accept), or the service directory's status.
status_t checkService(const String16& name, sp<IBinder>* out);
// The same, waiting up to `timeout` (connecting and the greeting together) for a registered
// service to greet; std::chrono::milliseconds::max() waits as long as it takes. A name that is
// not registered is still NAME_NOT_FOUND at once.
status_t checkService(const String16& name, sp<IBinder>* out, std::chrono::milliseconds timeout);

// The process serving `name`, learnt from the kernel through a connection that is closed again
// at once (the service sees a client come and go): OK with `pid`, or why this process cannot
// reach it, as checkService says (BAD_VALUE also when the process that answers is not the one
// that holds the name).
status_t servicePid(const String16& name, pid_t* pid);

// ---- Limits ----
// What a peer (any process that can open the service's socket) can make a service spend is
// bounded by the limits below; each says what it stops. SECURITY.md gathers them.

// Largest request or reply, in bytes, that a transaction may carry. Default 1 MiB, as a device's
// transaction buffer; at most 4 GiB - 1 (larger settings are taken as that). A larger request
// fails with FAILED_TRANSACTION before anything is sent; a service drops a connection that
// announces a larger frame. Stops: one frame that takes all of a service's memory.
constexpr size_t kDefaultTransactionSizeLimit = 1024 * 1024;
void setTransactionSizeLimit(size_t bytes);
size_t transactionSizeLimit();

// Requests and replies whose bytes (with their descriptors' offsets) reach this size travel
// through a memory region that the sender shares with its peer, in place of the socket: one copy
// in and one out, instead of two copies through the kernel each way. Each connection has one
// region per direction, made on first need, passed once and kept while the connection lives; the
// receiver copies every frame out before reading it. One-way calls, and any frame for which no
// region can be had (the system has no sealed memory files, the process is out of descriptors or
// memory, a service's regions are at their share of setMaxBufferedBytes), go by the socket; so does
// everything when either side sets SIZE_MAX (never). The bytes of a parcel are the same either
// way. Default 16 KiB, the size from which shared memory was measured to be the faster on a
// workstation (bench/RESULTS.md).
constexpr size_t kDefaultSharedMemoryThreshold = 16 * 1024;
void setSharedMemoryThreshold(size_t bytes);
size_t sharedMemoryThreshold();

// How long a service waits for the rest of a frame once its first part has arrived, and for a
// client to take the rest of a reply that its socket did not take at once, before it drops that
// connection (TransportStats::framesExpired); no binder thread waits meanwhile. The same bound
// holds for a one-way call of this process: one that its service does not take in time
// (connecting and greeting included) fails with TIMED_OUT, and may have arrived in part (the
// service then drops it). Default 10 s. Stops: a peer that announces a frame, or asks for a
// reply, and then holds its buffer for ever.
constexpr std::chrono::milliseconds kDefaultFrameDeadline{10000};
void setFrameDeadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds frameDeadline();

// Bytes that the services of this process buffer at once, all connections together, for frames
// under way: requests still arriving past their first message (16 KiB) and replies their clients
// have not taken yet, and the shared regions (setSharedMemoryThreshold) that connections keep.
// A frame arriving holds what it has received plus room for one more message (256 KiB); a
// connection between frames keeps only room for a first message and its regions, and a watch
// nothing. Regions hold at most half the bound, and only what is free: at that share a reply
// goes by the socket, and a client's region is let go after the request it brought (its client
// then sends by the socket on that connection); no connection is closed to make room for one.
// At the bound, the connection whose frame or reply has been under way longest,
// if that is at least kStallGrace, is closed to make room (counted as reclaimed, stalled);
// failing that, a request waits, unread, until bytes are let go (TransportStats::bufferWaits;
// its frame deadline runs on), and a reply that cannot be kept ends its connection
// (bufferRefusals). Waiting serves well-behaved clients best: their frames arrive at once and
// let their bytes go within moments, so the bytes held long are stalled ones, which the rule
// above and the frame deadline end; refusing instead would fail exactly the calls that arrive
// whole. Never less than twice the transaction limit (and two first messages). Default 64 MiB.
// Stops: many connections that each hold a large frame, stalled or not read.
constexpr size_t kDefaultMaxBufferedBytes = 64 * 1024 * 1024;
void setMaxBufferedBytes(size_t bytes);
size_t maxBufferedBytes();

// How long a frame or reply must have been under way before it counts as stalled and may be
// closed to make room (at the connection cap, when descriptors run out, at the buffered-bytes
// bound): far longer than any frame takes to cross a socket, far shorter than the frame
// deadline.
constexpr std::chrono::milliseconds kStallGrace{1000};

// How long a connection that has carried nothing yet is left to its client after its greeting
// before it may be reclaimed: its client is about to send its first request on it.
constexpr std::chrono::milliseconds kFreshGrace{200};

// Connections one registered service keeps open at once for calls. When another client connects
// at the cap, one is closed to make room: the connection whose frame or reply has stalled
// longest (under way for kStallGrace at least), else the idle one whose last call ended first
// (ties by the order they came in), one-way connections among them. Idle means that nothing is
// served on it or under way and no request waits unread on it; its client is told (GOODBYE) and
// calls again on a new connection, and a request it sends meanwhile fails to send, so that it is
// sent again, never lost. When no connection can go, new ones wait to be accepted until one
// closes or can go. The same happens when the process runs out of file descriptors, across all
// of its services (TransportStats::connectionsReclaimedForDescriptors). Watches are not counted
// (below). Default 256. Stops: idle, one-way or stalled connections that lock new clients out.
constexpr size_t kDefaultMaxConnectionsPerService = 256;
void setMaxConnectionsPerService(size_t count);
size_t maxConnectionsPerService();

// Death watches. A connection that sends WATCH (a client's linkToDeath or isBinderAlive) only
// tells its client when the service dies, and takes no place under the connection cap. A client
// process has one per service: a later WATCH from the same process (by its pid, from the
// kernel) replaces its earlier one, which is closed (watchesReplaced). A connection that has
// carried a transaction cannot become a watch, and all the services of a process keep at most
// 1 / kWatchShareOfDescriptors of its file-descriptor limit (RLIMIT_NOFILE) in watches: a WATCH
// past either rule is refused and its connection closed (watchesRefused). Stops: watches that
// take every descriptor, or the memory of connections that escaped the cap.
constexpr size_t kWatchShareOfDescriptors = 4;

// File mode of the socket files of later registrations: owner-only (0600) by default. A service
// that wants other users to reach it asks for more (and needs a directory they can search).
constexpr mode_t kDefaultServiceSocketMode = 0600;
void setServiceSocketMode(mode_t mode);
mode_t serviceSocketMode();

// Counters of this process's transport, for diagnostics, benchmarks and tests. A child made by
// fork() starts from zero. Failures that no caller could be told of are also reported on
// stderr, one line each.
struct TransportStats {
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsClosed = 0;  // ended by either side, for whatever reason
    uint64_t framesRejected = 0;     // malformed, oversized, or with unannounced descriptors
    // Accepts put off because file descriptors or memory ran out and no connection could make
    // room.
    uint64_t acceptRetries = 0;
    // Connections that arrived and were closed without being taken on: the client left before
    // it was accepted or greeted (a servicePid() query may), or accepting, reading its
    // credentials or watching it failed (reported).
    uint64_t acceptFailures = 0;
    uint64_t transactions = 0;  // transactions handed to a local binder
    // Connections closed to make room (also counted in connectionsClosed): at the connection
    // cap, when file descriptors ran out, or at the buffered-bytes bound. Of them, those that
    // carried one-way calls, and those closed because their frame or reply had stalled; and,
    // of all, those closed because file descriptors ran out.
    uint64_t connectionsReclaimed = 0;
    uint64_t connectionsReclaimedOneway = 0;
    uint64_t connectionsReclaimedStalled = 0;
    uint64_t connectionsReclaimedForDescriptors = 0;
    // WATCH frames refused (the connection had carried transactions, or watches were at their
    // total), and watches closed because their process sent another.
    uint64_t watchesRefused = 0;
    uint64_t watchesReplaced = 0;
    uint64_t watches = 0;  // watch connections open now, all services together
    // Connections dropped because a frame or reply was still under way at the frame deadline.
    uint64_t framesExpired = 0;
    // Bytes buffered for frames under way now, and at most so far (see setMaxBufferedBytes);
    // requests that had to wait for room at the bound, and replies dropped for want of it.
    uint64_t bufferedBytes = 0;
    uint64_t bufferedBytesPeak = 0;
    uint64_t bufferWaits = 0;
    uint64_t bufferRefusals = 0;
    // Connections closed because the readiness set refused to watch them anew (epoll_ctl
    // failed; reported): their clients see them closed, and call again on new ones.
    uint64_t rearmFailures = 0;
    // Readiness waits of background threads (serving threads, death watcher) that failed and
    // ended that part of the transport until shutdownTransport(); see failNextReadinessWait.
    uint64_t backgroundFailures = 0;
    // Threads that could not be started (the process's thread limit, or no memory): binder
    // threads (the pool serves on with those it has; reported), the thread that accepts
    // connections (addService returns the failure) and the death watcher (linkToDeath returns
    // it). See failNextThreadStart.
    uint64_t threadStartFailures = 0;
    // 1 when the transport's fork handlers could not be installed (reported): a child made by
    // fork() then shares this process's connections and names instead of starting afresh.
    uint64_t forkHandlerFailures = 0;
    // System calls of this process's transport, client and serving side together: sendmsg,
    // recvmsg, and readiness waits (epoll_wait / poll) of the serving threads and of calls.
    uint64_t sends = 0;
    uint64_t receives = 0;
    uint64_t readinessWaits = 0;
    // Shared memory (setSharedMemoryThreshold): frames sent whose bytes went through a region,
    // regions made for that, and frames that went by the socket instead because no region could
    // be had (out of descriptors or memory, at a service's bound, or none on this system).
    uint64_t framesInSharedMemory = 0;
    uint64_t sharedRegionsMade = 0;
    uint64_t sharedMemoryFallbacks = 0;
};
TransportStats transportStats();
// Every field of TransportStats, by its name, in one order: how the counters of a serving process
// travel in remoteMethodStats and are shown (`zvcall stats`).
struct TransportStatsField {
    const char* name;
    uint64_t TransportStats::*value;
};
const std::vector<TransportStatsField>& transportStatsFields();

// ---- Per-method statistics of the services this process serves ----
// For each registered service and transaction code: the calls served, their errors by class,
// and the time the service took to handle them (its transact, from the request read to the reply
// written), since the service was registered or since its statistics were last reset. On unless
// the environment has BINDER_STATS=0 when the process starts (or setMethodStatsEnabled says
// otherwise); recording takes no lock and allocates nothing per call.
//
// Errors, a call counting in at most one class:
//   transportErrors        the transaction's status_t was not OK (a request the service refused
//                          as malformed, an unknown code, ...)
//   exceptions             OK, and the reply's status header carries an exception
//   serviceSpecificErrors  OK, and the status header is EX_SERVICE_SPECIFIC
// Only the replies of codes in the call range (FIRST_CALL_TRANSACTION to LAST_CALL_TRANSACTION)
// are read as starting with a status header, as those of an interface's methods do; the
// platform's own codes count transport errors only.
struct MethodCallStats {
    // 0: every code without a row of its own (codes the service does not know, which get none,
    // and codes past the rows a service has room for).
    uint32_t code = 0;
    // The method, as the service's stub names it the first time the code is served; the
    // platform's own codes are "pingBinder", "getInterfaceDescriptor" and "dump". Empty when
    // unknown (the interface's version and hash queries, for instance).
    std::string method;
    uint64_t calls = 0;
    uint64_t transportErrors = 0;
    uint64_t exceptions = 0;
    uint64_t serviceSpecificErrors = 0;
    // Handling times from a histogram of four buckets per doubling: p50 and p99 are the upper
    // edge of their bucket (at most 25% above the true value) and never above max, which is
    // exact.
    std::chrono::nanoseconds p50{0};
    std::chrono::nanoseconds p99{0};
    std::chrono::nanoseconds max{0};
};
struct ServiceMethodStats {
    std::string service;  // the registered name
    // False while statistics are off: nothing is recorded then.
    bool enabled = true;
    // The time the figures cover: since the service was registered, or since the last reset.
    std::chrono::nanoseconds window{0};
    std::vector<MethodCallStats> methods;  // the codes with calls, in code order
    // The serving process's transport counters (all its services together) when the table was
    // read: what its limits refused, so that an attack on it shows from outside. They count
    // from the process's start; a reset leaves them.
    TransportStats transport;
};
// The statistics of every service this process has registered, in the order of registration.
std::vector<ServiceMethodStats> methodStats();
// Starts every service's figures afresh.
void resetMethodStats();
void setMethodStatsEnabled(bool on);
bool methodStatsEnabled();
// The statistics of the service behind the remote binder `binder`, asked through a transaction
// that the serving side answers itself (it never reaches the service's onTransact); with `reset`
// they are then started afresh, which only the service's own user (or root) may ask for:
// PERMISSION_DENIED otherwise. A local binder, or a peer that does not know the request:
// UNKNOWN_TRANSACTION; a reply that is not a table: BAD_VALUE.
status_t remoteMethodStats(const sp<IBinder>& binder, ServiceMethodStats* out, bool reset = false);

// ---- Fault injection, for tests ----
// The background threads of the transport: the threads that serve this process's services
// (they wait for connections and requests), and the death watcher of linkToDeath.
enum class BackgroundThread { kServing, kDeathWatcher };
// Makes the next readiness wait of `which` fail as a failing system call would (EIO): at once
// when such a thread is waiting now, else at the first wait of the next one to start. The
// failure is recorded (TransportStats::backgroundFailures) and, until shutdownTransport(), every
// later addService (kServing) or linkToDeath (kDeathWatcher) returns its status (-EIO), never OK.
// A failed serving side closes its listening sockets and connections, so that its clients see
// its services die rather than wait on them.
void failNextReadinessWait(BackgroundThread which);
// Makes the next start of a thread of `which` fail as at the process's thread limit (EAGAIN,
// status WOULD_BLOCK): for kServing the next binder thread or accepting thread, for
// kDeathWatcher the death watcher's. The failure is counted (TransportStats::
// threadStartFailures) and handled as a real one: see there.
void failNextThreadStart(BackgroundThread which);

// Makes the next shared region this process tries to make fail as memfd_create would with
// `error` (EMFILE, ENOMEM, ...): that frame then goes by the socket. For tests.
void failNextSharedRegion(int error);

// Ends the transport of this process: stops accepting (new clients are refused), stops the
// binder threads once the transactions they serve have finished and sent their replies (every
// joinThreadPool() returns), then removes this process's service sockets and lets go of their
// names, closes every connection that it owns, and stops the death watcher. Remote binders
// held by the caller stay valid objects and fail calls with DEAD_OBJECT once their service is
// gone. Their deaths go unwatched until the next linkToDeath on each (which then tells every
// recipient linked to it, earlier ones too). Runs by itself when the process exits normally;
// afterwards the transport can be used again. Called on a binder thread: INVALID_OPERATION.
status_t shutdownTransport();

// Bounds the calls this thread makes through the transport while the guard lives, those through
// an interface's proxy included:
//
//   android::host::ScopedCallTimeout guard(std::chrono::milliseconds(500));
//   status = chip->tovraTest(&result);   // EX_TRANSACTION_FAILED, TIMED_OUT after 500 ms
//
// Each two-way transact that has no reply within the time, counted from its start (a new
// connection's connect and greeting included), fails with TIMED_OUT, and the connection it used
// is closed: the service may still run the call, and the caller must assume that it did. A
// one-way transact is never held up longer than its send, which the time bounds as well (and
// the frame deadline always does). Nested guards: the innermost one applies, and the one around
// it again once it is gone. Calls on other threads are unaffected, and so are calls to binders
// of this process's own objects (a BBinder, a loopback binder), which run on the calling thread.
// Without a guard a call waits as long as its service takes, and costs nothing more.
// A timeout of 0 or less is refused: status() is BAD_VALUE, and the guard changes nothing. Guards
// end in the reverse order of their making, on the thread that made them, as locals do.
class ScopedCallTimeout {
  public:
    explicit ScopedCallTimeout(std::chrono::milliseconds timeout);
    ~ScopedCallTimeout();
    ScopedCallTimeout(const ScopedCallTimeout&) = delete;
    ScopedCallTimeout& operator=(const ScopedCallTimeout&) = delete;

    // OK, or BAD_VALUE when the timeout was refused.
    status_t status() const { return mStatus; }

  private:
    std::chrono::milliseconds mOuter;  // the thread's timeout before this guard
    status_t mStatus;
};

// Serves on the calling thread, as IPCThreadState::joinThreadPool() does, until SIGINT or SIGTERM
// arrives; then stops accepting connections, lets the calls in progress finish and send their
// replies, removes this process's socket files, shuts the transport down (shutdownTransport())
// and returns OK, with the signal's number in `signalNumber` when given. Meant as the last
// call of a service's main():
//
//   android::ProcessState::self()->startThreadPool();
//   return android::host::serveUntilSignal() == android::OK ? 0 : 1;
//
// The signals: while the call lasts, a handler of its own catches SIGINT and SIGTERM in place of
// the program's dispositions for them (restored when it returns), whichever thread the system
// delivers them to. The handler only writes the signal's number to a pipe; a thread of the
// transport waits on the pipe, with both signals unblocked, and does the stopping. A program may
// therefore block the two signals in all its threads (in main, before it starts any), so that one
// that comes while it is still registering stays pending and stops it as soon as it serves,
// rather than killing it. A second SIGINT or SIGTERM during the stop is ignored: the calls in
// progress still finish (SIGKILL ends the process at once; the next registration of its names
// replaces the socket files it leaves). Ended another way (shutdownTransport() on another
// thread), it returns OK too, `signalNumber` 0; when the serving side fails (reported on stderr)
// it stops the transport and returns UNKNOWN_ERROR. Another call while one serves, or a call on
// a binder thread: INVALID_OPERATION; a thread of its own that cannot be started: that status.
status_t serveUntilSignal(int* signalNumber = nullptr);

// Whether `name` is a name a service can have in the service directory (the rule addService and
// every lookup apply): ASCII letters, digits, '.', '_' and '-', with at most one '/' between an
// interface and an instance, neither starting with '.' nor holding "..", and short enough for its
// socket file to be addressed. OK, or BAD_VALUE with the rule and its length bound in `why`.
status_t checkServiceName(const String16& name, std::string* why = nullptr);

// The process serving `name` and the user it runs as, learnt as servicePid learns the pid.
status_t servicePeer(const String16& name, pid_t* pid, uid_t* uid);

}  // namespace host
}  // namespace android
