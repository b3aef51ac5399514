// Opening and closing cards through the exports: the mount sequence, the
// device and handle tables, sharing by exact name, and what failures leave.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "dir/directory.h"
#include "platform/named_semaphore.h"
#include "support/api_fixture.h"
#include "volume/device.h"

namespace nuvra::test {
namespace {

// Tests how cards are opened, shared and closed, mostly on simulated cards laid out in memory. An
// open goes from the device name to a Device holding the mounted volume, and returns a handle that
// refers to it; the tests look at both sides, through the exports and through Registry's counts
// and lookups. Registry is shared by the whole process, so a test that expects exact counts relies
// on starting with empty tables. The last result is shared too, and has to be read before another
// call can replace it.
class RegistryTest : public ApiTest {};

TEST_F(RegistryTest, MountsThePartitionedTemplateCardWithItsGeometry) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_GetError(), NUVRA_OK);

    const VolumeParams& p = DeviceOf(h)->GetVolume().params;
    // The areas follow one another: boot sector 41, first FAT at 42, second at 45, root directory
    // at 48, data at 64. A FAT of 1000 entries at 12 bits takes 1500 bytes, hence three sectors.
    EXPECT_EQ(p.bootSectorLba, 41u);
    EXPECT_EQ(p.bootSectorLba + 1, 42u);
    EXPECT_EQ(p.bootSectorLba + 1 + p.sectorsPerFat, 45u);
    EXPECT_EQ(p.rootDirFirstSector, 48u);
    EXPECT_EQ(p.rootDirSectors, 16u);
    EXPECT_EQ(p.firstDataSector, 64u);
    EXPECT_EQ(p.fatEntryCount, 1000u);
    EXPECT_EQ(p.bytesPerCluster, 16384u);
    EXPECT_EQ(p.isFat12, 1u);

    MediaAttributes media{};
    ASSERT_EQ(NUVRA_GetMeidaAttribute(h, &media), 1);
    // The total covers the whole card, including the sectors before the boot sector and the file
    // system's own tables. Free space counts clusters only: entries 0 and 1 of the 1000 are
    // reserved, which leaves 998, and 998 * 32 sectors + 64 = 32000 fills the card exactly.
    EXPECT_EQ(media.totalBytes, 32000u * 512u);
    EXPECT_EQ(media.usedBytes, 0u);
    EXPECT_EQ(media.freeBytes, 998u * 16384u);
    EXPECT_EQ(media.badBytes, 0u);
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

TEST_F(RegistryTest, PartitionedCardOfNoTableSizeIsRefusedAndLeavesTheTablesEmpty) {
    // One sector more than in the test above with the same layout, so the capacity is what brings
    // the refusal.
    SimCard card(32001);
    LayOut16MbSetA(card);
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(Registry::Instance().OpenHandleCount(), 0);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
}

// One row of the mount test: arm prepares a card that is already laid out, and expected is the
// last result after the open. NUVRA_OK marks a row whose mount must succeed in spite of the fault.
// The lambdas capture nothing, which is what lets them convert to the plain function pointer.
struct MountFailure {
    const char* what;
    void (*arm)(const SimCard& card);
    std::uint32_t expected;
    std::uint32_t readyTests;  // media tests the mount made
};

// Only CVN_E_NOT_READY is tried again, up to three media tests in all; after the third the mount
// gives NUVRA_E_NOT_READY. Two faults therefore still end in a mount, on the third test. Any other
// code here ends the mount on its first occurrence and reaches the caller unchanged.
const MountFailure kMountFailures[] = {
    {"not ready three times",
     [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READY, 3, CVN_E_NOT_READY, 0); },
     NUVRA_E_NOT_READY, 3},
    {"not ready twice, then ready",
     [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READY, 2, CVN_E_NOT_READY, 0); }, NUVRA_OK,
     3},
    {"another media state fails at once",
     [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READY, 1, CVN_E_IO, 0); }, CVN_E_IO, 1},
    {"sector 0 cannot be read",
     [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READ, 1, CVN_E_IO, 0); }, CVN_E_IO, 1},
    {"the boot sector cannot be read",
     [](const SimCard& c) { CVNT_ArmFault(c.DeviceName().c_str(), CVNT_FAULT_READ, 2, CVN_E_IO, 0); }, CVN_E_IO, 1},
    {"sector 0 without its signature",
     [](const SimCard& c) {
         const std::uint8_t zero = 0;
         // Offset 511 is the last byte of sector 0 and the second byte of its 55 AA signature, so
         // clearing it alone is enough. The cast is needed because arm receives the card as const.
         const_cast<SimCard&>(c).Write(511, &zero, 1);
     },
     NUVRA_E_BAD_FORMAT, 1},
};

