// NUVRA_Check as a caller meets it, on cards of our own format filled
// through the exports: the card's lock (no check of a card that is open, no
// open of a card under check), its arguments and answers, a card it cannot
// read, what it reports but never mends, and a repair whose writes fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "check/check_support.h"
#include "support/api_fixture.h"
#include "support/base_cards.h"
#include "support/card_image.h"

namespace nuvra::test {
namespace {

// What an open and a format of the card answered from inside a check.
struct Attempts {
    std::string name;
    std::uint32_t open = 0;
    std::uint32_t format = 0;
};

void NUVRA_API TryOpen(const NuvraCheckFinding*, void* context) {
    auto* a = static_cast<Attempts*>(context);
    NUVRA_DEVICE d = NUVRA_OpenDev(a->name.c_str());
    a->open = d == nullptr ? NUVRA_GetError() : NUVRA_OK;
    if (d != nullptr) (void)NUVRA_CloseDev(d);
    a->format = NUVRA_Format(a->name.c_str(), 0) != 0 ? NUVRA_OK : NUVRA_GetError();
}

class CheckApi : public ApiTest {
protected:
    // A 16 MB card of template set A with the base cards' files.
    void MakeFilledCard() {
        card_ = std::make_unique<SimCard>(32000);
        ASSERT_EQ(NUVRA_Format(card_->DeviceName().c_str(), 0), 1) << std::hex << NUVRA_GetError();
        ASSERT_NO_FATAL_FAILURE(FillThroughExports(card_->DeviceName()));
        image_ = scratch_.File("card.img");
        card_->SaveTo(image_);
        CardImage pristine(ReadBytes(image_));
        const std::optional<Geometry> g = ReadGeometry(pristine);
        ASSERT_TRUE(g.has_value());
        geometry_ = *g;
        tree_ = ScanTree(pristine, geometry_);
    }
    // Damages the simulated card: changes made to a copy of its bytes.
    void Damage(const std::function<void(CardImage&)>& change) {
        CardImage image(ReadBytes(image_));
        change(image);
        image.WriteChangesTo(*card_);
    }
    const EntryRef& At(const std::string& path) {
        const EntryRef* e = tree_.Find(path);
        EXPECT_NE(e, nullptr) << path;
        return e != nullptr ? *e : tree_.entries.front();
    }

    ScratchDir scratch_;
    std::unique_ptr<SimCard> card_;
    std::string image_;
    Geometry geometry_;
    Tree tree_;
};

TEST_F(CheckApi, ACardOpenHereIsNotCheckedAndACardUnderCheckIsNotOpened) {
    ASSERT_NO_FATAL_FAILURE(MakeFilledCard());
    const std::string name = card_->DeviceName();
    NUVRA_DEVICE device = NUVRA_OpenDev(name.c_str());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(NUVRA_Check(name.c_str(), 0, nullptr, nullptr, nullptr), NUVRA_E_DEVICE_IN_USE);
    EXPECT_EQ(NUVRA_Check(name.c_str(), NUVRA_CHECK_REPAIR, nullptr, nullptr, nullptr), NUVRA_E_DEVICE_IN_USE);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_DEVICE_IN_USE);
    ASSERT_EQ(NUVRA_CloseDev(device), 1);

