// The entry changes of a directory: adding (with long names and compaction),
// removing, their undos, setting an entry's values and renaming, on a FAT16
// volume made by mkfs.fat and mounted on a simulated card.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "corvane_test.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "nuvra.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "support/fat_writes.h"
#include "support/oracle.h"
#include "support/sim_card.h"
#include "volume/options.h"
#include "volume/volume.h"

namespace nuvra {
namespace {

using test::SimCard;

std::string RawName(const std::uint8_t* e) { return {reinterpret_cast<const char*>(e), dirent::kNameLength}; }
std::string Bytes(const Directory& d) { return {d.EntryBytes().begin(), d.EntryBytes().end()}; }

// The checksum of an 8.3 name, computed here independently of the library.
std::uint8_t Checksum(const std::string& raw) {
    unsigned sum = 0;
    for (const unsigned char c : raw) {
        sum = (((sum & 1u) << 7) | (sum >> 1)) + c;
        sum &= 0xFFu;
    }
    return static_cast<std::uint8_t>(sum);
}

// The 13 units of a long-name entry.
std::vector<std::uint16_t> Units(const std::uint8_t* e) {
    std::vector<std::uint16_t> u;
    for (unsigned j = 0; j < 5; ++j) u.push_back(LoadLe16(e + 1 + 2 * j));
    for (unsigned j = 0; j < 6; ++j) u.push_back(LoadLe16(e + 14 + 2 * j));
    for (unsigned j = 0; j < 2; ++j) u.push_back(LoadLe16(e + 28 + 2 * j));
    return u;
}

std::vector<std::uint16_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

void PutEntry(Directory& d, std::uint32_t index, const char* raw, std::uint8_t attributes, std::uint16_t cluster,
              std::uint32_t size = 0) {
    std::uint8_t* e = d.Entry(index);
    std::memset(e, 0, 32);
    std::memcpy(e, raw, 11);
    e[dirent::kAttributes] = attributes;
    StoreLe16(e + dirent::kFirstCluster, cluster);
    StoreLe32(e + dirent::kFileSize, size);
    StoreLe16(e + dirent::kDate, 0x5A21);
    StoreLe16(e + dirent::kTime, 0x6B3C);
}

void PutLong(Directory& d, std::uint32_t index, const char* longName, const char* raw) {
    const LongEntries built = BuildLongEntries(longName, reinterpret_cast<const std::uint8_t*>(raw));
    ASSERT_GT(built.count, 0u);
    std::memcpy(d.Entry(index), built.bytes.get(), std::size_t{built.count} * 32);
}

void MarkClean(Directory& d) {
    std::vector<DirCluster> parts = d.Parts();
    for (DirCluster& c : parts) c.dirty = 0;
    d.RestoreParts(parts);
}

// A FAT16 volume of 8192 one-sector clusters (16 entries to a cluster) with
// a root of 32 entries, as mkfs.fat lays it out.
class EntryChanges : public ::testing::Test {
protected:
    void SetUp() override {
        NUVRA_REQUIRE_TOOL("mkfs.fat");
        test::MakeFatImage(scratch.File("card.img"), 8192, 16, 1, 32);
        card = std::make_unique<SimCard>(SimCard::FromImage(scratch.File("card.img")));
        ASSERT_EQ(CVN_OpenDev(card->DeviceName().c_str(), &vol.blockHandle), CVN_OK);
        ASSERT_EQ(vol.MountFromMedium(), NUVRA_OK);
        ResetOptions();
        SetClockForTesting(std::time_t{1700000000});
    }
    void TearDown() override {
        if (card) static_cast<void>(CVN_CloseDev(vol.blockHandle));
        ResetOptions();
        ClearClockForTesting();
    }

    std::unique_ptr<Directory> Root() {
        auto d = std::make_unique<Directory>();
        EXPECT_EQ(d->Load(vol, 0, 0, nullptr, nullptr), NUVRA_OK);
        return d;
    }
    // A new one-cluster subdirectory of the root, laid out in memory.
    std::unique_ptr<Directory> NewSub() {
        auto d = std::make_unique<Directory>();
        const std::uint32_t c = vol.fat.AllocateCluster(0).value_or(0);
        EXPECT_NE(c, 0u);
        EXPECT_EQ(d->LayOutNew(vol, c, 0, "SUB", "\\"), NUVRA_OK);
        MarkClean(*d);
        return d;
    }
    // A subdirectory of n clusters built by hand (entries never used).
    std::unique_ptr<Directory> HandSub(std::uint32_t n) {
        auto d = std::make_unique<Directory>();
        std::vector<std::uint32_t> chain;
        for (std::uint32_t i = 0; i < n; ++i) chain.push_back(4000 + i);
        d->LayOutForTesting(&vol, 4000, std::vector<std::uint8_t>(std::size_t{512} * n, 0), 16 * n, 16, chain);
        return d;
    }
    std::vector<std::uint16_t> FatSnapshot() const {
        std::vector<std::uint16_t> s;
        for (std::uint32_t n = 0; n < vol.params.fatEntryCount; ++n) s.push_back(vol.fat.Entry(n));
        return s;
    }
    // Back to the FAT on the card, as mounted.
    void ReloadFat() { vol.fat.Load(vol.blockHandle, vol.params.Layout()); }
    void FillFat() {
        for (std::uint32_t n = 2; n < vol.params.fatEntryCount; ++n)
            if (vol.fat.Entry(n) == 0) vol.fat.SetEntryForTesting(n, 0xFFFF);
    }
    std::vector<CvntRequest> Writes() const {
        std::vector<CvntRequest> log(64);
        std::uint32_t total = 0;
        EXPECT_EQ(CVNT_GetRequests(card->DeviceName().c_str(), log.data(), 64, &total), CVN_OK);
        log.resize(std::min<std::uint32_t>(total, 64));
        std::vector<CvntRequest> writes;
        for (const CvntRequest& r : log)
            if (r.kind == CVNT_FAULT_WRITE) writes.push_back(r);
        return writes;
    }

