// The cut images of the power-cut sweep: a card that mkfs.fat laid out and
// mtools filled is mounted on a simulated card, an operation of the library
// runs with the power cut after its k-th write, and the card as the cut left
// it is checked.  The checker finds what fsck.fat -n finds, of the same kinds
// and as many; after its repair fsck.fat -n finds nothing and every file
// closed before the operation reads byte-exact through mtools.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "check/check_support.h"
#include "dir/sweep_support.h"

namespace nuvra::test {
namespace {

// Runs each operation on each card shape, first whole to learn its writes, then once for every
// place the power can fail among them. Each cut starts from a fresh mount of the same base image,
// so no damage carries over to the next. The card is saved to a file once the cut is over, and
// fsck.fat and the checker both read that file before the repair changes it. The kept files serve
// twice, as contents of the base image and as the bytes expected after the repair.
struct KeptFile {
    const char* name;
    std::string bytes;
};

const std::vector<KeptFile>& KeptFiles() {
    static const std::vector<KeptFile> files = {
        {"KEEP.BIN", PatternBytes(3000, 1)},     {"Keep long name.txt", PatternBytes(700, 2)},
        {"VICTIM.BIN", PatternBytes(9000, 4)},   {"SIZE.BIN", PatternBytes(20000, 5)},
        {"Rename me.txt", PatternBytes(600, 6)},
    };
    return files;
}

// The file is closed even when the write failed, and the write's code then wins over the close's,
// so the first error is the one returned.
Result WriteNew(NUVRA_DEVICE d, const char* name, const std::string& bytes) {
    if (const Result r = Code(NUVRA_Create(d, name, nullptr)); !Ok(r)) return r;
    NUVRA_FILE f = NUVRA_Open(d, name, NUVRA_MODE_WRITE);
    if (f == nullptr) return NUVRA_GetError();
    std::uint32_t done = 0;
    const Result r = Code(NUVRA_Write(d, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done));
    const Result closed = Code(NUVRA_Close(d, f));
    return Ok(r) ? closed : r;
}

struct Operation {
    const char* name;
    std::function<Result(NUVRA_DEVICE)> run;
    const char* target = nullptr;  // the kept file it changes
};

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> all = {
        {"create_three_windows", [](NUVRA_DEVICE d) { return WriteNew(d, "NEW.BIN", PatternBytes(3 * 0x20000, 8)); }},
        {"delete", [](NUVRA_DEVICE d) { return Code(NUVRA_Delete(d, "VICTIM.BIN")); }, "VICTIM.BIN"},
        {"rename", [](NUVRA_DEVICE d) { return Code(NUVRA_Rename(d, "Rename me.txt", "RENAMED.TXT")); },
         "Rename me.txt"},
        {"create_growing_dir",
         [](NUVRA_DEVICE d) {
             if (const Result r = Code(NUVRA_ChangeDir(d, "FULL")); !Ok(r)) return r;
             // Held until the directory is back at the root, so that the way back cannot replace
             // the answer.
             const Result r = WriteNew(d, "GROWN.BIN", PatternBytes(3000, 12));
             (void)NUVRA_ChangeDir(d, "\\");
             return r;
         }},
        {"size_shrink",
         [](NUVRA_DEVICE d) {
             EntryInfo info{};
             info.size = 100;
             info.attributes = 0x20;
             return Code(NUVRA_SetAttribute(d, "SIZE.BIN", &info));
         },
         "SIZE.BIN"},
    };
    return all;
}

const SweepShape kShapes[] = {
    {"fat12", {4096, 12, 4, 64}},
    {"fat16_mkfs_defaults", {32000, 16, 0, 0}, true},
};

class CutCard : public SweepTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(CutCard, CheckerAndFsckAgreeOnEveryCutAndTheRepairLeavesItSound) {
    if (!HaveTool("fsck.fat")) GTEST_SKIP() << "needs fsck.fat: apt-get install dosfstools";
    const SweepShape& shape = kShapes[std::get<0>(GetParam())];
    const Operation& op = Operations()[static_cast<std::size_t>(std::get<1>(GetParam()))];
    const std::string base = scratch_.File("base.img");
    ASSERT_NO_FATAL_FAILURE(MakeSweepImage(base, shape));
    for (const KeptFile& f : KeptFiles()) McopyTo(base, f.bytes, std::string("::/") + f.name);
    ASSERT_NO_FATAL_FAILURE(MakeFullDirectory(base, "FULL", scratch_));

