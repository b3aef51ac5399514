// The data window: which requests reads and writes make (exact counts and
// sectors from the block library's log), on cards that mkfs.fat laid out and
// mtools filled.
#include <fstream>

#include "file/file_fixture.h"
#include "platform/le.h"
#include "support/fat_writes.h"

namespace nuvra::test {
namespace {

constexpr std::uint32_t kCluster = 16384;  // 16 KB clusters: a window of 8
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
        EXPECT_EQ(node->ClusterCount(), 20u);
        for (std::uint32_t i = 0; i < node->ClusterCount(); ++i)
            EXPECT_EQ(node->Clusters()[i], node->Clusters()[0] + i);
        return node->Clusters()[0];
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
            const std::uint32_t first = RootOf(Dev())->FindFileCluster(name);
            const std::uint32_t last = first + Dev().GetVolume().fat.ChainLength(first, 0) - 1;
            for (const auto& [sector, count] : FatRunWrites(layout, first, last))
                out.push_back({CVNT_FAULT_WRITE, sector, count});
        }
        const std::uint32_t index = RootOf(Dev())->Search(name).shortIndex;
        out.push_back({CVNT_FAULT_WRITE, Params().rootDirFirstSector + index / 16, 1});
        return out;
    }

    std::string content_;
};

// Whole clusters of a consecutive run go straight into the caller's buffer,
// one request per call, whatever the call's length.
TEST_F(DataWindow, WholeClustersOfARunMoveInOneRequestPerCall) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    EXPECT_EQ(Read(f, 20 * kCluster), content_);
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c, 20)}));
    EXPECT_EQ(NodeOf(f)->WindowClusters(), 0u);  // the window took no part

    // Calls of a window's size: one request each, the short tail too.
    ResetCounters();
    Seek(f, 0, NUVRA_SEEK_SET);
    std::string got;
    for (int i = 0; i < 3; ++i) got += Read(f, 8 * kCluster);
    EXPECT_EQ(got, content_);
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c, 8), ReadOf(c + 8, 8), ReadOf(c + 16, 4)}));
    Close(f);
}

// Calls smaller than a cluster go through the window: the first after the
// open loads the cluster it touches (a file that reads a few bytes holds one
// cluster), the sequential ones after it whole windows, and what the window
// holds costs no request.
TEST_F(DataWindow, SequentialSmallReadsLoadWholeWindowsAndReadsInsideTouchNothing) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    EXPECT_EQ(Read(f, 10), content_.substr(0, 10));
    EXPECT_EQ(NodeOf(f)->WindowCapacity(), 1u);
    std::string got = content_.substr(0, 10);
    got += Read(f, 4096 - 10);
    for (std::uint32_t i = 1; i < 9 * kCluster / 4096; ++i) got += Read(f, 4096);
    EXPECT_EQ(got, content_.substr(0, 9 * kCluster));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c, 1), ReadOf(c + 1, 7), ReadOf(c + 8, 8)}));
    EXPECT_EQ(NodeOf(f)->WindowCapacity(), 8u);

    // Clusters 8 to 15 are in the window now.
    ResetCounters();
    Seek(f, 13 * kCluster + 5, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 2 * kCluster), content_.substr(13 * kCluster + 5, 2 * kCluster));
    Seek(f, 8 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 1), content_.substr(8 * kCluster, 1));
    EXPECT_EQ(Counters().reads + Counters().writes, 0u);
    Close(f);
}

// A read that does not follow the one before loads only the clusters it
// touches; reading on from there grows the window back to a whole run.
TEST_F(DataWindow, RandomReadLoadsWhatItTouchesAndSequentialReadsGrowTheWindowBack) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    Seek(f, 3 * kCluster + 100, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 4096), content_.substr(3 * kCluster + 100, 4096));
    Seek(f, 6 * kCluster - 2000, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 4096), content_.substr(6 * kCluster - 2000, 4096));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c + 3, 1), ReadOf(c + 5, 2)}));
    // On from there: the rest of a window's worth of the run, then whole windows.
    ResetCounters();
    std::uint32_t at = 6 * kCluster + 2096;
    std::string got;
    while (at + 4096 <= 20 * kCluster) {
        got += Read(f, 4096);
        at += 4096;
    }
    EXPECT_EQ(got, content_.substr(6 * kCluster + 2096, got.size()));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c + 7, 6), ReadOf(c + 13, 7)}));

    // The whole sectors of a random read go straight to the caller; its
    // last bytes, read on from there, come through a whole window.
    ResetCounters();
    Seek(f, 9 * kCluster + 1024, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 4096 + 10), content_.substr(9 * kCluster + 1024, 4106));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{{CVNT_FAULT_READ, SectorOf(c + 9) + 2, 8}, ReadOf(c + 9, 8)}));
    Close(f);
}

