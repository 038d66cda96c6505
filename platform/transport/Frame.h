// Frames: how transactions, replies and the connection's control frames travel over one
// transport connection, a Unix SOCK_SEQPACKET socket (message boundaries are kept).
//
// A frame is a 40-byte header, all words little-endian, then its body:
//
//   offset  size  field
//        0     4  magic     0x32544842, the bytes "BHT2"
//        4     4  kind      1 HELLO, 2 TRANSACTION, 3 REPLY, 4 WATCH, 5 GOODBYE
//        8     4  code      TRANSACTION: the transaction code; REPLY: the status_t; else 0
//       12     4  flags     TRANSACTION: the transact flags (FLAG_ONEWAY 0x01); otherwise 0
//       16     4  length    payload bytes (a parcel's bytes, exactly); at most the receiver's
//                           transaction limit
//       20     4  objects   TRANSACTION, REPLY: the descriptor objects in the parcel, at most 253
//                           and no more than its bytes can hold (24 bytes each); otherwise 0
//       24     4  carrier   how the body travels: 0 (kMessages) in this frame's messages;
//                           1 (kRegion) in the sender's region, sent before on this connection;
//                           2 (kNewRegion) in a region whose descriptor comes with this frame,
//                           after the objects' descriptors, in place of the sender's earlier one
//       28     4  where     carriers 1 and 2: where the body starts in the region; 0 for
//                           carrier 0
//       32     8  flow      TRANSACTION: the caller's trace flow id, 0 when it is not traced;
//                           otherwise 0
//
// Body: the `length` payload bytes, then `objects` uint32 offsets, one for each descriptor
// object of the parcel, where the object starts in its bytes, in ascending order. The parcel's
// bytes are sent unchanged (the number in each object is the sender's); the descriptors
// themselves go with the frame's first message (SCM_RIGHTS), exactly `objects` of them, the
// i-th for the i-th offset. A frame whose descriptors do not match its announcement (more,
// fewer, any on a later message or on a frame of another kind, offsets that are not the
// parcel's objects) is malformed: every descriptor that came is closed.
//
// Messages: a frame's first message holds the header and the first body bytes, at most
// kFirstMessageSize - 40 of them; the rest of the body follows in messages of at most
// kMessageSize bytes each. A message longer than those bounds or than what is left of its frame
// is malformed. A sender puts a body that fits into the first message, so that such a frame is
// one send and one receive, and sends the header of a longer one alone, so that the receiver
// knows the frame's size before any of its body arrives and receives it where it stays.
//
// Shared regions (SharedRegion.h): a TRANSACTION or REPLY whose body is at least the sender's
// threshold (host::setSharedMemoryThreshold) travels in the sender's region instead, the
// message being the header alone (with the objects' descriptors, and the region's for carrier
// 2). Each direction of a connection has its own region, which only its sender writes; the
// receiver copies the body out before it reads any of it, and the sender writes the next body
// only after that: a client writes its next request once the reply to the last has come, and a
// service its next reply once the next request has. One-way transactions therefore never use a
// region (nothing tells their sender that the last one was taken), and a service replies through
// one only on a connection whose client has sent REGIONS. A region is larger than the one it
// replaces, at most the receiver's transaction limit plus the largest offsets (in whole pages),
// replaced at most kMaxRegionReplacements times, and `where` and the body must lie inside it.
// A region frame where none may come (another kind, one-way, a client that did not offer, no
// region sent before) is malformed. A REPLY with kReplyRegionReleased in its flags says that the
// service has let go of the client's region (it had no room to keep it): the client sends its
// requests on this connection by the socket from then on.
//
// HELLO       service -> client, first on every connection; payload: uint64 instance id, which
//             tells one registration of a name from a later one.
// TRANSACTION client -> service; payload: the request parcel's bytes. One-way transactions may
//             carry descriptors too.
// REPLY       service -> client, one per TRANSACTION without FLAG_ONEWAY, in order; payload:
//             the reply parcel's bytes when the status is OK, else nothing.
// WATCH       client -> service, no payload: this connection only tells the client when the
//             service dies (it carries nothing else and the service never reclaims it).
// GOODBYE     service -> client, no payload: the service reclaims this idle connection and
//             closes it; a TRANSACTION the client sent on it was not served.
// REGIONS     client -> service, no payload, at most once per connection: the client takes
//             replies through the service's region.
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

#include <binder/IBinder.h>
#include <utils/Errors.h>

