// Name search, entry values, listing and the entry update of a file's close,
// on directories built in memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/entry_builder.h"
#include "dir/names.h"
#include "platform/dos_clock.h"
#include "platform/le.h"

namespace nuvra {
namespace {

using test::Entries;
using test::MakeRoot;

// A subdirectory whose entries span clusters of entriesPerCluster entries.
std::unique_ptr<Directory> MakeSubdirectory(Entries entries, std::uint32_t entriesPerCluster) {
    // Rounds up to whole clusters, so a partly used last one still counts: 7 entries at 4 per
    // cluster give (7 + 3) / 4 = 2 clusters, padded to 8 entries.
    const std::uint32_t clusters = (entries.Count() + entriesPerCluster - 1) / entriesPerCluster;
    entries.PadTo(clusters * entriesPerCluster);
    std::vector<std::uint32_t> chain;
    // The chain is made of consecutive numbers from 20 on, one for each cluster, so its length
    // agrees with the padded entries.
    for (std::uint32_t i = 0; i < clusters; ++i) chain.push_back(20 + i);
    auto d = std::make_unique<Directory>();
    d->LayOutForTesting(nullptr, 7, entries.Bytes(), entries.Count(), entriesPerCluster, chain);
    return d;
}

// The fields of record i of a DirListing array, read through its byte layout.
struct Record {
    std::uint16_t kind;
    std::string rawName;
    std::u16string longName;
};
// Reads by fixed offsets rather than through the members of DirListing, so a change in the
// struct's packing or size shows up as wrong values here. A record takes 278 bytes: the kind at 0,
// the 11 name bytes at 2, the long name's units from 13. The caller must keep i below the number
// of records.
Record ReadRecord(const std::vector<DirListing>& records, std::size_t i) {
    const auto* r = reinterpret_cast<const std::uint8_t*>(records.data()) + 278 * i;
    // The raw name has no terminator and keeps its padding spaces, so its length of 11 is passed
    // explicitly.
    Record out{LoadLe16(r), std::string(reinterpret_cast<const char*>(r + 2), 11), {}};
    // The last unit read lies at 13 + 2 * 131 = 275 and ends at byte 276, so the loop stays inside
    // the record even when no terminator is found.
    for (std::size_t u = 0; u < 132; ++u) {
        const auto unit = static_cast<char16_t>(LoadLe16(r + 13 + 2 * u));
        if (unit == 0) return out;
        out.longName += unit;
    }
    // Reached only when none of the 132 units was 0. ADD_FAILURE marks the test as failed but lets
    // it go on, so the units read so far are still returned.
    ADD_FAILURE() << "record " << i << " has no terminator";
    return out;
}

// Fills the records with a byte pattern that a listing would not leave by chance, so that IsCanary
// can tell a record that was never written from one written as zeros.
std::vector<DirListing> Canaries(std::size_t n) {
    std::vector<DirListing> records(n);
    std::memset(records.data(), 0xCC, n * sizeof(DirListing));
    return records;
}
// Checks the whole record, so that even one stray byte written past the last listed entry is
// noticed.
bool IsCanary(const std::vector<DirListing>& records, std::size_t i) {
    const auto* r = reinterpret_cast<const std::uint8_t*>(records.data()) + 278 * i;
    for (std::size_t b = 0; b < 278; ++b)
        if (r[b] != 0xCC) return false;
    return true;
}

// Widens each char to one unit, which is right for ASCII only; a multi-byte character would become
// several wrong units.
std::u16string U16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// ".", "..", a file with a long name, a file without.
Entries SmallSubdirectory() {
    // The tests rely on these positions: 0 and 1 are the dot entries, 2 and 3 hold the long name
    // (18 units at 13 per entry), 4 is its 8.3 entry and 5 is the plain file.
    Entries e;
    e.Short(".          ", dirent::kDirectory, 7)
        .Short("..         ", dirent::kDirectory, 0)
        .Long("Long File Name.txt", "LONGFI~1TXT")
        .Short("LONGFI~1TXT", dirent::kArchive, 5, 100)
        .Short("PLAIN   TXT", dirent::kArchive, 6, 200);
    return e;
}

// --- listing -------------------------------------------------------------------

TEST(List, CapacityMustExceedTheEntriesForOk) {
    const auto d = MakeSubdirectory(SmallSubdirectory(), 16);

    std::vector<DirListing> records = Canaries(3);
    // The count goes in as the capacity and comes back as the number listed. The dot entries are
    // not listed, so 2 of the 6 entries remain, and 3 is the smallest capacity that gives
    // NUVRA_OK.
    std::uint32_t count = 3;
    ASSERT_EQ(d->List(records.data(), count), NUVRA_OK);
    EXPECT_EQ(count, 2u);
    const Record first = ReadRecord(records, 0);
    EXPECT_EQ(first.kind, 2);
    EXPECT_EQ(first.rawName, "LONGFI~1TXT");
    EXPECT_EQ(first.longName, u"Long File Name.txt");
    const Record second = ReadRecord(records, 1);
    EXPECT_EQ(second.rawName, "PLAIN   TXT");
    EXPECT_EQ(second.longName, u"");
    EXPECT_TRUE(IsCanary(records, 2));

    records = Canaries(2);
    // A capacity equal to the number of entries fills both records and still reports too many, so
    // a caller must offer one record more than it expects to get.
    count = 2;
    EXPECT_EQ(d->List(records.data(), count), NUVRA_E_TOO_MANY);
    EXPECT_EQ(count, 2u);  // unchanged, and both records filled
    EXPECT_EQ(ReadRecord(records, 0).longName, u"Long File Name.txt");
    EXPECT_EQ(ReadRecord(records, 1).rawName, "PLAIN   TXT");

    // One real record stands behind the capacity of 0, so that a write would land in the canary
    // and be seen.
    records = Canaries(1);
    count = 0;
    EXPECT_EQ(d->List(records.data(), count), NUVRA_E_TOO_MANY);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(IsCanary(records, 0));  // a capacity of 0 writes nothing

    // Without an array the count still acts as the limit: 1000 exceeds the 2 entries and passes,
    // while 2 below does not.
    count = 1000;
    EXPECT_EQ(d->List(nullptr, count), NUVRA_OK);  // counting only
    EXPECT_EQ(count, 2u);
    count = 2;
    EXPECT_EQ(d->List(nullptr, count), NUVRA_E_TOO_MANY);
}

// The exception to the rule that capacity must exceed the entries: with nothing to list, 0 is
// enough. The dot entries and the padding do not count against it.
TEST(List, EmptyDirectoryListsNothingEvenWithCapacityZero) {
    Entries e;
    e.Short(".          ", dirent::kDirectory, 7).Short("..         ", dirent::kDirectory).PadTo(16);
    const auto d = MakeSubdirectory(e, 16);
    std::uint32_t count = 0;
    EXPECT_EQ(d->List(nullptr, count), NUVRA_OK);
    EXPECT_EQ(count, 0u);
}

TEST(List, KindsFreeSlotsAndOrphanRuns) {
    // Of these nine entries three are listed, those at 0, 2 and 7. The capacity of 5 leaves two
    // records over, which lets the call succeed.
    Entries e;
    e.Short("CARD       ", dirent::kVolumeLabel)
        .Free()
        .Short("SUB        ", dirent::kDirectory, 9)
        .Long("Ghost.txt", "GHOST   TXT")
        .Free(dirent::kDeleted)  // orphan run, deleted 8.3 entry
        .Free(dirent::kDeleted)
        .Free(dirent::kDeleted)  // a deleted run, marked whole
        .Short("HIDDEN  SYS", dirent::kHidden | dirent::kSystem)
        .LongRaw(0x41, 'z');  // runs off the end
    const auto d = MakeRoot(e);
    std::vector<DirListing> records = Canaries(5);
    std::uint32_t count = 5;
    ASSERT_EQ(d->List(records.data(), count), NUVRA_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ReadRecord(records, 0).kind, 2);  // the volume label
    EXPECT_EQ(ReadRecord(records, 0).rawName, "CARD       ");
    // Kind 1 marks the subdirectory. The volume label and the hidden system file both get 2, so a
    // caller cannot tell a label from a file by the kind.
    EXPECT_EQ(ReadRecord(records, 1).kind, 1);
    EXPECT_EQ(ReadRecord(records, 2).kind, 2);
    EXPECT_EQ(ReadRecord(records, 2).rawName, "HIDDEN  SYS");
    EXPECT_TRUE(IsCanary(records, 3));
}

TEST(List, ANameLongerThanARecordIsCutInsideIt) {
    std::string name;
    // The letters cycle, so neighbouring entries of 13 units differ, and a name joined in the
    // wrong order or cut elsewhere would not compare equal.
    for (int i = 0; i < 150; ++i) name += static_cast<char>('a' + i % 26);
    Entries e;
    e.Long(name.c_str(), "ABCDEF~1   ").Short("ABCDEF~1   ");
    const auto d = MakeRoot(e);
    std::vector<DirListing> records = Canaries(2);
    std::uint32_t count = 2;
    ASSERT_EQ(d->List(records.data(), count), NUVRA_OK);
    ASSERT_EQ(count, 1u);
    // 129 of the 150 units are kept. With the terminator they take 130 units, bytes 13 to 272 of
    // the record, so the name ends before the next record starts.
    EXPECT_EQ(ReadRecord(records, 0).longName, U16(name.substr(0, 129)));
    EXPECT_TRUE(IsCanary(records, 1));
}

TEST(List, RecordsAreLaidOutByteForByte) {
    Entries e;
    e.Long("x", "X          ").Short("X          ", dirent::kDirectory);
    const auto d = MakeRoot(e);
    std::vector<DirListing> records = Canaries(2);
    std::uint32_t count = 2;
    ASSERT_EQ(d->List(records.data(), count), NUVRA_OK);
    const auto* r = reinterpret_cast<const std::uint8_t*>(records.data());
    // The kind is stored low byte first, so 1 for a directory reads as the bytes 1 and 0.
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], 'X');
    EXPECT_EQ(r[12], ' ');
    EXPECT_EQ(r[13], 'x');  // longName at the odd offset 13
    EXPECT_EQ(r[14], 0);
    // Bytes 15 and 16 are the terminator. The 11 units left of the long-name entry, bytes 17 to
    // 38, are not checked, and the loop below starts at 13 + 26 = 39.
    EXPECT_EQ(r[15], 0);
    EXPECT_EQ(r[16], 0);
    // Past the units of its one long-name entry, every byte is written, over the canary, as 0.
    for (std::size_t b = 13 + 26; b < 278; ++b) ASSERT_EQ(r[b], 0) << b;
    EXPECT_TRUE(IsCanary(records, 1));
}

