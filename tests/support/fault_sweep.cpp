/*
 * Repeats an operation with its first, second, third request failing until a run goes by
 * untouched. FaultSweep drives the arm and disarm functions of a Fault, and RequestFault builds
 * such a pair on the block library's CVNT calls. A fatal gtest failure only leaves the function it
 * happens in, so the sweep asks for one after arming, after the run and after the check.
 */
#include "support/fault_sweep.h"

#include <gtest/gtest.h>

#include "corvane_test.h"

namespace nuvra::test {

Fault RequestFault(const std::string& deviceName, std::uint32_t kind, std::uint32_t code) {
    return Fault{
        kind == CVNT_FAULT_READ    ? "read"
        : kind == CVNT_FAULT_WRITE ? "write"
                                   : "request",
        [deviceName, kind, code](std::uint32_t k) {
            ASSERT_EQ(CVNT_ArmFault(deviceName.c_str(), kind, k, code, 0), CVN_OK);
        },
        [deviceName] {
            const bool hit = CVNT_FaultsHit(deviceName.c_str()) != 0;
            EXPECT_EQ(CVNT_ClearFaults(deviceName.c_str()), CVN_OK);
            return hit;
        },
    };
}

std::uint32_t FaultSweep(const Fault& fault, const std::function<void()>& body,
                         const std::function<void(std::uint32_t k, bool hit)>& check, std::uint32_t limit) {
    for (std::uint32_t k = 1; k <= limit; ++k) {
        SCOPED_TRACE(fault.what + " " + std::to_string(k) + " fails");
        fault.arm(k);
        if (!::testing::Test::HasFatalFailure()) body();
        // Disarmed whatever happened, so that nothing after the sweep fails.
        const bool hit = fault.disarm();
        if (::testing::Test::HasFatalFailure()) return k;
        check(k, hit);
        // A body with 3 requests hits in runs 1 to 3; run 4 does not, so check gets (4, false) and
        // 4 is returned.
        if (!hit || ::testing::Test::HasFatalFailure()) return k;
    }
    ADD_FAILURE() << "the " << fault.what << " sweep never ran without a fault";
    return limit;
}

}  // namespace nuvra::test
