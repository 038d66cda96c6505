// Pieces shared by the fuzz targets that go through real sockets: a private directory, the
// transport's frame layout as a peer on the wire sees it, and raw socket reads and writes with
// deadlines, so that no input can stall a target.
//
// Frames are a 40-byte header of little-endian words (magic "BHT2", kind, code, flags, length,
// objects, carrier, where, and a 64-bit flow id), then `length` payload bytes and `objects`
// 32-bit offsets of descriptor objects in the payload, whose descriptors travel with the frame's
// first message; kinds 1 HELLO (service to client, first on every connection, payload an 8-byte
// instance id), 2 TRANSACTION (client to service), 3 REPLY (service to client, code = the
// status, payload only when that is OK), 6 REGIONS (client to service: replies may come in a
// region). A body whose carrier is 1 or 2 lies in the sender's shared region at `where` instead,
// the frame's message being its header alone (carrier 2 brings the region, after the objects'
// descriptors); the targets' inputs and seeds keep such a body after its header all the same.
#pragma once

#include <dirent.h>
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

constexpr uint32_t kFrameMagic = 0x32544842;  // "BHT2"
constexpr size_t kFrameHeaderSize = 40;
constexpr size_t kOffsetSize = 4;
// Descriptor objects one frame may announce: those one message can carry.
constexpr uint32_t kMaxObjects = zvtest::kMaxMessageDescriptors;
constexpr uint32_t kKindHello = 1, kKindTransaction = 2, kKindReply = 3, kKindRegions = 6;
// How a body travels: in the frame's messages, in the region sent before, in a new one.
constexpr uint32_t kInMessages = 0, kInRegion = 1, kInNewRegion = 2;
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
    uint32_t magic = 0, kind = 0, code = 0, flags = 0, length = 0, objects = 0, carrier = 0,
             where = 0;
    uint64_t flow = 0;
    Bytes payload;
    Bytes offsets;  // the objects' offsets that follow the payload

    // Bytes after the header: the payload, then the offsets.
    size_t bodySize() const { return size_t{length} + size_t{objects} * kOffsetSize; }
    size_t size() const { return kFrameHeaderSize + bodySize(); }
};

