#include <utils/String16.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include <utils/String8.h>
#include <utils/Unicode.h>

namespace android {

namespace {

std::u16string_view terminated(const char16_t* s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

}  // namespace

String16::String16(const char16_t* s) {
    const std::u16string_view text = terminated(s);
    assign(text.data(), text.size());
}

String16::String16(const char* utf8) : String16(utf8ToUtf16Lenient(utf8 ? utf8 : "")) {}
String16::String16(const char* utf8, size_t len) : String16(utf8ToUtf16Lenient({utf8, len})) {}
String16::String16(const String8& utf8) : String16(utf8ToUtf16Lenient(utf8.view())) {}

char16_t* String16::resize(size_t len, size_t keep) {
    if (len > mCapacity) {
        // Geometric, for strings built by appending; exact for the first heap block.
        const size_t capacity = mData == mInline ? len : std::max(len, 2 * mCapacity);
        auto* block = new char16_t[capacity + 1];
        if (keep) std::memcpy(block, mData, keep * sizeof(char16_t));
        release();
        mData = block;
        mCapacity = capacity;
    }
    mSize = len;
    mData[len] = 0;
    return mData;
}

String16& String16::assignOutOfLine(const char16_t* s, size_t len) {
    if (len <= mCapacity) {
        // `s` may be part of this string: moved within the storage, the zero unit after.
        if (len) std::memmove(mData, s, len * sizeof(char16_t));
        mData[len] = 0;
        mSize = len;
        return *this;
    }
    // Longer than the storage, so not part of it: a new block, then the copy.
    char16_t* units = resize(len, 0);
    std::memcpy(units, s, len * sizeof(char16_t));
    return *this;
}

void String16::take(String16& o) noexcept {
    if (o.mData == o.mInline) {
        std::memcpy(mInline, o.mInline, (o.mSize + 1) * sizeof(char16_t));
        mData = mInline;
        mCapacity = kInlineUnits;
    } else {
        mData = o.mData;
        mCapacity = o.mCapacity;
    }
    mSize = o.mSize;
    o.mData = o.mInline;
    o.mSize = 0;
    o.mCapacity = kInlineUnits;
    o.mInline[0] = 0;
}

String16& String16::append(const String16& other) {
    const size_t old = mSize;
    const size_t added = other.mSize;
    if (&other == this) {
        const String16 copy(other);
        return append(copy);
    }
    char16_t* units = resize(old + added, old);
    if (added) std::memcpy(units + old, other.mData, added * sizeof(char16_t));
    return *this;
}

int strzcmp16(const char16_t* s1, size_t n1, const char16_t* s2, size_t n2) {
    const size_t n = n1 < n2 ? n1 : n2;
    // Equal runs are the common case (a descriptor check): one bulk compare, and the unit loop
    // only to order the first difference.
    if (n && std::memcmp(s1, s2, n * sizeof(char16_t)) == 0)
        return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        if (s1[i] != s2[i]) return static_cast<int>(s1[i]) - static_cast<int>(s2[i]);
    }
    return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

std::ostream& operator<<(std::ostream& os, const String16& s) {
    return os << utf16ToUtf8Lenient(s.view());
}

}  // namespace android
