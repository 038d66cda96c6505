// Parcel: the byte container of a binder transaction, with its typed reads and writes.
//
// Encoding, all little-endian, every item starting at a 4-byte boundary and padded with zero
// bytes to the next one:
//   int32 / uint32   4 bytes           int64 / uint64  8 bytes
//   bool             int32 1 or 0 (any non-zero word reads as true)
//   String16         int32 N (units), N UTF-16 units, one zero unit; null: int32 -1 alone
//   std::string      (writeUtf8AsUtf16) converted to UTF-16, then as String16
//   vector<int32_t>  int32 count, count int32 words; null: int32 -1
//   vector<uint8_t>  int32 count, count raw bytes (padded); null: int32 -1
//   vector<String16> int32 count, count String16 items
//   parcelable       int32 1, then the body its writeToParcel writes; null: int32 0
// Interface token: int32 strict-mode policy | 0x80000000, int32 work-source uid (-1),
// int32 header 'VNDR' (0x564E4452), then the descriptor as String16.
//
// Reads never trust the data: every read is bounds-checked at the cursor, and no count or length
// read from the data makes a read allocate more than the bytes that are actually left. A failing
// read returns NOT_ENOUGH_DATA, BAD_VALUE or UNEXPECTED_NULL and crashes nothing.
//
// The cursor (dataPosition) is shared by reads and writes. Writing before the end overwrites in
// place; writing past the end extends the data, zero-filling any gap. A Parcel is used by one
// thread at a time.
//
// Storage: up to kInlineCapacity bytes live inside the Parcel object itself, so a small call's
// request and reply never touch the heap; past that the data moves to a heap block that at least
// doubles each time it grows. Emptying or resizing a parcel never gives capacity back (only
// freeData does), so a parcel that is reused stops allocating. A large heap block given back is
// kept by the thread for its next large parcel (on a host: <binder/HostParcelCache.h>), so that
// parcels made per call do not fault in fresh pages every call. A parcel can also read someone
// else's bytes in place (setDataReference) and copies them only when it is first changed.
//
// File descriptors: a descriptor travels as a 24-byte object in the data, at a 4-aligned
// position:
//   uint32 type 'f','d','*',0x85 (kFileDescriptorObjectType), uint32 flags (0),
//   int32 descriptor number, 4 zero bytes, uint64 cookie (1: the writer's parcel owns it, else 0)
// and the parcel keeps, beside its bytes, a table of its objects (offset, descriptor, owned), in
// order of offset. Only the table makes a descriptor: a read at a position that is not in it
// fails (BAD_TYPE), whatever the bytes there say, and bytes copied in (setData, write) never
// bring a descriptor with them. The table follows the data:
//   - bytes of an object overwritten, or cut off by setDataSize: that object is dropped;
//   - the data replaced (setData, setDataReference, resizeForReceive) or freed (freeData), and
//     the parcel destroyed: every object is dropped;
//   - adoptFileDescriptors: the table becomes the adopted objects.
// A dropped object's descriptor is closed when the parcel owns it, and only then; an owned
// descriptor is closed exactly once. A parcel with descriptors takes the out-of-line path for
// every write (which checks for objects it overwrites); parcels without any keep the fast one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcelable.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class IBinder;

