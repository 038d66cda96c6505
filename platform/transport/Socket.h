// The transport's only contact with the socket system calls: Unix SOCK_SEQPACKET sockets in the
// service directory, their peer credentials, and single sends and receives of one message, with
// or without file descriptors attached.
//
// Everything above this file sees "listen here", "connect there", "send some bytes (and these
// descriptors)", "receive some bytes (and the descriptors that came with them)", "the peer is
// gone". Sockets are named by a directory descriptor and a file name
// in it, and reached through /proc/self/fd/<dir>/<file>, so that the directory that was checked
// is the one used, however long its path is.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "Syscall.h"
#include "UniqueFd.h"

namespace binderhost {

struct Counters;

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Send buffer asked for on every connection: room for the largest message of a frame and more.
// The system grants at most net.core.wmem_max of it (doubled for its bookkeeping); less than
// asked only means that a large frame waits for room more often.
constexpr int kSocketBufferSize = 1024 * 1024;

// Longest file name that fits in a socket address after "/proc/self/fd/<any fd>/".
constexpr size_t kMaxSocketFileName = 82;

// A non-blocking listening socket bound at `file` in `dirFd`, its file given `mode`.
SysResult listenAt(int dirFd, const std::string& file, mode_t mode, int backlog, UniqueFd* out);
// A blocking connection to the socket `file` in `dirFd`; a service whose backlog stays full
// until `deadline` gives ETIMEDOUT (signals do not stretch that wait).
SysResult connectAt(int dirFd, const std::string& file, Deadline deadline, UniqueFd* out);
// Takes one pending connection off a listening socket. The new socket blocks, but no receive or
// send on it waits longer than `waitBound`: the thread that owns it waits there for what comes
// next, and every other receive or send on it asks not to wait (block false below).
SysResult acceptConnection(int listenFd, std::chrono::milliseconds waitBound, UniqueFd* out);
// The process at the other end, as the kernel recorded it when the connection was made.
SysResult peerCredentials(int fd, PeerCredentials* out);

// Descriptors one message may carry: the kernel's own limit (SCM_MAX_FD).
constexpr size_t kMaxMessageFds = 253;

// The descriptors that came with one message, owned together: those still held are closed when
// the object goes. Handing them on (release) passes the ownership to the taker.
class FdArray {
  public:
    FdArray() = default;
    ~FdArray() { closeAll(); }
    FdArray(const FdArray&) = delete;
    FdArray& operator=(const FdArray&) = delete;

    size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    const int* data() const { return mFds; }
    // Takes ownership of `fd`; false (and `fd` closed) when the array is full.
    bool add(int fd);
    // The caller owns every descriptor from now on; the array is empty.
    void release() { mCount = 0; }
    // The caller owns the last descriptor from now on; -1 when there is none.
    int takeLast() { return mCount > 0 ? mFds[--mCount] : -1; }
    void closeAll();

  private:
    int mFds[kMaxMessageFds];
    size_t mCount = 0;
};

// The calls below count themselves in `counters` (TransportStats: sends, receives,
// readinessWaits).
// One sendmsg of `count` buffers as one message, with the `fdCount` descriptors `fds` attached
// (SCM_RIGHTS; at most kMaxMessageFds; the receiver gets copies, these stay the caller's); value
// is the number of bytes sent. Never raises SIGPIPE. `block` false: fails with EAGAIN instead of
// waiting for room. Nothing is sent when it fails.
SysResult sendSome(Counters& counters, int fd, const struct iovec* iov, size_t count, bool block,
                   const int* fds = nullptr, size_t fdCount = 0);
// One recvmsg of one message into `count` buffers; value is the number of bytes read, 0 when
// the peer has closed. The descriptors that came with it (received close-on-exec) go into
// `*fds`, which must be empty; with `fds` null every descriptor that comes is closed and the
// message is malformed. `*malformed`: the message was longer than the buffers (the rest is
// lost), or its control data was cut short or held anything but descriptors; then every
// descriptor that came with it is closed and `*fds` is left empty.
SysResult receiveMessage(Counters& counters, int fd, struct iovec* iov, size_t count, bool block,
                         FdArray* fds, bool* malformed);
// Waits until `fd` has any of `events` (POLLIN, POLLOUT) or the deadline passes; value is 0 on
// timeout, else the poll revents.
SysResult waitFor(Counters& counters, int fd, short events, Deadline deadline);
// True when the peer has closed or reset the connection, anything is readable, or the poll
// fails, without waiting. For a connection the peer never writes to unasked, that means the
// peer is gone.
bool peerHungUp(int fd);
// Whether bytes wait to be received on `fd` (a failure to tell counts as yes).
bool hasUnreadInput(int fd);
// Ends both directions for every holder of the socket: blocked receives return 0.
void shutdownBoth(int fd);
// Ends the receiving direction: from then on the peer's sends fail at once (EPIPE), while what
// it sent before can still be received.
void shutdownReceiving(int fd);

}  // namespace binderhost
