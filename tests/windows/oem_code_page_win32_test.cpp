// The OEM code page of 8.3 names on Windows: the system's (GetOEMCP).
// windows_tests.cmake runs this program in four of Wine's locales: en-US
// (437), en-GB (850), ru-RU (866, ANSI 1251) and ja-JP (932, ANSI 932 too);
// each test looks at the code page it runs in and skips the others.
#include <windows.h>

#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "check/entry_names.h"
#include "dir/names.h"
#include "platform/oem_code_page.h"

namespace nuvra {
namespace {

#define REQUIRE_OEM_CODE_PAGE(codePage)                                                        \
    do {                                                                                       \
        if (::GetOEMCP() != (codePage))                                                        \
            GTEST_SKIP() << "the OEM code page is " << ::GetOEMCP() << ", not " << (codePage); \
    } while (false)

TEST(OemCodePageWin32, IsTheSystemsOemCodePage) { EXPECT_EQ(OemCodePage(), ::GetOEMCP()); }

// With 850, every byte decodes, encodes and changes case as on Linux.
TEST(OemCodePageWin32, CodePage850AnswersAsOnLinux) {
    REQUIRE_OEM_CODE_PAGE(850);
    for (unsigned b = 0; b <= 0xFF; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        SCOPED_TRACE(b);
        EXPECT_EQ(OemToCodePoint(byte), static_cast<char32_t>(nuvra_cp850_code_point(byte)));
        EXPECT_EQ(CodePointToOem(OemToCodePoint(byte)), byte);
        EXPECT_EQ(OemUpper(byte), Cp850Upper(byte));
        EXPECT_EQ(OemLower(byte), Cp850Lower(byte));
        EXPECT_FALSE(IsOemLeadByte(byte));
    }
}

// Single-byte code pages whose upper half differs from 850's: bytes read as
// their own characters, and the capital of a byte is the byte of its
// character's capital where the code page holds one.
TEST(OemCodePageWin32, SingleByteCodePagesFollowTheirOwnCharacters) {
    struct Case {
        std::uint8_t byte;
        char32_t character;
        std::uint8_t upper;
        std::uint8_t lower;
    };
    const Case cp437[] = {
        {0x9B, 0x00A2, 0x9B, 0x9B},                              // ¢ (ø in 850)
        {0xD5, 0x2552, 0xD5, 0xD5},                              // ╒ (ı in 850)
        {0x91, 0x00E6, 0x92, 0x91},                              // æ, Æ
        {0x92, 0x00C6, 0x92, 0x91}, {0x85, 0x00E0, 0x85, 0x85},  // à: 437 has no À
        {0xE1, 0x00DF, 0xE1, 0xE1},                              // ß
    };
    const Case cp866[] = {
        {0x86, 0x0416, 0x86, 0xA6},  // Ж, ж
        {0xA0, 0x0430, 0x80, 0xA0},  // а, А
        {0xE0, 0x0440, 0x90, 0xE0},  // р, Р (α in 437, Ó in 850)
        {0xF1, 0x0451, 0xF0, 0xF1},  // ё, Ё
    };
    const unsigned codePage = ::GetOEMCP();
    if (codePage != 437 && codePage != 866) GTEST_SKIP() << "for 437 and 866, not " << codePage;
    const Case* begin = codePage == 437 ? std::begin(cp437) : std::begin(cp866);
    const Case* end = codePage == 437 ? std::end(cp437) : std::end(cp866);
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->byte);
        EXPECT_EQ(OemToCodePoint(c->byte), c->character);
        EXPECT_EQ(CodePointToOem(c->character), c->byte);
        EXPECT_EQ(OemUpper(c->byte), c->upper);
        EXPECT_EQ(OemLower(c->byte), c->lower);
    }
}

// Bytes as the tests spell them.
std::string Text(const char* bytes) { return bytes; }

