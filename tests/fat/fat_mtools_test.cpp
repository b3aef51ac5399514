// The FAT against the oracles: volumes that mkfs.fat laid out and mtools
// filled with fragmented files.  Our chains must be mtools' chains, a load and
// write-back must leave every FAT copy byte for byte as mtools wrote it, and
// chains we extend must read back the same through mtools.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "platform/le.h"
#include "support/oracle.h"
#include "volume/volume.h"

namespace nuvra::test {
namespace {

// Returns exactly length bytes: the string is sized first, so whatever the file cannot supply
// stays zero. RootFiles takes a zero first byte as the end of the directory.
std::string ReadBytes(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(static_cast<std::size_t>(length), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes;
}

struct RootFile {
    std::string name;  // "NAME.EXT"
    std::uint32_t firstCluster;
    std::uint32_t size;
};

// The plain files of the root directory, read straight from the image.
std::vector<RootFile> RootFiles(const std::string& image, const VolumeParams& p) {
    const std::string root = ReadBytes(image, std::uint64_t{p.rootDirFirstSector} * 512, p.rootDirSectors * 512ull);
    std::vector<RootFile> files;
    for (std::size_t at = 0; at + 32 <= root.size(); at += 32) {
        const auto* e = reinterpret_cast<const std::uint8_t*>(root.data() + at);
        // A first byte of 0 marks this entry and all after it as unused, so the walk can end here.
        if (e[0] == 0) break;
        // The mask 0x18 joins the label bit 0x08 and the directory bit 0x10.
        if (e[0] == 0xE5 || (e[11] & 0x18) != 0 || e[11] == 0x0F) continue;  // deleted, label, directory, long name
        std::string base(root.data() + at, 8), ext(root.data() + at + 8, 3);
        // Names are padded with blanks. For an all-blank extension find_last_not_of gives npos,
        // and npos + 1 wraps to 0, so erase empties it and the name below goes without a dot.
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        files.push_back({ext.empty() ? base : base + "." + ext, LoadLe16(e + 26), LoadLe32(e + 28)});
    }
    return files;
}

// mshowfat's "::/NAME <2-4> <8-9>" as the clusters 2 3 4 8 9.
std::vector<std::uint32_t> MtoolsChain(const std::string& image, const std::string& name) {
    const std::string out = Mtools(image, {"mshowfat", "::/" + name});
    std::vector<std::uint32_t> clusters;
    // Group 1 is the first cluster of a run and group 3 its last. For a run of one cluster, such
    // as <8>, group 3 stays unmatched and first serves as both ends.
    const std::regex range("<([0-9]+)(-([0-9]+))?>");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), range); it != std::sregex_iterator(); ++it) {
        const std::uint32_t first = static_cast<std::uint32_t>(std::stoul((*it)[1]));
        const std::uint32_t last = (*it)[3].matched ? static_cast<std::uint32_t>(std::stoul((*it)[3])) : first;
        for (std::uint32_t c = first; c <= last; ++c) clusters.push_back(c);
    }
    return clusters;
}

// Our volume state on an image file, opened through the block library; closed
// (so that mtools may look again) when it goes.
class MountedImage {
public:
    explicit MountedImage(const std::string& path) {
        if (CVN_OpenDev(path.c_str(), &volume.blockHandle) != CVN_OK) {
            ADD_FAILURE() << "cannot open " << path;
            return;
        }
        // Set before mounting, so the destructor closes the handle even when the mount fails.
        // After a failed open, mounted keeps its initial error and the callers' ASSERT_EQ stops
        // the test.
        open_ = true;
        mounted = volume.MountFromMedium();
    }
    ~MountedImage() {
        if (open_) static_cast<void>(CVN_CloseDev(volume.blockHandle));
    }
    // A copy would close the same handle a second time.
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    // The limit 0 makes ChainLength walk to the end of the chain, and it gives 0 for a broken one.
    // That length is then the maximum for ChainToList, whose closing 0 is left out of the result.
    std::vector<std::uint32_t> Chain(std::uint32_t first) const {
        std::unique_ptr<std::uint32_t[]> list;
        const std::uint32_t n = volume.fat.ChainLength(first, 0);
        EXPECT_NE(n, 0u) << "broken chain from " << first;
        EXPECT_EQ(volume.fat.ChainToList(first, list, n), NUVRA_OK);
        return std::vector<std::uint32_t>(list.get(), list.get() + n);
    }

