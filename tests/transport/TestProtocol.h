// What the transport tests and their service process (transport_service) agree on: the test
// binder's transaction codes and the bytes the service writes on its notification pipe.
#pragma once

#include <cstdint>

namespace transport_test {

constexpr const char* kTestDescriptor = "binderhost.test.ITestService";

enum Code : uint32_t {
    // Replies with exactly the request's bytes.
    kEcho = 1,
    // Replies int32 calling pid, int32 calling uid, int32 the service's own pid.
    kWhoIsCalling = 2,
    // Writes kNotifyBlocked, then never replies (until the service quits).
    kBlock = 3,
    // Writes kNotifyHeld and waits for a release from the test; replies int32 the number of
    // holds running when it started (itself included), int32 distinct threads that ever served.
    kHold = 4,
    // One-way: records the request's int32.
    kRecord = 5,
    // Request int32 n: waits (up to a generous deadline) for n records; replies them as an
    // int32 vector.
    kWaitRecords = 6,
    // Request int32 n: waits (same deadline) until n calls of this code have arrived in total;
    // replies nothing, TIMED_OUT if they did not.
    kRendezvous = 7,
    // Request int32 n: replies n bytes.
    kGrow = 8,
    // Replies int64 transactions, connectionsAccepted, connectionsClosed, framesRejected,
    // acceptRetries, connectionsReclaimed, acceptFailures, connectionsReclaimedOneway,
    // connectionsReclaimedStalled, connectionsReclaimedForDescriptors, watchesRefused,
    // watchesReplaced, watches, framesExpired, bufferedBytes, bufferedBytesPeak, bufferWaits,
    // bufferRefusals, framesInSharedMemory, sharedRegionsMade, sharedMemoryFallbacks of the
    // service's transport.
    kStats = 9,
    // Request: a descriptor object, then a byte vector: writes the bytes to the descriptor
    // (also one-way); replies int32 the bytes written.
    kWriteToDescriptor = 10,
    // Request: a byte vector: replies a descriptor (owned by the reply) from which exactly those
    // bytes can be read, then end of file.
    kReadableDescriptor = 11,
    // Request: descriptor objects only: replies int32 how many it holds, each open and distinct.
    kCountDescriptors = 12,
    // Replies int32 the descriptors the service process has open.
    kOpenDescriptors = 13,
    // Replies a descriptor it does not own and closes before the reply goes out: a reply whose
    // descriptor cannot be sent.
    kClosedDescriptor = 14,
    // Request int32 status: answers that status_t itself, with an empty reply.
    kAnswerStatus = 15,
    // Reads the request's bytes, reads them again after a while (kStableWhile), and replies
    // int32 1 when they did not change meanwhile, else 0, then int32 their size.
    kStableBytes = 16,
    // Request int32 error: the service's next shared region fails with that errno.
    kFailNextRegion = 17,
};

// How long kStableBytes holds the request's bytes before it reads them again.
constexpr int kStableWhileMs = 50;

// Notification bytes from the service to the test.
constexpr char kNotifyReady = 'R';
constexpr char kNotifyFailed = 'F';
constexpr char kNotifyBlocked = 'B';
constexpr char kNotifyHeld = 'H';
constexpr char kNotifyRetried = 'E';  // answers to kCommandAskRetried
constexpr char kNotifyNotYet = 'N';
constexpr char kNotifyForked = 'K';       // from the child of kCommandFork, then its pid
constexpr char kNotifyChildExited = 'X';  // answers to kCommandForkExit: the child exited

// Commands from the test on the service's stdin.
constexpr char kCommandRelease = 'r';     // lets one kHold call finish
constexpr char kCommandAskRetried = 'e';  // has accepting been put off for lack of fds?
constexpr char kCommandQuit = 'q';        // (or end of input) shut down cleanly and exit 0
// The service forks; the child carries on reading these commands in place of its parent (and
// quits cleanly on kCommandQuit, or the end of input).
constexpr char kCommandFork = 'f';
// The service forks; the child shuts down and exits at once, and the service reports how.
constexpr char kCommandForkExit = 'x';

}  // namespace transport_test
