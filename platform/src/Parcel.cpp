// Parcel: where every byte of a transaction is written and read.
//
// All typed accessors funnel into two primitives: writeInPlace reserves room for one item at the
// cursor (growing the data, zeroing the item's padding and any gap), and readInPlace returns the
// bytes of one item at the cursor after the one overflow-safe bounds check. Strings and scalar
// vectors are written with a single writeInPlace of their whole size, so a failed write leaves no
// half item behind; a String16 vector is its count and then one String16 item per element, and a
// failure part-way leaves the elements written before it.
#include <binder/Parcel.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <binder/IBinder.h>
#include <utils/Unicode.h>

#include "ThreadState.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is little-endian");

namespace android {

namespace {

// Positions and sizes travel as int32 values, so no parcel may grow past that range.
constexpr size_t kMaxDataSize = INT32_MAX;
// Header word of an interface token written by a vendor build: 'VNDR'.
constexpr int32_t kVendorHeader = 0x564E4452;
// Bit set in the token's strict-mode word: the callee gathers policy violations for the caller.
constexpr int32_t kStrictModePenaltyGather = INT32_MIN;
// Work-source uid of a token whose caller named none.
constexpr int32_t kUnsetWorkSource = -1;

constexpr size_t pad4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Size of a counted item before padding: a 4-byte count and `count` elements of `elementSize`
// bytes, plus `extra` bytes; 0 when it cannot fit in a parcel at all.
size_t countedItemSize(size_t count, size_t elementSize, size_t extra = 0) {
    if (count > (kMaxDataSize - 8 - extra) / elementSize) return 0;
    return 4 + count * elementSize + extra;
}

thread_local const Parcel::ScopedWriteLimit* tScopedWriteLimit = nullptr;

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
    : mWriteLimit(tScopedWriteLimit ? tScopedWriteLimit->mLimit : SIZE_MAX),
      mWriteLimitError(tScopedWriteLimit ? tScopedWriteLimit->mError : NO_MEMORY) {}

Parcel::~Parcel() {
    std::free(mData);
}

// ---- Raw bytes ----

void Parcel::setDataPosition(size_t pos) const {
    mDataPos = std::min(pos, kMaxDataSize);
}

status_t Parcel::growTo(size_t size) {
    if (size <= mDataCapacity) return OK;
    if (size > kMaxDataSize) return NO_MEMORY;
    const size_t wanted = std::max({size, mDataCapacity + mDataCapacity / 2, size_t{64}});
    const size_t capacity = std::min(wanted, kMaxDataSize);
    auto* data = static_cast<uint8_t*>(std::realloc(mData, capacity));
    if (!data) return NO_MEMORY;
    mData = data;
    mDataCapacity = capacity;
    return OK;
}

status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxDataSize) return BAD_VALUE;
    if (status_t err = growTo(size); err != OK) return err;
    if (size > mDataSize) std::memset(mData + mDataSize, 0, size - mDataSize);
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
    if (status_t err = growTo(len); err != OK) return err;
    // memmove: `buffer` may be a slice of this parcel's own data.
    if (len) std::memmove(mData, buffer, len);
    mDataSize = len;
    mDataPos = 0;
    return OK;
}

uint8_t* Parcel::resizeForReceive(size_t size) {
    if (size > kMaxDataSize || growTo(size) != OK) return nullptr;
    mDataSize = size;
    mDataPos = 0;
    return mData;
}

status_t Parcel::setDataReference(const uint8_t* data, size_t size) {
    return setData(data, size);
}

void Parcel::freeData() {
    std::free(mData);
    mData = nullptr;
    mDataSize = mDataCapacity = mDataPos = 0;
}

// ---- The two primitives ----

