// Sector 0, the boot sector and the geometry derived from it: the capacity
// match, the partitioned and unpartitioned layouts, every refusal of a boot
// sector the library cannot use, and geometry compared with what mkfs.fat and
// mtools say of their own volumes.
#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_test.h"
#include "platform/le.h"
#include "support/oracle.h"
#include "support/sim_card.h"
#include "volume/volume.h"

namespace nuvra::test {
namespace {

using Sector = std::array<std::uint8_t, 512>;

// The 16 MB card as the library's own format lays it: a partition from sector
// 41 of 31959 sectors, 16 KB clusters, 256 root entries, 3 sectors per FAT.
constexpr std::uint8_t kEntry16Mb[16] = {0x80, 0x02, 0x0A, 0x00, 0x01, 0x03, 0x50, 0xF3,
                                         0x29, 0x00, 0x00, 0x00, 0xD7, 0x7C, 0x00, 0x00};

// The defaults describe one consistent volume, the 16 MB layout with its boot sector at 41: 1
// reserved sector, 2 * 3 FAT sectors and 256 * 32 / 512 = 16 root sectors make 23 sectors before
// the data, and (31959 - 23) / 32 = 998 clusters. A test changes a field or two and leaves the
// rest, so a changed default moves the expected numbers in many tests below.
struct BootFields {
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 32;
    std::uint16_t reserved = 1;
    std::uint8_t fatCount = 2;
    std::uint16_t rootEntries = 256;
    std::uint16_t total16 = 31959;
    std::uint32_t total32 = 0;
    std::uint16_t sectorsPerFat = 3;
    // Exactly 8 characters, padded with spaces: BootSector copies 8 bytes whatever the string's
    // length.
    const char* type = "FAT12   ";
    std::uint8_t sig0 = 0x55, sig1 = 0xAA;
};

// Fields not set here stay zero, byte 446 among them, so the result does not look like a table
// with an active entry unless a test sets that byte. Both totals are written as given, which lets
// a test fill the two at once and see which one counts.
Sector BootSector(const BootFields& s) {
    Sector b{};
    b[0] = 0xE9;
    std::memcpy(b.data() + 3, "TESTCARD", 8);
    StoreLe16(b.data() + boot::kBytesPerSector, s.bytesPerSector);
    b[boot::kSectorsPerCluster] = s.sectorsPerCluster;
    StoreLe16(b.data() + boot::kReservedSectors, s.reserved);
    b[boot::kFatCount] = s.fatCount;
    StoreLe16(b.data() + boot::kRootEntries, s.rootEntries);
    StoreLe16(b.data() + boot::kTotalSectors16, s.total16);
    b[boot::kMediaDescriptor] = 0xF8;
    StoreLe16(b.data() + boot::kSectorsPerFat, s.sectorsPerFat);
    StoreLe16(b.data() + boot::kSectorsPerTrack, 16);
    StoreLe16(b.data() + boot::kHeads, 4);
    // Stays 41 even when a test puts the sector at 0, so a mount that took the volume's place from
    // this field would show up there.
    StoreLe32(b.data() + boot::kHiddenSectors, 41);
    StoreLe32(b.data() + boot::kTotalSectors32, s.total32);
    std::memcpy(b.data() + boot::kFsType, s.type, 8);
    b[510] = s.sig0;
    b[511] = s.sig1;
    return b;
}

// Fills the first of the four table slots and leaves the others and the boot code zero. Passing
// another sig1 spoils only the second signature byte.
Sector MasterBootRecord(const std::uint8_t (&entry)[16], std::uint8_t sig1 = 0xAA) {
    Sector m{};
    std::memcpy(m.data() + boot::kPartitionTable, entry, 16);
    m[510] = 0x55;
    m[511] = sig1;
    return m;
}

// A simulated card of the given size with the library's volume state opened on it.
class CardVolume {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is recorded and the test runs on.
    explicit CardVolume(std::uint32_t sectors) : card_(sectors) {
        if (CVN_OpenDev(card_.DeviceName().c_str(), &volume.blockHandle) != CVN_OK) ADD_FAILURE() << "open";
    }
    // The body of a destructor runs before the members go, so the handle is closed while the
    // simulated card behind it still exists.
    ~CardVolume() { static_cast<void>(CVN_CloseDev(volume.blockHandle)); }
    // The sector is widened before the multiplication: in 32 bits the byte offset would wrap from
    // sector 2^23 on.
    void Put(std::uint32_t sector, const Sector& bytes) { card_.Write(std::uint64_t{sector} * 512, bytes.data(), 512); }
    // The FAT copies of a volume whose boot sector is at lba, beginning F8 FF FF.
    void PutFats(std::uint32_t lba, std::uint32_t sectorsPerFat, std::uint32_t copies) {
        Sector first{};
        first[0] = 0xF8;
        first[1] = 0xFF;
        first[2] = 0xFF;
        // Copy k starts at lba + 1 + k * sectorsPerFat, so this fits only a volume with one
        // reserved sector; for (41, 3, 2) the sectors are 42 and 45. Only the first sector of each
        // copy is written, and its zeros after the third byte mark cluster 2 and those following
        // it as free.
        for (std::uint32_t k = 0; k < copies; ++k) Put(lba + 1 + k * sectorsPerFat, first);
    }
    SimCard& Card() { return card_; }