// Shift-JIS: a lead byte and its trail byte are one character, and the
// trail byte is never changed, not even where it is an ASCII letter (ヂ is
// 83 61; its trail upper-cased would make ア, 83 41).
TEST(OemCodePageWin32, DoubleByteCharactersAreWholeAndKeepTheirTrailBytes) {
    REQUIRE_OEM_CODE_PAGE(932);
    EXPECT_TRUE(IsOemLeadByte(0x83));
    EXPECT_FALSE(IsOemLeadByte(0xB6));
    EXPECT_EQ(OemToCodePoint(0xB6), char32_t{0xFF76});  // ｶ, one byte
    EXPECT_EQ(OemToCodePoint(0x83), kOemNoCharacter);   // a lead byte alone
    EXPECT_EQ(OemPairToCodePoint(0x83, 0x61), char32_t{0x30C2});
    const OemBytes nichi = CodePointToOemBytes(0x65E5);  // 日
    ASSERT_EQ(nichi.length, 2u);
    EXPECT_EQ(nichi.bytes[0], 0x93);
    EXPECT_EQ(nichi.bytes[1], 0xFA);
    EXPECT_FALSE(CodePointToOem(0x65E5).has_value());
    EXPECT_EQ(OemUpper(0x83), 0x83);

    // "ヂa.txt" in the ANSI code page (932 too) is stored ヂA.TXT.
    char stored[kShortKeyBytes];
    ASSERT_TRUE(
        EncodeShortName("\x83\x61"
                        "a.txt",
                        stored));
    ASSERT_TRUE(IsValidShortName(stored));
    std::uint8_t entry[32];
    BuildShortEntry(entry, stored, EntryKind::kFile);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry), 11),
              "\x83\x61"
              "A     TXT");
    char display[kDisplayNameBytes];
    DisplayName(entry, display);
    EXPECT_EQ(Text(display),
              "\x83\x61"
              "A.TXT");
    DottedNameUtf8(entry, 0x18, display);  // both fields' lower-case flags
    EXPECT_EQ(Text(display), "\u30C2a.txt");
    for (const char* spelling : {"\x83\x61"
                                 "A.TXT",
                                 "\x83\x61"
                                 "a.txt"})
        EXPECT_TRUE(NameQuery(spelling).MatchesShortName(entry)) << spelling;
    EXPECT_FALSE(NameQuery("\x83\x41"
                           "A.TXT")
                     .MatchesShortName(entry));
    EXPECT_EQ(ShortNameHash(entry), NameQuery("\x83\x61"
                                              "a.TXT")
                                        .Hash());
}

TEST(OemCodePageWin32, DoubleByteNamesKeepTheFieldsLimits) {
    REQUIRE_OEM_CODE_PAGE(932);
    // 8 bytes of base, 3 of extension, whatever the characters.
    EXPECT_TRUE(IsValidShortName("\x93\xFA\x96\x7B\x93\xFA\x96\x7B.TXT"));
    EXPECT_FALSE(
        IsValidShortName("\x93\xFA\x96\x7B\x93\xFA\x96\x7B"
                         "A.TXT"));
    EXPECT_FALSE(IsValidShortName("A.\x93\xFA\x96\x7B"));
    char stored[kShortKeyBytes];
    EXPECT_FALSE(EncodeShortName("\x93\xFA\x96\x7B\x93\xFA\x96\x7B\x93\xFA.TX", stored));  // 13 bytes
    // A trail byte that is '\' or '|' is no bad name byte here.
    EXPECT_FALSE(
        IsBadShortName(reinterpret_cast<const std::uint8_t*>("\x95\x5C"
                                                             "      TXT")));
    EXPECT_TRUE(IsBadShortName(reinterpret_cast<const std::uint8_t*>("A\\      TXT")));
    // A first 0xE5 (of 乕, E5 68) is stored 0x05 and reads as itself.
    ASSERT_TRUE(EncodeShortName("\xE5\x68.TXT", stored));
    std::uint8_t entry[32];
    BuildShortEntry(entry, stored, EntryKind::kFile);
    EXPECT_EQ(entry[0], 0x05);
    EXPECT_EQ(entry[1], 0x68);
    EXPECT_TRUE(NameQuery("\xE5\x68.txt").MatchesShortName(entry));
    // A lead byte ends the base: it never takes the extension's first byte
    // as its trail.
    char display[kDisplayNameBytes];
    DottedNameUtf8(reinterpret_cast<const std::uint8_t*>("ABCDEFG\x93"
                                                         "TXT"),
                   0, display);
    EXPECT_EQ(Text(display), "ABCDEFG\uFFFD.TXT");
}

}  // namespace
}  // namespace nuvra
