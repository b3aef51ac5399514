// Chain walks, allocation, freeing with undo, counting, resizing and write-back
// of the in-memory FAT, on tables loaded from simulated cards.
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_fixture.h"

namespace nuvra::test {
namespace {

constexpr std::uint32_t kCount = 40;  // entries: data clusters 2 .. 39

// Links the clusters in order and ends the chain.
void Chain(std::vector<std::uint16_t>& entries, std::initializer_list<std::uint16_t> clusters, bool isFat12) {
    const std::uint16_t* c = clusters.begin();
    for (; c + 1 != clusters.end(); ++c) entries[*c] = *(c + 1);
    entries[*c] = isFat12 ? 0xFFF : 0xFFFF;
}

// A loaded table of kCount entries of either type, built from entry values.
class FatTableTest : public ::testing::TestWithParam<bool> {
protected:
    bool Fat12() const { return GetParam(); }
    std::uint16_t End() const { return Fat12() ? 0xFFF : 0xFFFF; }
    std::vector<std::uint16_t> Fresh() const { return FreshEntries(Fat12(), kCount); }

    FatTable& Load(const std::vector<std::uint16_t>& entries, std::uint32_t count = kCount) {
        card_ = std::make_unique<FatCard>(MakeLayout(Fat12(), count), entries);
        EXPECT_EQ(card_->Load(), NUVRA_OK);
        return card_->table;
    }
    FatCard& Card() { return *card_; }

private:
    std::unique_ptr<FatCard> card_;
};

INSTANTIATE_TEST_SUITE_P(Types, FatTableTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& instance) {
                             return instance.param ? "Fat12" : "Fat16";
                         });

// --- NextCluster and the classes of entry values ---------------------------------

TEST_P(FatTableTest, NextClusterClassifiesEveryValueClass) {
    constexpr std::uint32_t kB = FatTable::kBroken;
    struct Case {
        std::uint16_t fat12, fat16;
        std::uint32_t next12, next16;
    };
    const Case cases[] = {
        {0x000, 0x0000, kB, kB},  // free
        {0x001, 0x0001, kB, kB},  // reserved
        {0x002, 0x0002, 2, 2},    // links
        {0x025, 0x0025, 0x25, 0x25},
        {0xFEF, 0xFFEF, 0xFEF, 0xFFEF},  // the highest link, returned although past the table
        {0xFF0, 0xFFF0, kB, kB},         // reserved
        {0xFF6, 0xFFF6, kB, kB},
        {0xFF7, 0xFFF7, kB, kB},  // bad
        {0xFF8, 0xFFF8, 0, 0},    // end of chain
        {0xFFF, 0xFFFF, 0, 0},
    };
    std::vector<std::uint16_t> entries = Fresh();
    for (std::uint32_t i = 0; i < std::size(cases); ++i) entries[2 + i] = Fat12() ? cases[i].fat12 : cases[i].fat16;
    const FatTable& t = Load(entries);
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(t.NextCluster(2 + i), Fat12() ? cases[i].next12 : cases[i].next16) << "case " << i;
    // Cluster 0 reads as end of chain under both types; past the table too.
    EXPECT_EQ(t.NextCluster(0), 0u);
    EXPECT_EQ(t.NextCluster(kCount), 0u);
    EXPECT_EQ(t.NextCluster(0xFFFFFFFF), 0u);
}

// On a table of the type's largest size (4084 or 65524 clusters) the last
// cluster numbers lie in the range that smaller tables keep reserved: there
// they are links, walked, counted and handed out like any other.
TEST_P(FatTableTest, LastClustersOfAFullSizeTableAreLinks) {
    const std::uint32_t count = Fat12() ? 4084 + 2 : 65524 + 2;
    const std::uint16_t first = Fat12() ? 0xFF0 : 0xFFF0;
    const auto last = static_cast<std::uint16_t>(count - 1);  // 0xFF5 / 0xFFF5
    std::vector<std::uint16_t> entries = FreshEntries(Fat12(), count);
    Chain(entries, {2, first, last}, Fat12());
    FatTable& t = Load(entries, count);
    EXPECT_EQ(t.NextCluster(2), first);
    EXPECT_EQ(t.NextCluster(first), last);
    EXPECT_EQ(t.ChainLength(2, 0), 3u);
    std::uint32_t used = 0, free = 0, bad = 0;
    t.CountClusters(used, free, bad);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(free, count - 2 - 3);

    // Every cluster up to the last is handed out, and linked to.
    ASSERT_EQ(t.FreeChain(2, nullptr), NUVRA_OK);
    for (std::uint32_t c = 2; c + 1 < count; ++c) t.SetEntryForTesting(c, End());
    t.SetEntryForTesting(last, 0);
    EXPECT_EQ(t.AllocateCluster(first), last);
    EXPECT_EQ(t.NextCluster(first), last);
    EXPECT_EQ(t.AllocateCluster(0), std::nullopt);
}

TEST_P(FatTableTest, EntriesZeroAndOneAreTheMediaBytes) {
    std::vector<std::uint16_t> entries = Fresh();
    entries[0] = Fat12() ? 0xFF0 : 0xFFF0;  // another media descriptor on the card
    entries[1] = Fat12() ? 0x123 : 0x7FFF;
    const FatTable& t = Load(entries);
    if (Fat12()) {
        // Not taken from the medium: always the media bytes F8 FF FF.
        EXPECT_EQ(t.Entry(0), 0xFF8);
        EXPECT_EQ(t.Entry(1), 0xFFF);
    } else {
        EXPECT_EQ(t.Entry(0), 0xFFF0);
        EXPECT_EQ(t.Entry(1), 0x7FFF);
    }
}

// --- ChainLength and ChainToList ---------------------------------------------------

TEST_P(FatTableTest, ChainLengthHonoursTheLimitAndFindsBreaks) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 3, 4, 5, 6}, Fat12());
    entries[5] = 0;  // the fourth cluster's link is broken
    Chain(entries, {10, 11}, Fat12());
    entries[11] = 0;                                       // second cluster free
    entries[20] = static_cast<std::uint16_t>(kCount + 5);  // a link past the last cluster
    const FatTable& t = Load(entries);

    EXPECT_EQ(t.ChainLength(2, 3), 3u);  // the broken fourth link is never examined
    EXPECT_EQ(t.ChainLength(2, 0), 0u);
    EXPECT_EQ(t.ChainLength(10, 0), 0u);
    EXPECT_EQ(t.ChainLength(20, 0), 2u);          // the cluster past the end ends the chain
    EXPECT_EQ(t.ChainLength(kCount + 7, 0), 1u);  // a start past the table is one cluster
}

