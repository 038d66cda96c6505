// The serving side of the transport on arbitrary bytes from a client, for two targets that differ
// in how the service replies: frame_service_fuzzer by the socket, frame_region_fuzzer through its
// region whenever the input offered to take replies so (REGIONS). A service of this process is
// registered in a private directory; each input goes into a fresh raw connection to it as a
// client would send it: frame by frame (on sequenced packets, in the messages a frame takes),
// with real descriptors on each frame's first message as the input's first byte asks (see
// Attach: as many as the frame announces, none, one more or one fewer), waiting for the reply
// after each well-formed two-way transaction, then whatever follows the last whole frame, then
// the sending side is closed. A frame whose body lies in a region (carrier 1 or 2) has that body
// after its header in the input too: the target writes it into a memory file at `where` and
// sends the header alone, carrier 2 with a new memory file, which the first byte makes sealed or
// not (RegionSeal) and of a size that fits the body exactly, falls a byte short of it, or has room
// to spare (RegionFit); carrier 1 writes into the last one. Everything the service answers is read
// until it has answered every call or closed the connection, within a short deadline (input it
// can make no call of may also just be waited on: then until it has been quiet a while), and
// checked:
//   - the greeting comes first, then only REPLY frames, each whole and well formed, with exactly
//     the descriptors it announces (only the service's descriptor reply has one); a reply in a
//     region only after an offer, in a sealed region that holds its body;
//   - a client's REGIONS offer is taken, once;
//   - the replies answer, in order, a prefix of the input's well-formed two-way transactions
//     (a frame with descriptors is well formed when they match its announcement and its offsets
//     are its payload's objects; one in a region when that region is one the service takes: a
//     sealed memory file that holds the body, larger than the one it replaces), each with the
//     status and payload the service gives that request;
//   - when every frame of the input is well formed and the input ends where a frame ends, every
//     two-way transaction is answered;
//   - once the connection has ended, no copy of a descriptor that came with the input is open,
//     and no region is mapped any more: the service let go of every one.
#pragma once

#include <algorithm>
#include <mutex>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "Descriptors.h"
#include "FrameService.h"
#include "FuzzSupport.h"
#include "MemoryFile.h"

namespace zvfuzz {
namespace serving {

using android::Parcel;
using android::status_t;

constexpr const char* kName = "zvfuzz.IFrames/default";
constexpr const char* kSocketFile = "zvfuzz.IFrames@default.sock";
// Small, so that announced lengths near the limit are cheap to reach.
constexpr size_t kLimit = 64 * 1024;
constexpr uint32_t kOneway = 0x01;
// The name of the memory files the target makes for its regions.
constexpr const char* kRegionName = "zvfuzz-region";
// What a service takes of regions: at most the largest body, in whole pages, and this many
// replacements of one connection's region.
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
const size_t kRegionBound = (kLimit + kMaxObjects * kOffsetSize + kPage - 1) / kPage * kPage;
constexpr size_t kMaxReplacements = 24;

// How the service replies: by the socket, or through its region once the input has offered.
enum class Replies { kBySocket, kInRegions };

// The input's first byte, past the two bits of Attach: how the target seals a new region (bits
// 2-3), and how large it makes it for the body it carries (bits 4-5).
enum class RegionSeal : uint8_t { kSealed, kUnsealed, kGrowOnly, kNotMemory };
enum class RegionFit : uint8_t { kExact, kShort, kRoom, kPages };

RegionSeal sealOf(const uint8_t* data, size_t size) {
    return size == 0 ? RegionSeal::kSealed : static_cast<RegionSeal>((data[0] >> 2) % 4);
}
RegionFit fitOf(const uint8_t* data, size_t size) {
    return size == 0 ? RegionFit::kExact : static_cast<RegionFit>((data[0] >> 4) % 4);
}

// The size of the new region the target makes for frame `f`.
uint64_t regionSize(const Frame& f, RegionFit fit) {
    const uint64_t need = uint64_t{f.where} + f.bodySize();
    switch (fit) {
        case RegionFit::kExact:
            return need;
        case RegionFit::kShort:
            return need > 0 ? need - 1 : 0;
        case RegionFit::kRoom:
            return need + kPage;
        case RegionFit::kPages:
            return (need + kPage - 1) / kPage * kPage;
    }
    return need;
}

// The reply FrameService gives to `code` with `request`: its status and, when OK, its payload.
// Codes without a row here go to BBinder, which answers what it knows itself (ping, descriptor) or
// UNKNOWN_TRANSACTION; for those only the frame's form is checked.
bool answer(uint32_t code, const Bytes& request, status_t* status, Bytes* payload) {
    switch (code) {
        case kEcho:
            *status = android::OK;
            *payload = request;
            return true;
        case kFail:
            *status = android::BAD_VALUE;
            payload->clear();
            return true;
        default:
            return false;
    }
}

// The descriptors FrameService's reply to `code` carries.
uint32_t objectsIn(uint32_t code) {
    return code == kDescriptor ? 1 : 0;
}

struct Service {
    TempDir dir;
    std::string socket;
    int type = 0;  // of the service's socket
    bool ok = false;

