// Subdirectories that grow past their first cluster, as a camera folder of
// hundreds of pictures with long names does, read back by mtools and checked
// by fsck.fat: on a card of one-sector clusters and on one with mkfs.fat's
// own defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::Code;

// One card to run the growth test on. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct GrowShape {
    const char* name;
    std::uint32_t sectors;
    bool mkfsDefaults;  // else FAT12 with one-sector clusters
};

class GrownDirectory : public test::TreeTest, public ::testing::WithParamInterface<GrowShape> {
protected:
    // Both branches must leave device_ open on a fresh card, since the test body works through
    // that handle from its first line.
    void SetUp() override {
        test::TreeTest::SetUp();
        if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("fsck.fat"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
        const GrowShape& g = GetParam();
        if (g.mkfsDefaults) {
            image_ = scratch_.File("card.img");
            // A fatal assertion inside a helper only returns from that helper; the wrapper ends
            // SetUp as well.
            ASSERT_NO_FATAL_FAILURE(test::MakeMkfsImage(image_, g.sectors, {}));
            card_ = std::make_unique<test::SimCard>(test::SimCard::FromImage(image_));
            device_ = OpenHandle();
        } else {
            ASSERT_NO_FATAL_FAILURE(MakeCard(test::CardShape{g.sectors, 12, 1, 512}));
        }
        ASSERT_NE(device_, nullptr);
        NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    }
    // The option call takes no device, so the setting outlives the card. Swapping the two
    // arguments undoes it for the tests that follow, and gtest runs this after a skipped SetUp
    // too.
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
        test::TreeTest::TearDown();
    }

    // Adding 1000 and dropping the first digit pads to three digits: 7 gives 1007, then
    // IMG_007.JPG. Names stay unique only for i from 0 to 999.
    static std::string ShortName(int i) { return "IMG_" + std::to_string(1000 + i).substr(1) + ".JPG"; }
    // 49 characters: four long-name entries and the 8.3 entry per picture.
    static std::string LongName(int i) {
        return "Holiday photo " + std::to_string(1000 + i).substr(1) + " taken on the beach at dusk.jpg";
    }
    // Creates picture i in the handle's current directory, which must already be DCIM, and records
    // the path mtools should show.
    void Add(int i, std::vector<std::string>& expected) {
        ASSERT_EQ(Code(NUVRA_Create(device_, ShortName(i).c_str(), LongName(i).c_str())), NUVRA_OK) << i;
        // Every 25th picture gets 3000 bytes patterned by its own number, so content that ends up
        // under another name shows.
        if (i % 25 == 0) {
            NUVRA_FILE f = NUVRA_Open(device_, ShortName(i).c_str(), NUVRA_MODE_WRITE);
            ASSERT_NE(f, nullptr);
            const std::string bytes = test::PatternBytes(3000, static_cast<std::uint32_t>(i));
            std::uint32_t done = 0;
            ASSERT_EQ(NUVRA_Write(device_, f, bytes.data(), 3000, &done), 1);
            ASSERT_EQ(NUVRA_Close(device_, f), 1);
        }
        expected.push_back("/DCIM/" + LongName(i));
    }
};

TEST_P(GrownDirectory, ReadsBackInMtoolsAndStaysSoundThroughDeletesAndCreates) {
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "DCIM")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "DCIM")), NUVRA_OK);
    std::vector<std::string> expected{"/DCIM/"};
    for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(Add(i, expected));
    const std::uint32_t entriesPerCluster = Params().bytesPerCluster / 32;
    // 2 entries for "." and "..", 5 per picture, rounded up to whole clusters: 1502 entries at 16
    // per 512-byte cluster take 94.
    EXPECT_EQ(static_cast<std::uint32_t>(Here().ClusterCount()),
              (2 + 300 * 5 + entriesPerCluster - 1) / entriesPerCluster);
    // Every third picture goes; new ones take the freed runs and the end.
    for (int i = 0; i < 300; i += 3) {
        ASSERT_EQ(Code(NUVRA_Delete(device_, LongName(i).c_str())), NUVRA_OK) << i;
        expected.erase(std::find(expected.begin(), expected.end(), "/DCIM/" + LongName(i)));
    }
    // The 100 deletes free 500 entries and these 150 pictures need 750, so reuse alone cannot hold
    // them.
    for (int i = 300; i < 450; ++i) ASSERT_NO_FATAL_FAILURE(Add(i, expected));
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "INNER")), NUVRA_OK);
    expected.push_back("/DCIM/INNER/");
    const std::size_t listed = Listing().size();
    // The listing is of DCIM's inside, so "/DCIM/" itself is left out: 200 + 150 pictures and
    // INNER make 351.
    EXPECT_EQ(listed, expected.size() - 1);

    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
    std::vector<std::string> all = test::MdirAll(image_);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    // Multiples of 25, which hold bytes; 25 and 275 are not multiples of 3 and so outlived the
    // deletes.
    for (const int i : {25, 275, 325, 425})
        EXPECT_EQ(test::Mtype(image_, "/DCIM/" + LongName(i)), test::PatternBytes(3000, static_cast<std::uint32_t>(i)));

    // Mounted again, the grown chain reads whole.
    Remount();
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "DCIM")), NUVRA_OK);
    EXPECT_EQ(Listing().size(), listed);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GrownDirectory,
                         ::testing::Values(GrowShape{"fat12_one_sector_clusters", 4096, false},
                                           GrowShape{"mkfs_defaults_64MB", 131072, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace nuvra