#include "BufferBudget.h"
#include "SharedRegion.h"
#include "Socket.h"

namespace android {
class Parcel;
}

namespace binderhost {

constexpr uint32_t kFrameMagic = 0x32544842;  // "BHT2"
constexpr size_t kFrameHeaderSize = 40;
constexpr size_t kHelloPayloadSize = 8;
// Descriptor objects one frame carries: all of them travel with one message.
constexpr size_t kMaxFrameObjects = kMaxMessageFds;
// Bytes of one object's offset in a frame's body.
constexpr size_t kObjectOffsetSize = 4;
// The first message of a frame: large enough that calls below the shared-memory threshold are
// one message each way, small enough that a receiver makes room for it on every receive (a
// client in its reply parcel) before it knows the frame's size.
constexpr size_t kFirstMessageSize = kFrameHeaderSize + 16 * 1024;
// Later messages: few per large frame, so that the socket's queue (which counts messages) rarely
// makes a sender wait. Every transport socket's send buffer is sized to hold one
// (kSocketBufferSize).
constexpr size_t kMessageSize = 256 * 1024;
// Frame buffers from this size up are mapped on their own (FrameBuffer).
constexpr size_t kMappedBufferSize = 64 * 1024;

constexpr uint32_t kMethodStatsTransaction = B_PACK_CHARS('_', 'h', 'M', 'S');

enum class FrameKind : uint32_t {
    kHello = 1,
    kTransaction = 2,
    kReply = 3,
    kWatch = 4,
    kGoodbye = 5,
    kRegions = 6,
};

// How a frame's body travels (the header's carrier).
enum class Carrier : uint32_t {
    kMessages = 0,
    kRegion = 1,
    kNewRegion = 2,
};

// REPLY flags: the service has let go of the region the request came in.
constexpr uint32_t kReplyRegionReleased = 0x1;
// A set of kinds that a receiver accepts.
constexpr uint32_t kindBit(FrameKind kind) {
    return 1u << static_cast<uint32_t>(kind);
}

struct FrameHeader {
    FrameKind kind = FrameKind::kHello;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t length = 0;
    uint32_t objects = 0;
    uint64_t flow = 0;
    Carrier carrier = Carrier::kMessages;
    uint32_t where = 0;
};

// Bytes of a frame's body: its payload, then its objects' offsets.
inline size_t bodySize(const FrameHeader& header) {
    return size_t{header.length} + size_t{header.objects} * kObjectOffsetSize;
}

// The largest region a receiver with the transaction limit `limit` takes: the largest body, in
// whole pages.
size_t regionBound(size_t limit);

void encodeHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]);

// What a receiver accepts: frames of `kinds` (kindBit), payloads of at most `limit` bytes, and,
// with `regions`, bodies in the sender's region.
struct FrameRules {
    uint32_t kinds = 0;
    size_t limit = 0;
    bool regions = false;
};

// Why a received header is refused.
enum class FrameError {
    kNone,
    kBadMagic,          // not a frame of this transport: a foreign or buggy sender
    kUnexpectedKind,    // a kind this end never receives
    kReservedNotZero,   // a field that this kind leaves 0 (flow, where) is not
    kTooLarge,          // payload longer than the receiver's transaction limit
    kBadObjects,        // more descriptor objects than allowed, or than the payload can hold
    kUnknownCarrier,    // a carrier that does not exist
    kUnexpectedRegion,  // a body in a region where none may come
};
FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], const FrameRules& rules,
                        FrameHeader* out);

// A parcel's descriptor objects as a frame carries them: the offsets of the body's end, already
// in wire order, and the descriptors that go with the first message. Filled by collectObjects;
// `count` is all that is set for a parcel without any, so keeping one costs nothing then.
struct FrameObjects {
    size_t count = 0;
    int fds[kMaxFrameObjects];
    uint8_t offsets[kMaxFrameObjects * kObjectOffsetSize];
};
// The descriptor objects of `parcel` (which stay its own: the receiver gets copies).
void collectObjects(const android::Parcel& parcel, FrameObjects* out);

// Hands `parcel`, which holds a received frame's payload, the frame's descriptors: `offsets` is
// the end of the frame's body (`count` words), `fds` the descriptors that came with it. The
// parcel owns every one of them afterwards, whatever it answers; BAD_VALUE when they are not
// exactly its descriptor objects (also when their number is not `count`), and then none is left.
android::status_t adoptObjects(android::Parcel* parcel, const uint8_t* offsets, uint32_t count,
                               FdArray* fds);

