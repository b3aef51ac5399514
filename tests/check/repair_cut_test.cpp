// A power cut during the repair itself: a card damaged in several ways at
// once is repaired on a simulated card with the power cut after its k-th
// write, for every k, and with a write of several sectors torn.  The cut card
// holds nothing fsck.fat finds worse than the damage was (nothing but lost
// clusters, copies of the FAT that differ and chains longer than their files
// beyond it), and a repair of the cut card leaves every file as an uncut
// repair does.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/check_support.h"
#include "support/api_fixture.h"
#include "support/card_image.h"

namespace nuvra::test {
namespace {

// The files other than the saved lost chains, which a cut may leave to be
// saved again under other names.
std::map<std::string, std::string> KeptFiles(const std::string& image) {
    std::map<std::string, std::string> kept;
    static const std::regex saved(R"(/FOUND\.\d{3}/.*)");
    for (const auto& [path, bytes] : FilesOf(image))
        if (!std::regex_match(path, saved)) kept[path] = bytes;
    return kept;
}

// A card of mkfs.fat's defaults with files of several clusters, damaged: a
// cross-link, chains longer than their files (one that frees clusters in a
// FAT sector before that of its cut, one of size 0, whose entry must stop
// naming its chain before the chain is freed), an orphaned long
// name (whose file becomes a lost chain), a link past the volume, FAT copies
// that differ, and the dirty bit.
std::string DamagedCard(const std::string& path, std::uint32_t sectors) {
    MakeMkfsImage(path, sectors, {});
    // HOLE leaves free clusters at the start of the FAT, past a whole FAT
    // sector of FILLER.
    McopyTo(path, PatternBytes(6000, 7), "::/HOLE.BIN");
    McopyTo(path, PatternBytes(800 * 1024, 8), "::/FILLER.BIN");
    McopyTo(path, PatternBytes(9000, 1), "::/FRAG.BIN");
    McopyTo(path, PatternBytes(30000, 2), "::/BIG.BIN");
    McopyTo(path, PatternBytes(5000, 3), "::/Long name of a file.txt");
    McopyTo(path, PatternBytes(12000, 4), "::/TAIL.BIN");
    McopyTo(path, PatternBytes(6000, 6), "::/EMPTIED.BIN");
    Mmd(path, "::/DIR");
    McopyTo(path, PatternBytes(7000, 5), "::/DIR/DEEP.BIN");
    CardImage holed(ReadBytes(path));
    const std::optional<Geometry> before = ReadGeometry(holed);
    const Tree beforeTree = before ? ScanTree(holed, *before) : Tree{};
    const EntryRef* hole = beforeTree.Find("HOLE.BIN");
    Mdel(path, "::/HOLE.BIN");
    CardImage image(ReadBytes(path));
    const std::optional<Geometry> g = ReadGeometry(image);
    if (!g) {
        ADD_FAILURE() << "no volume";
        return image.Bytes();
    }
    const Tree tree = ScanTree(image, *g);
    const EntryRef* frag = tree.Find("FRAG.BIN");
    const EntryRef* big = tree.Find("BIG.BIN");
    const EntryRef* tail = tree.Find("TAIL.BIN");
    const EntryRef* deep = tree.Find("DIR/DEEP.BIN");
    const EntryRef* emptied = tree.Find("EMPTIED.BIN");
    if (frag == nullptr || big == nullptr || tail == nullptr || deep == nullptr || emptied == nullptr ||
        hole == nullptr) {
        ADD_FAILURE() << "the files are not where mcopy was to put them";
        return image.Bytes();
    }
    image.SetFat(*g, big->chain[big->chain.size() - 2], frag->chain.back());
    // TAIL goes on in the freed hole, so its cut (in a later FAT sector) and
    // the clusters it frees (in an earlier one) lie apart; its own tail is
    // lost.  The hole's first cluster stays free for the folder of lost chains.
    image.SetFat(*g, tail->chain[0], hole->chain[1]);
    image.SetFat(*g, hole->chain[1], hole->chain[2]);
    image.SetFat(*g, hole->chain[2], g->EndMark());
    image.SetLe32(tail->offset + 28, 100);
    image.SetLe32(emptied->offset + 28, 0);
    for (const EntryRef& e : tree.entries)
        if (e.offset >= 32 && image.Byte(e.offset - 32 + 11) == 0x0F) image.SetByte(e.offset, 0xE5);
    image.SetFat(*g, deep->chain[1], g->entryCount + 3);
    image.SetFat(*g, g->entryCount - 1, g->EndMark(), 1);
    image.SetByte(std::uint64_t{g->bootLba} * 512 + 37, 0x01);
    return image.Bytes();
}

class RepairCut : public ApiTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
    }
    ScratchDir scratch_;
};

