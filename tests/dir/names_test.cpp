// 8.3 names, their dotted form, and long-name entries: building and decoding.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/entry_builder.h"
#include "dir/names.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "platform/text.h"

namespace nuvra {
namespace {

using test::Entries;
using test::Raw;

// --- 8.3 names ---------------------------------------------------------------

// What every FAT system takes in an 8.3 name: ASCII letters and digits,
// sixteen punctuation characters, and the characters of code page 850's
// upper half.
TEST(ShortNameChar, LettersDigitsSixteenPunctuationCharactersAndTheUpperHalf) {
    const std::string punctuation = "!#$%&'()-@^_`{}~";
    int allowed = 0;
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<std::uint8_t>(c);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool expected = alnum || c >= 0x80 || punctuation.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(IsShortNameChar(byte), expected) << "byte " << c;
        allowed += IsShortNameChar(byte) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 62 + 16 + 128);
}

struct ValidityCase {
    const char* text;
    bool valid;
};

// On names in their code page 850 form.
TEST(ShortName, Validity) {
    const ValidityCase cases[] = {
        {"readme.txt", true},
        {"A", true},
        {"A.", true},
        {".TXT", true},
        {"12345678.123", true},
        {"A\x91"
         "B.TXT",
         true},
        {".", true},
        {"$%-_@{}~.`!#", true},
        {"IT'S.TXT", true},
        {"A&B", true},
        {"A^B", true},
        {"CAF\x90.TXT", true},
        {"", false},
        {"123456789", false},
        {"A.TEXT", false},
        {"A.B.C", false},
        {"MY FILE", false},
        {"A+B", false},
        {"ABCDEFGHIJKLM", false},
        {"..", false},
        {"A,B", false},
        {"A\"B", false},
        {"A[B]", false},
        {"A\x7f", false},
        {"A\x05", false},
    };
    for (const ValidityCase& c : cases) EXPECT_EQ(IsValidShortName(c.text), c.valid) << "'" << c.text << "'";
    EXPECT_FALSE(IsValidShortName(nullptr));
}

// A caller's name becomes the bytes it is stored in: code page 850 for
// every character, refused when the code page lacks one.  The names are
// given as the system's text (UTF-8 here, the ANSI code page on Windows,
// where a name that code page cannot hold is passed over).
TEST(ShortName, EncodedToCodePage850) {
    struct Case {
        std::u16string text;
        const char* stored;  // null: refused
    };
    const Case cases[] = {
        {u"README.TXT", "README.TXT"},
        {u"caf\u00e9.txt", "caf\x82.txt"},          // é: upper-casing is the entry's business
        {u"CAF\u00c9.TXT", "CAF\x90.TXT"},          // É
        {u"\u00d1\u00d8.\u00a3", "\xA5\x9D.\x9C"},  // Ñ Ø . £
        {u"\u2591", "\xB0"},                        // ░, a box-drawing character
        {u"123456789012", "123456789012"},
        {u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.txt", "\x82\x82\x82\x82\x82\x82\x82\x82.txt"},
        {u"1234567890123", nullptr},  // thirteen characters
        {u"\u20ac.TXT", nullptr},     // €: not in code page 850
        {u"\u2018.TXT", nullptr},     // ‘: the character 0x91 is in code page 1252
        {u"\U0001F600", nullptr},     // beyond the first plane
        {u"", ""},
    };
    for (const Case& c : cases) {
        char text[64];
        std::array<char16_t, 32> back{};
        if (Utf16ToAnsi(c.text.c_str(), c.text.size(), text, sizeof text) < 0 ||
            AnsiToUtf16(text, back.data(), back.size()) < 0 || std::u16string(back.data()) != c.text)
            continue;  // the system's code page cannot hold it
        char out[kShortKeyBytes];
        std::memset(out, 'Z', sizeof out);
        const bool encoded = EncodeShortName(text, out);
        EXPECT_EQ(encoded, c.stored != nullptr) << text;
        if (encoded && c.stored != nullptr) {
            EXPECT_STREQ(out, c.stored) << text;
        }
    }
    // Bytes that are no text of the system's code page: not UTF-8 here; on
    // Windows the 0x91 of code page 1252 is ‘, which code page 850 lacks.
    char out[kShortKeyBytes];
    EXPECT_FALSE(EncodeShortName("X\x91Y.Z", out));
    EXPECT_FALSE(EncodeShortName(nullptr, out));
}

TEST(ShortName, PartsAreGivenWhateverTheOutcome) {
    ShortNameParts parts;
    const char* name = "readme.txt";
    ASSERT_TRUE(IsValidShortName(name, &parts));
    EXPECT_EQ(parts.baseLength, 6);
    EXPECT_EQ(parts.extensionLength, 3);
    EXPECT_EQ(parts.extension, name + 7);

    const char* tooLongBase = "ABCDEFGHI.TX";  // 12 bytes: parts filled, name refused
    EXPECT_FALSE(IsValidShortName(tooLongBase, &parts));
    EXPECT_EQ(parts.baseLength, 9);
    EXPECT_EQ(parts.extensionLength, 2);
    EXPECT_EQ(parts.extension, tooLongBase + 10);

    EXPECT_TRUE(IsValidShortName("NODOT", &parts));
    EXPECT_EQ(parts.baseLength, 5);
    EXPECT_EQ(parts.extensionLength, 0);
    EXPECT_EQ(parts.extension, nullptr);

    ShortNameParts untouched{-7, -7, nullptr};
    EXPECT_FALSE(IsValidShortName("ABCDEFGHIJKLM", &untouched));  // 13 bytes: parts not filled
    EXPECT_EQ(untouched.baseLength, -7);
}

class ShortEntry : public ::testing::Test {
protected:
    void SetUp() override { SetClockForTesting(kWhen); }
    void TearDown() override { ClearClockForTesting(); }
    static constexpr std::time_t kWhen = 1700000000;  // 2023-11-14, local time
};

TEST_F(ShortEntry, BuildsRawNameAttributesAndTimeStamp) {
    struct Case {
        const char* name;
        const char* raw;
    };
    const Case cases[] = {
        {"readme.txt", "README  TXT"},
        {"A", "A          "},
        {".TXT", "        TXT"},
        {".", "           "},
        {"a\x91z.t$", "A\x92Z     T$ "},
        {"12345678.abc", "12345678ABC"},
        {"caf\x82.t\x81t", "CAF\x90    T\x9AT"},
        {"\xE1\x98\xD5", "\xE1\x98I        "},  // ß ÿ stay, ı is I
        {"\xE5x", "\x05X         "},
        {"\xE4.\xE4", "\x05       \xE5  "},  // Õ first is stored 0x05
    };
    std::tm local{};
    ASSERT_NE(localtime_r(&kWhen, &local), nullptr);
    const DosDateTime expected = ToDosDateTime(local);
    for (const Case& c : cases) {
        std::array<std::uint8_t, 32> entry;
        entry.fill(0xAA);
        BuildShortEntry(entry.data(), c.name, EntryKind::kFile);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data()), 11), c.raw) << c.name;
        EXPECT_EQ(EntryAttributes(entry.data()), dirent::kArchive);
        EXPECT_EQ(EntryTime(entry.data()), expected.time);
        EXPECT_EQ(EntryDate(entry.data()), expected.date);
        EXPECT_EQ(EntryFirstCluster(entry.data()), 0);
        EXPECT_EQ(EntrySize(entry.data()), 0u);
        for (unsigned i = 12; i < 22; ++i) EXPECT_EQ(entry[i], 0) << "reserved byte " << i;
    }
    std::array<std::uint8_t, 32> dir{};
    BuildShortEntry(dir.data(), "sub", EntryKind::kDirectory);
    EXPECT_EQ(EntryAttributes(dir.data()), dirent::kDirectory);
}

