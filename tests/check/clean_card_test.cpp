// Sound cards: a check and a repair report nothing and write nothing, and
// the counts of files and clusters are fsck.fat's.  The cards: our own
// format of every size and both template sets, fresh and filled through the
// exports, and cards mkfs.fat laid out (its own defaults, and chosen options)
// filled by mtools.
#include <gtest/gtest.h>

#include <string>

#include "check/check_support.h"
#include "format/template_rows.h"
#include "support/api_fixture.h"
#include "support/base_cards.h"

namespace nuvra::test {
namespace {

// fsck.fat's "N files, U/T clusters" for an image, the partition cut out of
// a partitioned one.
std::string FsckSummary(const std::string& image, const ScratchDir& scratch) {
    std::string bytes = ReadBytes(image);
    std::string target = image;
    if (bytes.size() >= 512 && static_cast<unsigned char>(bytes[446]) == 0x80) {
        const std::uint64_t lba = static_cast<unsigned char>(bytes[454]) |
                                  static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[455])) << 8 |
                                  static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[456])) << 16;
        target = scratch.File("partition.img");
        WriteBytes(target, bytes.substr(static_cast<std::size_t>(lba * 512)));
    }
    const std::string out = RunTool({"fsck.fat", "-n", target}).out;
    static const std::regex summary(R"(.*: (\d+ files, \d+/\d+ clusters))");
    std::istringstream lines(out);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, summary)) return m[1];
    return "(no summary in: " + out + ")";
}

std::string SummaryText(const NuvraCheckSummary& s) {
    return std::to_string(s.files) + " files, " + std::to_string(s.clustersUsed) + "/" +
           std::to_string(s.clustersTotal) + " clusters";
}

// A repair of a sound card: nothing found, nothing written, the card's bytes
// as they were.
void ExpectUntouched(const std::string& image, const ScratchDir& scratch) {
    const std::string before = ReadBytes(image);
    const CheckRun run = CheckCard(image, NUVRA_CHECK_REPAIR);
    EXPECT_EQ(run.result, NUVRA_OK) << std::hex << run.result;
    EXPECT_EQ(run.summary.findings[0], 0u) << run.Text();
    EXPECT_EQ(run.summary.sectorsWritten, 0u);
    EXPECT_TRUE(ReadBytes(image) == before) << "a repair of a sound card changed it";
    if (HaveTool("fsck.fat")) {
        EXPECT_EQ(SummaryText(run.summary), FsckSummary(image, scratch));
    }
}

class CleanCard : public ApiTest {
protected:
    ScratchDir scratch_;
};

TEST_F(CleanCard, OurFormatOfEverySizeAndBothSetsIsSound) {
    for (std::uint32_t row = 0; row < 8; ++row) {
        for (const std::uint32_t set : {0u, 1u}) {
            SCOPED_TRACE("row " + std::to_string(row) + ", set " + std::to_string(set));
            SimCard card(kTableTotals[row]);
            ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), set), 1) << std::hex << NUVRA_GetError();
            card.ResetCounters();
            const CheckRun run = CheckCard(card.DeviceName(), NUVRA_CHECK_REPAIR);
            EXPECT_EQ(run.result, NUVRA_OK) << std::hex << run.result;
            EXPECT_EQ(run.summary.findings[0], 0u) << run.Text();
            EXPECT_EQ(card.Counters().writes, 0u);
            // fsck.fat's counts, on the smallest card and on the FAT16 rows of set B (from 5) and A (7).
            if (row == 0 || row == 5 || row == 7) {
                const std::string image = scratch_.File("card.img");
                card.SaveTo(image);
                if (HaveTool("fsck.fat")) {
                    EXPECT_EQ(SummaryText(run.summary), FsckSummary(image, scratch_));
                }
            }
        }
    }
}

TEST_F(CleanCard, FilledCardsOfOurFormatAndOfMkfsAreSound) {
    if (!BaseCards::HaveTools()) GTEST_SKIP() << "needs mkfs.fat and mtools: apt-get install dosfstools mtools";
    for (const BaseCard& base : BaseCards::Get()) {
        SCOPED_TRACE(base.label);
        const std::string image = scratch_.File("card.img");
        WriteBytes(image, base.bytes);
        ExpectUntouched(image, scratch_);
    }
}

TEST_F(CleanCard, CardsOfMkfsDefaultsAreSound) {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy"))
        GTEST_SKIP() << "needs mkfs.fat and mtools: apt-get install dosfstools mtools";
    // Its defaults pick FAT12 below about 16 MB and FAT16 from there, and
    // align the data area with 1 or 4 reserved sectors.
    for (const std::uint32_t sectors : {4000u, 32000u, 131072u}) {
        SCOPED_TRACE(std::to_string(sectors) + " sectors");
        const std::string image = scratch_.File("mkfs.img");
        ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, sectors, {}));
        ExpectUntouched(image, scratch_);
        FillWithMtools(image, 2048, scratch_);
        ExpectUntouched(image, scratch_);
    }
}

}  // namespace
}  // namespace nuvra::test