    // While the check holds the card, opens and formats of it are refused.
    Damage([&](CardImage& i) { i.SetByte(std::uint64_t{geometry_.bootLba} * 512 + 37, 0x01); });
    Attempts attempts{name};
    EXPECT_EQ(NUVRA_Check(name.c_str(), NUVRA_CHECK_REPAIR, TryOpen, &attempts, nullptr), NUVRA_OK);
    EXPECT_EQ(attempts.open, NUVRA_E_DEVICE_IN_USE);
    EXPECT_EQ(attempts.format, NUVRA_E_DEVICE_IN_USE);
    // And once it is done, the card opens again, mended.
    device = NUVRA_OpenDev(name.c_str());
    EXPECT_NE(device, nullptr) << std::hex << NUVRA_GetError();
    if (device != nullptr) {
        EXPECT_EQ(NUVRA_CloseDev(device), 1);
    }
    EXPECT_EQ(CheckCard(name, 0).summary.findings[0], 0u);
}

TEST_F(CheckApi, ArgumentsAndCardsItCannotRead) {
    NuvraCheckSummary summary{};
    summary.files = 99;
    EXPECT_EQ(NUVRA_Check(nullptr, 0, nullptr, nullptr, &summary), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(summary.files, 0u) << "the summary is filled whatever the answer";
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_INVALID_ARG);
    SimCard blank(32000);
    EXPECT_EQ(NUVRA_Check(blank.DeviceName().c_str(), 0x4, nullptr, nullptr, nullptr), NUVRA_E_INVALID_ARG);
    // No boot sector at all.
    EXPECT_EQ(NUVRA_Check(blank.DeviceName().c_str(), NUVRA_CHECK_REPAIR, nullptr, nullptr, &summary),
              NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(summary.fatBits, 0u);
    EXPECT_EQ(blank.Counters().writes, 0u);
    EXPECT_EQ(NUVRA_Check("sim:no-such-card", 0, nullptr, nullptr, nullptr), CVN_E_NO_DEVICE);

    // A read that fails ends the check with the block library's code.
    ASSERT_NO_FATAL_FAILURE(MakeFilledCard());
    ASSERT_EQ(CVNT_ArmFault(card_->DeviceName().c_str(), CVNT_FAULT_READ, 4, CVN_E_IO, 0), CVN_OK);
    EXPECT_EQ(NUVRA_Check(card_->DeviceName().c_str(), 0, nullptr, nullptr, nullptr), CVN_E_IO);
}

// What the library does not mount, and long names other systems would show
// differently, are reported; the repair leaves them, as fsck.fat -a does.
TEST_F(CheckApi, ReportsWhatAMountRefusesAndBrokenLongNamesWithoutMendingThem) {
    ASSERT_NO_FATAL_FAILURE(MakeFilledCard());
    Damage([&](CardImage& i) {
        i.SetByte(std::uint64_t{geometry_.bootLba} * 512 + 510, 0x00);  // the boot sector's signature
        // The checksum of a long name's entries no longer fits its 8.3 entry.
        const EntryRef& named = At("DIR1/SUB2/SUB3/DEEPEST.TXT");
        i.SetByte(named.offset - 32 + 13, static_cast<std::uint8_t>(i.Byte(named.offset - 32 + 13) ^ 0x5A));
    });
    const std::string name = card_->DeviceName();
    EXPECT_EQ(NUVRA_OpenDev(name.c_str()), nullptr);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
    card_->ResetCounters();
    const CheckRun run = CheckCard(name, NUVRA_CHECK_REPAIR);
    ASSERT_EQ(run.result, NUVRA_OK);
    ASSERT_EQ(run.findings.size(), 2u) << run.Text();
    EXPECT_EQ(run.findings[0].kind, NUVRA_FINDING_BOOT_SECTOR);
    EXPECT_EQ(run.findings[1].kind, NUVRA_FINDING_LONG_NAME);
    EXPECT_EQ(run.findings[1].path, "/DIR1/SUB2/SUB3");
    EXPECT_FALSE(run.findings[0].mended || run.findings[1].mended);
    EXPECT_EQ(run.summary.mended, 0u);
    EXPECT_EQ(card_->Counters().writes, 0u);
    EXPECT_EQ(run.summary.files, static_cast<std::uint32_t>(tree_.entries.size()));
}

// Names a repair gives are new in their directory, also where two entries
// already share one of them and a later pair needs one too.
TEST_F(CheckApi, RenamesNeverMakeANewDuplicate) {
    ASSERT_NO_FATAL_FAILURE(MakeFilledCard());
    // Four files without long names, in the order they stand.
    std::vector<std::uint64_t> at;
    for (const char* path : {"README.TXT", "FRAG1.BIN", "FRAG3.BIN", "BIG.BIN"}) at.push_back(At(path).offset);
    std::sort(at.begin(), at.end());
    Damage([&](CardImage& i) {
        const std::string names[] = {"FSCK0000000", "FSCK0000000", "SAME    BIN", "SAME    BIN"};
        for (std::size_t n = 0; n < at.size(); ++n)
            for (unsigned k = 0; k < 11; ++k) i.SetByte(at[n] + k, static_cast<std::uint8_t>(names[n][k]));
    });
    const CheckRun repair = CheckCard(card_->DeviceName(), NUVRA_CHECK_REPAIR);
    ASSERT_EQ(repair.result, NUVRA_OK);
    EXPECT_EQ(repair.summary.findings[NUVRA_FINDING_DUPLICATE_NAME], 2u) << repair.Text();
    const CheckRun after = CheckCard(card_->DeviceName(), 0);
    EXPECT_EQ(after.summary.findings[0], 0u) << after.Text();
}

// Each write of a repair failing in turn: the answer is the write's code and
// the count of sectors written stops before it; a repair after it mends what
// is left, and then the card is sound.
TEST_F(CheckApi, ARepairWhoseWriteFailsStopsThereAndALaterOneFinishes) {
    ASSERT_NO_FATAL_FAILURE(MakeFilledCard());
    Damage([&](CardImage& i) {
        const auto& big = At("BIG.BIN").chain;
        i.SetFat(geometry_, big[big.size() - 2], At("FRAG3.BIN").chain.back());
        i.SetLe32(At("README.TXT").offset + 28, 40000);
        i.SetByte(std::uint64_t{geometry_.bootLba} * 512 + 37, 0x01);
    });
    const std::string damaged = scratch_.File("damaged.img");
    card_->SaveTo(damaged);
    const std::string name = card_->DeviceName();
    const CheckRun reference = CheckCard(name, NUVRA_CHECK_REPAIR);
    ASSERT_EQ(reference.result, NUVRA_OK);
    ASSERT_GT(reference.summary.sectorsWritten, 2u);
    for (std::uint32_t k = 1;; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        card_->LoadFrom(damaged);
        ASSERT_EQ(CVNT_ArmFault(name.c_str(), CVNT_FAULT_WRITE, k, CVN_E_IO, 0), CVN_OK);
        const CheckRun failed = CheckCard(name, NUVRA_CHECK_REPAIR);
        const bool hit = CVNT_FaultsHit(name.c_str()) != 0;
        ASSERT_EQ(CVNT_ClearFaults(name.c_str()), CVN_OK);
        if (!hit) {
            EXPECT_EQ(failed.result, NUVRA_OK);
            break;
        }
        EXPECT_EQ(failed.result, CVN_E_IO);
        EXPECT_LT(failed.summary.sectorsWritten, reference.summary.sectorsWritten);
        const CheckRun finish = CheckCard(name, NUVRA_CHECK_REPAIR);
        EXPECT_EQ(finish.result, NUVRA_OK);
        const CheckRun after = CheckCard(name, 0);
        EXPECT_EQ(after.summary.findings[0], 0u) << after.Text();
        // A folder of lost chains cut off before its entry is saved in turn.
        EXPECT_GE(after.summary.files, reference.summary.files);
    }
}

}  // namespace
}  // namespace nuvra::test
