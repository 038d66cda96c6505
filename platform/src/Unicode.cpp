// Strict UTF-8 <-> UTF-16 conversion. Both directions validate completely before touching the
// output, so a failure leaves it unchanged; the same decoders serve the repairing forms.
#include <utils/Unicode.h>

#include <cstdint>
#include <cstring>

namespace android {

namespace {

// Decodes one code point at `in[i]`; false for any ill-formed sequence.
bool decodeUtf8(std::string_view in, size_t* i, char32_t* cp) {
    // Bytes are read as unsigned because plain char may be signed: 0xC3 would then be negative and
    // pass the ASCII test below.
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
    // The sequence must fit in what is left: a two-byte lead on the last byte has 1 <= 1 and fails
    // before anything past the end is read. Callers keep *i below the size, so the subtraction
    // cannot wrap.
    if (in.size() - *i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t next = byte(*i + k);
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms fall below the minimum (C0 80 decodes to 0, under 0x80), F4 90 80 80 gives
    // 0x110000, past the last code point, and ED A0 80 gives the surrogate 0xD800. A failure
    // leaves *i where it was, which the lenient form relies on.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *cp = value;
    *i += extra + 1;
    return true;
}

// Writes the code point's one or two units at `out`; returns how many.
size_t encodeUtf16(char32_t cp, char16_t* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    // U+1F600 leaves 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200, give
    // 0xDE00.
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// Decodes one code point at `in[i]`; false for a lone surrogate.
bool decodeUtf16(std::u16string_view in, size_t* i, char32_t* cp) {
    char32_t unit = in[*i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The end is tested first, so that the next unit is read only when there is one.
        if (*i + 1 == in.size() || in[*i + 1] < 0xDC00 || in[*i + 1] > 0xDFFF) return false;
        *cp = 0x10000 + ((unit - 0xD800) << 10) + (in[*i + 1] - 0xDC00);
        *i += 2;
        return true;
    }
    // A low surrogate seen here has no partner, as the branch above consumes a pair whole.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    *cp = unit;
    *i += 1;
    return true;
}

// Writes the code point's one to four bytes at `out`; returns how many.
size_t encodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Whole words of ASCII: eight bytes or four units with no bit above 0x7F.
constexpr uint64_t kAsciiBytes = 0x8080808080808080ULL;
// The mask repeats for each unit, so the test gives the same answer in either byte order.
constexpr uint64_t kAsciiUnits = 0xFF80FF80FF80FF80ULL;

template <typename Unit>
uint64_t loadWord(const Unit* p) {
    // Copied rather than read through a cast pointer, since the text may start at any address. It
    // reads eight bytes whatever the unit, so the caller checks first that they remain.
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace

// Counts the units and validates in one pass; `*units` is set only on success. C3 A9 counts one
// unit, a four-byte sequence two.
bool measureUtf8AsUtf16(std::string_view in, size_t* units) {
    size_t count = 0;
    size_t i = 0;
    while (i < in.size()) {
        // A word with any non-ASCII byte falls through to decode a single code point, after which
        // the word test is tried again from the new position.
        if (in.size() - i >= 8 && (loadWord(in.data() + i) & kAsciiBytes) == 0) {
            i += 8, count += 8;
            continue;
        }
        char32_t cp;
        if (!decodeUtf8(in, &i, &cp)) return false;
        count += cp < 0x10000 ? 1 : 2;
    }
    *units = count;
    return true;
}

// Requires input that measureUtf8AsUtf16 accepted and room for the units it counted. The decoder's
// result is dropped here: on ill-formed input the index would not advance and the loop would not
// end.
void convertUtf8ToUtf16(std::string_view in, char16_t* out) {
    size_t i = 0;
    while (i < in.size()) {
        if (in.size() - i >= 8 && (loadWord(in.data() + i) & kAsciiBytes) == 0) {
            for (size_t k = 0; k < 8; ++k)
                out[k] = static_cast<unsigned char>(in[i + k]);
            i += 8, out += 8;
            continue;
        }
        char32_t cp = 0;
        (void)decodeUtf8(in, &i, &cp);
        out += encodeUtf16(cp, out);
    }
}

bool measureUtf16AsUtf8(std::u16string_view in, size_t* bytes) {
    size_t count = 0;
    size_t i = 0;
    while (i < in.size()) {
        if (in.size() - i >= 4 && (loadWord(in.data() + i) & kAsciiUnits) == 0) {
            i += 4, count += 4;
            continue;
        }
        char32_t cp;
        if (!decodeUtf16(in, &i, &cp)) return false;
        // One unit can need up to three bytes (U+20AC does), while a surrogate pair, two units,
        // needs four.
        count += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    *bytes = count;
    return true;
}

// Holds to the same contract as convertUtf8ToUtf16: text already measured, and an output of
// exactly that many bytes or more.
void convertUtf16ToUtf8(std::u16string_view in, char* out) {
    size_t i = 0;
    while (i < in.size()) {
        if (in.size() - i >= 4 && (loadWord(in.data() + i) & kAsciiUnits) == 0) {
            for (size_t k = 0; k < 4; ++k)
                out[k] = static_cast<char>(in[i + k]);
            i += 4, out += 4;
            continue;
        }
        char32_t cp = 0;
        (void)decodeUtf16(in, &i, &cp);
        out += encodeUtf8(cp, out);
    }
}

bool utf8ToUtf16(std::string_view in, std::u16string* out) {
    size_t units = 0;
    if (!measureUtf8AsUtf16(in, &units)) return false;
    // Resized only after the whole input proved valid, so a failure keeps the old contents. Empty
    // input succeeds and empties `out`.
    out->resize(units);
    convertUtf8ToUtf16(in, out->data());
    return true;
}

bool utf16ToUtf8(std::u16string_view in, std::string* out) {
    size_t bytes = 0;
    if (!measureUtf16AsUtf8(in, &bytes)) return false;
    out->resize(bytes);
    convertUtf16ToUtf8(in, out->data());
    return true;
}

std::u16string utf8ToUtf16Lenient(std::string_view in) {
    std::u16string result;
    // Enough for any input: no sequence yields more units than it has bytes, and a bad byte yields
    // one.
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        // Only one byte is skipped, so that a valid character right after a broken sequence
        // survives: E2 82 41 becomes U+FFFD, U+FFFD, 'A'.
        if (!decodeUtf8(in, &i, &cp)) cp = 0xFFFD, i += 1;
        char16_t units[2];
        result.append(units, encodeUtf16(cp, units));
    }
    return result;
}

std::string utf16ToUtf8Lenient(std::u16string_view in) {
    std::string result;
    // Just a starting size, exact for ASCII; other text can take up to three bytes a unit and
    // makes the string grow.
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!decodeUtf16(in, &i, &cp)) cp = 0xFFFD, i += 1;
        char bytes[4];
        result.append(bytes, encodeUtf8(cp, bytes));
    }
    return result;
}

}  // namespace android