TEST_F(RegistryTest, MountFailuresGiveTheirCodeAndLeaveNothingBehind) {
    for (const MountFailure& f : kMountFailures) {
        SCOPED_TRACE(f.what);
        SimCard card(32000);
        LayOut16MbSetA(card);
        f.arm(card);
        // Laying out the card may touch the counters, so they are cleared last and count the mount
        // alone.
        card.ResetCounters();
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        EXPECT_EQ(NUVRA_GetError(), f.expected);
        EXPECT_EQ(card.Counters().readyTests, f.readyTests);
        if (f.expected == NUVRA_OK) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(NUVRA_CloseDev(h), 1);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
            EXPECT_EQ(Registry::Instance().OpenHandleCount(), 0);
            // The name is free again: the next open starts from scratch.
            CVNT_ClearFaults(card.DeviceName().c_str());
        }
    }
}

TEST_F(RegistryTest, OneNameSharesOneMountAndCaseMakesAnotherName) {
    SimCard upper(32000);
    LayOut16MbSetA(upper);
    NUVRA_DEVICE a = NUVRA_OpenDev(upper.DeviceName().c_str());
    ASSERT_NE(a, nullptr);
    // With the counters cleared after the first open, zero reads below show that the second open
    // used the existing mount.
    upper.ResetCounters();
    NUVRA_DEVICE b = NUVRA_OpenDev(upper.DeviceName().c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(DeviceOf(a), DeviceOf(b));
    EXPECT_EQ(upper.Counters().reads, 0u) << "a shared Device is not mounted again";
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 1);

    // The Device lives as long as its last handle: closing a leaves one device and b still able to
    // list, and closing b empties the table.
    EXPECT_EQ(NUVRA_CloseDev(a), 1);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 1);
    std::uint32_t count = 8;
    DirListing records[8];
    EXPECT_EQ(NUVRA_ListDir(b, records, &count), 1) << "the other handle keeps the mount";
    EXPECT_EQ(NUVRA_CloseDev(b), 1);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);

    // A name that differs only in case names another card.
    std::string lowerName = upper.Name();
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Stops the test if the name has no upper-case letter, since both names would then mean the
    // same card.
    ASSERT_NE(lowerName, upper.Name());
    ASSERT_EQ(CVNT_CreateSimCard(lowerName.c_str(), 32000), CVN_OK);
    const std::string lowerDevice = "sim:" + lowerName;
    // The first card must be open during the next call: if names were compared without case, that
    // open would share this mount and succeed instead of failing on the blank card.
    NUVRA_DEVICE x = NUVRA_OpenDev(upper.DeviceName().c_str());
    EXPECT_FAILS_WITH(NUVRA_OpenDev(lowerDevice.c_str()), NUVRA_E_BAD_FORMAT) << "the blank card is another device";
    EXPECT_EQ(NUVRA_CloseDev(x), 1);
    CVNT_DestroySimCard(lowerName.c_str());
}

TEST_F(RegistryTest, TablesHoldSixteenHandlesAndSixDevices) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    std::vector<NUVRA_DEVICE> handles;
    // All sixteen handles share one card, so only the handle table fills and the device table
    // holds a single entry.
    for (int i = 0; i < 16; ++i) {
        handles.push_back(NUVRA_OpenDev(card.DeviceName().c_str()));
        ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_TOO_MANY);
    for (NUVRA_DEVICE h : handles) EXPECT_EQ(NUVRA_CloseDev(h), 1);
    handles.clear();

    std::vector<std::unique_ptr<SimCard>> cards;
    for (int i = 0; i < 7; ++i) {
        cards.push_back(std::make_unique<SimCard>(32000));
        LayOut16MbSetA(*cards.back());
    }
    // Six handles are far below the limit of sixteen, so the seventh card is refused by the device
    // table.
    for (int i = 0; i < 6; ++i) {
        handles.push_back(NUVRA_OpenDev(cards[static_cast<std::size_t>(i)]->DeviceName().c_str()));
        ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_FAILS_WITH(NUVRA_OpenDev(cards[6]->DeviceName().c_str()), NUVRA_E_TOO_MANY);
    EXPECT_EQ(NUVRA_CloseDev(handles[2]), 1);
    NUVRA_DEVICE seventh = NUVRA_OpenDev(cards[6]->DeviceName().c_str());
    EXPECT_NE(seventh, nullptr) << "a freed device slot is used again";
}