class Parcel {
  public:
    // The bytes a Parcel holds without a heap allocation: a small call's request (interface
    // token, 120 bytes, plus a few scalar arguments or an empty MsgPayload) and its reply fit.
    static constexpr size_t kInlineCapacity = 256;
    // Positions and sizes travel as int32 values, so no parcel may grow past that range.
    static constexpr size_t kMaxDataSize = INT32_MAX;
    // Every item starts 4-byte aligned: its size rounded up to the next multiple of 4.
    static constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }
    // Descriptors one parcel may hold: the most that one socket message can carry (the kernel's
    // SCM_MAX_FD), so that a transport passes a parcel's descriptors in a single message.
    static constexpr size_t kMaxFileDescriptors = 253;
    // A descriptor object in the data: its size, and the type word it starts with.
    static constexpr size_t kFileDescriptorObjectSize = 24;
    static constexpr uint32_t kFileDescriptorObjectType = B_PACK_CHARS('f', 'd', '*', 0x85);

    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // ---- The raw bytes (for transports, tests and fuzzers) ----
    const uint8_t* data() const { return mData; }
    size_t dataSize() const { return mDataSize; }
    // Bytes between the cursor and the end of the data (0 when the cursor is past the end).
    size_t dataAvail() const { return mDataPos < mDataSize ? mDataSize - mDataPos : 0; }
    size_t dataPosition() const { return mDataPos; }
    // Bytes the parcel can hold before its storage must grow; for referenced data, its size.
    size_t dataCapacity() const { return mReferenced ? mDataSize : mOwnedCapacity; }
    // Moves the cursor anywhere up to INT32_MAX, also past the end; reads there fail.
    void setDataPosition(size_t pos) const { mDataPos = pos < kMaxDataSize ? pos : kMaxDataSize; }
    // Truncates or zero-extends the data, keeping the capacity; the cursor is clamped to the new
    // size.
    status_t setDataSize(size_t size) {
        if (mReferenced || size > mDataSize || hasFileDescriptors()) return setDataSizeSlow(size);
        mDataSize = size;  // truncating own data: nothing moves
        if (mDataPos > size) mDataPos = size;
        return OK;
    }
    // Makes room for `size` bytes; never shrinks.
    status_t setDataCapacity(size_t size);
    // Replaces the contents with a copy of `len` bytes (which may be a slice of this parcel's
    // own data) and moves the cursor to 0.
    status_t setData(const uint8_t* buffer, size_t len);
    // Empties the parcel and releases its heap storage, if any.
    void freeData();

    // ---- Receiving (for transports) ----
    // Resizes the data to `size` bytes without zeroing the new ones, keeping the first
    // min(old size, size) bytes and the capacity, and moves the cursor to 0. Returns where the
    // data starts: the caller fills in every new byte before the parcel is read or sent. Null,
    // and the parcel unchanged, when memory runs out or `size` is past the parcel limit.
    uint8_t* resizeForReceive(size_t size);
    // Makes the parcel's data the `size` bytes at `data`, which it reads in place and does not
    // own, and moves the cursor to 0. They must stay valid and unchanged until the parcel is
    // destroyed or its data is replaced (setData, setDataReference, resizeForReceive, freeData);
    // the first write or resize copies them into storage of the parcel's own first, and the
    // parcel never frees them. The parcel keeps its own storage meanwhile, for reuse. Bytes that
    // are not 4-byte aligned in memory are copied at once instead, so that every item read in
    // place is aligned.
    status_t setDataReference(const uint8_t* data, size_t size);

    // ---- File descriptors: for transports ----
    // A transport carries a parcel's descriptors beside its bytes, which it sends unchanged:
    //   sending: for i < fileDescriptorCount(), fileDescriptorObject(i) gives the i-th object in
    //     order of offset; the offsets go in the frame, the descriptors in the same order as
    //     SCM_RIGHTS (at most kMaxFileDescriptors, so one message holds them). They stay the
    //     parcel's: the kernel gives the receiver copies.
    //   receiving: the bytes go into the parcel first (setData, resizeForReceive or
    //     setDataReference), then adoptFileDescriptors with the frame's offsets and the received
    //     descriptors (received close-on-exec). From the moment they arrive, every received
    //     descriptor has one owner: the transport until it calls adoptFileDescriptors (which it
    //     calls, or it closes them itself), the parcel after, whatever adopt returns.
    struct FileDescriptorObject {
        uint32_t offset;  // where the object starts in the data
        int fd;
    };
    bool hasFileDescriptors() const { return mObjects && mObjects->count != 0; }
    size_t fileDescriptorCount() const { return mObjects ? mObjects->count : 0; }
    // The index-th object, 0 <= index < fileDescriptorCount().
    FileDescriptorObject fileDescriptorObject(size_t index) const;
    // Receiving: once the data is in place (setData, resizeForReceive or setDataReference, which
    // drop any earlier objects), hands the parcel the `count` received descriptors `fds`, the
    // i-th for the object at offsets[i]. The offsets must lie in the data, be 4-aligned,
    // ascending and not overlapping, each at a descriptor object's type word; the descriptors
    // must be distinct and not negative; at most kMaxFileDescriptors. The parcel always takes
    // ownership: on success it owns each one and closes it with the parcel; on any failure it
    // closes every descriptor it was handed, is left with no objects, and returns BAD_VALUE
    // (NO_MEMORY when the table of objects cannot be allocated).
    // The bytes are never rewritten: the number in each object stays the sender's, and
    // readFileDescriptor answers from the table. Objects the parcel had before are dropped.
    status_t adoptFileDescriptors(const uint32_t* offsets, const int* fds, size_t count);

    // ---- Transaction framing ----
    // Records the binder this parcel is a request for (the transport may use it). The parcel
    // keeps a plain pointer, not a reference: the caller keeps `binder` alive while the parcel is
    // in use, as a proxy does for its own request parcels.
    void markForBinder(const sp<IBinder>& binder);
    const IBinder* markedBinder() const { return mMarkedBinder; }

    status_t writeInterfaceToken(const String16& interface);
    status_t writeInterfaceToken(const char16_t* str, size_t len);
    // Reads an interface token; true only when its header is ours and its descriptor equals
    // `binder`'s. Consumes the token as far as it could be read.
    bool checkInterface(IBinder* binder) const;
    // Reads an interface token; true only when it names `interface`.
    bool enforceInterface(const String16& interface) const;
    // OK when nothing is left after the cursor, else EX_BAD_PARCELABLE naming the unread size.
    binder::Status enforceNoDataAvail() const;
    // Writes the OK status header (int32 0).
    status_t writeNoException();

    // ---- Writes ----
    status_t write(const void* data, size_t len);  // raw bytes, zero-padded to 4
    status_t writeInt32(int32_t value);
    status_t writeUint32(uint32_t value);
    status_t writeInt64(int64_t value);
    status_t writeUint64(uint64_t value);
    status_t writeBool(bool value);
    status_t writeString16(const String16& str);
    status_t writeString16(const std::optional<String16>& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeUtf8AsUtf16(const std::string& str);  // BAD_VALUE for ill-formed UTF-8
    status_t writeUtf8AsUtf16(const std::optional<std::string>& str);
    status_t writeInt32Vector(const std::vector<int32_t>& val);
    status_t writeInt32Vector(const std::optional<std::vector<int32_t>>& val);
    status_t writeByteVector(const std::vector<uint8_t>& val);
    status_t writeByteVector(const std::optional<std::vector<uint8_t>>& val);
    status_t writeString16Vector(const std::vector<String16>& val);
    status_t writeParcelable(const Parcelable& parcelable);
    status_t writeNullableParcelable(const Parcelable* parcelable);
    // Writes a descriptor object for `fd` at the cursor, which must be 4-aligned. Without
    // `takeOwnership` the caller keeps `fd` open until the parcel is done with it (sent, or
    // destroyed); with it the parcel owns `fd` from this call on, whatever the call returns, and
    // closes it on failure. BAD_VALUE for a descriptor that is not open or an unaligned cursor;
    // FDS_NOT_ALLOWED when the parcel already holds kMaxFileDescriptors (the status a parcel
    // gives when it cannot take a descriptor; the data and the table are then unchanged).
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    // Writes a duplicate of `fd` (F_DUPFD_CLOEXEC), owned by the parcel; the caller keeps `fd`.
    // BAD_VALUE for a descriptor that is not open, -errno when it cannot be duplicated, or as
    // writeFileDescriptor.
    status_t writeDupFileDescriptor(int fd);

    // ---- Reads ----
    status_t read(void* out, size_t len) const;  // raw bytes, then skips the padding
    status_t readInt32(int32_t* out) const;
    status_t readUint32(uint32_t* out) const;
    status_t readInt64(int64_t* out) const;
    status_t readUint64(uint64_t* out) const;
    status_t readBool(bool* out) const;
    // Value-returning forms: 0 / false when the data ends.
    int32_t readInt32() const;
    uint32_t readUint32() const;
    int64_t readInt64() const;
    bool readBool() const;
    // Non-nullable: a null string is UNEXPECTED_NULL. On failure `out` is left empty.
    status_t readString16(String16* out) const;
    // Nullable: a null string reads as nullopt.
    status_t readString16(std::optional<String16>* out) const;
    // Converts to UTF-8; BAD_VALUE for a lone surrogate. On failure `out` is unchanged.
    status_t readUtf8FromUtf16(std::string* out) const;
    status_t readUtf8FromUtf16(std::optional<std::string>* out) const;
    // Vectors: on failure `out` is unchanged.
    status_t readInt32Vector(std::vector<int32_t>* out) const;
    status_t readInt32Vector(std::optional<std::vector<int32_t>>* out) const;
    status_t readByteVector(std::vector<uint8_t>* out) const;
    status_t readByteVector(std::optional<std::vector<uint8_t>>* out) const;
    status_t readString16Vector(std::vector<String16>* out) const;
    // A null parcelable (int32 0) is UNEXPECTED_NULL; anything else goes to readFromParcel.
    status_t readParcelable(Parcelable* parcelable) const;
    // The descriptor of the object at the cursor, still owned by the parcel and closed with it (a
    // caller that keeps it dups it), and moves the cursor past the object. BAD_TYPE, and the
    // cursor unchanged, when no object of the table starts at the cursor.
    int readFileDescriptor() const;

    // ---- Fault injection, for tests ----
    // From now on, a write that would make the data larger than `limit` bytes writes nothing and
    // returns `error`. Overwrites within the size and setData are not limited.
    void setWriteLimit(size_t limit, status_t error = NO_MEMORY);
    void clearWriteLimit();

    // While one is alive, every Parcel constructed on this thread starts with its write limit, so
    // that code which builds its own parcels (a proxy call, a transport) can be failed for real.
    class ScopedWriteLimit {
      public:
        explicit ScopedWriteLimit(size_t limit, status_t error = NO_MEMORY);
        ~ScopedWriteLimit();
        ScopedWriteLimit(const ScopedWriteLimit&) = delete;
        ScopedWriteLimit& operator=(const ScopedWriteLimit&) = delete;

      private:
        const ScopedWriteLimit* mPrevious;
        size_t mLimit;
        status_t mError;
        friend class Parcel;
    };

  private:
    // The one bounds check of every read: a pointer to `len` bytes at the cursor, or null.
    // Advances the cursor by `len` rounded up to 4.
    const uint8_t* readInPlace(size_t len) const;
    // The one write primitive: room for `len` bytes (padded to 4, padding zeroed) at the cursor.
    // Inline for an append that fits (the common case); everything else goes out of line.
    uint8_t* writeInPlace(size_t len, status_t* err);
    uint8_t* writeInPlaceSlow(size_t len, status_t* err);
    // Zeroes the padding of a `len`-byte item at `item` by clearing its last word, before the
    // item's bytes are written over the rest: one constant-size store.
    static void zeroLastWord(uint8_t* item, size_t len) {
        if (pad4(len) != len) {
            const uint32_t zero = 0;
            std::memcpy(item + pad4(len) - 4, &zero, 4);
        }
    }
    // Recomputes mFastWriteEnd after the storage, the reference or the write limit changed.
    void updateFastWriteEnd();
    status_t setDataSizeSlow(size_t size);
    template <typename T>
    status_t writeAligned(T value);
    template <typename T>
    status_t readAligned(T* out) const;
    // Makes the data the parcel's own storage with room for `capacity` bytes, keeping the first
    // `keep` bytes of the current data (copied out of referenced data or a heap block that has
    // to grow). Everything is unchanged when it fails.
    status_t makeWritable(size_t capacity, size_t keep);
    status_t growTo(size_t size) { return makeWritable(size, mDataSize); }
    // Gives back a heap block, if the parcel has one.
    void releaseOwned();
    // Whether `p` points into this parcel's own storage, which a growing write may move.
    bool holds(const void* p) const;
    // Reads a String16 item in place: *units points at its `*count` units, which the zero unit
    // follows; *units is null for a null string (int32 -1).
    status_t readString16InPlace(const char16_t** units, size_t* count) const;
    // Reads a vector's count and checks that `minItemSize`-byte items of that count fit.
    status_t readVectorCount(size_t minItemSize, size_t* count) const;
    // Vectors of plain little-endian elements (int32, bytes): the count, then the elements'
    // bytes copied in bulk.
    template <typename T>
    status_t writeArray(const std::vector<T>& val);
    template <typename T>
    status_t readArray(std::vector<T>* out) const;
    // An entry of the descriptor table.
    struct Object {
        uint32_t offset;  // where its bytes start in the data
        int fd;
        bool owned;  // closed by the parcel when dropped
    };
    // Drops objects [first, last) of the table, closing the owned descriptors.
    void dropObjects(size_t first, size_t last);
    // Drops every object: inline, as every parcel's destruction and replacement does it.
    void dropAllObjects() {
        if (hasFileDescriptors()) dropObjects(0, mObjects->count);
    }
    // The objects whose bytes meet [begin, end): table entries [*first, *last).
    void objectsMeeting(size_t begin, size_t end, size_t* first, size_t* last) const;
    // Drops every object whose bytes meet [begin, end).
    void dropObjectsOverlapping(size_t begin, size_t end);
    // The object starting at `offset`, or null.
    const Object* objectAt(size_t offset) const;
    // Allocates the table if the parcel has none; false when memory runs out.
    bool makeObjectTable();
    // Drops every object and frees the table.
    void releaseObjectTable();
    // The destructor's work when there is any: the table, then the heap block. Out of line, so
    // that destroying a parcel that has neither costs two tests.
    __attribute__((noinline)) void releaseStorage();
    // Writes String16 items at the cursor from `next` on for as long as they fit the storage as
    // it is, and returns the first one not written.
    const String16* writeString16sInPlace(const String16* next, const String16* end);
    // Elements of a String16 vector whose offsets a read notes on its stack (1 KiB).
    static constexpr size_t kNotedOffsets = 256;

    // Where the data is: mOwned, or someone else's bytes while mReferenced.
    const uint8_t* mData;
    size_t mDataSize = 0;
    mutable size_t mDataPos = 0;
    // The parcel's own storage: mInline, or a heap block of mOwnedCapacity bytes.
    uint8_t* mOwned;
    size_t mOwnedCapacity = kInlineCapacity;
    bool mReferenced = false;
    size_t mWriteLimit;
    status_t mWriteLimitError;
    // An append that ends at or before this needs no growth, no copy and no limit check: the
    // smaller of the capacity and the write limit for own storage, 0 for referenced data.
    size_t mFastWriteEnd = 0;
    const IBinder* mMarkedBinder = nullptr;
    // The descriptor objects in the data, in order of offset, none overlapping. Allocated with
    // the parcel's first descriptor, so that a parcel without any pays one pointer test for them,
    // with room for the limit, so that adding one never allocates; kept until freeData.
    struct ObjectTable {
        size_t count = 0;
        Object entries[kMaxFileDescriptors];
    };
    std::unique_ptr<ObjectTable> mObjects;
    alignas(8) uint8_t mInline[kInlineCapacity];
};