    // Public so that tests can call the volume's steps one by one and look at what each left in
    // it.
    Volume volume;

private:
    SimCard card_;
};

// Every field, for comparing a state before and after a refusal.
std::vector<std::uint64_t> Fields(const VolumeParams& p) {
    // A field added to VolumeParams has to be listed here too, or the tests of refusals will not
    // notice that a refused boot sector changed it. The order has no meaning, as long as both
    // sides of a comparison come from this function.
    return {p.bytesPerCluster, p.isFat12,        p.rootDirFirstSector, p.bootSectorLba,     p.firstDataSector,
            p.fatEntryCount,   p.rootDirSectors, p.totalSectors,       p.sectorsPerCluster, p.rootEntryCount,
            p.sectorsPerFat,   p.fatCount,       p.bytesPerSector};
}

// --- the geometry table and the capacity match ---------------------------------------

TEST(MediaGeometry, RowsAreConsistentAndEndWithZeros) {
    // Each row's nominal size is twice that of the row before, from 2048 sectors, while its usable
    // total is a little smaller: row 4 is nominally 32768 sectors and holds 32000.
    for (unsigned row = 0; row < kGeometryRows; ++row) {
        const MediaGeometry& g = mediaGeometryTable[row];
        EXPECT_EQ(g.cylinders * g.heads * g.sectorsPerTrack, g.totalSectors) << row;
        EXPECT_EQ(g.nominalSectors, 2048u << row) << row;
        EXPECT_EQ(g.bytesPerSector, 512u);
    }
    EXPECT_EQ(mediaGeometryTable[4].totalSectors, 32000u);
    // The row after the last counted one must exist and be zero, so the table has kGeometryRows +
    // 1 rows.
    EXPECT_EQ(mediaGeometryTable[kGeometryRows].totalSectors, 0u);
    EXPECT_EQ(mediaGeometryTable[kGeometryRows].nominalSectors, 0u);
}

// An exact total wins, even though the row's nominal size is larger than the card: 32000 matches
// row 4, whose nominal size is 32768. Without a match, row tells where the search stopped. For
// 32768 sectors row 4 is not yet too large, row 5 with 65536 is, so 5 comes back with the refusal;
// from 262144 on no row is too large and the result is 8, one past the last.
TEST(MediaGeometry, MatchSectorCountStopsWhereTheNominalSizeExceedsTheCard) {
    struct Case {
        std::uint32_t sectors;
        Result code;
        std::uint32_t row;
    };
    const Case cases[] = {
        {2000, NUVRA_OK, 0},
        {4000, NUVRA_OK, 1},
        {32000, NUVRA_OK, 4},
        {256000, NUVRA_OK, 7},
        {32768, NUVRA_E_BAD_FORMAT, 5},
        {0, NUVRA_E_BAD_FORMAT, 0},
        {1999, NUVRA_E_BAD_FORMAT, 0},
        {2047, NUVRA_E_BAD_FORMAT, 0},
        {2048, NUVRA_E_BAD_FORMAT, 1},
        {31999, NUVRA_E_BAD_FORMAT, 4},
        {262143, NUVRA_E_BAD_FORMAT, 7},
        {262144, NUVRA_E_BAD_FORMAT, 8},
        {0xFFFFFFFF, NUVRA_E_BAD_FORMAT, 8},
    };
    for (const Case& c : cases) {
        // 99 is no row of the table, so the check below also proves that a refusal still writes
        // the row.
        std::uint32_t row = 99;
        EXPECT_EQ(MatchSectorCount(c.sectors, row), c.code) << c.sectors;
        EXPECT_EQ(row, c.row) << c.sectors;
    }
}

// The byte count must be right for refused cards too, since a caller may want to report the size
// of a card no row matches.
TEST(MatchCapacity, ReportsTheCapacityWhateverTheMatch) {
    for (const auto& [sectors, code, row] :
         {std::tuple{32000u, NUVRA_OK, 4u}, std::tuple{32768u, NUVRA_E_BAD_FORMAT, 5u},
          std::tuple{300000u, NUVRA_E_BAD_FORMAT, 8u}}) {
        CardVolume card(sectors);
        std::uint32_t foundRow = 99, bytes = 0;
        EXPECT_EQ(card.volume.MatchCapacity(foundRow, bytes), code) << sectors;
        EXPECT_EQ(foundRow, row) << sectors;
        EXPECT_EQ(bytes, sectors * 512u) << sectors;
    }
}

TEST(MatchCapacity, BlockLibraryFailureLeavesTheRowAlone) {
    CardVolume card(32000);
    // With the card pulled the block library cannot give a capacity, and its own code has to reach
    // the caller unchanged rather than become a format error.
    ASSERT_EQ(CVNT_PullCard(card.Card().Name().c_str()), CVN_OK);
    std::uint32_t row = 99, bytes = 123;
    EXPECT_EQ(card.volume.MatchCapacity(row, bytes), CVN_E_NOT_READY);
    EXPECT_EQ(row, 99u);
    // Unlike the row, the byte count is cleared before the failure returns: it was 123 going in.
    EXPECT_EQ(bytes, 0u);
}

// --- the 16 MB layout -------------------------------------------------------------------

TEST(BootRecord, SixteenMegabyteCardBehindAPartitionTable) {
    CardVolume card(32000);
    card.Put(0, MasterBootRecord(kEntry16Mb));
    const Sector bootSector = BootSector({});
    card.Put(41, bootSector);
    // The arguments repeat the defaults of BootFields; if those change, the FAT copies must move
    // with them.
    card.PutFats(41, 3, 2);
    Volume& v = card.volume;
    ASSERT_EQ(v.MountFromMedium(), NUVRA_OK);

    const VolumeParams& p = v.params;
    EXPECT_EQ(p.bootSectorLba, 41u);
    // 41 + 1 reserved + 2 * 3 FAT sectors = 48; the 16 root sectors after that put the data at 64.
    EXPECT_EQ(p.rootDirFirstSector, 48u);
    EXPECT_EQ(p.rootDirSectors, 16u);
    EXPECT_EQ(p.firstDataSector, 64u);
    // 998 data clusters plus the two reserved entries 0 and 1, since cluster numbers begin at 2.
    // The highest cluster is therefore 999, and ClusterToSector(2) is the first data sector.
    EXPECT_EQ(p.fatEntryCount, 1000u);
    EXPECT_EQ(p.bytesPerCluster, 16384u);
    EXPECT_EQ(p.isFat12, 1u);
    EXPECT_EQ(p.totalSectors, 31959u);
    EXPECT_EQ(p.ClusterToSector(2), 64u);
    EXPECT_EQ(p.ClusterToSector(3), 96u);
    EXPECT_EQ(p.ClusterToSector(999), 64u + 997u * 32u);
    // Cluster 999 begins at 64 + 997 * 32 = 31968 and ends at 31999, which is both the volume's
    // last sector and the card's. A geometry one cluster too large would run off the card.
    EXPECT_LE(p.ClusterToSector(999) + 31, 41u + 31959u - 1);  // the last cluster ends inside the volume

    const FatLayout layout = p.Layout();
    EXPECT_EQ(layout.firstFatSector, 42u);
    EXPECT_EQ(layout.firstFatSector + layout.sectorsPerFat, 45u);  // copy 2
    EXPECT_EQ(v.fat.Layout().fatEntryCount, 1000u);
    EXPECT_TRUE(v.fat.IsLoaded());
    // A free entry leads nowhere, so following it is reported as a broken chain and not as the end
    // of one.
    EXPECT_EQ(v.fat.NextCluster(2), FatTable::kBroken);  // free

    // Mounting keeps the raw bytes it read, the table entry and the start of the boot sector,
    // beside the values derived from them.
    EXPECT_TRUE(std::equal(v.firstPartitionEntry.begin(), v.firstPartitionEntry.end(), std::begin(kEntry16Mb)));
    EXPECT_TRUE(std::equal(v.bootSectorHead.begin(), v.bootSectorHead.end(), bootSector.begin()));
}

TEST(BootRecord, UnpartitionedCardsMountWhateverTheirCapacity) {
    // The same volume at sector 0 of a card no table lists, also with 0x80
    // at byte 446 of its boot code.
    for (const auto& [sectors, active] :
         {std::pair{31960u, false}, std::pair{32768u, false}, std::pair{32768u, true}}) {
        SCOPED_TRACE(active ? "0x80 at byte 446" : "zero at byte 446");
        CardVolume card(sectors);
        BootFields fields;
        fields.total16 = 31959;
        Sector bootSector = BootSector(fields);
        // Byte 446 is where a partition table would have the active flag of its first entry, so
        // 0x80 here makes a boot sector resemble a table.
        bootSector[446] = active ? 0x80 : 0x00;
        card.Put(0, bootSector);
        card.PutFats(0, 3, 2);
        // This code is information and not a refusal: MountFromMedium goes on and takes sector 0
        // itself as the boot sector.
        EXPECT_EQ(card.volume.ReadMasterBootRecord(), NUVRA_I_NO_PARTITION_TABLE);
        ASSERT_EQ(card.volume.MountFromMedium(), NUVRA_OK) << sectors;
        // All positions count from the sector the boot record was read from: the FAT at 1, the
        // root at 1 + 6 = 7, the data at 7 + 16 = 23. The hidden-sector field, still 41, plays no
        // part.
        EXPECT_EQ(card.volume.params.bootSectorLba, 0u);
        EXPECT_EQ(card.volume.params.rootDirFirstSector, 7u);
        EXPECT_EQ(card.volume.params.firstDataSector, 23u);
        EXPECT_EQ(card.volume.params.fatEntryCount, (31959u - 23u) / 32u + 2u);
        EXPECT_EQ(card.volume.fat.Layout().firstFatSector, 1u);
    }
    // Behind a partition table the same capacity is refused.
    CardVolume card(32768);
    // The same three writes mount on a card of 32000 sectors in the test above, so the capacity
    // alone decides here: no row of the geometry table has 32768 as its total. The FAT must then
    // stay unloaded.
    card.Put(0, MasterBootRecord(kEntry16Mb));
    card.Put(41, BootSector({}));
    card.PutFats(41, 3, 2);
    EXPECT_EQ(card.volume.MountFromMedium(), NUVRA_E_BAD_FORMAT);
    EXPECT_FALSE(card.volume.fat.IsLoaded());
}

// --- sector 0 -----------------------------------------------------------------------------

TEST(BootRecord, SectorZeroCases) {
    std::uint8_t inactive[16];
    std::memcpy(inactive, kEntry16Mb, 16);
    inactive[0] = 0x00;
    struct Case {
        const char* what;
        Sector sector;
        Result code;
    };
    // Holds a jump, a full parameter block and the type string, all that tells a boot sector from
    // a table.
    Sector bootAtZero = BootSector({});
    Sector bootAtZeroActive = bootAtZero;  // boot code that holds 0x80 at byte 446, as mformat leaves it
    bootAtZeroActive[446] = 0x80;
    Sector shortJumpActive = bootAtZeroActive;
    // Boot sectors open either with E9 or with EB xx 90; both must be recognised.
    shortJumpActive[0] = 0xEB;
    shortJumpActive[1] = 0x3C;
    shortJumpActive[2] = 0x90;
    // A table whose boot code merely spells "FAT1" at 54, or opens with a
    // jump over no parameter block, stays a table.
    Sector tableSpellingFat = MasterBootRecord(kEntry16Mb);
    // The bytes per sector and the other parameters stay zero, so the type string alone must not
    // turn the table into a boot sector.
    std::memcpy(tableSpellingFat.data() + 54, "FAT12   ", 8);
    Sector tableWithJump = MasterBootRecord(kEntry16Mb);
    tableWithJump[0] = 0xEB;
    tableWithJump[1] = 0x63;
    tableWithJump[2] = 0x90;
    // Neither an active entry nor a usable boot sector, so nothing is left to mount, valid
    // signature or not.
    Sector noFat1 = MasterBootRecord(inactive);
    std::memcpy(noFat1.data() + 54, "FAT3", 4);
    const Case cases[] = {
        {"active first entry", MasterBootRecord(kEntry16Mb), NUVRA_OK},
        {"signature 55 00", MasterBootRecord(kEntry16Mb, 0x00), NUVRA_E_BAD_FORMAT},
        {"boot sector at 0", bootAtZero, NUVRA_I_NO_PARTITION_TABLE},
        {"boot sector at 0 with 0x80 at byte 446", bootAtZeroActive, NUVRA_I_NO_PARTITION_TABLE},
        {"the same behind a short jump", shortJumpActive, NUVRA_I_NO_PARTITION_TABLE},
        {"active entry, boot code spelling FAT12", tableSpellingFat, NUVRA_OK},
        {"active entry, boot code opening with a jump", tableWithJump, NUVRA_OK},
        {"inactive entry, no boot sector", MasterBootRecord(inactive), NUVRA_E_BAD_FORMAT},
        {"inactive entry, other type text", noFat1, NUVRA_E_BAD_FORMAT},
        {"all zeros", Sector{}, NUVRA_E_BAD_FORMAT},
    };
    // A new card and volume for each case, so that the entry kept from one sector 0 cannot satisfy
    // the check of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardVolume card(32000);
        card.Put(0, c.sector);
        EXPECT_EQ(card.volume.ReadMasterBootRecord(), c.code);
        // The entry is kept whatever the checks then found.
        EXPECT_TRUE(std::equal(card.volume.firstPartitionEntry.begin(), card.volume.firstPartitionEntry.end(),
                               c.sector.begin() + 446));
    }
}

// Mounting reads in a fixed order, and the fault hits the nth read counted from when it was armed.
// A read added to the mount would shift which step each nth stands for.
TEST(BootRecord, ReadFailuresPassThrough) {
    CardVolume card(32000);
    card.Put(0, MasterBootRecord(kEntry16Mb));
    card.Put(41, BootSector({}));
    card.PutFats(41, 3, 2);
    const std::string name = card.Card().DeviceName();
    for (std::uint32_t nth = 1; nth <= 3; ++nth) {  // sector 0, the boot sector, the FAT
        SCOPED_TRACE(nth);
        ASSERT_EQ(CVNT_ArmFault(name.c_str(), CVNT_FAULT_READ, nth, CVN_E_IO, 0), CVN_OK);
        EXPECT_EQ(card.volume.MountFromMedium(), CVN_E_IO);
        // Cleared in each round so that the next count starts afresh.
        ASSERT_EQ(CVNT_ClearFaults(name.c_str()), CVN_OK);
    }
    // The same Volume mounts after three failed attempts, so a failure leaves nothing behind that
    // blocks a later mount.
    EXPECT_EQ(card.volume.MountFromMedium(), NUVRA_OK);
}

// --- the boot sector ------------------------------------------------------------------------

TEST(BootRecord, BootSectorBeyondTheCardIsAReadFailure) {
    CardVolume card(32000);
    std::uint8_t entry[16];
    std::memcpy(entry, kEntry16Mb, 16);
    // The capacity and the entry's active flag are still good, so the mount gets as far as reading
    // the start sector, far beyond the card's 32000.
    StoreLe32(entry + boot::kEntryStartSector, 0xFFFFFFF0);
    card.Put(0, MasterBootRecord(entry));
    EXPECT_EQ(card.volume.MountFromMedium(), CVN_E_OUT_OF_RANGE);
    // The address is stored before the read, so it remains after a failure, unlike the fields
    // parsed from the sector.
    EXPECT_EQ(card.volume.params.bootSectorLba, 0xFFFFFFF0u);  // the sector that was to be read
}

TEST(BootRecord, ReadBootSectorRefusesAnInactiveEntry) {
    CardVolume card(32000);
    // ReadBootSector(true) relies on the entry an earlier ReadMasterBootRecord left in the volume.
    // Clearing it by hand stands for an entry without the active flag, with no sector 0 to write.
    card.volume.firstPartitionEntry.fill(0);
    EXPECT_EQ(card.volume.ReadBootSector(true), NUVRA_E_BAD_FORMAT);
}

TEST(BootRecord, TotalsReservedCountAndWhatSurvivesARefusal) {
    CardVolume card(32000);
    card.Put(0, MasterBootRecord(kEntry16Mb));
    // Called once: it stores the entry pointing at sector 41, and each ReadBootSector(true) below
    // uses it again, so only sector 41 has to be rewritten between the steps.
    ASSERT_EQ(card.volume.ReadMasterBootRecord(), NUVRA_OK);
    VolumeParams& p = card.volume.params;

    BootFields fields;  // 16-bit total 0: the 32-bit total counts
    fields.total16 = 0;
    fields.total32 = 31959;
    fields.reserved = 2;  // the FAT after both reserved sectors
    card.Put(41, BootSector(fields));
    ASSERT_EQ(card.volume.ReadBootSector(true), NUVRA_OK);
    EXPECT_EQ(p.totalSectors, 31959u);
    // 41 + 2 reserved + 6 FAT sectors = 49, and the first FAT follows the reserved sectors at 43.
    EXPECT_EQ(p.rootDirFirstSector, 49u);
    EXPECT_EQ(p.Layout().firstFatSector, 43u);

    fields.total16 = 31959 - 64;  // non-zero: the 32-bit field is ignored
    fields.total32 = 0x7FFFFFFF;
    card.Put(41, BootSector(fields));
    ASSERT_EQ(card.volume.ReadBootSector(true), NUVRA_OK);
    EXPECT_EQ(p.totalSectors, 31959u - 64u);
    // Two reserved sectors make 24 before the data: (31895 - 24) / 32 = 995 whole clusters, plus
    // 2. The remainder of 31 sectors is too small for a cluster and is not counted.
    EXPECT_EQ(p.fatEntryCount, 997u);

    // A boot sector without its signature: the head is kept, the fields not.
    const std::vector<std::uint64_t> before = Fields(p);
    fields.sig1 = 0x00;
    // A different cluster size, so that fields stored before the signature was checked would show
    // in the comparison.
    fields.sectorsPerCluster = 4;
    const Sector noSignature = BootSector(fields);
    card.Put(41, noSignature);
    EXPECT_EQ(card.volume.ReadBootSector(true), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(Fields(p), before);
    EXPECT_TRUE(std::equal(card.volume.bootSectorHead.begin(), card.volume.bootSectorHead.end(), noSignature.begin()));
}

// Totals that give a FAT12 or FAT16 volume exactly count entries with the
// given geometry (boot sector at 41).
std::uint32_t TotalFor(std::uint32_t entries, const BootFields& s) {
    // The root directory is rounded up to whole sectors: 16 entries of 32 bytes fill exactly one,
    // 17 would take two.
    const std::uint32_t dataFirst = 41 + s.reserved + s.fatCount * s.sectorsPerFat + (s.rootEntries * 32 + 511) / 512;
    // The result has no spare sectors after the last cluster. For 341 entries with fat12Small it
    // is 339 * 1 + 1 + 2 + 1 = 343, and one entry more adds exactly one cluster, which lets the
    // cases below stand right on a limit.
    return (entries - 2) * s.sectorsPerCluster + dataFirst - 41;
}

// Up to 65535 the total goes into the 16-bit field; above that this field is 0, which is what
// makes the 32-bit one count. The argument is a copy, so the caller's fields keep their values.
BootFields WithTotal(BootFields s, std::uint32_t total) {
    s.total16 = total <= 0xFFFF ? static_cast<std::uint16_t>(total) : 0;
    s.total32 = total <= 0xFFFF ? 0 : total;
    return s;
}

// Each geometry the library cannot use safely is refused, every field then
// keeping its value; the limits themselves are accepted.
TEST(BootRecord, ParseBootSectorRefusalsAndLimits) {
    BootFields fat16;
    fat16.type = "FAT16   ";
    fat16.sectorsPerFat = 4;
    // One FAT sector holds 341 entries of 12 bits: (341 * 3 + 1) / 2 = 512 bytes, while 342 need
    // 513.
    BootFields fat12Small;
    fat12Small.sectorsPerCluster = 1;
    fat12Small.sectorsPerFat = 1;
    fat12Small.rootEntries = 16;
    // 12 FAT sectors are 6144 bytes: enough for 4086 entries of 12 bits (6129 bytes), not for 4087
    // of 16 bits (8174). One more cluster therefore changes the type and makes the same copy too
    // small.
    BootFields fat12Big;
    fat12Big.sectorsPerCluster = 1;
    fat12Big.sectorsPerFat = 12;
    // 256 FAT sectors have room for 65536 entries of 16 bits, so at 65527 entries the copy is
    // still large enough and only the cluster count can be the reason for the refusal.
    BootFields fat16Big = fat16;
    fat16Big.sectorsPerCluster = 1;
    fat16Big.sectorsPerFat = 256;
    BootFields fat16Small = fat16Big;  // room for 4352 FAT16 entries
    fat16Small.sectorsPerFat = 17;

    struct Case {
        const char* what;
        BootFields fields;
        Result code;
        std::uint32_t entries;  // fatEntryCount when accepted
    };
    // Takes the fields by value and returns the changed copy, so a case can start from any of the
    // layouts above without altering it for the next.
    auto with = [](BootFields s, auto change) {
        change(s);
        return s;
    };
    // Most cases change one field of a layout that is otherwise accepted, so the refusal can be
    // traced to it. With 2 sectors per FAT, for example, the 16 MB layout still has 1000 entries,
    // which need 1500 bytes, and the copy holds 1024. Entry counts are 0 where a refusal is
    // expected, and not looked at.
    const Case cases[] = {
        {"the 16 MB layout", BootFields{}, NUVRA_OK, 1000},
        {"a FAT16 type string on 998 clusters, read as FAT12", fat16, NUVRA_OK, (31959 - 25) / 32 + 2},
        {"a blank type string", with(BootFields{}, [](BootFields& s) { s.type = "        "; }), NUVRA_OK, 1000},
        {"no reserved sector", with(BootFields{}, [](BootFields& s) { s.reserved = 0; }), NUVRA_E_BAD_FORMAT, 0},
        {"32 reserved sectors", with(BootFields{}, [](BootFields& s) { s.reserved = 32; }), NUVRA_OK,
         (31959 - 32 - 6 - 16) / 32 + 2},
        {"reserved sectors past the volume", with(BootFields{}, [](BootFields& s) { s.reserved = 0xFFFF; }),
         NUVRA_E_BAD_FORMAT, 0},
        {"1024 bytes per sector", with(BootFields{}, [](BootFields& s) { s.bytesPerSector = 1024; }),
         NUVRA_E_BAD_FORMAT, 0},
        {"0 bytes per sector", with(BootFields{}, [](BootFields& s) { s.bytesPerSector = 0; }), NUVRA_E_BAD_FORMAT, 0},
        {"256 bytes per sector", with(BootFields{}, [](BootFields& s) { s.bytesPerSector = 256; }), NUVRA_E_BAD_FORMAT,
         0},
        {"0 sectors per cluster", with(BootFields{}, [](BootFields& s) { s.sectorsPerCluster = 0; }),
         NUVRA_E_BAD_FORMAT, 0},
        {"0 FAT copies", with(BootFields{}, [](BootFields& s) { s.fatCount = 0; }), NUVRA_E_BAD_FORMAT, 0},
        {"255 sectors per cluster, the largest", with(BootFields{}, [](BootFields& s) { s.sectorsPerCluster = 255; }),
         NUVRA_OK, (31959 - 23) / 255 + 2},
        {"root directory past the volume",
         WithTotal(with(BootFields{}, [](BootFields& s) { s.rootEntries = 0xFFFF; }), 4000), NUVRA_E_BAD_FORMAT, 0},
        {"FAT area past the volume", with(BootFields{}, [](BootFields& s) { s.sectorsPerFat = 0xFFFF; }),
         NUVRA_E_BAD_FORMAT, 0},
        {"255 FAT copies past the volume",
         with(BootFields{},
              [](BootFields& s) {
                  s.fatCount = 255;
                  // 255 * 200 = 51000 FAT sectors are more than the volume's 31959. With the
                  // default 3 per copy, 765 sectors, the volume would still have room.
                  s.sectorsPerFat = 200;
              }),
         NUVRA_E_BAD_FORMAT, 0},
        {"total 0", with(BootFields{}, [](BootFields& s) { s.total16 = 0; }), NUVRA_E_BAD_FORMAT, 0},
        {"data area starts at the volume's end", WithTotal(BootFields{}, 23), NUVRA_E_BAD_FORMAT, 0},
        {"data area smaller than a cluster", WithTotal(BootFields{}, 23 + 31), NUVRA_E_BAD_FORMAT, 0},
        {"one data cluster", WithTotal(BootFields{}, 23 + 32), NUVRA_OK, 3},
        {"FAT12 copy too small", with(BootFields{}, [](BootFields& s) { s.sectorsPerFat = 2; }), NUVRA_E_BAD_FORMAT, 0},
        {"FAT16 copy too small",
         WithTotal(with(fat16Big, [](BootFields& s) { s.sectorsPerFat = 9; }),
                   TotalFor(5000, with(fat16Big, [](BootFields& s) { s.sectorsPerFat = 9; }))),
         NUVRA_E_BAD_FORMAT, 0},
        {"FAT12 copy filled exactly (341 entries)", WithTotal(fat12Small, TotalFor(341, fat12Small)), NUVRA_OK, 341},
        {"FAT12 copy one entry short", WithTotal(fat12Small, TotalFor(342, fat12Small)), NUVRA_E_BAD_FORMAT, 0},
        {"FAT16 copy filled exactly", WithTotal(fat16Small, TotalFor(4352, fat16Small)), NUVRA_OK, 4352},
        {"FAT12 at its limit of 4084 clusters", WithTotal(fat12Big, TotalFor(4086, fat12Big)), NUVRA_OK, 4086},
        {"4085 clusters are FAT16, too many for this copy", WithTotal(fat12Big, TotalFor(4087, fat12Big)),
         NUVRA_E_BAD_FORMAT, 0},
        {"4085 clusters are FAT16", WithTotal(fat16Small, TotalFor(4087, fat16Small)), NUVRA_OK, 4087},
        {"FAT16 at its limit of 65524 clusters", WithTotal(fat16Big, TotalFor(65526, fat16Big)), NUVRA_OK, 65526},
        {"65525 clusters are a FAT32 volume", WithTotal(fat16Big, TotalFor(65527, fat16Big)), NUVRA_E_BAD_FORMAT, 0},
        {"a volume past sector 2^32",
         WithTotal(with(BootFields{}, [](BootFields& s) { s.sectorsPerCluster = 255; }), 0xFFFFFFF0),
         NUVRA_E_BAD_FORMAT, 0},
        {"signature 55 00", with(BootFields{}, [](BootFields& s) { s.sig1 = 0; }), NUVRA_E_BAD_FORMAT, 0},
        {"signature 00 AA", with(BootFields{}, [](BootFields& s) { s.sig0 = 0; }), NUVRA_E_BAD_FORMAT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeParams p;
        // ParseBootSector does not set the address; it computes the other positions from it, so it
        // has to be there first.
        p.bootSectorLba = 41;
        const Sector earlier = BootSector({});
        // Parsing a good sector first gives every field a real value. Against a fresh
        // VolumeParams, a refusal that reset the fields could pass as one that left them alone.
        ASSERT_EQ(p.ParseBootSector(earlier.data()), NUVRA_OK);
        const std::vector<std::uint64_t> before = Fields(p);
        const Sector sector = BootSector(c.fields);
        ASSERT_EQ(p.ParseBootSector(sector.data()), c.code);
        if (c.code != NUVRA_OK) {
            EXPECT_EQ(Fields(p), before);
            // The checks after this describe an accepted geometry; after a refusal the fields
            // still hold the earlier one.
            continue;
        }
        EXPECT_EQ(p.fatEntryCount, c.entries);
        // The type follows the cluster count alone.
        EXPECT_EQ(p.isFat12, c.entries - 2 < 4085 ? 1u : 0u);
        // Whatever was accepted fits: the last cluster ends in the volume and
        // the FAT copy holds every entry.
        const std::uint64_t lastClusterEnd =
            std::uint64_t{p.ClusterToSector(p.fatEntryCount - 1)} + p.sectorsPerCluster;
        // Compared in 64 bits, where a sum beyond 2^32 cannot wrap round and seem to fit.
        EXPECT_LE(lastClusterEnd, std::uint64_t{p.bootSectorLba} + p.totalSectors);
        const std::uint64_t fatBytes = std::uint64_t{p.sectorsPerFat} * 512;
        // Two FAT12 entries share three bytes, so an odd count is rounded up to a whole byte; a
        // FAT16 entry takes two.
        EXPECT_LE(p.isFat12 != 0 ? (std::uint64_t{p.fatEntryCount} * 3 + 1) / 2 : p.fatEntryCount * 2ull, fatBytes);
    }
}

// A volume whose FAT copy ends exactly where its last entry does loads and
// writes back without touching a byte past the copy.
TEST(BootRecord, ExactlyFilledFat12MountsAndWritesBack) {
    BootFields fields;
    fields.sectorsPerCluster = 1;
    fields.sectorsPerFat = 1;
    fields.rootEntries = 16;
    // 343 sectors in all: boot sector at 41, FAT copies at 42 and 43, the root at 44 and 339 data
    // clusters of one sector from 45.
    fields = WithTotal(fields, TotalFor(341, fields));
    CardVolume card(32000);
    card.Put(0, MasterBootRecord(kEntry16Mb));
    card.Put(41, BootSector(fields));
    card.PutFats(41, 1, 2);
    ASSERT_EQ(card.volume.MountFromMedium(), NUVRA_OK);
    ASSERT_EQ(card.volume.params.fatEntryCount, 341u);
    FatTable& fat = card.volume.fat;
    // 341 entries less the two reserved ones are 339 clusters. Chaining them all makes the very
    // last entry of the copy non-zero, which is the one to watch at the edge of the sector.
    ASSERT_EQ(fat.GrowChain(fat.AllocateCluster(0).value_or(0), 339), NUVRA_OK);  // every cluster in one chain
    EXPECT_EQ(fat.AllocateCluster(0), std::nullopt);
    ASSERT_EQ(fat.Flush(), NUVRA_OK);
    const std::string copy1 = card.Card().ReadSector(42);
    EXPECT_EQ(copy1, card.Card().ReadSector(43));
    // Entry 340 starts at byte 340 * 3 / 2 = 510. Its number is even, so byte 510 takes its low 8
    // bits and the low half of byte 511 its high 4; FFF becomes FF 0F. The upper half would belong
    // to an entry 341, which the volume does not have.
    EXPECT_EQ(static_cast<std::uint8_t>(copy1[510]), 0xFF);         // entry 340: end of chain
    EXPECT_EQ(static_cast<std::uint8_t>(copy1[511]), 0x0F);         // and the spare half 0
    // The root follows the second copy directly, so a write one sector too long would land here.
    EXPECT_EQ(card.Card().ReadSector(44), std::string(512, '\0'));  // the root, untouched
}

// --- geometry from mkfs.fat, checked against minfo and fsck.fat ---------------------------

struct MkfsCase {
    // Becomes part of the test's name, where GoogleTest allows only letters, digits and
    // underscores, and must differ between cases.
    const char* name;
    std::uint32_t sectors;
    int fatBits;
    // This and rootEntries only go into making the image. The expected values are read from minfo,
    // so a case with 0 here needs no number of its own.
    int sectorsPerCluster;
    int rootEntries;
};

class MkfsGeometry : public ::testing::TestWithParam<MkfsCase> {};

INSTANTIATE_TEST_SUITE_P(
    Sizes, MkfsGeometry,
    ::testing::Values(MkfsCase{"Fat12_1MB", 2000, 12, 0, 0}, MkfsCase{"Fat12_2MB", 4000, 12, 0, 0},
                      MkfsCase{"Fat12_8MB", 16000, 12, 4, 0}, MkfsCase{"Fat12_Odd", 3001, 12, 1, 64},
                      MkfsCase{"Fat16_16MB", 32000, 16, 2, 0}, MkfsCase{"Fat16_64MB", 128000, 16, 4, 512},
                      MkfsCase{"Fat16_128MB", 256000, 16, 8, 0}),
    [](const ::testing::TestParamInfo<MkfsCase>& instance) { return std::string(instance.param.name); });

// "key: value" of minfo's output, as the number after the key.
std::uint64_t MinfoNumber(const std::string& out, const std::string& key) {
    // The key is part of the pattern, so a character special to regular expressions would need
    // escaping, and the first match anywhere in the output counts.
    const std::regex line(key + ": ([0-9]+)");
    std::smatch m;
    if (!std::regex_search(out, m, line)) {
        // The failure is recorded without ending the test, since a function returning a value
        // cannot use ASSERT; the 0 only lets the caller go on.
        ADD_FAILURE() << "minfo says nothing of " << key;
        return 0;
    }
    return std::stoull(m[1]);
}

TEST_P(MkfsGeometry, MatchesWhatTheToolsSay) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("minfo");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    const MkfsCase& c = GetParam();
    ScratchDir scratch;
    const std::string image = scratch.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, c.sectors, c.fatBits, c.sectorsPerCluster, c.rootEntries));
    const std::string info = Mtools(image, {"minfo", "::"});
    // With -n fsck.fat only reads, so the volume mounted below is the one mkfs.fat made.
    const CommandResult fsck = ::nuvra::test::Run({"fsck.fat", "-n", image});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck.out, m, std::regex("([0-9]+)/([0-9]+) clusters"))) << fsck.out;
    // fsck.fat prints used/total clusters; the second number is the size of the volume.
    const std::uint32_t clusters = static_cast<std::uint32_t>(std::stoul(m[2]));

    Volume v;
    ASSERT_EQ(CVN_OpenDev(image.c_str(), &v.blockHandle), CVN_OK);
    const Result mounted = v.MountFromMedium();
    // Closed before the result is asserted, because a failing ASSERT returns at once and would
    // leave the handle open. What is compared afterwards is already in memory.
    static_cast<void>(CVN_CloseDev(v.blockHandle));
    ASSERT_EQ(mounted, NUVRA_OK);
    const VolumeParams& p = v.params;

    const std::uint64_t fats = MinfoNumber(info, "fats");
    const std::uint64_t perFat = MinfoNumber(info, "sectors per fat");
    const std::uint64_t small = MinfoNumber(info, "small size");
    // The small size is the 16-bit total, 0 for volumes of more than 65535 sectors such as the
    // 128000 and 256000 of the table. The big size is looked up only then.
    const std::uint64_t total = small != 0 ? small : MinfoNumber(info, "big size");
    const std::uint64_t rootSlots = MinfoNumber(info, "max available root directory slots");
    EXPECT_EQ(p.bootSectorLba, 0u);
    EXPECT_EQ(p.bytesPerSector, MinfoNumber(info, "sector size"));
    EXPECT_EQ(p.sectorsPerCluster, MinfoNumber(info, "cluster size"));
    EXPECT_EQ(p.fatCount, fats);
    EXPECT_EQ(p.sectorsPerFat, perFat);
    EXPECT_EQ(p.rootEntryCount, rootSlots);
    EXPECT_EQ(p.totalSectors, total);
    EXPECT_EQ(p.isFat12, c.fatBits == 12 ? 1u : 0u);
    EXPECT_NE(info.find(c.fatBits == 12 ? "disk type=\"FAT12   \"" : "disk type=\"FAT16   \""), std::string::npos);
    // Counts a single reserved sector, the boot sector itself; an image with more would need that
    // number here.
    EXPECT_EQ(p.rootDirFirstSector, 1 + fats * perFat);
    EXPECT_EQ(p.firstDataSector, p.rootDirFirstSector + rootSlots * 32 / 512);
    // fsck.fat counts data clusters, the library FAT entries, which include the two reserved ones.
    EXPECT_EQ(p.fatEntryCount, clusters + 2);
    EXPECT_EQ(p.bytesPerCluster, p.sectorsPerCluster * 512u);
    EXPECT_EQ(v.fat.Layout().fatEntryCount, clusters + 2);
}