TEST_F(RegistryTest, DeviceNamesAreChecked) {
    const std::string tooLong(64, 'x');
    // Four characters of prefix and 59 more make 63, the longest name accepted; tooLong has 64. No
    // such card exists, so this open still fails, but with a different code.
    const std::string longest = "sim:" + std::string(59, 'y');
    const char* names[] = {nullptr, "", tooLong.c_str()};
    for (const char* name : names) {
        EXPECT_FAILS_WITH(NUVRA_OpenDev(name), NUVRA_E_INVALID_ARG);
    }
    EXPECT_EQ(NUVRA_OpenDev(longest.c_str()), nullptr);
    EXPECT_NE(NUVRA_GetError(), NUVRA_E_INVALID_ARG) << "63 characters fit";
    EXPECT_FAILS_WITH(NUVRA_OpenDev("/no/such/card.img"), CVN_E_NO_DEVICE);
}

TEST_F(RegistryTest, ACardHeldByAnotherObjectIsInUse) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    // The semaphore that guards a card is named after its device name, so taking it here makes the
    // card look held by someone else.
    auto holder = NamedSemaphore::Open(card.DeviceName());
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->TryAcquire());
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_DEVICE_IN_USE);
    // The second try shows that a refused open does not release a semaphore it never acquired.
    EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_DEVICE_IN_USE) << "the holder still holds it";
    holder.reset();
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    EXPECT_NE(h, nullptr);
}

TEST_F(RegistryTest, BadHandlesAreRefusedWithoutSideEffects) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NUVRA_CloseDev(h), 1);
    int forged = 0;
    // Three kinds of bad handle: null, the address of an object that was never a handle, and a
    // handle that was valid until it was closed.
    const NUVRA_DEVICE bad[] = {nullptr, reinterpret_cast<NUVRA_DEVICE>(&forged), h};
    for (NUVRA_DEVICE b : bad) {
        std::uint32_t count = 4;
        EntryInfo info{};
        MediaAttributes media{};
        std::uint32_t timeout = 5;
        EXPECT_FAILS_WITH(NUVRA_ListDir(b, nullptr, &count), NUVRA_E_BAD_HANDLE);
        // The in and out arguments must come back untouched, here count and further down timeout.
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(NUVRA_GetAttribute(b, "X", &info), 0);
        EXPECT_FAILS_WITH(NUVRA_Open(b, "X", 1), NUVRA_E_BAD_HANDLE);
        EXPECT_EQ(NUVRA_GetMeidaAttribute(b, &media), 0);
        EXPECT_EQ(NUVRA_CloseDev(b), 0);
        EXPECT_FAILS_WITH(NUVRA_SetWindow(b, 7), NUVRA_E_BAD_HANDLE);
        EXPECT_FAILS_WITH(NUVRA_SetTimeout(b, &timeout), NUVRA_E_BAD_HANDLE);
        EXPECT_EQ(timeout, 5u);
    }
}

TEST_F(RegistryTest, WindowListAndTimeout) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NUVRA_SetWindow(h, 0), 1) << "0 is stored and leaves the entry free";
    // All 32 values fit after the 0 above, so storing 0 used up no entry.
    for (std::uint32_t i = 1; i <= 32; ++i) ASSERT_EQ(NUVRA_SetWindow(h, i), 1) << i;
    MediaAttributes media{};
    // A successful call directly before the refused one, so the last result is known to be
    // NUVRA_OK when window 33 finds the list full.
    ASSERT_EQ(NUVRA_GetMeidaAttribute(h, &media), 1);
    EXPECT_FAILS_WITH(NUVRA_SetWindow(h, 33), NUVRA_OK) << "a full list leaves the last result alone";

    // The argument works both ways: it brings the new timeout and takes back the old one. The
    // first call returns the initial 0, the second the 1500 set by the first.
    std::uint32_t timeout = 1500;
    EXPECT_EQ(NUVRA_SetTimeout(h, &timeout), 1);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_OK);
    EXPECT_EQ(timeout, 0u) << "the previous value comes back";
    timeout = 20;
    EXPECT_EQ(NUVRA_SetTimeout(h, &timeout), 1);
    EXPECT_EQ(timeout, 1500u);
    EXPECT_FAILS_WITH(NUVRA_SetTimeout(h, nullptr), NUVRA_E_INVALID_ARG);
}

TEST_F(RegistryTest, BusySemaphoresAnswerAtOnceAndChangeNothing) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    DeviceHandle* handle = Registry::Instance().FindHandle(h);

    // Another thread holds the handle.
    std::thread([&] { ASSERT_TRUE(handle->HandleSemaphore().TryAcquire()); }).join();
    std::uint32_t count = 4;
    EXPECT_FAILS_WITH(NUVRA_ListDir(h, nullptr, &count), NUVRA_E_BUSY);
    // A null path is refused before the semaphore is tried, so the answer is not NUVRA_E_BUSY.
    EXPECT_FAILS_WITH(NUVRA_CreateDir(h, nullptr), NUVRA_E_INVALID_ARG) << "checks before the lock answer first";
    EXPECT_FAILS_WITH(NUVRA_Open(h, "A.TXT", 1), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_CloseDev(h), NUVRA_E_BUSY);
    std::thread([&] { handle->HandleSemaphore().Release(); }).join();

    // Another handle's operation holds the Device: closing is all or nothing.
    Device* device = DeviceOf(h);
    // Now the handle's own semaphore is free and only the Device's is taken. A refused call has to
    // give back whatever it took on the way; otherwise the final close would find the handle busy.
    ASSERT_TRUE(device->OperationSemaphore().TryAcquire());
    EXPECT_FAILS_WITH(NUVRA_ListDir(h, nullptr, &count), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_CloseDev(h), NUVRA_E_BUSY);
    EXPECT_EQ(Registry::Instance().FindHandle(h), handle) << "the handle stays valid";
    device->OperationSemaphore().Release();
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

