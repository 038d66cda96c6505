// String16: an immutable-by-value UTF-16 string, the string type of the binder wire.
//
// Holds any sequence of UTF-16 code units (embedded zeros and lone surrogates included), with
// size() in code units. Constructing from UTF-8 converts; ill-formed UTF-8 input becomes U+FFFD
// per bad sequence, so construction never fails. Use utf8ToUtf16 (<utils/Unicode.h>) where bad
// input must be reported instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace android {

class Parcel;
class String8;

// A UTF-16 constant laid out at build time: its length word, then its units and a zero unit.
// It needs no construction at load, so it can seed String16 statics in any initialisation order.
template <size_t N>
struct StaticString16 {
    constexpr StaticString16(const char16_t (&s)[N]) : size(N - 1), data() {  // NOLINT
        for (size_t i = 0; i < N; ++i)
            data[i] = s[i];
    }
    int32_t size;
    char16_t data[N];
};

class String16 {
  public:
    // Strings of up to this many units live inside the object, with no heap allocation: most
    // names, short messages and array elements of a call.
    static constexpr size_t kInlineUnits = 15;

    String16() { mInline[0] = 0; }
    explicit String16(const char16_t* s);
    String16(const char16_t* s, size_t len) { assign(s, len); }
    explicit String16(const std::u16string& s) : String16(s.data(), s.size()) {}
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t len);
    explicit String16(const String8& utf8);
    template <size_t N>
    String16(const StaticString16<N>& s)  // NOLINT: implicit, like a literal
        : String16(s.data, static_cast<size_t>(s.size)) {}
    String16(const String16& o) : String16(o.mData, o.mSize) {}
    String16(String16&& o) noexcept { take(o); }
    String16& operator=(const String16& o) {
        if (this != &o) assign(o.mData, o.mSize);
        return *this;
    }
    String16& operator=(String16&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~String16() { release(); }

    // Replaces the contents with `len` units at `s` (which may be part of this string), reusing
    // the storage when it has room.
    String16& assign(const char16_t* s, size_t len) {
        if (len > kInlineUnits || len > mCapacity) return assignOutOfLine(s, len);
        copyShort(mData, s, len);
        mData[len] = 0;
        mSize = len;
        return *this;
    }

    // Length in UTF-16 code units.
    size_t size() const { return mSize; }
    size_t length() const { return mSize; }
    bool empty() const { return mSize == 0; }
    // Zero-terminated units.
    const char16_t* c_str() const { return mData; }
    const char16_t* string() const { return mData; }
    std::u16string_view view() const { return {mData, mSize}; }

    String16& append(const String16& other);
    String16& operator+=(const String16& other) { return append(other); }

    bool operator==(const String16& o) const { return view() == o.view(); }
    bool operator!=(const String16& o) const { return view() != o.view(); }
    bool operator<(const String16& o) const { return view() < o.view(); }

  private:
    // The parcel writes units with the same short copy.
    friend class Parcel;

    String16& assignOutOfLine(const char16_t* s, size_t len);
    // Copies up to kInlineUnits units with at most two overlapping fixed-size copies, reading and
    // writing only the `len` units: no call for the strings that are kept inline.
    static void copyShort(char16_t* to, const char16_t* from, size_t len) {
        static_assert(kInlineUnits * sizeof(char16_t) <= 32);
        auto* d = reinterpret_cast<unsigned char*>(to);
        const auto* f = reinterpret_cast<const unsigned char*>(from);
        const size_t n = len * sizeof(char16_t);
        if (n >= 16) {
            copyPair<16>(d, f, n);
        } else if (n >= 8) {
            copyPair<8>(d, f, n);
        } else if (n >= 4) {
            copyPair<4>(d, f, n);
        } else if (n == 2) {
            __builtin_memcpy(d, f, 2);
        }
    }
    // The first and the last K of n bytes, K <= n <= 2K.
    template <size_t K>
    static void copyPair(unsigned char* d, const unsigned char* f, size_t n) {
        unsigned char head[K];
        unsigned char tail[K];
        __builtin_memcpy(head, f, K);
        __builtin_memcpy(tail, f + n - K, K);
        __builtin_memcpy(d, head, K);
        __builtin_memcpy(d + n - K, tail, K);
    }
    // Room for `len` units and the zero unit, keeping the first `keep` units; sets the size and
    // the zero unit and returns the units to fill in.
    char16_t* resize(size_t len, size_t keep);
    void release() {
        if (mData != mInline) delete[] mData;
    }
    // Moves `o`'s contents here (this string holds nothing) and leaves `o` empty.
    void take(String16& o) noexcept;

    // The units: mInline, or a heap block of mCapacity + 1 units.
    char16_t* mData = mInline;
    size_t mSize = 0;
    size_t mCapacity = kInlineUnits;
    // Only the units up to the zero unit are ever set: an empty string costs one store.
    char16_t mInline[kInlineUnits + 1];
};

// Compares two counted UTF-16 strings unit by unit, then by length: 0 only when both lengths and
// all units are equal; negative or positive as the first string orders before or after the second.
int strzcmp16(const char16_t* s1, size_t n1, const char16_t* s2, size_t n2);

// Prints the string as UTF-8.
std::ostream& operator<<(std::ostream& os, const String16& s);

}  // namespace android
