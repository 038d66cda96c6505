// Raw Unix-domain sockets for test peers that stand where a service or a client would: a listener
// at a path and a connection to one, each owned by a UniqueFd, messages with descriptors, and a
// service name's lock held.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../platform/transport/UniqueFd.h"

namespace zvtest {

using binderhost::UniqueFd;

// The address of `path`; a path longer than an address holds is cut short (and then names
// nothing the caller meant, so connecting or binding to it fails or misses).
inline sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A connection of socket type `type` (SOCK_STREAM or SOCK_SEQPACKET, with any SOCK_ flags) to
// the socket at `path`; invalid when there is none or it refuses.
inline UniqueFd connectTo(const std::string& path, int type) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = socketAddress(path);
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Holds the lock file at `path` (made when missing) as a registered service holds its name's, so
// that a lookup takes a socket listening under the name for that name's service; invalid when
// another process holds it.
inline UniqueFd holdLock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
    return fd;
}

// A socket of type `type` (with any SOCK_ flags) listening at `path`, in place of whatever was
// there; invalid when it cannot be made.
inline UniqueFd listenAt(const std::string& path, int type) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = socketAddress(path);
    ::unlink(path.c_str());
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Descriptors one message carries at most: the kernel's limit (SCM_MAX_FD).
constexpr size_t kMaxMessageDescriptors = 253;

// Sends one message of `size` bytes (on a stream, as many as the socket takes) with the `count`
// descriptors `fds` attached (SCM_RIGHTS: the receiver gets copies of its own); what sendmsg
// returns. Never raises SIGPIPE.
inline ssize_t sendWithDescriptors(int fd, const void* bytes, size_t size, const int* fds,
                                   size_t count, int flags = 0) {
    iovec iov{const_cast<void*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * count));
    if (count > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    return ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
}

// Receives one message (on a stream, what is there) into `size` bytes at `buffer`, and every
// descriptor that came with it into `fds` (close-on-exec; the caller owns them); what recvmsg
// returns. `*other`, when given, says whether control data other than descriptors came, or was
// cut short.
inline ssize_t receiveWithDescriptors(int fd, void* buffer, size_t size, std::vector<int>* fds,
                                      int flags = 0, bool* other = nullptr) {
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * kMaxMessageDescriptors));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (other) *other = n >= 0 && (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            if (other) *other = true;
            continue;
        }
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds->push_back(received);
        }
    }
    return n;
}

}  // namespace zvtest