// ---- Inline fast paths: the bounds checks and the scalar items ----

inline const uint8_t* Parcel::readInPlace(size_t len) const {
    if (len > mDataSize || mDataPos > mDataSize || pad4(len) > mDataSize - mDataPos) {
        return nullptr;
    }
    const uint8_t* item = mData + mDataPos;
    mDataPos += pad4(len);
    return item;
}

inline uint8_t* Parcel::writeInPlace(size_t len, status_t* err) {
    // mDataPos never exceeds INT32_MAX, so for a len within range the sum cannot wrap.
    if (len <= mFastWriteEnd && mDataPos <= mDataSize && mDataPos + pad4(len) <= mFastWriteEnd) {
        uint8_t* item = mOwned + mDataPos;
        const size_t padded = pad4(len);
        zeroLastWord(item, len);
        mDataPos += padded;
        if (mDataPos > mDataSize) mDataSize = mDataPos;
        return item;
    }
    return writeInPlaceSlow(len, err);
}

template <typename T>
inline status_t Parcel::writeAligned(T value) {
    status_t err = OK;
    uint8_t* item = writeInPlace(sizeof(T), &err);
    if (!item) return err;
    std::memcpy(item, &value, sizeof(T));
    return OK;
}

template <typename T>
inline status_t Parcel::readAligned(T* out) const {
    const uint8_t* item = readInPlace(sizeof(T));
    if (!item) return NOT_ENOUGH_DATA;
    std::memcpy(out, item, sizeof(T));
    return OK;
}

