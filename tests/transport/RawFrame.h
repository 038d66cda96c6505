// Frames of the transport written and read by hand, for tests that play a hostile or broken peer
// over a raw socket. The layout is the one at the top of platform/transport/Frame.h.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "TransportFixture.h"

namespace transport_test {
namespace raw {

// The kind of socket a service listens on.
constexpr int kSocketType = SOCK_SEQPACKET;
constexpr uint32_t kMagic = 0x31544842;  // "BHT1"
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kHello = 1, kTransaction = 2, kReply = 3, kWatch = 4, kGoodbye = 5;
constexpr size_t kHelloPayloadSize = 8;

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

// A frame header: magic, kind, code, flags, length, reserved.
inline std::vector<uint8_t> header(uint32_t kind, uint32_t code, uint32_t flags, uint32_t length,
                                   uint32_t reserved = 0, uint32_t magic = kMagic) {
    std::vector<uint8_t> out;
    for (uint32_t word : {magic, kind, code, flags, length, reserved})
        put(&out, word);
    return out;
}

// A whole TRANSACTION frame carrying `payload`.
inline std::vector<uint8_t> transaction(uint32_t code, const std::vector<uint8_t>& payload,
                                        uint32_t flags = 0) {
    std::vector<uint8_t> out =
            header(kTransaction, code, flags, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The greeting a service sends first on every connection.
inline std::vector<uint8_t> greeting(uint64_t instance) {
    std::vector<uint8_t> out = header(kHello, 0, 0, kHelloPayloadSize);
    put(&out, static_cast<uint32_t>(instance));
    put(&out, static_cast<uint32_t>(instance >> 32));
    return out;
}

// Reads the service's greeting off a fresh connection: true when a whole, well-formed one came.
inline bool readGreeting(RawConnection& connection) {
    const std::vector<uint8_t> hello = connection.read(kHeaderSize + kHelloPayloadSize);
    return hello.size() == kHeaderSize + kHelloPayloadSize && wordAt(hello, 0) == kMagic &&
           wordAt(hello, 4) == kHello && wordAt(hello, 16) == kHelloPayloadSize;
}

}  // namespace raw
}  // namespace transport_test