    // The reference run: how many writes the operation makes.
    ASSERT_NO_FATAL_FAILURE(MountFresh(base));
    // Counting starts after the mount and ends after CloseAll, so the list leaves out what
    // mounting writes and includes what closing writes.
    ResetCounters();
    ASSERT_EQ(op.run(device_), NUVRA_OK);
    CloseAll();
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> writes = Writes();
    ASSERT_FALSE(writes.empty());
    // After each write, and inside each write of several sectors (its first landed).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cuts;
    // k is the number of writes that land whole, so k 0 cuts before the first. Two writes of 1 and
    // 8 sectors give the cuts (0, 0), (1, 0) and (1, 1), the last with one of the 8 sectors on the
    // card.
    for (std::uint32_t k = 0; k < writes.size(); ++k) {
        cuts.emplace_back(k, 0);
        if (writes[k].second > 1) cuts.emplace_back(k, 1);
    }

    const std::string cut = scratch_.File("cut.img");
    for (const auto& [k, torn] : cuts) {
        // A fatal failure inside a helper returns from that helper only, so the loop has to look
        // for it.
        if (HasFatalFailure()) break;
        SCOPED_TRACE("power cut after write " + std::to_string(k) + " of " + std::to_string(writes.size()) + ", " +
                     std::to_string(torn) + " sectors of the next landed");
        ASSERT_NO_FATAL_FAILURE(MountFresh(base));
        // Armed after the mount, as the counters were reset in the reference run, so that k counts
        // the same writes.
        ASSERT_EQ(CVNT_ArmCut(card_->Name().c_str(), k, torn), CVN_OK);
        (void)op.run(device_);
        // Closing comes before the cut is cleared; with the power back, it could still write to
        // the card.
        CloseAll();
        ASSERT_EQ(CVNT_ClearCut(card_->Name().c_str()), CVN_OK);
        card_->SaveTo(cut);

        const FsckKinds fsck = FsckKindsOf(cut);
        ASSERT_FALSE(fsck.gaveUp) << fsck.output;
        // A line that fits no rule is counted under no kind, so the comparison below would miss
        // it.
        EXPECT_TRUE(fsck.unknown.empty()) << fsck.output;
        const CheckRun check = CheckCard(cut, 0);
        ASSERT_EQ(check.result, NUVRA_OK);
        // Kind 0 marks lines that belong to another finding and is never counted, so the kinds
        // start at 1.
        for (std::uint32_t kind = 1; kind < NUVRA_FINDING_KINDS; ++kind)
            EXPECT_EQ(check.summary.findings[kind], fsck.counts[kind]) << "kind " << kind << "\nfsck.fat:\n"
                                                                       << fsck.output << "ours:\n"
                                                                       << check.Text();
        // The kinds count lines, this counts clusters: "Reclaimed 12 unused clusters" is one
        // finding but 12 here.
        EXPECT_EQ(check.summary.lostClusters, fsck.reclaimed);

        const CheckRun repair = CheckCard(cut, NUVRA_CHECK_REPAIR);
        ASSERT_EQ(repair.result, NUVRA_OK);
        EXPECT_EQ(FsckFindings(cut), "");
        for (const KeptFile& f : KeptFiles()) {
            // The operation may have changed or removed its target; without one, all five files
            // are compared.
            if (op.target != nullptr && std::string(op.target) == f.name) continue;
            EXPECT_TRUE(Mtype(cut, std::string("::/") + f.name) == f.bytes) << f.name;
        }
    }
}

// Gives names such as fat12_delete. GoogleTest takes only letters, digits and underscores here,
// and no name twice.
std::string ParamName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    return std::string(kShapes[std::get<0>(info.param)].name) + "_" +
           Operations()[static_cast<std::size_t>(std::get<1>(info.param))].name;
}

// Both ranges come from the tables' sizes, so a new row is tested without a change here; two
// shapes and five operations make ten tests.
INSTANTIATE_TEST_SUITE_P(Operations, CutCard,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kShapes))),
                                            ::testing::Range(0, static_cast<int>(Operations().size()))),
                         ParamName);

}  // namespace
}  // namespace nuvra::test