TEST_P(FatTableTest, ChainsThroughEveryClusterAreNoCycle) {
    // The longest chains there can be: every data cluster, and every data
    // cluster plus a link past the last.
    std::vector<std::uint16_t> entries = Fresh();
    for (std::uint32_t c = 2; c + 1 < kCount; ++c) entries[c] = static_cast<std::uint16_t>(c + 1);
    entries[kCount - 1] = End();
    FatTable& t = Load(entries);
    EXPECT_EQ(t.ChainLength(2, 0), kCount - 2);
    std::unique_ptr<std::uint32_t[]> list;
    ASSERT_EQ(t.ChainToList(2, list, kCount), NUVRA_OK);
    for (std::uint32_t i = 0; i < kCount - 2; ++i) ASSERT_EQ(list[i], 2 + i);
    EXPECT_EQ(list[kCount - 2], 0u);

    t.SetEntryForTesting(kCount - 1, static_cast<std::uint16_t>(kCount));
    EXPECT_EQ(t.ChainLength(2, 0), kCount - 1);
    ASSERT_EQ(t.ChainToList(2, list, kCount), NUVRA_OK);
    EXPECT_EQ(list[kCount - 2], kCount);
    EXPECT_EQ(list[kCount - 1], 0u);
}

TEST_P(FatTableTest, CyclesAreBrokenChainsNotHangs) {
    std::vector<std::uint16_t> entries = Fresh();
    entries[2] = 3;
    entries[3] = 4;
    entries[4] = 3;  // 2 -> 3 -> 4 -> 3 ...
    entries[9] = 9;  // a cluster linked to itself
    const FatTable& t = Load(entries);
    EXPECT_EQ(t.ChainLength(2, 0), 0u);
    EXPECT_EQ(t.ChainLength(9, 0), 0u);
    EXPECT_EQ(t.ChainLength(2, 10), 10u);  // within a limit nothing tells a cycle apart
    std::unique_ptr<std::uint32_t[]> list;
    EXPECT_EQ(t.ChainToList(2, list, 100000), NUVRA_E_BAD_FORMAT);
    EXPECT_NE(list, nullptr);
    ASSERT_EQ(t.ChainToList(2, list, 5), NUVRA_OK);
    EXPECT_EQ((std::vector<std::uint32_t>(list.get(), list.get() + 6)), (std::vector<std::uint32_t>{2, 3, 4, 3, 4, 0}));
}