// The system's text of a UTF-16 name (UTF-8 on Linux, the ANSI code page on
// Windows), as DisplayName gives it.
std::string SystemText(const char16_t* units) {
    char text[kMaxLongNameBytes];
    EXPECT_GE(Utf16ToAnsi(units, kMaxLongNameUnits, text, sizeof text), 0);
    return text;
}

TEST(DisplayName, DottedForm) {
    struct Case {
        const char* raw;  // 11 bytes
        const char16_t* dotted;
    };
    const Case cases[] = {
        {"README  TXT", u"README.TXT"},
        {"A          ", u"A"},
        {"..         ", u".."},
        {".          ", u"."},
        {"AB CD   TX ", u"ABCD.TX"},
        {"A       T X", u"A.T"},
        {"12345678ABC", u"12345678.ABC"},
        {"           ", u""},
        // Code page 850 bytes, as mtools stores them, become the system's text.
        {"\x9aN\xd8"
         "COD~1BIN",
         u"\u00dcN\u00cfCOD~1.BIN"},
        {"STRA\xe1"
         "E  \x81\x9a\x81",
         u"STRA\u00dfE.\u00fc\u00dc\u00fc"},
        // A first byte of 0x05 stands for 0xE5 (Õ); elsewhere it stays.
        {"\x05X\x05     TXT", u"\u00d5X\u0005.TXT"},
        // The longest form: in UTF-8 every byte of base and extension takes three.
        {"\xb0\xb0\xb0\xb0\xb0\xb0\xb0\xb0\xb0\xb0\xb0",
         u"\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591.\u2591\u2591\u2591"},
    };
    for (const Case& c : cases) {
        char out[kDisplayNameBytes];
        std::memset(out, 'Z', sizeof out);
        DisplayName(reinterpret_cast<const std::uint8_t*>(c.raw), out);
        EXPECT_EQ(std::string(out), SystemText(c.dotted)) << "'" << c.raw << "'";
    }
    // 0x00 bytes are left out of the base; in the extension they end it like
    // a space, so the dotted text never ends in the middle of a dot.
    const std::uint8_t withNul[11] = {'A', 0, 'B', ' ', ' ', ' ', ' ', ' ', 'T', 0, 'X'};
    char out[kDisplayNameBytes];
    DisplayName(withNul, out);
    EXPECT_STREQ(out, "AB.T");
    const std::uint8_t nulExtension[11] = {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 'X', 'Y'};
    DisplayName(nulExtension, out);
    EXPECT_STREQ(out, "A");
}

