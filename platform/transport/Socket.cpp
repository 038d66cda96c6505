// Unix stream sockets of the transport. This is the one file that calls socket, bind, listen,
// connect, accept4, sendmsg, recvmsg and getsockopt; see Socket.h.
#include "Socket.h"

#include "Settings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    SysResult r = sysCall("socket", [&] { return ::socket(AF_UNIX, SOCK_STREAM | flags, 0); });
    if (r.ok()) out->reset(static_cast<int>(r.value));
    return r;
}

int toMillis(Deadline deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(ms, INT32_MAX));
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

SysResult connectAt(int dirFd, const std::string& file, UniqueFd* out) {
    sockaddr_un addr;
    socklen_t len;
    if (!makeAddress(dirFd, file, &addr, &len)) return sysFailure("connect", ENAMETOOLONG);
    UniqueFd fd;
    SysResult r = newSocket(SOCK_CLOEXEC, &fd);
    if (!r.ok()) return r;
    // A connect interrupted by a signal goes on in the background; calling it again then says
    // EALREADY or EISCONN, so only the first call is made and an EINTR is waited out with poll.
    const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    if (rc != 0 && errno != EINTR) return sysFailure("connect", errno);
    if (rc != 0) {
        r = waitFor(fd.get(), POLLOUT, Deadline::max());
        if (!r.ok()) return r;
        int error = 0;
        socklen_t size = sizeof(error);
        r = sysCall("getsockopt",
                    [&] { return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size); });
        if (!r.ok()) return r;
        if (error != 0) return sysFailure("connect", error);
    }
    *out = std::move(fd);
    return SysResult{0, 0, "connect"};
}

SysResult acceptConnection(int listenFd, UniqueFd* out) {
    SysResult r = sysCall("accept4", [&] {
        return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (r.ok()) out->reset(static_cast<int>(r.value));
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

SysResult sendSome(int fd, const struct iovec* iov, size_t count, bool block) {
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = count;
    const int flags = MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT);
    bump(counters().sends);
    return sysCall("sendmsg", [&] { return ::sendmsg(fd, &msg, flags); });
}

SysResult receiveSome(int fd, void* buf, size_t len, bool block) {
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const int flags = MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT);
    bump(counters().receives);
    return sysCall("recvmsg", [&] { return ::recvmsg(fd, &msg, flags); });
}

SysResult waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int timeout = deadline == Deadline::max() ? -1 : toMillis(deadline);
        bump(counters().readinessWaits);
        SysResult r = sysCall("poll", [&] { return ::poll(&p, 1, timeout); });
        if (!r.ok()) return r;
        if (r.value > 0) return SysResult{p.revents, 0, "poll"};
        if (Clock::now() >= deadline) return SysResult{0, 0, "poll"};
    }
}

bool peerHungUp(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const SysResult r = sysCall("poll", [&] { return ::poll(&p, 1, 0); });
    return !r.ok() || r.value > 0;
}

void shutdownBoth(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace binderhost
