// The directory object: loading the root region and subdirectory chains,
// laying out a new directory, and writing back exactly the changed clusters.
// Request counts come from the block library's log; mkfs.fat, mtools and
// fsck.fat check the bytes against directories they made themselves.
#include "dir/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test.h"
#include "dir/dir_entry.h"
#include "platform/dos_clock.h"
#include "support/oracle.h"
#include "support/sim_card.h"
#include "volume/volume.h"

namespace nuvra {
namespace {

using test::SimCard;

// The result holds at most 256 requests: total can exceed the buffer, hence the min. If the call
// fails, total stays 0 and the log comes back empty. ResetCounters on the card also empties this
// log, which is how a test limits it to the step it looks at.
std::vector<CvntRequest> RequestLog(const SimCard& card) {
    std::vector<CvntRequest> log(256);
    std::uint32_t total = 0;
    EXPECT_EQ(CVNT_GetRequests(card.DeviceName().c_str(), log.data(), static_cast<std::uint32_t>(log.size()), &total),
              CVN_OK);
    log.resize(std::min<std::size_t>(total, log.size()));
    return log;
}

// The CVNT_FAULT_READ and CVNT_FAULT_WRITE constants that arm faults also serve as the request
// kinds in the log.
std::vector<CvntRequest> Requests(const SimCard& card, std::uint32_t kind) {
    std::vector<CvntRequest> out;
    for (const CvntRequest& r : RequestLog(card))
        if (r.kind == kind) out.push_back(r);
    return out;
}

// (first sector, count) of each request of a kind, oldest first.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs(const SimCard& card, std::uint32_t kind) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (const CvntRequest& r : Requests(card, kind)) runs.emplace_back(r.firstSector, r.count);
    return runs;
}

// What the card itself holds, as opposed to BufferBytes, which shows the directory's memory;
// comparing the two proves a read or a write-back. The sector is widened to 64 bits before the
// multiplication.
std::string CardBytes(const SimCard& card, std::uint32_t sector, std::uint32_t sectors) {
    std::string bytes(std::size_t{sectors} * 512, '\0');
    card.Read(std::uint64_t{sector} * 512, bytes.data(), bytes.size());
    return bytes;
}

// No range check is made: offset plus length must stay within EntryBytes.
std::string BufferBytes(const Directory& d, std::size_t offset, std::size_t length) {
    return {reinterpret_cast<const char*>(d.EntryBytes().data()) + offset, length};
}

// The field has no terminator, so the length is fixed and the padding spaces stay part of the
// result.
std::string RawName(const std::uint8_t* e) { return {reinterpret_cast<const char*>(e), dirent::kNameLength}; }

// The index of the entry with that 11-byte name, or -1.
long FindRaw(const Directory& d, const std::string& raw) {
    // The search covers EntryCount entries, which for a root can be fewer than the buffer has room
    // for, and returns the first match.
    for (std::uint32_t i = 0; i < d.EntryCount(); ++i)
        if (RawName(d.Entry(i)) == raw) return i;
    return -1;
}

// A small FAT16 volume laid out by hand on a simulated card: one FAT sector at
// sector 1, a root region of 7 sectors for 100 entries at sector 4, data
// clusters of one sector from sector 20.  The FAT starts all free; tests link
// the chains they need.
class HandVolume : public ::testing::Test {
protected:
    static constexpr std::uint32_t kCardSectors = 256;

    // The order matters: the block handle and the parameters must be set before the FAT is loaded
    // from them, and the counters are reset last so that neither the FAT read nor the filling of
    // the card shows up in a test's log.
    void SetUp() override {
        ASSERT_EQ(CVN_OpenDev(card.DeviceName().c_str(), &vol.blockHandle), CVN_OK);
        VolumeParams& p = vol.params;
        p.bytesPerSector = 512;
        p.sectorsPerCluster = 1;
        p.bytesPerCluster = 512;
        p.fatCount = 1;
        p.sectorsPerFat = 1;
        p.bootSectorLba = 0;
        p.rootDirFirstSector = 4;
        // Seven sectors have room for 7 * 512 / 32 = 112 entries, 12 more than rootEntryCount
        // allows. The gap lets tests tell the size of the region from the number of usable
        // entries.
        p.rootDirSectors = 7;
        p.rootEntryCount = 100;
        // Data clusters are numbered from 2, so cluster n lies at sector 20 + n - 2: cluster 5 is
        // sector 23 and cluster 9 is sector 27.
        p.firstDataSector = 20;
        // Valid cluster numbers run from 2 to 199. Cluster 199 falls on sector 217, still inside
        // the 256-sector card.
        p.fatEntryCount = 200;
        p.totalSectors = kCardSectors;
        p.isFat12 = 0;
        try {
            // Load reports failure by throwing, which is turned into a fatal test failure here.
            vol.fat.Load(vol.blockHandle, p.Layout());
        } catch (const ResultError& e) {
            FAIL() << "FAT load: " << std::hex << e.code;
        }
        // Every sector carries its own number, so misplaced bytes show.
        for (std::uint32_t s = 0; s < kCardSectors; ++s) {
            std::vector<std::uint8_t> sector(512);
            // The first byte is s * 7 modulo 256. As 7 is odd, no two of the 256 sector numbers
            // give the same value: sector 23 starts with 161, sector 27 with 189.
            for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(s * 7 + i);
            // Sectors 0 to 3 are left alone, which keeps the pattern out of the FAT in sector 1.
            if (s >= 4) card.Write(std::uint64_t{s} * 512, sector.data(), sector.size());
        }
        card.ResetCounters();
    }

