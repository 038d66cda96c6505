// Unix SOCK_SEQPACKET sockets of the transport. This is the one file that calls socket, bind,
// listen, connect, accept4, sendmsg, recvmsg and getsockopt, and the one place where descriptors
// are attached to a message and taken off one; see Socket.h.
#include "Socket.h"

#include "Settings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace binderhost {
namespace {

// Builds "/proc/self/fd/<dirFd>/<file>"; false when it does not fit in sun_path.
bool makeAddress(int dirFd, const std::string& file, sockaddr_un* addr, socklen_t* len) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + file;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

SysResult newSocket(int flags, UniqueFd* out) {
    SysResult r = sysCall("socket", [&] { return ::socket(AF_UNIX, SOCK_SEQPACKET | flags, 0); });
    if (r.ok()) out->reset(static_cast<int>(r.value));
    return r;
}

// Room for the control data of one message: the most descriptors it may carry, and nothing else.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int) * kMaxMessageFds);

// A socket timeout (SO_SNDTIMEO, SO_RCVTIMEO) of `us`.
timeval toTimeval(std::chrono::microseconds us) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
    return tv;
}

// Large messages fit in one send: asked for, not required (the system caps it).
void enlargeSendBuffer(int fd) {
    const int size = kSocketBufferSize;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

}  // namespace

SysResult listenAt(int dirFd, const std::string& file, mode_t mode, int backlog, UniqueFd* out) {
    sockaddr_un addr;
    socklen_t len;
    if (!makeAddress(dirFd, file, &addr, &len)) return sysFailure("bind", ENAMETOOLONG);
    UniqueFd fd;
    SysResult r = newSocket(SOCK_NONBLOCK | SOCK_CLOEXEC, &fd);
    if (!r.ok()) return r;
    // The socket inode's mode becomes the file's mode at bind (less the umask), so the file is
    // never more open than asked, not even for a moment; the chmod after bind restores any bit
    // the umask took away.
    r = sysCall("fchmod", [&] { return ::fchmod(fd.get(), mode); });
    if (!r.ok()) return r;
    r = sysCall("bind", [&] { return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len); });
    if (!r.ok()) return r;
    r = sysCall("fchmodat", [&] { return ::fchmodat(dirFd, file.c_str(), mode, 0); });
    if (!r.ok()) return r;
    r = sysCall("listen", [&] { return ::listen(fd.get(), backlog); });
    if (!r.ok()) return r;
    *out = std::move(fd);
    return r;
}

SysResult connectAt(int dirFd, const std::string& file, Deadline deadline, UniqueFd* out) {
    sockaddr_un addr;
    socklen_t len;
    if (!makeAddress(dirFd, file, &addr, &len)) return sysFailure("connect", ENAMETOOLONG);
    UniqueFd fd;
    SysResult r = newSocket(SOCK_CLOEXEC, &fd);
    if (!r.ok()) return r;
    enlargeSendBuffer(fd.get());
    // A Unix connect waits for room in the service's backlog for as long as the send timeout
    // allows: the deadline is that timeout, and it is lifted again once connected.
    auto setSendTimeout = [&](Deadline until) {
        timeval tv{};
        if (until != Deadline::max()) {
            tv = toTimeval(std::max(
                    std::chrono::microseconds(1),
                    std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now())));
        }
        return sysCall("setsockopt", [&] {
            return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        });
    };
    if (deadline != Deadline::max()) {
        r = setSendTimeout(deadline);
        if (!r.ok()) return r;
    }
    for (;;) {
        const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
        if (rc == 0) break;
        // Interrupted while waiting for the backlog: nothing is connected yet, so it is tried
        // again (a Unix connect either completes or fails; it never goes on in the background),
        // with the time that is left.
        if (errno == EINTR && Clock::now() < deadline) {
            if (deadline != Deadline::max()) {
                r = setSendTimeout(deadline);
                if (!r.ok()) return r;
            }
            continue;
        }
        if (errno == EAGAIN || errno == EINTR) return sysFailure("connect", ETIMEDOUT);
        return sysFailure("connect", errno);
    }
    if (deadline != Deadline::max()) {
        r = setSendTimeout(Deadline::max());
        if (!r.ok()) return r;
    }
    *out = std::move(fd);
    return SysResult{0, 0, "connect"};
}

