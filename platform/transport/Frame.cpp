// Encoding, decoding, sending and receiving of transport frames; the layout is in Frame.h.
#include "Frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <binder/Parcel.h>

namespace binderhost {
namespace {

static_assert(android::Parcel::kMaxFileDescriptors <= kMaxFrameObjects,
              "a parcel's descriptors must fit in one frame's first message");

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

// Header fields past the first five.
constexpr size_t kObjectsAt = 20;
constexpr size_t kCarrierAt = 24;
constexpr size_t kWhereAt = 28;
constexpr size_t kFlowAt = 32;

constexpr size_t kFirstPayload = kFirstMessageSize - kFrameHeaderSize;
// The longest end of a body: the offsets of the most objects a frame may carry.
constexpr size_t kMaxOffsetBytes = kMaxFrameObjects * kObjectOffsetSize;

// Body bytes that the first message of a frame whose body is `size` bytes carries.
size_t firstPayload(size_t size) {
    return std::min(size, kFirstPayload);
}

// The body of a frame as it goes out: up to two runs of bytes (the payload, then the objects'
// offsets), sent as one.
struct Body {
    const uint8_t* parts[2];
    size_t sizes[2];

    size_t size() const { return sizes[0] + sizes[1]; }
    // Buffers for body bytes [from, from + length) into `out`; returns how many (at most 2).
    size_t gather(size_t from, size_t length, iovec* out) const {
        size_t count = 0;
        for (size_t i = 0; i < 2 && length > 0; ++i) {
            if (from >= sizes[i]) {
                from -= sizes[i];
                continue;
            }
            const size_t take = std::min(sizes[i] - from, length);
            out[count++] = {const_cast<uint8_t*>(parts[i]) + from, take};
            length -= take;
            from = 0;
        }
        return count;
    }
};

Body bodyOf(const uint8_t* payload, size_t length, const FrameObjects* objects) {
    const size_t offsets = objects ? objects->count * kObjectOffsetSize : 0;
    return Body{{payload, objects ? objects->offsets : nullptr}, {length, offsets}};
}

// A failed send that says the peer has gone, rather than that this frame was refused.
bool peerGone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNREFUSED;
}

// Why the system refused a frame's first message that was not sent at all.
android::status_t refusal(const SysResult& r) {
    return r.error == EBADF ? android::BAD_VALUE : r.status();
}

// Waits until `fd` has `events`, or the deadline: OK, TIMED_OUT, or the failure.
android::status_t awaitReady(Counters& counters, int fd, short events, Deadline deadline) {
    if (deadline == Deadline::max()) return android::OK;
    const SysResult w = waitFor(counters, fd, events, deadline);
    if (!w.ok()) return w.status();
    return w.value == 0 ? android::TIMED_OUT : android::OK;
}

// One message of a whole frame into `count` buffers, from a socket that blocks unless a deadline
// is given; its descriptors into `fds` (null: it may carry none).
android::status_t receiveOne(Counters& counters, int fd, iovec* iov, size_t count,
                             Deadline deadline, FdArray* fds, size_t* got) {
    const bool block = deadline == Deadline::max();
    for (;;) {
        if (android::status_t st = awaitReady(counters, fd, POLLIN, deadline); st != android::OK) {
            return st;
        }
        bool malformed = false;
        const SysResult r = receiveMessage(counters, fd, iov, count, block, fds, &malformed);
        if (!r.ok()) {
            if (r.error == EAGAIN && !block) continue;
            return r.error == EAGAIN ? android::DEAD_OBJECT : r.status();
        }
        if (malformed) return android::BAD_VALUE;
        if (r.value == 0) return android::DEAD_OBJECT;
        *got = static_cast<size_t>(r.value);
        return android::OK;
    }
}

// The rest of a frame whose first `have` body bytes are in `buf` (room for all of them); no
// later message may carry a descriptor.
android::status_t receiveRest(Counters& counters, int fd, size_t size, uint8_t* buf, size_t have,
                              Deadline deadline) {
    while (have < size) {
        iovec iov{buf + have, std::min(size - have, kMessageSize)};
        size_t got = 0;
        if (android::status_t st = receiveOne(counters, fd, &iov, 1, deadline, nullptr, &got);
            st != android::OK) {
            return st;
        }
        have += got;
    }
    return android::OK;
}

// Checks a frame's first message of `got` bytes, its header in `head`, and the `fds` descriptors
// that came with it.
bool firstMessageValid(const uint8_t* head, size_t got, size_t fds, uint32_t kinds, size_t limit,
                       FrameHeader* header) {
    return got >= kFrameHeaderSize &&
           decodeHeader(head, kinds, limit, header) == FrameError::kNone &&
           got - kFrameHeaderSize <= firstPayload(bodySize(*header)) && fds == header->objects;
}

}  // namespace

void encodeHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
    putWord(out + 0, kFrameMagic);
    putWord(out + 4, static_cast<uint32_t>(header.kind));
    putWord(out + 8, header.code);
    putWord(out + 12, header.flags);
    putWord(out + 16, header.length);
    putWord(out + kObjectsAt, header.objects);
    putWord(out + kCarrierAt, 0);
    putWord(out + kWhereAt, 0);
    putWord(out + kFlowAt, static_cast<uint32_t>(header.flow));
    putWord(out + kFlowAt + 4, static_cast<uint32_t>(header.flow >> 32));
}

FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], uint32_t kinds, size_t limit,
                        FrameHeader* out) {
    if (getWord(in + 0) != kFrameMagic) return FrameError::kBadMagic;
    const uint32_t kind = getWord(in + 4);
    if (kind >= 32 || (kinds & (1u << kind)) == 0) return FrameError::kUnexpectedKind;
    const uint32_t length = getWord(in + 16);
    if (length > limit) return FrameError::kTooLarge;
    const bool carriesParcel = kind == static_cast<uint32_t>(FrameKind::kTransaction) ||
                               kind == static_cast<uint32_t>(FrameKind::kReply);
    const uint32_t objects = getWord(in + kObjectsAt);
    if (objects != 0 && (!carriesParcel || objects > kMaxFrameObjects ||
                         size_t{objects} * android::Parcel::kFileDescriptorObjectSize > length)) {
        return FrameError::kBadObjects;
    }
    if (getWord(in + kCarrierAt) != 0) return FrameError::kUnknownCarrier;
    const uint64_t flow = getWord(in + kFlowAt) | static_cast<uint64_t>(getWord(in + kFlowAt + 4))
                                                          << 32;
    if (getWord(in + kWhereAt) != 0 ||
        (flow != 0 && kind != static_cast<uint32_t>(FrameKind::kTransaction))) {
        return FrameError::kReservedNotZero;
    }
    out->kind = static_cast<FrameKind>(kind);
    out->code = getWord(in + 8);
    out->flags = getWord(in + 12);
    out->length = length;
    out->objects = objects;
    out->flow = flow;
    return FrameError::kNone;
}

void collectObjects(const android::Parcel& parcel, FrameObjects* out) {
    out->count = parcel.fileDescriptorCount();
    for (size_t i = 0; i < out->count; ++i) {
        const android::Parcel::FileDescriptorObject object = parcel.fileDescriptorObject(i);
        out->fds[i] = object.fd;
        putWord(out->offsets + i * kObjectOffsetSize, object.offset);
    }
}

android::status_t adoptObjects(android::Parcel* parcel, const uint8_t* offsets, uint32_t count,
                               FdArray* fds) {
    if (fds->size() != count) {
        fds->closeAll();
        return android::BAD_VALUE;
    }
    if (count == 0) return android::OK;
    uint32_t words[kMaxFrameObjects];
    for (uint32_t i = 0; i < count; ++i)
        words[i] = getWord(offsets + i * kObjectOffsetSize);
    // From here the parcel owns them, whatever it answers.
    const int* received = fds->data();
    fds->release();
    const android::status_t st = parcel->adoptFileDescriptors(words, received, count);
    return st == android::OK ? st : android::BAD_VALUE;
}