    // Armed faults and the test clock live outside the fixture object, so they are cleared here; a
    // pinned clock would otherwise carry over into later tests.
    void TearDown() override {
        static_cast<void>(CVNT_ClearFaults(card.DeviceName().c_str()));
        static_cast<void>(CVN_CloseDev(vol.blockHandle));
        ClearClockForTesting();
    }

    // Links the clusters in the order given and ends the chain at the last one: {5, 9, 7} sets 5
    // to 9, 9 to 7 and 7 to the end mark. The loaded FAT object is changed, so this must come
    // before the directory is loaded.
    void Link(const std::vector<std::uint32_t>& chain) {
        for (std::size_t i = 0; i < chain.size(); ++i)
            vol.fat.SetEntryForTesting(
                chain[i], i + 1 < chain.size() ? static_cast<std::uint16_t>(chain[i + 1]) : vol.fat.EndOfChain());
    }

    // Declared before the volume, so the card is destroyed after it.
    SimCard card{kCardSectors};
    Volume vol;
};

TEST_F(HandVolume, RootCoversTheWholeRegionButUsesRootEntryCount) {
    Directory root;
    // First cluster 0 stands for the root region, which has no FAT chain; name and parent path are
    // null and both come out as a backslash.
    ASSERT_EQ(root.Load(vol, 0, 0, nullptr, nullptr), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_READ), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 7}}));
    EXPECT_EQ(root.EntryBytes().size(), 7u * 512);
    EXPECT_EQ(root.EntryCount(), 100u);
    // The root counts no clusters but still has one part, with cluster number 0, which carries the
    // dirty flag for the whole region.
    EXPECT_EQ(root.ClusterCount(), 0);
    ASSERT_EQ(root.Parts().size(), 1u);
    EXPECT_EQ(root.Parts()[0].cluster, 0u);
    EXPECT_EQ(root.Parts()[0].dirty, 0u);
    EXPECT_EQ(root.EntriesPerCluster(), 16u);
    EXPECT_EQ(root.Name(), "\\");
    EXPECT_EQ(root.Path(), "\\");
    EXPECT_EQ(BufferBytes(root, 0, root.EntryBytes().size()), CardBytes(card, 4, 7));
    EXPECT_FALSE(root.HasDirtyClusters());
}

TEST_F(HandVolume, ChainIsReadInChainOrderOneRequestPerCluster) {
    // The chain runs 5, 9, 7, so chain order differs from ascending order; a load that sorted the
    // clusters would read sector 25 before 27 and fail.
    Link({5, 9, 7});
    Directory d;
    ASSERT_EQ(d.Load(vol, 5, 0, "A", "\\"), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_READ),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{23, 1}, {27, 1}, {25, 1}}));
    EXPECT_EQ(d.ClusterCount(), 3);
    EXPECT_EQ(d.EntryCount(), 3u * 16);
    ASSERT_EQ(d.Parts().size(), 3u);
    EXPECT_EQ(d.Parts()[0].cluster, 5u);
    EXPECT_EQ(d.Parts()[1].cluster, 9u);
    EXPECT_EQ(d.Parts()[2].cluster, 7u);
    EXPECT_FALSE(d.HasDirtyClusters());
    EXPECT_EQ(BufferBytes(d, 0, 512), CardBytes(card, 23, 1));
    EXPECT_EQ(BufferBytes(d, 512, 512), CardBytes(card, 27, 1));
    EXPECT_EQ(BufferBytes(d, 1024, 512), CardBytes(card, 25, 1));
    EXPECT_EQ(d.FirstCluster(), 5u);
    // A parent cluster of 0 means the root.
    EXPECT_EQ(d.ParentCluster(), 0u);
    EXPECT_EQ(d.Path(), "\\A");
}