    explicit Service(Replies replies) {
        android::host::setServiceDirectory(dir.path());
        android::host::setTransactionSizeLimit(kLimit);
        // Every reply with a body through the region, when the client takes them so.
        android::host::setSharedMemoryThreshold(replies == Replies::kInRegions ? 0 : SIZE_MAX);
        // A frame cut short is dropped soon, so that inputs that end inside one stay quick.
        android::host::setFrameDeadline(std::chrono::milliseconds(100));
        android::ProcessState::self()->startThreadPool();
        ok = !dir.path().empty() &&
             android::defaultServiceManager()->addService(
                     android::String16(kName), android::sp<FrameService>::make()) == android::OK;
        socket = dir.path() + "/" + kSocketFile;
        type = ok ? socketTypeAt(socket) : 0;
        ok = ok && type != 0;
    }
};

Service& service(Replies replies) {
    // Lives for the process: its threads serve every input.
    static Service* s = new Service(replies);
    return *s;
}

// The input as the service should see it: its well-formed TRANSACTION frames up to the first
// that is not, and whether that is all of it.
struct Input {
    Attach attach = Attach::kNone;
    RegionSeal seal = RegionSeal::kSealed;
    RegionFit fit = RegionFit::kExact;
    const uint8_t* frameBytes = nullptr;  // after the first byte
    size_t frameSize = 0;
    std::vector<Frame> frames;
    std::vector<const Frame*> twoWay;
    bool offered = false;        // a REGIONS offer was taken before the first bad frame
    bool complete = false;       // nothing but well-formed TRANSACTION frames (and one REGIONS)
    bool allWellFormed = false;  // and no flag besides one-way

    Input(const uint8_t* data, size_t size) {
        attach = attachOf(data, size);
        seal = sealOf(data, size);
        fit = fitOf(data, size);
        frameBytes = size > 0 ? data + 1 : data;
        frameSize = size > 0 ? size - 1 : 0;
        size_t rest = 0;
        frames = splitFrames(frameBytes, frameSize, &rest);
        complete = rest == frameSize;
        Held held;
        for (const Frame& f : frames) {
            // The client's offer to take replies in a region: once.
            if (!offered && offersRegions(f)) {
                offered = true;
                continue;
            }
            if (!wellFormed(f, &held)) {
                complete = false;
                break;
            }
            if (!(f.flags & kOneway)) twoWay.push_back(&f);
        }
        allWellFormed = complete;
        for (const Frame& f : frames)
            allWellFormed = allWellFormed && (f.flags & ~kOneway) == 0;
    }

    bool offersRegions(const Frame& f) const {
        return f.magic == kFrameMagic && f.kind == kKindRegions && f.length == 0 &&
               f.objects == 0 && f.carrier == 0 && f.where == 0 && f.flow == 0 &&
               descriptorsToAttach(attach, 0) == 0;
    }

    // The region the service holds for the connection, as far as the input has gone.
    struct Held {
        uint64_t size = 0;  // 0: none
        size_t replacements = 0;
    };

