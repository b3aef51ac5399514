// The format exports on the registry's side: what they refuse (a full handle
// table, a name in use here or elsewhere, a taken registry semaphore), and a
// physical format that keeps the registry from NUVRA_MediaFormat to the
// NUVRA_isFormatDone that sees its end, also across a process detach.
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>

#include "platform/named_semaphore.h"
#include "support/api_fixture.h"

namespace nuvra::test {
namespace {

class FormatRequestTest : public ApiTest {
protected:
    // A card of the 16 MB class with a fresh layout of set A.
    static void Lay(const SimCard& card) {
        ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << std::hex << NUVRA_GetError();
    }
    // Polls until the running physical format has ended; the code that ended it.
    static Result WaitForEnd() {
        for (int i = 0; i < 20000; ++i) {
            const Result r = NUVRA_isFormatDone();
            if (r != CVN_E_FORMAT_RUNNING) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return CVN_E_FORMAT_RUNNING;
    }
};

bool AllErased(const SimCard& card, std::uint32_t sector) {
    return card.ReadSector(sector) == std::string(512, char(0xFF));
}

TEST_F(FormatRequestTest, PhysicalFormatHoldsTheRegistryUntilAPollSeesItsEnd) {
    SimCard other(32000);
    Lay(other);
    NUVRA_DEVICE open = NUVRA_OpenDev(other.DeviceName().c_str());
    ASSERT_NE(open, nullptr);
    SimCard card(32000);
    Lay(card);
    SimCard third(32000);
    Lay(third);

    ASSERT_EQ(CVNT_HoldFormat(card.Name().c_str(), 1), CVN_OK);
    ASSERT_EQ(NUVRA_MediaFormat(card.DeviceName().c_str()), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_GetError(), NUVRA_OK);
    other.ResetCounters();
    third.ResetCounters();

    // Every registry request is refused at once meanwhile.
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_OpenDev(third.DeviceName().c_str()), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_Format(third.DeviceName().c_str(), 1), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_MediaFormat(third.DeviceName().c_str()), NUVRA_E_BUSY);
    EXPECT_EQ(third.Counters().readyTests + third.Counters().writes, 0u) << "nothing was done";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NUVRA_isFormatDone(), CVN_E_FORMAT_RUNNING);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BUSY) << "the poll leaves the last result alone";

    // A handle already open keeps working, and closes.
    EXPECT_EQ(NUVRA_CreateDir(open, "KEEP"), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(ListAll(open).size(), 1u);
    EXPECT_EQ(NUVRA_CloseDev(open), 1);

    // The end is seen by a poll from another thread.
    ASSERT_EQ(CVNT_HoldFormat(card.Name().c_str(), 0), CVN_OK);
    Result ended = 0;
    std::thread poller([&] { ended = WaitForEnd(); });
    poller.join();
    EXPECT_TRUE(ended == CVN_E_FORMAT_ENDED || ended == CVN_OK) << std::hex << ended;
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK) << "nothing runs any more";

    // The card is erased: no file system until a logical format.
    EXPECT_TRUE(AllErased(card, 0));
    EXPECT_TRUE(AllErased(card, 41));
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_BAD_FORMAT);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 1), 1) << std::hex << NUVRA_GetError();
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    EXPECT_TRUE(ListAll(h).empty());
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
}

// A card pulled while its physical format runs can never report the end: the
// poll that sees it gone ends the format, with the card's code, and the
// registry is free again.  The format never finished, so later polls keep
// that code until another format starts.
TEST_F(FormatRequestTest, APulledCardEndsItsPhysicalFormatWithItsCode) {
    SimCard card(32000);
    Lay(card);
    SimCard other(32000);
    Lay(other);
    ASSERT_EQ(CVNT_HoldFormat(card.Name().c_str(), 1), CVN_OK);
    ASSERT_EQ(NUVRA_MediaFormat(card.DeviceName().c_str()), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_isFormatDone(), CVN_E_FORMAT_RUNNING);
    ASSERT_EQ(CVNT_PullCard(card.Name().c_str()), CVN_OK);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_E_NOT_READY);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_E_NOT_READY) << "a format that did not finish is never done";
    NUVRA_DEVICE h = NUVRA_OpenDev(other.DeviceName().c_str());
    EXPECT_NE(h, nullptr) << "the registry is free: " << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
    CVNT_HoldFormat(card.Name().c_str(), 0);

    // The next format that runs to its end clears it.
    ASSERT_EQ(NUVRA_MediaFormat(other.DeviceName().c_str()), 1) << std::hex << NUVRA_GetError();
    const Result ended = WaitForEnd();
    EXPECT_TRUE(ended == CVN_E_FORMAT_ENDED || ended == CVN_OK) << std::hex << ended;
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);
}

