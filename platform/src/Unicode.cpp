// Strict UTF-8 <-> UTF-16 conversion. Both directions validate completely before touching the
// output, so a failure leaves it unchanged.
#include <utils/Unicode.h>

#include <cstdint>

namespace android {

namespace {

// Decodes one code point at `in[i]`; false for any ill-formed sequence.
bool decodeUtf8(std::string_view in, size_t* i, char32_t* cp) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
    const uint8_t lead = byte(*i);
    size_t extra;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        *cp = lead;
        *i += 1;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    if (in.size() - *i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t next = byte(*i + k);
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *cp = value;
    *i += extra + 1;
    return true;
}

void appendUtf16(char32_t cp, std::u16string* out) {
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one code point at `in[i]`; false for a lone surrogate.
bool decodeUtf16(std::u16string_view in, size_t* i, char32_t* cp) {
    char32_t unit = in[*i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (*i + 1 == in.size() || in[*i + 1] < 0xDC00 || in[*i + 1] > 0xDFFF) return false;
        *cp = 0x10000 + ((unit - 0xD800) << 10) + (in[*i + 1] - 0xDC00);
        *i += 2;
        return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    *cp = unit;
    *i += 1;
    return true;
}

void appendUtf8(char32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool utf8ToUtf16(std::string_view in, std::u16string* out) {
    std::u16string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!decodeUtf8(in, &i, &cp)) return false;
        appendUtf16(cp, &result);
    }
    *out = std::move(result);
    return true;
}

bool utf16ToUtf8(std::u16string_view in, std::string* out) {
    std::string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!decodeUtf16(in, &i, &cp)) return false;
        appendUtf8(cp, &result);
    }
    *out = std::move(result);
    return true;
}

std::u16string utf8ToUtf16Lenient(std::string_view in) {
    std::u16string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!decodeUtf8(in, &i, &cp)) cp = 0xFFFD, i += 1;
        appendUtf16(cp, &result);
    }
    return result;
}

std::string utf16ToUtf8Lenient(std::u16string_view in) {
    std::string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!decodeUtf16(in, &i, &cp)) cp = 0xFFFD, i += 1;
        appendUtf8(cp, &result);
    }
    return result;
}

}  // namespace android