    test::ScratchDir scratch;
    std::unique_ptr<SimCard> card;
    Volume vol;
};

// --- AddEntry ----------------------------------------------------------------

// An empty file owns no cluster (its first write takes one); a directory
// gets its own at once.
TEST_F(EntryChanges, FileInAnEmptySubdirectoryTakesSlotTwoAndNoCluster) {
    auto sub = NewSub();
    const std::vector<std::uint16_t> fatBefore = FatSnapshot();
    AddedEntry added;
    ASSERT_EQ(sub->AddEntry("a.txt", nullptr, EntryKind::kFile, added), NUVRA_OK);
    EXPECT_TRUE(added.placed);
    EXPECT_EQ(added.firstIndex, 2u);
    EXPECT_EQ(added.shortIndex, 2u);
    EXPECT_EQ(added.cluster, 0u);
    const std::uint8_t* e = sub->Entry(2);
    EXPECT_EQ(RawName(e), "A       TXT");
    EXPECT_EQ(EntryAttributes(e), 0x20);
    EXPECT_EQ(EntrySize(e), 0u);
    EXPECT_EQ(EntryFirstCluster(e), 0u);
    EXPECT_EQ(FatSnapshot(), fatBefore);
    const DosDateTime now = DosNow();
    EXPECT_EQ(EntryDate(e), now.date);
    EXPECT_EQ(EntryTime(e), now.time);
    EXPECT_EQ(sub->Parts()[0].dirty, 1u);

    ASSERT_EQ(sub->AddEntry("DIR", nullptr, EntryKind::kDirectory, added), NUVRA_OK);
    EXPECT_EQ(added.shortIndex, 3u);
    EXPECT_EQ(EntryAttributes(sub->Entry(3)), 0x10);
    EXPECT_EQ(EntryFirstCluster(sub->Entry(3)), added.cluster);
    EXPECT_NE(added.cluster, sub->FirstCluster());
    EXPECT_EQ(vol.fat.Entry(added.cluster), 0xFFFF);
}

TEST_F(EntryChanges, LongNameEntriesAreWrittenExactlyWithTheOptionOnly) {
    const std::string longName = "A long file name.txt";  // 20 units: two entries
    const std::string raw = "LONGFI~1TXT";
    {
        auto sub = NewSub();
        AddedEntry added;
        ASSERT_EQ(sub->AddEntry("LONGFI~1.TXT", longName.c_str(), EntryKind::kFile, added), NUVRA_OK);
        EXPECT_EQ(added.firstIndex, 2u);
        EXPECT_EQ(added.shortIndex, 2u);  // option off: the 8.3 entry alone
        EXPECT_TRUE(IsFreeSlot(sub->Entry(3)));
    }
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    auto sub = NewSub();
    AddedEntry added;
    ASSERT_EQ(sub->AddEntry("LONGFI~1.TXT", longName.c_str(), EntryKind::kFile, added), NUVRA_OK);
    ASSERT_EQ(added.firstIndex, 2u);
    ASSERT_EQ(added.shortIndex, 4u);
    const std::uint8_t* second = sub->Entry(2);
    const std::uint8_t* first = sub->Entry(3);
    EXPECT_EQ(second[0], 0x42);
    EXPECT_EQ(first[0], 0x01);
    for (const std::uint8_t* e : {second, first}) {
        EXPECT_EQ(e[11], 0x0F);
        EXPECT_EQ(e[12], 0x00);
        EXPECT_EQ(e[13], Checksum(raw));
        EXPECT_EQ(LoadLe16(e + 26), 0u);
    }
    EXPECT_EQ(Units(first), Ascii(longName.substr(0, 13)));
    std::vector<std::uint16_t> tail = Ascii(longName.substr(13));
    tail.push_back(0x0000);
    tail.resize(13, 0xFFFF);
    EXPECT_EQ(Units(second), tail);
    EXPECT_EQ(RawName(sub->Entry(4)), raw);
}

TEST_F(EntryChanges, TheLongestNameTakesTwentyEntriesCountedInUnits) {
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    std::string accented;
    for (int i = 0; i < 255; ++i) accented += "\xC3\xA9";  // 255 units in 510 bytes
    std::string astral;
    for (int i = 0; i < 127; ++i) astral += "\xF0\x9F\x98\x80";  // 254 units: surrogate pairs
    struct Case {
        const char* what;
        std::string name;
        Result expected;
        std::uint32_t entries;
    };
    const Case cases[] = {
        {"255 letters", std::string(255, 'L'), NUVRA_OK, 20},
        {"255 accented letters", accented, NUVRA_OK, 20},
        {"127 surrogate pairs", astral, NUVRA_OK, 20},
        {"127 surrogate pairs and two letters", astral + "ab", NUVRA_E_INVALID_ARG, 0},
        {"256 letters", std::string(256, 'L'), NUVRA_E_INVALID_ARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sub = HandSub(2);
        AddedEntry added;
        EXPECT_EQ(sub->AddEntry("LONGEST", c.name.c_str(), EntryKind::kFile, added), c.expected);
        if (c.expected != NUVRA_OK) continue;
        EXPECT_EQ(added.shortIndex - added.firstIndex, c.entries);
        EXPECT_EQ(sub->Entry(added.firstIndex)[0], 0x40 | c.entries);
        EXPECT_EQ(sub->Search(c.name.c_str()).shortIndex, added.shortIndex);
    }
}

TEST_F(EntryChanges, RefusalsTakeNoClusterAndChangeNoEntry) {
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    const std::string tooLong(256, 'x');
    struct Case {
        const char* what;
        const char* shortName;
        const char* longName;
        int setup;  // 0 none, 1 directory read-only, 2 FAT full, 3 directory and FAT full
        Result expected;
        bool isFile = true;
    };
    const Case cases[] = {
        {"nine characters before the dot", "ABCDEFGHI.TXT", nullptr, 0, NUVRA_E_INVALID_ARG},
        {"a single dot", ".", nullptr, 0, NUVRA_E_INVALID_ARG},
        {"an empty base", ".TXT", nullptr, 0, NUVRA_E_INVALID_ARG},
        {"a long name of 256 units", "A.TXT", tooLong.c_str(), 0, NUVRA_E_INVALID_ARG},
        {"invalid code-page text", "A.TXT", "bad\xC3", 0, NUVRA_E_INVALID_ARG},
        {"a read-only directory", "A.TXT", nullptr, 1, NUVRA_E_DIR_READONLY},
        // Only a directory needs a cluster of its own at once.
        {"no free cluster for a directory", "ADIR", nullptr, 2, NUVRA_E_DISK_FULL, false},
        // A full subdirectory grows, unless the card has no cluster for it.
        {"a full directory on a full card", "A.TXT", nullptr, 3, NUVRA_E_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReloadFat();
        auto sub = NewSub();
        if (c.setup == 1) sub->SetReadOnly(1);
        if (c.setup == 2 || c.setup == 3) FillFat();
        if (c.setup == 3)
            for (std::uint32_t i = 2; i < sub->EntryCount(); ++i) PutEntry(*sub, i, "FILLER  BIN", 0x20, 0);
        const std::string before = Bytes(*sub);
        const auto fat = FatSnapshot();
        AddedEntry added;
        added.placed = true;
        added.cluster = 77;
        EXPECT_EQ(sub->AddEntry(c.shortName, c.longName, c.isFile ? EntryKind::kFile : EntryKind::kDirectory, added),
                  c.expected);
        EXPECT_FALSE(added.placed);
        EXPECT_EQ(added.cluster, 0u);
        EXPECT_EQ(Bytes(*sub), before);
        EXPECT_EQ(FatSnapshot(), fat);
        EXPECT_FALSE(sub->HasDirtyClusters());
    }
}

TEST_F(EntryChanges, AFullRootGivesDirFullAndLeavesTheFatAsItWas) {
    auto root = Root();
    AddedEntry added;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "F" + std::to_string(i) + ".TXT";
        ASSERT_EQ(root->AddEntry(name.c_str(), nullptr, EntryKind::kFile, added), NUVRA_OK) << name;
    }
    const auto fat = FatSnapshot();
    EXPECT_EQ(root->AddEntry("ONEMORE.TXT", nullptr, EntryKind::kFile, added), NUVRA_E_DIR_FULL);
    EXPECT_EQ(FatSnapshot(), fat);
}

// Long-name entries that count for no 8.3 entry (another system renamed or
// deleted what they named) are as good as free for the run of a new long
// name, which takes them; an 8.3 entry alone takes a free slot.
TEST_F(EntryChanges, OrphanedLongNameEntriesGoToTheNextLongName) {
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    const auto layOut = [&](bool slotFourFree) {
        auto sub = NewSub();
        PutLong(*sub, 2, "Orphaned name", "ORPHAN~1   ");  // one entry of another checksum...
        PutLong(*sub, 3, "Orphaned name", "ORPHAN~1   ");
        PutEntry(*sub, 4, "A          ", 0x20, 0);  // ...in front of A, and of what follows
        if (slotFourFree) sub->Entry(4)[0] = 0xE5;
        for (std::uint32_t i = 5; i < 14; ++i) PutEntry(*sub, i, "FILLER  BIN", 0x20, 0);
        PutLong(*sub, 14, "Orphaned name", "ORPHAN~1   ");  // runs off the end: orphans too
        PutLong(*sub, 15, "Orphaned name", "ORPHAN~1   ");
        MarkClean(*sub);
        return sub;
    };
    AddedEntry added;
    {
        auto sub = layOut(true);
        ASSERT_EQ(sub->AddEntry("B", nullptr, EntryKind::kFile, added), NUVRA_OK);
        EXPECT_EQ(added.firstIndex, 4u) << "an 8.3 entry alone takes the free slot";
    }
    {
        auto sub = layOut(true);
        const char* longName = "Long name here";  // two long-name entries and the 8.3 entry
        ASSERT_EQ(sub->AddEntry("LONGNA~1", longName, EntryKind::kFile, added), NUVRA_OK);
        EXPECT_EQ(added.firstIndex, 2u);
        EXPECT_EQ(added.shortIndex, 4u);
        EXPECT_EQ(sub->ClusterCount(), 1);
        EXPECT_EQ(sub->Search(longName).shortIndex, 4u);
        EXPECT_EQ(sub->Search("FILLER.BIN").shortIndex, 5u);
    }
    {
        // No run in the cluster: the orphans at its end and one slot of a new
        // cluster make it.
        auto sub = layOut(false);
        ASSERT_EQ(sub->AddEntry("LONGNA~1", "Long name here", EntryKind::kFile, added), NUVRA_OK);
        EXPECT_EQ(sub->ClusterCount(), 2);
        EXPECT_EQ(added.firstIndex, 14u);
        EXPECT_EQ(added.shortIndex, 16u);
        EXPECT_EQ(sub->Search("A").shortIndex, 4u);
    }
}

// ".", "..", then runs in use and free slots such that 5 slots are free but
// no 3 stand together; the last run reaches the end of the cluster.
void ScatterFreeSlots(Directory& d) {
    PutEntry(d, 2, "A          ", 0x20, 10);
    d.Entry(3)[0] = 0xE5;
    PutLong(d, 4, "Second long name", "SECOND~1   ");
    PutEntry(d, 6, "SECOND~1   ", 0x20, 11);
    d.Entry(7)[0] = 0xE5;
    PutEntry(d, 8, "C          ", 0x20, 12);
    d.Entry(9)[0] = 0xE5;
    // 10 stays never used
    PutEntry(d, 11, "D          ", 0x20, 13);
    PutEntry(d, 12, "E          ", 0x20, 14);
    // 13 stays never used
    PutEntry(d, 14, "F          ", 0x20, 15);
    PutEntry(d, 15, "G          ", 0x20, 16);
}

// A subdirectory that cannot grow (here: the card is full) is compacted.
TEST_F(EntryChanges, CompactionGathersTheFreeSlotsAndTheSecondAttemptSucceeds) {
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    auto sub = NewSub();
    FillFat();
    ScatterFreeSlots(*sub);
    std::vector<std::string> runs;
    for (std::uint32_t i : {4u, 5u, 6u, 8u, 11u, 12u}) runs.emplace_back(reinterpret_cast<char*>(sub->Entry(i)), 32);
    const std::string lastRun(reinterpret_cast<char*>(sub->Entry(14)), 64);
    const auto fat = FatSnapshot();

    AddedEntry added;
    const char* longName = "Needs three slots";  // 17 units: two long-name entries
    EXPECT_EQ(sub->AddEntry("NEEDST~1", longName, EntryKind::kFile, added), NUVRA_E_DIR_FULL);
    EXPECT_EQ(FatSnapshot(), fat);
    // Runs in use moved down whole and in order; the last run stayed.
    for (std::uint32_t k = 0; k < runs.size(); ++k)
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sub->Entry(3 + k)), 32), runs[k]) << "slot " << 3 + k;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sub->Entry(14)), 64), lastRun);
    // The gathered slots are free, and none of them says "never used" in
    // front of the run that stayed.
    std::string deletedSlot(32, '\0');
    deletedSlot[0] = '\xE5';
    for (std::uint32_t i = 9; i < 14; ++i)
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sub->Entry(i)), 32), deletedSlot) << "slot " << i;
    EXPECT_EQ(sub->Parts()[0].dirty, 1u);

    ASSERT_EQ(sub->AddEntry("NEEDST~1", longName, EntryKind::kFile, added), NUVRA_OK);
    EXPECT_EQ(added.firstIndex, 9u);
    EXPECT_EQ(added.shortIndex, 11u);
    EXPECT_EQ(sub->Search(longName).shortIndex, 11u);
    EXPECT_EQ(sub->Search("G").shortIndex, 15u);
}