uint8_t* Parcel::writeInPlace(size_t len, status_t* err) {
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
        if (mDataPos > mDataSize) std::memset(mData + mDataSize, 0, mDataPos - mDataSize);
        mDataSize = end;
    }
    uint8_t* item = mData + mDataPos;
    if (padded != len) std::memset(item + len, 0, padded - len);
    mDataPos = end;
    return item;
}

const uint8_t* Parcel::readInPlace(size_t len) const {
    if (len > mDataSize || mDataPos > mDataSize || pad4(len) > mDataSize - mDataPos) {
        return nullptr;
    }
    const uint8_t* item = mData + mDataPos;
    mDataPos += pad4(len);
    return item;
}

template <typename T>
status_t Parcel::writeAligned(T value) {
    status_t err = OK;
    uint8_t* item = writeInPlace(sizeof(T), &err);
    if (!item) return err;
    std::memcpy(item, &value, sizeof(T));
    return OK;
}

template <typename T>
status_t Parcel::readAligned(T* out) const {
    const uint8_t* item = readInPlace(sizeof(T));
    if (!item) return NOT_ENOUGH_DATA;
    std::memcpy(out, item, sizeof(T));
    return OK;
}

// ---- Scalars ----

bool Parcel::holds(const void* p) const {
    const auto* byte = static_cast<const uint8_t*>(p);
    return mData && !std::less<const uint8_t*>()(byte, mData) &&
           std::less<const uint8_t*>()(byte, mData + mDataCapacity);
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
    if (len) std::memcpy(item, data, len);
    return OK;
}

status_t Parcel::read(void* out, size_t len) const {
    const uint8_t* item = readInPlace(len);
    if (!item) return NOT_ENOUGH_DATA;
    if (len) std::memcpy(out, item, len);
    return OK;
}

status_t Parcel::writeInt32(int32_t value) {
    return writeAligned(value);
}
status_t Parcel::writeUint32(uint32_t value) {
    return writeAligned(value);
}
status_t Parcel::writeInt64(int64_t value) {
    return writeAligned(value);
}
status_t Parcel::writeUint64(uint64_t value) {
    return writeAligned(value);
}
status_t Parcel::writeBool(bool value) {
    return writeInt32(value ? 1 : 0);
}

status_t Parcel::readInt32(int32_t* out) const {
    return readAligned(out);
}
status_t Parcel::readUint32(uint32_t* out) const {
    return readAligned(out);
}
status_t Parcel::readInt64(int64_t* out) const {
    return readAligned(out);
}
status_t Parcel::readUint64(uint64_t* out) const {
    return readAligned(out);
}

status_t Parcel::readBool(bool* out) const {
    int32_t word = 0;
    status_t err = readInt32(&word);
    if (err == OK) *out = word != 0;
    return err;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    (void)readInt32(&value);
    return value;
}

uint32_t Parcel::readUint32() const {
    uint32_t value = 0;
    (void)readUint32(&value);
    return value;
}

int64_t Parcel::readInt64() const {
    int64_t value = 0;
    (void)readInt64(&value);
    return value;
}

bool Parcel::readBool() const {
    bool value = false;
    (void)readBool(&value);
    return value;
}

// ---- Strings ----

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (!str) return writeInt32(-1);
    if (holds(str)) {
        const std::u16string copy(str, len);  // as for write(): the source may move
        return writeString16(copy.c_str(), len);
    }
    const size_t size = countedItemSize(len, sizeof(char16_t), sizeof(char16_t));
    if (size == 0) return BAD_VALUE;
    status_t err = OK;
    uint8_t* item = writeInPlace(size, &err);
    if (!item) return err;
    const auto count = static_cast<int32_t>(len);
    std::memcpy(item, &count, 4);
    if (len) std::memcpy(item + 4, str, len * sizeof(char16_t));
    std::memset(item + 4 + len * sizeof(char16_t), 0, sizeof(char16_t));  // the zero unit
    return OK;
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.c_str(), str.size());
}

status_t Parcel::writeString16(const std::optional<String16>& str) {
    return str ? writeString16(*str) : writeInt32(-1);
}