// --- the name search -----------------------------------------------------------

TEST(Search, LongNameOrDottedFormWithoutRegardToCase) {
    const auto d = MakeSubdirectory(SmallSubdirectory(), 16);
    for (const char* name :
         {"Long File Name.txt", "LONG FILE NAME.TXT", "long file name.TXT", "LONGFI~1.TXT", "longfi~1.txt"}) {
        const NameMatch m = d->Search(name);
        EXPECT_TRUE(m.found) << name;
        // A match reports where its run begins as well as its 8.3 entry, whichever of the two
        // names was asked for: the long entries start at 2 and the 8.3 entry is at 4.
        EXPECT_EQ(m.firstIndex, 2u) << name;
        EXPECT_EQ(m.shortIndex, 4u) << name;
    }
    EXPECT_EQ(d->Search("plain.txt").shortIndex, 5u);
    EXPECT_EQ(d->Search(".").shortIndex, 0u);
    EXPECT_EQ(d->Search("..").shortIndex, 1u);
    // A name must match in full. The 11 stored bytes without a dot, the base without its extension
    // and a long name without its ending all fail, as does the empty name.
    for (const char* name : {"", "Long File Name", "LONGFI~1TXT", "LONGFI~1", "PLAIN"}) {
        EXPECT_FALSE(d->Search(name).found) << name;
    }
    EXPECT_FALSE(d->Search(nullptr).found);
}

