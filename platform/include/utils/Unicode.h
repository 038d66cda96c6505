// Strict conversions between UTF-8 and UTF-16 for the wire.
//
// Both reject ill-formed input instead of repairing it: overlong forms, surrogate code points and
// values past U+10FFFF in UTF-8, and unpaired surrogates in UTF-16. On failure `out` is unchanged.
#pragma once

#include <string>
#include <string_view>

namespace android {

bool utf8ToUtf16(std::string_view in, std::u16string* out);
bool utf16ToUtf8(std::u16string_view in, std::string* out);

// Repairing conversions for display and construction: each ill-formed sequence or unpaired
// surrogate becomes U+FFFD.
std::u16string utf8ToUtf16Lenient(std::string_view in);
std::string utf16ToUtf8Lenient(std::u16string_view in);

}  // namespace android
