// Cards laid out by other systems: mkfs.fat with its own defaults (aligned
// data areas, 4 or 32 reserved sectors) and with chosen options, filled by
// mtools, read through the library, changed by a scripted mix, and then
// checked by fsck.fat and read back by mtools.  mformat's cards, whose boot
// code holds 0x80 where a partition table keeps its first boot indicator,
// mount as boot sectors at sector 0 whatever their size.  Partitioned cards
// of sizes the card standard does not know mount with NUVRA_OPT_ANY_CARD only.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::Code;

// One card layout: the image size, mkfs.fat's options (or mformat's), and a
// change of the boot sector afterwards where mkfs.fat cannot make the layout
// itself.
struct Layout {
    const char* name;
    std::uint32_t sectors;
    std::vector<std::string> mkfs;
    std::function<void(std::fstream&)> patch;
    int fatBits;             // what the card must read as
    std::uint32_t clusters;  // 0: whatever mkfs.fat chose
    bool mformat = false;    // laid out by mformat with these options instead
};

void PutBytes(std::fstream& image, std::uint64_t at, const std::string& bytes) {
    image.seekp(static_cast<std::streamoff>(at));
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const Layout kLayouts[] = {
    {"FAT12_mkfs_defaults", 16000, {"-F", "12"}, {}, 12, 0},
    {"FAT16_mkfs_defaults", 32000, {"-F", "16"}, {}, 16, 0},
    {"mkfs_chooses_everything", 32000, {}, {}, 16, 0},
    {"FAT12_16KB_clusters_32_reserved", 32000, {"-F", "12", "-s", "32"}, {}, 12, 0},
    {"FAT16_512B_clusters", 8192, {"-F", "16", "-s", "1"}, {}, 16, 0},
    {"FAT16_32KB_clusters", 270000, {"-F", "16", "-s", "64"}, {}, 16, 0},
    {"card_standard_one_reserved", 16384, {"-F", "12", "-R", "1", "-a"}, {}, 12, 0},
    {"two_reserved", 32000, {"-F", "16", "-R", "2", "-a"}, {}, 16, 0},
    {"FAT12_32_reserved_unaligned", 32000, {"-F", "12", "-R", "32", "-a", "-s", "16"}, {}, 12, 0},
    {"one_FAT_copy", 32000, {"-F", "16", "-f", "1"}, {}, 16, 0},
    {"FAT12_at_4084_clusters", 4110, {"-F", "12", "-s", "1", "-R", "1", "-a", "-r", "16"}, {}, 12, 4084},
    // mkfs.fat makes no FAT16 volume below 4087 clusters: two sectors come
    // off its total, and the FAT keeps its size.
    {"FAT16_at_4085_clusters",
     4122,
     {"-F", "16", "-s", "1", "-R", "2", "-a", "-r", "16"},
     [](std::fstream& image) { PutBytes(image, 19, std::string("\x18\x10", 2)); },
     16,
     4085},
    {"blank_type_string", 16000, {"-F", "12"}, [](std::fstream& image) { PutBytes(image, 54, "        "); }, 12, 0},
    // Sizes no table lists, so that only the boot sector at sector 0 can mount them.
    {"mformat_FAT12", 30000, {}, {}, 12, 0, true},
    {"mformat_FAT16", 100000, {}, {}, 16, 0, true},
    {"mformat_FAT16_2KB_clusters", 20480, {"-c", "4"}, {}, 16, 0, true},
};

class ForeignCard : public test::TreeTest, public ::testing::WithParamInterface<Layout> {
protected:
    // Lays the card out and fills it with mtools; the files as they must read.
    void MakeForeignCard(const Layout& layout) {
        image_ = scratch_.File("card.img");
        if (layout.mformat) {
            ASSERT_NO_FATAL_FAILURE(test::MakeZeroImage(image_, layout.sectors));
            std::vector<std::string> argv = {"mformat", "-i", image_};
            argv.insert(argv.end(), layout.mkfs.begin(), layout.mkfs.end());
            argv.emplace_back("::");
            const test::CommandResult made = test::RunTool(argv);
            ASSERT_EQ(made.exitCode, 0) << made.err;
            std::ifstream image(image_, std::ios::binary);
            image.seekg(446);
            ASSERT_EQ(image.get(), 0x80) << "mformat leaves 0x80 at byte 446";
        } else {
            ASSERT_NO_FATAL_FAILURE(test::MakeMkfsImage(image_, layout.sectors, layout.mkfs));
        }
        if (layout.patch) {
            std::fstream image(image_, std::ios::in | std::ios::out | std::ios::binary);
            layout.patch(image);
        }
        const std::map<std::string, std::string> files = {
            {"/README.TXT", "read me\n"},
            {"/Long file name.txt", test::PatternBytes(3 * 4096 + 5, 1)},
            {"/EMPTY.DAT", ""},
            {"/BIG.BIN", test::PatternBytes(200000, 2)},
            {"/DIR1/Inner file.bin", test::PatternBytes(4095, 3)},
            {"/DIR1/SUB/DEEP.TXT", test::PatternBytes(16385, 4)},
            {"/DIR1/SUB/Grüße.txt", "grüße"},
        };
        test::Mmd(image_, "::/DIR1");
        test::Mmd(image_, "::/DIR1/SUB");
        for (const auto& [path, bytes] : files) {
            test::McopyTo(image_, bytes, "::" + path);
            expected_[path] = bytes;
        }
        card_ = std::make_unique<test::SimCard>(test::SimCard::FromImage(image_));
        device_ = OpenHandle();
    }

    // Every path below the current directory of the device, long names where
    // there are any, directories ending in '/'; files read whole on the way.
    void Walk(const std::string& prefix, std::vector<std::string>& paths, std::map<std::string, std::string>& bytes) {
        for (const DirListing& record : test::ListAll(device_)) {
            const std::string longName = test::LongNameOf(record);
            const std::string name = longName.empty() ? test::ShortNameOf(record) : longName;
            if ((Attr(name).attributes & 0x08) != 0) continue;  // the volume label
            if (record.kind == 1) {
                paths.push_back(prefix + name + "/");
                ASSERT_EQ(Code(NUVRA_ChangeDir(device_, name.c_str())), NUVRA_OK) << name;
                Walk(prefix + name + "/", paths, bytes);
                ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
            } else {
                paths.push_back(prefix + name);
                bytes[prefix + name] = ReadFile(name);
            }
        }
    }

    // The card as the library reads it equals what mtools says of it.
    void ExpectLibraryReadsWhatMtoolsWrote() {
        std::vector<std::string> paths;
        std::map<std::string, std::string> bytes;
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
        ASSERT_NO_FATAL_FAILURE(Walk("/", paths, bytes));
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, mtoolsPaths_);
        EXPECT_EQ(bytes, expected_);
        EXPECT_EQ(FreeBytes(), mtoolsFree_);
    }

    // Reads the card's tree and free space with mtools (the card unmounted).
    void AskMtools() {
        mtoolsPaths_ = test::MdirAll(image_);
        mtoolsFree_ = test::MtoolsFreeBytes(image_);
    }

    std::map<std::string, std::string> expected_;
    std::vector<std::string> mtoolsPaths_;
    std::uint64_t mtoolsFree_ = 0;
};