    Volume volume;
    Result mounted = NUVRA_E_INTERNAL;

private:
    bool open_ = false;
};

struct Config {
    const char* name;
    std::uint32_t sectors;
    int fatBits;
    int sectorsPerCluster;
};

class FatOracle : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        NUVRA_REQUIRE_TOOL("mkfs.fat");
        NUVRA_REQUIRE_TOOL("mcopy");
        NUVRA_REQUIRE_TOOL("fsck.fat");
        image_ = scratch_.File("card.img");
        // A fatal failure inside a helper only returns from that helper. The wrapper ends SetUp as
        // well, and gtest then skips the test body.
        ASSERT_NO_FATAL_FAILURE(
            MakeFatImage(image_, GetParam().sectors, GetParam().fatBits, GetParam().sectorsPerCluster));
    }

    // Files of 1 to 12 clusters; every other one deleted, then larger files
    // copied in, which mtools scatters over the holes.
    void FillFragmented(std::uint32_t bytesPerCluster) {
        // The 7 * i bytes taken off are at most 161, less than a 512-byte cluster, so the cluster
        // count holds while the last cluster is partly filled: i = 23 gives 12 * 512 - 161 = 5983
        // bytes, still 12 clusters.
        for (int i = 0; i < 24; ++i)
            McopyTo(image_, PatternBytes(bytesPerCluster * (1 + i % 12) - 7 * i, i), Name("A", i));
        for (int i = 0; i < 24; i += 2) Mdel(image_, Name("A", i));
        // The 3 extra bytes cost a whole cluster, so these files take 10, 15, 20, 25, 30 and 35
        // clusters.
        for (int i = 0; i < 6; ++i)
            McopyTo(image_, PatternBytes(bytesPerCluster * (9 + 5 * i) + 3, 100 + i), Name("B", i));
    }
    static std::string Name(const char* prefix, int i) {
        return "::/" + std::string(prefix) + std::to_string(i) + ".BIN";
    }

    // Reads all FAT copies in one piece from the image file, not from the loaded table, starting
    // one sector after the boot sector.
    std::string FatArea(const VolumeParams& p) const {
        return ReadBytes(image_, (std::uint64_t{p.bootSectorLba} + 1) * 512,
                         std::uint64_t{p.fatCount} * p.sectorsPerFat * 512);
    }

    ScratchDir scratch_;
    std::string image_;
};

// The cluster count decides the FAT type, with FAT12 below 4085: 16000 sectors at 4 per cluster
// give at most 4000, while 32000 at 2 give nearly 16000.
INSTANTIATE_TEST_SUITE_P(Volumes, FatOracle,
                         ::testing::Values(Config{"Fat12Small", 2000, 12, 1}, Config{"Fat12Mid", 8000, 12, 2},
                                           Config{"Fat12Large", 16000, 12, 4}, Config{"Fat16", 32000, 16, 2},
                                           Config{"Fat16Large", 128000, 16, 4}),
                         [](const ::testing::TestParamInfo<Config>& instance) {
                             return std::string(instance.param.name);
                         });

TEST_P(FatOracle, ChainsMatchMtoolsAndWriteBackIsByteIdentical) {
    std::uint32_t bytesPerCluster = 0;
    {
        // Mounted only to learn the cluster size that FillFragmented needs; the scope closes the
        // image before mtools writes to it.
        MountedImage probe(image_);
        ASSERT_EQ(probe.mounted, NUVRA_OK);
        bytesPerCluster = probe.volume.params.bytesPerCluster;
    }
    FillFragmented(bytesPerCluster);
    ASSERT_EQ(FsckFindings(image_), "");

    VolumeParams params;
    std::string before;
    {
        MountedImage mounted(image_);
        ASSERT_EQ(mounted.mounted, NUVRA_OK);
        params = mounted.volume.params;
        before = FatArea(params);
        ASSERT_TRUE(mounted.volume.fat.IsLoaded());
        // FlushAll writes every copy even though the table is clean. Flush would write nothing
        // here, and the comparison below would prove nothing.
        ASSERT_EQ(mounted.volume.fat.FlushAll(), NUVRA_OK);
    }
    EXPECT_TRUE(FatArea(params) == before) << "the FAT copies changed in a load and write-back";
    EXPECT_EQ(FsckFindings(image_), "");

    const std::vector<RootFile> files = RootFiles(image_, params);
    // 24 files, less the 12 deleted, plus 6 larger ones.
    ASSERT_EQ(files.size(), 18u);
    bool fragmented = false;
    std::vector<std::vector<std::uint32_t>> ours;
    {
        MountedImage mounted(image_);
        ASSERT_EQ(mounted.mounted, NUVRA_OK);
        for (const RootFile& f : files) {
            ours.push_back(mounted.Chain(f.firstCluster));
            // The size is rounded up to whole clusters: 5983 bytes at 512 give (5983 + 511) / 512
            // = 12.
            EXPECT_EQ(ours.back().size(), (f.size + bytesPerCluster - 1) / bytesPerCluster) << f.name;
        }
    }
    // Compared only now, with our handle closed, because MtoolsChain opens the image itself.
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ours[i], MtoolsChain(image_, files[i].name)) << files[i].name;
        // Any step other than to the next cluster number counts as a fragment. Without one, the
        // chains would not test links that jump.
        for (std::size_t k = 1; k < ours[i].size(); ++k) fragmented |= ours[i][k] != ours[i][k - 1] + 1;
    }
    EXPECT_TRUE(fragmented) << "the fill left no file fragmented";
}