// A closed node keeps its cluster list in the cache but gives its window back.
TEST_F(DataWindow, IdleNodeGivesItsWindowBack) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ);
    FileNode* node = NodeOf(f);
    const std::uint32_t c = FirstOf(f);
    EXPECT_EQ(Read(f, 100), content_.substr(0, 100));
    EXPECT_TRUE(node->HasWindow());
    NUVRA_FILE second = Open("F20.BIN", NUVRA_MODE_READ);
    Close(f);
    EXPECT_TRUE(node->HasWindow()) << "a node still in use keeps its window";
    Close(second);
    EXPECT_FALSE(node->HasWindow());
    EXPECT_EQ(node->WindowClusters(), 0u);

    ResetCounters();
    f = Open("F20.BIN", NUVRA_MODE_READ);
    EXPECT_EQ(NodeOf(f), node);
    EXPECT_EQ(node->ClusterCount(), 20u);
    Seek(f, 5 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 100), content_.substr(5 * kCluster, 100));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c + 5, 1)}));
    Close(f);
}

struct WriteCase {
    const char* label;
    std::uint32_t offset;
    std::uint32_t length;
    std::vector<Req> requests;  // with cluster indexes of the file for sectors, clusters for counts
};

class WriteReads : public DataWindow, public ::testing::WithParamInterface<WriteCase> {};

Req R(std::uint32_t index, std::uint32_t clusters) { return {CVNT_FAULT_READ, index, clusters}; }
Req W(std::uint32_t index, std::uint32_t clusters) { return {CVNT_FAULT_WRITE, index, clusters}; }

// A write reads first only the bytes of the file it leaves as they were;
// whole clusters go straight to the card.
TEST_P(WriteReads, ReadsOnlyWhatTheWriteDoesNotCover) {
    const WriteCase& w = GetParam();
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    Seek(f, static_cast<std::int32_t>(w.offset), NUVRA_SEEK_SET);
    const std::string bytes = PatternBytes(w.length, 99);
    Write(f, bytes);
    std::vector<Req> expected;
    for (const Req& r : w.requests) {
        expected.push_back(r.kind == CVNT_FAULT_READ ? ReadOf(c + r.first, r.count) : WriteOf(c + r.first, r.count));
    }
    EXPECT_EQ(Shape(Requests()), expected);
    Close(f);

    std::string after = content_;
    after.replace(w.offset, w.length, bytes);
    EXPECT_EQ(ReadFile("F20.BIN"), after);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteReads,
                         ::testing::Values(WriteCase{"OneAlignedCluster", kCluster, kCluster, {W(1, 1)}},
                                           WriteCase{"ThreeAlignedClusters", 2 * kCluster, 3 * kCluster, {W(2, 3)}},
                                           // The first access after the open loads only what it touches.
                                           WriteCase{"HeadOfACluster", 0, 100, {R(0, 1)}},
                                           WriteCase{"MiddleOfACluster", 4000, 100, {R(0, 1)}},
                                           // Cluster 1 goes out whole; cluster 2, written on in part, is read
                                           // with the rest of its window's worth of the run.
                                           WriteCase{"WholeThenPart", kCluster, kCluster + 10, {W(1, 1), R(2, 8)}},
                                           // The tail of cluster 1 is read with the cluster it touches next;
                                           // that one then goes out whole and its copy in the window follows.
                                           WriteCase{
                                               "PartThenWhole", 2 * kCluster - 10, kCluster + 10, {R(1, 2), W(2, 1)}}),
                         [](const auto& instance) { return std::string(instance.param.label); });

// A write that covers every byte the file has in a cluster reads nothing;
// one that leaves some of them reads the cluster.
TEST_F(DataWindow, WriteOverAFilesLastBytesReadsNothing) {
    NUVRA_FILE f = Open("SMALL.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    ResetCounters();
    const std::string longer = PatternBytes(1500, 40);
    Write(f, longer);
    EXPECT_EQ(Counters().reads, 0u);
    Seek(f, 0, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 2000), longer);
    Close(f);
    EXPECT_EQ(ReadFile("SMALL.BIN"), longer);

    f = Open("SMALL.BIN", NUVRA_MODE_WRITE);
    ResetCounters();
    Write(f, "0123456789");
    EXPECT_EQ(Counters().reads, 1u);
    Close(f);
    EXPECT_EQ(ReadFile("SMALL.BIN"), "0123456789" + longer.substr(10));
}

