/*
 * Builds UTF-8 strings from UTF-16 text and printf-style formats; both variadic functions pass
 * their arguments to appendFormatV, which measures, then writes.
 */
#include <utils/String8.h>

#include <cstdio>
#include <ostream>

#include <utils/String16.h>
#include <utils/Unicode.h>

namespace android {

String8::String8(const String16& utf16) : mString(utf16ToUtf8Lenient(utf16.view())) {}

String8 String8::format(const char* fmt, ...) {
    String8 result;
    va_list args;
    va_start(args, fmt);
    result.appendFormatV(fmt, args);
    va_end(args);
    return result;
}

String8& String8::appendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    appendFormatV(fmt, args);
    va_end(args);
    return *this;
}

String8& String8::appendFormatV(const char* fmt, va_list args) {
    // Measuring consumes a va_list, so it works on a copy and leaves `args` for the real write.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed <= 0) return *this;
    const size_t old = mString.size();
    // The extra byte holds vsnprintf's terminator and is then cut off: adding 3 characters to 5
    // resizes to 9, then 8.
    mString.resize(old + static_cast<size_t>(needed) + 1);
    std::vsnprintf(&mString[old], static_cast<size_t>(needed) + 1, fmt, args);
    mString.resize(old + static_cast<size_t>(needed));
    return *this;
}

std::ostream& operator<<(std::ostream& os, const String8& s) {
    return os << s.toStdString();
}

}  // namespace android