android::status_t sendFrame(Counters& counters, int fd, const FrameHeader& header,
                            const uint8_t* payload, const FrameObjects* objects, Deadline deadline,
                            bool* nothingSent) {
    FrameHeader wire = header;
    wire.objects = objects ? static_cast<uint32_t>(objects->count) : 0;
    uint8_t head[kFrameHeaderSize];
    encodeHeader(wire, head);
    const Body body = bodyOf(payload, header.length, objects);
    const size_t size = body.size();
    const bool block = deadline == Deadline::max();
    if (nothingSent) *nothingSent = true;
    size_t sent = 0;
    bool headSent = false;
    while (!headSent || sent < size) {
        iovec iov[3];
        size_t count = 0;
        size_t chunk;
        const int* fds = nullptr;
        size_t fdCount = 0;
        if (!headSent) {
            chunk = firstPayload(size);
            iov[count++] = {head, kFrameHeaderSize};
            if (wire.objects > 0) {
                fds = objects->fds;
                fdCount = objects->count;
            }
        } else {
            chunk = std::min(size - sent, kMessageSize);
        }
        count += body.gather(sent, chunk, iov + count);
        const SysResult r = sendSome(counters, fd, iov, count, block, fds, fdCount);
        if (r.ok()) {
            headSent = true;
            sent += chunk;
            if (nothingSent) *nothingSent = false;
            continue;
        }
        if (r.error == EAGAIN && !block) {
            if (android::status_t st = awaitReady(counters, fd, POLLOUT, deadline);
                st != android::OK) {
                return st;
            }
            continue;
        }
        if (r.error == EAGAIN) return android::TIMED_OUT;
        if (!headSent && !peerGone(r.error)) return refusal(r);
        return android::DEAD_OBJECT;
    }
    return android::OK;
}

android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t limit,
                               FrameHeader* header, android::Parcel* payload, Deadline deadline) {
    // The first message goes straight into the parcel up to a small size; what a larger one
    // holds past that lands in this thread's spill buffer and is copied over, so that a parcel
    // takes no more memory than its frame needs.
    thread_local FrameBuffer spill;
    const size_t firstRoom = std::min(limit + kMaxOffsetBytes, kFirstPayload);
    const size_t direct = std::min(firstRoom, kDirectFirstPayload);
    uint8_t* buf = payload->resizeForReceive(direct);
    if (!buf && direct > 0) return android::NO_MEMORY;
    if (!spill.reserve(firstRoom - direct, 0)) return android::NO_MEMORY;
    uint8_t head[kFrameHeaderSize];
    iovec iov[3] = {{head, kFrameHeaderSize}, {buf, direct}, {spill.data(), firstRoom - direct}};
    FdArray fds;  // closed on every way out but adoption
    size_t got = 0;
    if (android::status_t st =
                receiveOne(counters, fd, iov, firstRoom > direct ? 3 : 2, deadline, &fds, &got);
        st != android::OK) {
        return st;
    }
    if (!firstMessageValid(head, got, fds.size(), kinds, limit, header)) return android::BAD_VALUE;
    const size_t have = got - kFrameHeaderSize;
    const size_t size = bodySize(*header);
    buf = payload->resizeForReceive(size);
    if (!buf && size > 0) return android::NO_MEMORY;
    if (have > direct) std::memcpy(buf + direct, spill.data(), have - direct);
    if (android::status_t st = receiveRest(counters, fd, size, buf, have, deadline);
        st != android::OK) {
        return st;
    }
    if (header->objects == 0) return android::OK;
    // The offsets end the body: read out before the parcel is cut to its own bytes.
    uint8_t offsets[kMaxOffsetBytes];
    std::memcpy(offsets, buf + header->length, size - header->length);
    payload->resizeForReceive(header->length);
    return adoptObjects(payload, offsets, header->objects, &fds);
}