TEST_P(FatTableTest, ChainToListStopsAtTheMaximum) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {7, 3, 12, 8}, Fat12());
    Chain(entries, {20, 21}, Fat12());
    entries[21] = Fat12() ? 0xFF7 : 0xFFF7;  // a bad cluster inside a chain
    const FatTable& t = Load(entries);
    struct Case {
        std::uint32_t maximum;
        std::vector<std::uint32_t> list;
    };
    const Case cases[] = {
        {0, {7, 0}}, {1, {7, 0}}, {2, {7, 3, 0}}, {4, {7, 3, 12, 8, 0}}, {9, {7, 3, 12, 8, 0}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<std::uint32_t[]> list = std::make_unique<std::uint32_t[]>(1);  // replaced
        ASSERT_EQ(t.ChainToList(7, list, c.maximum), NUVRA_OK) << c.maximum;
        EXPECT_EQ(std::vector<std::uint32_t>(list.get(), list.get() + c.list.size()), c.list) << c.maximum;
    }
    std::unique_ptr<std::uint32_t[]> list;
    EXPECT_EQ(t.ChainToList(20, list, 9), NUVRA_E_BAD_FORMAT);
    EXPECT_NE(list, nullptr);
}

// --- AllocateCluster -------------------------------------------------------------------

TEST_P(FatTableTest, AllocateSearchesAfterThePreviousClusterThenFromTwo) {
    std::vector<std::uint16_t> entries = Fresh();
    for (std::uint16_t c = 2; c < kCount; ++c) entries[c] = End();
    entries[4] = 0;
    entries[5] = 0;
    FatTable& t = Load(entries);
    EXPECT_FALSE(t.IsDirty());

    // From 0: the first free cluster, marked end of chain, linked from nothing.
    EXPECT_EQ(t.AllocateCluster(0), 4u);
    EXPECT_EQ(t.Entry(4), End());
    EXPECT_TRUE(t.IsDirty());
    // After 10 nothing is free, so the search wraps to 2 and finds 5.
    EXPECT_EQ(t.AllocateCluster(10), 5u);
    EXPECT_EQ(t.Entry(10), 5u);
    EXPECT_EQ(t.Entry(5), End());
    // Full: 0 and nothing changes.
    const std::vector<std::uint16_t> full = Entries(t);
    EXPECT_EQ(t.AllocateCluster(0), std::nullopt);
    EXPECT_EQ(t.AllocateCluster(7), std::nullopt);
    EXPECT_EQ(Entries(t), full);
}

TEST_P(FatTableTest, AllocateKeepsAscendingOrderAndStaysInsideTheTable) {
    std::vector<std::uint16_t> entries = Fresh();
    entries[3] = End();
    // FAT16: the copy's free words past the last entry are no clusters.
    FatTable& t = Load(entries);
    std::uint32_t prev = 3;
    for (std::uint32_t expected = 4; expected < kCount; ++expected) {
        const std::uint32_t c = t.AllocateCluster(prev).value_or(0);
        ASSERT_EQ(c, expected);
        EXPECT_EQ(t.Entry(prev), c);
        prev = c;
    }
    EXPECT_EQ(t.AllocateCluster(prev), 2u);  // the one free cluster before 3
    EXPECT_EQ(t.AllocateCluster(0), std::nullopt);
    EXPECT_EQ(t.ChainLength(3, 0), kCount - 2);
}

// Whatever frees a cluster (freeing a chain, cutting one short, an undo that
// puts a free entry back, a failed growth), the next search finds it again.
TEST_P(FatTableTest, AClusterThatBecomesFreeIsFoundAgain) {
    FatTable& t = Load(Fresh());
    std::vector<std::uint32_t> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(t.AllocateCluster(0).value_or(0));
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));

    ASSERT_EQ(t.FreeChain(5, nullptr), NUVRA_OK);
    EXPECT_EQ(t.AllocateCluster(0), 5u);

    ASSERT_EQ(t.GrowChain(3, 3), NUVRA_OK);  // 3 -> 10 -> 11
    ASSERT_EQ(t.ShrinkChain(3, 1), NUVRA_OK);
    EXPECT_EQ(t.AllocateCluster(0), 10u);

    UndoLog log(8);
    ASSERT_EQ(t.FreeChain(4, &log), NUVRA_OK);
    EXPECT_EQ(t.AllocateCluster(0), 4u);  // freed, then taken by a new chain
    ASSERT_EQ(t.FreeChain(4, nullptr), NUVRA_OK);
    t.RestoreEntries(log);  // back as it was before the first free
    ASSERT_EQ(t.FreeChain(2, nullptr), NUVRA_OK);
    EXPECT_EQ(t.AllocateCluster(9), 11u);  // after the previous cluster first
    EXPECT_EQ(t.AllocateCluster(0), 2u);
}

TEST_P(FatTableTest, AllocateRefusesAPreviousClusterWithoutAnEntry) {
    FatTable& t = Load(Fresh());
    const std::vector<std::uint16_t> before = Entries(t);
    for (const std::uint32_t prev : {1u, kCount, kCount + 100, 0xFFFFFFFFu}) {
        EXPECT_EQ(t.AllocateCluster(prev), std::nullopt) << prev;
    }
    EXPECT_FALSE(t.IsDirty());
    EXPECT_EQ(Entries(t), before);
}