TEST_P(ForeignCard, ReadsChangesAndStaysCleanForFsckAndMtools) {
    const Layout& layout = GetParam();
    NUVRA_REQUIRE_TOOL(layout.mformat ? "mformat" : "mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    ASSERT_NO_FATAL_FAILURE(MakeForeignCard(layout));
    EXPECT_EQ(Params().isFat12, layout.fatBits == 12 ? 1u : 0u);
    if (layout.clusters != 0) {
        EXPECT_EQ(Params().fatEntryCount - 2, layout.clusters);
    }
    CloseAll();
    AskMtools();
    Remount();
    ASSERT_NO_FATAL_FAILURE(ExpectLibraryReadsWhatMtoolsWrote());

    // A scripted mix of changes beside and inside mtools' tree.
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
    const std::string ours = test::PatternBytes(3 * 16384 + 77, 5);
    WriteFile("NEWFILE.TXT", ours, "A new file from us.txt");
    expected_["/A new file from us.txt"] = ours;
    ASSERT_EQ(Code(NUVRA_Create(device_, "ZERO.TXT", nullptr)), NUVRA_OK);  // owns no cluster
    expected_["/ZERO.TXT"] = "";
    ASSERT_EQ(Code(NUVRA_Delete(device_, "readme.txt")), NUVRA_OK);
    expected_.erase("/README.TXT");
    ASSERT_EQ(Code(NUVRA_Rename(device_, "big.bin", "HUGE.BIN")), NUVRA_OK);
    expected_["/HUGE.BIN"] = expected_["/BIG.BIN"];
    expected_.erase("/BIG.BIN");
    Overwrite("long FILE name.txt", "OVERWRITTEN");
    expected_["/Long file name.txt"].replace(0, 11, "OVERWRITTEN");
    Overwrite("EMPTY.DAT", test::PatternBytes(5000, 6));  // mtools' empty file has no cluster
    expected_["/EMPTY.DAT"] = test::PatternBytes(5000, 6);
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "OURS")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "OURS")), NUVRA_OK);
    WriteFile("INNER.BIN", test::PatternBytes(10000, 7));
    expected_["/OURS/INNER.BIN"] = test::PatternBytes(10000, 7);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "dir1")), NUVRA_OK);
    ASSERT_EQ(SetAttr("inner FILE.bin", Info(100, 0, 0, 0x20)), NUVRA_OK);
    expected_["/DIR1/Inner file.bin"].resize(100);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "deep.txt")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "grüße.TXT")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_DeleteDir(device_, "SUB")), NUVRA_OK);
    expected_.erase("/DIR1/SUB/DEEP.TXT");
    expected_.erase("/DIR1/SUB/Grüße.txt");
    SaveImage();

    EXPECT_EQ(test::FsckFindings(image_), "");
    AskMtools();
    EXPECT_EQ(mtoolsPaths_,
              (std::vector<std::string>{"/A new file from us.txt", "/DIR1/", "/DIR1/Inner file.bin", "/EMPTY.DAT",
                                        "/HUGE.BIN", "/Long file name.txt", "/OURS/", "/OURS/INNER.BIN", "/ZERO.TXT"}));
    for (const auto& [path, bytes] : expected_) EXPECT_EQ(test::Mtype(image_, "::" + path), bytes) << path;
    Remount(true);
    ASSERT_NO_FATAL_FAILURE(ExpectLibraryReadsWhatMtoolsWrote());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ForeignCard, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& instance) {
                             return std::string(instance.param.name);
                         });

