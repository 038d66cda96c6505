// Encoding, decoding, sending and receiving of transport frames; the layout is in Frame.h.
#include "Frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "CopyBytes.h"
#include "Settings.h"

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

// Body bytes that a sender puts in the first message of a frame whose body is `size` bytes:
// all of a body that fits, none of a longer one (Frame.h).
size_t firstPayloadSent(size_t size) {
    return size <= kFirstPayload ? size : 0;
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
    // Copies body bytes [from, from + length) to `to`.
    void copyTo(size_t from, size_t length, uint8_t* to) const {
        iovec runs[2];
        for (size_t i = 0, n = gather(from, length, runs); i < n; ++i) {
            copyBytes(to, runs[i].iov_base, runs[i].iov_len);
            to += runs[i].iov_len;
        }
    }
};

Body bodyOf(const uint8_t* payload, size_t length, const FrameObjects* objects) {
    const size_t offsets = objects ? objects->count * kObjectOffsetSize : 0;
    return Body{{payload, objects ? objects->offsets : nullptr}, {length, offsets}};
}

// What of a frame's body goes through the socket: all of it, or, in a region, nothing.
Body socketPart(const FrameHeader& wire, const Body& body) {
    return wire.carrier == Carrier::kMessages ? body : Body{{nullptr, nullptr}, {0, 0}};
}

// Puts the body into `region` and marks `wire` so, when `policy` lets the frame travel there:
// a two-way transaction or a reply whose body is at least the threshold, for which a region can
// be had, and whose descriptors leave room for the region's own when it is new. Otherwise the
// frame goes by the socket, as `wire` already says.
void placeBody(const RegionPolicy* policy, OutRegion* region, BufferAccount* account,
               FrameHeader* wire, const Body& body) {
    if (!policy || !region || !policy->regions) return;
    const bool oneway = wire->kind == FrameKind::kTransaction &&
                        (wire->flags & android::IBinder::FLAG_ONEWAY) != 0;
    if (oneway || body.size() == 0 || body.size() < policy->threshold) return;
    if (!policy->regions->fit(region, body.size(), policy->bound, account)) return;
    const bool fresh = region->pendingFd() >= 0;
    if (fresh && wire->objects >= kMaxMessageFds) return;
    body.copyTo(0, body.size(), region->data());
    wire->carrier = fresh ? Carrier::kNewRegion : Carrier::kRegion;
    wire->where = 0;
}