// Past the size a cluster holds nothing of the file: loads read and write
// backs write only the file's sectors, and what the card still holds there
// (here the bytes a shrink left behind) never comes back, not even when the
// file grows over it again.
TEST_F(DataWindow, BytesPastTheSizeAreNeitherReadNorWrittenAndNeverComeBack) {
    NUVRA_FILE f = Open("SMALL.BIN", NUVRA_MODE_WRITE);
    Write(f, PatternBytes(kCluster, 48));
    Close(f);
    EntryInfo info{};
    ASSERT_EQ(NUVRA_GetAttribute(device_, "SMALL.BIN", &info), 1);
    info.size = 1000;
    ASSERT_EQ(NUVRA_SetAttribute(device_, "SMALL.BIN", &info), 1) << std::hex << NUVRA_GetError();

    f = Open("SMALL.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::uint32_t c = NodeOf(f)->Clusters()[0];
    ResetCounters();
    EXPECT_EQ(Read(f, 2000), PatternBytes(kCluster, 48).substr(0, 1000));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{{CVNT_FAULT_READ, SectorOf(c), 2}}));
    // A seek past the end fills with zeros up to it.
    Seek(f, 5000, NUVRA_SEEK_SET);
    Write(f, "X");
    ResetCounters();
    Close(f);
    const std::vector<Req> log = Shape(Requests());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), (Req{CVNT_FAULT_WRITE, SectorOf(c), 10}));
    const std::string expected = PatternBytes(kCluster, 48).substr(0, 1000) + std::string(4000, '\0') + "X";
    EXPECT_EQ(ReadFile("SMALL.BIN"), expected);
    SaveImage();
    EXPECT_TRUE(Mtype(image_, "/SMALL.BIN") == expected);
    EXPECT_EQ(FsckFindings(image_), "");
}

// A small write into a fresh cluster sends its last sector whole: the rest of
// it is zeros on the card, whatever the window's memory held before (here,
// most likely, a whole cluster of another file's bytes).
TEST_F(DataWindow, TheLastSectorOfASmallWriteEndsInZeros) {
    NUVRA_FILE f = Open("SMALL.BIN", NUVRA_MODE_WRITE);
    const std::string pattern = PatternBytes(kCluster, 49);
    for (std::uint32_t at = 0; at < kCluster; at += 4096) Write(f, pattern.substr(at, 4096));  // through the window
    Close(f);
    Create("TAIL.BIN");
    f = Open("TAIL.BIN", NUVRA_MODE_WRITE);
    Write(f, std::string(100, 'T'));
    const std::uint64_t at = std::uint64_t{SectorOf(NodeOf(f)->Clusters()[0])} * 512;
    ResetCounters();
    Close(f);
    EXPECT_EQ(Shape(Requests()).front(), (Req{CVNT_FAULT_WRITE, static_cast<std::uint32_t>(at / 512), 1}));
    SaveImage();
    std::ifstream image(image_, std::ios::binary);
    std::string sector(512, '\x55');
    image.seekg(static_cast<std::streamoff>(at));
    ASSERT_TRUE(image.read(sector.data(), 512));
    EXPECT_EQ(sector, std::string(100, 'T') + std::string(412, '\0'));
}

TEST_F(DataWindow, DirtyWindowIsWrittenBackBeforeItMoves) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::uint32_t c = FirstOf(f);
    ResetCounters();
    Write(f, "0123456789");
    Seek(f, 10 * kCluster, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 1), content_.substr(10 * kCluster, 1));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c, 1), WriteOf(c, 1), ReadOf(c + 10, 1)}));

    // The window is clean: the close writes the entry's time stamp only.
    ResetCounters();
    Close(f);
    EXPECT_EQ(Shape(Requests()), FatAndEntry("F20.BIN", false));
}

