// Frames: how transactions, replies and the connection's control frames travel over one
// transport connection, a Unix SOCK_SEQPACKET socket (message boundaries are kept).
//
// A frame is a 24-byte header, all words little-endian, then `length` payload bytes:
//
//   offset  size  field
//        0     4  magic     0x31544842, the bytes "BHT1"
//        4     4  kind      1 HELLO, 2 TRANSACTION, 3 REPLY, 4 WATCH, 5 GOODBYE
//        8     4  code      TRANSACTION: the transaction code; REPLY: the status_t; else 0
//       12     4  flags     TRANSACTION: the transact flags (FLAG_ONEWAY 0x01); otherwise 0
//       16     4  length    payload bytes that follow; at most the receiver's transaction limit
//       20     4  reserved  0
//
// Messages: a frame's first message holds the header and the first payload bytes, at most
// kFirstMessageSize - 24 of them (a sender puts as many there as it can); the rest of the payload
// follows in messages of at most kMessageSize bytes each. A message longer than those bounds or
// than what is left of its frame is malformed. Frames of up to 96 KiB are therefore one send and
// one receive.
//
// HELLO       service -> client, first on every connection; payload: uint64 instance id, which
//             tells one registration of a name from a later one.
// TRANSACTION client -> service; payload: the request parcel's bytes, exactly.
// REPLY       service -> client, one per TRANSACTION without FLAG_ONEWAY, in order; payload:
//             the reply parcel's bytes when the status is OK, else nothing.
// WATCH       client -> service, no payload: this connection only tells the client when the
//             service dies (it carries nothing else and the service never reclaims it).
// GOODBYE     service -> client, no payload: the service reclaims this idle connection and
//             closes it; a TRANSACTION the client sent on it was not served.
//
// A connection carries one call at a time: a client sends a TRANSACTION and reads its REPLY
// before it sends the next one (one-way transactions have no REPLY and may follow each other).
//
// Transaction codes that the serving side answers itself: their TRANSACTION frames never reach
// the registered binder. They lie outside the call range (FIRST_CALL_TRANSACTION to
// LAST_CALL_TRANSACTION), among the platform's codes, and have a lower-case letter where the
// codes a device defines have '_' and three capitals, so that none of those can be taken:
//   '_hMS' 0x5F684D53  the service's per-method statistics (the layout is in MethodStats.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <binder/IBinder.h>
#include <utils/Errors.h>

#include "Socket.h"

namespace android {
class Parcel;
}

namespace binderhost {

constexpr uint32_t kFrameMagic = 0x31544842;  // "BHT1"
constexpr size_t kFrameHeaderSize = 24;
constexpr size_t kHelloPayloadSize = 8;
// The first message of a frame: large enough that most calls are one message each way, small
// enough that every receiver keeps room for it without the system mapping memory for it.
constexpr size_t kFirstMessageSize = 96 * 1024;
// Of a first message, the bytes a client receives straight into the reply parcel; the rest of a
// longer one is copied there from a per-thread buffer.
constexpr size_t kDirectFirstPayload = 4096;
// Later messages: few per large frame, so that the socket's queue (which counts messages) rarely
// makes a sender wait. Every transport socket's send buffer is sized to hold one
// (kSocketBufferSize).
constexpr size_t kMessageSize = 256 * 1024;

constexpr uint32_t kMethodStatsTransaction = B_PACK_CHARS('_', 'h', 'M', 'S');

enum class FrameKind : uint32_t {
    kHello = 1,
    kTransaction = 2,
    kReply = 3,
    kWatch = 4,
    kGoodbye = 5,
};
// A set of kinds that a receiver accepts.
constexpr uint32_t kindBit(FrameKind kind) {
    return 1u << static_cast<uint32_t>(kind);
}

struct FrameHeader {
    FrameKind kind = FrameKind::kHello;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t length = 0;
};

void encodeHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]);

// Why a received header is refused.
enum class FrameError {
    kNone,
    kBadMagic,        // not a frame of this transport: a foreign or buggy sender
    kUnexpectedKind,  // a kind this end never receives
    kReservedNotZero,
    kTooLarge,  // payload longer than the receiver's transaction limit
};
FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], uint32_t kinds, size_t limit,
                        FrameHeader* out);

// Sending and receiving count their system calls in `counters`.
// Sends one whole frame. Without a deadline the socket blocks as long as it takes; with one, a
// peer that does not take the frame in time gets TIMED_OUT. Peer gone: DEAD_OBJECT, and
// `*nothingSent`, when given, says whether no byte of the frame left.
android::status_t sendFrame(Counters& counters, int fd, const FrameHeader& header,
                            const uint8_t* payload, Deadline deadline = Deadline::max(),
                            bool* nothingSent = nullptr);

// Receives one whole frame of one of `kinds` from a blocking socket, its payload into `payload`
// (resized to the frame's length, received in place). With a deadline, each wait for a message
// ends at it: TIMED_OUT. Peer gone (also in the middle of the frame): DEAD_OBJECT; a malformed
// frame: BAD_VALUE, and the connection must be dropped.
android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t limit,
                               FrameHeader* header, android::Parcel* payload,
                               Deadline deadline = Deadline::max());
// The same into a fixed buffer of `capacity` bytes (a longer payload is malformed).
android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t capacity,
                               FrameHeader* header, uint8_t* payload,
                               Deadline deadline = Deadline::max());

// A byte buffer that keeps its capacity: growing keeps the bytes it holds, and nothing shrinks
// it, so a steady stream of large frames takes no new memory.
class FrameBuffer {
  public:
    uint8_t* data() { return mData.get(); }
    size_t capacity() const { return mCapacity; }
    // At least `size` bytes of room, the first `keep` bytes kept; false when memory runs out.
    bool reserve(size_t size, size_t keep);

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> mData;
    size_t mCapacity = 0;
};

// Assembles frames from a non-blocking socket as their messages arrive. Used by the thread that
// owns a service connection at the time.
class FrameReader {
  public:
    enum class Result { kNeedMore, kComplete, kPeerGone, kMalformed };

    // Receives what the socket holds, up to the end of one frame of one of `kinds`.
    Result readFrom(Counters& counters, int fd, uint32_t kinds, size_t limit);
    // Whether some but not all messages of a frame are in.
    bool midFrame() const { return mHave > 0; }
    // The completed frame, valid until the next readFrom.
    const FrameHeader& header() const { return mHeader; }
    const uint8_t* payload() { return mBuffer.data() + kFrameHeaderSize; }
    // Starts on the next frame; the buffer keeps its capacity.
    void next() { mHave = 0; }

  private:
    FrameBuffer mBuffer;  // the frame as received, header first
    FrameHeader mHeader;
    size_t mHave = 0;  // bytes of the current frame received, header included
};

// Sends frames on a non-blocking socket without waiting: what the socket does not take now is
// kept (copied once) and sent by resume() as the socket drains. Used by the thread that owns a
// service connection at the time.
class FrameWriter {
  public:
    enum class Result { kDone, kBlocked, kPeerGone };

    Result send(Counters& counters, int fd, const FrameHeader& header, const uint8_t* payload);
    Result resume(Counters& counters, int fd);
    bool pending() const { return mPending; }

  private:
    Result sendFrom(Counters& counters, int fd, const uint8_t* payload);

    uint8_t mHead[kFrameHeaderSize] = {};
    FrameBuffer mRest;       // the unsent payload, when blocked
    size_t mLength = 0;      // payload bytes of the frame
    size_t mSent = 0;        // payload bytes sent; the header goes with the first message
    bool mHeadSent = false;  // the first message is out
    bool mPending = false;
};

}  // namespace binderhost
