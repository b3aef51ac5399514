// A logical format whose FAT or root directory buffer cannot be had answers
// NUVRA_E_NO_MEMORY and leaves the card as it was.  This program replaces the
// global allocation functions so that one allocation of a chosen size fails.
#include <atomic>
#include <cstdlib>
#include <new>

#include "api/api_fixture.h"

namespace {
std::atomic<std::size_t> failingSize{0};
std::atomic<int> failed{0};
}  // namespace

void* operator new(std::size_t size) {
    std::size_t expected = size;
    if (size != 0 && failingSize.compare_exchange_strong(expected, 0)) {
        failed.fetch_add(1);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
        failed = 0;
        failingSize = c.bytes;
        const int answer = NUVRA_Format(card.DeviceName().c_str(), c.flag);
        failingSize = 0;
        ASSERT_EQ(failed.load(), 1) << "the allocation was made and failed";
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