TEST(Search, NonAsciiLongNamesFoldCase) {
    std::string euros;  // 259 units of a three-byte character: 777 bytes
    for (int i = 0; i < 259; ++i) euros += "\xE2\x82\xAC";
    Entries e;
    e.Long("\xC3\xA9t\xC3\xA9.txt", "ETE~1   TXT")
        .Short("ETE~1   TXT")  // été.txt
        .Long(euros.c_str(), "EURO~1     ")
        .Short("EURO~1     ");
    const auto d = MakeRoot(e);
    EXPECT_TRUE(d->Search("\xC3\x89T\xC3\x89.TXT").found);  // ÉTÉ.TXT
    const NameMatch m = d->Search(euros.c_str());
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.firstIndex, 2u);
    // The 259 units need 20 entries, since 19 hold only 247. They take positions 2 to 21, which
    // puts the 8.3 entry at 22.
    EXPECT_EQ(m.shortIndex, 22u);
}

// The long name at position 0 and the 8.3 name at position 2 both read as B.TXT. The earlier run
// wins, so the result is its 8.3 entry at 1, even though the later file has the exact 8.3 form.
TEST(Search, FirstMatchDecides) {
    Entries e;
    e.Long("B.TXT", "A~1     TXT").Short("A~1     TXT").Short("B       TXT");
    const auto d = MakeRoot(e);
    EXPECT_EQ(d->Search("b.txt").shortIndex, 1u);
}