// --- FreeChain, its log, RestoreEntries ---------------------------------------------------

std::vector<std::uint32_t> Recorded(const UndoLog& log) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t w : log.Words()) {
        if (w == 0) break;
        words.push_back(w);
    }
    return words;
}

TEST_P(FatTableTest, FreeChainRecordsAndRestoreGivesBack) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {5, 6}, Fat12());
    FatTable& t = Load(entries);
    const std::vector<std::uint16_t> before = Entries(t);
    ASSERT_EQ(t.FreeWalkLength(5), 2u);
    UndoLog log(t.FreeWalkLength(5) + 1);
    EXPECT_EQ(t.FreeChain(5, &log), NUVRA_OK);
    EXPECT_EQ(t.Entry(5), 0u);
    EXPECT_EQ(t.Entry(6), 0u);
    EXPECT_TRUE(t.IsDirty());
    EXPECT_EQ(log.Words(), (std::vector<std::uint32_t>{0x00050006, 0x00060000u | End(), 0}));
    t.RestoreEntries(log);
    EXPECT_EQ(Entries(t), before);
    EXPECT_TRUE(t.IsDirty());  // left as it was
}

// Each hostile chain: FreeChain's code, the clusters it frees, and that the
// log sized by FreeWalkLength takes it all and restores the table exactly.
TEST_P(FatTableTest, FreeChainOnBrokenChainsFreesWhatItVisited) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> links;  // cluster, value (0xFFFF: end)
        std::uint32_t start;
        Result code;
        std::vector<std::uint32_t> freed;
    };
    const std::uint16_t past = static_cast<std::uint16_t>(kCount + 3);
    const Case cases[] = {
        {"free entry inside", {{5, 9}, {9, 0}}, 5, NUVRA_E_BAD_FORMAT, {5, 9}},
        {"reserved entry 1", {{5, 1}}, 5, NUVRA_E_BAD_FORMAT, {5}},
        {"bad cluster", {{5, 7}, {7, 0xFFF7}}, 5, NUVRA_E_BAD_FORMAT, {5, 7}},
        {"link past the last cluster", {{5, 6}, {6, past}}, 5, NUVRA_E_BAD_FORMAT, {5, 6}},
        {"cycle", {{5, 6}, {6, 7}, {7, 5}}, 5, NUVRA_E_BAD_FORMAT, {5, 6, 7}},
        {"tail into a loop", {{2, 3}, {3, 30}, {30, 31}, {31, 30}}, 2, NUVRA_E_BAD_FORMAT, {2, 3, 30, 31}},
        {"self loop", {{8, 8}}, 8, NUVRA_E_BAD_FORMAT, {8}},
        {"intact", {{3, 4}, {4, 0xFFFF}}, 3, NUVRA_OK, {3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint16_t> entries = Fresh();
        for (auto [cluster, value] : c.links) {
            if (value >= 0xFFF0 && Fat12()) value = static_cast<std::uint16_t>(value & 0xFFF);
            entries[cluster] = value;
        }
        FatTable& t = Load(entries);
        const std::vector<std::uint16_t> before = Entries(t);
        const std::uint32_t walk = t.FreeWalkLength(c.start);
        UndoLog log(walk + 1);
        EXPECT_EQ(t.FreeChain(c.start, &log), c.code);
        std::vector<std::uint16_t> expected = before;
        for (std::uint32_t f : c.freed) expected[f] = 0;
        EXPECT_EQ(Entries(t), expected);
        EXPECT_EQ(Recorded(log).size(), walk) << "the log holds every visit";
        t.RestoreEntries(log);
        EXPECT_EQ(Entries(t), before);
    }
}

TEST_P(FatTableTest, FreeChainRecordsOnlyWhatTheLogHolds) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 3, 4, 5, 6}, Fat12());
    FatTable& t = Load(entries);
    UndoLog log(3);  // two words and the terminator
    EXPECT_EQ(t.FreeChain(2, &log), NUVRA_OK);
    EXPECT_EQ(log.Words(), (std::vector<std::uint32_t>{0x00020003, 0x00030004, 0}));
    for (std::uint32_t c = 2; c <= 6; ++c) EXPECT_EQ(t.Entry(c), 0u) << c;
    UndoLog tiny(0);  // room for the terminator alone
    EXPECT_EQ(tiny.Capacity(), 1u);
    EXPECT_FALSE(tiny.Append(0x00020003));
}

