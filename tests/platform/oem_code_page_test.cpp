#include "platform/oem_code_page.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/oracle.h"

namespace nuvra {
namespace {

std::string Decode(std::initializer_list<std::uint8_t> bytes) {
    const std::vector<std::uint8_t> v(bytes);
    return OemNameToUtf8(v.data(), v.size());
}

TEST(OemNameToUtf8, KnownPoints) {
    struct Case {
        std::uint8_t byte;
        const char* utf8;
    };
    const Case cases[] = {
        {0x9A, "\u00dc"},  // Ü
        {0x81, "\u00fc"},  // ü
        {0xD8, "\u00cf"},  // Ï
        {0xE1, "\u00df"},  // ß
        {0x80, "\u00c7"},  // Ç, the first
        {0x9F, "\u0192"},  // ƒ, two bytes from outside Latin-1
        {0xD5, "\u0131"},  // ı
        {0xB0, "\u2591"},  // ░, three bytes
        {0xFF, "\u00a0"},  // no-break space, the last
        {0x41, "A"},      {0x7F, "\x7f"},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode({c.byte}), c.utf8) << std::hex << int{c.byte};
    // Every byte is decoded, a NUL too; trimming is the caller's.
    EXPECT_EQ(Decode({0x9A, 'N', 0xD8, 0x00, ' '}), std::string("\u00dcN\u00cf\0 ", 7));
    EXPECT_EQ(Decode({}), "");
}

// The whole upper half against the system's converter.
TEST(OemNameToUtf8, UpperHalfMatchesIconv) {
    if (!test::HaveTool("iconv")) GTEST_SKIP() << "iconv not found; install with: apt-get install libc-bin";
    std::vector<std::uint8_t> upper;
    for (unsigned b = 0x80; b <= 0xFF; ++b) upper.push_back(static_cast<std::uint8_t>(b));
    const test::CommandResult iconv =
        test::RunTool({"iconv", "-f", "CP850", "-t", "UTF-8"}, std::string(upper.begin(), upper.end()));
    ASSERT_EQ(iconv.exitCode, 0) << iconv.err;
    EXPECT_EQ(OemNameToUtf8(upper.data(), upper.size()), iconv.out);
}

// The decoded letters fold as text does, so a search in any case finds them.
TEST(OemNameToUtf8, LettersFoldWithTheirOtherCase) {
    const struct {
        std::uint8_t upper, lower;
    } pairs[] = {{0x9A, 0x81}, {0x8E, 0x84}, {0x99, 0x94}, {0x90, 0x82}, {0xD8, 0x8B}, {0xA5, 0xA4}, {0x9D, 0x9B}};
    for (const auto& p : pairs) {
        EXPECT_TRUE(EqualsNoCase(Decode({p.upper}).c_str(), Decode({p.lower}).c_str())) << std::hex << int{p.upper};
    }
}

// Every byte goes back to itself; a character the code page lacks has no byte.
TEST(CodePointToOem, EveryByteRoundTripsAndOthersHaveNone) {
    for (unsigned b = 0; b <= 0xFF; ++b) {
        const std::optional<std::uint8_t> back = CodePointToOem(OemToCodePoint(static_cast<std::uint8_t>(b)));
        ASSERT_TRUE(back.has_value()) << std::hex << b;
        EXPECT_EQ(*back, b) << std::hex << b;
    }
    for (const char32_t c :
         {char32_t{0x20AC}, char32_t{0x2018}, char32_t{0x0178}, char32_t{0x4E2D}, char32_t{0x1F600}, char32_t{0xD800}})
        EXPECT_FALSE(CodePointToOem(c).has_value()) << std::hex << static_cast<unsigned>(c);
}

// The small letters of the code page and their capitals, from its chart:
// every other byte stays (ß, ÿ, µ, ƒ have no capital in the code page).
TEST(OemUpper, SmallLettersBecomeTheirCapitalsInTheCodePage) {
    const std::map<std::uint8_t, std::uint8_t> capitals =
        {
            {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F}, {0x87, 0x80},
            {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7}, {0x8D, 0xDE}, {0x91, 0x92},
            {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA}, {0x97, 0xEB}, {0x9B, 0x9D}, {0xA0, 0xB5},
            {0xA1, 0xD6}, {0xA2, 0xE0}, {0xA3, 0xE9}, {0xA4, 0xA5}, {0xC6, 0xC7}, {0xD0, 0xD1}, {0xD5, 'I'},
            {0xE4, 0xE5}, {0xE7, 0xE8}, {0xEC, 0xED},  // õ's capital Õ is the byte that marks a free slot
        };
    for (unsigned b = 0; b <= 0xFF; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        std::uint8_t expected = byte;
        if (b >= 'a' && b <= 'z') expected = static_cast<std::uint8_t>(b - 32);
        if (const auto it = capitals.find(byte); it != capitals.end()) expected = it->second;
        EXPECT_EQ(OemUpper(byte), expected) << std::hex << b;
    }
}

}  // namespace
}  // namespace nuvra