status_t Parcel::writeUtf8AsUtf16(const std::string& str) {
    std::u16string utf16;
    if (!utf8ToUtf16(str, &utf16)) return BAD_VALUE;
    return writeString16(utf16.c_str(), utf16.size());
}

status_t Parcel::writeUtf8AsUtf16(const std::optional<std::string>& str) {
    return str ? writeUtf8AsUtf16(*str) : writeInt32(-1);
}

status_t Parcel::readString16Item(std::u16string* out, bool* isNull) const {
    int32_t count = 0;
    if (status_t err = readInt32(&count); err != OK) return err;
    *isNull = count < 0;
    if (count < 0) return OK;
    const size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(char16_t);
    const uint8_t* units = readInPlace(bytes);
    if (!units) return UNEXPECTED_NULL;
    char16_t last;
    std::memcpy(&last, units + bytes - sizeof(char16_t), sizeof(char16_t));
    if (last != 0) return UNEXPECTED_NULL;
    out->resize(static_cast<size_t>(count));
    if (count) std::memcpy(out->data(), units, bytes - sizeof(char16_t));
    return OK;
}

status_t Parcel::readString16(String16* out) const {
    std::u16string units;
    bool isNull = false;
    status_t err = readString16Item(&units, &isNull);
    if (err == OK && isNull) err = UNEXPECTED_NULL;
    *out = err == OK ? String16(std::move(units)) : String16();
    return err;
}

status_t Parcel::readString16(std::optional<String16>* out) const {
    return readNullable(*this, out, [this](String16* value) { return readString16(value); });
}

status_t Parcel::readUtf8FromUtf16(std::string* out) const {
    std::u16string units;
    bool isNull = false;
    if (status_t err = readString16Item(&units, &isNull); err != OK) return err;
    if (isNull) return UNEXPECTED_NULL;
    return utf16ToUtf8(units, out) ? OK : BAD_VALUE;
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
    if (!val.empty()) std::memcpy(item + 4, val.data(), val.size() * sizeof(T));
    return OK;
}

template <typename T>
status_t Parcel::readArray(std::vector<T>* out) const {
    size_t count = 0;
    if (status_t err = readVectorCount(sizeof(T), &count); err != OK) return err;
    const uint8_t* items = readInPlace(count * sizeof(T));  // the padding must be there too
    if (!items) return BAD_VALUE;
    out->resize(count);
    if (count) std::memcpy(out->data(), items, count * sizeof(T));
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
    for (const String16& s : val) {
        if (status_t err = writeString16(s); err != OK) return err;
    }
    return OK;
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
    // No reserve from the count: a String16 object is several times the 4 bytes an element needs
    // on the wire, so a count backed only by words that fail to read would size a buffer far past
    // the data left. The vector grows with the elements actually read.
    std::vector<String16> values;
    for (size_t i = 0; i < count; ++i) {
        String16 value;
        if (status_t err = readString16(&value); err != OK) return err;
        values.push_back(std::move(value));
    }
    *out = std::move(values);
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
    std::u16string descriptor;
    bool isNull = false;
    if (readString16Item(&descriptor, &isNull) != OK || isNull) return false;
    return header == kVendorHeader && strzcmp16(descriptor.data(), descriptor.size(),
                                                interface.c_str(), interface.size()) == 0;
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
}

void Parcel::clearWriteLimit() {
    mWriteLimit = SIZE_MAX;
    mWriteLimitError = NO_MEMORY;
}

Parcel::ScopedWriteLimit::ScopedWriteLimit(size_t limit, status_t error)
    : mPrevious(tScopedWriteLimit), mLimit(limit), mError(error) {
    tScopedWriteLimit = this;
}

Parcel::ScopedWriteLimit::~ScopedWriteLimit() {
    tScopedWriteLimit = mPrevious;
}

}  // namespace android