android::status_t receiveFrame(Counters& counters, int fd, uint32_t kinds, size_t capacity,
                               FrameHeader* header, uint8_t* payload, Deadline deadline) {
    uint8_t head[kFrameHeaderSize];
    const size_t firstRoom = std::min(capacity, kFirstPayload);
    iovec iov[2] = {{head, kFrameHeaderSize}, {payload, firstRoom}};
    size_t got = 0;
    if (android::status_t st = receiveOne(counters, fd, iov, 2, deadline, nullptr, &got);
        st != android::OK) {
        return st;
    }
    if (!firstMessageValid(head, got, 0, kinds, capacity, header)) return android::BAD_VALUE;
    return receiveRest(counters, fd, header->length, payload, got - kFrameHeaderSize, deadline);
}

bool FrameBuffer::reserve(size_t size, size_t keep) {
    mRefused = false;
    if (size <= mCapacity) return true;
    // Exactly what is asked for (in whole pages when mapped): a frame grows by a message at a
    // time, and a mapping grows in place, so no step copies what came before. A spare mapping
    // of an account's budget is taken first: its pages are in place already.
    const bool map = size >= kMappedBufferSize;
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t capacity = map ? (size + page - 1) / page * page : size;
    void* spare = map && mAccount && size > mAllowance
                          ? mAccount->budget().takeSpare(capacity, &capacity)
                          : nullptr;
    const size_t charge = capacity > mAllowance ? capacity - mAllowance : 0;
    const size_t more = charge > mCharged ? charge - mCharged : 0;
    if (mAccount && more > 0 && !mAccount->reserve(more)) {
        if (spare && !mAccount->budget().keepSpare(spare, capacity)) ::munmap(spare, capacity);
        mRefused = true;
        return false;
    }
    void* grown = spare;
    if (!grown && map && mMapped) {
        grown = ::mremap(mData, mCapacity, capacity, MREMAP_MAYMOVE);
    } else if (!grown) {
        grown = map ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0)
                    : std::malloc(capacity);
    }
    if (!grown || grown == MAP_FAILED) {
        if (mAccount && more > 0) mAccount->release(more);
        return false;
    }
    const bool inPlace = !spare && map && mMapped;
    if (!inPlace) {
        if (keep > 0) std::memcpy(grown, mData, keep);
        freeStorage();
    }
    mData = static_cast<uint8_t*>(grown);
    mCapacity = capacity;
    mMapped = map;
    mCharged += more;
    return true;
}

void FrameBuffer::freeStorage() {
    if (!mMapped) {
        std::free(mData);
        return;
    }
    // A large one is kept for the next large frame when its budget wants it.
    if (mAccount && mCapacity > mAllowance && mAccount->budget().keepSpare(mData, mCapacity)) {
        return;
    }
    ::munmap(mData, mCapacity);
}

void FrameBuffer::release() {
    freeStorage();
    if (mAccount && mCharged > 0) mAccount->release(mCharged);
    mData = nullptr;
    mCapacity = 0;
    mMapped = false;
    mCharged = 0;
}

FrameReader::Result FrameReader::readFrom(Counters& counters, int fd, uint32_t kinds, size_t limit,
                                          bool wait) {
    const Result result = receiveSome(counters, fd, kinds, limit, wait);
    // A frame that ends here unfinished takes its descriptors with it; one that waits for room
    // under the buffered-bytes bound keeps them.
    if ((result == Result::kMalformed && !mBuffer.refused()) || result == Result::kPeerGone) {
        mFds.closeAll();
    }
    return result;
}

FrameReader::Result FrameReader::receiveSome(Counters& counters, int fd, uint32_t kinds,
                                             size_t limit, bool wait) {
    for (bool first = true;; first = false) {
        size_t want;
        if (mHave == 0) {
            want = kFirstMessageSize;
        } else {
            const size_t left = kFrameHeaderSize + bodySize(mHeader) - mHave;
            if (left == 0) return Result::kComplete;
            want = std::min(left, kMessageSize);
        }
        // Room for one message past what is in; a peer that announces a large frame and sends
        // little of it holds little memory.
        if (!mBuffer.reserve(mHave + want, mHave)) return Result::kMalformed;
        iovec iov{mBuffer.data() + mHave, want};
        bool malformed = false;
        // Only a first message may bring descriptors; they are this reader's from here on.
        const SysResult r = receiveMessage(counters, fd, &iov, 1, wait && first,
                                           mHave == 0 ? &mFds : nullptr, &malformed);
        if (!r.ok() && r.error == EAGAIN) return first ? Result::kNothing : Result::kNeedMore;
        if (!r.ok()) return Result::kPeerGone;
        if (malformed) return Result::kMalformed;
        if (r.value == 0) return Result::kPeerGone;
        const size_t got = static_cast<size_t>(r.value);
        if (mHave == 0) {
            // The length is checked against the limit before any payload memory is taken, and
            // the descriptors against the announcement before they are kept.
            if (!firstMessageValid(mBuffer.data(), got, mFds.size(), kinds, limit, &mHeader)) {
                return Result::kMalformed;
            }
        }
        mHave += got;
    }
}