TEST_F(EntryChanges, WithoutTheOptionAFragmentedDirectoryIsNotCompacted) {
    auto sub = NewSub();
    FillFat();  // so that it cannot grow either
    ScatterFreeSlots(*sub);
    MarkClean(*sub);
    const std::string before = Bytes(*sub);
    AddedEntry added;
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    // Too few free slots in all: no compaction even with the option.
    const std::string huge(13 * 5, 'n');  // five long-name entries and the 8.3 entry
    EXPECT_EQ(sub->AddEntry("HUGE", huge.c_str(), EntryKind::kFile, added), NUVRA_E_DISK_FULL);
    EXPECT_EQ(Bytes(*sub), before);
    EXPECT_FALSE(sub->HasDirtyClusters());
    // The option off: the same three-slot name never compacts (and takes one slot).
    UpdateOptions(0, NUVRA_OPT_LONG_NAMES);
    for (std::uint32_t i : {3u, 7u, 9u, 10u}) PutEntry(*sub, i, "X          ", 0x20, 0);
    const std::string full = Bytes(*sub);
    EXPECT_EQ(sub->AddEntry("NEEDST~1", "Needs three slots", EntryKind::kFile, added), NUVRA_OK);
    EXPECT_EQ(added.shortIndex, 13u);
    std::string expected = full;
    std::memcpy(expected.data() + 13 * 32, sub->Entry(13), 32);
    EXPECT_EQ(Bytes(*sub), expected);
}

