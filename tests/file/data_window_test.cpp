// The data window: which requests reads and writes make (exact counts and
// sectors from the block library's log), on cards that mkfs.fat laid out and
// mtools filled.
#include "file/file_fixture.h"
#include "platform/le.h"
#include "support/fat_writes.h"

namespace nuvra::test {
namespace {

constexpr std::uint32_t kCluster = 16384;         // 16 KB clusters: a window of 8
constexpr std::uint32_t kSectorsPerCluster = 32;

class DataWindow : public FileTest {
protected:
    // F20.BIN: 20 clusters, contiguous (mcopy onto an empty card).
    void SetUp() override {
        FileTest::SetUp();
        if (IsSkipped()) return;
        content_ = PatternBytes(20 * kCluster, 7);
        ASSERT_NO_FATAL_FAILURE(MakeCard(k16KbClusters, [this](const std::string& image) {
            McopyTo(image, content_, "/F20.BIN");
            McopyTo(image, PatternBytes(1000, 8), "/SMALL.BIN");
        }));
        ASSERT_EQ(ClusterBytes(), kCluster);
        // The tests count data requests only.
        NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
        FileTest::TearDown();
    }

    // The first cluster of F20.BIN, checked to be followed by the other 19.
    std::uint32_t FirstOf(NUVRA_FILE f) {
        const FileNode* node = NodeOf(f);
        EXPECT_EQ(node->clusterCount, 20u);
        for (std::uint32_t i = 0; i < node->clusterCount; ++i) EXPECT_EQ(node->clusters[i], node->clusters[0] + i);
        return node->clusters[0];
    }
    Req ReadOf(std::uint32_t cluster, std::uint32_t clusters) const {
        return {CVNT_FAULT_READ, SectorOf(cluster), clusters * kSectorsPerCluster};
    }
    Req WriteOf(std::uint32_t cluster, std::uint32_t clusters) const {
        return {CVNT_FAULT_WRITE, SectorOf(cluster), clusters * kSectorsPerCluster};
    }
    // Both FAT copies (when the FAT changed), then the root sector of the
    // file's entry, as a writer's close writes them: a grown chain reaches
    // the card before the size that accounts for it.
    [[nodiscard]] std::vector<Req> FatAndEntry(const char* name, bool fatChanged) const {
        const FatLayout layout = Params().Layout();
        std::vector<Req> out;
        if (fatChanged) {
            // The sectors that hold the file's (contiguous) chain, in each copy.
            const std::uint32_t first = Dev().RootDirectory()->FindCluster(name, false);
            const std::uint32_t last = first + Dev().GetVolume().fat.ChainLength(first, 0) - 1;
            for (const auto& [sector, count] : FatRunWrites(layout, first, last))
                out.push_back({CVNT_FAULT_WRITE, sector, count});
        }
        const std::uint32_t index = Dev().RootDirectory()->Search(name).shortIndex;
        out.push_back({CVNT_FAULT_WRITE, Params().rootDirFirstSector + index / 16, 1});
        return out;
    }

    std::string content_;
};

TEST_F(DataWindow, ContiguousFileIsReadInWholeWindowsAndReadsInsideTouchNothing) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    EXPECT_EQ(Read(f, 20 * kCluster), content_);
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c, 8), ReadOf(c + 8, 8), ReadOf(c + 16, 4)}));

    // Clusters 16 to 19 are in the window now.
    ResetCounters();
    Seek(f, 17 * kCluster + 5, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 2 * kCluster), content_.substr(17 * kCluster + 5, 2 * kCluster));
    Seek(f, 16 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 1), content_.substr(16 * kCluster, 1));
    EXPECT_EQ(Counters().reads + Counters().writes, 0u);

    // A read from the middle takes the run from there on, up to the window's size.
    Seek(f, 3 * kCluster + 100, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 10), content_.substr(3 * kCluster + 100, 10));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c + 3, 8)}));

    // Closed and opened again, the node comes back from the cache with its window.
    Close(f);
    ResetCounters();
    f = Open("F20.BIN", NUVRA_MODE_READ);
    Seek(f, 5 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 100), content_.substr(5 * kCluster, 100));
    Close(f);
    EXPECT_EQ(Counters().reads + Counters().writes, 0u);
}