// The key keeps the stored bytes: a file refinds its entry by them.
TEST(ShortNameKey, StoredBytesDotted) {
    char key[kShortKeyBytes];
    ShortNameKey(reinterpret_cast<const std::uint8_t*>("\x9aN\xd8"
                                                       "COD~1BIN"),
                 key);
    EXPECT_STREQ(key,
                 "\x9aN\xd8"
                 "COD~1.BIN");
    std::memset(key, 'Z', sizeof key);
    ShortNameKey(reinterpret_cast<const std::uint8_t*>("12345678ABC"), key);
    EXPECT_STREQ(key, "12345678.ABC");
}

TEST(ShortNameChecksum, PublishedRotateAndAdd) {
    EXPECT_EQ(ShortNameChecksum(reinterpret_cast<const std::uint8_t*>("README  TXT")), 0x73);
    EXPECT_EQ(ShortNameChecksum(reinterpret_cast<const std::uint8_t*>("LONGFI~1TXT")), 0xD4);
}

// --- long-name entries -------------------------------------------------------

std::vector<std::uint16_t> UnitsOf(const std::uint8_t* entry) {
    std::vector<std::uint16_t> units;
    for (unsigned j = 0; j < 5; ++j) units.push_back(LoadLe16(entry + lfn::kPart1 + 2 * j));
    for (unsigned j = 0; j < 6; ++j) units.push_back(LoadLe16(entry + lfn::kPart2 + 2 * j));
    for (unsigned j = 0; j < 2; ++j) units.push_back(LoadLe16(entry + lfn::kPart3 + 2 * j));
    return units;
}