// A straight transfer over clusters a dirty window holds: a read takes the
// window's bytes, a write puts its bytes in the window too; nothing stale
// ever reaches the caller or the card.
TEST_F(DataWindow, StraightTransfersStayCoherentWithADirtyWindow) {
    NUVRA_FILE f = Open("F20.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::uint32_t c = FirstOf(f);
    std::string expected = content_;
    const auto write = [&](std::uint32_t at, const std::string& bytes) {
        Seek(f, static_cast<std::int32_t>(at), NUVRA_SEEK_SET);
        Write(f, bytes);
        expected.replace(at, bytes.size(), bytes);
    };
    ResetCounters();
    write(3 * kCluster - 5, "0123456789");  // clusters 2 and 3, into a window of two
    Seek(f, 0, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 20 * kCluster), expected);
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{ReadOf(c + 2, 2), ReadOf(c, 20)}));

    // Clusters 3 and 4 straight to the card; the window's copy of 3 follows.
    ResetCounters();
    write(3 * kCluster, PatternBytes(2 * kCluster, 41));
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{WriteOf(c + 3, 2)}));
    EXPECT_TRUE(NodeOf(f)->HasDirtyWindow());  // cluster 2 still waits
    Seek(f, 3 * kCluster - 5, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 10), expected.substr(3 * kCluster - 5, 10));
    ResetCounters();
    Close(f);
    std::vector<Req> close{WriteOf(c + 2, 2)};
    for (const Req& r : FatAndEntry("F20.BIN", false)) close.push_back(r);
    EXPECT_EQ(Shape(Requests()), close);
    EXPECT_EQ(ReadFile("F20.BIN"), expected);

    // A straight write over the whole of a dirty window leaves it clean.
    f = Open("F20.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    write(kCluster + 1, "abc");
    write(0, PatternBytes(8 * kCluster, 42));
    EXPECT_FALSE(NodeOf(f)->HasDirtyWindow());
    ResetCounters();
    Close(f);
    EXPECT_EQ(Shape(Requests()), FatAndEntry("F20.BIN", false));
    EXPECT_EQ(ReadFile("F20.BIN"), expected);
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/F20.BIN"), expected);
}

// Small writes gather in the window: new clusters allocated right after the
// last join it without medium access, and whole windows go out as it moves on.
TEST_F(DataWindow, SequentialSmallWritesGrowTheWindowWithoutMediumAccess) {
    Create("NEW.BIN");
    NUVRA_FILE f = Open("NEW.BIN", NUVRA_MODE_WRITE);
    const FileNode* node = NodeOf(f);
    ASSERT_EQ(node->ClusterCount(), 0u);  // an empty file owns no cluster
    ResetCounters();

    const std::string data = PatternBytes(20 * kCluster, 5);
    const auto writeOn = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t at = from; at < to; at += 4000) {
            std::uint32_t done = 0;
            ASSERT_EQ(NUVRA_Write(device_, f, data.data() + at, std::min<std::uint32_t>(4000, to - at), &done), 1);
        }
    };
    writeOn(0, 8 * kCluster);
    EXPECT_EQ(Counters().reads + Counters().writes, 0u);
    EXPECT_EQ(node->WindowClusters(), 8u);
    EXPECT_EQ(node->ListCapacity(), 16u);  // the list grows in steps of 16
    const std::uint32_t c = node->Clusters()[0];

    writeOn(8 * kCluster, 20 * kCluster);
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{WriteOf(c, 8), WriteOf(c + 8, 8)}));
    for (std::uint32_t i = 0; i < node->ClusterCount(); ++i) ASSERT_EQ(node->Clusters()[i], c + i);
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

struct CallCase {
    const char* label;
    std::uint32_t callBytes;
    std::uint32_t totalBytes;
};

class LargeCalls : public DataWindow, public ::testing::WithParamInterface<CallCase> {};