// Where a sender may put a frame's body: in its region through `regions`, when the body is at
// least `threshold` bytes and the region at most `bound` bytes. Without a policy every frame
// goes by the socket.
struct RegionPolicy {
    SharedRegions* regions = nullptr;
    size_t threshold = SIZE_MAX;
    size_t bound = 0;
};

// Sending and receiving count their system calls in `counters`.
// Sends one whole frame: `payload` holds header.length bytes; `objects` (null: none) the
// parcel's descriptor objects, whose number the header takes from it. With a policy and the
// sender's `region`, a body the policy lets travel there is copied into the region and the
// frame sent as its header. Without a deadline the socket blocks as long as it takes; with one,
// a peer that does not take the frame in time gets TIMED_OUT. DEAD_OBJECT: the peer is gone, or
// the frame broke off after its first message (the connection is unusable); `*nothingSent`, when
// given, says whether no byte of the frame left. Any other failure means that the system
// refused the frame as it stands and nothing was sent, the connection being as it was:
// BAD_VALUE for a descriptor that is not open, NO_MEMORY, or the system's reason.
android::status_t sendFrame(Counters& counters, int fd, const FrameHeader& header,
                            const uint8_t* payload, const FrameObjects* objects = nullptr,
                            Deadline deadline = Deadline::max(), bool* nothingSent = nullptr,
                            const RegionPolicy* policy = nullptr, OutRegion* region = nullptr);

// Receives one whole frame of one of `kinds` from a blocking socket, its payload into `payload`
// (resized to the frame's length, received in place, or copied out of the sender's region)
// together with its descriptors (adopted). With `region` (the connection's, for the peer's
// region) a body may come in the peer's region; without, such a frame is malformed. With a
// deadline, each wait for a message ends at it: TIMED_OUT. Peer gone (also in the middle of the
// frame): DEAD_OBJECT; a malformed frame: BAD_VALUE, and the connection must be dropped; a
// region that cannot be mapped: NO_MEMORY, likewise. Descriptors that came are closed on every
// failure.
android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t limit,
                               FrameHeader* header, android::Parcel* payload,
                               Deadline deadline = Deadline::max(), InRegion* region = nullptr);
// The same into a fixed buffer of `capacity` bytes, for frames without descriptors (a longer
// payload, or any descriptor, is malformed).
android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t capacity,
                               FrameHeader* header, uint8_t* payload,
                               Deadline deadline = Deadline::max());

// A byte buffer that keeps its capacity until it is released: growing keeps the bytes it holds,
// so a steady stream of frames of one size takes no new memory. Up to kMappedBufferSize bytes
// it comes from the heap; a larger one is mapped on its own and grows in place, so that what it
// held goes back to the system when it is released, whatever the allocator would keep. With an
// account, room past the first `allowance` bytes is reserved there first, and mappings of that
// size are taken from and given back to its budget's few spares (BufferBudget::kSpareBuffers).
class FrameBuffer {
  public:
    FrameBuffer() = default;
    ~FrameBuffer() { release(); }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    uint8_t* data() { return mData; }
    size_t capacity() const { return mCapacity; }
    // At least `size` bytes of room, the first `keep` bytes kept; false when memory runs out or
    // the account refuses (refused() then says so).
    bool reserve(size_t size, size_t keep);
    // Gives the memory back, and its reservation; the buffer is empty again.
    void release();
    void chargeTo(BufferAccount* account, size_t allowance) {
        mAccount = account;
        mAllowance = allowance;
    }
    bool refused() const { return mRefused; }

  private:
    void freeStorage();

    uint8_t* mData = nullptr;
    size_t mCapacity = 0;
    bool mMapped = false;
    BufferAccount* mAccount = nullptr;
    size_t mAllowance = 0;
    size_t mCharged = 0;  // reserved in mAccount
    bool mRefused = false;
};

// Assembles frames from a service connection as their messages arrive, and keeps the peer's
// region. Used by the thread that owns the connection at the time.
class FrameReader {
  public:
    // kNothing: no message was there (nor came, with `wait`); kNeedMore: the frame is not whole
    // yet.
    enum class Result { kNothing, kNeedMore, kComplete, kPeerGone, kMalformed };