// The descriptors of a frame's first message into `out`: its objects', then its region's when it
// brings a new one. Returns how many.
size_t firstMessageFds(const FrameHeader& wire, const FrameObjects* objects,
                       const OutRegion* region, int out[kMaxMessageFds]) {
    size_t count = 0;
    for (; count < wire.objects; ++count)
        out[count] = objects->fds[count];
    if (wire.carrier == Carrier::kNewRegion) out[count++] = region->pendingFd();
    return count;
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
// that came with it: a frame in a region is its header alone, with its objects' descriptors and
// the region's when it brings one.
bool firstMessageValid(const uint8_t* head, size_t got, size_t fds, const FrameRules& rules,
                       FrameHeader* header) {
    if (got < kFrameHeaderSize || decodeHeader(head, rules, header) != FrameError::kNone) {
        return false;
    }
    switch (header->carrier) {
        case Carrier::kMessages:
            return got - kFrameHeaderSize <= std::min(bodySize(*header), kFirstPayload) &&
                   fds == header->objects;
        case Carrier::kRegion:
            return got == kFrameHeaderSize && fds == header->objects;
        case Carrier::kNewRegion:
            return got == kFrameHeaderSize && fds == size_t{header->objects} + 1;
    }
    return false;
}

// Takes the region that a kNewRegion frame brought (the last of its descriptors) into `region`.
RegionCheck takeNewRegion(FdArray* fds, size_t limit, InRegion* region, BufferAccount* account,
                          bool* kept) {
    return region->adopt(UniqueFd(fds->takeLast()), regionBound(limit), account, kept);
}

// Hands `parcel`, which holds a received frame's body, the frame's descriptors (their offsets
// end the body), and cuts the body to the parcel's own bytes.
android::status_t adoptTrailingObjects(android::Parcel* parcel, const FrameHeader& header,
                                       FdArray* fds) {
    if (header.objects == 0) return android::OK;
    // Read out before the parcel is cut to its own bytes.
    uint8_t offsets[kMaxOffsetBytes];
    std::memcpy(offsets, parcel->data() + header.length,
                size_t{header.objects} * kObjectOffsetSize);
    parcel->resizeForReceive(header.length);
    return adoptObjects(parcel, offsets, header.objects, fds);
}

// A frame whose body lies in the peer's `region` (checked here): the body is copied into
// `parcel`, which from then on reads its own copy that the sender can no longer change, and the
// parcel is handed the frame's descriptors.
android::status_t receiveFromRegion(const InRegion& region, const FrameHeader& header,
                                    android::Parcel* parcel, FdArray* fds) {
    const size_t size = bodySize(header);
    if (!region.contains(header.where, size)) {
        fds->closeAll();
        return android::BAD_VALUE;
    }
    // Nothing in the parcel is kept: growing it copies nothing over.
    parcel->resizeForReceive(0);
    uint8_t* buf = parcel->resizeForReceive(size);
    if (!buf && size > 0) {
        fds->closeAll();
        return android::NO_MEMORY;
    }
    region.copyOut(header.where, size, buf);
    return adoptTrailingObjects(parcel, header, fds);
}

}  // namespace

size_t regionBound(size_t limit) {
    return roundToPages(limit + kMaxOffsetBytes);
}

void encodeHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
    putWord(out + 0, kFrameMagic);
    putWord(out + 4, static_cast<uint32_t>(header.kind));
    putWord(out + 8, header.code);
    putWord(out + 12, header.flags);
    putWord(out + 16, header.length);
    putWord(out + kObjectsAt, header.objects);
    putWord(out + kCarrierAt, static_cast<uint32_t>(header.carrier));
    putWord(out + kWhereAt, header.where);
    putWord(out + kFlowAt, static_cast<uint32_t>(header.flow));
    putWord(out + kFlowAt + 4, static_cast<uint32_t>(header.flow >> 32));
}

