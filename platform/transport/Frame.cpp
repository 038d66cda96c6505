// Encoding, decoding, sending and receiving of transport frames; the layout is in Frame.h.
#include "Frame.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

namespace binderhost {
namespace {

void putWord(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t getWord(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Receives exactly `len` bytes from a blocking socket.
android::status_t receiveAll(int fd, uint8_t* buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        const SysResult r = receiveSome(fd, buf + have, len - have, /*block=*/true);
        if (!r.ok()) return r.status() == android::WOULD_BLOCK ? android::DEAD_OBJECT : r.status();
        if (r.value == 0) return android::DEAD_OBJECT;
        have += static_cast<size_t>(r.value);
    }
    return android::OK;
}

}  // namespace

void encodeHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
    putWord(out + 0, kFrameMagic);
    putWord(out + 4, static_cast<uint32_t>(header.kind));
    putWord(out + 8, header.code);
    putWord(out + 12, header.flags);
    putWord(out + 16, header.length);
    putWord(out + 20, 0);
}

FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], FrameKind expected, size_t limit,
                        FrameHeader* out) {
    if (getWord(in + 0) != kFrameMagic) return FrameError::kBadMagic;
    if (getWord(in + 4) != static_cast<uint32_t>(expected)) return FrameError::kUnexpectedKind;
    if (getWord(in + 20) != 0) return FrameError::kReservedNotZero;
    const uint32_t length = getWord(in + 16);
    if (length > limit) return FrameError::kTooLarge;
    out->kind = expected;
    out->code = getWord(in + 8);
    out->flags = getWord(in + 12);
    out->length = length;
    return FrameError::kNone;
}

android::status_t sendFrame(int fd, const FrameHeader& header, const uint8_t* payload,
                            Deadline deadline) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(header, head);
    const size_t total = kFrameHeaderSize + header.length;
    const bool block = deadline == Deadline::max();
    size_t sent = 0;
    while (sent < total) {
        iovec iov[2];
        size_t count = 0;
        if (sent < kFrameHeaderSize) {
            iov[count++] = {head + sent, kFrameHeaderSize - sent};
            if (header.length > 0) iov[count++] = {const_cast<uint8_t*>(payload), header.length};
        } else {
            iov[count++] = {const_cast<uint8_t*>(payload) + (sent - kFrameHeaderSize),
                            total - sent};
        }
        const SysResult r = sendSome(fd, iov, count, block);
        if (r.ok()) {
            sent += static_cast<size_t>(r.value);
            continue;
        }
        if (r.error != EAGAIN || block) return r.status();
        const SysResult w = waitFor(fd, POLLOUT, deadline);
        if (!w.ok()) return w.status();
        if (w.value == 0) return android::TIMED_OUT;
        if (w.value & (POLLERR | POLLHUP)) return android::DEAD_OBJECT;
    }
    return android::OK;
}

android::status_t receiveFrame(int fd, FrameKind expected, size_t limit, FrameHeader* header,
                               std::vector<uint8_t>* payload) {
    uint8_t head[kFrameHeaderSize];
    if (android::status_t err = receiveAll(fd, head, sizeof(head)); err != android::OK) {
        return err;
    }
    if (decodeHeader(head, expected, limit, header) != FrameError::kNone) {
        return android::BAD_VALUE;
    }
    payload->resize(header->length);
    return receiveAll(fd, payload->data(), header->length);
}

FrameReader::Result FrameReader::readFrom(int fd, size_t limit) {
    for (;;) {
        uint8_t* dst;
        size_t want;
        if (mHave < kFrameHeaderSize) {
            dst = mHeaderBytes + mHave;
            want = kFrameHeaderSize - mHave;
        } else {
            const size_t got = mHave - kFrameHeaderSize;
            if (got == mHeader.length) return Result::kComplete;
            if (got == mPayload.size()) {
                mPayload.resize(got + std::min<size_t>(mHeader.length - got, kPayloadGrowth));
            }
            dst = mPayload.data() + got;
            want = mPayload.size() - got;
        }
        const SysResult r = receiveSome(fd, dst, want, /*block=*/false);
        if (!r.ok()) return r.error == EAGAIN ? Result::kNeedMore : Result::kPeerGone;
        if (r.value == 0) return Result::kPeerGone;
        mHave += static_cast<size_t>(r.value);
        if (mHave == kFrameHeaderSize) {
            // The length is checked against the limit before any payload memory is taken.
            if (decodeHeader(mHeaderBytes, FrameKind::kTransaction, limit, &mHeader) !=
                FrameError::kNone) {
                return Result::kMalformed;
            }
            mPayload.clear();
        }
    }
}

std::vector<uint8_t> FrameReader::takePayload() {
    std::vector<uint8_t> out = std::move(mPayload);
    mPayload = {};
    mHave = 0;
    return out;
}

}  // namespace binderhost
