// String16, String8, strzcmp16, the strict UTF conversions, and the names of status codes.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Unicode.h>

namespace {

using android::String16;
using android::String8;

// "é" is two bytes of UTF-8 and one UTF-16 unit; U+1F600 is four bytes and a surrogate pair.
const char kUtf8[] = "h\xc3\xa9 \xf0\x9f\x98\x80";
// Counted out: h, é, space and the two surrogates make 5 units, against 1 + 2 + 1 + 4 = 8 bytes in
// kUtf8.
const char16_t kUtf16[] = u"h\u00e9 \U0001F600";

TEST(String16, ConvertsFromAndToUtf8AndCountsUtf16Units) {
    const String16 s(kUtf8);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s, String16(kUtf16));
    EXPECT_EQ(String8(s), String8(kUtf8));
    EXPECT_EQ(String16(String8(kUtf8)), s);

    std::ostringstream os;
    // Both string types stream as UTF-8, so the two halves around the bar are the same bytes
    // although one is stored as UTF-16.
    os << s << '|' << String8(kUtf8);
    EXPECT_EQ(os.str(), std::string(kUtf8) + "|" + kUtf8);
}

TEST(String16, KeepsEmbeddedZerosAndCountsThem) {
    // The length is passed because a zero-terminated reading of this literal would stop after one
    // unit. The comparison with "a" then shows that equality does not stop at the zero either.
    const String16 s(u"a\0b", 3);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_NE(s, String16(u"a"));
}

TEST(String16, ConstructionFromIllFormedUtf8ReplacesTheBadBytes) {
    // The literal is split because b is a hex digit: written together, \xffb would be read as one
    // escape.
    EXPECT_EQ(String16("a\xff"
                       "b"),
              String16(u"a\uFFFDb"));
    // The opposite direction replaces too: a high surrogate with no partner becomes ef bf bd, the
    // UTF-8 form of U+FFFD.
    EXPECT_EQ(String8(String16(u"a\xD800")), String8("a\xef\xbf\xbd"));
}

TEST(Strzcmp16, ComparesUnitsThenLengths) {
    struct Case {
        std::u16string a;
        std::u16string b;
        int sign;
    };
    // A prefix sorts before the longer string, and an embedded zero counts as a unit, so "a\0" of
    // length 2 is greater than "a". U+FFFF has to compare as unsigned: taken as a signed 16-bit
    // value it would be -1 and sort below 'a'.
    const Case cases[] = {
            {u"", u"", 0},
            {u"ab", u"ab", 0},
            {u"a", u"ab", -1},
            {u"ab", u"a", 1},
            {u"ab", u"ac", -1},
            {u"b", u"ab", 1},
            {std::u16string(u"a\0", 2), u"a", 1},
            {u"\uFFFF", u"a", 1},
    };
    for (const Case& c : cases) {
        const int result = android::strzcmp16(c.a.data(), c.a.size(), c.b.data(), c.b.size());
        // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1
        // before the comparison.
        EXPECT_EQ((result > 0) - (result < 0), c.sign)
                << "a has " << c.a.size() << " units, b has " << c.b.size();
    }
}