// A new file on free space, written and read in calls of whole clusters: one
// request per call each way, allocation included (8 per MiB with 128 KiB calls).
TEST_P(LargeCalls, MoveOneRequestPerCall) {
    const CallCase& k = GetParam();
    const std::string data = PatternBytes(k.totalBytes, 43);
    Create("BIG.BIN");
    NUVRA_FILE f = Open("BIG.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    ResetCounters();
    for (std::uint32_t at = 0; at < k.totalBytes; at += k.callBytes) Write(f, data.substr(at, k.callBytes));
    const std::uint32_t calls = k.totalBytes / k.callBytes;
    EXPECT_EQ(Counters().writes, calls);
    EXPECT_EQ(Counters().reads, 0u);
    const FileNode* node = NodeOf(f);
    for (std::uint32_t i = 0; i < node->ClusterCount(); ++i) ASSERT_EQ(node->Clusters()[i], node->Clusters()[0] + i);

    ResetCounters();
    Seek(f, 0, NUVRA_SEEK_SET);
    std::string got;
    for (std::uint32_t i = 0; i < calls; ++i) got += Read(f, k.callBytes);
    EXPECT_EQ(Counters().reads, calls);
    EXPECT_TRUE(got == data);
    Close(f);
    SaveImage();
    EXPECT_TRUE(Mtype(image_, "/BIG.BIN") == data);
    EXPECT_EQ(FsckFindings(image_), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeCalls,
                         ::testing::Values(CallCase{"Window", 128 * 1024, 1024 * 1024},
                                           CallCase{"OneMiB", 1024 * 1024, 3 * 1024 * 1024}),
                         [](const auto& instance) { return std::string(instance.param.label); });

// A write straight to the card ends its run where the free space does not
// go on: the next run starts at the next free cluster.
TEST_F(DataWindow, StraightWriteFollowsFragmentedFreeSpace) {
    SaveImage();
    McopyTo(image_, PatternBytes(kCluster, 44), "/HOLE.BIN");
    McopyTo(image_, PatternBytes(kCluster, 45), "/AFTER.BIN");
    Mdel(image_, "/HOLE.BIN");
    ReloadImage();
    const std::uint32_t after = RootOf(Dev())->FindFileCluster("AFTER.BIN");

    Create("FRAG.BIN");
    NUVRA_FILE f = Open("FRAG.BIN", NUVRA_MODE_WRITE);
    ResetCounters();
    const std::string data = PatternBytes(4 * kCluster, 46);
    Write(f, data);
    // The hole before AFTER.BIN, then the three clusters after it.
    EXPECT_EQ(Shape(Requests()), (std::vector<Req>{WriteOf(after - 1, 1), WriteOf(after + 1, 3)}));
    Close(f);
    SaveImage();
    EXPECT_TRUE(Mtype(image_, "/FRAG.BIN") == data);
    EXPECT_EQ(FsckFindings(image_), "");
}

// A small file on a fresh directory cluster: its create, write and close
// read nothing; the data goes out once, its own sectors only, before the FAT
// copies and the entry.
TEST_F(DataWindow, SmallFileCreateWriteAndCloseReadNothing) {
    ASSERT_EQ(NUVRA_CreateDir(device_, "FRESH"), 1) << std::hex << NUVRA_GetError();
    ASSERT_EQ(NUVRA_ChangeDir(device_, "FRESH"), 1);
    ResetCounters();
    Create("SMALL4K.BIN");
    NUVRA_FILE f = Open("SMALL4K.BIN", NUVRA_MODE_WRITE);
    const std::string data = PatternBytes(4096, 47);
    Write(f, data);
    Close(f);
    EXPECT_EQ(Counters().reads, 0u);
    const auto log = Shape(Requests());
    const FatLayout layout = Params().Layout();
    // The entry, the data, every FAT copy, the entry again.
    ASSERT_EQ(log.size(), 3u + layout.fatCount);
    EXPECT_EQ(log[1].count, 4096u / 512);
    for (std::uint32_t k = 0; k < layout.fatCount; ++k) {
        EXPECT_GE(log[2 + k].first, layout.firstFatSector + k * layout.sectorsPerFat);
        EXPECT_LT(log[2 + k].first, layout.firstFatSector + (k + 1) * layout.sectorsPerFat);
    }
    EXPECT_EQ(log.front(), log.back());
    EXPECT_EQ(log.front().count, 1u);
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/FRESH/SMALL4K.BIN"), data);
}

// A size larger than the chain (an older writer's or another system's cut)
// reads to the end of the chain, and that is the end of the file.
TEST_F(DataWindow, ASizePastTheChainReadsToTheChainsEnd) {
    // SMALL.BIN's entry is made to claim five clusters; its chain has one.
    const NameMatch m = RootOf(Dev())->Search("SMALL.BIN");
    ASSERT_TRUE(m.found);
    const std::uint64_t sizeAt = static_cast<std::uint64_t>(Params().rootDirFirstSector) * 512 + m.shortIndex * 32 + 28;
    CloseDevice();
    std::uint8_t size[4];
    StoreLe32(size, 5 * kCluster);
    card_->Write(sizeAt, size, 4);
    OpenDevice();

    NUVRA_FILE f = Open("SMALL.BIN", NUVRA_MODE_READ);
    ASSERT_EQ(NodeOf(f)->ClusterCount(), 1u);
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
    const NameMatch m = RootOf(Dev())->Search("SMALL.BIN");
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
        ASSERT_EQ(node->ClusterCount(), 1u);
        const std::uint32_t used = Dev().GetVolume().fat.ChainLength(node->Clusters()[0], 0);
        Seek(f, static_cast<std::int32_t>(at), NUVRA_SEEK_SET);
        std::uint32_t done = 0;
        EXPECT_FAILS_WITH(NUVRA_Write(device_, f, "X", 1, &done), NUVRA_E_BAD_FORMAT);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(node->ClusterCount(), 1u);
        EXPECT_EQ(Dev().GetVolume().fat.ChainLength(node->Clusters()[0], 0), used);
        Close(f);
    }
}

}  // namespace
}  // namespace nuvra::test
