// Files on cards of small clusters, as mkfs.fat lays out small cards: whole
// clusters of a call go straight between the caller and the card in one
// request however many clusters that is, and the window stays coherent with
// them through any mix of large and small calls.
#include "file/file_fixture.h"

namespace nuvra::test {
namespace {

struct Layout {
    const char* label;
    std::uint32_t sectors;
    int fatBits;  // 0: every choice mkfs.fat's own (it aligns the data area)
    int sectorsPerCluster;
};

class SmallClusters : public FileTest, public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override {
        FileTest::SetUp();
        if (IsSkipped()) return;
        const Layout& layout = GetParam();
        CloseDevice();
        if (layout.fatBits == 0) {
            image_ = scratch_.File("card.img");
            ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image_, layout.sectors, {}));
            card_ = std::make_unique<SimCard>(SimCard::FromImage(image_));
        } else {
            ASSERT_NO_FATAL_FAILURE(LayOutCard(layout.sectors, layout.fatBits, layout.sectorsPerCluster, 512, {}));
        }
        OpenDevice();
        ASSERT_EQ(ClusterBytes(), std::uint32_t(layout.sectorsPerCluster) * 512);
        NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);  // data requests only
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
        FileTest::TearDown();
    }
};

// 1 MiB in calls of 128 KiB on free space: one request per call each way,
// every byte in its place (mtools reads the same), the card clean.
TEST_P(SmallClusters, WholeClustersOfACallMoveInOneRequest) {
    constexpr std::uint32_t kCall = 128 * 1024;
    constexpr std::uint32_t kTotal = 1024 * 1024;
    const std::string data = PatternBytes(kTotal, 61);
    Create("RUN.BIN");
    NUVRA_FILE f = Open("RUN.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    ResetCounters();
    for (std::uint32_t at = 0; at < kTotal; at += kCall) Write(f, data.substr(at, kCall));
    EXPECT_EQ(Counters().writes, kTotal / kCall);
    EXPECT_EQ(Counters().sectorsWritten, kTotal / 512);
    EXPECT_EQ(Counters().reads, 0u);

    ResetCounters();
    Seek(f, 0, NUVRA_SEEK_SET);
    std::string got;
    for (std::uint32_t at = 0; at < kTotal; at += kCall) got += Read(f, kCall);
    EXPECT_EQ(Counters().reads, kTotal / kCall);
    EXPECT_EQ(Counters().sectorsRead, kTotal / 512);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(NodeOf(f)->WindowClusters(), 0u) << "the window took no part";
    Close(f);
    SaveImage();
    EXPECT_TRUE(Mtype(image_, "/RUN.BIN") == data);
    EXPECT_EQ(FsckFindings(image_), "");
}

// Writes and reads of every size at places before, inside, across and past
// what the window holds, against a copy of the file's bytes in memory: each
// read gives the bytes last written there, whether from the window, the
// card, or both; so do a fresh handle, mtools after the close, and fsck.fat.
TEST_P(SmallClusters, TheWindowStaysCoherentThroughMixedCalls) {
    static constexpr std::uint32_t kLengths[] = {1, 100, 511, 512, 2048, 5000, 70000, 131072, 300000};
    Create("MIX.BIN");
    NUVRA_FILE f = Open("MIX.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    std::string model;
    std::uint32_t x = 2026;
    const auto next = [&x](std::uint32_t bound) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % bound;
    };
    for (int step = 0; step < 240; ++step) {
        SCOPED_TRACE(step);
        const std::uint32_t length = kLengths[next(std::size(kLengths))];
        // Mostly inside the file, sometimes right at its end or a gap past it.
        const auto size = static_cast<std::uint32_t>(model.size());
        std::uint32_t offset = next(size + 1);
        if (next(8) == 0) offset = size + next(3000);
        if (next(4) == 0) offset -= offset % 512;  // sector-aligned places take the straight paths
        Seek(f, static_cast<std::int32_t>(offset), NUVRA_SEEK_SET);
        if (next(2) == 0 && model.size() + length + offset < 3 * 1024 * 1024) {
            const std::string bytes = PatternBytes(length, static_cast<std::uint32_t>(step));
            Write(f, bytes);
            if (model.size() < offset) model.resize(offset, '\0');  // a gap reads as zeros
            if (model.size() < offset + length) model.resize(offset + length, '\0');
            model.replace(offset, length, bytes);
        } else {
            const std::string got = Read(f, length);
            const std::string want = offset < model.size() ? model.substr(offset, length) : std::string();
            ASSERT_TRUE(got == want) << "read of " << length << " at " << offset;
        }
    }
    Close(f);
    EXPECT_TRUE(ReadFile("MIX.BIN") == model);
    SaveImage();
    EXPECT_TRUE(Mtype(image_, "/MIX.BIN") == model);
    EXPECT_EQ(FsckFindings(image_), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, SmallClusters,
                         ::testing::Values(Layout{"OneSectorClusters", kCardSectors, 16, 1},
                                           Layout{"TwoKbClusters", 2 * kCardSectors, 16, 4},
                                           Layout{"SixteenKbClusters", kCardSectors, 12, 32},
                                           Layout{"MkfsDefaults", 2 * kCardSectors, 0, 4}),
                         [](const auto& instance) { return std::string(instance.param.label); });

}  // namespace
}  // namespace nuvra::test