// Long-name entries count only as the long name of the 8.3 entry they stand
// in front of, with its checksum and sequence numbers 1, 2, ... counting back
// to the last-entry flag; any others are orphans, matched by nothing, and
// the entry is found by its 8.3 form alone.
TEST(Search, DamagedAndHostileRuns) {
    // These are the names the broken runs would spell if they were accepted. Each part fills an
    // entry's 13 units exactly, so no terminator is involved.
    const std::string a13(13, 'a');
    const std::string ab = a13 + std::string(13, 'b');
    Entries e;
    e.Long("Ghost.txt", "GHOST   TXT")
        .Free(dirent::kDeleted)  // 0-1: orphan run
        .LongRaw(0x42, 'b', 0x01)
        .LongRaw(0x01, 'a', 0x77)
        .Short("ANY~1      ")  // 2-4: wrong checksums
        .LongRaw(0x55, 'q')
        .LongRaw(0x01, 'c')
        .Short("ODD     TXT")
        .Sign()  // 5-7: sequence 21
        .LongRaw(0x43, 'e')
        .LongRaw(0x40, '?')
        .LongRaw(0x01, 'd')
        .Short("ZERO    TXT")
        .Sign()  // 8-11: sequence 0
        .LongRaw(0x01, 'a')
        .LongRaw(0x42, 'b')
        .Short("BACK    TXT")
        .Sign()  // 12-14: upside down
        .LongRaw(0x02, 'b')
        .LongRaw(0x01, 'a')
        .Short("NOEND   TXT")
        .Sign()  // 15-17: no last flag
        .Long("Secret plans.txt", "SECRET~1TXT")
        .Short("UNRELATETXT")  // 18-20: renamed elsewhere
        .Short("LAST    TXT")  // 21
        .LongRaw(0x41, 'z');   // 22: runs off the end
    const auto d = MakeRoot(e);
    EXPECT_FALSE(d->Search("Ghost.txt").found);
    EXPECT_FALSE(d->Search("GHOST.TXT").found);
    // Three runs hold these letters, those starting at 2, 12 and 15, and each is refused for its
    // own reason: checksum, order and the absent last flag.
    EXPECT_FALSE(d->Search(ab.c_str()).found);
    // Letters in the order the run at 8 would give if its entry with sequence 0 were taken as the
    // middle part.
    EXPECT_FALSE(d->Search((std::string(13, 'd') + std::string(13, '?') + std::string(13, 'e')).c_str()).found);
    EXPECT_FALSE(d->Search(std::string(13, 'c').c_str()).found);
    // The run is well formed, but its checksum belongs to SECRET~1TXT and not to the 8.3 entry
    // behind it.
    EXPECT_FALSE(d->Search("Secret plans.txt").found);
    // Each is found by its 8.3 form, its run (the orphans too) in front of it.
    const struct {
        const char* name;
        // The first index takes in the long entries in front even when their name is refused.
        // LAST.TXT has none, so both of its indexes are 21.
        std::uint32_t first, shortIndex;
    } found[] = {{"ANY~1", 2, 4},       {"odd.txt", 5, 7},        {"ZERO.TXT", 8, 11}, {"BACK.TXT", 12, 14},
                 {"NOEND.TXT", 15, 17}, {"unrelate.txt", 18, 20}, {"LAST.TXT", 21, 21}};
    for (const auto& f : found) {
        const NameMatch m = d->Search(f.name);
        EXPECT_TRUE(m.found) << f.name;
        EXPECT_EQ(m.firstIndex, f.first) << f.name;
        EXPECT_EQ(m.shortIndex, f.shortIndex) << f.name;
    }
    // The entry at 22 has no 8.3 entry after it, so there is no file its name could belong to.
    EXPECT_FALSE(d->Search(std::string(13, 'z').c_str()).found);

    // The same entries, signed and in order, make the long name; an orphan in
    // front of them stays out of it.
    Entries good;
    good.LongRaw(0x43, 'x', 0x11).LongRaw(0x42, 'b').LongRaw(0x01, 'a').Short("AB~1       ").Sign();
    // Set after Sign(), so that entry 0 ends up with this checksum whatever signing wrote there.
    // It is then foreign to the 8.3 entry, while entries 1 and 2 stay valid.
    good.At(0)[lfn::kChecksum] = 0x11;
    const auto g = MakeRoot(good);
    const NameMatch m = g->Search(ab.c_str());
    EXPECT_TRUE(m.found);
    // The orphan counts towards the run's start although it adds nothing to the name, so the first
    // index is 0 and not 1.
    EXPECT_EQ(m.firstIndex, 0u);
    EXPECT_EQ(m.shortIndex, 3u);
    EXPECT_FALSE(g->Search((ab + std::string(13, 'x')).c_str()).found);
}

