/*
 * Pins down the conversions between UTF-8, here called ANSI, and UTF-16, and the case folding used
 * to compare names. Most conversion tests go through two helpers that put a guard element behind
 * the buffer, so those calls also check for writes past the capacity. Results are counts without
 * the terminator, or -1 on failure. The comparison tests hold CompareNoCase, EqualsNoCase and
 * CompareKeys to one another, and the fallback fold to the system's case table where the locale
 * exists.
 */
#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

std::u16string ToUtf16(const std::string& text, std::size_t capacity, long* result) {
    // The extra element is the guard: it lies just past the capacity passed on, and a changed
    // value means an overrun. The string is then read up to its terminator, so the conversion must
    // write one whenever capacity is above 0, even when it fails; with 0 there is no room for it
    // and the buffer is not read as text.
    std::vector<char16_t> buffer(capacity + 1, u'\xAAAA');
    *result = AnsiToUtf16(text.c_str(), buffer.data(), capacity);
    EXPECT_EQ(buffer[capacity], u'\xAAAA') << "wrote past the capacity";
    return capacity == 0 ? std::u16string() : std::u16string(buffer.data());
}

std::string ToAnsi(const std::u16string& text, std::size_t capacity, long* result) {
    std::string buffer(capacity + 1, '\x55');
    *result = Utf16ToAnsi(text.data(), text.size(), buffer.data(), capacity);
    EXPECT_EQ(buffer[capacity], '\x55') << "wrote past the capacity";
    return capacity == 0 ? std::string() : std::string(buffer.c_str());
}

struct RoundTrip {
    const char* what;
    std::string ansi;
    std::u16string utf16;
};

