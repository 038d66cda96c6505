// Raw Unix-domain sockets for test peers that stand where a service or a client would: a listener
// at a path and a connection to one, each owned by a UniqueFd.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

}  // namespace zvtest