TEST_P(FatTableTest, FreeChainRefusesStartsThatAreNoClusters) {
    FatTable& t = Load(Fresh());
    const std::vector<std::uint16_t> before = Entries(t);
    for (const std::uint32_t start : {0u, 1u, kCount, 0xFFFFFFFFu}) {
        UndoLog log(4);
        EXPECT_EQ(t.FreeChain(start, &log), NUVRA_E_BAD_FORMAT) << start;
        EXPECT_EQ(t.FreeWalkLength(start), 0u);
        EXPECT_TRUE(Recorded(log).empty());
    }
    EXPECT_EQ(Entries(t), before);
    EXPECT_FALSE(t.IsDirty());
}

// --- CountClusters -------------------------------------------------------------------------

TEST_P(FatTableTest, CountClustersClassifiesDataClustersOnly) {
    std::vector<std::uint16_t> entries = Fresh();
    const bool f12 = Fat12();
    entries[2] = f12 ? 0xFF7 : 0xFFF7;  // bad
    entries[3] = f12 ? 0xFF3 : 0xFFF3;  // reserved: nothing
    entries[4] = f12 ? 0xFFF : 0xFFFF;  // used
    entries[5] = f12 ? 0xFF8 : 0xFFF8;  // used
    entries[6] = 0x0007;                // used (a link)
    entries[7] = 0x0001;                // nothing
    entries[kCount - 1] = f12 ? 0xFF7 : 0xFFF7;
    const FatTable& t = Load(entries);
    std::uint32_t used = 99, free = 99, bad = 99;
    t.CountClusters(used, free, bad);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(bad, 2u);
    EXPECT_EQ(free, kCount - 2 - 7);
}

// --- ShrinkChain and GrowChain -------------------------------------------------------------

TEST_P(FatTableTest, ShrinkChainKeepsTheFirstClusters) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 9, 4, 12, 6}, Fat12());
    struct Case {
        std::uint32_t keep;
        std::vector<std::uint32_t> kept;
    };
    const Case cases[] = {
        {0, {}}, {1, {2}}, {2, {2, 9}}, {4, {2, 9, 4, 12}}, {5, {2, 9, 4, 12, 6}}, {9, {2, 9, 4, 12, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        FatTable& t = Load(entries);
        EXPECT_EQ(t.ShrinkChain(2, c.keep), NUVRA_OK);
        std::vector<std::uint16_t> expected = FreshEntries(Fat12(), kCount);
        for (std::size_t i = 0; i < c.kept.size(); ++i)
            expected[c.kept[i]] = i + 1 < c.kept.size() ? static_cast<std::uint16_t>(c.kept[i + 1]) : End();
        EXPECT_EQ(Entries(t), expected);
        EXPECT_EQ(t.IsDirty(), c.keep < 5);
    }
}

TEST_P(FatTableTest, ShrinkAndGrowRefuseWhatIsNoChain) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {3, 4, 5}, Fat12());
    entries[4] = 0;                                        // broken
    entries[10] = static_cast<std::uint16_t>(kCount + 2);  // ends past the last cluster
    FatTable& t = Load(entries);
    const std::vector<std::uint16_t> before = Entries(t);
    for (const std::uint32_t start : {0u, 1u}) {
        EXPECT_EQ(t.ShrinkChain(start, 0), NUVRA_E_BAD_FORMAT) << start;
        EXPECT_EQ(t.ShrinkChain(start, 3), NUVRA_E_BAD_FORMAT) << start;
        EXPECT_EQ(t.GrowChain(start, 3), NUVRA_E_BAD_FORMAT) << start;
    }
    EXPECT_EQ(t.ShrinkChain(3, 1), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(t.GrowChain(3, 5), NUVRA_E_BAD_FORMAT);
    // A chain whose last cluster lies past the table has no entry to extend.
    EXPECT_EQ(t.GrowChain(10, 4), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(t.GrowChain(kCount + 9, 2), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(Entries(t), before);
    EXPECT_FALSE(t.IsDirty());
}

TEST_P(FatTableTest, GrowChainAddsAfterTheLastClusterOrChangesNothing) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {20, 8}, Fat12());
    FatTable& t = Load(entries);
    const std::vector<std::uint16_t> before = Entries(t);
    EXPECT_EQ(t.GrowChain(20, 2), NUVRA_OK);
    EXPECT_EQ(t.GrowChain(20, 1), NUVRA_E_DISK_FULL);       // fewer than it has
    EXPECT_EQ(t.GrowChain(20, kCount), NUVRA_E_DISK_FULL);  // more than are free
    EXPECT_EQ(Entries(t), before);
    EXPECT_FALSE(t.IsDirty());

    ASSERT_EQ(t.GrowChain(20, 5), NUVRA_OK);
    std::unique_ptr<std::uint32_t[]> list;
    ASSERT_EQ(t.ChainToList(20, list, 10), NUVRA_OK);
    EXPECT_EQ(std::vector<std::uint32_t>(list.get(), list.get() + 6),
              (std::vector<std::uint32_t>{20, 8, 9, 10, 11, 0}));
    // Every free cluster: exactly what is left.
    std::uint32_t used = 0, free = 0, bad = 0;
    t.CountClusters(used, free, bad);
    ASSERT_EQ(t.GrowChain(20, 5 + free), NUVRA_OK);
    t.CountClusters(used, free, bad);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(t.ChainLength(20, 0), kCount - 2);
}