TEST(Text, RoundTrips) {
    const RoundTrip cases[] = {
        {"empty", "", u""},
        {"ASCII", "Readme.TXT", u"Readme.TXT"},
        {"Latin", "caf\xC3\xA9", u"caf\u00E9"},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E"},
        {"emoji", "a\xF0\x9F\x98\x80z", u"a\xD83D\xDE00z"},
        {"last scalar", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"edges of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80",
         u"\u007F\u0080\u07FF\u0800\uFFFF\xD800\xDC00"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        long units = 0;
        // The unit buffer needs one more than kMaxLongNameUnits for the terminator, while
        // kMaxLongNameBytes already counts it. The last case has 1+2+2+3+3+4 = 15 bytes for 7
        // units, as its four-byte character takes two.
        EXPECT_EQ(ToUtf16(c.ansi, kMaxLongNameUnits + 1, &units), c.utf16);
        EXPECT_EQ(units, static_cast<long>(c.utf16.size()));
        long bytes = 0;
        EXPECT_EQ(ToAnsi(c.utf16, kMaxLongNameBytes, &bytes), c.ansi);
        EXPECT_EQ(bytes, static_cast<long>(c.ansi.size()));
    }
}

TEST(Text, EveryLongNameFitsItsAnsiBuffer) {
    // The widest forms: three bytes for each unit, whole or a lone surrogate.
    for (const char16_t unit : {u'\u65E5', u'\xD800', u'\xDFFF'}) {
        // Three bytes a unit plus the terminator fill the buffer exactly: kMaxLongNameBytes is 3 *
        // kMaxLongNameUnits + 1. A change to one constant has to keep this relation.
        const std::u16string name(kMaxLongNameUnits, unit);
        long bytes = 0;
        const std::string ansi = ToAnsi(name, kMaxLongNameBytes, &bytes);
        EXPECT_EQ(bytes, static_cast<long>(kMaxLongNameBytes - 1));
        // One byte less leaves no room for the terminator.
        EXPECT_EQ(ToAnsi(name, kMaxLongNameBytes - 1, &bytes), "");
        EXPECT_EQ(bytes, -1);
        // Only the whole character comes back as it was; a lone surrogate has turned into U+FFFD,
        // so its way back would not give name.
        if (unit == u'\u65E5') {
            long units = 0;
            EXPECT_EQ(ToUtf16(ansi, kMaxLongNameUnits + 1, &units), name);
            EXPECT_EQ(units, static_cast<long>(kMaxLongNameUnits));
        }
    }
}

TEST(Text, LoneSurrogatesBecomeReplacementCharacters) {
    struct Case {
        std::u16string utf16;
        std::string ansi;
    };
    const Case cases[] = {
        {u"a\xD800z", "a\xEF\xBF\xBDz"},
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low before high is no pair
        {u"\xD83D", "\xEF\xBF\xBD"},                    // a pair cut by the end
    };
    for (const Case& c : cases) {
        long bytes = 0;
        EXPECT_EQ(ToAnsi(c.utf16, 32, &bytes), c.ansi);
        EXPECT_EQ(bytes, static_cast<long>(c.ansi.size()));
    }
}

TEST(Text, Utf16StopsAtTerminatorOrCount) {
    const char16_t source[] = {u'a', u'b', 0, u'c', u'd'};
    char out[16];
    EXPECT_EQ(Utf16ToAnsi(source, 5, out, sizeof out), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(Utf16ToAnsi(source, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "a");
    // A pair cut by the count is a lone surrogate, not read beyond the count.
    const char16_t pair[] = {u'\xD83D', u'\xDE00'};
    EXPECT_EQ(Utf16ToAnsi(pair, 1, out, sizeof out), 3);
    EXPECT_STREQ(out, "\xEF\xBF\xBD");
    // A null source counts as empty text here, whereas AnsiToUtf16 reports -1 for one.
    EXPECT_EQ(Utf16ToAnsi(nullptr, 4, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(Text, InvalidAnsiIsRejected) {
    struct Case {
        const char* what;
        std::string ansi;
        std::u16string before;  // what stands in dst afterwards
    };
    // Conversion stops at the first bad sequence and returns -1, but the units before it stay in
    // dst, terminated. For C3 A9 80 that is é, since only the third byte is at fault.
    const Case cases[] = {
        {"overlong slash", "ab\xC0\xAF", u"ab"},
        {"overlong two-byte", "\xC1\xBF", u""},
        {"overlong three-byte", "x\xE0\x80\xAF", u"x"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", u""},
        {"encoded surrogate", "\xED\xA0\x80", u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u""},
        {"F5 lead", "\xF5\x80\x80\x80", u""},
        {"lone continuation", "\xC3\xA9\x80", u"\u00E9"},
        {"cut at the end", "\xE6\x97", u""},
        {"cut by ASCII", "\xE6\x97z", u""},
        {"Latin-1 byte", "caf\xE9", u"caf"},
        {"FF", "\xFF", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long units = 0;
        EXPECT_EQ(ToUtf16(c.ansi, 16, &units), c.before);
        EXPECT_EQ(units, -1);
    }
}

TEST(Text, BufferTooSmall) {
    long result = 0;
    EXPECT_EQ(ToUtf16("abc", 4, &result), u"abc");
    EXPECT_EQ(result, 3);
    // With room for 3, two units and the terminator fit, so "ab" remains although the call fails.
    // The same room leaves just a when a pair follows: a, two surrogates and the terminator would
    // need 4.
    EXPECT_EQ(ToUtf16("abc", 3, &result), u"ab");
    EXPECT_EQ(result, -1);
    // A surrogate pair is never cut in half.
    EXPECT_EQ(ToUtf16("a\xF0\x9F\x98\x80", 3, &result), u"a");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ToUtf16("abc", 1, &result), u"");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ToUtf16("", 1, &result), u"");
    EXPECT_EQ(result, 0);
    // There is no room even for a terminator: the guard is now element 0, so the helper shows that
    // nothing is written.
    EXPECT_EQ(ToUtf16("abc", 0, &result), u"");
    EXPECT_EQ(result, -1);

    EXPECT_EQ(ToAnsi(u"\u00E9", 3, &result), "\xC3\xA9");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(ToAnsi(u"a\u00E9", 3, &result), "") << "a failed conversion leaves dst empty";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ToAnsi(u"a", 0, &result), "");
    EXPECT_EQ(result, -1);

    char16_t units[4];
    EXPECT_EQ(AnsiToUtf16(nullptr, units, 4), -1);
    EXPECT_EQ(units[0], 0);
    EXPECT_EQ(AnsiToUtf16("a", nullptr, 4), -1);
    EXPECT_EQ(Utf16ToAnsi(u"a", 1, nullptr, 4), -1);
}

// The tests rely on the sign of a comparison and not on its size, so results are cut to -1, 0 or 1
// first.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(Text, CompareNoCaseFoldsLetters) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Some literals are split because a hex escape takes in as many hex digits as follow: \xB3
    // directly before d would be read as one longer escape. In the last rows, a byte that is not
    // valid UTF-8 is compared as itself and sorts after the characters it meets, so E9 alone comes
    // after é.
    const Case cases[] = {
        {"README.TXT", "readme.txt", 0},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},                                                // Été / éTÉ
        {"\xC3\x84pfel", "\xC3\xA4PFEL", 0},                                                          // Äpfel / äPFEL
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", 0},  // ΣΟΦΙΑ
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 0},  // ΟΔΟΣ / οδος, final sigma
        {"\xD0\x96\xD1\x83\xD0\xBA", "\xD0\xB6\xD0\xA3\xD0\x9A", 0},                  // Жук / жУК
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x82\xC3\x93"
         "D\xC5\xB9",
         0},                                                          // Łódź / łÓDŹ
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", 0},  // no case: equal only to itself
        {"\xC3\xA9", "e", 1},                                         // é is no e
        {"\xC3\xA9", "\xC3\xAA", -1},                                 // é < ê
        {"abc", "abd", -1},
        {"a", "B", -1},  // folded: a < b
        {"ab", "abc", -1},
        {"", "", 0},
        {"", "a", -1},
        {"\xE9", "\xE9", 0},      // invalid bytes match themselves
        {"\xE9", "\xC3\xA9", 1},  // a Latin-1 byte is not é
        {"\xC9", "\xE9", -1},     // raw bytes are not folded
        {"\xC3", "\xC3\x83", 1},  // a cut sequence is raw
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(Sign(CompareNoCase(c.a, c.b)), c.sign);
        EXPECT_EQ(Sign(CompareNoCase(c.b, c.a)), -c.sign);
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.sign == 0);
    }
    EXPECT_EQ(CompareNoCase(nullptr, ""), 0);
    EXPECT_LT(CompareNoCase(nullptr, "a"), 0);
}