// Chains that must not load, and must not read a single sector.
struct BrokenChain {
    // Becomes the test name once spaces are replaced by underscores, so it must be unique and
    // otherwise contain only letters, digits and underscores.
    const char* what;
    std::uint32_t first;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> entries;  // FAT entries to set
};

class BrokenChains : public HandVolume, public ::testing::WithParamInterface<BrokenChain> {};

TEST_P(BrokenChains, FailWithDirChainAndReadNothing) {
    const BrokenChain& c = GetParam();
    // Entries not listed in the case stay free, which is the whole point of the case that starts
    // on a free entry.
    for (const auto& [n, v] : c.entries) vol.fat.SetEntryForTesting(n, v);
    card.ResetCounters();
    Directory d;
    EXPECT_EQ(d.Load(vol, c.first, 0, "A", "\\"), NUVRA_E_DIR_CHAIN);
    // The whole chain has to be checked before the first read: with 5 leading to the free entry 6,
    // cluster 5 itself looks fine and still must not be read.
    EXPECT_EQ(card.Counters().reads, 0u);
    EXPECT_EQ(d.EntryCount(), 0u);
    EXPECT_EQ(d.ClusterCount(), 0);
    EXPECT_TRUE(d.EntryBytes().empty());
    EXPECT_TRUE(d.Parts().empty());
}

// The table ends at 200, so a link to 250 and a first cluster of 200 lie outside it, while 1 is
// below the first data cluster. The first cluster 1 is refused even though its entry holds an end
// mark. 0xFFF7 marks a bad cluster in FAT16.
INSTANTIATE_TEST_SUITE_P(
    Directory, BrokenChains,
    ::testing::Values(BrokenChain{"into a free entry", 5, {{5, 6}, {6, 0}}},
                      BrokenChain{"starting on a free entry", 5, {}}, BrokenChain{"cycle", 5, {{5, 6}, {6, 7}, {7, 5}}},
                      BrokenChain{"self loop", 5, {{5, 5}}}, BrokenChain{"into a bad cluster", 5, {{5, 0xFFF7}}},
                      BrokenChain{"into a reserved value", 5, {{5, 6}, {6, 0xFFF0}}},
                      BrokenChain{"link past the table", 5, {{5, 6}, {6, 250}}},
                      BrokenChain{"link to cluster 1", 5, {{5, 1}}}, BrokenChain{"first cluster 1", 1, {{1, 0xFFFF}}},
                      BrokenChain{"first cluster at fatEntryCount", 200, {}},
                      BrokenChain{"first cluster 0xFFFF", 0xFFFF, {}}),
    [](const ::testing::TestParamInfo<BrokenChain>& caseInfo) {
        std::string name = caseInfo.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(HandVolume, FailedReadGivesTheBlockLibraryCodeAndNoContent) {
    Link({5, 6, 8});
    // The number 2 picks the second read from now on: cluster 5 is read, cluster 6 fails and
    // cluster 8 is never asked for.
    ASSERT_EQ(CVNT_ArmFault(card.DeviceName().c_str(), CVNT_FAULT_READ, 2, CVN_E_IO, 0), CVN_OK);
    Directory d;
    EXPECT_EQ(d.Load(vol, 5, 0, "A", "\\"), CVN_E_IO);
    EXPECT_EQ(card.Counters().reads, 2u) << "stops at the failed read";
    // The first cluster did arrive, yet none of it is kept; a failed load leaves the object empty
    // rather than partly filled.
    EXPECT_EQ(d.EntryCount(), 0u);
    EXPECT_TRUE(d.EntryBytes().empty());

    // The position counts from the moment of arming. Two reads have already been made, and 1 still
    // hits the next one, the single request of the root.
    ASSERT_EQ(CVNT_ArmFault(card.DeviceName().c_str(), CVNT_FAULT_READ, 1, CVN_E_NOT_READY, 0), CVN_OK);
    Directory root;
    EXPECT_EQ(root.Load(vol, 0, 0, nullptr, nullptr), CVN_E_NOT_READY);
    EXPECT_TRUE(root.EntryBytes().empty());
}

TEST_F(HandVolume, WriteBackWritesExactlyTheDirtyClusters) {
    Link({5, 9, 7});
    Directory d;
    ASSERT_EQ(d.Load(vol, 5, 0, "A", "\\"), NUVRA_OK);

    // An entry of the third cluster: only that cluster goes out, with its bytes.
    d.Entry(40)[0] = 'Q';
    // Writing through Entry does not set a flag by itself; without this call WriteBack would skip
    // the change. Entry 40 belongs to part 40 / 16 = 2, which is cluster 7 at sector 25.
    d.MarkEntryDirty(40);
    EXPECT_TRUE(d.HasDirtyClusters());
    EXPECT_EQ(d.Parts()[2].dirty, 1u);
    card.ResetCounters();
    ASSERT_EQ(d.WriteBack(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{25, 1}}));
    EXPECT_EQ(CardBytes(card, 25, 1), BufferBytes(d, 1024, 512));
    // Entry 40 is the ninth of its cluster, as 40 - 2 * 16 = 8, so its first byte lies at 8 * 32 =
    // 256 in the sector.
    EXPECT_EQ(CardBytes(card, 25, 1)[8 * 32], 'Q');
    EXPECT_FALSE(d.HasDirtyClusters());

    card.ResetCounters();
    ASSERT_EQ(d.WriteBack(), NUVRA_OK);
    EXPECT_EQ(card.Counters().writes, 0u) << "a clean directory writes nothing";

    // Two clusters dirty, out of chain order of marking: written in chain order.
    d.MarkEntryDirty(47);
    // Entry 47 lies in the third cluster and entry 0 in the first. The middle cluster is clean and
    // must be missing from the log.
    d.MarkEntryDirty(0);
    card.ResetCounters();
    ASSERT_EQ(d.WriteBack(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{23, 1}, {25, 1}}));

    card.ResetCounters();
    // WriteBackAll ignores the flags, which are clear at this point, and writes the full chain.
    ASSERT_EQ(d.WriteBackAll(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{23, 1}, {27, 1}, {25, 1}}));
}

