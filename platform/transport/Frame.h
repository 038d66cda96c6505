// Frames: how transactions, replies and the greeting travel over one transport connection.
//
// Every frame is a 24-byte header, all words little-endian, then `length` payload bytes:
//
//   offset  size  field
//        0     4  magic     0x31544842, the bytes "BHT1"
//        4     4  kind      1 HELLO, 2 TRANSACTION, 3 REPLY
//        8     4  code      TRANSACTION: the transaction code; REPLY: the status_t; HELLO: 0
//       12     4  flags     TRANSACTION: the transact flags (FLAG_ONEWAY 0x01); otherwise 0
//       16     4  length    payload bytes that follow; at most the receiver's transaction limit
//       20     4  reserved  0
//
// HELLO     service -> client, first on every connection; payload: uint64 instance id, which
//           tells one registration of a name from a later one.
// TRANSACTION client -> service; payload: the request parcel's bytes, exactly.
// REPLY     service -> client, one per TRANSACTION without FLAG_ONEWAY, in order; payload: the
//           reply parcel's bytes when the status is OK, else nothing.
//
// A connection carries one call at a time: a client sends a TRANSACTION and reads its REPLY
// before it sends the next one (one-way transactions have no REPLY and may follow each other).
// The service stops reading a connection while a transaction from it is being served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <utils/Errors.h>

#include "Socket.h"

namespace binderhost {

constexpr uint32_t kFrameMagic = 0x31544842;  // "BHT1"
constexpr size_t kFrameHeaderSize = 24;
constexpr size_t kHelloPayloadSize = 8;

enum class FrameKind : uint32_t { kHello = 1, kTransaction = 2, kReply = 3 };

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
FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], FrameKind expected, size_t limit,
                        FrameHeader* out);

// Sends one frame. With a deadline the socket must be non-blocking: a peer that does not take
// the whole frame in time gets TIMED_OUT. Peer gone: DEAD_OBJECT.
android::status_t sendFrame(int fd, const FrameHeader& header, const uint8_t* payload,
                            Deadline deadline = Deadline::max());

// Receives one whole frame of kind `expected` from a blocking socket. Peer gone (also in the
// middle of the frame): DEAD_OBJECT; a refused header: BAD_VALUE, and the connection must be
// dropped.
android::status_t receiveFrame(int fd, FrameKind expected, size_t limit, FrameHeader* header,
                               std::vector<uint8_t>* payload);

// Assembles TRANSACTION frames from a non-blocking socket as its bytes arrive, reading no byte
// past the end of the current frame. Used by the service's I/O thread only.
class FrameReader {
  public:
    enum class Result { kNeedMore, kComplete, kPeerGone, kMalformed };

    // Reads what the socket holds, up to the end of one frame.
    Result readFrom(int fd, size_t limit);
    // Whether some but not all bytes of a frame are in.
    bool midFrame() const { return mHave > 0; }
    // The completed frame; the reader starts on the next one.
    FrameHeader header() const { return mHeader; }
    std::vector<uint8_t> takePayload();

  private:
    // The payload buffer grows by at most this much ahead of the bytes received, so that a peer
    // that announces a large frame and sends little of it holds little memory.
    static constexpr size_t kPayloadGrowth = 64 * 1024;

    uint8_t mHeaderBytes[kFrameHeaderSize] = {};
    FrameHeader mHeader;
    std::vector<uint8_t> mPayload;
    size_t mHave = 0;  // bytes of the current frame received, header included
};

}  // namespace binderhost
