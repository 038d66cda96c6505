// Parcel: where every byte of a transaction is written and read.
//
// All typed accessors funnel into two primitives: writeInPlace reserves room for one item at the
// cursor (growing the data, zeroing the item's padding and any gap), and readInPlace returns the
// bytes of one item at the cursor after the one overflow-safe bounds check. Strings and scalar
// vectors are written with a single writeInPlace of their whole size, so a failed write leaves no
// half item behind; a String16 vector is its count and then one String16 item per element, and a
// failure part-way leaves the elements written before it. Items are encoded and decoded where
// they lie in the data: no temporary string or buffer on any path of a well-formed item.
//
// Storage changes hands only in makeWritable: from referenced bytes or the inline buffer to a
// heap block, or from a heap block to a larger one. Heap blocks are taken and given back through
// ParcelBlockCache, which keeps large ones for the thread's next large parcel.
#include <binder/Parcel.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>

#include <binder/IBinder.h>
#include <utils/Unicode.h>

#include "CopyBytes.h"
#include "ParcelBlockCache.h"
#include "ThreadState.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is little-endian");

namespace android {

namespace {

constexpr size_t kMaxDataSize = Parcel::kMaxDataSize;

// Header word of an interface token written by a vendor build: 'VNDR'.
constexpr int32_t kVendorHeader = 0x564E4452;
// Bit set in the token's strict-mode word: the callee gathers policy violations for the caller.
constexpr int32_t kStrictModePenaltyGather = INT32_MIN;
// Work-source uid of a token whose caller named none.
constexpr int32_t kUnsetWorkSource = -1;

static_assert(kMaxDataSize <= SIZE_MAX / 2,
              "positions and lengths below the limit add without wrapping");

// Size of a counted item before padding: a 4-byte count and `count` elements of `elementSize`
// bytes, plus `extra` bytes; 0 when it cannot fit in a parcel at all.
size_t countedItemSize(size_t count, size_t elementSize, size_t extra = 0) {
    if (count > (kMaxDataSize - 8 - extra) / elementSize) return 0;
    return 4 + count * elementSize + extra;
}

// Size of a String16 item of `units` units: its count, the units and the zero unit, padded;
// 4 + pad4((units + 1) * 2) in the fewest steps, since reading a vector walks its items by it.
constexpr size_t string16ItemSize(size_t units) {
    return 8 + (units & ~size_t{1}) * sizeof(char16_t);
}
static_assert(string16ItemSize(0) == 8 && string16ItemSize(1) == 8 && string16ItemSize(2) == 12);

// Read by every Parcel constructor; initial-exec for the same reason as the strict-mode policy
// (ThreadState.cpp).
__attribute__((tls_model(
        "initial-exec"))) thread_local const Parcel::ScopedWriteLimit* tScopedWriteLimit = nullptr;

// Nullable counted items (strings, vectors): a negative count is null and is consumed; anything
// else is read again from its start by the non-null reader. On failure `out` is unchanged.
template <typename T, typename Read>
status_t readNullable(const Parcel& parcel, std::optional<T>* out, Read read) {
    const size_t start = parcel.dataPosition();
    int32_t count = 0;
    if (status_t err = parcel.readInt32(&count); err != OK) return err;
    if (count < 0) {
        out->reset();
        return OK;
    }
    parcel.setDataPosition(start);
    T value;
    if (status_t err = read(&value); err != OK) return err;
    *out = std::move(value);
    return OK;
}

}  // namespace

Parcel::Parcel()
    : mData(mInline),
      mOwned(mInline),
      mWriteLimit(tScopedWriteLimit ? tScopedWriteLimit->mLimit : SIZE_MAX),
      mWriteLimitError(tScopedWriteLimit ? tScopedWriteLimit->mError : NO_MEMORY) {
    updateFastWriteEnd();
}

Parcel::~Parcel() {
    // One test each for a heap block and a descriptor table, and nothing more without them.
    if (mObjects || mOwned != mInline) releaseStorage();
}

void Parcel::releaseStorage() {
    releaseObjectTable();
    releaseOwned();
}

// ---- Raw bytes ----

void Parcel::updateFastWriteEnd() {
    // Referenced data is copied before a write; descriptor objects are dropped when a write
    // meets them: both only on the out-of-line path.
    mFastWriteEnd = mReferenced || hasFileDescriptors() ? 0 : std::min(mOwnedCapacity, mWriteLimit);
}

void Parcel::releaseOwned() {
    if (mOwned != mInline) binderhost::giveParcelBlock(mOwned, mOwnedCapacity);
}

status_t Parcel::makeWritable(size_t capacity, size_t keep) {
    if (!mReferenced && capacity <= mOwnedCapacity) return OK;
    keep = std::min(keep, mDataSize);
    capacity = std::max(capacity, keep);  // referenced data may be larger than what is asked
    if (capacity > kMaxDataSize) return NO_MEMORY;
    uint8_t* target = mOwned;
    size_t targetCapacity = mOwnedCapacity;
    if (capacity > mOwnedCapacity) {
        // Geometric growth: a parcel written item by item copies its data O(1) times per byte.
        const size_t wanted = std::min(std::max(capacity, 2 * mOwnedCapacity), kMaxDataSize);
        target = binderhost::takeParcelBlock(capacity, wanted, &targetCapacity);
        if (!target) return NO_MEMORY;
    }
    // The source is referenced bytes or the old own storage, never `target`.
    if (keep) std::memcpy(target, mData, keep);
    if (target != mOwned) {
        releaseOwned();
        mOwned = target;
        mOwnedCapacity = targetCapacity;
    }
    mData = mOwned;
    mReferenced = false;
    updateFastWriteEnd();
    return OK;
}

status_t Parcel::setDataSizeSlow(size_t size) {
    if (size > kMaxDataSize) return BAD_VALUE;
    if (status_t err = makeWritable(size, size); err != OK) return err;
    if (size > mDataSize) std::memset(mOwned + mDataSize, 0, size - mDataSize);
    dropObjectsOverlapping(size, SIZE_MAX);
    mDataSize = size;
    mDataPos = std::min(mDataPos, size);
    return OK;
}

status_t Parcel::setDataCapacity(size_t size) {
    if (size > kMaxDataSize) return BAD_VALUE;
    return growTo(size);
}

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxDataSize) return BAD_VALUE;
    // A slice of the parcel's own storage stays where it is (it fits the capacity it lies in);
    // anything else replaces the data, so nothing of the old data needs keeping.
    const bool ownSlice = holds(buffer);
    if (status_t err = makeWritable(len, ownSlice ? mDataSize : 0); err != OK) return err;
    if (len) std::memmove(mOwned, buffer, len);
    dropAllObjects();
    mDataSize = len;
    mDataPos = 0;
    return OK;
}