    bool wellFormed(const Frame& f, Held* held) const {
        const bool inMessages = f.carrier == kInMessages && f.where == 0;
        const bool inRegion = (f.carrier == kInRegion || f.carrier == kInNewRegion) &&
                              !(f.flags & kOneway) && regionTaken(f, held);
        return f.magic == kFrameMagic && f.kind == kKindTransaction && (inMessages || inRegion) &&
               f.length <= kLimit &&
               f.objects <= (f.carrier == kInNewRegion ? kMaxObjects - 1 : kMaxObjects) &&
               size_t{f.objects} * 24 <= f.length &&
               descriptorsToAttach(attach, f.objects) == f.objects && objectsValid(f);
    }

    // Whether the service takes the region of `f`, which then becomes the one it holds.
    bool regionTaken(const Frame& f, Held* held) const {
        const uint64_t need = uint64_t{f.where} + f.bodySize();
        if (f.carrier == kInRegion) return held->size > 0 && need <= held->size;
        const uint64_t size = regionSize(f, fit);
        if (seal != RegionSeal::kSealed || size == 0 || size > kRegionBound || need > size) {
            return false;
        }
        if (held->size > 0 && (size <= held->size || held->replacements >= kMaxReplacements)) {
            return false;
        }
        if (held->size > 0) ++held->replacements;
        held->size = size;
        return true;
    }
};

// Whole frames (the greeting, then replies) in what the service sent so far.
size_t framesIn(const Bytes& answered) {
    return splitFrames(answered.data(), answered.size()).size();
}

void checkAnswers(const Input& input, const Bytes& answered, size_t descriptors) {
    // A connection that opens with no call may be dropped before its greeting goes out: only a
    // raw peer sends before it has been greeted, and it has no use for one.
    if (answered.empty() && input.twoWay.empty()) return;
    // The greeting.
    check(answered.size() >= kFrameHeaderSize + kHelloPayloadSize, "no whole greeting");
    size_t rest = 0;
    const std::vector<Frame> frames = splitFrames(answered.data(), answered.size(), &rest);
    check(rest == answered.size(), "the service's output ends inside a frame");
    check(!frames.empty() && frames[0].kind == kKindHello, "the first frame is not a greeting");
    for (const Frame& f : frames) {
        const bool inMessages = f.carrier == kInMessages && f.where == 0;
        const bool inRegion = f.carrier == kInRegion || f.carrier == kInNewRegion;
        check(f.magic == kFrameMagic && f.flags == 0 && (inMessages || inRegion) && f.flow == 0,
              "malformed frame sent");
        check(inMessages || input.offered, "a reply in a region to a client that did not offer");
        check(f.length <= kLimit, "frame longer than the limit");
        check(objectsValid(f), "a frame's objects are not its payload's");
    }
    size_t announced = 0;
    for (const Frame& f : frames)
        announced += f.objects;
    check(announced == descriptors, "the descriptors sent are not the ones announced");
    check(frames[0].length == kHelloPayloadSize && frames[0].code == 0, "malformed greeting");

    const size_t replies = frames.size() - 1;
    check(replies <= input.twoWay.size(), "more replies than two-way transactions");
    for (size_t i = 0; i < replies; ++i) {
        const Frame& reply = frames[1 + i];
        check(reply.kind == kKindReply, "a frame after the greeting is not a REPLY");
        const auto status = static_cast<status_t>(reply.code);
        check(status == android::OK || reply.length == 0, "a failed reply carries a payload");
        status_t expected;
        Bytes payload;
        const Frame& request = *input.twoWay[i];
        check(reply.objects == (status == android::OK ? objectsIn(request.code) : 0),
              "a reply carries descriptors the service did not give");
        if (answer(request.code, request.payload, &expected, &payload)) {
            check(status == expected, "a reply's status is not the service's");
            check(reply.payload == payload, "a reply's payload is not the service's");
        }
    }
    if (input.allWellFormed) {
        check(replies == input.twoWay.size(), "a two-way transaction went unanswered");
    }
}

// One raw connection to the service and what came back on it.
struct Connection {
    Fd fd;
    int type = 0;
    Bytes answered;          // every frame in messages, a reply in a region with its body
    FrameStream replies;     // the replies as they come, and the service's region
    size_t descriptors = 0;  // of the objects of what the service sent (all closed)
    bool closed = false;     // the service closed (or reset) it
    Clock::time_point lastHeard = Clock::now();
    // The last region the target made, for the frames that use it after the one that brought it.
    Fd region;
    uint64_t regionBytes = 0;