TEST_F(HandVolume, RootWriteBackIsOneRequestForTheWholeRegion) {
    Directory root;
    ASSERT_EQ(root.Load(vol, 0, 0, nullptr, nullptr), NUVRA_OK);
    card.ResetCounters();
    // Loading sets no flag, so a root that was only read causes no write.
    ASSERT_EQ(root.WriteBack(), NUVRA_OK);
    EXPECT_EQ(card.Counters().writes, 0u);

    root.Entry(99)[0] = 'Z';  // the last used entry, in the region's last sector but one
    // Entry 99 begins at byte 99 * 32 = 3168 of the region, which is on card sector 10. The write
    // still starts at sector 4, because the root has a single flag for its seven sectors.
    root.MarkEntryDirty(99);
    ASSERT_EQ(root.WriteBack(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 7}}));
    EXPECT_EQ(CardBytes(card, 4, 7), BufferBytes(root, 0, root.EntryBytes().size()));

    card.ResetCounters();
    ASSERT_EQ(root.WriteBack(), NUVRA_OK);
    EXPECT_EQ(card.Counters().writes, 0u);
    ASSERT_EQ(root.WriteBackAll(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 7}}));
}

TEST_F(HandVolume, FailedWriteLeavesThatClusterAndLaterOnesDirty) {
    Link({5, 9, 7});
    Directory d;
    ASSERT_EQ(d.Load(vol, 5, 0, "A", "\\"), NUVRA_OK);
    // One entry from each of the three clusters, so all three parts are dirty before the write.
    for (const std::uint32_t entry : {0u, 16u, 32u}) d.MarkEntryDirty(entry);
    ASSERT_EQ(CVNT_ArmFault(card.DeviceName().c_str(), CVNT_FAULT_WRITE, 2, CVN_E_IO, 0), CVN_OK);
    // Resetting the counters leaves the armed fault in place; the second write below still fails.
    card.ResetCounters();
    EXPECT_EQ(d.WriteBack(), CVN_E_IO);
    EXPECT_EQ(card.Counters().writes, 2u) << "the clusters after the failed one are not tried";
    // A flag is cleared as soon as its own cluster is written, not at the end of the run. That
    // makes a failed WriteBack repeatable: the retry below sends only sectors 27 and 25.
    EXPECT_EQ(d.Parts()[0].dirty, 0u);
    EXPECT_EQ(d.Parts()[1].dirty, 1u);
    EXPECT_EQ(d.Parts()[2].dirty, 1u);

    ASSERT_EQ(CVNT_ClearFaults(card.DeviceName().c_str()), CVN_OK);
    card.ResetCounters();
    ASSERT_EQ(d.WriteBack(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{27, 1}, {25, 1}}));

    Directory root;
    ASSERT_EQ(root.Load(vol, 0, 0, nullptr, nullptr), NUVRA_OK);
    root.MarkEntryDirty(3);
    ASSERT_EQ(CVNT_ArmFault(card.DeviceName().c_str(), CVNT_FAULT_WRITE, 1, CVN_E_WRITE_PROTECTED, 0), CVN_OK);
    // The root is written in one request, so a failure leaves its only flag set and the whole
    // region is due again.
    EXPECT_EQ(root.WriteBack(), CVN_E_WRITE_PROTECTED);
    EXPECT_TRUE(root.HasDirtyClusters());
}