uint8_t* Parcel::resizeForReceive(size_t size) {
    if (size > kMaxDataSize || makeWritable(size, size) != OK) return nullptr;
    dropAllObjects();
    mDataSize = size;
    mDataPos = 0;
    return mOwned;
}

status_t Parcel::setDataReference(const uint8_t* data, size_t size) {
    if (size > kMaxDataSize) return BAD_VALUE;
    if (size == 0 || holds(data) || reinterpret_cast<uintptr_t>(data) % 4 != 0) {
        return setData(data, size);
    }
    dropAllObjects();
    mData = data;
    mDataSize = size;
    mDataPos = 0;
    mReferenced = true;
    updateFastWriteEnd();
    return OK;
}

void Parcel::freeData() {
    releaseObjectTable();
    releaseOwned();
    mData = mOwned = mInline;
    mOwnedCapacity = kInlineCapacity;
    mReferenced = false;
    mDataSize = mDataPos = 0;
    updateFastWriteEnd();
}

// ---- The two primitives ----

uint8_t* Parcel::writeInPlaceSlow(size_t len, status_t* err) {
    if (len > kMaxDataSize || mDataPos > kMaxDataSize - pad4(len)) {
        *err = NO_MEMORY;
        return nullptr;
    }
    const size_t padded = pad4(len);
    const size_t end = mDataPos + padded;
    if (end > mDataSize) {
        if (end > mWriteLimit) {
            *err = mWriteLimitError;
            return nullptr;
        }
        if (status_t grown = growTo(end); grown != OK) {
            *err = grown;
            return nullptr;
        }
        // A write past the end leaves a gap of zero bytes, never stale memory.
        if (mDataPos > mDataSize) std::memset(mOwned + mDataSize, 0, mDataPos - mDataSize);
        mDataSize = end;
    } else if (mReferenced) {
        // Overwriting referenced bytes: the parcel takes a copy of its own first.
        if (status_t copied = growTo(mDataSize); copied != OK) {
            *err = copied;
            return nullptr;
        }
    }
    // Bytes of a descriptor object that are written over no longer make one.
    if (hasFileDescriptors()) dropObjectsOverlapping(mDataPos, end);
    uint8_t* item = mOwned + mDataPos;
    zeroLastWord(item, len);
    mDataPos = end;
    return item;
}

