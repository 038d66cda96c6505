// The transport's only contact with the socket system calls: Unix SOCK_SEQPACKET sockets in the
// service directory, their peer credentials, and single sends and receives of one message.
//
// Everything above this file sees "listen here", "connect there", "send some bytes", "receive
// some bytes", "the peer is gone". Sockets are named by a directory descriptor and a file name
// in it, and reached through /proc/self/fd/<dir>/<file>, so that the directory that was checked
// is the one used, however long its path is.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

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
// Takes one pending connection off a listening socket; the new socket is non-blocking.
SysResult acceptConnection(int listenFd, UniqueFd* out);
// The process at the other end, as the kernel recorded it when the connection was made.
SysResult peerCredentials(int fd, PeerCredentials* out);

// The calls below count themselves in `counters` (TransportStats: sends, receives,
// readinessWaits).
// One sendmsg of `count` buffers as one message; value is the number of bytes sent. Never raises
// SIGPIPE. `block` false: fails with EAGAIN instead of waiting for room.
SysResult sendSome(Counters& counters, int fd, const struct iovec* iov, size_t count, bool block);
// One recvmsg of one message into `count` buffers; value is the number of bytes read, 0 when
// the peer has closed. `*truncated`: the message was longer than the buffers (the rest is lost).
SysResult receiveMessage(Counters& counters, int fd, struct iovec* iov, size_t count, bool block,
                         bool* truncated);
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

}  // namespace binderhost