TEST(BuildLongEntries, ThirteenUnitsTakeOneEntryWithoutTerminatorOrPadding) {
    const LongEntries built = BuildLongEntries("ABCDEFGHIJKLM", Raw("ABCDEF~1   "));
    ASSERT_EQ(built.count, 1u);
    const std::uint8_t* e = built.bytes.get();
    EXPECT_EQ(e[lfn::kSequence], 0x41);
    EXPECT_EQ(e[lfn::kAttributes], 0x0F);
    EXPECT_EQ(e[lfn::kType], 0);
    EXPECT_EQ(LoadLe16(e + lfn::kFirstCluster), 0);
    EXPECT_EQ(e[lfn::kChecksum], ShortNameChecksum(Raw("ABCDEF~1   ")));
    const std::vector<std::uint16_t> units = UnitsOf(e);
    for (unsigned j = 0; j < 13; ++j) EXPECT_EQ(units[j], 'A' + j);
}

TEST(BuildLongEntries, FourteenUnitsTakeTwoEntriesInMediumOrder) {
    const LongEntries built = BuildLongEntries("ABCDEFGHIJKLMN", Raw("ABCDEF~2   "));
    ASSERT_EQ(built.count, 2u);
    const std::uint8_t* last = built.bytes.get();
    const std::uint8_t* first = last + 32;
    EXPECT_EQ(last[lfn::kSequence], 0x42);
    EXPECT_EQ(first[lfn::kSequence], 0x01);
    EXPECT_EQ(last[lfn::kChecksum], first[lfn::kChecksum]);
    const std::vector<std::uint16_t> tail = UnitsOf(last);
    EXPECT_EQ(tail[0], 'N');
    EXPECT_EQ(tail[1], 0x0000);
    for (unsigned j = 2; j < 13; ++j) EXPECT_EQ(tail[j], 0xFFFF) << j;
    const std::vector<std::uint16_t> head = UnitsOf(first);
    for (unsigned j = 0; j < 13; ++j) EXPECT_EQ(head[j], 'A' + j);
}

TEST(BuildLongEntries, CodePageTextBecomesUtf16) {
    // é is two bytes of UTF-8 and one unit; the emoji is four bytes and a
    // surrogate pair.
    const LongEntries built = BuildLongEntries("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.txt", Raw("TT~1    TXT"));
    ASSERT_EQ(built.count, 1u);
    const std::vector<std::uint16_t> units = UnitsOf(built.bytes.get());
    const std::vector<std::uint16_t> expected = {0xE9, 't', 0xE9, ' ', 0xD83D, 0xDE00, '.',
                                                 't',  'x', 't',  0,   0xFFFF, 0xFFFF};
    EXPECT_EQ(units, expected);
}

TEST(BuildLongEntries, LengthLimitsAndRefusals) {
    const std::uint8_t* raw = Raw("X       TXT");
    const LongEntries max = BuildLongEntries(std::string(259, 'x').c_str(), raw);
    ASSERT_EQ(max.count, 20u);
    EXPECT_EQ(max.bytes[0], 0x40 + 20);
    const std::vector<std::uint16_t> tail = UnitsOf(max.bytes.get());  // units 247 to 259
    EXPECT_EQ(tail[11], 'x');                                          // unit 258, the name's last
    EXPECT_EQ(tail[12], 0x0000);                                       // unit 259, the terminator

    // 259 units of a three-byte character: 777 bytes of text, still one name.
    std::string euros;
    for (int i = 0; i < 259; ++i) euros += "\xE2\x82\xAC";
    EXPECT_EQ(BuildLongEntries(euros.c_str(), raw).count, 20u);

    EXPECT_EQ(BuildLongEntries(std::string(260, 'x').c_str(), raw).count, 0u);
    EXPECT_EQ(BuildLongEntries(std::string(1000, 'x').c_str(), raw).count, 0u);
    EXPECT_EQ(BuildLongEntries("", raw).count, 0u);
    EXPECT_EQ(BuildLongEntries(nullptr, raw).count, 0u);
    EXPECT_EQ(BuildLongEntries("bad \xC3(", raw).count, 0u);  // not valid in the code page
}