bool Parcel::holds(const void* p) const {
    const auto* byte = static_cast<const uint8_t*>(p);
    return !std::less<const uint8_t*>()(byte, mOwned) &&
           std::less<const uint8_t*>()(byte, mOwned + mOwnedCapacity);
}

status_t Parcel::write(const void* data, size_t len) {
    if (holds(data)) {
        // Growing the buffer would free the source: write from a copy of it.
        const auto* bytes = static_cast<const uint8_t*>(data);
        const std::vector<uint8_t> copy(bytes, bytes + len);
        return write(copy.data(), len);
    }
    status_t err = OK;
    uint8_t* item = writeInPlace(len, &err);
    if (!item) return err;
    binderhost::copyBytes(item, data, len);
    return OK;
}

status_t Parcel::read(void* out, size_t len) const {
    const uint8_t* item = readInPlace(len);
    if (!item) return NOT_ENOUGH_DATA;
    binderhost::copyBytes(out, item, len);
    return OK;
}

// ---- Strings ----

namespace {

// Writes a String16 item's count, `units` units and the zero unit at `item`, which has room for
// the item padded to 4; `fill(char16_t*)` writes the units. The item's last word is cleared first:
// it holds the zero unit and any padding, and the units then overwrite whatever part of it is
// theirs.
template <typename Fill>
void encodeString16(uint8_t* item, size_t units, Fill&& fill) {
    const size_t size = Parcel::pad4(4 + (units + 1) * sizeof(char16_t));
    const uint32_t zero = 0;
    std::memcpy(item + size - 4, &zero, 4);
    const auto count = static_cast<int32_t>(units);
    std::memcpy(item, &count, 4);
    uint8_t* at = item + 4;
    if (reinterpret_cast<uintptr_t>(at) % alignof(char16_t) == 0) {
        fill(reinterpret_cast<char16_t*>(at));
    } else {
        // Only a cursor moved to an odd offset gets here: the units go through aligned storage.
        std::u16string aligned(units, u'\0');
        fill(aligned.data());
        if (units) std::memcpy(at, aligned.data(), units * sizeof(char16_t));
    }
}

}  // namespace

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (!str) return writeInt32(-1);
    if (holds(str)) {
        const String16 copy(str, len);  // as for write(): the source may move
        return writeString16(copy.c_str(), len);
    }
    const size_t size = countedItemSize(len, sizeof(char16_t), sizeof(char16_t));
    if (size == 0) return BAD_VALUE;
    status_t err = OK;
    uint8_t* item = writeInPlace(size, &err);
    if (!item) return err;
    encodeString16(item, len, [&](char16_t* units) {
        if (len) std::memcpy(units, str, len * sizeof(char16_t));
    });
    return OK;
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.c_str(), str.size());
}

status_t Parcel::writeString16(const std::optional<String16>& str) {
    return str ? writeString16(*str) : writeInt32(-1);
}

status_t Parcel::writeUtf8AsUtf16(const std::string& str) {
    // Measured first, then converted straight into the item: no intermediate UTF-16 string.
    size_t units = 0;
    if (!measureUtf8AsUtf16(str, &units)) return BAD_VALUE;
    const size_t size = countedItemSize(units, sizeof(char16_t), sizeof(char16_t));
    if (size == 0) return BAD_VALUE;
    status_t err = OK;
    uint8_t* item = writeInPlace(size, &err);
    if (!item) return err;
    encodeString16(item, units, [&](char16_t* out) { convertUtf8ToUtf16(str, out); });
    return OK;
}

status_t Parcel::writeUtf8AsUtf16(const std::optional<std::string>& str) {
    return str ? writeUtf8AsUtf16(*str) : writeInt32(-1);
}