    // Takes in what the service sent, without waiting.
    void receive() {
        static uint8_t buf[kReceiveBuffer];
        for (;;) {
            std::vector<int> fds;
            bool other = false;
            const ssize_t n = zvtest::receiveWithDescriptors(fd.get(), buf, sizeof(buf), &fds,
                                                             MSG_DONTWAIT, &other);
            bool inRegion = false;
            const bool taken =
                    n <= 0 || replies.take(buf, static_cast<size_t>(n), fds, &answered, &inRegion);
            for (int received : fds)
                ::close(received);
            descriptors += fds.size() - (inRegion && taken && word(buf + 24) == kInNewRegion);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                closed = true;
                return;
            }
            check(!other, "the service sent control data that is not descriptors, or too many");
            check(taken, "a reply in a region is not one a client takes");
            lastHeard = Clock::now();
        }
    }

    // Sends one piece (on sequenced packets, one message, with `fds` descriptors attached, then
    // `region`'s when it is given) while taking in what comes back; false when it could not go,
    // because the service closed or stopped reading.
    bool send(const uint8_t* bytes, size_t size, Clock::time_point deadline, size_t fds = 0,
              int region = -1) {
        while (!closed) {
            pollfd p{fd.get(), POLLIN | POLLOUT, 0};
            const int ready = ::poll(&p, 1, msLeft(deadline));
            if (ready < 0 && errno == EINTR) continue;
            check(ready == 1, "the service stopped reading a connection it kept open");
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) receive();
            if (!(p.revents & POLLOUT) || closed) continue;
            if (region < 0) return sendMessage(fd.get(), type, bytes, size, deadline, fds);
            std::vector<int> attached(std::min<size_t>(fds, kMaxObjects - 1),
                                      attachableDescriptor());
            attached.push_back(region);
            return sendMessageWith(fd.get(), type, bytes, size, deadline, attached.data(),
                                   attached.size());
        }
        return false;
    }

