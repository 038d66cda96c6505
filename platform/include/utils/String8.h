// String8: a UTF-8 string, the type of status messages and printable descriptions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace android {

class String16;

// Holds bytes as given: the inline constructors and appends don't check that they are UTF-8, and
// lengths count bytes, so "é" has size 2.
class String8 {
  public:
    String8() = default;
    // A null pointer gives an empty string, since std::string must not be built from null.
    String8(const char* s) : mString(s ? s : "") {}  // NOLINT: implicit, like std::string
    // Keeps embedded zeros; `s` must point at `len` readable bytes.
    String8(const char* s, size_t len) : mString(s, len) {}
    explicit String8(std::string s) : mString(std::move(s)) {}
    // Converts UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
    explicit String8(const String16& utf16);

    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Valid only until the string is next modified or destroyed.
    const char* c_str() const { return mString.c_str(); }
    const char* string() const { return mString.c_str(); }
    size_t size() const { return mString.size(); }
    size_t length() const { return mString.size(); }
    bool empty() const { return mString.empty(); }
    const std::string& toStdString() const { return mString; }
    std::string_view view() const { return mString; }

    String8& append(std::string_view s) {
        mString.append(s);
        return *this;
    }
    String8& operator+=(std::string_view s) { return append(s); }
    // Without this overload a literal would be ambiguous between string_view and String8. Unlike
    // the constructor, it needs a non-null `s`.
    String8& operator+=(const char* s) { return append(s); }
    String8& operator+=(const String8& s) { return append(s.mString); }
    // The format is argument 2 because `this` counts as the first; static format() has none.
    String8& appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    bool operator==(const String8& o) const { return mString == o.mString; }
    bool operator!=(const String8& o) const { return mString != o.mString; }
    // Orders by unsigned byte value, not by locale.
    bool operator<(const String8& o) const { return mString < o.mString; }

  private:
    String8& appendFormatV(const char* fmt, va_list args);

    std::string mString;
};

std::ostream& operator<<(std::ostream& os, const String8& s);

}  // namespace android
