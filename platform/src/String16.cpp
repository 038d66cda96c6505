#include <utils/String16.h>

#include <ostream>

#include <utils/String8.h>
#include <utils/Unicode.h>

namespace android {

String16::String16(const char16_t* s) : mString(s ? s : u"") {}
String16::String16(const char16_t* s, size_t len) : mString(s, len) {}
String16::String16(const char* utf8) : mString(utf8ToUtf16Lenient(utf8 ? utf8 : "")) {}
String16::String16(const char* utf8, size_t len) : mString(utf8ToUtf16Lenient({utf8, len})) {}
String16::String16(const String8& utf8) : mString(utf8ToUtf16Lenient(utf8.view())) {}

String16& String16::append(const String16& other) {
    mString += other.mString;
    return *this;
}

int strzcmp16(const char16_t* s1, size_t n1, const char16_t* s2, size_t n2) {
    const size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        if (s1[i] != s2[i]) return static_cast<int>(s1[i]) - static_cast<int>(s2[i]);
    }
    return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

std::ostream& operator<<(std::ostream& os, const String16& s) {
    return os << utf16ToUtf8Lenient(s.view());
}

}  // namespace android
