// nuvractl check on card images: its lines, its exit status as fsck.fat's
// (0 sound, 1 findings, also once mended, 2 not checked), -n writing
// nothing, --repair leaving a card fsck.fat finds sound, and a card another
// process has open left alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "check/check_support.h"
#include "support/api_fixture.h"

namespace nuvra::test {
namespace {

// Runs nuvractl, at the path in NUVRACTL, as a separate process on a 16 MB image that the fixture
// lays out anew for each case with a photo and a text file. The cases compare its exit status and
// printed lines while the image is sound, damaged by patching raw bytes, locked, or blank. In the
// damage case the order matters: the plain check and the -n run must leave the image as it was, so
// that the repair still has both faults to mend.
CommandResult Ctl(std::vector<std::string> args) {
    const char* tool = std::getenv("NUVRACTL");
    args.insert(args.begin(), tool != nullptr ? tool : "nuvractl");
    return RunTool(args);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CheckCommand : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (std::getenv("NUVRACTL") == nullptr) GTEST_SKIP() << "NUVRACTL is not set: the tool is not built";
        if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
        image_ = scratch_.File("card.img");
        MakeMkfsImage(image_, 32000, {});
        McopyTo(image_, PatternBytes(5000, 1), "::/Holiday photo.jpg");
        McopyTo(image_, PatternBytes(300, 2), "::/NOTES.TXT");
    }
    ScratchDir scratch_;
    std::string image_;
};

TEST_F(CheckCommand, ASoundCardSaysItsCountsAndExitsZero) {
    const CommandResult r = Ctl({"check", image_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Clusters are 2048 bytes, so 5000 bytes take 3 and 300 bytes take 1, 4 in all. The total is
    // 32000 sectors less 68 ahead of the root directory and 32 for it, divided by 4: 7975.
    EXPECT_EQ(r.out, image_ + ": 2 files, 4/7975 clusters\n");
    EXPECT_TRUE(Contains(Ctl({"--help"}).out, "check [--repair] [-n] CARD"));
    const CommandResult help = Ctl({"check", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "--repair, -a"));
}

TEST_F(CheckCommand, FindingsExitOneAndTheRepairMendsThem) {
    // The photo's size says more than its chain holds, and the dirty bit is set.
    std::string bytes = ReadBytes(image_);
    const std::uint64_t root = (4 + 2 * 32) * 512ull;  // mkfs.fat's 16 MB layout: 4 reserved, 2 FATs of 32
    // A 17-character long name fills two 32-byte slots at 13 characters each, so the short entry
    // is the third, 64 bytes into the root at 34816.
    ASSERT_EQ(bytes.substr(root + 32 * 2, 8), "HOLIDA~1") << "the photo's entry is not where mcopy puts it";
    const std::uint32_t size = 5000 + 16384;
    // The size is a little-endian 32-bit field at byte 28 of the entry: 21384, or 0x5388, goes in
    // as 88 53 00 00.
    for (unsigned i = 0; i < 4; ++i) bytes[root + 32 * 2 + 28 + i] = static_cast<char>(size >> (8 * i));
    // Byte 37 of a FAT12 or FAT16 boot sector holds the state flags; bit 0 marks the volume as not
    // cleanly unmounted.
    bytes[37] = 0x01;
    WriteBytes(image_, bytes);

    const CommandResult check = Ctl({"check", image_});
    EXPECT_EQ(check.exitCode, 1) << check.err;
    EXPECT_EQ(check.out,
              "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n"
              "  Removing dirty bit.\n"
              "/Holiday photo.jpg\n"
              "  File size is 21384 bytes, cluster chain length is 6144 bytes.\n"
              "  Truncating file to 6144 bytes.\n"
              "Leaving the card unchanged.\n" +
                  image_ + ": 2 files, 4/7975 clusters\n");
    const CommandResult dry = Ctl({"check", "--repair", "-n", image_});
    EXPECT_EQ(dry.exitCode, 1);
    EXPECT_EQ(dry.out, check.out);
    EXPECT_TRUE(ReadBytes(image_) == bytes) << "-n wrote to the card";

    const CommandResult repair = Ctl({"check", "--repair", image_});
    EXPECT_EQ(repair.exitCode, 1) << repair.err;
    EXPECT_TRUE(Contains(repair.out, "Mended 2 of 2 findings, 2 sectors written.\n")) << repair.out;
    EXPECT_EQ(FsckFindings(image_), "");
    EXPECT_EQ(Ctl({"check", image_}).exitCode, 0);
    // The mended size is the whole chain, 6144 bytes, so only the first 5000 are the photo's own.
    EXPECT_TRUE(Mtype(image_, "::/Holiday photo.jpg").substr(0, 5000) == PatternBytes(5000, 1));
}

TEST_F(CheckCommand, ACardItCannotCheckExitsTwo) {
    // Open in this process: the tool, another process, finds it locked.
    NUVRA_DEVICE device = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(device, nullptr) << std::hex << NUVRA_GetError();
    const CommandResult locked = Ctl({"check", "--repair", image_});
    EXPECT_EQ(locked.exitCode, 2);
    EXPECT_TRUE(Contains(locked.err, "the device is in use (0x4E550044)")) << locked.err;
    EXPECT_EQ(NUVRA_CloseDev(device), 1);

    const std::string blank = scratch_.File("blank.img");
    MakeZeroImage(blank, 32000);
    const CommandResult unreadable = Ctl({"check", blank});
    EXPECT_EQ(unreadable.exitCode, 2);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_TRUE(Contains(unreadable.err, "nuvractl: check: " + blank + ": the card is not in a supported format"))
        << unreadable.err;
    // A missing card argument or an unknown option shares status 2 with a card that could not be
    // checked.
    EXPECT_EQ(Ctl({"check"}).exitCode, 2);
    EXPECT_EQ(Ctl({"check", "-x", image_}).exitCode, 2);
}

}  // namespace
}  // namespace nuvra::test