TEST(Utf8ToUtf16, AcceptsWellFormedInputAndRefusesEveryIllFormedSequence) {
    struct Case {
        const char* name;
        std::string utf8;
        bool wellFormed;
    };
    // The refused inputs each break a different rule. c0 80 spends two bytes on the value 0, ed a0
    // 80 decodes to the surrogate D800, and f4 90 80 80 decodes to 0x110000, one past the last
    // code point. In the last case '(' is 0x28, outside the continuation range 80 to BF.
    const Case cases[] = {
            {"empty", "", true},
            {"one to four bytes", kUtf8, true},
            {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
            {"overlong NUL", "\xc0\x80", false},
            {"overlong three-byte", "\xe0\x80\xaf", false},
            {"encoded surrogate", "\xed\xa0\x80", false},
            {"past U+10FFFF", "\xf4\x90\x80\x80", false},
            {"cut sequence", "a\xe2\x82", false},
            {"lone continuation byte", "\x80", false},
            {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
            {"lead followed by ASCII", "\xc3(", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recognisable starting value makes a partial write visible: after a refusal the output
        // must hold exactly this, even if some units had been decoded before the bad byte.
        std::u16string out = u"unchanged";
        EXPECT_EQ(android::utf8ToUtf16(c.utf8, &out), c.wellFormed);
        if (!c.wellFormed) {
            EXPECT_EQ(out, u"unchanged");
        }
        // Converting back must give the same bytes, so accepted input loses nothing on the way.
        if (c.wellFormed) {
            std::string back;
            EXPECT_TRUE(android::utf16ToUtf8(out, &back));
            EXPECT_EQ(back, c.utf8);
        }
    }
}

TEST(Utf16ToUtf8, RefusesUnpairedSurrogates) {
    // Both kinds of surrogate are tried alone, then a high one at the end, a pair in the wrong
    // order, and a high one followed by an ordinary unit. The last literal is split so that 'a' is
    // not taken as another hex digit.
    for (const std::u16string& bad : {std::u16string(u"\xD800"), std::u16string(u"\xDC00"),
                                      std::u16string(u"a\xD83D"), std::u16string(u"\xDE00\xD83D"),
                                      std::u16string(u"\xD83D"
                                                     u"a")}) {
        std::string out = "unchanged";
        EXPECT_FALSE(android::utf16ToUtf8(bad, &out));
        EXPECT_EQ(out, "unchanged");
    }
}

// The conversions take whole runs of ASCII at a time: every sequence, well-formed or not, must
// give the same verdict and the same units at every offset inside and around such runs.
TEST(Utf8ToUtf16, GivesTheSameVerdictAndUnitsAtEveryOffsetInARunOfAscii) {
    // 7f is the largest one-byte value, so it sits on the border between ASCII and the multi-byte
    // leads. The last entry has a lead byte followed by ASCII, which must not be swallowed as part
    // of a run.
    const std::pair<std::string, bool> sequences[] = {
            {"\xc3\xa9", true},
            {"\xe2\x82\xac", true},
            {"\xf0\x9f\x98\x80", true},
            {"\x7f", true},
            {"\xc0\x80", false},
            {"\xed\xa0\x80", false},
            {"\xe2\x82", false},
            {"\x80", false},
            {"\xf4\x90\x80\x80", false},
            {"\xc3"
             "a",
             false},
    };
    for (const auto& [sequence, wellFormed] : sequences) {
        // Offsets 0 to 17 move the sequence across the 8 and 16 byte marks, and the suffix lengths
        // 7, 8 and 9 do the same for what follows it. A change to the run length needs these
        // ranges checked again.
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
                const std::string prefix(before, 'p');
                const std::string suffix(after, 's');
                const std::string input = prefix + sequence + suffix;
                SCOPED_TRACE("sequence at offset " + std::to_string(before) + " of " +
                             std::to_string(input.size()));
                std::u16string out = u"unchanged";
                ASSERT_EQ(android::utf8ToUtf16(input, &out), wellFormed);
                if (!wellFormed) {
                    EXPECT_EQ(out, u"unchanged");
                    continue;
                }
                std::u16string middle;
                // The sequence converted alone serves as the reference for the middle. ASCII bytes
                // widen one to one, so with 3 before, 1 after and e2 82 ac the 7 input bytes must
                // give 5 units: ppp, U+20AC, s.
                ASSERT_TRUE(android::utf8ToUtf16(sequence, &middle));
                EXPECT_EQ(out, std::u16string(prefix.begin(), prefix.end()) + middle +
                                       std::u16string(suffix.begin(), suffix.end()));
                std::string back;
                ASSERT_TRUE(android::utf16ToUtf8(out, &back));
                EXPECT_EQ(back, input);
            }
        }
    }
}

TEST(Utf16ToUtf8, GivesTheSameVerdictAtEveryOffsetInARunOfAscii) {
    const std::pair<std::u16string, bool> sequences[] = {
            {u"\u00e9", true},  {u"\u20ac", true},  {u"\U0001F600", true},
            {u"\xD800", false}, {u"\xDC00", false}, {u"\xDE00\xD83D", false},
    };
    for (const auto& [sequence, wellFormed] : sequences) {
        for (size_t before = 0; before <= 9; ++before) {
            // The lengths here count UTF-16 units, two bytes each, so 3, 4 and 5 surround an
            // 8-byte run just as 7, 8 and 9 do for UTF-8 input.
            for (size_t after : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}}) {
                const std::u16string input =
                        std::u16string(before, u'p') + sequence + std::u16string(after, u's');
                SCOPED_TRACE("sequence at offset " + std::to_string(before));
                std::string out = "unchanged";
                ASSERT_EQ(android::utf16ToUtf8(input, &out), wellFormed);
                if (!wellFormed) {
                    EXPECT_EQ(out, "unchanged");
                    continue;
                }
                // On well-formed input the lenient conversion has nothing to replace, so it must
                // agree byte for byte with the strict one.
                EXPECT_EQ(out, android::utf16ToUtf8Lenient(input));
            }
        }
    }
}