// New directories: "." and ".." with one time stamp, the rest never used, the
// one cluster dirty and nothing read or written; and the path they get.
struct NewDirectory {
    // First cluster of the new directory, the target of its "." entry.
    std::uint32_t first;
    // First cluster of the parent for the ".." entry, 0 when the parent is the root.
    std::uint32_t parent;
    const char* name;
    const char* parentPath;
    const char* path;
};

class NewDirectories : public HandVolume, public ::testing::WithParamInterface<NewDirectory> {};

TEST_P(NewDirectories, HoldDotEntriesOnly) {
    const NewDirectory& c = GetParam();
    const std::time_t when = 1700000000;  // some afternoon in November 2023
    // The clock is pinned so that the stamp computed here and the one LayOutNew takes come from
    // the same second. The expected value goes through local time, so the test does not depend on
    // the time zone of the machine.
    SetClockForTesting(when);
    std::tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    const DosDateTime stamp = ToDosDateTime(local);

    Directory d;
    // No chain is linked beforehand: LayOutNew takes the cluster number as given, and the FAT
    // entry is not a precondition.
    ASSERT_EQ(d.LayOutNew(vol, c.first, c.parent, c.name, c.parentPath), NUVRA_OK);
    EXPECT_EQ(card.Counters().reads + card.Counters().writes, 0u);
    EXPECT_EQ(d.Path(), c.path);
    EXPECT_EQ(d.Name(), c.name);
    EXPECT_EQ(d.ClusterCount(), 1);
    EXPECT_EQ(d.EntryCount(), 16u);
    ASSERT_EQ(d.Parts().size(), 1u);
    EXPECT_EQ(d.Parts()[0].cluster, c.first);
    // The cluster starts out dirty because the card still holds old bytes there; the WriteBack
    // further down relies on this flag.
    EXPECT_EQ(d.Parts()[0].dirty, 1u);
    EXPECT_FALSE(d.IsReadOnly());
    EXPECT_EQ(d.RefCount(), 0);

    ASSERT_EQ(d.EntryBytes().size(), 512u);
    const std::uint8_t* dot = d.Entry(0);
    const std::uint8_t* dotdot = d.Entry(1);
    EXPECT_EQ(RawName(dot), ".          ");
    EXPECT_EQ(RawName(dotdot), "..         ");
    for (const std::uint8_t* e : {dot, dotdot}) {
        EXPECT_EQ(EntryAttributes(e), 0x10);
        EXPECT_EQ(EntryDate(e), stamp.date);
        EXPECT_EQ(EntryTime(e), stamp.time);
        EXPECT_EQ(EntrySize(e), 0u);
        // Bytes 12 to 21 lie between the attribute byte at 11 and the time field at 22, and must
        // be zero.
        EXPECT_TRUE(std::all_of(e + 12, e + 22, [](std::uint8_t b) { return b == 0; })) << "reserved bytes";
    }
    EXPECT_EQ(EntryFirstCluster(dot), c.first);
    EXPECT_EQ(EntryFirstCluster(dotdot), c.parent);
    // Two entries of 32 bytes end at offset 64. A zero first byte in an entry marks the end of a
    // FAT directory, so leftovers after that point would appear as files.
    EXPECT_TRUE(std::all_of(d.EntryBytes().begin() + 64, d.EntryBytes().end(), [](std::uint8_t b) { return b == 0; }));

    // The creator's WriteBack puts the one cluster out.
    ASSERT_EQ(d.WriteBack(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{vol.params.ClusterToSector(c.first), 1}}));
    // The pattern from SetUp filled this sector before, so equality shows that all 512 bytes were
    // replaced.
    EXPECT_EQ(CardBytes(card, vol.params.ClusterToSector(c.first), 1), BufferBytes(d, 0, 512));
}

// The first case has the root as parent, where no second backslash may be added; the others need
// one inserted between parent path and name. Cluster 199 is the last valid one, at sector 217.
INSTANTIATE_TEST_SUITE_P(Directory, NewDirectories,
                         ::testing::Values(NewDirectory{5, 0, "A", "\\", "\\A"},
                                           NewDirectory{12, 7, "B", "\\A", "\\A\\B"},
                                           NewDirectory{199, 12, "LONGER NAME", "\\A\\B", "\\A\\B\\LONGER NAME"}));

