// The name search compares the wanted name's case-folded characters with the
// entries' bytes and units where they lie.  It must answer exactly as
// decoding every entry to text and comparing without regard to case would:
// that decoding is the reference here, run on directories of generated runs
// that hold the damaged, foreign and unusual names the search meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/entry_builder.h"
#include "dir/names.h"
#include "platform/le.h"
#include "platform/text.h"
#include "volume/options.h"
#include "volume/volume.h"

namespace nuvra {
namespace {

using test::Entries;
using test::MakeRoot;

// The run at position decoded to text: its long name in the code page (empty
// when cut or too long for the code-page buffer), the same also when cut, and
// its dotted 8.3 form.
struct DecodedText {
    std::string longName;
    std::string evenCut;
    std::string shortName;
};
DecodedText DecodeToText(const Directory& d, std::uint32_t position, Decoded& decoded) {
    std::array<std::uint8_t, (lfn::kMaxEntries * lfn::kUnitsPerEntry + 1) * 2> longLe{};
    DecodeSink sink;
    sink.longNameLe = longLe.data();
    sink.capacityEntries = lfn::kMaxEntries;
    decoded = DecodeEntry(d.EntryBytes().data(), d.EntryCount(), position, &sink);
    DecodedText text;
    if (decoded.outcome != DecodeOutcome::kEntry) return text;
    char display[kDisplayNameBytes];
    DisplayName(d.Entry(decoded.shortIndex) + dirent::kName, display);
    text.shortName = display;
    std::array<char16_t, lfn::kMaxEntries * lfn::kUnitsPerEntry + 1> units{};
    for (std::size_t u = 0; u < units.size(); ++u) units[u] = static_cast<char16_t>(LoadLe16(longLe.data() + 2 * u));
    std::array<char, kMaxLongNameBytes> ansi{};
    if (Utf16ToAnsi(units.data(), units.size(), ansi.data(), ansi.size()) >= 0) text.evenCut = ansi.data();
    if (!decoded.longNameCut) text.longName = text.evenCut;
    return text;
}

// A name's text holds the whole name: where the code page lacks a character
// (Windows) it reads as '?', a character no name holds, and such a name is
// found by no text.
bool Whole(const std::string& text) {
#if defined(_WIN32)
    return text.find('?') == std::string::npos;
#else
    static_cast<void>(text);
    return true;
#endif
}

// The search done by decoding every run.
NameMatch ReferenceSearch(const Directory& d, const std::string& wanted) {
    if (wanted.empty()) return {};
    for (std::uint32_t i = 0; i < d.EntryCount();) {
        if (IsFreeSlot(d.Entry(i))) {
            ++i;
            continue;
        }
        Decoded decoded;
        const DecodedText text = DecodeToText(d, i, decoded);
        if (decoded.outcome == DecodeOutcome::kEndReached) break;
        if (decoded.outcome == DecodeOutcome::kEntry &&
            ((!text.longName.empty() && Whole(text.longName) && EqualsNoCase(wanted.c_str(), text.longName.c_str())) ||
             (Whole(text.shortName) && EqualsNoCase(wanted.c_str(), text.shortName.c_str()))))
            return {true, i, decoded.shortIndex};
        i = decoded.shortIndex + 1;
    }
    return {};
}

// Long-name units and 8.3 bytes of the kinds that fold, convert or end a name
// in unusual ways.
constexpr char16_t kUnits[] = {
    u'a',   u'B',   u'c',   u'Z',   u'.',   u' ',   u'~',   u'1',
    0x00E9, 0x00C9, 0x00DF, 0x017F, 0x03A3, 0x03C2, 0x03C3, 0x212A,  // é É ß ſ Σ ς σ Kelvin sign
    0x0131, 0x0130, 0xFB01, 0xFFFD,                                  // ı İ ﬁ, the replacement character
    0xD801, 0xDC00, 0xDC28, 0xD83D, 0xDE00,                          // Deseret 𐐀 / 𐐨 halves, an emoji's halves
    0x0000, 0xFFFF,
};
constexpr std::uint8_t kShortBytes[] = {'A',  'B',  'Z',  'a',  '1',  '~',  '.',  ' ',  0x00,
                                        0x05, 0x90, 0x82, 0x9A, 0x81, 0xE1, 0xE5, 0x80, 0x87};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    std::uint32_t Below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    // A run of long-name entries, mostly well formed, sometimes damaged:
    // sequence numbers shuffled, repeated, missing, past 20 or 0, the last
    // flag on the wrong entry, a checksum not the 8.3 name's.
    void AddRun(Entries& entries) {
        const std::uint32_t n = Below(8) == 0 ? 18 + Below(4) : Below(4);
        std::vector<std::uint8_t> sequences;
        for (std::uint32_t k = n; k >= 1; --k) sequences.push_back(static_cast<std::uint8_t>(k));
        if (!sequences.empty()) sequences[0] |= lfn::kLastFlag;
        if (n > 1 && Below(3) == 0) std::swap(sequences[0], sequences[Below(n)]);
        if (n > 1 && Below(8) == 0) sequences[Below(n)] = sequences[Below(n)];
        if (n > 1 && Below(8) == 0) sequences.erase(sequences.begin() + Below(n));
        if (!sequences.empty() && Below(12) == 0) sequences[Below(static_cast<std::uint32_t>(sequences.size()))] = 0;
        const auto size = static_cast<std::uint32_t>(sequences.size());
        if (size > 0 && Below(20) == 0) sequences[Below(size)] = static_cast<std::uint8_t>(lfn::kLastFlag | 21);
        if (size > 1 && Below(4) == 0) sequences[Below(size)] |= lfn::kLastFlag;
        for (const std::uint8_t sequence : sequences) AddLongEntry(entries, sequence);
        std::array<char, 11> raw;
        for (char& c : raw) c = static_cast<char>(kShortBytes[Below(sizeof kShortBytes)]);
        if (raw[0] == 0x00 || raw[0] == ' ') raw[0] = 'A';  // a free slot or an empty base is another test's business
        if (static_cast<std::uint8_t>(raw[0]) == dirent::kDeleted) raw[0] = 0x05;
        entries.Short(raw.data());
        // Mostly the checksum of the 8.3 name they stand in front of; now
        // and then one entry another system left with another.
        entries.Sign();
        if (size > 0 && Below(10) == 0) entries.At(entries.Count() - 1 - 1 - Below(size))[lfn::kChecksum] ^= 0x5A;
    }

private:
    void AddLongEntry(Entries& entries, std::uint8_t sequence) {
        entries.LongRaw(sequence, 0);
        std::uint8_t* e = entries.At(entries.Count() - 1);
        // Mostly letters, an end somewhere, 0xFFFF after it, as writers leave it.
        const std::uint32_t end = Below(3) == 0 ? Below(13) : 13;
        for (unsigned j = 0; j < 13; ++j) {
            char16_t unit = kUnits[Below(Below(2) == 0 ? 8 : sizeof kUnits / sizeof kUnits[0])];
            if (j == end) unit = 0;
            if (j > end) unit = 0xFFFF;
            const unsigned offset = j < 5    ? lfn::kPart1 + 2 * j
                                    : j < 11 ? lfn::kPart2 + 2 * (j - 5)
                                             : lfn::kPart3 + 2 * (j - 11);
            StoreLe16(e + offset, unit);
        }
    }