// A volume that mkfs.fat laid at sector 41 behind a partition table of our
// own, as on a 16 MB card: the regions of the library's own layout.  (mkfs.fat
// counts in KiB, so of the odd 31959 sectors it uses 31958.)
TEST(MkfsGeometry, PartitionedVolume) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("minfo");
    ScratchDir scratch;
    const std::string image = scratch.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImageAt(image, 32000, 41, 31959, 12, 32, 256));
    // The volume starts 41 * 512 = 20992 bytes into the image, and minfo has to be pointed there,
    // as sector 0 holds no boot sector.
    const std::string info = Mtools(image, {"minfo", "::"}, 41 * 512);
    EXPECT_EQ(MinfoNumber(info, "hidden sectors"), 41u);
    EXPECT_EQ(MinfoNumber(info, "sectors per fat"), 3u);
    {
        SimCard card = SimCard::FromImage(image);
        const Sector mbr = MasterBootRecord(kEntry16Mb);
        // Replaces sector 0 only; the volume mkfs.fat made begins at 41 and stays as it was.
        card.Write(0, mbr.data(), mbr.size());
        Volume v;
        ASSERT_EQ(CVN_OpenDev(card.DeviceName().c_str(), &v.blockHandle), CVN_OK);
        const Result mounted = v.MountFromMedium();
        static_cast<void>(CVN_CloseDev(v.blockHandle));
        ASSERT_EQ(mounted, NUVRA_OK);
        EXPECT_EQ(v.params.bootSectorLba, 41u);
        EXPECT_EQ(v.params.rootDirFirstSector, 48u);
        EXPECT_EQ(v.params.firstDataSector, 64u);
        EXPECT_EQ(v.params.totalSectors, MinfoNumber(info, "small size"));
        // Computed from the total and not written as 1000: with 31958 sectors, 31935 remain for
        // data, one short of 998 clusters, which gives 997 + 2 = 999 entries.
        EXPECT_EQ(v.params.fatEntryCount, (v.params.totalSectors - 23) / 32 + 2);
        EXPECT_EQ(v.params.bytesPerCluster, 16384u);
    }
}

}  // namespace
}  // namespace nuvra::test