    // Sends frame `f`, whose bytes (its body after its header) are at `bytes`, as its header
    // alone, its body written into a new region (carrier 2) or the last one (carrier 1), as far
    // as the region holds it.
    bool sendInRegion(const Frame& f, const uint8_t* bytes, const Input& input,
                      Clock::time_point deadline) {
        if (f.carrier == kInNewRegion) {
            regionBytes = regionSize(f, input.fit);
            region = Fd(::memfd_create(kRegionName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
            check(region.valid() && ::ftruncate(region.get(), static_cast<off_t>(regionBytes)) == 0,
                  "cannot make the input's region");
        }
        if (region.valid() && f.where < regionBytes) {
            const size_t fits =
                    static_cast<size_t>(std::min<uint64_t>(f.bodySize(), regionBytes - f.where));
            check(::pwrite(region.get(), bytes + kFrameHeaderSize, fits,
                           static_cast<off_t>(f.where)) == static_cast<ssize_t>(fits),
                  "cannot write the input's region");
        }
        const size_t fds = descriptorsToAttach(input.attach, f.objects);
        if (f.carrier == kInRegion) return send(bytes, kFrameHeaderSize, deadline, fds);
        const int seals = input.seal == RegionSeal::kUnsealed   ? 0
                          : input.seal == RegionSeal::kGrowOnly ? F_SEAL_GROW
                                                                : zvtest::kRegionSeals;
        check(seals == 0 || ::fcntl(region.get(), F_ADD_SEALS, seals) == 0,
              "cannot seal the input's region");
        if (input.seal != RegionSeal::kNotMemory) {
            return send(bytes, kFrameHeaderSize, deadline, fds, region.get());
        }
        // In its place, a descriptor that is no memory file.
        zvtest::Pipe pipe = zvtest::makePipe();
        return send(bytes, kFrameHeaderSize, deadline, fds, pipe.read.get());
    }

    // Takes in what comes back until `done()`, the connection's end, the deadline, or (when
    // `quiet` is given) that long without a word from the service; false only at the deadline.
    template <typename Done>
    bool await(Done done, Clock::time_point deadline,
               std::chrono::milliseconds quiet = std::chrono::milliseconds::max()) {
        while (!done() && !closed) {
            const bool mayGoQuiet = quiet != std::chrono::milliseconds::max();
            const auto until = mayGoQuiet ? std::min(deadline, lastHeard + quiet) : deadline;
            pollfd p{fd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, msLeft(until));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return mayGoQuiet && Clock::now() < deadline;
            receive();
        }
        return true;
    }
};

// Waits until this process maps no region any more, the input's or the service's own.
bool regionsUnmapped(Clock::time_point deadline) {
    while (zvtest::mappingsOf("self", kRegionName) +
                   zvtest::mappingsOf("self", "binderhost-frames") >
           0) {
        if (Clock::now() >= deadline) return false;
        ::usleep(1000);  // a service lets a connection's regions go on its own threads
    }
    return true;
}

inline int serveInput(const uint8_t* data, size_t size, Replies replies) {
    Service& s = service(replies);
    if (!s.ok) fail("the service could not be registered");
    const Input input(data, size);
    // Generous for one small input; a service that neither answers nor closes is a hang.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    {
        Connection conn;
        conn.fd = connectTo(s.socket, s.type);
        conn.type = s.type;
        check(conn.fd.valid(), "cannot connect to the service");

        // Sent as a client would: each frame as one piece, and after each well-formed two-way
        // transaction, its reply awaited before anything more is sent (a connection carries one
        // call at a time). Whatever follows the last whole frame goes as one last piece.
        const uint8_t* bytes = input.frameBytes;
        size_t at = 0, twoWaySent = 0;
        for (const Frame& f : input.frames) {
            const size_t length = f.size();
            bool sent = true;
            if (f.carrier == kInRegion || f.carrier == kInNewRegion) {
                sent = conn.sendInRegion(f, bytes + at, input, deadline);
            } else {
                for (const Message& m : messagesOf(bytes + at, length, s.type)) {
                    const size_t fds = m.first ? descriptorsToAttach(input.attach, m.announced) : 0;
                    sent = sent && conn.send(bytes + at + m.offset, m.length, deadline, fds);
                }
            }
            if (!sent) break;
            at += length;
            if (twoWaySent < input.twoWay.size() && input.twoWay[twoWaySent] == &f) {
                ++twoWaySent;
                check(conn.await([&] { return framesIn(conn.answered) >= 1 + twoWaySent; },
                                 deadline),
                      "a call was neither answered nor its connection closed in time");
            }
        }
        if (at < input.frameSize && !conn.closed) {
            (void)conn.send(bytes + at, input.frameSize - at, deadline,
                            descriptorsToAttach(input.attach, 0));
        }
        ::shutdown(conn.fd.get(), SHUT_WR);

        // The service closes a connection whose client has stopped sending, or keeps it: both
        // are fine once every call is answered. Input it can make no call of (a stray frame kind,
        // a frame cut short) gets the connection dropped, or may be waited on by the service:
        // then the test of that input ends once the service has been quiet a while.
        if (input.complete) {
            check(conn.await([&] { return framesIn(conn.answered) == 1 + input.twoWay.size(); },
                             deadline),
                  "the service neither answered every call nor closed in time");
        } else {
            check(conn.await([] { return false; }, deadline, std::chrono::milliseconds(250)),
                  "the service neither closed nor went quiet in time");
        }
        checkAnswers(input, conn.answered, conn.descriptors);
    }  // the connection closes: the service ends its side
    check(attachedCopiesClosed(deadline + std::chrono::seconds(5)),
          "descriptors of the input are still open after its connection ended");
    check(regionsUnmapped(deadline + std::chrono::seconds(5)),
          "regions are still mapped after their connection ended");
    return 0;
}

}  // namespace serving
}  // namespace zvfuzz