// A card partitioned the way fdisk leaves SD and CF cards, of a size that is
// no card-standard total.
struct Partitioning {
    const char* name;
    const char* sfdiskLine;
    const char* fatBits;
    bool mountsWithOption;
};

const Partitioning kPartitionings[] = {
    {"FAT16_type_06_not_active", "start=2048, type=6", "16", true},
    {"FAT16_LBA_type_0E_not_active", "start=2048, type=e", "16", true},
    {"FAT12_type_01_not_active", "start=2048, type=1", "12", true},
    {"FAT16_type_04_active", "start=2048, type=4, bootable", "16", true},
    {"Linux_type_83_not_active", "start=2048, type=83", "16", false},
};

class PartitionedCard : public test::TreeTest, public ::testing::WithParamInterface<Partitioning> {};

TEST_P(PartitionedCard, MountsWithTheAnyCardOptionOnly) {
    NUVRA_REQUIRE_TOOL("sfdisk");
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    const Partitioning& p = GetParam();
    constexpr std::uint32_t kSectors = 50000;
    constexpr std::uint64_t kOffset = 2048ull * 512;
    image_ = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(test::MakeZeroImage(image_, kSectors));
    const test::CommandResult partitioned = test::RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image_},
                                                          std::string("label: dos\n") + p.sfdiskLine + "\n");
    ASSERT_EQ(partitioned.exitCode, 0) << partitioned.err;
    const test::CommandResult made = test::RunTool({"mkfs.fat", "--invariant", "-i", "12345678", "--offset", "2048",
                                                    "-F", p.fatBits, image_, std::to_string((kSectors - 2048) / 2)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string theirs = test::PatternBytes(70000, 8);
    test::McopyTo(image_, theirs, "::/Their file.bin", kOffset);
    card_ = std::make_unique<test::SimCard>(test::SimCard::FromImage(image_));

    NUVRA_SetOption(0, NUVRA_OPT_ANY_CARD);
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card_->DeviceName().c_str()), NUVRA_E_BAD_FORMAT);

    NUVRA_SetOption(NUVRA_OPT_ANY_CARD | NUVRA_OPT_LONG_NAMES, 0);
    NUVRA_DEVICE handle = NUVRA_OpenDev(card_->DeviceName().c_str());
    if (!p.mountsWithOption) {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
        return;
    }
    ASSERT_NE(handle, nullptr) << std::hex << NUVRA_GetError();
    handles_.push_back(handle);
    device_ = handle;
    EXPECT_EQ(Params().bootSectorLba, 2048u);
    EXPECT_EQ(ReadFile("their FILE.bin"), theirs);
    const std::string ours = test::PatternBytes(40000, 9);
    WriteFile("OURS.BIN", ours, "Our file.bin");
    SaveImage();

    EXPECT_EQ(test::FsckFindings(image_, kOffset), "");
    EXPECT_EQ(test::MdirAll(image_, kOffset), (std::vector<std::string>{"/Our file.bin", "/Their file.bin"}));
    EXPECT_EQ(test::Mtype(image_, "::/Our file.bin", kOffset), ours);
}

INSTANTIATE_TEST_SUITE_P(Tables, PartitionedCard, ::testing::ValuesIn(kPartitionings),
                         [](const ::testing::TestParamInfo<Partitioning>& instance) {
                             return std::string(instance.param.name);
                         });

}  // namespace
}  // namespace nuvra
