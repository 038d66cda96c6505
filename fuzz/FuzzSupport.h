// Pieces shared by the fuzz targets that go through real sockets: a private directory, the
// transport's frame layout as a peer on the wire sees it, and raw socket reads and writes with
// deadlines, so that no input can stall a target.
//
// Frames are a 24-byte header of little-endian words (magic "BHT1", kind, code, flags, length,
// reserved 0) and then `length` payload bytes; kinds 1 HELLO (service to client, first on every
// connection, payload an 8-byte instance id), 2 TRANSACTION (client to service), 3 REPLY
// (service to client, code = the status, payload only when that is OK).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "UnixSocket.h"

namespace zvfuzz {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameMagic = 0x31544842;  // "BHT1"
constexpr size_t kFrameHeaderSize = 24;
constexpr uint32_t kKindHello = 1, kKindTransaction = 2, kKindReply = 3;
constexpr size_t kHelloPayloadSize = 8;

// A property that does not hold: reported like a crash, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

inline uint32_t word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
struct Frame {
    uint32_t magic = 0, kind = 0, code = 0, flags = 0, length = 0, reserved = 0;
    Bytes payload;
};

// Splits `bytes` into the whole frames at its start; `rest` (when given) gets the offset of the
// first byte that is not part of a whole frame.
inline std::vector<Frame> splitFrames(const uint8_t* bytes, size_t size, size_t* rest = nullptr) {
    std::vector<Frame> frames;
    size_t at = 0;
    while (size - at >= kFrameHeaderSize) {
        const uint8_t* h = bytes + at;
        Frame f{word(h), word(h + 4), word(h + 8), word(h + 12), word(h + 16), word(h + 20), {}};
        if (size - at - kFrameHeaderSize < f.length) break;
        f.payload.assign(h + kFrameHeaderSize, h + kFrameHeaderSize + f.length);
        frames.push_back(std::move(f));
        at += kFrameHeaderSize + frames.back().length;
    }
    if (rest) *rest = at;
    return frames;
}

// A private directory (mode 0700, as mkdtemp makes it) for a target's sockets and files.
using TempDir = zvtest::TempDir;

// The sole owner of one descriptor: the platform's own.
using Fd = zvtest::UniqueFd;

// Services listen either on byte streams or on sequenced packets (one message per frame, or per
// piece of a large one); the targets speak whichever the transport uses. `type` is SOCK_STREAM or
// SOCK_SEQPACKET.
using zvtest::connectTo;

// The type of the socket listening at `path`, found by connecting: 0 when nothing listens.
inline int socketTypeAt(const std::string& path) {
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
        if (connectTo(path, type).valid()) return type;
    }
    return 0;
}

// A non-blocking listener at `path`.
inline Fd listenAt(const std::string& path, int type) {
    return zvtest::listenAt(path, type | SOCK_NONBLOCK);
}

inline int msLeft(Clock::time_point deadline) {
    const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// On sequenced packets the targets send a frame's first message as its header and the first
// payload bytes, this many bytes in all, and the rest of the payload in messages of at most
// kLaterMessageSize. The transport takes a first message of up to 96 KiB; one that carries fewer
// bytes, as these do, is just as valid.
constexpr size_t kFirstMessageSize = 4096;
constexpr size_t kLaterMessageSize = 256 * 1024;

// How `size` bytes go out on a socket of `type`, as (offset, length) pieces: a stream takes them
// as one run; on sequenced packets every whole frame at their start goes in its messages, and
// whatever follows the last whole frame is one more.
inline std::vector<std::pair<size_t, size_t>> messagesOf(const uint8_t* data, size_t size,
                                                         int type) {
    std::vector<std::pair<size_t, size_t>> messages;
    if (size == 0) return messages;
    if (type != SOCK_SEQPACKET) return {{0, size}};
    size_t at = 0;
    for (const Frame& f : splitFrames(data, size)) {
        const size_t end = at + kFrameHeaderSize + f.length;
        size_t piece = std::min(end - at, kFirstMessageSize);
        while (at < end) {
            messages.emplace_back(at, piece);
            at += piece;
            piece = std::min(end - at, kLaterMessageSize);
        }
    }
    if (at < size) messages.emplace_back(at, size - at);
    return messages;
}

// Sends one message (sequenced packets) or all of a run (stream), unless the peer stops taking
// them before the deadline or goes away: true when everything went.
inline bool sendMessage(int fd, int type, const uint8_t* bytes, size_t size,
                        Clock::time_point deadline) {
    size_t at = 0;
    while (at < size) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
        const ssize_t n = ::send(fd, bytes + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        if (type == SOCK_SEQPACKET) return static_cast<size_t>(n) == size;
        at += static_cast<size_t>(n);
    }
    return true;
}

inline bool sendAll(int fd, int type, const uint8_t* data, size_t size,
                    Clock::time_point deadline) {
    for (const auto& [offset, length] : messagesOf(data, size, type)) {
        if (!sendMessage(fd, type, data + offset, length, deadline)) return false;
    }
    return true;
}

// Large enough for any message a service sends under the targets' transaction limits.
constexpr size_t kReceiveBuffer = 256 * 1024;

}  // namespace zvfuzz
