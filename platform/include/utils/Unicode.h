// Strict conversions between UTF-8 and UTF-16 for the wire.
//
// Both reject ill-formed input instead of repairing it: overlong forms, surrogate code points and
// values past U+10FFFF in UTF-8, and unpaired surrogates in UTF-16. On failure `out` is unchanged.
// Each runs in two passes over whole runs of the input: the first validates and measures, the
// second writes the output once into storage of the exact size; runs of ASCII go eight bytes (or
// four units) at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace android {

bool utf8ToUtf16(std::string_view in, std::u16string* out);
bool utf16ToUtf8(std::u16string_view in, std::string* out);

// The two passes on their own, for callers that own the output storage (a parcel converts
// straight into its data). The measuring pass returns false for ill-formed input; the writing
// pass takes only input the measuring pass accepted and writes exactly the measured length.
bool measureUtf8AsUtf16(std::string_view in, size_t* units);
void convertUtf8ToUtf16(std::string_view in, char16_t* out);
bool measureUtf16AsUtf8(std::u16string_view in, size_t* bytes);
void convertUtf16ToUtf8(std::u16string_view in, char* out);

// Repairing conversions for display and construction: each ill-formed sequence or unpaired
// surrogate becomes U+FFFD.
std::u16string utf8ToUtf16Lenient(std::string_view in);
std::string utf16ToUtf8Lenient(std::u16string_view in);

}  // namespace android