// Clusters we add, written back, read the same through mtools; cut back to
// its old length, the chain leaves the FAT exactly as mtools wrote it.
TEST_P(FatOracle, ChainsWeChangeReadBackThroughMtools) {
    McopyTo(image_, PatternBytes(3000, 1), "::/FIRST.BIN");
    McopyTo(image_, PatternBytes(100, 2), "::/HOLE.BIN");
    McopyTo(image_, PatternBytes(700, 3), "::/SECOND.BIN");
    Mdel(image_, "::/HOLE.BIN");
    VolumeParams params;
    std::string original;
    std::vector<std::uint32_t> grown;
    std::uint32_t first = 0;
    std::uint32_t length = 0;
    {
        MountedImage mounted(image_);
        ASSERT_EQ(mounted.mounted, NUVRA_OK);
        params = mounted.volume.params;
        // Must be read before the Flush below, as it is the state the shrink has to bring back.
        original = FatArea(params);
        const std::vector<RootFile> files = RootFiles(image_, params);
        ASSERT_EQ(files.size(), 2u);
        // The deleted HOLE entry is skipped, so FIRST is files[0] and SECOND is files[1].
        first = files[0].firstCluster;
        FatTable& fat = mounted.volume.fat;
        length = fat.ChainLength(first, 0);
        // GrowChain takes the new total length, not the number of clusters to add.
        ASSERT_EQ(fat.GrowChain(first, length + 5), NUVRA_OK);  // into the hole, then past SECOND
        grown = mounted.Chain(first);
        std::uint32_t used = 0, free = 0, bad = 0;
        fat.CountClusters(used, free, bad);
        const std::vector<std::uint32_t> second = mounted.Chain(files[1].firstCluster);
        EXPECT_EQ(used, grown.size() + second.size());
        // Entries 0 and 1 stand for no cluster, hence the 2 taken off.
        EXPECT_EQ(free, params.fatEntryCount - 2 - used);
        EXPECT_EQ(bad, 0u);
        ASSERT_EQ(fat.Flush(), NUVRA_OK);
    }
    ASSERT_EQ(grown.size(), length + 5u);
    // The directory still gives FIRST 3000 bytes while its chain is five clusters longer. mshowfat
    // follows the FAT, but fsck.fat would report the mismatch, so it runs only after the shrink.
    EXPECT_EQ(MtoolsChain(image_, "FIRST.BIN"), grown);
    {
        MountedImage mounted(image_);
        ASSERT_EQ(mounted.mounted, NUVRA_OK);
        // A fresh mount, so this chain comes from the medium and not from the table that grew it.
        EXPECT_EQ(mounted.Chain(first), grown);
        ASSERT_EQ(mounted.volume.fat.ShrinkChain(first, length), NUVRA_OK);
        ASSERT_EQ(mounted.volume.fat.Flush(), NUVRA_OK);
    }
    // Byte equality needs the freed entries back at 0 and the new last cluster marked with the
    // same end-of-chain value mtools wrote, in every copy.
    EXPECT_TRUE(FatArea(params) == original);
    EXPECT_EQ(FsckFindings(image_), "");
}

}  // namespace
}  // namespace nuvra::test
