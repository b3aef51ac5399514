// The power-cut sweep of the logical format (the templates', and the layout
// nuvra_format fits to a card of no table size): a card that holds a file system
// (our own format of either set, mkfs.fat's, mformat's) with files on it is
// formatted once to count the writes, then again from the same bytes with
// the power cut after write k, for every k, and with write k + 1 torn (none,
// one, half or all but one of its sectors landed).  Each cut card, powered up,
// must mount as the old file system with every file and byte mtools put there
// (and pass fsck.fat), or be refused as unformatted; the format that runs to
// its end leaves the new, empty file system.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/template_rows.h"
#include "nuvra_fs.h"
#include "support/api_fixture.h"
#include "support/result_checks.h"

namespace nuvra::test {
namespace {

// What a card holds: every directory (ending in '/') and every file with its bytes.
struct Tree {
    std::set<std::string> directories;
    std::map<std::string, std::string> files;
};

const Tree& OldTree() {
    static const Tree tree = {
        {"/DCIM/", "/DCIM/100NUVRA/"},
        {
            {"/README.TXT", "read me\r\n"},
            {"/Long photo name.jpg", PatternBytes(70000, 1)},
            {"/DCIM/100NUVRA/IMG0001.JPG", PatternBytes(40000, 2)},
            {"/DCIM/100NUVRA/A long name in a subdirectory.bin", PatternBytes(5000, 3)},
        },
    };
    return tree;
}

std::string ReadWhole(NUVRA_DEVICE h, const std::string& name, Result& r) {
    NUVRA_FILE f = NUVRA_Open(h, name.c_str(), NUVRA_MODE_READ);
    if (f == nullptr) {
        r = NUVRA_GetError();
        return {};
    }
    std::string bytes(256 * 1024, '\0');
    std::uint32_t done = 0;
    r = Code(NUVRA_Read(h, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done));
    bytes.resize(done);
    const Result closed = Code(NUVRA_Close(h, f));
    if (Ok(r)) r = closed;
    return bytes;
}

// The tree below the handle's current directory, read through the library.
void Walk(NUVRA_DEVICE h, const std::string& prefix, Tree& tree) {
    for (const DirListing& record : ListAll(h)) {
        const std::string longName = LongNameOf(record);
        const std::string name = longName.empty() ? ShortNameOf(record) : longName;
        EntryInfo info{};
        ASSERT_EQ(Code(NUVRA_GetAttribute(h, name.c_str(), &info)), NUVRA_OK) << prefix << name;
        if ((info.attributes & 0x08) != 0) continue;  // a label
        if (record.kind == 1) {
            tree.directories.insert(prefix + name + "/");
            ASSERT_EQ(Code(NUVRA_ChangeDir(h, name.c_str())), NUVRA_OK) << prefix << name;
            Walk(h, prefix + name + "/", tree);
            ASSERT_EQ(Code(NUVRA_ChangeDir(h, "..")), NUVRA_OK);
        } else {
            Result r = NUVRA_OK;
            tree.files[prefix + name] = ReadWhole(h, name, r);
            EXPECT_EQ(r, NUVRA_OK) << prefix << name;
        }
    }
}

// The tree read equals the tree wanted, every byte of every file.
void ExpectTree(const Tree& got, const Tree& want) {
    EXPECT_EQ(got.directories, want.directories);
    std::vector<std::string> gotNames;
    std::vector<std::string> wantNames;
    for (const auto& [path, bytes] : got.files) gotNames.push_back(path);
    for (const auto& [path, bytes] : want.files) wantNames.push_back(path);
    EXPECT_EQ(gotNames, wantNames);
    for (const auto& [path, bytes] : want.files) {
        const auto found = got.files.find(path);
        if (found != got.files.end()) {
            EXPECT_TRUE(found->second == bytes) << path;
        }
    }
}

// How the old file system is laid out.
enum class Maker { kOwnSetA, kOwnSetB, kMkfsDefaults, kMformat };

// Which format runs: NUVRA_Format of the templates, or nuvra_format, which
// fits a layout to a card of no table size.
enum class Format { kTemplates, kFitted };

struct FormatCase {
    const char* name;
    std::uint32_t sectors;
    Maker old;
    std::uint32_t newSet;
    Format format = Format::kTemplates;
};

const FormatCase kCases[] = {
    // Our format over our own: the same layout, and each set over the other.
    {"set_A_over_set_A", 32000, Maker::kOwnSetA, 0},
    {"set_B_over_set_A", 32000, Maker::kOwnSetA, 1},
    {"set_A_over_set_B", 32000, Maker::kOwnSetB, 0},
    {"set_A_over_mkfs_defaults", 32000, Maker::kMkfsDefaults, 0},
    {"set_B_over_mkfs_FAT16", 64000, Maker::kMkfsDefaults, 1},
    // No table size: the boot sector at sector 0, old and new.
    {"set_B_over_mkfs_no_table_size", 40000, Maker::kMkfsDefaults, 1},
    {"set_B_over_mformat_no_table_size", 30000, Maker::kMformat, 1},
    // A layout fitted to the card, FAT16 and FAT12.
    {"fitted_over_mkfs_no_table_size", 40000, Maker::kMkfsDefaults, 0, Format::kFitted},
    {"fitted_FAT12_over_mformat", 6000, Maker::kMformat, 0, Format::kFitted},
};

// Runs the case's format on the card; true when it answered success.
bool RunFormat(const FormatCase& c, const std::string& device) {
    if (c.format == Format::kFitted)
        return nuvra_format(device.c_str(), c.newSet != 0 ? NUVRA_FORMAT_SET_B : 0) == NUVRA_OK;
    return NUVRA_Format(device.c_str(), c.newSet) == 1;
}

// A cut point: `landed` writes land whole, `torn` sectors of the next.
struct Cut {
    std::uint32_t landed;
    std::uint32_t torn;
};

class FormatPowerCut : public ApiTest, public ::testing::WithParamInterface<FormatCase> {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (!HaveTool("mkfs.fat") || !HaveTool("mformat") || !HaveTool("fsck.fat"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
    }

    // The old card as an image, filled by mtools; the byte offset of its volume.
    std::uint64_t MakeOldCard(const FormatCase& c, const std::string& image) {
        std::uint64_t offset = 0;
        switch (c.old) {
            case Maker::kOwnSetA:
            case Maker::kOwnSetB: {
                SimCard blank(c.sectors);
                const std::uint32_t set = c.old == Maker::kOwnSetA ? 0 : 1;
                EXPECT_EQ(NUVRA_Format(blank.DeviceName().c_str(), set), 1) << std::hex << NUVRA_GetError();
                blank.SaveTo(image);
                std::uint32_t row = 0;
                while (kTableTotals[row] != c.sectors) ++row;
                offset = std::uint64_t{RowsOf(set)[row].hidden} * 512;
                break;
            }
            case Maker::kMkfsDefaults: MakeMkfsImage(image, c.sectors, {}); break;
            case Maker::kMformat: {
                MakeZeroImage(image, c.sectors);
                const CommandResult made = RunTool({"mformat", "-i", image, "::"});
                EXPECT_EQ(made.exitCode, 0) << made.err;
                break;
            }
        }
        for (const std::string& dir : OldTree().directories) Mmd(image, "::" + dir.substr(0, dir.size() - 1), offset);
        for (const auto& [path, bytes] : OldTree().files) McopyTo(image, bytes, "::" + path, offset);
        EXPECT_EQ(FsckFindings(image, offset), "");
        return offset;
    }

    // Mounts the card: the tree it holds, or nothing when it is refused (the
    // refusal must be that of an unformatted card).
    bool MountedTree(const SimCard& card, Tree& tree) {
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        if (h == nullptr) {
            EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
            return false;
        }
        Walk(h, "/", tree);
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
        return true;
    }
};

TEST_P(FormatPowerCut, EveryCutLeavesTheOldFileSystemOrAnUnformattedCard) {
    const FormatCase& c = GetParam();
    ScratchDir dir;
    const std::string old = dir.File("old.img");
    const std::uint64_t oldOffset = MakeOldCard(c, old);
    ASSERT_FALSE(HasFailure());
    SimCard card = SimCard::FromImage(old);
    {
        Tree tree;
        ASSERT_TRUE(MountedTree(card, tree));
        SCOPED_TRACE("the library reads the old card as mtools wrote it");
        ASSERT_NO_FATAL_FAILURE(ExpectTree(tree, OldTree()));
        ASSERT_FALSE(HasFailure());
    }

    // The reference run: the writes the format makes, and their sizes.
    card.ResetCounters();
    ASSERT_TRUE(RunFormat(c, card.DeviceName())) << std::hex << NUVRA_GetError();
    std::vector<std::uint32_t> counts;
    for (const CvntRequest& r : card.Requests())
        if (r.kind == CVNT_FAULT_WRITE) counts.push_back(r.count);
    ASSERT_FALSE(counts.empty());
    {
        Tree tree;
        ASSERT_TRUE(MountedTree(card, tree));
        SCOPED_TRACE("the format that ends leaves an empty card");
        ExpectTree(tree, Tree{});
    }

    std::vector<Cut> cuts;
    for (std::uint32_t k = 0; k < counts.size(); ++k) {
        std::set<std::uint32_t> torn = {0};
        if (counts[k] > 1) torn.insert({1, counts[k] / 2, counts[k] - 1});
        for (const std::uint32_t t : torn) cuts.push_back({k, t});
    }
    const std::string cutImage = dir.File("cut.img");
    int mountedOld = 0;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE("cut after write " + std::to_string(cut.landed) + " of " + std::to_string(counts.size()) + ", " +
                     std::to_string(cut.torn) + " sectors of the next landed");
        card.LoadFrom(old);
        ASSERT_EQ(CVNT_ArmCut(card.Name().c_str(), cut.landed, cut.torn), CVN_OK);
        (void)RunFormat(c, card.DeviceName());
        EXPECT_EQ(CVNT_CutReached(card.Name().c_str()), 1) << "the run wrote less than the reference";
        ASSERT_EQ(CVNT_ClearCut(card.Name().c_str()), CVN_OK);

        Tree tree;
        if (!MountedTree(card, tree)) continue;
        {
            SCOPED_TRACE("a card that mounts is the old file system, whole");
            ExpectTree(tree, OldTree());
        }
        card.SaveTo(cutImage);
        EXPECT_EQ(FsckFindings(cutImage, oldOffset), "");
        ++mountedOld;
    }
    // Only a cut before anything landed keeps the old file system.
    EXPECT_EQ(mountedOld, 1);
}

INSTANTIATE_TEST_SUITE_P(OldCards, FormatPowerCut, ::testing::ValuesIn(kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace nuvra::test