SysResult acceptConnection(int listenFd, std::chrono::milliseconds waitBound, UniqueFd* out) {
    SysResult r =
            sysCall("accept4", [&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (!r.ok()) return r;
    UniqueFd fd(static_cast<int>(r.value));
    enlargeSendBuffer(fd.get());
    const timeval tv = toTimeval(waitBound);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        r = sysCall("setsockopt",
                    [&] { return ::setsockopt(fd.get(), SOL_SOCKET, option, &tv, sizeof(tv)); });
        if (!r.ok()) return r;
    }
    *out = std::move(fd);
    return r;
}

SysResult peerCredentials(int fd, PeerCredentials* out) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    SysResult r = sysCall("getsockopt",
                          [&] { return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len); });
    if (r.ok()) *out = PeerCredentials{cred.pid, cred.uid, cred.gid};
    return r;
}

bool FdArray::add(int fd) {
    if (mCount == kMaxMessageFds) {
        ::close(fd);
        return false;
    }
    mFds[mCount++] = fd;
    return true;
}

void FdArray::closeAll() {
    for (size_t i = 0; i < mCount; ++i)
        ::close(mFds[i]);
    mCount = 0;
}

SysResult sendSome(Counters& counters, int fd, const struct iovec* iov, size_t count, bool block,
                   const int* fds, size_t fdCount) {
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = count;
    alignas(cmsghdr) unsigned char control[kControlSize];
    if (fdCount > 0) {
        if (fdCount > kMaxMessageFds) return sysFailure("sendmsg", EINVAL);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
    }
    const int flags = MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT);
    bump(counters.sends);
    return sysCall("sendmsg", [&] { return ::sendmsg(fd, &msg, flags); });
}

SysResult receiveMessage(Counters& counters, int fd, struct iovec* iov, size_t count, bool block,
                         FdArray* fds, bool* malformed) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // Always offered, so that descriptors a peer attaches are taken and closed here, never left
    // to the kernel's accounting of a message nobody reads in full.
    alignas(cmsghdr) unsigned char control[kControlSize];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const int flags = MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT);
    bump(counters.receives);
    const SysResult r = sysCall("recvmsg", [&] { return ::recvmsg(fd, &msg, flags); });
    *malformed = false;
    if (!r.ok()) return r;
    // Every descriptor that arrived gets an owner first; only then is the message judged.
    FdArray local;
    FdArray* into = fds ? fds : &local;
    bool foreign = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            foreign = true;
            continue;
        }
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* at = CMSG_DATA(c);
        for (size_t i = 0; i < n; ++i) {
            int received;
            std::memcpy(&received, at + i * sizeof(int), sizeof(int));
            if (!into->add(received)) foreign = true;
        }
    }
    // MSG_CTRUNC: some descriptors did not fit (or this process ran out of descriptors for
    // them), and were closed by the kernel; the message is unusable either way.
    *malformed = foreign || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !local.empty();
    if (*malformed) into->closeAll();
    return r;
}

SysResult waitFor(Counters& counters, int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        bump(counters.readinessWaits);
        SysResult r =
                waitUntil("poll", deadline, [&](int timeout) { return ::poll(&p, 1, timeout); });
        if (!r.ok()) return r;
        if (r.value > 0) return SysResult{p.revents, 0, "poll"};
        // The kernel's timer and this clock may disagree a little: the time is up once it is
        // up here too.
        if (Clock::now() >= deadline) return SysResult{0, 0, "poll"};
    }
}

bool peerHungUp(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const SysResult r = sysCall("poll", [&] { return ::poll(&p, 1, 0); });
    return !r.ok() || r.value > 0;
}

bool hasUnreadInput(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) != 0 || bytes > 0;
}

void shutdownBoth(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

void shutdownReceiving(int fd) {
    ::shutdown(fd, SHUT_RD);
}

}  // namespace binderhost