TEST_F(EntryChanges, UndoAddDeletesTheRunAndGivesADirectoryItsClusterBack) {
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    auto sub = NewSub();
    const auto fat = FatSnapshot();
    AddedEntry added;
    ASSERT_EQ(sub->AddEntry("LONGFI~1.TXT", "A long file name.txt", EntryKind::kFile, added), NUVRA_OK);
    MarkClean(*sub);  // as after a write-back that went out
    sub->UndoAdd(added);
    for (std::uint32_t i = 2; i <= 4; ++i) EXPECT_EQ(sub->Entry(i)[0], 0xE5) << i;
    EXPECT_TRUE(IsFreeSlot(sub->Entry(5)));
    EXPECT_EQ(sub->Parts()[0].dirty, 1u);  // the undo goes out with the next write-back
    EXPECT_FALSE(sub->Search("A long file name.txt").found);

    ASSERT_EQ(sub->AddEntry("DIR", nullptr, EntryKind::kDirectory, added), NUVRA_OK);
    EXPECT_NE(FatSnapshot(), fat);
    sub->UndoAdd(added);
    EXPECT_FALSE(sub->Search("DIR").found);
    EXPECT_EQ(FatSnapshot(), fat);
}

struct GrowCase {
    const char* label;
    std::uint32_t used;      // slots in use from 0 (".", ".." and fillers) of the one cluster
    const char* longName;    // its entries and the 8.3 entry make the run
    std::uint32_t clusters;  // after the add
    std::uint32_t firstIndex;
};

// 230 units: 18 long-name entries.
const std::string kEighteenEntryName(230, 'n');

class Growth : public EntryChanges, public ::testing::WithParamInterface<GrowCase> {};