// --- Load and Flush on the medium ------------------------------------------------------------

TEST_P(FatTableTest, LoadReadsCopyOneInOneRequest) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 3}, Fat12());
    FatCard card(MakeLayout(Fat12(), 1000), entries);
    card.WriteCopy(1, std::vector<std::uint8_t>(FatCard::CopyBytes(card.Layout()), 0xEE));  // never read
    card.Card().ResetCounters();
    ASSERT_EQ(card.Load(), NUVRA_OK);
    std::array<CvntRequest, 4> requests{};
    std::uint32_t total = 0;
    ASSERT_EQ(CVNT_GetRequests(card.Card().DeviceName().c_str(), requests.data(), 4, &total), CVN_OK);
    ASSERT_EQ(total, 1u);
    EXPECT_EQ(requests[0].kind, CVNT_FAULT_READ);
    EXPECT_EQ(requests[0].firstSector, 1u);
    EXPECT_EQ(requests[0].count, card.Layout().sectorsPerFat);
    EXPECT_EQ(card.table.ChainLength(2, 0), 2u);
    EXPECT_FALSE(card.table.IsDirty());
}

TEST_P(FatTableTest, LoadReplacesAnyTableWithoutWritingAndRaisesFailures) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 3}, Fat12());
    FatCard card(MakeLayout(Fat12(), kCount), entries);
    ASSERT_EQ(card.Load(), NUVRA_OK);
    ASSERT_NE(card.table.AllocateCluster(3), std::nullopt);
    card.Card().ResetCounters();
    ASSERT_EQ(card.Load(), NUVRA_OK);  // the dirty table goes without a write
    EXPECT_EQ(card.Card().Counters().writes, 0u);
    EXPECT_FALSE(card.table.IsDirty());
    EXPECT_EQ(card.table.ChainLength(2, 0), 2u);

    ASSERT_EQ(CVNT_ArmFault(card.Card().DeviceName().c_str(), CVNT_FAULT_READ, 1, CVN_E_IO, 0), CVN_OK);
    EXPECT_EQ(card.Load(), CVN_E_IO);
    EXPECT_EQ(card.table.ChainLength(2, 0), 2u);  // the table loaded before stays
    ASSERT_EQ(CVNT_ClearFaults(card.Card().DeviceName().c_str()), CVN_OK);

    // Layouts no card can have never reach the buffers.
    FatLayout tooSmall = MakeLayout(Fat12(), kCount);
    tooSmall.fatEntryCount = tooSmall.sectorsPerFat * 512;  // more entries than the copy holds
    FatLayout noSectors = MakeLayout(Fat12(), kCount);
    noSectors.sectorsPerFat = 0;
    FatLayout twoEntries = MakeLayout(Fat12(), kCount);
    twoEntries.fatEntryCount = 2;
    for (const FatLayout& bad : {tooSmall, noSectors, twoEntries}) {
        FatTable table;
        try {
            table.Load(card.Handle(), bad);
            ADD_FAILURE() << "a layout with " << bad.fatEntryCount << " entries loaded";
        } catch (const ResultError& e) {
            EXPECT_EQ(e.code, NUVRA_E_BAD_FORMAT);
        }
        EXPECT_FALSE(table.IsLoaded());
    }
}

TEST_P(FatTableTest, FlushWritesEveryCopyInOrderOnlyWhenDirty) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 3}, Fat12());
    FatLayout layout = MakeLayout(Fat12(), 1000, 3);
    FatCard card(layout, entries);
    ASSERT_EQ(card.Load(), NUVRA_OK);
    card.Card().ResetCounters();
    EXPECT_EQ(card.table.Flush(), NUVRA_OK);
    EXPECT_EQ(card.Card().Counters().writes, 0u);

    ASSERT_EQ(card.table.AllocateCluster(3), 4u);
    EXPECT_EQ(card.table.Flush(), NUVRA_OK);
    EXPECT_FALSE(card.table.IsDirty());
    std::array<CvntRequest, 8> requests{};
    std::uint32_t total = 0;
    ASSERT_EQ(CVNT_GetRequests(card.Card().DeviceName().c_str(), requests.data(), 8, &total), CVN_OK);
    // Only the sector that holds the changed entries, in every copy.
    ASSERT_EQ(total, 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(requests[k].kind, CVNT_FAULT_WRITE);
        EXPECT_EQ(requests[k].firstSector, 1 + k * layout.sectorsPerFat);
        EXPECT_EQ(requests[k].count, 1u);
    }
    Chain(entries, {2, 3, 4}, Fat12());
    const std::vector<std::uint8_t> expected = Fat12() ? PackFat12Triples(entries, FatCard::CopyBytes(layout))
                                                       : PackFat16Words(entries, FatCard::CopyBytes(layout));
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(card.Copy(k), expected) << "copy " << k;

    card.Card().ResetCounters();
    EXPECT_EQ(card.table.FlushAll(), NUVRA_OK);  // forced: written whole although clean
    ASSERT_EQ(CVNT_GetRequests(card.Card().DeviceName().c_str(), requests.data(), 8, &total), CVN_OK);
    ASSERT_EQ(total, 3u);
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(requests[k].count, layout.sectorsPerFat);
}