namespace {

// What the String16 item at `item` is, with `left` bytes from its start to the end of the data.
// For kWellFormed, *units gets its unit count and *itemSize its size (count, units, zero unit,
// padding); for kUnterminated, *itemSize too.
enum class String16Item { kWellFormed, kNoCount, kNull, kTruncated, kUnterminated };

inline String16Item inspectString16(const uint8_t* item, size_t left, size_t* units,
                                    size_t* itemSize) {
    if (left < 4) return String16Item::kNoCount;
    int32_t n = 0;
    std::memcpy(&n, item, 4);
    if (n < 0) return String16Item::kNull;
    // Units and zero unit must fit in what is left; compared as units, since (n + 1) * 2 wraps
    // a 32-bit size_t.
    left -= 4;
    if (static_cast<size_t>(n) + 1 > left / sizeof(char16_t)) return String16Item::kTruncated;
    const size_t size = string16ItemSize(static_cast<size_t>(n));
    if (size - 4 > left) return String16Item::kTruncated;
    *itemSize = size;
    uint16_t last = 1;
    std::memcpy(&last, item + 4 + static_cast<size_t>(n) * sizeof(char16_t), 2);
    if (last != 0) return String16Item::kUnterminated;
    *units = static_cast<size_t>(n);
    return String16Item::kWellFormed;
}

// Parses the String16 item at `*pos` in the `size` bytes at `data` and moves `*pos` past it,
// exactly as reading its count with readInt32 and its units with readInPlace would, failures
// included. *units points at the units, which the zero unit follows; it is null for a null string.
inline status_t parseString16(const uint8_t* data, size_t size, size_t* pos, const char16_t** units,
                              size_t* count) {
    size_t n = 0;
    size_t item = 0;
    const size_t start = std::min(*pos, size);  // a cursor past the end has no count to read
    switch (inspectString16(data + start, size - start, &n, &item)) {
        case String16Item::kNoCount:
            return NOT_ENOUGH_DATA;
        case String16Item::kNull:
            *pos += 4;
            *units = nullptr;
            return OK;
        case String16Item::kTruncated:
            *pos += 4;
            return UNEXPECTED_NULL;
        case String16Item::kUnterminated:
            *pos += item;
            return UNEXPECTED_NULL;
        case String16Item::kWellFormed:
            break;
    }
    // Items of well-formed data start 4-byte aligned in 4-byte aligned data, so the units are
    // read in place. A cursor moved to an odd offset (setDataPosition, or a skipped header of
    // odd size) gets a copy in aligned storage of this thread instead, valid until this thread's
    // next such parse: every caller is done with the units before it parses again.
    const uint8_t* text = data + start + 4;
    if (reinterpret_cast<uintptr_t>(text) % alignof(char16_t) == 0) {
        *units = reinterpret_cast<const char16_t*>(text);
    } else {
        thread_local std::u16string misaligned;
        misaligned.assign(n, u'\0');
        std::memcpy(misaligned.data(), text, n * sizeof(char16_t));
        *units = misaligned.data();
    }
    *pos += item;
    *count = n;
    return OK;
}

}  // namespace

status_t Parcel::readString16InPlace(const char16_t** units, size_t* count) const {
    return parseString16(mData, mDataSize, &mDataPos, units, count);
}

status_t Parcel::readString16(String16* out) const {
    const char16_t* units = nullptr;
    size_t count = 0;
    status_t err = readString16InPlace(&units, &count);
    if (err == OK && !units) err = UNEXPECTED_NULL;
    if (err == OK) {
        out->assign(units, count);
    } else {
        out->assign(u"", 0);
    }
    return err;
}

status_t Parcel::readString16(std::optional<String16>* out) const {
    return readNullable(*this, out, [this](String16* value) { return readString16(value); });
}

status_t Parcel::readUtf8FromUtf16(std::string* out) const {
    const char16_t* units = nullptr;
    size_t count = 0;
    if (status_t err = readString16InPlace(&units, &count); err != OK) return err;
    if (!units) return UNEXPECTED_NULL;
    // Measured in place, then converted once into a string of the exact size.
    const std::u16string_view text(units, count);
    size_t bytes = 0;
    if (!measureUtf16AsUtf8(text, &bytes)) return BAD_VALUE;
    out->resize(bytes);
    convertUtf16ToUtf8(text, out->data());
    return OK;
}

status_t Parcel::readUtf8FromUtf16(std::optional<std::string>* out) const {
    return readNullable(*this, out,
                        [this](std::string* value) { return readUtf8FromUtf16(value); });
}

// ---- Vectors ----

status_t Parcel::readVectorCount(size_t minItemSize, size_t* count) const {
    int32_t value = 0;
    if (status_t err = readInt32(&value); err != OK) return err;
    if (value < 0) return UNEXPECTED_NULL;
    // Checked before anything is allocated: every item needs at least minItemSize bytes.
    if (static_cast<size_t>(value) > dataAvail() / minItemSize) return BAD_VALUE;
    *count = static_cast<size_t>(value);
    return OK;
}

template <typename T>
status_t Parcel::writeArray(const std::vector<T>& val) {
    const size_t size = countedItemSize(val.size(), sizeof(T));
    if (size == 0) return BAD_VALUE;
    status_t err = OK;
    uint8_t* item = writeInPlace(size, &err);
    if (!item) return err;
    const auto count = static_cast<int32_t>(val.size());
    std::memcpy(item, &count, 4);
    if (!val.empty()) binderhost::copyBytes(item + 4, val.data(), val.size() * sizeof(T));
    return OK;
}