TEST(Search, MoreThanTwentyLongEntriesMatchOnlyByTheDottedForm) {
    Entries e;
    // Sequence numbers fall from 22 to 1, with the last flag on the first entry stored: 0x40 | 22
    // = 0x56. The entries take positions 0 to 21, so the 8.3 entry is at 22.
    for (int k = 22; k >= 1; --k) e.LongRaw(static_cast<std::uint8_t>(k == 22 ? 0x40 | k : k), 'w');
    e.Short("WIDE~1     ");
    const auto d = MakeRoot(e);
    EXPECT_FALSE(d->Search(std::string(259, 'w').c_str()).found);
    // 286 is 22 * 13, the whole name; the 259 letters above are a cut that would fit into 20
    // entries. Neither may match.
    EXPECT_FALSE(d->Search(std::string(286, 'w').c_str()).found);
    EXPECT_EQ(d->Search("wide~1").shortIndex, 22u);
}

TEST(Search, NeverWalksPastTheBuffer) {
    Entries e;
    e.Short("ONE     TXT").LongRaw(0x41, 'y');
    const auto d = std::make_unique<Directory>();
    d->LayOutForTesting(nullptr, 0, e.Bytes(), 1000, 1000);  // more entries than the buffer holds
    EXPECT_TRUE(d->Search("ONE.TXT").found);
    // ONE.TXT is met at once, at position 0. A name that is absent forces the walk on to the end
    // of the entries, where the stated count of 1000 no longer matches the buffer; the listing and
    // the update below do the same.
    EXPECT_FALSE(d->Search("TWO.TXT").found);
    std::uint32_t count = 10;
    EXPECT_EQ(d->List(nullptr, count), NUVRA_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(d->UpdateFileEntry("TWO.TXT", 1));
}

// --- entry values --------------------------------------------------------------

TEST(FindCluster, KindDecides) {
    Entries e;
    e.Short("CARD       ", dirent::kVolumeLabel, 3)
        .Short("DATA    BIN", dirent::kArchive | dirent::kReadOnly, 5)
        .Short("SUB        ", dirent::kDirectory, 9)
        .Short("EMPTY   TXT", dirent::kArchive, 0);
    const auto d = MakeRoot(e);
    struct Case {
        const char* name;
        bool wantDirectory;
        std::uint32_t cluster;
    };
    // Cluster 0 is the answer for no match, for an entry of the other kind and for an empty file
    // alike, so callers cannot tell these apart. The volume label gives 0 both ways although its
    // entry holds cluster 3.
    const Case cases[] = {
        {"data.bin", false, 5}, {"data.bin", true, 0},   {"sub", true, 9},   {"sub", false, 0}, {"card", false, 0},
        {"card", true, 0},      {"empty.txt", false, 0}, {"none", false, 0}, {"", true, 0},
    };
    for (const Case& c : cases) {
        const std::uint32_t found = c.wantDirectory ? d->FindDirectoryCluster(c.name) : d->FindFileCluster(c.name);
        EXPECT_EQ(found, c.cluster) << c.name;
    }
}

TEST(GetEntryInfo, FillsValuesAndDottedForm) {
    Entries e;
    e.Short("CARD       ", dirent::kVolumeLabel)
        .Long("Report 2024.doc", "REPORT~1DOC")
        .Short("REPORT~1DOC", 0xA1, 5, 0x12345678, 0x5A21, 0x7BCD)
        .Short("..         ", dirent::kDirectory);
    const auto d = MakeRoot(e);
    EntryInfo info{};
    // 13 bytes hold the longest dotted form: 8 for the base, the dot, 3 for the extension and the
    // terminator.
    char text[13] = "untouched";
    ASSERT_EQ(d->GetEntryInfo("REPORT 2024.DOC", &info, text), NUVRA_OK);
    EXPECT_EQ(info.size, 0x12345678u);
    EXPECT_EQ(info.date, 0x5A21);
    EXPECT_EQ(info.time, 0x7BCD);
    EXPECT_EQ(info.attributes, 0xA1u);  // bits 0x80 and 0x20 pass through, upper bytes 0
    EXPECT_STREQ(text, "REPORT~1.DOC");

    // The text is optional: with a null pointer only the values are filled in.
    ASSERT_EQ(d->GetEntryInfo("card", &info, nullptr), NUVRA_OK);
    EXPECT_EQ(info.attributes, dirent::kVolumeLabel);
    ASSERT_EQ(d->GetEntryInfo("..", &info, text), NUVRA_OK);
    EXPECT_STREQ(text, "..");

    // A failed lookup must leave the caller's values as they were, so the struct is compared as a
    // whole with this copy after the three failures.
    const EntryInfo before = info;
    EXPECT_EQ(d->GetEntryInfo("", &info, text), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(d->GetEntryInfo(nullptr, &info, text), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(d->GetEntryInfo("report", &info, text), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

// --- the entry update of a file's close ----------------------------------------

class UpdateFileEntryTest : public ::testing::Test {
protected:
    // The update stamps the entry with the current time. Holding the clock still makes that stamp
    // predictable, and TearDown releases it so that later tests are not affected.
    void SetUp() override { SetClockForTesting(kWhen); }
    void TearDown() override { ClearClockForTesting(); }
    // Converts through local time, as DOS stamps carry no time zone, so the expected values follow
    // the zone of the machine running the test.
    static DosDateTime Expected() {
        std::tm local{};
        localtime_r(&kWhen, &local);
        return ToDosDateTime(local);
    }
    static constexpr std::time_t kWhen = 1718000000;
};

TEST_F(UpdateFileEntryTest, MatchesOnlyTheDottedForm) {
    Entries e;
    e.Long("B.TXT", "A~1     TXT")
        .Short("A~1     TXT", dirent::kArchive, 5, 10, 1, 1)
        .Short("B       TXT", dirent::kArchive, 6, 20, 1, 1);
    const auto d = MakeRoot(e);
    // A copy, not a reference, since the comparisons below need the bytes from before the update.
    const std::vector<std::uint8_t> before = d->EntryBytes();

    EXPECT_FALSE(d->UpdateFileEntry("nothing.txt", 1));
    EXPECT_FALSE(d->UpdateFileEntry("", 1));
    EXPECT_EQ(d->EntryBytes(), before);
    EXPECT_EQ(d->Parts()[0].dirty, 0u);

    // The search would find the long name B.TXT first; the update looks only
    // at dotted 8.3 forms and takes the second file.
    ASSERT_TRUE(d->UpdateFileEntry("b.txt", 0xCAFE));
    const std::uint8_t* b = d->Entry(2);
    EXPECT_EQ(EntrySize(b), 0xCAFEu);
    EXPECT_EQ(EntryDate(b), Expected().date);
    EXPECT_EQ(EntryTime(b), Expected().time);
    // The update changes size, date and time but leaves the first cluster as it was.
    EXPECT_EQ(EntryFirstCluster(b), 6);
    EXPECT_EQ(d->Parts()[0].dirty, 1u);
    EXPECT_EQ(std::memcmp(d->EntryBytes().data(), before.data(), 2 * 32), 0);  // the long-named file untouched
}

TEST_F(UpdateFileEntryTest, MarksOnlyTheClusterThatHoldsTheEntry) {
    Entries e;
    e.Short(".          ", dirent::kDirectory, 7)
        .Short("..         ", dirent::kDirectory)
        .Short("ONE     TXT")
        .Short("TWO     TXT")  // cluster 0
        .Long("A name that is long.txt", "ANAMET~1TXT")
        .Short("ANAMET~1TXT");  // 4-5 long, 6 short: cluster 1
    // Seven entries at 4 per cluster make two parts. The 8.3 entry at position 6 falls in part 6 /
    // 4 = 1, although its long name begins in the same cluster at 4.
    const auto d = MakeSubdirectory(e, 4);
    ASSERT_EQ(d->Parts().size(), 2u);
    ASSERT_TRUE(d->UpdateFileEntry("anamet~1.txt", 77));
    EXPECT_EQ(EntrySize(d->Entry(6)), 77u);
    // Part 0 stays unmarked, since nothing in its four entries changed.
    EXPECT_EQ(d->Parts()[0].dirty, 0u);
    EXPECT_EQ(d->Parts()[1].dirty, 1u);
}

}  // namespace
}  // namespace nuvra