// A subdirectory without a run of free slots grows at the end of its chain
// by what the run needs past its free end: the new clusters are zero on the
// card at once and linked in the FAT (in memory, for the caller's commit to
// write first); the run may start in the old last cluster.  The undo gives
// the clusters back.
TEST_P(Growth, AFullSubdirectoryGrowsByZeroedClustersAtItsEnd) {
    const GrowCase& g = GetParam();
    UpdateOptions(NUVRA_OPT_LONG_NAMES, 0);
    auto sub = NewSub();
    for (std::uint32_t i = 2; i < g.used; ++i) PutEntry(*sub, i, "FILLER  BIN", 0x20, 0);
    MarkClean(*sub);
    const auto fat = FatSnapshot();
    // Old bytes where the new clusters will be: the zeros must replace them.
    const std::string junk(2 * 512, 'J');
    card->Write(std::uint64_t{vol.params.ClusterToSector(sub->FirstCluster() + 1)} * 512, junk.data(), junk.size());
    card->ResetCounters();

    AddedEntry added;
    ASSERT_EQ(sub->AddEntry("GROWN~1.TXT", g.longName, EntryKind::kFile, added), NUVRA_OK);
    ASSERT_EQ(sub->Parts().size(), g.clusters);
    EXPECT_EQ(sub->EntryCount(), 16 * g.clusters);
    EXPECT_EQ(added.firstIndex, g.firstIndex);
    EXPECT_EQ(sub->Search(g.longName).shortIndex, added.shortIndex);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), g.clusters - 1);
    for (std::uint32_t k = 1; k < g.clusters; ++k) {
        const std::uint32_t c = sub->Parts()[k].cluster;
        EXPECT_EQ(vol.fat.NextCluster(sub->Parts()[k - 1].cluster), c);
        EXPECT_EQ(writes[k - 1].firstSector, vol.params.ClusterToSector(c));
        EXPECT_EQ(card->ReadSector(vol.params.ClusterToSector(c)), std::string(512, '\0'));
    }
    EXPECT_EQ(vol.fat.NextCluster(sub->Parts().back().cluster), 0u);
    EXPECT_TRUE(vol.fat.IsDirty());
    // Only the parts that hold the run wait to be written.
    for (std::uint32_t k = 0; k < g.clusters; ++k)
        EXPECT_EQ(sub->Parts()[k].dirty, k >= g.firstIndex / 16 ? 1u : 0u) << "cluster " << k;

    std::string undone = Bytes(*sub).substr(0, 512);
    for (std::uint32_t i = g.firstIndex; i < 16; ++i) undone[i * 32] = '\xE5';
    sub->UndoAdd(added);
    EXPECT_EQ(sub->Parts().size(), 1u);
    EXPECT_EQ(sub->EntryCount(), 16u);
    EXPECT_EQ(FatSnapshot(), fat);
    EXPECT_EQ(Bytes(*sub), undone);
}

INSTANTIATE_TEST_SUITE_P(Cases, Growth,
                         ::testing::Values(GrowCase{"FromTheEnd", 16, "A long file name.txt", 2, 16},
                                           GrowCase{"OnFromTheLastFreeSlot", 15, "A long file name.txt", 2, 15},
                                           // 19 slots, two of them free at the end.
                                           GrowCase{"ByTwoClusters", 14, kEighteenEntryName.c_str(), 3, 14}),
                         [](const auto& instance) { return std::string(instance.param.label); });

// A directory holds at most 65,536 entries: a full one of that many does not
// grow; one a cluster short of it does.
TEST_F(EntryChanges, ASubdirectoryGrowsUpToSixtyFiveThousandFiveHundredThirtySixEntries) {
    for (const std::uint32_t clusters : {4096u, 4095u}) {
        SCOPED_TRACE(clusters);
        ReloadFat();
        auto sub = HandSub(clusters);
        for (std::uint32_t i = 0; i < sub->EntryCount(); ++i) PutEntry(*sub, i, "FILLER  BIN", 0x20, 0);
        const auto fat = FatSnapshot();
        card->ResetCounters();
        AddedEntry added;
        if (clusters == 4096) {
            EXPECT_EQ(sub->AddEntry("ONEMORE.TXT", nullptr, EntryKind::kFile, added), NUVRA_E_DIR_FULL);
            EXPECT_EQ(sub->EntryCount(), kMaxDirectoryEntries);
            EXPECT_EQ(FatSnapshot(), fat);
            EXPECT_EQ(card->Counters().writes, 0u);
        } else {
            ASSERT_EQ(sub->AddEntry("ONEMORE.TXT", nullptr, EntryKind::kFile, added), NUVRA_OK);
            EXPECT_EQ(sub->EntryCount(), kMaxDirectoryEntries);
            EXPECT_EQ(added.shortIndex, kMaxDirectoryEntries - 16);
        }
    }
}

// A growth whose zero write fails gives the block library's code and leaves
// the directory and the FAT as they were.
TEST_F(EntryChanges, AFailedZeroWriteUndoesTheGrowth) {
    auto sub = NewSub();
    for (std::uint32_t i = 2; i < 16; ++i) PutEntry(*sub, i, "FILLER  BIN", 0x20, 0);
    MarkClean(*sub);
    const auto fat = FatSnapshot();
    const std::string before = Bytes(*sub);
    ASSERT_EQ(CVNT_ArmFault(card->DeviceName().c_str(), CVNT_FAULT_WRITE, 1, CVN_E_IO, 0), CVN_OK);
    AddedEntry added;
    EXPECT_EQ(sub->AddEntry("ONEMORE.TXT", nullptr, EntryKind::kFile, added), CVN_E_IO);
    EXPECT_FALSE(added.placed);
    EXPECT_EQ(sub->Parts().size(), 1u);
    EXPECT_EQ(Bytes(*sub), before);
    EXPECT_EQ(FatSnapshot(), fat);
    EXPECT_FALSE(sub->HasDirtyClusters());
    ASSERT_EQ(CVNT_ClearFaults(card->DeviceName().c_str()), CVN_OK);
}

TEST_F(EntryChanges, UndoAddOfAnAddThatNeverHappenedDoesNothing) {
    auto sub = NewSub();
    const std::string before = Bytes(*sub);
    const auto fat = FatSnapshot();
    sub->UndoAdd(AddedEntry{});
    EXPECT_EQ(Bytes(*sub), before);
    EXPECT_EQ(FatSnapshot(), fat);
}

// --- RemoveEntry / UndoRemove ------------------------------------------------

