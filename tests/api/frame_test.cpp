// The library frame: the last result, the option word and the device list.
#include <thread>
#include <vector>

#include "support/api_fixture.h"
#include "volume/options.h"

namespace nuvra::test {
namespace {

// Must run first in this program: nothing has set the last result yet.
TEST(LastResult, IsZeroBeforeAnyCall) { EXPECT_EQ(NUVRA_GetError(), 0u); }

// Each step leaves a known last result for the next check. The refused ListDir stores
// NUVRA_E_BAD_HANDLE, the successful ListDev has to replace it, and the two calls after that have
// to leave it as it is.
TEST(LastResult, EveryWrappedCallSetsItOnSuccessToo) {
    std::uint32_t count = 0;
    EXPECT_FAILS_WITH(NUVRA_ListDir(nullptr, nullptr, &count), NUVRA_E_BAD_HANDLE);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_HANDLE) << "reading it changes nothing";
    EXPECT_EQ(NUVRA_ListDev(nullptr, &count), 1);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_OK);
    // Sets bit 0, which the last call of the test clears again.
    NUVRA_SetOption(1, 0);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK) << "nothing runs, so nothing is left to wait for";
    EXPECT_EQ(NUVRA_GetError(), NUVRA_OK) << "SetOption and isFormatDone leave it alone";
    NUVRA_SetOption(0, 1);
}

// A failure reads back as that failure on the thread that made the call,
// however many successes other threads had meanwhile; a new thread starts at 0.
TEST(LastResult, EachThreadReadsItsOwn) {
    std::uint32_t count = 0;
    ASSERT_EQ(NUVRA_ListDir(nullptr, nullptr, &count), 0);
    // Starts at 1, so the 0 expected below can come only from the new thread's own read.
    std::uint32_t seenByOther = 1;
    std::thread other([&] {
        seenByOther = NUVRA_GetError();
        std::uint32_t n = 0;
        for (int i = 0; i < 100; ++i) EXPECT_EQ(NUVRA_ListDev(nullptr, &n), 1);
        EXPECT_EQ(NUVRA_GetError(), NUVRA_OK);
    });
    // The join comes before the reads below: it makes seenByOther ready to read and puts the other
    // thread's hundred successes before this thread's last check.
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_HANDLE);
}

TEST(OptionWord, SetThenClearWithClearWinning) {
    ResetOptions();
    struct Case {
        std::uint32_t set, clear, expected;
    };
    // The rows run in order on one word, each starting from what the row before left. From 0x5,
    // setting and clearing 0x4 together gives (0x5 | 0x4) & ~0x4 = 0x1.
    const Case cases[] = {
        {0, 0, 0},           {0x4, 0, 0x4},   {0x1, 0, 0x5},
        {0, 0, 0x5},         {0x4, 0x4, 0x1}, {0x80000000u, 0x1, 0x80000000u},
        {0, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NUVRA_SetOption(c.set, c.clear), c.expected) << c.set << " " << c.clear;
        EXPECT_EQ(Options(), c.expected);
    }
}

TEST(OptionWord, ConcurrentChangesLoseNoBit) {
    ResetOptions();
    std::vector<std::thread> threads;
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
        threads.emplace_back([bit] {
            // Sixteen threads change one word, each with its own pair of bits: thread 3 sets bit
            // 19 and clears bit 3. An update that overwrote another thread's would leave a high
            // bit missing.
            for (int i = 0; i < 1000; ++i) NUVRA_SetOption(1u << (bit + 16), 1u << bit);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Options(), 0xFFFF0000u);
    ResetOptions();
}

TEST(DeviceList, PassesTheBlockLibrarysAnswerThrough) {
    ASSERT_EQ(CVNT_CreateSimCard("framelist", 2000), CVN_OK);
    std::uint32_t count = 0;
    ASSERT_EQ(NUVRA_ListDev(nullptr, &count), 1);
    ASSERT_GE(count, 1u);
    std::vector<CvnDeviceEntry> list(count);
    // Goes in as the room in the list and is read afterwards as the number of entries filled.
    std::uint32_t capacity = count;
    ASSERT_EQ(NUVRA_ListDev(list.data(), &capacity), 1);
    bool found = false;
    for (std::uint32_t i = 0; i < capacity; ++i) found |= std::string(list[i].name) == "sim:framelist";
    EXPECT_TRUE(found);
    capacity = 0;
    EXPECT_FAILS_WITH(NUVRA_ListDev(list.data(), &capacity), CVN_E_TOO_MANY)
        << "no room is the block library's failure";
    EXPECT_FAILS_WITH(NUVRA_ListDev(list.data(), nullptr), NUVRA_E_INVALID_ARG)
        << "a missing out-value is refused as everywhere";
    CVNT_DestroySimCard("framelist");
}

}  // namespace
}  // namespace nuvra::test
