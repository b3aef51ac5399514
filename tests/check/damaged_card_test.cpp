// The checker against fsck.fat on a table of damaged cards: cards that
// mkfs.fat laid out with its own defaults (FAT16 and FAT12) and mtools
// filled, each damaged one way.  The check finds what fsck.fat -n finds, of
// the same kinds and as many, and changes nothing; after the repair fsck.fat
// -n finds nothing, every file reads as fsck.fat -a's own repair leaves it
// (its FSCKnnnn.REC files are our FOUND.000/FILEnnnn.CHK files), and every
// file the repair touched holds the start of what it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/check_support.h"
#include "support/base_cards.h"
#include "support/card_image.h"

namespace nuvra::test {
namespace {

struct Base {
    std::string label;
    std::string path;
    std::string bytes;
    Geometry geometry;
    Tree tree;
    std::map<std::string, std::string> files;
};

// mkfs.fat with its own defaults, filled by mtools: nested directories, long
// names, a subdirectory of two clusters, fragmented files.
const std::vector<Base>& Bases() {
    static ScratchDir scratch;
    static const std::vector<Base> bases = [] {
        std::vector<Base> made;
        const struct {
            const char* label;
            std::uint32_t sectors;
        } shapes[] = {{"fat16_defaults", 32000}, {"fat12_defaults", 8000}};
        for (const auto& shape : shapes) {
            Base b;
            b.label = shape.label;
            b.path = scratch.File(b.label + ".img");
            MakeMkfsImage(b.path, shape.sectors, {});
            const std::optional<Geometry> g = ReadGeometry(CardImage(ReadBytes(b.path)));
            if (!g) {
                ADD_FAILURE() << b.label << ": no volume";
                continue;
            }
            FillWithMtools(b.path, g->ClusterBytes(), scratch);
            b.bytes = ReadBytes(b.path);
            b.geometry = *g;
            b.tree = ScanTree(CardImage(b.bytes), b.geometry);
            b.files = FilesOf(b.path);
            made.push_back(std::move(b));
        }
        return made;
    }();
    return bases;
}

const EntryRef& At(const Base& b, const std::string& path) {
    const EntryRef* e = b.tree.Find(path);
    if (e == nullptr) {
        ADD_FAILURE() << "no " << path << " on " << b.label;
        return b.tree.entries.front();
    }
    return *e;
}

// The first entry of the root that has a long name in front of it.
const EntryRef& LongNamed(const Base& b, const CardImage& image) {
    for (const EntryRef& e : b.tree.entries)
        if (e.lineage.size() == 1 && e.offset >= 32 && image.Byte(e.offset - 32 + 11) == 0x0F) return e;
    ADD_FAILURE() << "no long name on " << b.label;
    return b.tree.entries.front();
}

// The n-th free cluster from the end of the volume.
std::uint32_t FreeFromEnd(const Base& b, const CardImage& image, std::uint32_t n) {
    for (std::uint32_t c = b.geometry.entryCount; c-- > 2;)
        if (image.Fat(b.geometry, c) == 0 && n-- == 0) return c;
    ADD_FAILURE() << "no free cluster";
    return 2;
}

struct Damage {
    const char* name;
    std::function<void(const Base&, CardImage&)> apply;
    // fsck.fat 4.2 stops with an internal error on a chain that runs into
    // a cluster marked bad: only our own repair is checked there.
    bool fsckReads = true;
    bool crossLinks = false;
};

const std::vector<Damage>& Damages() {
    static const std::vector<Damage> all = {
        {"fat_copies_differ",
         [](const Base& b, CardImage& i) { i.SetFat(b.geometry, FreeFromEnd(b, i, 0), b.geometry.EndMark(), 1); }},
        {"loop",
         [](const Base& b, CardImage& i) {
             const auto& chain = At(b, "BIG.BIN").chain;
             i.SetFat(b.geometry, chain.back(), chain[1]);
         }},
        // The later file runs into the last cluster of an earlier one.
        {"cross_link",
         [](const Base& b, CardImage& i) {
             const auto& big = At(b, "BIG.BIN").chain;
             i.SetFat(b.geometry, big[big.size() - 2], At(b, "FRAG3.BIN").chain.back());
         },
         true, true},
        {"size_past_chain",
         [](const Base& b, CardImage& i) {
             i.SetLe32(At(b, "README.TXT").offset + 28, 3 * b.geometry.ClusterBytes() + 5);
         }},
        {"chain_past_size", [](const Base& b, CardImage& i) { i.SetLe32(At(b, "BIG.BIN").offset + 28, 100); }},
        {"into_free_cluster", [](const Base& b, CardImage& i) { i.SetFat(b.geometry, At(b, "BIG.BIN").chain[4], 0); }},
        {"past_the_volume",
         [](const Base& b, CardImage& i) {
             i.SetFat(b.geometry, At(b, "DIR1/SUB2/DEEP.DAT").chain[1], b.geometry.entryCount + 5);
         }},
        {"into_bad_cluster",
         [](const Base& b, CardImage& i) { i.SetFat(b.geometry, At(b, "BIG.BIN").chain[3], b.geometry.BadMark()); },
         false},
        // A chain of two, a single cluster, and a cycle of two.
        {"lost_chains",
         [](const Base& b, CardImage& i) {
             const Geometry& g = b.geometry;
             std::uint32_t c[5];
             for (std::uint32_t k = 0; k < 5; ++k) c[k] = FreeFromEnd(b, i, 2 * k + 1);
             i.SetFat(g, c[0], c[1]);
             i.SetFat(g, c[1], g.EndMark());
             i.SetFat(g, c[2], g.EndMark());
             i.SetFat(g, c[3], c[4]);
             i.SetFat(g, c[4], c[3]);
         }},
        {"bad_dot",
         [](const Base& b, CardImage& i) {
             i.SetLe16(b.geometry.ClusterOffset(At(b, "DIR1").cluster) + 26, At(b, "README.TXT").cluster);
         }},
        {"bad_dotdot",
         [](const Base& b, CardImage& i) {
             i.SetLe16(b.geometry.ClusterOffset(At(b, "DIR1/SUB2").cluster) + 32 + 26, 0);
         }},
        {"orphaned_long_name", [](const Base& b, CardImage& i) { i.SetByte(LongNamed(b, i).offset, 0xE5); }},
        {"duplicate_name",
         [](const Base& b, CardImage& i) {
             for (unsigned k = 0; k < 11; ++k)
                 i.SetByte(At(b, "FRAG1.BIN").offset + k, i.Byte(At(b, "README.TXT").offset + k));
         }},
        {"bad_name", [](const Base& b, CardImage& i) { i.SetByte(At(b, "DIR1/SUB2/DEEP.DAT").offset + 2, '*'); }},
        {"directory_size", [](const Base& b, CardImage& i) { i.SetLe32(At(b, "DIR1").offset + 28, 512); }},
        {"dirty_bit",
         [](const Base& b, CardImage& i) { i.SetByte(std::uint64_t{b.geometry.bootLba} * 512 + 37, 0x01); }},
        // FAT16 keeps a clean bit in entry 1 too (FAT12 has none: no finding there).
        {"fat_entry_one_dirty",
         [](const Base& b, CardImage& i) {
             if (!b.geometry.fat12) i.SetFat(b.geometry, 1, 0x7FFF);
         }},
        // Several at once: what one mend changes, the next finding sees.
        {"several",
         [](const Base& b, CardImage& i) {
             const auto& big = At(b, "BIG.BIN").chain;
             i.SetFat(b.geometry, big[big.size() - 2], At(b, "FRAG3.BIN").chain.back());
             i.SetByte(LongNamed(b, i).offset, 0xE5);
             i.SetLe32(At(b, "README.TXT").offset + 28, 7 * b.geometry.ClusterBytes());
             i.SetByte(std::uint64_t{b.geometry.bootLba} * 512 + 37, 0x01);
             const std::uint32_t lost = FreeFromEnd(b, i, 3);
             i.SetFat(b.geometry, lost, b.geometry.EndMark());
         },
         true, true},
    };
    return all;
}

// fsck.fat -a's FSCKnnnn.REC are our FOUND.000/FILEnnnn.CHK: both sides
// with those files' contents apart, sorted.
struct Salvage {
    std::map<std::string, std::string> files;
    std::vector<std::string> saved;
};

Salvage SplitSaved(const std::map<std::string, std::string>& files, bool ours) {
    static const std::regex rec(R"(/FSCK\d{4}\.REC)");
    static const std::regex chk(R"(/FOUND\.\d{3}/(FILE\d{4}\.CHK)?)");
    Salvage s;
    for (const auto& [path, bytes] : files) {
        if (std::regex_match(path, ours ? chk : rec)) {
            if (bytes != "<DIR>") s.saved.push_back(bytes);
        } else {
            s.files[path] = bytes;
        }
    }
    std::sort(s.saved.begin(), s.saved.end());
    return s;
}

// "N files, U/T clusters" of fsck.fat's last line.
std::string SummaryOf(const std::string& fsckOutput) {
    static const std::regex summary(R"(.*: (\d+ files, \d+/\d+ clusters))");
    std::istringstream lines(fsckOutput);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, summary)) return m[1];
    return "(no summary)";
}