FrameWriter::Result FrameWriter::send(Counters& counters, int fd, const FrameHeader& header,
                                      const uint8_t* payload, const FrameObjects* objects) {
    FrameHeader wire = header;
    wire.objects = objects ? static_cast<uint32_t>(objects->count) : 0;
    encodeHeader(wire, mHead);
    const Body body = bodyOf(payload, header.length, objects);
    mLength = body.size();
    mSent = 0;
    mHeadSent = false;
    mPending = false;
    const int* fds = wire.objects > 0 ? objects->fds : nullptr;
    const Result result = sendFrom(counters, fd, body.parts, body.sizes, fds, wire.objects);
    if (result != Result::kBlocked) return result;
    // The caller's payload and descriptors are gone once it returns: what is left is kept here.
    const size_t left = mLength - mSent;
    if (!mRest.reserve(left, 0)) return mHeadSent ? Result::kPeerGone : Result::kRefused;
    iovec runs[2];
    uint8_t* at = mRest.data();
    for (size_t i = 0, n = body.gather(mSent, left, runs); i < n; ++i) {
        std::memcpy(at, runs[i].iov_base, runs[i].iov_len);
        at += runs[i].iov_len;
    }
    if (!mHeadSent) {
        for (uint32_t i = 0; i < wire.objects; ++i) {
            const SysResult dup =
                    sysCall("fcntl", [&] { return ::fcntl(objects->fds[i], F_DUPFD_CLOEXEC, 0); });
            if (!dup.ok()) {
                mHeld.closeAll();
                return Result::kRefused;
            }
            mHeld.add(static_cast<int>(dup.value));
        }
    }
    mLength = left;
    mSent = 0;
    mPending = true;
    return result;
}

FrameWriter::Result FrameWriter::resume(Counters& counters, int fd) {
    if (!mPending) return Result::kDone;
    const uint8_t* const parts[2] = {mRest.data(), nullptr};
    const size_t sizes[2] = {mLength, 0};
    const Result result = sendFrom(counters, fd, parts, sizes, mHeld.data(), mHeld.size());
    // What was kept for a client that reads slowly goes once the reply is out.
    if (result != Result::kBlocked) releaseBuffer();
    return result;
}

FrameWriter::Result FrameWriter::sendFrom(Counters& counters, int fd, const uint8_t* const parts[2],
                                          const size_t sizes[2], const int* fds, size_t fdCount) {
    const Body body{{parts[0], parts[1]}, {sizes[0], sizes[1]}};
    while (!mHeadSent || mSent < mLength) {
        iovec iov[3];
        size_t count = 0;
        size_t chunk;
        const bool first = !mHeadSent;
        if (first) {
            chunk = firstPayload(mLength);
            iov[count++] = {mHead, kFrameHeaderSize};
        } else {
            chunk = std::min(mLength - mSent, kMessageSize);
        }
        count += body.gather(mSent, chunk, iov + count);
        const SysResult r = sendSome(counters, fd, iov, count, /*block=*/false,
                                     first ? fds : nullptr, first ? fdCount : 0);
        if (!r.ok()) {
            if (r.error == EAGAIN) return Result::kBlocked;
            return first && !peerGone(r.error) ? Result::kRefused : Result::kPeerGone;
        }
        mHeadSent = true;
        mSent += chunk;
    }
    return Result::kDone;
}

}  // namespace binderhost