struct WriteCase {
    const char* label;
    std::uint32_t offset;
    std::uint32_t length;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;  // (cluster index, clusters)
};

class WriteReads : public DataWindow, public ::testing::WithParamInterface<WriteCase> {};

// A cluster the write covers wholly is not read first; a partly covered one is.
TEST_P(WriteReads, ReadsOnlyWhatTheWriteDoesNotCover) {
    const WriteCase& w = GetParam();
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    Seek(f, static_cast<std::int32_t>(w.offset), NUVRA_SEEK_SET);
    const std::string bytes = PatternBytes(w.length, 99);
    Write(f, bytes);
    std::vector<Req> expected;
    for (const auto& [index, clusters] : w.reads) expected.push_back(ReadOf(c + index, clusters));
    EXPECT_EQ(Shape(Requests()), expected);
    Close(f);

    std::string after = content_;
    after.replace(w.offset, w.length, bytes);
    EXPECT_EQ(ReadFile("F20.BIN"), after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteReads,
    ::testing::Values(WriteCase{"OneAlignedCluster", kCluster, kCluster, {}},
                      WriteCase{"ThreeAlignedClusters", 2 * kCluster, 3 * kCluster, {}},
                      WriteCase{"HeadOfACluster", 0, 100, {{0, 8}}},
                      WriteCase{"MiddleOfACluster", 4000, 100, {{0, 8}}},
                      // Cluster 1 is overwritten whole (not read, window of one), cluster 2
                      // only in part: it joins the window with a read of its own.
                      WriteCase{"WholeThenPart", kCluster, kCluster + 10, {{2, 1}}},
                      // The tail of cluster 1 is read with its run; cluster 2 is covered.
                      WriteCase{"PartThenWhole", 2 * kCluster - 10, kCluster + 10, {{1, 8}}}),
    [](const auto& instance) { return std::string(instance.param.label); });

TEST_F(DataWindow, DirtyWindowIsWrittenBackBeforeItMoves) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    Write(f, "0123456789");
    Seek(f, 10 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 1), content_.substr(10 * kCluster, 1));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c, 8), WriteOf(c, 8), ReadOf(c + 10, 8)}));

    // The window is clean: the close writes the entry's time stamp only.
    ResetCounters();
    Close(f);
    EXPECT_EQ(Shape(Requests()), FatAndEntry("F20.BIN", false));
}

TEST_F(DataWindow, SequentialWriteGrowsTheWindowWithoutMediumAccess) {
    Create("NEW.BIN");
    NUVRA_FILE f = Open("NEW.BIN", NUVRA_MODE_WRITE);
    const FileNode* node = NodeOf(f);
    ASSERT_EQ(node->clusterCount, 0u);  // an empty file owns no cluster
    ResetCounters();

    // Eight new clusters join the window, each allocated right after the last.
    const std::string data = PatternBytes(20 * kCluster, 5);
    std::uint32_t done = 0;
    ASSERT_EQ(NUVRA_Write(device_, f, data.data(), 8 * kCluster, &done), 1);
    EXPECT_EQ(Counters().reads + Counters().writes, 0u);
    EXPECT_EQ(node->windowCount, 8u);
    EXPECT_EQ(node->clusterCapacity, 16u);  // the list grows in steps of 16
    const std::uint32_t c = node->clusters[0];

    // Then whole windows go out as the write moves on, the last at the close.
    ASSERT_EQ(NUVRA_Write(device_, f, data.data() + 8 * kCluster, 12 * kCluster, &done), 1);
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{WriteOf(c, 8), WriteOf(c + 8, 8)}));
    for (std::uint32_t i = 0; i < node->clusterCount; ++i) ASSERT_EQ(node->clusters[i], c + i);
    ResetCounters();
    Close(f);
    std::vector<Req> expected{WriteOf(c + 16, 4)};
    for (const Req& r : FatAndEntry("NEW.BIN", true)) expected.push_back(r);
    EXPECT_EQ(Shape(Requests()), expected);
    EXPECT_EQ(Counters().reads, 0u);
    EXPECT_EQ(ReadFile("NEW.BIN"), data);

    SaveImage();
    EXPECT_EQ(Mtype(image_, "/NEW.BIN"), data);
    EXPECT_EQ(FsckFindings(image_), "");
}

