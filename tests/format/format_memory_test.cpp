// A logical format whose FAT or root directory buffer cannot be had answers
// NUVRA_E_NO_MEMORY and leaves the card as it was.  This program has the
// failing allocator, so that one allocation of a chosen size fails.
#include "support/api_fixture.h"
#include "support/failing_allocator.h"

namespace nuvra::test {
namespace {

class FormatMemoryTest : public ApiTest {};

TEST_F(FormatMemoryTest, AFailedBufferAllocationWritesNothing) {
    struct Case {
        const char* what;
        std::uint32_t flag;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"set B FAT copy (12 sectors)", 1, 12 * 512},
        {"set A FAT copy (3 sectors)", 0, 3 * 512},
        {"root directory (16 sectors)", 1, 16 * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimCard card(32000);
        const std::vector<std::uint8_t> old(100 * 512, 0xA5);
        card.Write(0, old.data(), old.size());
        card.ResetCounters();
        FailAllocationOfSize(c.bytes);
        const int answer = NUVRA_Format(card.DeviceName().c_str(), c.flag);
        ASSERT_EQ(ClearAllocationFaults(), 1u) << "the allocation was made and failed";
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(NUVRA_GetError(), NUVRA_E_NO_MEMORY);
        EXPECT_GE(card.Counters().readyTests, 1u) << "it failed inside the format";
        EXPECT_EQ(card.Counters().writes, 0u) << "nothing is written";
        EXPECT_EQ(card.ReadSector(0), std::string(512, char(0xA5)));

        ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), c.flag), 1) << "a later format works";
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
}

}  // namespace
}  // namespace nuvra::test
