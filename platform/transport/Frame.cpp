// Encoding, decoding, sending and receiving of transport frames; the layout is in Frame.h.
#include "Frame.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include <binder/Parcel.h>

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

constexpr size_t kFirstPayload = kFirstMessageSize - kFrameHeaderSize;

// Payload bytes that the first message of a frame of `length` carries.
size_t firstPayload(size_t length) {
    return std::min(length, kFirstPayload);
}

// Waits until `fd` has `events`, or the deadline: OK, TIMED_OUT, or the failure.
android::status_t awaitReady(Counters& counters, int fd, short events, Deadline deadline) {
    if (deadline == Deadline::max()) return android::OK;
    const SysResult w = waitFor(counters, fd, events, deadline);
    if (!w.ok()) return w.status();
    return w.value == 0 ? android::TIMED_OUT : android::OK;
}

// One message of a whole frame into `count` buffers, from a socket that blocks unless a deadline
// is given.
android::status_t receiveOne(Counters& counters, int fd, iovec* iov, size_t count,
                             Deadline deadline, size_t* got) {
    const bool block = deadline == Deadline::max();
    for (;;) {
        if (android::status_t st = awaitReady(counters, fd, POLLIN, deadline); st != android::OK) {
            return st;
        }
        bool truncated = false;
        const SysResult r = receiveMessage(counters, fd, iov, count, block, &truncated);
        if (!r.ok()) {
            if (r.error == EAGAIN && !block) continue;
            return r.error == EAGAIN ? android::DEAD_OBJECT : r.status();
        }
        if (r.value == 0) return android::DEAD_OBJECT;
        if (truncated) return android::BAD_VALUE;
        *got = static_cast<size_t>(r.value);
        return android::OK;
    }
}

// The rest of a frame whose first `have` payload bytes are in `buf` (room for all of them).
android::status_t receiveRest(Counters& counters, int fd, const FrameHeader& header, uint8_t* buf,
                              size_t have, Deadline deadline) {
    while (have < header.length) {
        iovec iov{buf + have, std::min(header.length - have, kMessageSize)};
        size_t got = 0;
        if (android::status_t st = receiveOne(counters, fd, &iov, 1, deadline, &got);
            st != android::OK) {
            return st;
        }
        have += got;
    }
    return android::OK;
}

// Checks a frame's first message of `got` bytes, its header in `head`.
bool firstMessageValid(const uint8_t* head, size_t got, uint32_t kinds, size_t limit,
                       FrameHeader* header) {
    return got >= kFrameHeaderSize &&
           decodeHeader(head, kinds, limit, header) == FrameError::kNone &&
           got - kFrameHeaderSize <= firstPayload(header->length);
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

FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], uint32_t kinds, size_t limit,
                        FrameHeader* out) {
    if (getWord(in + 0) != kFrameMagic) return FrameError::kBadMagic;
    const uint32_t kind = getWord(in + 4);
    if (kind >= 32 || (kinds & (1u << kind)) == 0) return FrameError::kUnexpectedKind;
    if (getWord(in + 20) != 0) return FrameError::kReservedNotZero;
    const uint32_t length = getWord(in + 16);
    if (length > limit) return FrameError::kTooLarge;
    out->kind = static_cast<FrameKind>(kind);
    out->code = getWord(in + 8);
    out->flags = getWord(in + 12);
    out->length = length;
    return FrameError::kNone;
}

android::status_t sendFrame(Counters& counters, int fd, const FrameHeader& header,
                            const uint8_t* payload, Deadline deadline, bool* nothingSent) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(header, head);
    const bool block = deadline == Deadline::max();
    if (nothingSent) *nothingSent = true;
    size_t sent = 0;
    bool headSent = false;
    while (!headSent || sent < header.length) {
        iovec iov[2];
        size_t count = 0;
        size_t chunk;
        if (!headSent) {
            chunk = firstPayload(header.length);
            iov[count++] = {head, kFrameHeaderSize};
        } else {
            chunk = std::min<size_t>(header.length - sent, kMessageSize);
        }
        if (chunk > 0) iov[count++] = {const_cast<uint8_t*>(payload) + sent, chunk};
        const SysResult r = sendSome(counters, fd, iov, count, block);
        if (r.ok()) {
            headSent = true;
            sent += chunk;
            if (nothingSent) *nothingSent = false;
            continue;
        }
        if (r.error != EAGAIN || block) {
            return r.status() == android::WOULD_BLOCK ? android::TIMED_OUT : r.status();
        }
        if (android::status_t st = awaitReady(counters, fd, POLLOUT, deadline); st != android::OK) {
            return st;
        }
    }
    return android::OK;
}