template <typename T>
status_t Parcel::readArray(std::vector<T>* out) const {
    size_t count = 0;
    if (status_t err = readVectorCount(sizeof(T), &count); err != OK) return err;
    const uint8_t* items = readInPlace(count * sizeof(T));  // the padding must be there too
    if (!items) return BAD_VALUE;
    // One allocation of the exact size (none when `out` has the room), filled by one copy: no
    // zero fill first. Elements of well-formed data are aligned in place; a cursor moved to an
    // odd offset gets the same bytes through a plain copy.
    if (reinterpret_cast<uintptr_t>(items) % alignof(T) == 0) {
        binderhost::assignItems(out, reinterpret_cast<const T*>(items), count);
    } else {
        out->resize(count);
        binderhost::copyBytes(out->data(), items, count * sizeof(T));
    }
    return OK;
}

status_t Parcel::writeInt32Vector(const std::vector<int32_t>& val) {
    return writeArray(val);
}

status_t Parcel::writeInt32Vector(const std::optional<std::vector<int32_t>>& val) {
    return val ? writeInt32Vector(*val) : writeInt32(-1);
}

status_t Parcel::writeByteVector(const std::vector<uint8_t>& val) {
    return writeArray(val);
}

status_t Parcel::writeByteVector(const std::optional<std::vector<uint8_t>>& val) {
    return val ? writeByteVector(*val) : writeInt32(-1);
}

status_t Parcel::writeString16Vector(const std::vector<String16>& val) {
    if (val.size() > kMaxDataSize / 4) return BAD_VALUE;
    if (status_t err = writeInt32(static_cast<int32_t>(val.size())); err != OK) return err;
    const String16* next = val.data();
    const String16* const end = next + val.size();
    while (next != end) {
        next = writeString16sInPlace(next, end);
        if (next == end) break;
        // The next element does not fit the storage as it is (its capacity or the write limit
        // is reached): room for all that is left in one growth when the limit allows it, then
        // that element through the general path, which fails it as a lone write would and
        // leaves the elements written before it. The sum cannot wrap: each element's item is
        // smaller than the String16 object and units it is written from.
        size_t rest = 0;
        for (const String16* s = next; s != end; ++s)
            rest += string16ItemSize(s->size());
        if (rest <= mWriteLimit && mDataPos <= mWriteLimit - rest) (void)growTo(mDataPos + rest);
        if (status_t err = writeString16(*next); err != OK) return err;
        ++next;
    }
    return OK;
}

const String16* Parcel::writeString16sInPlace(const String16* next, const String16* end) {
    // Only in own storage, with no gap before the cursor to zero-fill (the vector's count, just
    // written, leaves it so).
    if (mDataPos > mDataSize || mDataPos > mFastWriteEnd) return next;
    // Each element: its count, then the zero word that ends it (the zero unit and any padding),
    // then its units over the part of that word that is theirs. A String16 owns its units, so
    // none of them lies in this parcel's storage. Short units are copied with the string's own
    // fixed-size copy, which needs them aligned: every element is as aligned as the first, so
    // the loop is chosen once.
    uint8_t* at = mOwned + mDataPos;
    uint8_t* const limit = mOwned + mFastWriteEnd;
    const auto run = [&](auto aligned) {
        const uint32_t zero = 0;
        for (; next != end; ++next) {
            const size_t units = next->size();
            const size_t size = string16ItemSize(units);
            if (size > static_cast<size_t>(limit - at)) break;
            const auto n = static_cast<int32_t>(units);
            std::memcpy(at, &n, 4);
            std::memcpy(at + size - 4, &zero, 4);
            if (aligned && units <= String16::kInlineUnits) {
                String16::copyShort(reinterpret_cast<char16_t*>(at + 4), next->c_str(), units);
            } else if (units) {
                std::memcpy(at + 4, next->c_str(), units * sizeof(char16_t));
            }
            at += size;
        }
    };
    if (reinterpret_cast<uintptr_t>(at) % alignof(char16_t) == 0) {
        run(std::true_type());
    } else {
        run(std::false_type());
    }
    mDataPos = static_cast<size_t>(at - mOwned);
    if (mDataPos > mDataSize) mDataSize = mDataPos;
    return next;
}

status_t Parcel::readInt32Vector(std::vector<int32_t>* out) const {
    return readArray(out);
}