FrameError decodeHeader(const uint8_t in[kFrameHeaderSize], const FrameRules& rules,
                        FrameHeader* out) {
    if (getWord(in + 0) != kFrameMagic) return FrameError::kBadMagic;
    const uint32_t kind = getWord(in + 4);
    if (kind >= 32 || (rules.kinds & (1u << kind)) == 0) return FrameError::kUnexpectedKind;
    const uint32_t length = getWord(in + 16);
    if (length > rules.limit) return FrameError::kTooLarge;
    const bool transaction = kind == static_cast<uint32_t>(FrameKind::kTransaction);
    const bool carriesParcel = transaction || kind == static_cast<uint32_t>(FrameKind::kReply);
    const uint32_t flags = getWord(in + 12);
    const uint32_t carrier = getWord(in + kCarrierAt);
    // A region's descriptor goes with the objects' in one message.
    const size_t maxObjects = carrier == static_cast<uint32_t>(Carrier::kNewRegion)
                                      ? kMaxMessageFds - 1
                                      : kMaxFrameObjects;
    const uint32_t objects = getWord(in + kObjectsAt);
    if (objects != 0 && (!carriesParcel || objects > maxObjects ||
                         size_t{objects} * android::Parcel::kFileDescriptorObjectSize > length)) {
        return FrameError::kBadObjects;
    }
    if (carrier > static_cast<uint32_t>(Carrier::kNewRegion)) return FrameError::kUnknownCarrier;
    const uint32_t where = getWord(in + kWhereAt);
    if (carrier != static_cast<uint32_t>(Carrier::kMessages)) {
        const bool oneway = transaction && (flags & android::IBinder::FLAG_ONEWAY) != 0;
        if (!rules.regions || !carriesParcel || oneway) return FrameError::kUnexpectedRegion;
    } else if (where != 0) {
        return FrameError::kReservedNotZero;
    }
    const uint64_t flow = getWord(in + kFlowAt) | static_cast<uint64_t>(getWord(in + kFlowAt + 4))
                                                          << 32;
    if (flow != 0 && !transaction) return FrameError::kReservedNotZero;
    out->kind = static_cast<FrameKind>(kind);
    out->code = getWord(in + 8);
    out->flags = flags;
    out->length = length;
    out->objects = objects;
    out->flow = flow;
    out->carrier = static_cast<Carrier>(carrier);
    out->where = where;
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
                            bool* nothingSent, const RegionPolicy* policy, OutRegion* region) {
    FrameHeader wire = header;
    wire.objects = objects ? static_cast<uint32_t>(objects->count) : 0;
    const Body whole = bodyOf(payload, header.length, objects);
    placeBody(policy, region, nullptr, &wire, whole);
    uint8_t head[kFrameHeaderSize];
    encodeHeader(wire, head);
    const Body body = socketPart(wire, whole);
    const size_t size = body.size();
    int fds[kMaxMessageFds];
    const size_t fdCount = firstMessageFds(wire, objects, region, fds);
    const bool block = deadline == Deadline::max();
    if (nothingSent) *nothingSent = true;
    size_t sent = 0;
    bool headSent = false;
    while (!headSent || sent < size) {
        iovec iov[3];
        size_t count = 0;
        size_t chunk;
        if (!headSent) {
            chunk = firstPayloadSent(size);
            iov[count++] = {head, kFrameHeaderSize};
        } else {
            chunk = std::min(size - sent, kMessageSize);
        }
        count += body.gather(sent, chunk, iov + count);
        const SysResult r = sendSome(counters, fd, iov, count, block, headSent ? nullptr : fds,
                                     headSent ? 0 : fdCount);
        if (r.ok()) {
            if (!headSent && wire.carrier != Carrier::kMessages) {
                bump(counters.framesInSharedMemory);
                if (wire.carrier == Carrier::kNewRegion) region->sent();
            }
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
                               FrameHeader* header, android::Parcel* payload, Deadline deadline,
                               InRegion* region) {
    const FrameRules rules{kinds, limit, region != nullptr};
    // The first message goes straight into the parcel: a frame it holds whole is then in place,
    // and a longer one's body follows in later messages, which go there too.
    const size_t firstRoom = std::min(limit + kMaxOffsetBytes, kFirstPayload);
    uint8_t* buf = payload->resizeForReceive(firstRoom);
    if (!buf && firstRoom > 0) return android::NO_MEMORY;
    uint8_t head[kFrameHeaderSize];
    iovec iov[2] = {{head, kFrameHeaderSize}, {buf, firstRoom}};
    FdArray fds;  // closed on every way out but adoption
    size_t got = 0;
    if (android::status_t st = receiveOne(counters, fd, iov, 2, deadline, &fds, &got);
        st != android::OK) {
        return st;
    }
    if (!firstMessageValid(head, got, fds.size(), rules, header)) return android::BAD_VALUE;
    if (header->carrier != Carrier::kMessages) {
        if (header->carrier == Carrier::kNewRegion) {
            const RegionCheck check = takeNewRegion(&fds, limit, region, nullptr, nullptr);
            if (check != RegionCheck::kOk) {
                return check == RegionCheck::kCannotMap ? android::NO_MEMORY : android::BAD_VALUE;
            }
        } else if (!region->held()) {
            return android::BAD_VALUE;
        }
        return receiveFromRegion(*region, *header, payload, &fds);
    }
    const size_t have = got - kFrameHeaderSize;
    const size_t size = bodySize(*header);
    // Nothing to keep when the first message was the header alone: growing copies nothing.
    if (have == 0) payload->resizeForReceive(0);
    buf = payload->resizeForReceive(size);
    if (!buf && size > 0) return android::NO_MEMORY;
    if (android::status_t st = receiveRest(counters, fd, size, buf, have, deadline);
        st != android::OK) {
        return st;
    }
    return adoptTrailingObjects(payload, *header, &fds);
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
    if (!firstMessageValid(head, got, 0, FrameRules{kinds, capacity, false}, header)) {
        return android::BAD_VALUE;
    }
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
            // A frame in the peer's region is its first message alone.
            const size_t total = mHeader.carrier == Carrier::kMessages
                                         ? kFrameHeaderSize + bodySize(mHeader)
                                         : kFrameHeaderSize;
            const size_t left = total - mHave;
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
            if (!firstMessageValid(mBuffer.data(), got, mFds.size(), FrameRules{kinds, limit, true},
                                   &mHeader) ||
                (mHeader.carrier != Carrier::kMessages && !takeRegion(limit))) {
                return Result::kMalformed;
            }
        }
        mHave += got;
    }
}