TEST_F(HandVolume, ReadOnlyFlagAndDirtyMarks) {
    Link({5, 6});
    Directory d;
    ASSERT_EQ(d.Load(vol, 5, 0, "A", "\\"), NUVRA_OK);
    // SetReadOnly returns the previous state: 0 on the first call, then 1 when the flag is taken
    // back.
    EXPECT_EQ(d.SetReadOnly(1), 0u);
    EXPECT_TRUE(d.IsReadOnly());
    EXPECT_EQ(d.SetReadOnly(0), 1u);
    EXPECT_FALSE(d.IsReadOnly());

    // Two clusters hold entries 0 to 31, so index 32 is ignored without an error.
    d.MarkEntryDirty(32);  // past the last entry: no cluster holds it
    EXPECT_FALSE(d.HasDirtyClusters());
    d.MarkEntryDirty(16);
    EXPECT_EQ(d.Parts()[0].dirty, 0u);
    EXPECT_EQ(d.Parts()[1].dirty, 1u);

    Directory root;
    ASSERT_EQ(root.Load(vol, 0, 0, nullptr, nullptr), NUVRA_OK);
    // Entry 70 would be in part 4 if the root were divided by 16 entries, but it has only part 0.
    root.MarkEntryDirty(70);
    EXPECT_EQ(root.Parts()[0].dirty, 1u);
}

// --- against directories that mtools made -----------------------------------

// A card image on a simulated card, mounted the way a Device mounts one.
class MountedImage {
public:
    explicit MountedImage(const std::string& image) : card_(SimCard::FromImage(image)) {
        // EXPECT is used because a fatal assertion cannot return from a constructor. Tests
        // therefore have to check HasFailure right after creating the object, before they use the
        // volume.
        EXPECT_EQ(CVN_OpenDev(card_.DeviceName().c_str(), &vol_.blockHandle), CVN_OK);
        EXPECT_EQ(vol_.MountFromMedium(), NUVRA_OK);
        // Mounting reads the card; the reset keeps those reads out of the logs the tests compare.
        card_.ResetCounters();
    }
    // Runs before the members are destroyed, so the card still exists when its handle is closed.
    ~MountedImage() { static_cast<void>(CVN_CloseDev(vol_.blockHandle)); }
    // A copy would close the same block handle a second time.
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    SimCard& Card() { return card_; }
    Volume& Vol() { return vol_; }

private:
    // Must stay ahead of vol_: the constructor opens the volume's handle by this card's name, and
    // members are destroyed in reverse order.
    SimCard card_;
    Volume vol_;
};

// The clusters mshowfat reports for a path, in chain order: "::/A <2> <47-48>".
std::vector<std::uint32_t> MtoolsChain(const std::string& image, const std::string& path) {
    const std::string out = test::Mtools(image, {"mshowfat", path});
    std::vector<std::uint32_t> chain;
    // Each pair of angle brackets holds one or more ranges separated by commas. "<2> <47-48>"
    // gives 2, 47, 48.
    for (std::size_t open = out.find('<'); open != std::string::npos; open = out.find('<', open + 1)) {
        const std::size_t close = out.find('>', open);
        if (close == std::string::npos) break;
        std::stringstream ranges(out.substr(open + 1, close - open - 1));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            const auto dash = range.find('-');
            // Without a dash the position is npos, so substr takes the whole text and the range is
            // a single cluster.
            const auto from = static_cast<std::uint32_t>(std::stoul(range.substr(0, dash)));
            const auto to =
                dash == std::string::npos ? from : static_cast<std::uint32_t>(std::stoul(range.substr(dash + 1)));
            for (std::uint32_t c = from; c <= to; ++c) chain.push_back(c);
        }
    }
    // An empty chain is reported together with the tool's output, since callers would otherwise
    // only see a wrong length.
    if (chain.empty()) ADD_FAILURE() << "mshowfat said: " << out;
    return chain;
}

// "F007.TXT", or as the 11 bytes of the entry, "F007    TXT".
std::string FileName(char first, std::uint32_t k, bool raw) {
    std::string digits = std::to_string(k);
    // Pads to three digits, 7 to "007". The min keeps the unsigned subtraction from wrapping when
    // the number has more than three digits.
    digits.insert(0, 3 - std::min<std::size_t>(3, digits.size()), '0');
    return std::string(1, first) + digits + (raw ? "    TXT" : ".TXT");
}

struct ImageCase {
    int fatBits;
    std::uint32_t sectors;
    int sectorsPerCluster;
};

class MtoolsDirectory : public ::testing::TestWithParam<ImageCase> {};