// Short strings are kept inside the object, longer ones on the heap; copies, moves, assignments
// and appends across that boundary keep the units and the zero after them.
TEST(String16, KeepsItsUnitsAcrossTheInlineLimit) {
    const size_t limit = String16::kInlineUnits;
    // The sizes lie on both sides of the limit as well as on it, where an off-by-one in the choice
    // of storage, or in the room for the terminator, would show.
    for (const size_t n : {size_t{0}, size_t{1}, limit - 1, limit, limit + 1, 4 * limit}) {
        SCOPED_TRACE(std::to_string(n) + " units");
        std::u16string units;
        // Neighbouring units differ, so a shifted or dropped unit changes the comparison, which a
        // run of one letter would hide in part.
        for (size_t i = 0; i < n; ++i)
            units.push_back(static_cast<char16_t>(u'A' + i % 26));
        const String16 s(units.data(), units.size());
        EXPECT_EQ(s.view(), units);
        EXPECT_EQ(s.c_str()[n], u'\0');

        String16 copy(s);
        EXPECT_EQ(copy, s);
        String16 moved(std::move(copy));
        EXPECT_EQ(moved, s);
        EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from String16 is empty
        // The moved-from string must still offer a readable terminator, not a null pointer or the
        // storage it gave away.
        EXPECT_EQ(copy.c_str()[0], u'\0');

        String16 assigned(u"something else entirely, past the inline limit");
        // The target starts with other, longer content, so leftovers of it would show when a short
        // string is assigned. The move assignment below then replaces content that is already
        // equal.
        assigned = s;
        EXPECT_EQ(assigned, s);
        assigned = std::move(moved);
        EXPECT_EQ(assigned, s);

        String16 grown(s);
        // A string that starts inline can pass the limit during these appends, for example from
        // limit - 1 units to twice that plus one, so its units have to move to the heap in
        // between.
        grown += s;
        grown.append(String16(u"!"));
        EXPECT_EQ(grown.view(), units + units + u"!");
        EXPECT_EQ(grown.c_str()[grown.size()], u'\0');
        // Source and destination are the same object here: growing the storage must not invalidate
        // the units still to be appended, and the length to add is the one from before the call.
        grown += grown;
        EXPECT_EQ(grown.view(), units + units + u"!" + units + units + u"!");

        // A string assigned a part of itself.
        String16 part(s);
        // The source pointer lies inside the string's own storage, so freeing or overwriting that
        // storage before the units are copied would corrupt the result. For n = 1, n / 2 is 0 and
        // the whole string is assigned to itself; for n = 0 the part is empty.
        part.assign(part.c_str() + n / 2, n - n / 2);
        EXPECT_EQ(part.view(), units.substr(n / 2));
    }
}

// Every status_t with its wire number and its printed name.
TEST(StatusToString, NamesEveryCodeAndPrintsTheNumberOfAnUnknownOne) {
    // Two families of numbers are mixed. The small ones are negated Linux errno values, such as
    // -12 for ENOMEM; the others count up from INT32_MIN, so BAD_TYPE is INT32_MIN + 1 and
    // UNEXPECTED_NULL is INT32_MIN + 8.
    const std::pair<android::status_t, const char*> codes[] = {
            {0, "OK"},
            {INT32_MIN, "UNKNOWN_ERROR"},
            {-12, "NO_MEMORY"},
            {-38, "INVALID_OPERATION"},
            {-22, "BAD_VALUE"},
            {-2147483647, "BAD_TYPE"},
            {-2, "NAME_NOT_FOUND"},
            {-1, "PERMISSION_DENIED"},
            {-19, "NO_INIT"},
            {-17, "ALREADY_EXISTS"},
            {-32, "DEAD_OBJECT"},
            {-2147483646, "FAILED_TRANSACTION"},
            {-75, "BAD_INDEX"},
            {-61, "NOT_ENOUGH_DATA"},
            {-11, "WOULD_BLOCK"},
            {-110, "TIMED_OUT"},
            {-74, "UNKNOWN_TRANSACTION"},
            {-2147483641, "FDS_NOT_ALLOWED"},
            {-2147483640, "UNEXPECTED_NULL"},
    };
    for (const auto& [code, name] : codes) {
        EXPECT_EQ(android::statusToString(code), name);
    }
    EXPECT_NE(android::statusToString(-9999).find("-9999"), std::string::npos);
}

}  // namespace