// A write-back cut short inside a copy leaves at worst lost clusters: the
// sectors that take clusters into use go first, then the one that links them
// to the chain; for a shrink the end-of-chain mark goes before the sectors
// that free the rest.  After a failed write-back every sector goes again.
TEST_P(FatTableTest, FlushWritesTakenThenLinkedThenFreedSectors) {
    // Cluster 3 in sector 0 of a copy; cluster 500 in sector 1 (FAT12: byte
    // 750) or sector 1 (FAT16: byte 1000); cluster 700 in sector 2 (FAT12:
    // byte 1050) or sector 2 (FAT16: byte 1400).
    std::vector<std::uint16_t> entries = Fresh();
    const FatLayout layout = MakeLayout(Fat12(), 1000, 2);
    entries.resize(1000, 0);
    Chain(entries, {2, 3}, Fat12());
    for (std::uint32_t c = 4; c < 500; ++c) entries[c] = End();  // used: the next free is 500
    FatCard card(layout, entries);
    ASSERT_EQ(card.Load(), NUVRA_OK);
    const auto writes = [&card]() {
        std::array<CvntRequest, 16> requests{};
        std::uint32_t total = 0;
        EXPECT_EQ(CVNT_GetRequests(card.Card().DeviceName().c_str(), requests.data(), 16, &total), CVN_OK);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (std::uint32_t i = 0; i < total && i < 16; ++i)
            out.emplace_back(requests[i].firstSector, requests[i].count);
        return out;
    };
    const std::uint32_t spf = layout.sectorsPerFat;
    const std::uint32_t fat1 = layout.firstFatSector;
    const std::uint32_t fat2 = fat1 + spf;

    card.Card().ResetCounters();
    ASSERT_EQ(card.table.AllocateCluster(3), 500u);
    ASSERT_EQ(card.table.Flush(), NUVRA_OK);
    using W = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(writes(), (W{{fat1 + 1, 1}, {fat1, 1}, {fat2 + 1, 1}, {fat2, 1}}));

    card.Card().ResetCounters();
    ASSERT_EQ(card.table.ShrinkChain(2, 1), NUVRA_OK);  // 2 ends the chain, 3 and 500 go
    ASSERT_EQ(card.table.Flush(), NUVRA_OK);
    EXPECT_EQ(writes(), (W{{fat1, 1}, {fat1 + 1, 1}, {fat2, 1}, {fat2 + 1, 1}}));

    // A failed write-back: the next one writes every sector of every copy.
    ASSERT_EQ(card.table.AllocateCluster(2), 3u);
    ASSERT_EQ(CVNT_ArmFault(card.Card().DeviceName().c_str(), CVNT_FAULT_WRITE, 2, CVN_E_IO, 0), CVN_OK);
    EXPECT_EQ(card.table.Flush(), CVN_E_IO);
    ASSERT_EQ(CVNT_ClearFaults(card.Card().DeviceName().c_str()), CVN_OK);
    card.Card().ResetCounters();
    ASSERT_EQ(card.table.Flush(), NUVRA_OK);
    EXPECT_EQ(writes(), (W{{fat1, spf}, {fat2, spf}}));
}