TEST_F(EntryChanges, RemoveEntryChecksInOrderAndChangesNothingWhenItRefuses) {
    auto sub = NewSub();
    PutEntry(*sub, 2, "RO      TXT", 0x21, 20);
    PutEntry(*sub, 3, "SUBD       ", 0x10, 21);
    PutEntry(*sub, 4, "LABEL      ", 0x08, 0);
    PutEntry(*sub, 5, "F       TXT", 0x20, 22);
    PutEntry(*sub, 6, "RODIR      ", 0x11, 23);
    struct Case {
        const char* name;
        bool isFile;
        bool directoryReadOnly;
        Result expected;
    };
    const Case cases[] = {
        {"", true, false, NUVRA_E_NOT_FOUND},          {"MISSING", true, false, NUVRA_E_NOT_FOUND},
        {"MISSING", false, false, NUVRA_E_NOT_DIR},    {"SUBD", true, false, NUVRA_E_NOT_FOUND},
        {"LABEL", true, false, NUVRA_E_NOT_FOUND},     {"ro.txt", true, false, NUVRA_E_FILE_READONLY},
        {"F.TXT", false, false, NUVRA_E_NOT_DIR},      {"RODIR", false, false, NUVRA_E_DIR_READONLY},
        {"F.TXT", true, true, NUVRA_E_DIR_READONLY},   {"SUBD", false, true, NUVRA_E_DIR_READONLY},
        {"RO.TXT", true, true, NUVRA_E_FILE_READONLY}, {".", false, false, NUVRA_E_INVALID_ARG},
        {"..", false, false, NUVRA_E_INVALID_ARG},
    };
    const std::string before = Bytes(*sub);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.isFile ? " as a file" : " as a directory") +
                     (c.directoryReadOnly ? " in a read-only directory" : ""));
        sub->SetReadOnly(c.directoryReadOnly ? 1 : 0);
        EntryUndoLog log;
        std::uint32_t cluster = 99;
        EXPECT_EQ(sub->RemoveEntry(c.name, cluster, &log, c.isFile ? EntryKind::kFile : EntryKind::kDirectory),
                  c.expected);
        EXPECT_EQ(Bytes(*sub), before);
        EXPECT_FALSE(sub->HasDirtyClusters());
    }
    sub->SetReadOnly(0);
    EntryUndoLog log;
    std::uint32_t cluster = 0;
    EXPECT_EQ(sub->RemoveEntry("f.txt", cluster, &log, EntryKind::kFile), NUVRA_OK);
    EXPECT_EQ(cluster, 22u);
    EXPECT_EQ(sub->RemoveEntry("subd", cluster, nullptr, EntryKind::kDirectory), NUVRA_OK);
    EXPECT_EQ(cluster, 21u);
}

TEST_F(EntryChanges, RemoveEntryLogsTheShortEntryFirstAndUndoRemovePutsEverythingBack) {
    auto sub = HandSub(2);
    // A long name whose run crosses from the first cluster into the second.
    PutEntry(*sub, 0, ".          ", 0x10, 4000);
    PutEntry(*sub, 1, "..         ", 0x10, 0);
    PutLong(*sub, 14, "Crossing the boundary", "CROSSI~1TXT");
    PutEntry(*sub, 16, "CROSSI~1TXT", 0x20, 30);
    const std::string before = Bytes(*sub);

    EntryUndoLog log;
    std::uint32_t cluster = 0;
    ASSERT_EQ(sub->RemoveEntry("crossing the boundary", cluster, &log, EntryKind::kFile), NUVRA_OK);
    EXPECT_EQ(cluster, 30u);
    EXPECT_EQ(log.words[0], (16u << 16) | 'C');
    EXPECT_EQ(log.words[1], (14u << 16) | 0x42);
    EXPECT_EQ(log.words[2], (15u << 16) | 0x01);
    EXPECT_EQ(log.words[3], 0u);
    for (std::uint32_t i : {14u, 15u, 16u}) EXPECT_EQ(sub->Entry(i)[0], 0xE5) << i;
    EXPECT_EQ(sub->Parts()[0].dirty, 1u);
    EXPECT_EQ(sub->Parts()[1].dirty, 1u);

    MarkClean(*sub);  // as after a write-back that went out in part
    sub->UndoRemove(log);
    EXPECT_EQ(Bytes(*sub), before);
    EXPECT_EQ(sub->Parts()[0].dirty, 1u);
    EXPECT_EQ(sub->Parts()[1].dirty, 1u);
}

TEST_F(EntryChanges, ARunLongerThanTheUndoLogIsRefusedBeforeAnyChange) {
    for (const std::uint32_t longCount : {30u, 31u}) {
        SCOPED_TRACE(longCount);
        auto sub = HandSub(3);
        PutEntry(*sub, 0, ".          ", 0x10, 4000);
        PutEntry(*sub, 1, "..         ", 0x10, 0);
        for (std::uint32_t k = 0; k < longCount; ++k) {
            std::uint8_t* e = sub->Entry(2 + k);
            e[0] = static_cast<std::uint8_t>(longCount - k) | (k == 0 ? 0x40 : 0);
            e[11] = 0x0F;
            for (unsigned j = 1; j < 11; ++j) e[j] = 'z';
        }
        PutEntry(*sub, 2 + longCount, "DAMAGED    ", 0x20, 40);
        const std::string before = Bytes(*sub);
        EntryUndoLog log;
        std::uint32_t cluster = 0;
        if (longCount == 31) {
            EXPECT_EQ(sub->RemoveEntry("DAMAGED", cluster, &log, EntryKind::kFile), NUVRA_E_BAD_FORMAT);
            EXPECT_EQ(Bytes(*sub), before);
            EXPECT_FALSE(sub->HasDirtyClusters());
            // Without a log nothing needs recording.
            EXPECT_EQ(sub->RemoveEntry("DAMAGED", cluster, nullptr, EntryKind::kFile), NUVRA_OK);
        } else {
            ASSERT_EQ(sub->RemoveEntry("DAMAGED", cluster, &log, EntryKind::kFile), NUVRA_OK);
            EXPECT_EQ(log.words[31], 0u);
            sub->UndoRemove(log);
            EXPECT_EQ(Bytes(*sub), before);
        }
    }
}

// --- SetEntryInfo ------------------------------------------------------------

