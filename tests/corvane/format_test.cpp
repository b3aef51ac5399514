// The physical format: a thread of its own erases every sector to 0xFF; the
// media test answers "running" meanwhile, "ended" once, then ready.
#include "corvane_fixture.h"

namespace corvane_test {
namespace {

// Also true for no bytes at all, so a caller that could get an empty result has to check the size
// itself.
bool AllErased(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0xFF; });
}

class FormatTest : public CorvaneTest {
protected:
    // A card whose every sector holds data, with its format held at its start.
    void MakeHeldCard(std::uint32_t sectors) {
        // A failed ASSERT returns from this helper alone, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", sectors));
        const Bytes data = Sectors(0, sectors, 5);
        ASSERT_CODE(CVN_OK, CVNT_WriteSimCard("card", 0, data.data(), data.size()));
        // Set before any format starts, so a test can look at the running state for as long as it
        // needs.
        ASSERT_CODE(CVN_OK, CVNT_HoldFormat("card", 1));
    }
};

TEST_F(FormatTest, RunsThenEndsOnceThenIsReady) {
    constexpr std::uint32_t kSectors = 3000;  // not a whole number of erase steps
    ASSERT_NO_FATAL_FAILURE(MakeHeldCard(kSectors));
    Device device("sim:card");
    ASSERT_CODE(CVN_OK, device.Ready());
    ASSERT_CODE(CVN_OK, CVN_Format(device.Handle()));

    // While it runs: neither ready nor ended, and no reads, writes or second format.
    for (int i = 0; i < 3; ++i) EXPECT_CODE(CVN_E_FORMAT_RUNNING, device.Ready());
    Bytes buffer;
    // A value other than 0, so the check below shows that the refused read stored its count.
    std::uint16_t done = 4;
    EXPECT_CODE(CVN_E_FORMAT_RUNNING, device.Read(buffer, 0, 1, &done));
    EXPECT_EQ(0, done);
    EXPECT_CODE(CVN_E_FORMAT_RUNNING, device.Write(Sectors(0, 1, 0), 0));
    EXPECT_CODE(CVN_E_FORMAT_RUNNING, CVN_Format(device.Handle()));
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    // Capacity is still answered while the format runs, unlike reads and writes.
    EXPECT_CODE(CVN_OK, CVN_ReadCapacity(device.Handle(), &last, &size));
    EXPECT_EQ(kSectors - 1, last);
    EXPECT_EQ(Sectors(0, 4, 5), SimBytes("card", 0, 4 * CVN_SECTOR_SIZE)) << "erased while held";

    // Lets the waiting format go on; until here no sector has been erased.
    ASSERT_CODE(CVN_OK, CVNT_HoldFormat("card", 0));
    // This takes the single "ended" answer, so the media tests after it must say ready.
    EXPECT_CODE(CVN_E_FORMAT_ENDED, AwaitFormatEnd(device.Handle()));
    EXPECT_CODE(CVN_OK, device.Ready());
    EXPECT_CODE(CVN_OK, device.Ready());
    EXPECT_TRUE(AllErased(SimBytes("card", 0, std::uint64_t{kSectors} * CVN_SECTOR_SIZE)));
    // Reads the tail through the device, where a count that does not divide into whole erase steps
    // would leave old data.
    ASSERT_CODE(CVN_OK, device.Read(buffer, kSectors - 8, 8));
    EXPECT_TRUE(AllErased(buffer));
    // And the card takes writes again.
    EXPECT_CODE(CVN_OK, device.Write(Sectors(0, 1, 0), 0));
}