class DamagedCard : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    void SetUp() override {
        if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
    }
    ScratchDir scratch_;
};

TEST_P(DamagedCard, FindsWhatFsckFindsAndRepairsWhatFsckRepairs) {
    ASSERT_GT(Bases().size(), static_cast<std::size_t>(std::get<0>(GetParam())));
    const Base& base = Bases()[static_cast<std::size_t>(std::get<0>(GetParam()))];
    const Damage& damage = Damages()[static_cast<std::size_t>(std::get<1>(GetParam()))];
    CardImage image(base.bytes);
    damage.apply(base, image);
    ASSERT_FALSE(HasFailure());
    const std::string damaged = scratch_.File("damaged.img");
    WriteBytes(damaged, image.Bytes());

    // The check alone, and the repair's dry run: findings, and no byte changed.
    const CheckRun check = CheckCard(damaged, 0);
    ASSERT_EQ(check.result, NUVRA_OK) << std::hex << check.result;
    const CheckRun dry = CheckCard(damaged, NUVRA_CHECK_REPAIR | NUVRA_CHECK_DRY_RUN);
    ASSERT_EQ(dry.result, NUVRA_OK);
    EXPECT_TRUE(ReadBytes(damaged) == image.Bytes()) << "the check wrote to the card";
    EXPECT_EQ(dry.Text(), check.Text());
    EXPECT_EQ(dry.summary.mended, 0u);
    EXPECT_EQ(dry.summary.sectorsWritten, 0u);

    if (damage.fsckReads) {
        const FsckKinds fsck = FsckKindsOf(damaged);
        ASSERT_FALSE(fsck.gaveUp) << fsck.output;
        EXPECT_TRUE(fsck.unknown.empty()) << "fsck.fat said what the test cannot sort:\n" << fsck.output;
        for (std::uint32_t kind = 1; kind < NUVRA_FINDING_KINDS; ++kind)
            EXPECT_EQ(check.summary.findings[kind], fsck.counts[kind]) << "kind " << kind << "\nfsck.fat:\n"
                                                                       << fsck.output << "ours:\n"
                                                                       << check.Text();
        EXPECT_EQ(check.summary.lostClusters, fsck.reclaimed);
        EXPECT_EQ(check.summary.findings[0] != 0, fsck.exitCode != 0) << fsck.output;
    }

    const std::string repaired = scratch_.File("repaired.img");
    WriteBytes(repaired, image.Bytes());
    const CheckRun repair = CheckCard(repaired, NUVRA_CHECK_REPAIR);
    ASSERT_EQ(repair.result, NUVRA_OK) << std::hex << repair.result;
    EXPECT_EQ(repair.Text(), check.Text());
    EXPECT_EQ(repair.summary.mended, repair.summary.findings[0]) << repair.Text();
    EXPECT_EQ(repair.summary.sectorsWritten == 0, repair.summary.findings[0] == 0);
    EXPECT_EQ(FsckFindings(repaired), "");
    const CheckRun again = CheckCard(repaired, NUVRA_CHECK_REPAIR);
    EXPECT_EQ(again.summary.findings[0], 0u) << again.Text();
    EXPECT_EQ(again.summary.sectorsWritten, 0u);
    const std::string ourSummary = std::to_string(again.summary.files) + " files, " +
                                   std::to_string(again.summary.clustersUsed) + "/" +
                                   std::to_string(again.summary.clustersTotal) + " clusters";
    EXPECT_EQ(ourSummary, SummaryOf(RunTool({"fsck.fat", "-n", repaired}).out));

    // A repair cuts chains and trims sizes: every file it kept reads as it
    // did over the length it kept, or over all it held when its size grew to
    // its chain.  Only a cross-link gives its first owner clusters that were
    // another file's.
    const std::map<std::string, std::string> ours = FilesOf(repaired);
    for (const auto& [path, bytes] : ours) {
        const auto was = base.files.find(path);
        if (was == base.files.end() || damage.crossLinks) continue;
        const std::size_t n = std::min(bytes.size(), was->second.size());
        EXPECT_EQ(was->second.compare(0, n, bytes, 0, n), 0) << path << " holds bytes it did not hold";
    }
    if (damage.fsckReads) {
        const std::string theirs = scratch_.File("fsck-a.img");
        WriteBytes(theirs, image.Bytes());
        const CommandResult a = RunTool({"fsck.fat", "-a", theirs});
        ASSERT_LE(a.exitCode, 1) << a.out << a.err;
        const Salvage fromFsck = SplitSaved(FilesOf(theirs), false);
        const Salvage fromUs = SplitSaved(ours, true);
        EXPECT_TRUE(fromUs.files == fromFsck.files) << "the files differ from fsck.fat -a's";
        for (const auto& [path, bytes] : fromFsck.files) {
            const auto it = fromUs.files.find(path);
            EXPECT_TRUE(it != fromUs.files.end() && it->second == bytes) << path;
        }
        EXPECT_TRUE(fromUs.saved == fromFsck.saved) << "the saved chains differ from fsck.fat -a's";
    }
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    static const char* const labels[] = {"fat16_defaults", "fat12_defaults"};
    return std::string(labels[std::get<0>(info.param)]) + "_" +
           Damages()[static_cast<std::size_t>(std::get<1>(info.param))].name;
}

INSTANTIATE_TEST_SUITE_P(Cards, DamagedCard,
                         ::testing::Combine(::testing::Range(0, 2),
                                            ::testing::Range(0, static_cast<int>(Damages().size()))),
                         ParamName);

}  // namespace
}  // namespace nuvra::test
