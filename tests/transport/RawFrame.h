// Frames of the transport written and read by hand, for tests that play a hostile or broken peer
// over a raw socket. The layout is the one at the top of platform/transport/Frame.h.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "TransportFixture.h"

namespace transport_test {
namespace raw {

// The kind of socket a service listens on.
constexpr int kSocketType = SOCK_SEQPACKET;
constexpr uint32_t kMagic = 0x32544842;  // "BHT2"
constexpr size_t kHeaderSize = 40;
constexpr uint32_t kHello = 1, kTransaction = 2, kReply = 3, kWatch = 4, kGoodbye = 5, kRegions = 6;
// How a frame's body travels: in its messages, in the sender's region sent before, in a region
// whose descriptor comes with the frame (after the objects' descriptors).
constexpr uint32_t kInMessages = 0, kInRegion = 1, kInNewRegion = 2;
// A REPLY's flag: the service let go of the client's region.
constexpr uint32_t kRegionReleased = 0x1;
constexpr size_t kHelloPayloadSize = 8;
// A descriptor object in a parcel's bytes, and its type word.
constexpr size_t kObjectSize = 24;
constexpr uint32_t kObjectType = 0x66642a85;  // 'f','d','*',0x85, the first the highest byte
// A frame's first message holds its header and at most this much in all; later ones at most
// kMessageSize each.
constexpr size_t kFirstMessageSize = kHeaderSize + 16 * 1024;
constexpr size_t kMessageSize = 256 * 1024;

inline void put(std::vector<uint8_t>* out, uint32_t word) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(word >> (8 * i)));
}

inline uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
        word |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return word;
}

// Every field of a header, for frames that set the unusual ones.
struct Fields {
    uint32_t kind = kTransaction;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t length = 0;
    uint32_t objects = 0;
    uint32_t carrier = 0;
    uint32_t where = 0;
    uint64_t flow = 0;
    uint32_t magic = kMagic;
};

inline std::vector<uint8_t> header(const Fields& f) {
    std::vector<uint8_t> out;
    for (uint32_t word : {f.magic, f.kind, f.code, f.flags, f.length, f.objects, f.carrier, f.where,
                          static_cast<uint32_t>(f.flow), static_cast<uint32_t>(f.flow >> 32)})
        put(&out, word);
    return out;
}

// A header of the usual fields: magic, kind, code, flags, length, and no objects.
inline std::vector<uint8_t> header(uint32_t kind, uint32_t code, uint32_t flags, uint32_t length) {
    return header(Fields{kind, code, flags, length});
}

// A whole TRANSACTION frame carrying `payload`, and after it the offsets of `objects` descriptor
// objects in it (announced in the header).
inline std::vector<uint8_t> transaction(uint32_t code, const std::vector<uint8_t>& payload,
                                        uint32_t flags = 0,
                                        const std::vector<uint32_t>& objects = {}) {
    Fields f{kTransaction, code, flags, static_cast<uint32_t>(payload.size())};
    f.objects = static_cast<uint32_t>(objects.size());
    std::vector<uint8_t> out = header(f);
    out.insert(out.end(), payload.begin(), payload.end());
    for (uint32_t offset : objects)
        put(&out, offset);
    return out;
}

// A parcel's bytes with `count` descriptor objects, one after another from offset 0, as a writer
// lays them out (the descriptor numbers in them are only the sender's).
inline std::vector<uint8_t> objectBytes(size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t word : {kObjectType, 0u, static_cast<uint32_t>(100 + i), 0u, 0u, 0u})
            put(&out, word);
    }
    return out;
}

// The offsets of `count` objects laid out as objectBytes does.
inline std::vector<uint32_t> objectOffsets(size_t count) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<uint32_t>(i * kObjectSize));
    return out;
}

// The header of a TRANSACTION whose `length` payload bytes (then the offsets of `objects`
// objects) lie in the sender's region at `where`; it is the frame's only message.
inline std::vector<uint8_t> inRegion(uint32_t code, uint32_t length, uint32_t carrier,
                                     uint32_t where = 0, uint32_t flags = 0, uint32_t objects = 0) {
    Fields f{kTransaction, code, flags, length};
    f.objects = objects;
    f.carrier = carrier;
    f.where = where;
    return header(f);
}

// The frame's fields read back from a header.
inline Fields fieldsOf(const std::vector<uint8_t>& head) {
    Fields f;
    if (head.size() < kHeaderSize) return f;
    f.magic = wordAt(head, 0);
    f.kind = wordAt(head, 4);
    f.code = wordAt(head, 8);
    f.flags = wordAt(head, 12);
    f.length = wordAt(head, 16);
    f.objects = wordAt(head, 20);
    f.carrier = wordAt(head, 24);
    f.where = wordAt(head, 28);
    f.flow = wordAt(head, 32) | uint64_t{wordAt(head, 36)} << 32;
    return f;
}

// The greeting a service sends first on every connection.
inline std::vector<uint8_t> greeting(uint64_t instance) {
    std::vector<uint8_t> out = header(kHello, 0, 0, kHelloPayloadSize);
    put(&out, static_cast<uint32_t>(instance));
    put(&out, static_cast<uint32_t>(instance >> 32));
    return out;
}

// Sends a whole frame in the messages a well-behaved peer uses: false when a send fails.
inline bool sendFrame(RawConnection& connection, uint32_t kind, uint32_t code, uint32_t flags,
                      const std::vector<uint8_t>& payload) {
    const size_t first = std::min(payload.size(), kFirstMessageSize - kHeaderSize);
    std::vector<uint8_t> message = header(kind, code, flags, static_cast<uint32_t>(payload.size()));
    message.insert(message.end(), payload.begin(), payload.begin() + first);
    if (!connection.write(message)) return false;
    for (size_t sent = first; sent < payload.size(); sent += message.size()) {
        const size_t chunk = std::min(payload.size() - sent, kMessageSize);
        message.assign(payload.begin() + sent, payload.begin() + sent + chunk);
        if (!connection.write(message)) return false;
    }
    return true;
}

// Reads one whole frame: its header and its payload's length, or false when the service closed
// (or sent something that is not a frame) first.
struct ReceivedFrame {
    std::vector<uint8_t> head;
    size_t payload = 0;
};
inline bool readFrame(RawConnection& connection, ReceivedFrame* out) {
    std::vector<uint8_t> message = connection.readMessage(kFirstMessageSize);
    if (message.size() < kHeaderSize || wordAt(message, 0) != kMagic) return false;
    const size_t length = wordAt(message, 16);
    out->head.assign(message.begin(), message.begin() + kHeaderSize);
    out->payload = message.size() - kHeaderSize;
    while (out->payload < length) {
        message = connection.readMessage(kMessageSize);
        if (message.empty()) return false;
        out->payload += message.size();
    }
    return out->payload == length;
}

// Reads the service's greeting off a fresh connection: true when a whole, well-formed one came.
inline bool readGreeting(RawConnection& connection) {
    const std::vector<uint8_t> hello = connection.read(kHeaderSize + kHelloPayloadSize);
    return hello.size() == kHeaderSize + kHelloPayloadSize && wordAt(hello, 0) == kMagic &&
           wordAt(hello, 4) == kHello && wordAt(hello, 16) == kHelloPayloadSize;
}

}  // namespace raw
}  // namespace transport_test