bool FrameReader::takeRegion(size_t limit) {
    mKeepRegion = true;
    if (mHeader.carrier == Carrier::kNewRegion) {
        if (takeNewRegion(&mFds, limit, &mRegion, mAccount, &mKeepRegion) != RegionCheck::kOk) {
            return false;
        }
    } else if (!mRegion.held()) {
        // None sent, or let go and the peer told so.
        return false;
    }
    return mRegion.contains(mHeader.where, bodySize(mHeader));
}

android::status_t FrameReader::deliver(android::Parcel* parcel) {
    if (mHeader.carrier != Carrier::kMessages) {
        const android::status_t st = receiveFromRegion(mRegion, mHeader, parcel, &mFds);
        if (!mKeepRegion) {
            mRegion.reset();
            mReleased = true;
        }
        return st;
    }
    const uint8_t* payload = mBuffer.data() + kFrameHeaderSize;
    android::status_t st = parcel->setDataReference(payload, mHeader.length);
    if (st == android::OK) {
        st = adoptObjects(parcel, payload + mHeader.length, mHeader.objects, &mFds);
    }
    if (st != android::OK) parcel->setDataReference(nullptr, 0);
    return st;
}

FrameWriter::Result FrameWriter::send(Counters& counters, int fd, const FrameHeader& header,
                                      const uint8_t* payload, const FrameObjects* objects,
                                      const RegionPolicy* policy) {
    FrameHeader wire = header;
    wire.objects = objects ? static_cast<uint32_t>(objects->count) : 0;
    const Body whole = bodyOf(payload, header.length, objects);
    placeBody(policy, &mRegion, mAccount, &wire, whole);
    encodeHeader(wire, mHead);
    const Body body = socketPart(wire, whole);
    mLength = body.size();
    mSent = 0;
    mHeadSent = false;
    mPending = false;
    mCarrier = wire.carrier;
    int fds[kMaxMessageFds];
    const size_t fdCount = firstMessageFds(wire, objects, &mRegion, fds);
    const Result result = sendFrom(counters, fd, body.parts, body.sizes, fds, fdCount);
    if (result != Result::kBlocked) return result;
    // The caller's payload and descriptors are gone once it returns: what is left is kept here.
    const size_t left = mLength - mSent;
    if (!mRest.reserve(left, 0)) return mHeadSent ? Result::kPeerGone : Result::kRefused;
    body.copyTo(mSent, left, mRest.data());
    if (!mHeadSent) {
        for (size_t i = 0; i < fdCount; ++i) {
            const SysResult dup =
                    sysCall("fcntl", [&] { return ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0); });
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
            chunk = firstPayloadSent(mLength);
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
        if (first && mCarrier != Carrier::kMessages) {
            bump(counters.framesInSharedMemory);
            if (mCarrier == Carrier::kNewRegion) mRegion.sent();
        }
        mHeadSent = true;
        mSent += chunk;
    }
    return Result::kDone;
}

}  // namespace binderhost