// Splits `bytes` into the whole frames at its start; `rest` (when given) gets the offset of the
// first byte that is not part of a whole frame.
inline std::vector<Frame> splitFrames(const uint8_t* bytes, size_t size, size_t* rest = nullptr) {
    std::vector<Frame> frames;
    size_t at = 0;
    while (size - at >= kFrameHeaderSize) {
        const uint8_t* h = bytes + at;
        Frame f;
        f.magic = word(h);
        f.kind = word(h + 4);
        f.code = word(h + 8);
        f.flags = word(h + 12);
        f.length = word(h + 16);
        f.objects = word(h + 20);
        f.carrier = word(h + 24);
        f.where = word(h + 28);
        f.flow = word(h + 32) | uint64_t{word(h + 36)} << 32;
        if (size - at - kFrameHeaderSize < f.bodySize()) break;
        const uint8_t* body = h + kFrameHeaderSize;
        f.payload.assign(body, body + f.length);
        f.offsets.assign(body + f.length, body + f.bodySize());
        at += f.size();
        frames.push_back(std::move(f));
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
// kLaterMessageSize. The transport takes a first message of up to 16 KiB and its header; one
// that carries fewer bytes, as these do, is just as valid.
constexpr size_t kFirstMessageSize = 4096;
constexpr size_t kLaterMessageSize = 256 * 1024;

// One piece of what a target sends: on sequenced packets, one message.
struct Message {
    size_t offset = 0;
    size_t length = 0;
    bool first = false;      // the first message of a frame (or of what follows the last one)
    uint32_t announced = 0;  // that frame's objects, for a first message
};

// How `size` bytes go out on a socket of `type`: a stream takes them as one run; on sequenced
// packets every whole frame at their start goes in its messages, and whatever follows the last
// whole frame is one more.
inline std::vector<Message> messagesOf(const uint8_t* data, size_t size, int type) {
    std::vector<Message> messages;
    if (size == 0) return messages;
    if (type != SOCK_SEQPACKET) return {{0, size, true, 0}};
    size_t at = 0;
    for (const Frame& f : splitFrames(data, size)) {
        const size_t end = at + f.size();
        size_t piece = std::min(end - at, kFirstMessageSize);
        bool first = true;
        while (at < end) {
            messages.push_back({at, piece, first, first ? f.objects : 0});
            at += piece;
            piece = std::min(end - at, kLaterMessageSize);
            first = false;
        }
    }
    if (at < size) messages.push_back({at, size - at, true, 0});
    return messages;
}

// ---- Descriptors ----
// A fuzzer's bytes cannot hold descriptors. The first byte of a frame target's input (modulo 4)
// says which real ones go with the first message of each frame the target sends, measured
// against what the frame announces; the frames follow that byte.
enum class Attach : uint8_t { kNone, kAsAnnounced, kOneMore, kOneFewer };

inline Attach attachOf(const uint8_t* data, size_t size) {
    return size == 0 ? Attach::kNone : static_cast<Attach>(data[0] % 4);
}

// Descriptors to send with a first message that announces `announced` of them.
inline size_t descriptorsToAttach(Attach attach, uint32_t announced) {
    size_t n = 0;
    switch (attach) {
        case Attach::kNone:
            n = 0;
            break;
        case Attach::kAsAnnounced:
            n = announced;
            break;
        case Attach::kOneMore:
            n = size_t{announced} + 1;
            break;
        case Attach::kOneFewer:
            n = announced > 0 ? announced - 1 : 0;
            break;
    }
    return std::min<size_t>(n, kMaxObjects);  // what one message can carry
}

// The descriptor a target attaches, as often as asked (the receiver gets a copy of its own each
// time): the read end of a pipe of its own, open for the life of the process, so that every
// copy of it anywhere in the process can be told from any other descriptor.
inline int attachableDescriptor() {
    static const int fd = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        ::close(ends[1]);  // which would be another descriptor of the same pipe
        return ends[0];
    }();
    return fd;
}

// Sends one message (sequenced packets) or all of a run (stream), the first send with the
// `fdCount` descriptors `fds` attached, unless the peer stops taking them before the deadline or
// goes away: true when everything went.
inline bool sendMessageWith(int fd, int type, const uint8_t* bytes, size_t size,
                            Clock::time_point deadline, const int* fds, size_t fdCount) {
    size_t at = 0;
    while (at < size) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
        const ssize_t n =
                zvtest::sendWithDescriptors(fd, bytes + at, size - at, fds, fdCount, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        fdCount = 0;
        if (type == SOCK_SEQPACKET) return static_cast<size_t>(n) == size;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The same with `fds` copies of attachableDescriptor().
inline bool sendMessage(int fd, int type, const uint8_t* bytes, size_t size,
                        Clock::time_point deadline, size_t fds = 0) {
    const std::vector<int> attached(std::min<size_t>(fds, kMaxObjects), attachableDescriptor());
    return sendMessageWith(fd, type, bytes, size, deadline, attached.data(), attached.size());
}

inline bool sendAll(int fd, int type, const uint8_t* data, size_t size, Clock::time_point deadline,
                    Attach attach = Attach::kNone) {
    for (const Message& m : messagesOf(data, size, type)) {
        const size_t fds = m.first ? descriptorsToAttach(attach, m.announced) : 0;
        if (!sendMessage(fd, type, data + m.offset, m.length, deadline, fds)) return false;
    }
    return true;
}

// Whether the objects of a frame that announces some are ones a parcel takes: each offset
// 4-aligned, its 24-byte object inside the payload, after the previous one, and starting with
// the object type word.
inline bool objectsValid(const Frame& f) {
    constexpr size_t kObjectSize = 24;
    constexpr uint32_t kObjectType = 0x66642a85;  // 'f','d','*',0x85, the first the highest
    size_t next = 0;
    for (uint32_t i = 0; i < f.objects; ++i) {
        const size_t at = word(f.offsets.data() + i * kOffsetSize);
        if (at % 4 != 0 || at < next || at > f.payload.size() ||
            f.payload.size() - at < kObjectSize || word(f.payload.data() + at) != kObjectType) {
            return false;
        }
        next = at + kObjectSize;
    }
    return true;
}

// Copies of attachableDescriptor() open in this process besides the original: 0 once everyone
// who received one has closed it.
inline long attachedCopiesOpen() {
    const std::string self = "/proc/self/fd/" + std::to_string(attachableDescriptor());
    char want[64] = {};
    if (::readlink(self.c_str(), want, sizeof(want) - 1) <= 0) return -1;
    long copies = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char link[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (entry->d_name[0] != '.' && ::readlink(path.c_str(), link, sizeof(link) - 1) > 0 &&
                std::strcmp(link, want) == 0) {
                ++copies;
            }
        }
        ::closedir(dir);
    }
    return copies - 1;
}

// Waits until no copy of attachableDescriptor() is open any more, or the deadline: false then.
inline bool attachedCopiesClosed(Clock::time_point deadline) {
    while (attachedCopiesOpen() != 0) {
        if (Clock::now() >= deadline) return false;
        ::usleep(1000);  // a service closes a connection's copies on its own threads
    }
    return true;
}

// Large enough for any message a service sends under the targets' transaction limits.
constexpr size_t kReceiveBuffer = 256 * 1024;

// Follows the frames of one direction of a connection message by message, and writes each out as
// a frame in messages: a frame whose body lies in the sender's region gets that body after its
// header, read from the region (a copy of the region's descriptor is kept for the frames that
// use it later).
class FrameStream {
  public:
    // One message and the descriptors that came with it (they stay the caller's). `*inRegion`:
    // it was a frame in a region, the last of `fds` its region's descriptor when it brought one.
    // False when such a frame is not one a receiver takes: more than its header, descriptors
    // that are not its objects' and a new region's, a region that is not sealed against
    // shrinking and growing, or a body that does not lie inside it.
    bool take(const uint8_t* bytes, size_t size, const std::vector<int>& fds, Bytes* out,
              bool* inRegion) {
        *inRegion = false;
        const size_t start = out->size();
        out->insert(out->end(), bytes, bytes + size);
        if (mRest > 0) {
            mRest -= std::min(mRest, size);
            return true;
        }
        if (size < kFrameHeaderSize) return true;
        const uint32_t length = word(bytes + 16), objects = word(bytes + 20);
        const uint32_t carrier = word(bytes + 24), where = word(bytes + 28);
        const size_t body = size_t{length} + size_t{objects} * kOffsetSize;
        if (carrier != kInRegion && carrier != kInNewRegion) {
            mRest = kFrameHeaderSize + body - std::min(size, kFrameHeaderSize + body);
            return true;
        }
        *inRegion = true;
        const size_t regionFds = carrier == kInNewRegion ? 1 : 0;
        if (size != kFrameHeaderSize || fds.size() != objects + regionFds) return false;
        if (carrier == kInNewRegion) {
            const int seals = ::fcntl(fds.back(), F_GET_SEALS);
            if (seals < 0 ||
                (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
                return false;
            }
            mRegion = Fd(::fcntl(fds.back(), F_DUPFD_CLOEXEC, 0));
        }
        struct stat st {};
        if (!mRegion.valid() || ::fstat(mRegion.get(), &st) != 0 ||
            uint64_t{where} + body > static_cast<uint64_t>(st.st_size)) {
            return false;
        }
        out->resize(start + kFrameHeaderSize + body);
        return ::pread(mRegion.get(), out->data() + start + kFrameHeaderSize, body, where) ==
               static_cast<ssize_t>(body);
    }

  private:
    size_t mRest = 0;  // bytes of the current frame still to come in later messages
    Fd mRegion;
};

}  // namespace zvfuzz