status_t Parcel::readInt32Vector(std::optional<std::vector<int32_t>>* out) const {
    return readNullable(*this, out,
                        [this](std::vector<int32_t>* value) { return readInt32Vector(value); });
}

status_t Parcel::readByteVector(std::vector<uint8_t>* out) const {
    return readArray(out);
}

status_t Parcel::readByteVector(std::optional<std::vector<uint8_t>>* out) const {
    return readNullable(*this, out,
                        [this](std::vector<uint8_t>* value) { return readByteVector(value); });
}

status_t Parcel::readString16Vector(std::vector<String16>* out) const {
    size_t count = 0;
    if (status_t err = readVectorCount(4, &count); err != OK) return err;
    if (count == 0) {
        out->clear();
        return OK;
    }
    // Kept in locals: the compiler cannot tell that writing the strings leaves them alone.
    const uint8_t* const data = mData;
    const size_t size = mDataSize;
    const size_t first = mDataPos;
    // First pass, in place: every element must be a well-formed non-null string before any
    // storage is sized, so a count backed by data that fails to read allocates nothing, and the
    // storage holds only elements that are really there. The element that fails is parsed again
    // for its status and for where the cursor stops, as an element-by-element read would leave
    // it. The first elements' offsets are noted, so that the second pass can copy them without
    // walking the items again, and so is where the elements after them start.
    // Each item's place depends on the length of the one before it, so the walk is a chain of
    // dependent loads: kept to a pointer and a few steps per item.
    uint32_t offsets[kNotedOffsets + 1];
    const uint8_t* at = data + first;
    const uint8_t* const stop = data + size;
    for (size_t i = 0; i < count; ++i) {
        size_t units = 0;
        size_t item = 0;
        if (inspectString16(at, static_cast<size_t>(stop - at), &units, &item) !=
            String16Item::kWellFormed) {
            size_t end = static_cast<size_t>(at - data);
            const char16_t* ignored = nullptr;
            const status_t err = parseString16(data, size, &end, &ignored, &units);
            mDataPos = end;
            return err != OK ? err : UNEXPECTED_NULL;
        }
        if (i <= kNotedOffsets) offsets[i] = static_cast<uint32_t>(at - data);
        at += item;
    }
    const auto end = static_cast<size_t>(at - data);
    if (count <= kNotedOffsets) offsets[count] = static_cast<uint32_t>(end);
    // Second pass over items known to be well formed: one allocation for the elements (none
    // when `out` has the room), and one per element too long to be kept inline, unless the
    // element `out` already holds there has the room. Elements `out` already has are assigned,
    // the others are built in place.
    const size_t reused = std::min(out->size(), count);
    out->resize(reused);
    out->reserve(count);
    const auto put = [out, reused](size_t i, const char16_t* units, size_t n) {
        if (i < reused) {
            (*out)[i].assign(units, n);
        } else {
            out->emplace_back(units, n);
        }
    };
    if (reinterpret_cast<uintptr_t>(data + first) % alignof(char16_t) == 0) {
        const auto putAt = [data, &put](size_t i, size_t pos) {
            int32_t n = 0;
            std::memcpy(&n, data + pos, 4);
            put(i, reinterpret_cast<const char16_t*>(data + pos + 4), static_cast<size_t>(n));
            return string16ItemSize(static_cast<size_t>(n));
        };
        const size_t noted = std::min(count, kNotedOffsets);
        for (size_t i = 0; i < noted; ++i)
            (void)putAt(i, offsets[i]);
        for (size_t i = noted, pos = offsets[noted]; i < count; ++i)
            pos += putAt(i, pos);
    } else {
        // Every element is as misaligned as the first: parsed through aligned storage.
        size_t pos = first;
        for (size_t i = 0; i < count; ++i) {
            const char16_t* units = nullptr;
            size_t n = 0;
            (void)parseString16(data, size, &pos, &units, &n);
            put(i, units, n);
        }
    }
    mDataPos = end;
    return OK;
}

// ---- Parcelables ----

status_t Parcel::writeParcelable(const Parcelable& parcelable) {
    if (status_t err = writeInt32(1); err != OK) return err;
    return parcelable.writeToParcel(this);
}

status_t Parcel::writeNullableParcelable(const Parcelable* parcelable) {
    return parcelable ? writeParcelable(*parcelable) : writeInt32(0);
}

status_t Parcel::readParcelable(Parcelable* parcelable) const {
    int32_t present = 0;
    if (status_t err = readInt32(&present); err != OK) return err;
    if (present == 0) return UNEXPECTED_NULL;
    return parcelable->readFromParcel(this);
}