// The keys a search builds once must say what CompareNoCase says.
TEST(Text, CompareKeysAreWhatCompareNoCaseCompares) {
    const char* const texts[] = {"README.TXT",
                                 "readme.txt",
                                 "\xC3\x89t\xC3\xA9",
                                 "\xC3\xA9T\xC3\x89",
                                 "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                                 "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
                                 "\xC3\xA9",
                                 "e",
                                 "\xE9",
                                 "\xC3",
                                 "\xC3\x83",
                                 "\xC5\xBFun",
                                 "sun",
                                 ""};
    const auto keysOf = [](const char* text) {
        std::vector<char32_t> keys(32);
        const long n = CompareKeys(text, keys.data(), keys.size());
        EXPECT_GE(n, 0);
        // A failed call gives -1, which would be enormous as a size, so it is raised to 0 once the
        // expectation has recorded the failure. The 32 keys suffice for the texts listed, which
        // have at most ten characters.
        keys.resize(static_cast<std::size_t>(std::max(n, 0L)));
        return keys;
    };
    for (const char* a : texts) {
        for (const char* b : texts) {
            SCOPED_TRACE(testing::Message() << a << " vs " << b);
            EXPECT_EQ(keysOf(a) == keysOf(b), EqualsNoCase(a, b));
        }
    }
    EXPECT_GE(keysOf("\xE9").at(0), kRawByteKey) << "an invalid byte keys apart from every character";

    char32_t keys[3];
    // Four bytes give three keys, which fill the buffer exactly: keys are counted per character
    // and need no room for a terminator. A fourth key does not fit and gives -1.
    EXPECT_EQ(CompareKeys("a\xC3\xA9"
                          "b",
                          keys, 3),
              3);
    EXPECT_EQ(CompareKeys("abcd", keys, 3), -1);
    EXPECT_EQ(CompareKeys(nullptr, keys, 3), 0);
}

TEST(Text, LongNamesWithNonAsciiLettersMatch) {
    // 259 units of two-byte letters: the converted forms must still compare.
    const std::u16string upper(kMaxLongNameUnits, u'\u00C9');
    const std::u16string lower(kMaxLongNameUnits, u'\u00E9');
    std::string a(kMaxLongNameBytes, '\0');
    std::string b(kMaxLongNameBytes, '\0');
    ASSERT_GT(Utf16ToAnsi(upper.data(), upper.size(), a.data(), a.size()), 0);
    ASSERT_GT(Utf16ToAnsi(lower.data(), lower.size(), b.data(), b.size()), 0);
    EXPECT_TRUE(EqualsNoCase(a.c_str(), b.c_str()));
    // Overwrites the last byte of the last é, whose first byte then stands alone. A difference
    // this far back shows that the comparison reads to the end of the name.
    b[b.find('\0') - 1] = 'x';
    EXPECT_FALSE(EqualsNoCase(a.c_str(), b.c_str()));
}

// The fallback fold must agree with the system's Unicode case table wherever
// it claims to know the letters.
TEST(Text, FallbackFoldAgreesWithTheSystemTable) {
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no C.UTF-8 locale on this system";
    const std::pair<char32_t, char32_t> ranges[] = {{0x0000, 0x017F}, {0x0370, 0x03FF}, {0x0400, 0x052F}};
    int differences = 0;
    for (const auto& [first, last] : ranges) {
        for (char32_t c = first; c <= last; ++c) {
            // Upper first, then lower, brings together letters that share a capital: final sigma ς
            // goes to Σ and then to σ, while lowering alone would leave it as ς.
            const auto system =
                static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(c), locale), locale));
            // The count goes up only on a mismatch, since && skips it otherwise, and it keeps
            // rising past 20 while the messages stop there.
            if (FoldCaseFallback(c) != system && ++differences <= 20) {
                ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": fallback "
                              << static_cast<unsigned>(FoldCaseFallback(c)) << ", system "
                              << static_cast<unsigned>(system);
            }
        }
    }
    EXPECT_EQ(differences, 0);
    EXPECT_EQ(FoldCaseFallback(0x65E5), 0x65E5u) << "letters it does not know stay as they are";
    ::freelocale(locale);
}

TEST(Text, AsciiUpperTouchesOnlyAsciiLetters) {
    // The loop counts in int, as an 8-bit char could not reach 256, and the range check uses b
    // because c may be negative from 128 up.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const char expected = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : c;
        EXPECT_EQ(AsciiUpper(c), expected) << b;
    }
    std::string e = "\xC3\xA9";  // é keeps both its bytes
    for (char& c : e) c = AsciiUpper(c);
    EXPECT_EQ(e, "\xC3\xA9");
}

}  // namespace
}  // namespace nuvra