// A subdirectory spanning three clusters, made by mmd and mcopy: it loads with
// the entries mtools wrote; a renamed entry written back is what mtools then
// lists, and fsck.fat finds nothing wrong.
TEST_P(MtoolsDirectory, LoadsAndWritesBackWhatMtoolsSees) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    const ImageCase& c = GetParam();
    test::ScratchDir scratch;
    const std::string image = scratch.File("card.img");
    test::MakeFatImage(image, c.sectors, c.fatBits, c.sectorsPerCluster);
    ASSERT_FALSE(HasFatalFailure());
    test::Mmd(image, "::A");

    // Enough files for "." and ".." and two full clusters, and four entries of a third.
    const std::uint32_t perCluster = static_cast<std::uint32_t>(c.sectorsPerCluster) * 512 / 32;
    // With 16 per cluster that is 34 files; the two dot entries bring it to 36, which is 2 * 16 +
    // 4. The upper-case 8.3 names need no long-name entries, which would upset this count.
    const std::uint32_t files = 2 * perCluster + 2;
    std::vector<std::string> argv = {"mcopy", "-o", "-D", "o", "-i", image};
    std::vector<std::string> contents;
    for (std::uint32_t k = 0; k < files; ++k) {
        const std::string name = FileName('F', k, false);
        // File k has 10 + k bytes, so sizes are all different and an entry matched with the wrong
        // file is noticed.
        contents.push_back(test::PatternBytes(10 + k, k));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before mcopy reads it.
        std::ofstream(scratch.File(name), std::ios::binary) << contents.back();
        argv.push_back(scratch.File(name));
    }
    argv.push_back("::A/");
    const test::CommandResult copied = test::Run(argv);
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    ASSERT_EQ(copied.err, "");
    const std::vector<std::uint32_t> chain = MtoolsChain(image, "::A");
    // The tests below index chain[0] to chain[2] and expect exactly three parts.
    ASSERT_EQ(chain.size(), 3u);

    {
        // Works on a simulated card filled from the image. The image file itself does not change
        // until SaveTo, which must therefore come before the end of this block and before mtools
        // looks at the file again.
        MountedImage mounted(image);
        ASSERT_FALSE(HasFailure());
        SimCard& card = mounted.Card();
        Volume& vol = mounted.Vol();
        Directory root;
        ASSERT_EQ(root.Load(vol, 0, 0, nullptr, nullptr), NUVRA_OK);
        EXPECT_EQ(root.EntryCount(), vol.params.rootEntryCount);
        const long a = FindRaw(root, "A          ");
        ASSERT_GE(a, 0);
        EXPECT_EQ(EntryFirstCluster(root.Entry(static_cast<std::uint32_t>(a))), chain[0]);

        // Removes the read of the root from the log, which must show only the subdirectory's
        // clusters.
        card.ResetCounters();
        Directory d;
        ASSERT_EQ(d.Load(vol, chain[0], 0, "A", root.Path().c_str()), NUVRA_OK);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> expectedReads;
        // One request per cluster, with as many sectors as a cluster has, even where mtools placed
        // clusters side by side.
        for (const std::uint32_t cl : chain)
            expectedReads.emplace_back(vol.params.ClusterToSector(cl), static_cast<std::uint32_t>(c.sectorsPerCluster));
        EXPECT_EQ(Runs(card, CVNT_FAULT_READ), expectedReads);
        EXPECT_EQ(d.EntriesPerCluster(), perCluster);
        EXPECT_EQ(d.EntryCount(), 3 * perCluster);
        ASSERT_EQ(d.Parts().size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d.Parts()[i].cluster, chain[i]);
        EXPECT_EQ(d.Path(), "\\A");

        EXPECT_EQ(RawName(d.Entry(0)), ".          ");
        EXPECT_EQ(EntryFirstCluster(d.Entry(0)), chain[0]);
        EXPECT_EQ(RawName(d.Entry(1)), "..         ");
        // The parent is the root, which ".." records as cluster 0.
        EXPECT_EQ(EntryFirstCluster(d.Entry(1)), 0u);
        for (std::uint32_t k = 0; k < files; ++k) {
            const std::string raw = FileName('F', k, true);
            const long at = FindRaw(d, raw);
            ASSERT_GE(at, 0) << raw;
            EXPECT_EQ(EntrySize(d.Entry(static_cast<std::uint32_t>(at))), contents[k].size()) << raw;
        }

        // Rename the last file, whose entry lies in the third cluster.
        const long last = FindRaw(d, FileName('F', files - 1, true));
        // Guards the rest of the test: the single write expected below holds only if the entry is
        // in the third cluster. With 16 per cluster, entry 35 gives 35 / 16 = 2.
        ASSERT_EQ(static_cast<std::uint32_t>(last) / perCluster, 2u);
        // Only the first letter changes, F033.TXT to G033.TXT, so size and first cluster in the
        // entry still lead to the old contents.
        d.Entry(static_cast<std::uint32_t>(last))[0] = 'G';
        d.MarkEntryDirty(static_cast<std::uint32_t>(last));
        card.ResetCounters();
        ASSERT_EQ(d.WriteBack(), NUVRA_OK);
        EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE),
                  (std::vector<std::pair<std::uint32_t, std::uint32_t>>{expectedReads[2]}));
        // The third cluster starts after two full ones, at byte 2 * 16 * 32 = 1024 for the smaller
        // geometry.
        EXPECT_EQ(CardBytes(card, expectedReads[2].first, expectedReads[2].second),
                  BufferBytes(d, 2 * std::size_t{d.EntriesPerCluster()} * 32, std::size_t{d.EntriesPerCluster()} * 32));

        card.ResetCounters();
        ASSERT_EQ(d.WriteBackAll(), NUVRA_OK);
        EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), expectedReads);
        card.ResetCounters();
        // The root was not altered, so this writes back the bytes it was loaded with; fsck.fat
        // would report damage done here.
        ASSERT_EQ(root.WriteBackAll(), NUVRA_OK);
        EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                                    {vol.params.rootDirFirstSector, vol.params.rootDirSectors}}));
        card.SaveTo(image);
    }

    const std::string oldName = FileName('F', files - 1, false);
    const std::string newName = FileName('G', files - 1, false);
    const std::string listing = test::Mtools(image, {"mdir", "-b", "::A"});
    EXPECT_NE(listing.find("/" + newName), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/" + oldName), std::string::npos) << listing;
    // The contents of the old name must come out under the new one, which shows the entry still
    // points at its data.
    EXPECT_EQ(test::Mtype(image, "::A/" + newName), contents[files - 1]);
    EXPECT_EQ(test::FsckFindings(image), "");
}

