// Every byte a file gains without a write reads as zero, through the library
// and on the card (mtools reads the card's bytes), however the file grows: a
// new size from NUVRA_SetAttribute, or a write past its end.  The cards'
// free clusters hold a deleted file's bytes, and the file's own last cluster
// holds what a shrink left past its size; neither may ever come back.
#include "support/bytes_diff.h"
#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::Code;

// A size of whole clusters and bytes, for cards of any cluster size.
struct Size {
    std::uint32_t clusters = 0;
    std::uint32_t bytes = 0;
    [[nodiscard]] std::uint32_t In(std::uint32_t clusterBytes) const { return clusters * clusterBytes + bytes; }
};

struct GrowthCase {
    const char* label;
    Size written;  // the file's first bytes, all 0xAA
    Size start;    // then its size, by NUVRA_SetAttribute (its clusters keep the rest)
    bool setSize;  // grown by NUVRA_SetAttribute to `to`, else by one byte written at `to`
    Size to;
};

const GrowthCase kCases[] = {
    {"SetSizeWithinASector", {1, 904}, {0, 100}, true, {0, 300}},
    {"SetSizeAcrossSectors", {1, 904}, {0, 100}, true, {0, 1500}},
    {"SetSizeAcrossClusters", {1, 904}, {0, 100}, true, {3, 7}},
    {"SetSizeOfAnEmptyFileToWholeClusters", {0, 0}, {0, 0}, true, {2, 0}},
    {"SetSizeFromAWholeCluster", {2, 0}, {1, 0}, true, {3, 0}},
    {"WritePastTheEndIntoTheSlack", {1, 904}, {0, 100}, false, {0, 1500}},
    {"WritePastTheEndAcrossClusters", {1, 904}, {0, 100}, false, {2, 5}},
    {"WritePastTheEndOfAnEmptyFile", {0, 0}, {0, 0}, false, {1, 600}},
};

// 4 KB clusters, and a card as mkfs.fat makes it with its own defaults.
struct Shape {
    const char* name;
    test::CardShape card;
    bool mkfsDefaults;
};
const Shape kShapes[] = {
    {"fat12", {16384, 12, 8, 512}, false},
    {"fat16_mkfs_defaults", {32000, 16, 0, 0}, true},
};

class Growth : public test::TreeTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    const Shape& CurrentShape() const { return kShapes[std::get<0>(GetParam())]; }
    const GrowthCase& CurrentCase() const { return kCases[std::get<1>(GetParam())]; }

    // The card, its free clusters full of a deleted file's 0xBB bytes.
    void MakeStaleCard() {
        image_ = scratch_.File("card.img");
        const Shape& shape = CurrentShape();
        if (shape.mkfsDefaults) {
            ASSERT_NO_FATAL_FAILURE(test::MakeMkfsImage(image_, shape.card.sectors, {}));
        } else {
            ASSERT_NO_FATAL_FAILURE(test::MakeFatImage(image_, shape.card.sectors, shape.card.fatBits,
                                                       shape.card.sectorsPerCluster, shape.card.rootEntries));
        }
        test::McopyTo(image_, std::string(512 * 1024, '\xBB'), "::/OLD.BIN");
        test::Mdel(image_, "::/OLD.BIN");
        card_ = std::make_unique<test::SimCard>(test::SimCard::FromImage(image_));
        device_ = OpenHandle();
        ASSERT_NE(device_, nullptr);
    }
};

TEST_P(Growth, ReadsZerosThroughTheLibraryAndOnTheCard) {
    ASSERT_NO_FATAL_FAILURE(MakeStaleCard());
    const GrowthCase& g = CurrentCase();
    const std::uint32_t clusterBytes = Params().bytesPerCluster;
    const std::uint32_t written = g.written.In(clusterBytes);
    const std::uint32_t start = g.start.In(clusterBytes);
    const std::uint32_t to = g.to.In(clusterBytes);

    WriteFile("F.BIN", std::string(written, '\xAA'));
    if (start != written) {
        ASSERT_EQ(SetAttr("F.BIN", Info(start, 0, 0, 0x20)), NUVRA_OK);
    }
    std::string expected = std::string(start, '\xAA') + std::string(to - start, '\0');
    if (g.setSize) {
        ASSERT_EQ(SetAttr("F.BIN", Info(to, 0, 0, 0x20)), NUVRA_OK);
    } else {
        NUVRA_FILE f = NUVRA_Open(device_, "F.BIN", NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr);
        std::uint32_t position = 0;
        std::uint32_t done = 0;
        ASSERT_EQ(NUVRA_Seek(device_, f, static_cast<std::int32_t>(to), NUVRA_SEEK_SET, &position), 1);
        ASSERT_EQ(Code(NUVRA_Write(device_, f, "x", 1, &done)), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
        expected += "x";
    }

    EXPECT_EQ(test::BytesDiffer(ReadFile("F.BIN"), expected), "") << "through the library";
    SaveImage();
    EXPECT_EQ(test::BytesDiffer(test::Mtype(image_, "::/F.BIN"), expected), "") << "mtools";
    EXPECT_EQ(test::FsckFindings(image_), "");
    Remount();
    EXPECT_EQ(test::BytesDiffer(ReadFile("F.BIN"), expected), "") << "from the card, mounted again";
}

INSTANTIATE_TEST_SUITE_P(Cases, Growth,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kShapes))),
                                            ::testing::Range(0, static_cast<int>(std::size(kCases)))),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& instance) {
                             return std::string(kShapes[std::get<0>(instance.param)].name) + "_" +
                                    kCases[std::get<1>(instance.param)].label;
                         });

}  // namespace
}  // namespace nuvra