// The same format on a file, without a hold. The device goes out of scope before the file is read
// back.
TEST_F(FormatTest, ErasesAnImageFileInPlace) {
    const std::string image = scratch_.File("card.img");
    constexpr std::uint32_t kSectors = 5000;
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, kSectors, 2)));
    {
        Device device(image);
        ASSERT_CODE(CVN_OK, device.Ready());
        ASSERT_CODE(CVN_OK, CVN_Format(device.Handle()));
        EXPECT_CODE(CVN_E_FORMAT_ENDED, AwaitFormatEnd(device.Handle()));
        EXPECT_CODE(CVN_OK, device.Ready());
    }
    const Bytes after = ReadFile(image);
    // The format must neither shorten nor extend the file; AllErased alone would accept an empty
    // one.
    EXPECT_EQ(std::size_t{kSectors} * CVN_SECTOR_SIZE, after.size());
    EXPECT_TRUE(AllErased(after));
}

TEST_F(FormatTest, ClosingDuringAFormatStopsIt) {
    ASSERT_NO_FATAL_FAILURE(MakeHeldCard(64));
    {
        Device device("sim:card");
        ASSERT_CODE(CVN_OK, device.Ready());
        ASSERT_CODE(CVN_OK, CVN_Format(device.Handle()));
        ASSERT_CODE(CVN_E_FORMAT_RUNNING, device.Ready());
        // The hold is still on, so closing has to stop a waiting format and not wait for its
        // release.
        EXPECT_CODE(CVN_OK, device.Close());  // returns with the thread gone
    }
    // Stopped before its first erase: the data is all there.
    EXPECT_EQ(Sectors(0, 64, 5), SimBytes("card", 0, 64 * CVN_SECTOR_SIZE));
    ASSERT_CODE(CVN_OK, CVNT_HoldFormat("card", 0));
    // A stopped format leaves nothing behind on the card: a new handle finds it ready and can
    // format it to the end.
    Device again("sim:card");
    ASSERT_CODE(CVN_OK, again.Ready());
    ASSERT_CODE(CVN_OK, CVN_Format(again.Handle()));
    EXPECT_CODE(CVN_E_FORMAT_ENDED, AwaitFormatEnd(again.Handle()));
    EXPECT_TRUE(AllErased(SimBytes("card", 0, 64 * CVN_SECTOR_SIZE)));
}

TEST_F(FormatTest, ACardPulledDuringTheFormatIsLost) {
    ASSERT_NO_FATAL_FAILURE(MakeHeldCard(64));
    Device device("sim:card");
    ASSERT_CODE(CVN_OK, device.Ready());
    ASSERT_CODE(CVN_OK, CVN_Format(device.Handle()));
    ASSERT_CODE(CVN_OK, CVNT_PullCard("card"));
    // With the card out the answer is not ready, no longer "running".
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    ASSERT_CODE(CVN_OK, CVNT_InsertCard("card"));
    ASSERT_CODE(CVN_OK, CVNT_HoldFormat("card", 0));
    // Neither putting the card back nor lifting the hold revives this handle, and "ended" is not
    // reported for the broken-off format.
    for (int i = 0; i < 3; ++i) EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_CODE(CVN_OK, device.Close());
    // Lifting the hold after the pull must not let the old format erase the card that was put
    // back.
    EXPECT_EQ(Sectors(0, 64, 5), SimBytes("card", 0, 64 * CVN_SECTOR_SIZE));
}

TEST_F(FormatTest, AFormatNeedsAWritableMediumThatIsIn) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 64));
    ASSERT_CODE(CVN_OK, CVNT_PullCard("card"));
    Device device("sim:card");
    EXPECT_CODE(CVN_E_NOT_READY, CVN_Format(device.Handle()));
    ASSERT_CODE(CVN_OK, CVNT_InsertCard("card"));
    ASSERT_CODE(CVN_OK, CVNT_SetReadOnly("card", 1));
    // The handle was opened with the card out, yet the refusal is now for write protection:
    // inserting the card was enough to bring the medium in.
    EXPECT_CODE(CVN_E_WRITE_PROTECTED, CVN_Format(device.Handle()));
    EXPECT_CODE(CVN_OK, device.Ready());  // no format was started
}

}  // namespace
}  // namespace corvane_test