// --- decoding runs -----------------------------------------------------------

// A sink with room for capacity entries, guarded by canary bytes after its room.
struct Sink {
    explicit Sink(unsigned capacity) : room((capacity * 13 + 1) * 2), bytes(room + kCanary, 0xCC) {
        sink.kind = &kind;
        sink.rawName = rawName.data();
        sink.longNameLe = bytes.data();
        sink.capacityEntries = capacity;
    }
    [[nodiscard]] std::u16string Name() const {
        std::u16string s;
        for (std::size_t u = 0; 2 * u < room; ++u) {
            const auto unit = static_cast<char16_t>(LoadLe16(bytes.data() + 2 * u));
            if (unit == 0) return s;
            s += unit;
        }
        ADD_FAILURE() << "no terminator inside the sink";
        return s;
    }
    [[nodiscard]] bool CanaryIntact() const {
        for (std::size_t i = room; i < bytes.size(); ++i)
            if (bytes[i] != 0xCC) return false;
        return true;
    }
    static constexpr std::size_t kCanary = 16;
    std::size_t room;
    std::vector<std::uint8_t> bytes;
    std::uint16_t kind = 0;
    std::array<std::uint8_t, 11> rawName{};
    DecodeSink sink;
};

TEST(DecodeEntry, EntryWithoutLongName) {
    Entries d;
    d.Short("SUB        ", dirent::kDirectory).Short("A       TXT");
    Sink s(lfn::kMaxEntries);
    s.bytes[0] = 'x';
    Decoded r = DecodeEntry(d.Data(), d.Count(), 0, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kEntry);
    EXPECT_EQ(r.shortIndex, 0u);
    EXPECT_EQ(r.longCount, 0u);
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.Name(), u"");
    r = DecodeEntry(d.Data(), d.Count(), 1, &s.sink);
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.rawName.data()), 11), "A       TXT");
}

TEST(DecodeEntry, ReadsBackBuiltNamesOfEveryLength) {
    for (std::size_t length : {1u, 12u, 13u, 14u, 26u, 27u, 129u, 130u, 131u, 259u}) {
        std::string name;
        for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i % 26);
        Entries d;
        d.Free(dirent::kDeleted).Long(name.c_str(), "X~1        ").Short("X~1        ");
        Sink s(lfn::kMaxEntries);
        const Decoded r = DecodeEntry(d.Data(), d.Count(), 1, &s.sink);
        ASSERT_EQ(r.outcome, DecodeOutcome::kEntry) << length;
        EXPECT_EQ(r.longCount, (length + 12) / 13);
        EXPECT_EQ(r.shortIndex, 1 + r.longCount);
        EXPECT_FALSE(r.longNameCut);
        EXPECT_EQ(s.Name(), std::u16string(name.begin(), name.end())) << length;
        EXPECT_TRUE(s.CanaryIntact());
    }
}

TEST(DecodeEntry, AListingRecordCutsANameLongerThanTenEntries) {
    // 11 entries, no terminator of its own within 10: units 0..128 and a
    // terminator at unit 129, nothing past the record's room.
    Entries d;
    d.LongRaw(0x4B, 'k');
    for (std::uint8_t k = 10; k >= 1; --k) d.LongRaw(k, static_cast<std::uint16_t>('a' + k - 1));
    d.Short("K~1        ").Sign();
    Sink s(lfn::kListingEntries);
    const Decoded r = DecodeEntry(d.Data(), d.Count(), 0, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kEntry);
    EXPECT_EQ(r.longCount, 11u);
    EXPECT_TRUE(r.longNameCut);
    std::u16string expected;
    for (int k = 0; k < 10; ++k) expected += std::u16string(13, static_cast<char16_t>(u'a' + k));
    expected.resize(129);
    EXPECT_EQ(s.Name(), expected);
    EXPECT_TRUE(s.CanaryIntact());
}

