// The layout nuvra_format fits to a card of no table size, beside what
// mkfs.fat chooses for the same size: the same cluster size, FAT type and
// root entries wherever mkfs.fat stays on FAT12/FAT16; a data area on a
// cluster boundary (also where mkfs.fat leaves one reserved sector); a FAT
// that holds every cluster; and the refusals at both ends.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/fitted_layout.h"
#include "platform/le.h"
#include "support/oracle.h"
#include "volume/volume_params.h"

namespace nuvra::test {
namespace {

struct MkfsChoice {
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t rootEntries = 0;
    bool fat16 = false;
};

MkfsChoice MkfsChooses(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::string bytes(512, '\0');
    in.read(bytes.data(), 512);
    MkfsChoice c;
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    c.sectorsPerCluster = s[boot::kSectorsPerCluster];
    c.rootEntries = LoadLe16(s + boot::kRootEntries);
    c.fat16 = bytes.compare(boot::kFsType, 5, "FAT16") == 0;
    return c;
}

TEST(FittedLayout, ChoosesAsMkfsFatDoes) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    ScratchDir dir;
    // Sizes of no table size, from FAT12 to FAT16's 32 KB clusters; mkfs.fat
    // takes FAT32 from 1 GB on, and so is no peer there.
    for (const std::uint32_t sectors :
         {3000u, 6000u, 12000u, 16300u, 20000u, 40000u, 100000u, 300000u, 600000u, 1000000u, 1040000u}) {
        SCOPED_TRACE(std::to_string(sectors) + " sectors");
        const std::string image = dir.File(std::to_string(sectors) + ".img");
        MakeMkfsImage(image, sectors, {});
        const MkfsChoice mkfs = MkfsChooses(image);
        const std::optional<FittedLayout> ours = FitLayout(sectors);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(ours->sectorsPerCluster, mkfs.sectorsPerCluster);
        EXPECT_EQ(ours->fat16, mkfs.fat16);
        EXPECT_EQ(ours->rootEntries, mkfs.rootEntries);
    }
}

TEST(FittedLayout, EveryLayoutIsSoundAndAligned) {
    std::vector<std::uint32_t> sizes = {
        kFittedMinSectors, 129, 1000, 16337, 16338, 16400, 32768, 65535, 65536, 262143, 262145, 2097152,
        kFittedMaxSectors};
    for (std::uint32_t sectors = 8000; sectors < 8400; ++sectors) sizes.push_back(sectors);  // around FAT12's end
    for (const std::uint32_t sectors : sizes) {
        SCOPED_TRACE(std::to_string(sectors) + " sectors");
        const std::optional<FittedLayout> l = FitLayout(sectors);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->DataStart() % l->sectorsPerCluster, 0u);
        EXPECT_LE(l->DataStart() + std::uint64_t{l->clusters} * l->sectorsPerCluster, l->totalSectors);
        EXPECT_GT(l->DataStart() + std::uint64_t{l->clusters + 1} * l->sectorsPerCluster, l->totalSectors)
            << "a whole cluster is left out";
        const std::uint64_t fatEntries = l->fat16 ? l->sectorsPerFat * 256ull : l->sectorsPerFat * 512ull * 2 / 3;
        EXPECT_GE(fatEntries, l->clusters + 2ull);
        if (l->fat16) {
            EXPECT_GE(l->clusters, 4085u);
            EXPECT_LE(l->clusters, 65524u);
        } else {
            EXPECT_LE(l->clusters, 4084u);
        }
        std::uint8_t sector[512];
        BuildFittedBootSector(*l, 0x12345678, sector);
        const std::uint32_t total = LoadLe16(sector + boot::kTotalSectors16) != 0
                                        ? LoadLe16(sector + boot::kTotalSectors16)
                                        : LoadLe32(sector + boot::kTotalSectors32);
        EXPECT_EQ(total, l->totalSectors);
        // Every sector but those past FAT16's largest volume.
        if (l->clusters < 65524) {
            EXPECT_EQ(total, sectors);
        } else {
            EXPECT_LE(total, sectors);
        }
    }
    EXPECT_FALSE(FitLayout(kFittedMinSectors - 1).has_value());
    EXPECT_FALSE(FitLayout(kFittedMaxSectors + 1).has_value());
}

}  // namespace
}  // namespace nuvra::test