inline status_t Parcel::writeInt32(int32_t value) {
    return writeAligned(value);
}
inline status_t Parcel::writeUint32(uint32_t value) {
    return writeAligned(value);
}
inline status_t Parcel::writeInt64(int64_t value) {
    return writeAligned(value);
}
inline status_t Parcel::writeUint64(uint64_t value) {
    return writeAligned(value);
}
inline status_t Parcel::writeBool(bool value) {
    return writeInt32(value ? 1 : 0);
}

inline status_t Parcel::readInt32(int32_t* out) const {
    return readAligned(out);
}
inline status_t Parcel::readUint32(uint32_t* out) const {
    return readAligned(out);
}
inline status_t Parcel::readInt64(int64_t* out) const {
    return readAligned(out);
}
inline status_t Parcel::readUint64(uint64_t* out) const {
    return readAligned(out);
}
inline status_t Parcel::readBool(bool* out) const {
    int32_t word = 0;
    status_t err = readInt32(&word);
    if (err == OK) *out = word != 0;
    return err;
}

inline int32_t Parcel::readInt32() const {
    int32_t value = 0;
    (void)readInt32(&value);
    return value;
}
inline uint32_t Parcel::readUint32() const {
    uint32_t value = 0;
    (void)readUint32(&value);
    return value;
}
inline int64_t Parcel::readInt64() const {
    int64_t value = 0;
    (void)readInt64(&value);
    return value;
}
inline bool Parcel::readBool() const {
    bool value = false;
    (void)readBool(&value);
    return value;
}

}  // namespace android