// Not ready for a moment while the erase runs is no end: the format keeps
// running, keeps the registry, and ends on its own end code.
TEST_F(FormatRequestTest, APassingNotReadyNeverEndsAPhysicalFormat) {
    SimCard card(32000);
    Lay(card);
    ASSERT_EQ(CVNT_HoldFormat(card.Name().c_str(), 1), CVN_OK);
    ASSERT_EQ(NUVRA_MediaFormat(card.DeviceName().c_str()), 1) << std::hex << NUVRA_GetError();
    ASSERT_EQ(CVNT_ArmFault(card.DeviceName().c_str(), CVNT_FAULT_READY, 3, CVN_E_NOT_READY, 0), CVN_OK);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(NUVRA_isFormatDone(), CVN_E_FORMAT_RUNNING) << "poll " << i;
    EXPECT_EQ(CVNT_FaultsHit(card.DeviceName().c_str()), 3u);
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_BUSY) << "the format still holds the registry";

    ASSERT_EQ(CVNT_HoldFormat(card.Name().c_str(), 0), CVN_OK);
    const Result ended = WaitForEnd();
    EXPECT_TRUE(ended == CVN_E_FORMAT_ENDED || ended == CVN_OK) << std::hex << ended;
    EXPECT_TRUE(AllErased(card, 0));
    EXPECT_TRUE(AllErased(card, 31999));
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);
}

TEST_F(FormatRequestTest, RefusedPhysicalFormatsLeaveTheRegistryIdle) {
    struct Case {
        const char* what;
        void (*arm)(const SimCard& card);
        Result expected;
        std::uint32_t readyTests;
    };
    const Case cases[] = {
        {"write-protected card", [](const SimCard& c) { CVNT_SetReadOnly(c.Name().c_str(), 1); }, CVN_E_WRITE_PROTECTED,
         1},
        {"not ready three times",
         [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READY, 3, CVN_E_NOT_READY, 0); },
         NUVRA_E_NOT_READY, 3},
        {"another medium state",
         [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READY, 1, CVN_E_IO, 0); }, CVN_E_IO,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimCard card(32000);
        Lay(card);
        c.arm(card);
        card.ResetCounters();
        EXPECT_FAILS_WITH(NUVRA_MediaFormat(card.DeviceName().c_str()), c.expected);
        EXPECT_EQ(card.Counters().readyTests, c.readyTests);
        EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK) << "no format was recorded";
        CVNT_SetReadOnly(card.Name().c_str(), 0);
        // No erase began: the layout is intact and the card opens at once.
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
    EXPECT_FAILS_WITH(NUVRA_MediaFormat("sim:no-such-card-here"), CVN_E_NO_DEVICE);
    EXPECT_FAILS_WITH(NUVRA_Format("sim:no-such-card-here", 0), CVN_E_NO_DEVICE);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);
}

TEST_F(FormatRequestTest, DetachStopsARunningPhysicalFormat) {
    SimCard card(32000);
    Lay(card);
    ASSERT_EQ(CVNT_HoldFormat(card.Name().c_str(), 1), CVN_OK);
    ASSERT_EQ(NUVRA_MediaFormat(card.DeviceName().c_str()), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_isFormatDone(), CVN_E_FORMAT_RUNNING);

    LibraryDetach();
    ASSERT_TRUE(LibraryAttach());
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);
    // The erase never began and was stopped; the card's name is free again.
    EXPECT_FALSE(AllErased(card, 0));
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
    EXPECT_FALSE(AllErased(card, 41));
}

TEST_F(FormatRequestTest, AFullHandleTableRefusesBothFormats) {
    SimCard card(32000);
    Lay(card);
    SimCard target(32000);
    Lay(target);
    std::vector<NUVRA_DEVICE> handles;
    for (int i = 0; i < 16; ++i) {
        handles.push_back(NUVRA_OpenDev(card.DeviceName().c_str()));
        ASSERT_NE(handles.back(), nullptr) << i;
    }
    target.ResetCounters();
    EXPECT_FAILS_WITH(NUVRA_Format(target.DeviceName().c_str(), 1), NUVRA_E_TOO_MANY);
    EXPECT_FAILS_WITH(NUVRA_MediaFormat(target.DeviceName().c_str()), NUVRA_E_TOO_MANY);
    EXPECT_EQ(target.Counters().readyTests + target.Counters().writes, 0u);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);

    EXPECT_EQ(NUVRA_CloseDev(handles.back()), 1);
    handles.pop_back();
    EXPECT_EQ(NUVRA_Format(target.DeviceName().c_str(), 1), 1) << "a free slot is all it needs";
    EXPECT_EQ(Registry::Instance().OpenHandleCount(), 15) << "the slot is not taken";
    for (NUVRA_DEVICE h : handles) EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