TEST_P(RepairCut, EveryCutLeavesTheCardNoWorseAndARepairOfItEndsTheSame) {
    const std::string damagedPath = scratch_.File("damaged.img");
    const std::string damaged = DamagedCard(damagedPath, GetParam());
    ASSERT_FALSE(HasFailure());
    WriteBytes(damagedPath, damaged);
    const FsckKinds before = FsckKindsOf(damagedPath);
    ASSERT_FALSE(before.gaveUp) << before.output;

    // The uncut repair: its writes, and the files it leaves.
    SimCard reference = SimCard::FromImage(damagedPath);
    reference.ResetCounters();
    ASSERT_EQ(NUVRA_Check(reference.DeviceName().c_str(), NUVRA_CHECK_REPAIR, nullptr, nullptr, nullptr), NUVRA_OK);
    std::vector<std::uint32_t> writes;
    for (const CvntRequest& r : reference.Requests())
        if (r.kind == CVNT_FAULT_WRITE) writes.push_back(r.count);
    ASSERT_GT(writes.size(), 3u);
    const std::string repairedPath = scratch_.File("repaired.img");
    reference.SaveTo(repairedPath);
    ASSERT_EQ(FsckFindings(repairedPath), "");
    const std::map<std::string, std::string> expected = KeptFiles(repairedPath);

    // Beyond the damage, a cut may leave only what loses clusters.
    const std::set<std::uint32_t> harmless = {NUVRA_FINDING_LOST, NUVRA_FINDING_FAT_COPIES,
                                              NUVRA_FINDING_CHAIN_PAST_SIZE};
    const std::string cutPath = scratch_.File("cut.img");
    for (std::uint32_t k = 0; k < writes.size(); ++k) {
        for (const std::uint32_t torn : {0u, 1u}) {
            if (torn == 1 && writes[k] == 1) continue;
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes.size()) + ", " +
                         std::to_string(torn) + " sectors of the next landed");
            SimCard card = SimCard::FromImage(damagedPath);
            ASSERT_EQ(CVNT_ArmCut(card.Name().c_str(), k, torn), CVN_OK);
            (void)NUVRA_Check(card.DeviceName().c_str(), NUVRA_CHECK_REPAIR, nullptr, nullptr, nullptr);
            EXPECT_EQ(CVNT_CutReached(card.Name().c_str()), 1);
            ASSERT_EQ(CVNT_ClearCut(card.Name().c_str()), CVN_OK);
            card.SaveTo(cutPath);

            const FsckKinds after = FsckKindsOf(cutPath);
            ASSERT_FALSE(after.gaveUp) << after.output;
            for (std::uint32_t kind = 1; kind < NUVRA_FINDING_KINDS; ++kind) {
                if (harmless.count(kind) != 0) continue;
                EXPECT_LE(after.counts[kind], before.counts[kind]) << "kind " << kind << "\n" << after.output;
            }

            const CheckRun again = CheckCard(cutPath, NUVRA_CHECK_REPAIR);
            ASSERT_EQ(again.result, NUVRA_OK);
            EXPECT_EQ(FsckFindings(cutPath), "");
            EXPECT_TRUE(KeptFiles(cutPath) == expected) << "the files differ from those of an uncut repair";
        }
    }
}

// FAT16 and FAT12 of mkfs.fat's own choosing (16 MB, 4 MB).
INSTANTIATE_TEST_SUITE_P(Cards, RepairCut, ::testing::Values(32000u, 8000u));

}  // namespace
}  // namespace nuvra::test
