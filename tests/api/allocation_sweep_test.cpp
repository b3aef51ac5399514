// The registry's exports with the k-th allocation failing, for k = 1, 2, ...
// until a call makes no allocation that fails: each failed call answers 0
// with a failure code, leaves both tables as they were and the registry
// semaphore free, and a later call works.  This program has the failing
// allocator; only the calling thread's allocations are counted.
#include "support/api_fixture.h"
#include "support/failing_allocator.h"
#include "support/fault_sweep.h"

namespace nuvra::test {
namespace {

class AllocationSweepTest : public ApiTest {};

// The allocation sweep of one export call; check gets its answer.
template <typename Call, typename Check>
void Sweep(Call&& call, Check&& check) {
    int answer = 0;
    FaultSweep(
        AllocationFault(), [&] { answer = call(); }, [&](std::uint32_t, bool fired) { check(answer, fired); });
}

bool RegistryFree() { return !Registry::Instance().RegistrySemaphore()->IsTaken(); }

TEST_F(AllocationSweepTest, MediaFormatNeverKeepsTheRegistryAfterAFailure) {
    SimCard card(2000);
    const std::string name = card.DeviceName();
    Sweep([&] { return NUVRA_MediaFormat(name.c_str()); },
          [&](int answer, bool fired) {
              if (answer == 1) {
                  // Started: the registry is held until a poll sees the end.
                  EXPECT_FALSE(RegistryFree());
                  std::uint32_t r = CVN_E_FORMAT_RUNNING;
                  for (int i = 0; i < 1000000 && r == CVN_E_FORMAT_RUNNING; ++i) r = NUVRA_isFormatDone();
                  EXPECT_EQ(r, CVN_E_FORMAT_ENDED);
              } else {
                  EXPECT_TRUE(fired) << "a failure without a fault: " << std::hex << NUVRA_GetError();
                  EXPECT_NE(NUVRA_GetError(), NUVRA_OK);
              }
              EXPECT_TRUE(RegistryFree()) << "the registry semaphore is given back";
              EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
              EXPECT_EQ(NUVRA_Format(name.c_str(), 0), 1) << "the registry and the card's name are free";
          });
}

TEST_F(AllocationSweepTest, FormatAndOpenDevLeaveNothingBehind) {
    SimCard card(32000);
    const std::string name = card.DeviceName();
    Sweep([&] { return NUVRA_Format(name.c_str(), 0); },
          [&](int answer, bool fired) {
              if (answer == 0) {
                  EXPECT_TRUE(fired) << std::hex << NUVRA_GetError();
              }
              EXPECT_TRUE(RegistryFree());
          });
    ASSERT_EQ(NUVRA_Format(name.c_str(), 0), 1);

    NUVRA_DEVICE kept = NUVRA_OpenDev(name.c_str());
    ASSERT_NE(kept, nullptr);
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "sharing a mounted Device" : "mounting afresh");
        if (!shared) {
            ASSERT_EQ(NUVRA_CloseDev(kept), 1);
        }
        Sweep(
            [&] {
                NUVRA_DEVICE h = NUVRA_OpenDev(name.c_str());
                if (h == nullptr) return 0;
                EXPECT_EQ(NUVRA_CloseDev(h), 1);
                return 1;
            },
            [&](int answer, bool fired) {
                if (answer == 0) {
                    EXPECT_TRUE(fired) << std::hex << NUVRA_GetError();
                }
                EXPECT_TRUE(RegistryFree());
                EXPECT_EQ(Registry::Instance().OpenHandleCount(), shared ? 1 : 0);
                EXPECT_EQ(Registry::Instance().OpenDeviceCount(), shared ? 1 : 0);
            });
        if (!shared) {
            kept = NUVRA_OpenDev(name.c_str());
            ASSERT_NE(kept, nullptr);
        }
    }
    EXPECT_EQ(NUVRA_CloseDev(kept), 1);
}

}  // namespace
}  // namespace nuvra::test