// ---- File descriptors ----

namespace {

// No flags are defined for descriptor objects: the word is written as zero and not read.
constexpr uint32_t kFileDescriptorObjectFlags = 0;
// The cookie word says whether the writer's parcel owned the descriptor.
constexpr uint64_t kCookieOwned = 1;
constexpr uint64_t kCookieNotOwned = 0;
constexpr size_t kObjectSize = Parcel::kFileDescriptorObjectSize;

// Closes each descriptor of `fds` once, however often it appears; negative ones are skipped.
void closeEachOnce(const int* fds, size_t count) {
    std::vector<int> distinct(fds, fds + count);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (int fd : distinct) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace

void Parcel::objectsMeeting(size_t begin, size_t end, size_t* first, size_t* last) const {
    *first = *last = 0;
    if (!hasFileDescriptors()) return;
    // The table is sorted by offset and its objects do not overlap, so those that meet the range
    // are one run of it.
    const Object* objects = mObjects->entries;
    const Object* from =
            std::partition_point(objects, objects + mObjects->count,
                                 [&](const Object& o) { return o.offset + kObjectSize <= begin; });
    const Object* to = std::partition_point(from, objects + mObjects->count,
                                            [&](const Object& o) { return o.offset < end; });
    *first = static_cast<size_t>(from - objects);
    *last = static_cast<size_t>(to - objects);
}

void Parcel::dropObjects(size_t first, size_t last) {
    if (first == last) return;
    Object* objects = mObjects->entries;
    for (size_t i = first; i < last; ++i) {
        if (objects[i].owned) ::close(objects[i].fd);
    }
    std::copy(objects + last, objects + mObjects->count, objects + first);
    mObjects->count -= last - first;
    updateFastWriteEnd();
}

void Parcel::dropObjectsOverlapping(size_t begin, size_t end) {
    size_t first = 0;
    size_t last = 0;
    objectsMeeting(begin, end, &first, &last);
    dropObjects(first, last);
}

const Parcel::Object* Parcel::objectAt(size_t offset) const {
    if (!hasFileDescriptors()) return nullptr;
    const Object* objects = mObjects->entries;
    const Object* end = objects + mObjects->count;
    const Object* it = std::lower_bound(objects, end, offset,
                                        [](const Object& o, size_t at) { return o.offset < at; });
    return it != end && it->offset == offset ? it : nullptr;
}

void Parcel::releaseObjectTable() {
    dropAllObjects();
    mObjects.reset();
}

bool Parcel::makeObjectTable() {
    if (!mObjects) mObjects.reset(new (std::nothrow) ObjectTable);
    return mObjects != nullptr;
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return BAD_VALUE;  // nothing open to own or close
    // From here on an owned descriptor is closed on every failure.
    const auto fail = [&](status_t err) {
        if (takeOwnership) ::close(fd);
        return err;
    };
    const size_t at = mDataPos;
    if (at % 4 != 0) return fail(BAD_VALUE);
    // Objects that this one overwrites make room for it.
    size_t first = 0;
    size_t last = 0;
    objectsMeeting(at, at + kObjectSize, &first, &last);
    if (fileDescriptorCount() - (last - first) >= kMaxFileDescriptors) {
        return fail(FDS_NOT_ALLOWED);
    }
    if (!makeObjectTable()) return fail(NO_MEMORY);
    status_t err = OK;
    uint8_t* item = writeInPlace(kObjectSize, &err);  // drops the objects it overwrites
    if (!item) return fail(err);
    const uint32_t type = kFileDescriptorObjectType;
    const uint32_t flags = kFileDescriptorObjectFlags;
    const int32_t number = fd;
    const uint32_t zero = 0;
    const uint64_t cookie = takeOwnership ? kCookieOwned : kCookieNotOwned;
    std::memcpy(item, &type, 4);
    std::memcpy(item + 4, &flags, 4);
    std::memcpy(item + 8, &number, 4);
    std::memcpy(item + 12, &zero, 4);
    std::memcpy(item + 16, &cookie, 8);
    // Into its place in offset order, the objects after it moved up by one.
    Object* objects = mObjects->entries;
    Object* end = objects + mObjects->count;
    Object* place = std::lower_bound(
            objects, end, at, [](const Object& o, size_t offset) { return o.offset < offset; });
    std::copy_backward(place, end, end + 1);
    *place = Object{static_cast<uint32_t>(at), fd, takeOwnership};
    ++mObjects->count;
    updateFastWriteEnd();
    return OK;
}

status_t Parcel::writeDupFileDescriptor(int fd) {
    if (fd < 0) return BAD_VALUE;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno == EBADF ? BAD_VALUE : -errno;
    return writeFileDescriptor(copy, true);
}

int Parcel::readFileDescriptor() const {
    const Object* object = objectAt(mDataPos);
    if (!object) return BAD_TYPE;
    mDataPos += kObjectSize;
    return object->fd;
}

Parcel::FileDescriptorObject Parcel::fileDescriptorObject(size_t index) const {
    const Object& object = mObjects->entries[index];
    return {object.offset, object.fd};
}

status_t Parcel::adoptFileDescriptors(const uint32_t* offsets, const int* fds, size_t count) {
    dropAllObjects();
    bool valid = count <= kMaxFileDescriptors;
    for (size_t i = 0; valid && i < count; ++i) {
        const size_t at = offsets[i];
        uint32_t type = 0;
        valid = at % 4 == 0 && at <= mDataSize && mDataSize - at >= kObjectSize &&
                (i == 0 || at >= size_t{offsets[i - 1]} + kObjectSize) && fds[i] >= 0;
        if (valid) {
            std::memcpy(&type, mData + at, 4);
            valid = type == kFileDescriptorObjectType &&
                    std::find(fds, fds + i, fds[i]) == fds + i;  // each one owned once
        }
    }
    const status_t err = !valid ? BAD_VALUE : count > 0 && !makeObjectTable() ? NO_MEMORY : OK;
    if (err != OK) {
        closeEachOnce(fds, count);
        return err;
    }
    for (size_t i = 0; i < count; ++i) {
        mObjects->entries[i] = Object{offsets[i], fds[i], true};
    }
    if (count > 0) mObjects->count = count;
    updateFastWriteEnd();
    return OK;
}

// ---- Transaction framing ----

void Parcel::markForBinder(const sp<IBinder>& binder) {
    mMarkedBinder = binder.get();
}

status_t Parcel::writeInterfaceToken(const String16& interface) {
    return writeInterfaceToken(interface.c_str(), interface.size());
}

status_t Parcel::writeInterfaceToken(const char16_t* str, size_t len) {
    const int32_t policy = binderhost::threadStrictModePolicy() | kStrictModePenaltyGather;
    if (status_t err = writeInt32(policy); err != OK) return err;
    if (status_t err = writeInt32(kUnsetWorkSource); err != OK) return err;
    if (status_t err = writeInt32(kVendorHeader); err != OK) return err;
    return writeString16(str, len);
}

bool Parcel::checkInterface(IBinder* binder) const {
    if (!binder) return false;
    return enforceInterface(binder->getInterfaceDescriptor());
}

bool Parcel::enforceInterface(const String16& interface) const {
    int32_t policy = 0;
    int32_t workSource = 0;
    int32_t header = 0;
    if (readInt32(&policy) != OK || readInt32(&workSource) != OK || readInt32(&header) != OK) {
        return false;
    }
    // Compared where it lies: same length, same units.
    const char16_t* units = nullptr;
    size_t count = 0;
    if (readString16InPlace(&units, &count) != OK || !units) return false;
    return header == kVendorHeader && count == interface.size() &&
           std::memcmp(units, interface.c_str(), count * sizeof(char16_t)) == 0;
}

binder::Status Parcel::enforceNoDataAvail() const {
    const size_t unread = dataAvail();
    if (unread == 0) return binder::Status::ok();
    return binder::Status::fromExceptionCode(
            binder::Status::EX_BAD_PARCELABLE,
            String8::format("Parcel data not fully consumed, unread size: %zu", unread));
}

status_t Parcel::writeNoException() {
    return binder::Status::ok().writeToParcel(this);
}

// ---- Fault injection ----

void Parcel::setWriteLimit(size_t limit, status_t error) {
    mWriteLimit = limit;
    mWriteLimitError = error;
    updateFastWriteEnd();
}

void Parcel::clearWriteLimit() {
    mWriteLimit = SIZE_MAX;
    mWriteLimitError = NO_MEMORY;
    updateFastWriteEnd();
}

Parcel::ScopedWriteLimit::ScopedWriteLimit(size_t limit, status_t error)
    : mPrevious(tScopedWriteLimit), mLimit(limit), mError(error) {
    tScopedWriteLimit = this;
}

Parcel::ScopedWriteLimit::~ScopedWriteLimit() {
    tScopedWriteLimit = mPrevious;
}

}  // namespace android