class SetInfo : public EntryChanges {
protected:
    void SetUp() override {
        EntryChanges::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root = Root();
        AddedEntry added;
        ASSERT_EQ(root->AddEntry("F.TXT", nullptr, EntryKind::kFile, added), NUVRA_OK);
        // A file of 10 bytes in one cluster.
        fileCluster = vol.fat.AllocateCluster(0).value_or(0);
        StoreLe16(root->Entry(added.shortIndex) + dirent::kFirstCluster, static_cast<std::uint16_t>(fileCluster));
        StoreLe32(root->Entry(added.shortIndex) + dirent::kFileSize, 10);
        fileIndex = added.shortIndex;
        ASSERT_EQ(root->AddEntry("D", nullptr, EntryKind::kDirectory, added), NUVRA_OK);
        dirIndex = added.shortIndex;
        PutEntry(*root, 5, "VOLUME     ", 0x08, 0);
        ASSERT_EQ(root->WriteBackAll(), NUVRA_OK);
        ASSERT_EQ(vol.fat.Flush(), NUVRA_OK);
        card->ResetCounters();
    }
    EntryInfo Info(std::uint32_t size, std::uint16_t date, std::uint16_t time, std::uint32_t attributes) {
        EntryInfo info{};
        info.size = size;
        info.date = date;
        info.time = time;
        info.attributes = attributes;
        return info;
    }
    std::unique_ptr<Directory> root;
    std::uint32_t fileCluster = 0;
    std::uint32_t fileIndex = 0;
    std::uint32_t dirIndex = 0;
};

TEST_F(SetInfo, AttributeMasksAndDateTimeOnlyWhenBothAreGiven) {
    const std::uint16_t date = EntryDate(root->Entry(fileIndex));
    const std::uint16_t time = EntryTime(root->Entry(fileIndex));
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0, 0x1234, 0xFF)), NUVRA_OK);
    EXPECT_EQ(EntryAttributes(root->Entry(fileIndex)), 0xE7);
    EXPECT_EQ(EntryDate(root->Entry(fileIndex)), date);
    EXPECT_EQ(EntryTime(root->Entry(fileIndex)), time);
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0x4321, 0, 0x00)), NUVRA_OK);
    EXPECT_EQ(EntryAttributes(root->Entry(fileIndex)), 0x00);
    EXPECT_EQ(EntryDate(root->Entry(fileIndex)), date);
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0x4321, 0x1234, 0x21)), NUVRA_OK);
    EXPECT_EQ(EntryDate(root->Entry(fileIndex)), 0x4321);
    EXPECT_EQ(EntryTime(root->Entry(fileIndex)), 0x1234);

    ASSERT_EQ(root->SetEntryInfo("d", Info(999, 0, 0, 0xFF)), NUVRA_OK);
    EXPECT_EQ(EntryAttributes(root->Entry(dirIndex)), 0xD7);
    EXPECT_EQ(EntrySize(root->Entry(dirIndex)), 0u);  // a directory's size is not touched
    ASSERT_EQ(root->SetEntryInfo("D", Info(0, 0, 0, 0x00)), NUVRA_OK);
    EXPECT_EQ(EntryAttributes(root->Entry(dirIndex)), 0x10);
}

TEST_F(SetInfo, ASizeGrowsAndShrinksTheChainAndZeroGivesItAllBack) {
    const std::uint32_t clusterBytes = vol.params.bytesPerCluster;
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(3 * clusterBytes, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(vol.fat.ChainLength(fileCluster, 0), 3u);
    EXPECT_EQ(EntrySize(root->Entry(fileIndex)), 3 * clusterBytes);
    const std::uint32_t second = vol.fat.NextCluster(fileCluster);
    const std::uint32_t third = vol.fat.NextCluster(second);
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(3 * clusterBytes + 1, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(vol.fat.ChainLength(fileCluster, 0), 4u);

    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(vol.fat.ChainLength(fileCluster, 0), 1u);
    EXPECT_EQ(vol.fat.Entry(second), 0u);
    EXPECT_EQ(vol.fat.Entry(third), 0u);

    // An empty file owns no cluster: its entry lets go of the chain.
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(0, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(EntrySize(root->Entry(fileIndex)), 0u);
    EXPECT_EQ(EntryFirstCluster(root->Entry(fileIndex)), 0u);
    EXPECT_EQ(vol.fat.Entry(fileCluster), 0u);
    EXPECT_FALSE(vol.fat.IsDirty());

    // And a size gives it a chain again.
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(clusterBytes + 1, 0, 0, 0x20)), NUVRA_OK);
    const std::uint32_t first = EntryFirstCluster(root->Entry(fileIndex));
    EXPECT_GE(first, 2u);
    EXPECT_EQ(vol.fat.ChainLength(first, 0), 2u);
}

// What a chain gains reaches the card before the entry that accounts for it:
// the zeros of the bytes the size exposes, then the FAT; an entry that
// accounts for less reaches it before the FAT gives the rest back.  The
// directory writes only the sector of the changed entry.
TEST_F(SetInfo, TheFatAndTheEntrySectorGoOutInTheOrderThatKeepsTheCardSound) {
    const std::uint32_t entrySector = vol.params.rootDirFirstSector + fileIndex / 16;
    const auto sectors = [&] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const CvntRequest& w : Writes()) out.emplace_back(w.firstSector, w.count);
        return out;
    };
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(2 * vol.params.bytesPerCluster, 0, 0, 0x20)), NUVRA_OK);
    // One-sector clusters: the file's sector (its 10 bytes kept), the new
    // cluster's; then the FAT as the sector that holds the chain's two
    // entries, in each copy.
    const std::uint32_t second = vol.fat.NextCluster(fileCluster);
    ASSERT_NE(second, fileCluster + 1);  // the directory's cluster lies between
    const auto fatCopies =
        test::FatRunWrites(vol.fat.Layout(), std::min(fileCluster, second), std::max(fileCluster, second));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{vol.params.ClusterToSector(fileCluster), 1},
                                                                     {vol.params.ClusterToSector(second), 1}};
    expected.insert(expected.end(), fatCopies.begin(), fatCopies.end());
    expected.emplace_back(entrySector, 1);
    EXPECT_EQ(sectors(), expected);

    card->ResetCounters();
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0, 0, 0x20)), NUVRA_OK);
    expected = {{entrySector, 1}};
    expected.insert(expected.end(), fatCopies.begin(), fatCopies.end());
    EXPECT_EQ(sectors(), expected);

    // An unchanged FAT is not written.
    card->ResetCounters();
    ASSERT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0, 0, 0x01)), NUVRA_OK);
    EXPECT_EQ(sectors(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{entrySector, 1}}));
}