    std::mt19937 random_;
};

// Names to look for, from what a run decodes to: itself, its case changed,
// one character more or less.
std::vector<std::string> QueriesFor(const DecodedText& text) {
    std::vector<std::string> queries;
    for (const std::string& name : {text.longName, text.evenCut, text.shortName}) {
        if (name.empty()) continue;
        queries.push_back(name);
        std::string flipped = name;
        for (char& c : flipped) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        queries.push_back(flipped);
        queries.push_back(name + "a");
        queries.push_back(name.substr(0, name.size() - 1));
    }
    return queries;
}

TEST(NameSearch, AnswersAsDecodingEveryEntryWould) {
    const std::vector<std::string> fixed = {
        "a",    "A", "\xC3\xA9", "\xC3\x89",     "\xC3\x9F", "ss", "\xCF\x83", "\xEF\xBF\xBD",
        "\xFF", "K", "k",        "\xE2\x84\xAA", ".",        "A.", "~1"};
    Generator generator(20240615);
    int searches = 0;
    int found = 0;
    for (int directory = 0; directory < 150; ++directory) {
        Entries entries;
        const std::uint32_t runs = 1 + generator.Below(40);
        for (std::uint32_t r = 0; r < runs; ++r) {
            generator.AddRun(entries);
            if (generator.Below(10) == 0) entries.Free(dirent::kDeleted);
        }
        const auto d = MakeRoot(entries);
        std::vector<std::string> queries = fixed;
        for (std::uint32_t i = 0; i < d->EntryCount();) {
            Decoded decoded;
            const DecodedText text = DecodeToText(*d, i, decoded);
            if (decoded.outcome == DecodeOutcome::kEndReached) break;
            for (std::string& q : QueriesFor(text)) queries.push_back(std::move(q));
            i = decoded.shortIndex + 1;
        }
        for (const std::string& query : queries) {
            const NameMatch expected = ReferenceSearch(*d, query);
            const NameMatch got = d->Search(query.c_str());
            ++searches;
            found += expected.found ? 1 : 0;
            ASSERT_EQ(expected.found, got.found) << "directory " << directory << ", query \"" << query << "\"";
            if (!expected.found) continue;
            ASSERT_EQ(expected.firstIndex, got.firstIndex) << "query \"" << query << "\"";
            ASSERT_EQ(expected.shortIndex, got.shortIndex) << "query \"" << query << "\"";
        }
    }
    // The generated names must exercise both answers.
    EXPECT_GT(found, searches / 4);
    EXPECT_LT(found, searches);
}

// A few answers stated outright, so that the reference itself is held to them.
TEST(NameSearch, FoldsCaseBeyondAsciiAndKeepsTheLimitsOfTheCodePageForm) {
    struct Case {
        const char* what;
        std::u16string longName;  // empty: no long name
        const char* raw;          // the 8.3 name as stored
        const char* query;
        bool found;
    };
    const std::u16string deseretUpper = u"\U00010400x";
    const Case cases[] = {
        {"8.3 in code page 850, another case", u"", "\x90T\x90     TXT", "\xC3\xA9t\xC3\xA9.txt", true},
        {"a first byte 0x05 stands for 0xE5", u"",
         "\x05"
         "B      TXT",
         "\xC3\xB5"
         "b.txt",
         true},
        {"final sigma and sigma", u"\u03A3\u03C2", "SS      TXT", "\xCF\x83\xCF\x83", true},
        {"long s and s", u"\u017Fun", "OTHER      ", "SUN", true},
        {"a letter beyond the first plane", deseretUpper, "D          ", "\xF0\x90\x90\xA8X", true},
        {"no long name: only the 8.3 form", u"", "README  TXT", "readme.TXT", true},
        {"a prefix is no match", u"Long File Name.txt", "LONGFI~1TXT", "Long File Name", false},
        {"259 three-byte units fit the code-page form", std::u16string(259, u'\u20AC'), "EURO       ", nullptr, true},
        {"260 do not: the long name takes no part", std::u16string(260, u'\u20AC'), "EURO       ", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Entries entries;
        std::string longUtf8;
        if (!c.longName.empty()) {
            std::array<char, 1024> utf8{};
            ASSERT_GE(Utf16ToAnsi(c.longName.c_str(), c.longName.size(), utf8.data(), utf8.size()), 0);
            longUtf8 = utf8.data();
            // Laid out as BuildLongEntries does, but for any unit count up to 260.
            const std::uint32_t n = static_cast<std::uint32_t>((c.longName.size() + 12) / 13);
            for (std::uint32_t k = n; k >= 1; --k) {
                entries.LongRaw(static_cast<std::uint8_t>(k == n ? (k | lfn::kLastFlag) : k), 0xFFFF);
                std::uint8_t* e = entries.At(entries.Count() - 1);
                for (unsigned j = 0; j < 13; ++j) {
                    const std::size_t p = (k - 1) * 13 + j;
                    const char16_t unit = p < c.longName.size() ? c.longName[p] : p == c.longName.size() ? 0 : 0xFFFF;
                    const unsigned offset = j < 5    ? lfn::kPart1 + 2 * j
                                            : j < 11 ? lfn::kPart2 + 2 * (j - 5)
                                                     : lfn::kPart3 + 2 * (j - 11);
                    StoreLe16(e + offset, unit);
                }
            }
        }
        entries.Short(c.raw).Sign();
        const auto d = MakeRoot(entries);
        const std::string query = c.query != nullptr ? c.query : longUtf8;
        EXPECT_EQ(c.found, d->Search(query.c_str()).found);
        EXPECT_EQ(c.found, ReferenceSearch(*d, query).found);
    }
}

// The search keeps answering as decoding every entry would while the entries
// change: files added with and without long names (and their adds undone),
// removed (and put back), renamed, and gathered by compaction, in a
// directory large enough to be searched through its index.
TEST(NameSearch, FollowsEveryChangeOfTheEntries) {
    ResetOptions();
    (void)UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    Volume volume;  // its FAT is never needed: only files are added, to a root that never grows
    const auto root = MakeRoot(Entries().PadTo(96), &volume);
    Directory& d = *root;

    std::mt19937 random(777);
    const auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
    std::vector<std::string> names;  // every name the directory held, and some it never did
    const auto check = [&](const std::string& name, int step) {
        for (const std::string& query : {name, name + "x"}) {
            const NameMatch expected = ReferenceSearch(d, query);
            const NameMatch got = d.Search(query.c_str());
            ASSERT_EQ(expected.found, got.found) << "step " << step << ", query \"" << query << "\"";
            if (!expected.found) continue;
            ASSERT_EQ(expected.firstIndex, got.firstIndex) << "step " << step << ", query \"" << query << "\"";
            ASSERT_EQ(expected.shortIndex, got.shortIndex) << "step " << step << ", query \"" << query << "\"";
        }
    };
    const auto someName = [&] {
        return names.empty() ? std::string("NONE.TXT") : names[below(static_cast<std::uint32_t>(names.size()))];
    };

    for (int step = 0; step < 400; ++step) {
        std::vector<std::string> touched;
        const std::uint32_t what = below(10);
        if (what < 5) {
            const std::string shortName = "F" + std::to_string(below(60)) + ".TXT";
            std::string longName;
            if (below(2) == 0) longName = "Long \xC3\xA9 name " + std::string(below(40), 'a') + std::to_string(step);
            // The new run takes the first stretch of free slots long enough for it.
            std::vector<bool> wasFree(d.EntryCount());
            for (std::uint32_t i = 0; i < d.EntryCount(); ++i) wasFree[i] = IsFreeSlot(d.Entry(i));
            AddedEntry added;
            const Result r =
                d.AddEntry(shortName.c_str(), longName.empty() ? nullptr : longName.c_str(), EntryKind::kFile, added);
            ASSERT_TRUE(r == NUVRA_OK || r == NUVRA_E_DIR_FULL) << r;
            if (Ok(r)) {
                const std::uint32_t length = added.shortIndex - added.firstIndex + 1;
                std::uint32_t run = 0;
                std::uint32_t expectedFirst = d.EntryCount();
                for (std::uint32_t i = 0; i < d.EntryCount() && expectedFirst == d.EntryCount(); ++i) {
                    run = wasFree[i] ? run + 1 : 0;
                    if (run == length) expectedFirst = i + 1 - length;
                }
                ASSERT_EQ(added.firstIndex, expectedFirst) << "step " << step;
            }
            // Lower case finds the upper-case 8.3 name; the long name in another case too.
            touched = {shortName, "f" + shortName.substr(1)};
            if (!longName.empty()) touched.push_back(longName), touched.push_back("LONG" + longName.substr(4));
            if (Ok(r) && below(5) == 0) d.UndoAdd(added);
        } else if (what < 8) {
            const std::string name = someName();
            std::uint32_t first = 0;
            EntryUndoLog log;
            if (Ok(d.RemoveEntry(name.c_str(), first, &log, EntryKind::kFile)) && below(3) == 0) d.UndoRemove(log);
            touched = {name};
        } else {
            const std::string name = someName();
            const std::string renamed = "R" + std::to_string(below(60)) + ".DAT";
            (void)d.RenameEntry(name.c_str(), renamed.c_str());
            touched = {name, renamed};
        }
        if (step == 200) {
            // 8.3 names as other systems leave them: a first byte 0x05 for
            // 0xE5, code page bytes, and bytes that read as UTF-8 text fold to
            // the ASCII name K.TXT.
            const char* raws[] = {
                "\x05"
                "B      TXT",
                "\x90T\x90     TXT", "\xE2\x84\xAA     TXT"};
            std::uint32_t slot = 0;
            for (const char* raw : raws) {
                while (slot < d.EntryCount() && !IsFreeSlot(d.Entry(slot))) ++slot;
                if (slot == d.EntryCount()) break;
                std::memset(d.Entry(slot), 0, dirent::kSize);
                std::memcpy(d.Entry(slot), raw, dirent::kNameLength);
                d.MarkEntryDirty(slot);
            }
            touched = {"K.TXT",
                       "\xC3\xB5"
                       "b.txt",
                       "\xC3\xA9t\xC3\xA9.txt"};
        }
        for (const std::string& t : touched) {
            if (std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
            check(t, step);
        }
        // A writer's close finds its entry by the 8.3 form's bytes: the first
        // entry whose ShortNameKey equals the name without regard to case.
        const std::string stamped = below(3) == 0 ? std::string("K.TXT") : "F" + std::to_string(below(60)) + ".TXT";
        std::uint32_t expected = d.EntryCount();
        for (std::uint32_t i = 0; i < d.EntryCount() && expected == d.EntryCount(); ++i) {
            char key[kShortKeyBytes];
            ShortNameKey(d.Entry(i) + dirent::kName, key);
            if (!IsFreeSlot(d.Entry(i)) && !IsLongNameEntry(d.Entry(i)) && EqualsNoCase(stamped.c_str(), key))
                expected = i;
        }
        const auto mark = static_cast<std::uint32_t>(100000 + step);
        ASSERT_EQ(d.UpdateFileEntry(stamped.c_str(), mark), expected != d.EntryCount())
            << "step " << step << " " << stamped;
        if (expected != d.EntryCount()) {
            ASSERT_EQ(EntrySize(d.Entry(expected)), mark) << "step " << step << " " << stamped;
        }
        if (step % 20 == 19) {
            for (const std::string& name : names) check(name, step);
        }
        if (HasFatalFailure()) break;
    }
    ResetOptions();
}

}  // namespace
}  // namespace nuvra