// 2048 sectors at one per cluster stay below 4085 clusters, hence FAT12; 16384 at two give about
// 8000, hence FAT16.
INSTANTIATE_TEST_SUITE_P(Directory, MtoolsDirectory, ::testing::Values(ImageCase{12, 2048, 1}, ImageCase{16, 16384, 2}),
                         [](const ::testing::TestParamInfo<ImageCase>& caseInfo) {
                             return "Fat" + std::to_string(caseInfo.param.fatBits) + "Spc" +
                                    std::to_string(caseInfo.param.sectorsPerCluster);
                         });

// 256 root entries and 4 KB clusters (128 entries each): a change to entry 200
// marks the one root flag, and the whole region goes out in one request.
TEST(MtoolsRoot, AChangeAnywhereWritesTheWholeRegionOnce) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    test::ScratchDir scratch;
    const std::string image = scratch.File("card.img");
    test::MakeFatImage(image, 16384, 12, 8, 256);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    test::McopyTo(image, "root file", "::R.TXT");

    MountedImage mounted(image);
    ASSERT_FALSE(::testing::Test::HasFailure());
    SimCard& card = mounted.Card();
    const VolumeParams& p = mounted.Vol().params;
    // The numbers below depend on this geometry, so a different result from mkfs.fat stops the
    // test here.
    ASSERT_EQ(p.rootEntryCount, 256u);
    ASSERT_EQ(p.bytesPerCluster, 4096u);

    Directory root;
    ASSERT_EQ(root.Load(mounted.Vol(), 0, 0, nullptr, nullptr), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_READ),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{p.rootDirFirstSector, p.rootDirSectors}}));
    EXPECT_EQ(root.EntryCount(), 256u);
    EXPECT_EQ(root.EntriesPerCluster(), 128u);
    const long file = FindRaw(root, "R       TXT");
    ASSERT_GE(file, 0);
    EXPECT_EQ(EntrySize(root.Entry(static_cast<std::uint32_t>(file))), 9u);

    // Copies just the 11 name bytes, without the terminator of the literal, and leaves the other
    // 21 bytes of the entry as they were.
    std::memcpy(root.Entry(200), "LATE    TXT", 11);
    root.MarkEntryDirty(200);
    // By cluster arithmetic entry 200 would belong to part 200 / 128 = 1, which a root does not
    // have; the mark has to land on part 0.
    EXPECT_EQ(root.Parts()[0].dirty, 1u);
    card.ResetCounters();
    ASSERT_EQ(root.WriteBack(), NUVRA_OK);
    EXPECT_EQ(Runs(card, CVNT_FAULT_WRITE),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{p.rootDirFirstSector, p.rootDirSectors}}));
    EXPECT_EQ(CardBytes(card, p.rootDirFirstSector, p.rootDirSectors), BufferBytes(root, 0, root.EntryBytes().size()));
    card.ResetCounters();
    // The successful write cleared the flag, so a second call finds nothing to do.
    ASSERT_EQ(root.WriteBack(), NUVRA_OK);
    EXPECT_EQ(card.Counters().writes, 0u);
}

}  // namespace
}  // namespace nuvra