TEST(DecodeEntry, TenFullEntriesKeepTheirTerminatorInsideAListingRecord) {
    Entries d;
    d.LongRaw(0x4A, 'j');
    for (std::uint8_t k = 9; k >= 1; --k) d.LongRaw(k, 'x');
    d.Short("J~1        ").Sign();
    Sink s(lfn::kListingEntries);
    const Decoded r = DecodeEntry(d.Data(), d.Count(), 0, &s.sink);
    EXPECT_FALSE(r.longNameCut);
    EXPECT_EQ(s.Name(), std::u16string(117, u'x') + std::u16string(13, u'j'));  // 130 units
    EXPECT_EQ(LoadLe16(s.bytes.data() + 260), 0);
    EXPECT_TRUE(s.CanaryIntact());
}

// The long-name entries in front of an 8.3 entry are its long name only when
// their sequence numbers count 1, 2, ... back from it to one with the
// last-entry flag and every one carries its checksum, as other systems read
// them; otherwise the entry has no long name.
TEST(DecodeEntry, SequenceAndChecksumDecideWhichEntriesCount) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sequences;  // in medium order, entry k holds letter 'a'+k-1
        int wrongChecksumAt;                  // index into sequences, or -1
        std::u16string expected;
        std::uint32_t longCount;
    };
    const std::u16string a(13, u'a');
    const std::u16string b(13, u'b');
    const Case cases[] = {
        {"a name of two entries", {0x42, 0x01}, -1, a + b, 2},
        {"one entry of another checksum", {0x42, 0x01}, 0, u"", 0},
        {"the entry next to the 8.3 entry of another checksum", {0x42, 0x01}, 1, u"", 0},
        {"upside down", {0x01, 0x42}, -1, u"", 0},
        {"no last flag", {0x02, 0x01}, -1, u"", 0},
        {"a middle entry missing", {0x43, 0x01}, -1, u"", 0},
        {"a middle entry of sequence 0", {0x43, 0x40, 0x01}, -1, u"", 0},
        {"sequence 2 twice", {0x42, 0x02, 0x01}, -1, u"", 0},
        {"bit 0x80 set", {0xC2, 0x01}, -1, u"", 0},
        {"an orphan in front of a name", {0x43, 0x42, 0x01}, -1, a + b, 2},
        {"an orphan of another checksum in front", {0x42, 0x42, 0x01}, 0, a + b, 2},
        {"a last flag nearer the 8.3 entry ends the name there", {0x42, 0x41}, -1, a, 1},
    };
    for (const Case& c : cases) {
        Entries d;
        for (std::uint8_t seq : c.sequences) {
            const unsigned s = seq & 0x3F;
            d.LongRaw(seq, static_cast<std::uint16_t>(s >= 1 ? 'a' + s - 1 : '?'));
        }
        d.Short("H~1        ").Sign();
        if (c.wrongChecksumAt >= 0) d.At(static_cast<std::uint32_t>(c.wrongChecksumAt))[lfn::kChecksum] ^= 0x01;
        Sink s(lfn::kMaxEntries);
        const Decoded r = DecodeEntry(d.Data(), d.Count(), 0, &s.sink);
        EXPECT_EQ(r.outcome, DecodeOutcome::kEntry) << c.what;
        EXPECT_EQ(r.shortIndex, c.sequences.size()) << c.what;
        EXPECT_EQ(r.longCount, c.longCount) << c.what;
        EXPECT_FALSE(r.longNameCut) << c.what;
        EXPECT_EQ(s.Name(), c.expected) << c.what;
        EXPECT_EQ(OwnLongEntries(d.Data(), r.shortIndex), c.longCount) << c.what;
        EXPECT_TRUE(s.CanaryIntact()) << c.what;
    }

    // A decode that starts inside a name reads none of it.
    Entries d;
    d.LongRaw(0x42, 'b').LongRaw(0x01, 'a').Short("H~1        ").Sign();
    Sink s(lfn::kMaxEntries);
    const Decoded r = DecodeEntry(d.Data(), d.Count(), 1, &s.sink);
    EXPECT_EQ(r.longCount, 0u);
    EXPECT_EQ(s.Name(), u"");
}