    // Receives what the socket holds, up to the end of one frame of one of `kinds`; with `wait`,
    // the first receive waits for a message, as long as the socket's bound on waits allows
    // (acceptConnection). The descriptors of a malformed frame are closed at once.
    Result readFrom(Counters& counters, int fd, uint32_t kinds, size_t limit, bool wait = false);
    // Whether some but not all messages of a frame are in.
    bool midFrame() const { return mHave > 0; }
    // The completed frame, valid until the next readFrom.
    const FrameHeader& header() const { return mHeader; }
    // Hands the completed frame's parcel to `parcel`: its bytes (read in place from the reader's
    // buffer, valid until the next readFrom, or copied out of the peer's region) and its
    // descriptors. BAD_VALUE, and the parcel empty, when they are not its parcel's objects.
    android::status_t deliver(android::Parcel* parcel);
    // The region the delivered frame came in could not be kept, and is let go: the peer must
    // be told.
    bool regionReleased() const { return mReleased; }
    // Starts on the next frame; the buffer keeps its capacity, and the peer's region stays.
    void next() {
        mHave = 0;
        mFds.closeAll();
        mReleased = false;
    }

    // Room past a first message is reserved in `account` (a service connection's), and the
    // peer's regions are kept only while it has room for them (without one: always).
    void chargeTo(BufferAccount* account) {
        mBuffer.chargeTo(account, kFirstMessageSize);
        mAccount = account;
    }
    // readFrom's kMalformed came from the account's refusal, not from the peer: the rest of the
    // frame waits unread in the socket until there is room.
    bool outOfRoom() const { return mBuffer.refused(); }
    // Between frames: lets go of a buffer grown past a first message (or, `all`, of any), so
    // that a connection that has carried a large frame holds no more than one that has not.
    void releaseBuffer(bool all) {
        if (all || mBuffer.capacity() > kFirstMessageSize) mBuffer.release();
    }

  private:
    Result receiveSome(Counters& counters, int fd, uint32_t kinds, size_t limit, bool wait);
    // The first message's frame travels in the peer's region: takes the region it brings.
    bool takeRegion(size_t limit);

    FrameBuffer mBuffer;  // the frame as received, header first
    FrameHeader mHeader;
    FdArray mFds;      // the descriptors of the frame being received
    size_t mHave = 0;  // bytes of the current frame received, header included
    InRegion mRegion;  // the peer's
    BufferAccount* mAccount = nullptr;
    bool mKeepRegion = true;  // the current frame's region may stay mapped after it
    bool mReleased = false;
};

// Sends frames on a service connection without waiting: what the socket does not take now is
// kept (copied once; its descriptors duplicated) and sent by resume() as the socket drains; and
// keeps this end's region. Used by the thread that owns a service connection at the time.
class FrameWriter {
  public:
    // kRefused: the system refused the frame's descriptors (one not open, too many in flight)
    // or they could not be kept; nothing of the frame was sent and the connection is as it was.
    enum class Result { kDone, kBlocked, kPeerGone, kRefused };

    // With a policy, the body may travel in this writer's region (sendFrame).
    Result send(Counters& counters, int fd, const FrameHeader& header, const uint8_t* payload,
                const FrameObjects* objects = nullptr, const RegionPolicy* policy = nullptr);
    Result resume(Counters& counters, int fd);
    bool pending() const { return mPending; }
    // What a reply keeps for later, and this end's region, are reserved in `account` (a service
    // connection's).
    void chargeTo(BufferAccount* account) {
        mRest.chargeTo(account, 0);
        mAccount = account;
    }
    bool outOfRoom() const { return mRest.refused(); }
    // Lets go of what a blocked reply kept (once it is out, or as its connection ends).
    void releaseBuffer() {
        mRest.release();
        mHeld.closeAll();
        mPending = false;
    }

  private:
    Result sendFrom(Counters& counters, int fd, const uint8_t* const parts[2],
                    const size_t sizes[2], const int* fds, size_t fdCount);

    uint8_t mHead[kFrameHeaderSize] = {};
    FrameBuffer mRest;       // the unsent body, when blocked
    FdArray mHeld;           // copies of the descriptors, when blocked before the first message
    size_t mLength = 0;      // body bytes of the frame
    size_t mSent = 0;        // body bytes sent; the header goes with the first message
    bool mHeadSent = false;  // the first message is out
    bool mPending = false;
    Carrier mCarrier = Carrier::kMessages;  // how the frame's body travels
    OutRegion mRegion;
    BufferAccount* mAccount = nullptr;
};

}  // namespace binderhost