// A size larger than the chain (an older writer's or another system's cut)
// reads to the end of the chain, and that is the end of the file.
TEST_F(DataWindow, ASizePastTheChainReadsToTheChainsEnd) {
    // SMALL.BIN's entry is made to claim five clusters; its chain has one.
    const NameMatch m = Dev().RootDirectory()->Search("SMALL.BIN");
    ASSERT_TRUE(m.found);
    const std::uint64_t sizeAt = static_cast<std::uint64_t>(Params().rootDirFirstSector) * 512 + m.shortIndex * 32 + 28;
    CloseDevice();
    std::uint8_t size[4];
    StoreLe32(size, 5 * kCluster);
    card_->Write(sizeAt, size, 4);
    OpenDevice();

    NUVRA_FILE f = Open("SMALL.BIN", NUVRA_MODE_READ);
    ASSERT_EQ(NodeOf(f)->clusterCount, 1u);
    std::string buffer(5 * kCluster, '\0');
    std::uint32_t done = 0;
    EXPECT_EQ(NUVRA_Read(device_, f, buffer.data(), 5 * kCluster, &done), 1);
    // What the chain holds is delivered and counted, and the position moves past it.
    EXPECT_EQ(done, kCluster);
    EXPECT_EQ(buffer.substr(0, 1000), PatternBytes(1000, 8));
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), kCluster);
    // Then, and past the chain inside the size, the end of the file.
    EXPECT_EQ(NUVRA_Read(device_, f, buffer.data(), 10, &done), 1);
    EXPECT_EQ(done, 0u);
    Seek(f, 2 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(NUVRA_Read(device_, f, buffer.data(), 10, &done), 1);
    EXPECT_EQ(done, 0u);
    Close(f);
}

// A write (or a gap) that lands past the listed clusters of a file whose
// chain is shorter than its size has no cluster to go to: appending one there
// would put the bytes at the wrong offset of the file.
TEST_F(DataWindow, WritePastTheListedClustersIsABadFormat) {
    const NameMatch m = Dev().RootDirectory()->Search("SMALL.BIN");
    ASSERT_TRUE(m.found);
    const std::uint64_t sizeAt = static_cast<std::uint64_t>(Params().rootDirFirstSector) * 512 + m.shortIndex * 32 + 28;
    CloseDevice();
    std::uint8_t size[4];
    StoreLe32(size, 5 * kCluster);
    card_->Write(sizeAt, size, 4);
    OpenDevice();

    for (const std::uint32_t at : {3 * kCluster, kCluster + 10, 6 * kCluster}) {
        SCOPED_TRACE(at);
        NUVRA_FILE f = Open("SMALL.BIN", NUVRA_MODE_WRITE);
        FileNode* node = NodeOf(f);
        ASSERT_EQ(node->clusterCount, 1u);
        const std::uint32_t used = Dev().GetVolume().fat.ChainLength(node->clusters[0], 0);
        Seek(f, static_cast<std::int32_t>(at), NUVRA_SEEK_SET);
        std::uint32_t done = 0;
        EXPECT_EQ(NUVRA_Write(device_, f, "X", 1, &done), 0);
        EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(node->clusterCount, 1u);
        EXPECT_EQ(Dev().GetVolume().fat.ChainLength(node->clusters[0], 0), used);
        Close(f);
    }
}

}  // namespace
}  // namespace nuvra::test