// A name is at most 20 entries: a run of more, well formed as it may be
// otherwise, is no long name (other systems read it so too).
TEST(DecodeEntry, MoreThanTwentyEntriesAreNoLongName) {
    for (const std::uint32_t n : {20u, 21u, 25u}) {
        Entries d;
        for (std::uint32_t k = n; k >= 1; --k)
            d.LongRaw(static_cast<std::uint8_t>(k == n ? 0x40 | k : k), static_cast<std::uint16_t>('A' + k - 1));
        d.Short("LONG~1     ").Sign();
        Sink s(lfn::kMaxEntries);
        const Decoded r = DecodeEntry(d.Data(), d.Count(), 0, &s.sink);
        EXPECT_EQ(r.outcome, DecodeOutcome::kEntry);
        EXPECT_EQ(r.shortIndex, n);
        EXPECT_EQ(r.longCount, n == 20 ? 20u : 0u) << n;
        EXPECT_EQ(s.Name().size(), n == 20 ? 260u : 0u) << n;
        EXPECT_TRUE(s.CanaryIntact());
    }
}

TEST(DecodeEntry, OrphanRunsAndTheEndOfTheEntries) {
    Entries d;
    d.Long("Gone.txt", "GONE    TXT")
        .Free(dirent::kDeleted)  // 0, 1
        .Long("Also gone", "ALSOGO~1   ")
        .Free()  // 2, 3
        .LongRaw(0x42, 'q')
        .Free(dirent::kDeleted)  // 4, 5: a deleted long-name entry
        .Short("KEPT    TXT")    // 6
        .LongRaw(0x41, 'z');     // 7: runs off the end
    // A free slot ends a run whatever its attribute byte says: a deleted
    // long-name entry, or one whose sequence byte is 0x00.
    d.At(5)[dirent::kAttributes] = 0x0F;
    d.At(3)[dirent::kAttributes] = 0x0F;
    Sink s(lfn::kMaxEntries);
    Decoded r = DecodeEntry(d.Data(), d.Count(), 0, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kOrphanRun);
    EXPECT_EQ(r.shortIndex, 1u);
    r = DecodeEntry(d.Data(), d.Count(), 2, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kOrphanRun);
    EXPECT_EQ(r.shortIndex, 3u);
    r = DecodeEntry(d.Data(), d.Count(), 4, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kOrphanRun);
    EXPECT_EQ(r.shortIndex, 5u);
    r = DecodeEntry(d.Data(), d.Count(), 6, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kEntry);
    EXPECT_EQ(s.Name(), u"");
    r = DecodeEntry(d.Data(), d.Count(), 7, &s.sink);
    EXPECT_EQ(r.outcome, DecodeOutcome::kEndReached);
    EXPECT_EQ(DecodeEntry(d.Data(), d.Count(), d.Count(), &s.sink).outcome, DecodeOutcome::kEndReached);
    // Without a sink the run is still walked.
    r = DecodeEntry(d.Data(), d.Count(), 2, nullptr);
    EXPECT_EQ(r.outcome, DecodeOutcome::kOrphanRun);
    EXPECT_EQ(r.shortIndex, 3u);
    EXPECT_EQ(r.longCount, 0u);
}

}  // namespace
}  // namespace nuvra