android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t limit,
                               FrameHeader* header, android::Parcel* payload, Deadline deadline) {
    // The first message goes straight into the parcel up to a small size; what a larger one
    // holds past that lands in this thread's spill buffer and is copied over, so that a parcel
    // takes no more memory than its frame needs.
    thread_local FrameBuffer spill;
    const size_t firstRoom = std::min(limit, kFirstPayload);
    const size_t direct = std::min(firstRoom, kDirectFirstPayload);
    uint8_t* buf = payload->resizeForReceive(direct);
    if (!buf && direct > 0) return android::NO_MEMORY;
    if (!spill.reserve(firstRoom - direct, 0)) return android::NO_MEMORY;
    uint8_t head[kFrameHeaderSize];
    iovec iov[3] = {{head, kFrameHeaderSize}, {buf, direct}, {spill.data(), firstRoom - direct}};
    size_t got = 0;
    if (android::status_t st =
                receiveOne(counters, fd, iov, firstRoom > direct ? 3 : 2, deadline, &got);
        st != android::OK) {
        return st;
    }
    if (!firstMessageValid(head, got, kinds, limit, header)) return android::BAD_VALUE;
    const size_t have = got - kFrameHeaderSize;
    buf = payload->resizeForReceive(header->length);
    if (!buf && header->length > 0) return android::NO_MEMORY;
    if (have > direct) std::memcpy(buf + direct, spill.data(), have - direct);
    return receiveRest(counters, fd, *header, buf, have, deadline);
}

android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t capacity,
                               FrameHeader* header, uint8_t* payload, Deadline deadline) {
    uint8_t head[kFrameHeaderSize];
    const size_t firstRoom = std::min(capacity, kFirstPayload);
    iovec iov[2] = {{head, kFrameHeaderSize}, {payload, firstRoom}};
    size_t got = 0;
    if (android::status_t st = receiveOne(counters, fd, iov, 2, deadline, &got);
        st != android::OK) {
        return st;
    }
    if (!firstMessageValid(head, got, kinds, capacity, header)) return android::BAD_VALUE;
    return receiveRest(counters, fd, *header, payload, got - kFrameHeaderSize, deadline);
}

bool FrameBuffer::reserve(size_t size, size_t keep) {
    if (size <= mCapacity) return true;
    // Doubling keeps growth by steps cheap; a frame's own size is always enough.
    const size_t capacity = std::max(size, std::min(mCapacity * 2, size_t{1} << 31));
    auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
    if (!grown) return false;
    if (keep > 0) std::memcpy(grown, mData.get(), keep);
    mData.reset(grown);
    mCapacity = capacity;
    return true;
}

FrameReader::Result FrameReader::readFrom(Counters& counters, int fd, uint32_t kinds,
                                          size_t limit) {
    for (;;) {
        size_t want;
        if (mHave == 0) {
            want = kFirstMessageSize;
        } else {
            const size_t left = kFrameHeaderSize + mHeader.length - mHave;
            if (left == 0) return Result::kComplete;
            want = std::min(left, kMessageSize);
        }
        // Room for one message past what is in; a peer that announces a large frame and sends
        // little of it holds little memory.
        if (!mBuffer.reserve(mHave + want, mHave)) return Result::kMalformed;
        iovec iov{mBuffer.data() + mHave, want};
        bool truncated = false;
        const SysResult r = receiveMessage(counters, fd, &iov, 1, /*block=*/false, &truncated);
        if (!r.ok()) return r.error == EAGAIN ? Result::kNeedMore : Result::kPeerGone;
        if (r.value == 0) return Result::kPeerGone;
        if (truncated) return Result::kMalformed;
        const size_t got = static_cast<size_t>(r.value);
        if (mHave == 0) {
            // The length is checked against the limit before any payload memory is taken.
            if (!firstMessageValid(mBuffer.data(), got, kinds, limit, &mHeader)) {
                return Result::kMalformed;
            }
        }
        mHave += got;
    }
}

FrameWriter::Result FrameWriter::send(Counters& counters, int fd, const FrameHeader& header,
                                      const uint8_t* payload) {
    encodeHeader(header, mHead);
    mLength = header.length;
    mSent = 0;
    mHeadSent = false;
    mPending = false;
    const Result result = sendFrom(counters, fd, payload);
    if (result != Result::kBlocked) return result;
    // The caller's payload is gone once it returns: what is left is kept here.
    const size_t left = mLength - mSent;
    if (!mRest.reserve(left, 0)) return Result::kPeerGone;
    if (left > 0) std::memcpy(mRest.data(), payload + mSent, left);
    mLength = left;
    mSent = 0;
    mPending = true;
    return result;
}

FrameWriter::Result FrameWriter::resume(Counters& counters, int fd) {
    if (!mPending) return Result::kDone;
    const Result result = sendFrom(counters, fd, mRest.data());
    if (result != Result::kBlocked) mPending = false;
    return result;
}

FrameWriter::Result FrameWriter::sendFrom(Counters& counters, int fd, const uint8_t* payload) {
    while (!mHeadSent || mSent < mLength) {
        iovec iov[2];
        size_t count = 0;
        size_t chunk;
        if (!mHeadSent) {
            chunk = firstPayload(mLength);
            iov[count++] = {mHead, kFrameHeaderSize};
        } else {
            chunk = std::min(mLength - mSent, kMessageSize);
        }
        if (chunk > 0) iov[count++] = {const_cast<uint8_t*>(payload) + mSent, chunk};
        const SysResult r = sendSome(counters, fd, iov, count, /*block=*/false);
        if (!r.ok()) return r.error == EAGAIN ? Result::kBlocked : Result::kPeerGone;
        mHeadSent = true;
        mSent += chunk;
    }
    return Result::kDone;
}

}  // namespace binderhost