TEST_F(RegistryTest, TwoCardsAtOnceKeepTheirOwnTables) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    ScratchDir dir;
    const std::string a = dir.File("a.img");
    const std::string b = dir.File("b.img");
    // Different FAT types on purpose: with 4 sectors to a cluster, 8192 sectors give about 2000
    // clusters, within FAT12, and 40960 give about 10000, which needs FAT16.
    MakeFatImage(a, 8192, 12, 4);
    MakeFatImage(b, 40960, 16, 4);
    McopyTo(a, PatternBytes(100000, 1), "BIG.BIN");
    McopyTo(b, PatternBytes(5000, 2), "SMALL.BIN");

    NUVRA_DEVICE ha = NUVRA_OpenDev(a.c_str());
    NUVRA_DEVICE hb = NUVRA_OpenDev(b.c_str());
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    MediaAttributes ma{}, mb{};
    ASSERT_EQ(NUVRA_GetMeidaAttribute(ha, &ma), 1);
    ASSERT_EQ(NUVRA_GetMeidaAttribute(hb, &mb), 1);
    // The division rounds down to 48 whole clusters and the added 2048 covers the partly filled
    // last one: 49 * 2048 = 100352.
    EXPECT_EQ(ma.usedBytes, 100000u / 2048 * 2048 + 2048) << "49 clusters of 2 KB";
    EXPECT_EQ(mb.usedBytes, 6144u) << "3 clusters of 2 KB";
    EXPECT_EQ(ma.totalBytes, 8192u * 512);
    EXPECT_EQ(mb.totalBytes, 40960u * 512);
    EntryInfo info{};
    // Each name is looked up on its own card, so the file on the second is not found through the
    // first.
    EXPECT_EQ(NUVRA_GetAttribute(ha, "SMALL.BIN", &info), 0);
    EXPECT_EQ(NUVRA_GetAttribute(hb, "SMALL.BIN", &info), 1);
    EXPECT_EQ(info.size, 5000u);
}

TEST_F(RegistryTest, DetachClosesEveryHandle) {
    SimCard card(32000);
    LayOut16MbSetA(card);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    // Detach closes the open handle itself. The card opens again after LibraryAttach, so its name
    // was released as well, and no open succeeds in between.
    LibraryDetach();
    EXPECT_EQ(Registry::Instance().FindHandle(h), nullptr);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
    EXPECT_EQ(NUVRA_OpenDev(card.DeviceName().c_str()), nullptr) << "no registry after detach";
    ASSERT_TRUE(LibraryAttach());
    h = NUVRA_OpenDev(card.DeviceName().c_str());
    EXPECT_NE(h, nullptr);
}

// A medium of 4 GiB or more has more bytes than the record's 32-bit total
// can say: it reports the ceiling, never the capacity wrapped around.
TEST_F(RegistryTest, MediaOfFourGigabytesOrMoreReportTheCeiling) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    ScratchDir dir;
    const std::string image = dir.File("volume.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, 8192, 12, 4));
    std::ifstream in(image, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(volume.size(), 8192u * 512);
    // 8388608 * 512 is exactly 2^32, which would wrap to 0 in 32 bits; 2048 sectors more would
    // wrap to 1048576. Both must give the ceiling.
    for (const std::uint32_t sectors : {8388608u, 8388608u + 2048u}) {
        SCOPED_TRACE(sectors);
        SimCard card(sectors);
        // The volume covers only the first 8192 sectors of the card, so the total checked below
        // comes from the card's capacity and not from the volume's size.
        card.Write(0, volume.data(), volume.size());
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
        MediaAttributes media{};
        EXPECT_EQ(NUVRA_GetMeidaAttribute(h, &media), 1) << std::hex << NUVRA_GetError();
        EXPECT_EQ(media.totalBytes, 0xFFFFFFFFu);
        EXPECT_EQ(media.usedBytes, 0u);
        EXPECT_GT(media.freeBytes, 0u);
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
}

}  // namespace
}  // namespace nuvra::test