TEST_F(SetInfo, AFailedChainChangePutsTheEntryBack) {
    struct Case {
        const char* what;
        std::uint16_t firstCluster;  // 0: leave the file's own
        bool fillFat;
        Result expected;
    };
    const Case cases[] = {
        {"a first cluster past the last", 0xFFF0, false, NUVRA_E_BAD_FORMAT},
        {"a first cluster of 1", 1, false, NUVRA_E_BAD_FORMAT},
        {"a first cluster that is free", 3000, false, NUVRA_E_BAD_FORMAT},
        {"too few free clusters", 0, true, NUVRA_E_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.firstCluster != 0) StoreLe16(root->Entry(fileIndex) + dirent::kFirstCluster, c.firstCluster);
        if (c.fillFat) FillFat();
        const std::string before = Bytes(*root);
        const auto fat = FatSnapshot();
        card->ResetCounters();
        EXPECT_EQ(root->SetEntryInfo("F.TXT", Info(5 * vol.params.bytesPerCluster, 0x4321, 0x1234, 0x01)), c.expected);
        EXPECT_EQ(Bytes(*root), before);
        EXPECT_EQ(FatSnapshot(), fat);
        EXPECT_TRUE(Writes().empty());
        StoreLe16(root->Entry(fileIndex) + dirent::kFirstCluster, static_cast<std::uint16_t>(fileCluster));
    }
    // Without a size change the cluster is not looked at.
    StoreLe16(root->Entry(fileIndex) + dirent::kFirstCluster, 0xFFF0);
    EXPECT_EQ(root->SetEntryInfo("F.TXT", Info(10, 0, 0, 0x01)), NUVRA_OK);
    EXPECT_EQ(EntryAttributes(root->Entry(fileIndex)), 0x01);
}

TEST_F(SetInfo, TheLabelAndMissingNamesAreRefused) {
    const std::string before = Bytes(*root);
    EXPECT_EQ(root->SetEntryInfo("VOLUME", Info(0, 0, 0, 0x20)), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(root->SetEntryInfo("NOPE.TXT", Info(0, 0, 0, 0x20)), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(root->SetEntryInfo("", Info(0, 0, 0, 0x20)), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(Bytes(*root), before);
    EXPECT_TRUE(Writes().empty());
}

// --- RenameEntry -------------------------------------------------------------

TEST_F(EntryChanges, RenameRewritesTheShortNameDropsTheLongNameAndKeepsTheRest) {
    auto sub = NewSub();
    PutLong(*sub, 2, "A long file name.txt", "LONGFI~1TXT");
    PutEntry(*sub, 4, "LONGFI~1TXT", 0x21, 50, 1234);
    const std::string kept(reinterpret_cast<char*>(sub->Entry(4)) + 11, 21);
    ASSERT_EQ(sub->RenameEntry("a LONG file name.TXT", "new.txt"), NUVRA_OK);
    EXPECT_EQ(RawName(sub->Entry(4)), "NEW     TXT");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sub->Entry(4)) + 11, 21), kept);
    EXPECT_EQ(sub->Entry(2)[0], 0xE5);
    EXPECT_EQ(sub->Entry(3)[0], 0xE5);
    EXPECT_EQ(sub->Parts()[0].dirty, 1u);
    EXPECT_FALSE(sub->Search("A long file name.txt").found);
    EXPECT_EQ(sub->Search("NEW.TXT").shortIndex, 4u);
}

TEST_F(EntryChanges, RenameRefusalsChangeNothing) {
    auto sub = NewSub();
    PutLong(*sub, 2, "Other", "OTHERL~1   ");
    PutEntry(*sub, 3, "OTHERL~1   ", 0x20, 50);
    PutEntry(*sub, 4, "B       TXT", 0x20, 51);
    PutEntry(*sub, 5, "A       TXT", 0x20, 52);
    const std::string before = Bytes(*sub);
    struct Case {
        const char* oldName;
        const char* newName;
        Result expected;
    };
    const Case cases[] = {
        {"A.TXT", "TOOLONGNAME.TXT", NUVRA_E_INVALID_ARG},
        {"A.TXT", "A+B", NUVRA_E_INVALID_ARG},
        {"A.TXT", "MY FILE", NUVRA_E_INVALID_ARG},
        {"A.TXT", ".TXT", NUVRA_E_INVALID_ARG},
        {"A.TXT", ".", NUVRA_E_INVALID_ARG},
        {"MISSING", "C.TXT", NUVRA_E_NOT_FOUND},
        {"A.TXT", "b.txt", NUVRA_E_EXISTS},
        {"A.TXT", "OTHERL~1", NUVRA_E_EXISTS},
        {"A.TXT", "other", NUVRA_E_EXISTS},
        {".", "DOT", NUVRA_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oldName) + " -> " + c.newName);
        EXPECT_EQ(sub->RenameEntry(c.oldName, c.newName), c.expected);
        EXPECT_EQ(Bytes(*sub), before);
        EXPECT_FALSE(sub->HasDirtyClusters());
    }
    EXPECT_EQ(sub->RenameEntry("a.txt", "A.TXT"), NUVRA_OK);  // its own name
    EXPECT_EQ(RawName(sub->Entry(5)), "A       TXT");
}

}  // namespace
}  // namespace nuvra