// A write that fails ends the write-back: the copies before it are new, the
// rest old, the table stays dirty, and the next Flush writes every copy.
// A power cut inside a write-back that grows a chain across FAT sectors, or
// shrinks it: whatever reaches the card, the chain from the first cluster is
// never broken (it holds the old or the new clusters), and only clusters no
// chain reaches may differ from what was meant (at worst lost ones).
TEST_P(FatTableTest, ACutWriteBackNeverBreaksTheChain) {
    const FatLayout layout = MakeLayout(Fat12(), 1000, 2);
    std::vector<std::uint16_t> entries = Fresh();
    entries.resize(1000, 0);
    Chain(entries, {2, 3}, Fat12());
    for (std::uint32_t c = 4; c < 500; ++c) entries[c] = End();
    const auto change = [](FatTable& t, bool grow) {
        if (grow) {
            ASSERT_EQ(t.GrowChain(2, 4), NUVRA_OK);  // 3 links to 500 in the next FAT sector, then 501
        } else {
            ASSERT_EQ(t.GrowChain(2, 4), NUVRA_OK);
            ASSERT_EQ(t.Flush(), NUVRA_OK);
            ASSERT_EQ(t.ShrinkChain(2, 1), NUVRA_OK);
        }
    };
    for (const bool grow : {true, false}) {
        for (std::uint32_t landed = 0; landed < 4; ++landed) {
            for (const std::uint32_t torn : {0u, 1u}) {
                SCOPED_TRACE(::testing::Message() << (grow ? "grow" : "shrink") << ", cut after write " << landed
                                                  << (torn != 0 ? ", the next torn" : ""));
                FatCard card(layout, entries);
                ASSERT_EQ(card.Load(), NUVRA_OK);
                change(card.table, grow);
                ASSERT_EQ(CVNT_ArmCut(card.Card().Name().c_str(), landed, torn), CVN_OK);
                (void)card.table.Flush();
                ASSERT_EQ(CVNT_ClearCut(card.Card().Name().c_str()), CVN_OK);
                ASSERT_EQ(card.Load(), NUVRA_OK);
                const std::uint32_t length = card.table.ChainLength(2, 0);
                EXPECT_TRUE(grow ? (length == 2 || length == 4) : (length == 4 || length == 1)) << length;
            }
        }
    }
}

TEST_P(FatTableTest, FlushStopsAtTheFirstFailedWrite) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {2, 3}, Fat12());
    const FatLayout layout = MakeLayout(Fat12(), 1000, 3);
    for (std::uint32_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        FatCard card(layout, entries);
        ASSERT_EQ(card.Load(), NUVRA_OK);
        const std::vector<std::uint8_t> old = card.Copy(0);
        ASSERT_EQ(card.table.FreeChain(2, nullptr), NUVRA_OK);
        const std::string name = card.Card().DeviceName();
        ASSERT_EQ(CVNT_ArmFault(name.c_str(), CVNT_FAULT_WRITE, failing, CVN_E_IO, 0), CVN_OK);
        card.Card().ResetCounters();
        EXPECT_EQ(card.table.Flush(), CVN_E_IO);
        EXPECT_TRUE(card.table.IsDirty());
        EXPECT_EQ(card.Card().Counters().writes, failing);
        for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(card.Copy(k) == old, k + 1 >= failing) << "copy " << k;
        EXPECT_EQ(card.table.Entry(2), 0u);  // memory keeps the new table

        ASSERT_EQ(CVNT_ClearFaults(name.c_str()), CVN_OK);
        card.Card().ResetCounters();
        EXPECT_EQ(card.table.Flush(), NUVRA_OK);
        EXPECT_EQ(card.Card().Counters().writes, 3u);
        std::vector<std::uint16_t> freed = entries;
        freed[2] = 0;
        freed[3] = 0;
        const std::vector<std::uint8_t> expected = Fat12() ? PackFat12Triples(freed, FatCard::CopyBytes(layout))
                                                           : PackFat16Words(freed, FatCard::CopyBytes(layout));
        for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(card.Copy(k), expected) << "copy " << k;
        EXPECT_FALSE(card.table.IsDirty());
    }
}

// Freeing, a failed write-back, and the undo: the table is exactly as loaded
// and the next successful write-back leaves the medium as it was.
TEST_P(FatTableTest, UndoAfterAFailedFlushRestoresTheMedium) {
    std::vector<std::uint16_t> entries = Fresh();
    Chain(entries, {6, 2, 9, 3}, Fat12());
    FatCard card(MakeLayout(Fat12(), kCount), entries);
    ASSERT_EQ(card.Load(), NUVRA_OK);
    const std::vector<std::uint8_t> original = card.Copy(0);
    UndoLog log(card.table.FreeWalkLength(6) + 1);
    ASSERT_EQ(card.table.FreeChain(6, &log), NUVRA_OK);
    const std::string name = card.Card().DeviceName();
    ASSERT_EQ(CVNT_ArmFault(name.c_str(), CVNT_FAULT_WRITE, 2, CVN_E_IO, 0), CVN_OK);
    ASSERT_EQ(card.table.Flush(), CVN_E_IO);
    card.table.RestoreEntries(log);
    ASSERT_EQ(CVNT_ClearFaults(name.c_str()), CVN_OK);
    ASSERT_EQ(card.table.Flush(), NUVRA_OK);
    EXPECT_EQ(card.Copy(0), original);
    EXPECT_EQ(card.Copy(1), original);
}

}  // namespace
}  // namespace nuvra::test