TEST_F(FormatRequestTest, ANameInUseIsRefusedAndKeepsItsCard) {
    SimCard card(32000);
    Lay(card);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    const std::string before = card.ReadSector(0) + card.ReadSector(41) + card.ReadSector(42);
    card.ResetCounters();

    EXPECT_FAILS_WITH(NUVRA_Format(card.DeviceName().c_str(), 1), NUVRA_E_DEVICE_IN_USE);
    EXPECT_FAILS_WITH(NUVRA_MediaFormat(card.DeviceName().c_str()), NUVRA_E_DEVICE_IN_USE);
    EXPECT_EQ(card.Counters().writes + card.Counters().readyTests, 0u);
    EXPECT_EQ(card.ReadSector(0) + card.ReadSector(41) + card.ReadSector(42), before);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);
    // The handle and its Device are as they were.
    EXPECT_EQ(NUVRA_CreateDir(h, "STILL"), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(DeviceOf(h)->GetVolume().params.bootSectorLba, 41u);
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
    EXPECT_EQ(NUVRA_Format(card.DeviceName().c_str(), 1), 1) << "free once its last handle is closed";
}

TEST_F(FormatRequestTest, ANameInUseOnlyUnderAnotherCaseIsFormatted) {
    const std::string lower = "fmtcase" + std::to_string(::getpid());
    const std::string upper = "FMTCASE" + std::to_string(::getpid());
    ASSERT_EQ(CVNT_CreateSimCard(lower.c_str(), 32000), CVN_OK);
    ASSERT_EQ(CVNT_CreateSimCard(upper.c_str(), 32000), CVN_OK);
    ASSERT_EQ(NUVRA_Format(("sim:" + lower).c_str(), 0), 1);
    NUVRA_DEVICE h = NUVRA_OpenDev(("sim:" + lower).c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();

    EXPECT_EQ(NUVRA_Format(("sim:" + upper).c_str(), 1), 1) << std::hex << NUVRA_GetError();
    NUVRA_DEVICE u = NUVRA_OpenDev(("sim:" + upper).c_str());
    ASSERT_NE(u, nullptr) << std::hex << NUVRA_GetError();
    EXPECT_EQ(DeviceOf(u)->GetVolume().params.bootSectorLba, 55u);
    EXPECT_EQ(DeviceOf(h)->GetVolume().params.bootSectorLba, 41u);
    EXPECT_EQ(NUVRA_CloseDev(u), 1);
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
    CVNT_DestroySimCard(lower.c_str());
    CVNT_DestroySimCard(upper.c_str());
}

TEST_F(FormatRequestTest, ANameHeldByAnotherDeviceObjectIsRefused) {
    SimCard card(32000);
    Lay(card);
    auto holder = NamedSemaphore::Open(card.DeviceName());
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->TryAcquire());
    card.ResetCounters();
    EXPECT_FAILS_WITH(NUVRA_Format(card.DeviceName().c_str(), 1), NUVRA_E_DEVICE_IN_USE);
    EXPECT_FAILS_WITH(NUVRA_MediaFormat(card.DeviceName().c_str()), NUVRA_E_DEVICE_IN_USE);
    EXPECT_EQ(card.Counters().writes, 0u);
    EXPECT_EQ(NUVRA_isFormatDone(), NUVRA_OK);
    holder->Release();
    EXPECT_EQ(NUVRA_Format(card.DeviceName().c_str(), 1), 1) << std::hex << NUVRA_GetError();
}

TEST_F(FormatRequestTest, ATakenRegistrySemaphoreRefusesBothFormatsAtOnce) {
    SimCard card(32000);
    Lay(card);
    Semaphore* registry = Registry::Instance().RegistrySemaphore();
    ASSERT_NE(registry, nullptr);
    ASSERT_TRUE(registry->TryAcquire());
    card.ResetCounters();
    EXPECT_FAILS_WITH(NUVRA_Format(card.DeviceName().c_str(), 1), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_MediaFormat(card.DeviceName().c_str()), NUVRA_E_BUSY);
    EXPECT_EQ(card.Counters().readyTests + card.Counters().writes, 0u);
    registry->Release();

    // A logical format holds the semaphore only for its own call.
    EXPECT_EQ(NUVRA_Format(card.DeviceName().c_str(), 1), 1);
    EXPECT_FALSE(registry->IsTaken());
    EXPECT_EQ(NUVRA_Format(card.DeviceName().c_str(), 1), 1);
    EXPECT_FAILS_WITH(NUVRA_Format(nullptr, 1), NUVRA_E_INVALID_ARG);
    EXPECT_FALSE(registry->IsTaken());
}

}  // namespace
}  // namespace nuvra::test
