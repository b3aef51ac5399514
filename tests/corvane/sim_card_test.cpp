// Simulated cards: making them, their bytes, images in and out (for the
// oracles), and the device list.
#include <cstring>
#include <filesystem>

#include "corvane_fixture.h"

namespace corvane_test {
namespace {

using SimCardTest = CorvaneTest;

TEST_F(SimCardTest, NamesAndSizesAreChecked) {
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_CreateSimCard("", 8));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_CreateSimCard("sim:card", 8));  // the prefix is not part of the name
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_CreateSimCard(nullptr, 8));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_CreateSimCard("card", 0));
    // One character more than the longest name, which is made and opened below.
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_CreateSimCard(std::string(252, 'n').c_str(), 8));
    // The longest name still fits a device list record and opens.
    const std::string longest(251, 'n');
    // 251 characters, the four of "sim:" and a terminating zero make 256 bytes; the refused name
    // of 252 would need 257.
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard(longest.c_str(), 8));
    Device device("sim:" + longest);
    EXPECT_CODE(CVN_OK, device.Ready());

    // The refused creation with 0 sectors must have left nothing behind, so each call that names
    // "card" here finds no device.
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_DestroySimCard("card"));
    Bytes buffer(4);
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_ReadSimCard("card", 0, buffer.data(), 4));
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_PullCard("card"));
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_HoldFormat("card", 1));
    // A null name is a bad argument, not a card that can't be found.
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_PullCard(nullptr));
}

TEST_F(SimCardTest, BytesGoInAndOutWithinTheCardOnly) {
    // 300 sectors are 153600 bytes: two full chunks take 131072 and the third is filled only in
    // part, so the card's end is not a chunk's end.
    constexpr std::uint32_t kSectors = 300;  // past two 64 KiB chunks
    constexpr std::uint64_t kSize = std::uint64_t{kSectors} * CVN_SECTOR_SIZE;
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", kSectors));
    EXPECT_EQ(Bytes(kSize, 0), SimBytes("card", 0, kSize));

    // A run across a chunk boundary, read back through a device too.
    const Bytes run = Sectors(0, 2, 3);
    // Offset 64836 puts 700 of the run's 1024 bytes in the first chunk and 324 in the second. It
    // is no multiple of the sector size either, so the run starts and ends inside a sector.
    const std::uint64_t at = 65536 - 700;
    ASSERT_CODE(CVN_OK, CVNT_WriteSimCard("card", at, run.data(), run.size()));
    Bytes expected(kSize, 0);
    std::copy(run.begin(), run.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(expected, SimBytes("card", 0, kSize));
    Device device("sim:card");
    Bytes read;
    // One read of the whole card crosses both chunk boundaries on the device's own path, and must
    // agree with the direct access above.
    ASSERT_CODE(CVN_OK, device.Read(read, 0, kSectors));
    EXPECT_EQ(expected, read);

    Bytes buffer(16, 0x33);
    // Both edges that are still inside: a range that ends exactly at the card's size, and an empty
    // range that starts there.
    EXPECT_CODE(CVN_OK, CVNT_ReadSimCard("card", kSize - 16, buffer.data(), 16));
    EXPECT_CODE(CVN_OK, CVNT_ReadSimCard("card", kSize, buffer.data(), 0));
    // From 153585, 16 bytes end at 153601, one past the card. The range is refused as a whole, not
    // shortened.
    EXPECT_CODE(CVN_E_OUT_OF_RANGE, CVNT_ReadSimCard("card", kSize - 15, buffer.data(), 16));
    EXPECT_CODE(CVN_E_OUT_OF_RANGE, CVNT_WriteSimCard("card", kSize - 15, buffer.data(), 16));
    // These two ranges overflow 64 bits: UINT64_MAX + 2 wraps to 1, and 8 + (UINT64_MAX - 4) wraps
    // to 3. A check that simply added offset and length would take both for ranges inside the
    // card.
    EXPECT_CODE(CVN_E_OUT_OF_RANGE, CVNT_ReadSimCard("card", UINT64_MAX, buffer.data(), 2));
    EXPECT_CODE(CVN_E_OUT_OF_RANGE, CVNT_WriteSimCard("card", 8, buffer.data(), UINT64_MAX - 4));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ReadSimCard("card", 0, nullptr, 1));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_WriteSimCard("card", 0, nullptr, 1));
    // The refused writes must not have stored even the part that would have fitted.
    EXPECT_EQ(expected, SimBytes("card", 0, kSize));
}

// A cut lets `writes` writes land whole, the next one its first sectors,
// and then nothing, while every request answers success.
TEST_F(SimCardTest, APowerCutLandsAPrefixOfTheWrites) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 16));
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_ArmCut("none", 1, 0));
    // Asking about a cut that was never armed answers 0, the same as one still to come.
    EXPECT_EQ(CVNT_CutReached("card"), 0);
    Device device("sim:card");
    // One write lands whole, then two sectors of the write after it.
    ASSERT_CODE(CVN_OK, CVNT_ArmCut("card", 1, 2));
    ASSERT_CODE(CVN_OK, device.Write(Sectors(0, 4, 1), 0));  // lands whole
    // Using up the whole writes does not reach the cut yet; the write that is torn does.
    EXPECT_EQ(CVNT_CutReached("card"), 0);
    ASSERT_CODE(CVN_OK, device.Write(Sectors(4, 4, 2), 4));  // torn: 2 of 4 sectors
    EXPECT_EQ(CVNT_CutReached("card"), 1);
    ASSERT_CODE(CVN_OK, device.Write(Sectors(8, 4, 3), 8));  // lost
    // This one aims at a sector that already holds data, so a write wrongly let through would show
    // as pattern 4 where pattern 1 is expected.
    ASSERT_CODE(CVN_OK, device.Write(Sectors(0, 1, 4), 0));  // lost
    Bytes expected = Sectors(0, 4, 1);
    const Bytes torn = Sectors(4, 2, 2);
    expected.insert(expected.end(), torn.begin(), torn.end());
    // Sectors 0 to 3 hold the first write, 4 and 5 the torn one, and 6 to 15 stay zero as on a new
    // card.
    expected.resize(16 * CVN_SECTOR_SIZE, 0);
    EXPECT_EQ(expected, SimBytes("card", 0, 16 * CVN_SECTOR_SIZE));

    // Powered up again, the card takes writes as before.
    ASSERT_CODE(CVN_OK, CVNT_ClearCut("card"));
    EXPECT_EQ(CVNT_CutReached("card"), 0);
    // The same device goes on without being reopened: a cut, unlike a pulled card, does not lose
    // the medium.
    ASSERT_CODE(CVN_OK, device.Write(Sectors(8, 1, 5), 8));
    EXPECT_EQ(Sectors(8, 1, 5), SimBytes("card", 8 * CVN_SECTOR_SIZE, CVN_SECTOR_SIZE));
}

TEST_F(SimCardTest, ALargeCardCostsOnlyWhatIsWritten) {
    // 8388608 sectors of 512 bytes are 2^32 bytes, one more than 32 bits can hold, so the card's
    // size in bytes needs a 64-bit type.
    constexpr std::uint32_t kSectors = 8u * 1024 * 1024;  // 4 GiB
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", kSectors));
    Device device("sim:card");
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    ASSERT_CODE(CVN_OK, CVN_ReadCapacity(device.Handle(), &last, &size));
    // The capacity call gives the number of the last sector, not how many there are.
    EXPECT_EQ(kSectors - 1, last);
    const Bytes end = Sectors(kSectors - 3, 3, 1);
    ASSERT_CODE(CVN_OK, device.Write(end, kSectors - 3));
    Bytes read;
    // The read starts one sector before the written ones, so it joins a sector never written,
    // which must be zero, to the three at the card's end.
    ASSERT_CODE(CVN_OK, device.Read(read, kSectors - 4, 4));
    EXPECT_EQ(Bytes(CVN_SECTOR_SIZE, 0), Bytes(read.begin(), read.begin() + CVN_SECTOR_SIZE));
    EXPECT_TRUE(std::equal(end.begin(), end.end(), read.begin() + CVN_SECTOR_SIZE));
}

TEST_F(SimCardTest, SaveAndLoadCopyEveryByte) {
    constexpr std::uint32_t kSectors = 200;
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", kSectors));
    const Bytes data = Sectors(0, 7, 4);
    // The data starts at byte 76803, so the first 64 KiB are never written; the saved image must
    // still hold them as zeros, or everything after would shift.
    ASSERT_CODE(CVN_OK, CVNT_WriteSimCard("card", 150 * CVN_SECTOR_SIZE + 3, data.data(), data.size()));
    const std::string image = scratch_.File("card.img");
    ASSERT_CODE(CVN_OK, CVNT_SaveSimCard("card", image.c_str()));
    const Bytes saved = ReadFile(image);
    EXPECT_EQ(SimBytes("card", 0, std::uint64_t{kSectors} * CVN_SECTOR_SIZE), saved);

    // Into a new card, with the image's size.
    ASSERT_CODE(CVN_OK, CVNT_LoadSimCard("copy", image.c_str()));
    EXPECT_EQ(saved, SimBytes("copy", 0, saved.size()));
    Bytes past(1);
    // One byte at the image's size is already out of range, so the new card is no larger than the
    // image.
    EXPECT_CODE(CVN_E_OUT_OF_RANGE, CVNT_ReadSimCard("copy", saved.size(), past.data(), 1));

    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_LoadSimCard("copy", scratch_.File("missing.img").c_str()));
    // The path of a folder is refused like that of a missing file.
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_LoadSimCard("copy", scratch_.Path().c_str()));
    EXPECT_CODE(CVN_E_NO_DEVICE, CVNT_SaveSimCard("missing", image.c_str()));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_SaveSimCard("card", nullptr));
    // 511 bytes hold no whole sector, and a card of 0 sectors can't be made.
    ASSERT_NO_FATAL_FAILURE(WriteFile(scratch_.File("tiny.img"), Bytes(511, 1)));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_LoadSimCard("copy", scratch_.File("tiny.img").c_str()));
    EXPECT_EQ(saved, SimBytes("copy", 0, saved.size())) << "a refused load changed the card";
}

TEST_F(SimCardTest, LoadingAnImageOfTheCardsSizeKeepsItsDevicesWorking) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 16));
    Device device("sim:card");
    // The device must have found its card in before the loads; only then does a not-ready answer
    // below mean that it lost this card.
    ASSERT_CODE(CVN_OK, device.Ready());
    const std::string same = scratch_.File("same.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(same, Sectors(0, 16, 6)));
    ASSERT_CODE(CVN_OK, CVNT_LoadSimCard("card", same.c_str()));
    Bytes read;
    ASSERT_CODE(CVN_OK, device.Read(read, 0, 16));
    EXPECT_EQ(Sectors(0, 16, 6), read);

    // Another size is another card; a partial last sector is left out.
    const std::string bigger = scratch_.File("bigger.img");
    Bytes bytes = Sectors(0, 20, 7);
    // 20 sectors and 300 bytes make 10540 bytes, of which the 20 whole sectors count; the last
    // sector is therefore 19.
    bytes.resize(bytes.size() + 300, 1);
    ASSERT_NO_FATAL_FAILURE(WriteFile(bigger, bytes));
    ASSERT_CODE(CVN_OK, CVNT_LoadSimCard("card", bigger.c_str()));
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    // The old device stays lost, so the new contents are read through one opened after the load.
    Device fresh("sim:card");
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    ASSERT_CODE(CVN_OK, CVN_ReadCapacity(fresh.Handle(), &last, &size));
    EXPECT_EQ(19u, last);
    ASSERT_CODE(CVN_OK, fresh.Read(read, 0, 20));
    EXPECT_EQ(Sectors(0, 20, 7), read);
}

TEST_F(SimCardTest, AVolumeWrittenThroughTheDeviceSavesAsAnImageTheToolsAccept) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    NUVRA_REQUIRE_TOOL("mdir");
    const std::string made = scratch_.File("made.img");
    ASSERT_NO_FATAL_FAILURE(nuvra::test::MakeFatImage(made, 4096, 12));
    nuvra::test::McopyTo(made, "hello, card\n", "::/HELLO.TXT");
    const Bytes volume = ReadFile(made);
    // The copy loop below relies on this size: 32 runs of 128 sectors end exactly at sector 4096,
    // so no run reaches past the volume.
    ASSERT_EQ(4096u * CVN_SECTOR_SIZE, volume.size());

    // Sector by sector through CVN_Write, as the file system writes.
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 4096));
    {
        Device device("sim:card");
        for (std::uint32_t first = 0; first < 4096; first += 128) {
            const Bytes run(volume.begin() + first * CVN_SECTOR_SIZE, volume.begin() + (first + 128) * CVN_SECTOR_SIZE);
            ASSERT_CODE(CVN_OK, device.Write(run, first));
        }
    }
    const std::string saved = scratch_.File("saved.img");
    ASSERT_CODE(CVN_OK, CVNT_SaveSimCard("card", saved.c_str()));
    // Equal bytes show that the card changed nothing; the tools then read the saved file on their
    // own account.
    EXPECT_EQ(volume, ReadFile(saved));
    EXPECT_EQ("", nuvra::test::FsckFindings(saved));
    EXPECT_EQ("hello, card\n", nuvra::test::Mtype(saved, "::/HELLO.TXT"));
}

// The device list: the removable block devices of the system first, then the
// simulated cards in name order.
class DeviceListTest : public CorvaneTest {
protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        ASSERT_CODE(CVN_E_INVALID_ARG, CVN_ListDevice(nullptr, nullptr));
        // Counted before any card is made, so the tests can tell the system's own devices from the
        // three cards added here.
        ASSERT_CODE(CVN_OK, CVN_ListDevice(nullptr, &hostDevices_));
        // Made out of name order, so a list in order of creation would fail the tests.
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("b-pulled", 100));
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("a-plain", 2048));
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("c-locked", 64));
        ASSERT_CODE(CVN_OK, CVNT_PullCard("b-pulled"));
        ASSERT_CODE(CVN_OK, CVNT_SetReadOnly("c-locked", 1));
    }
    std::uint32_t hostDevices_ = 0;
};

TEST_F(DeviceListTest, ListsEveryDeviceWhenThereIsRoom) {
    std::uint32_t count = 0;
    ASSERT_CODE(CVN_OK, CVN_ListDevice(nullptr, &count));
    ASSERT_EQ(hostDevices_ + 3, count);

    // Two records more than needed, filled with a known byte, show whether the call writes past
    // the last device.
    std::vector<CvnDeviceEntry> list(count + 2);
    std::memset(list.data(), 0xCC, list.size() * sizeof(CvnDeviceEntry));
    // The count goes in as the room in the list and comes back as the number of records written.
    count = static_cast<std::uint32_t>(list.size());
    ASSERT_CODE(CVN_OK, CVN_ListDevice(list.data(), &count));
    ASSERT_EQ(hostDevices_ + 3, count);
    for (std::uint32_t i = 0; i < hostDevices_; ++i) {
        EXPECT_EQ(0, std::strncmp(list[i].name, "/dev/", 5)) << list[i].name;
        EXPECT_EQ(0u, list[i].flags & CVN_DEVICE_SIMULATED);
    }
    struct Expected {
        const char* name;
        std::uint32_t sectors;
        std::uint32_t flags;
    };
    // A pulled card stays in the list: it shows 0 sectors instead of its 100, and no flag of its
    // own.
    const Expected sims[] = {{"sim:a-plain", 2048, CVN_DEVICE_SIMULATED},
                             {"sim:b-pulled", 0, CVN_DEVICE_SIMULATED},
                             {"sim:c-locked", 64, CVN_DEVICE_SIMULATED | CVN_DEVICE_READ_ONLY}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const CvnDeviceEntry& entry = list[hostDevices_ + i];
        // The string comparison below reads up to a terminator, so the test stops here if the
        // record has none.
        ASSERT_NE(nullptr, std::memchr(entry.name, '\0', sizeof entry.name));
        EXPECT_STREQ(sims[i].name, entry.name);
        EXPECT_EQ(sims[i].sectors, entry.sectorCount) << sims[i].name;
        EXPECT_EQ(sims[i].flags, entry.flags) << sims[i].name;
        // The name is a name to open.
        std::uint32_t handle = 0;
        // Opening works for the pulled card too; a missing medium shows only in the requests that
        // follow.
        EXPECT_CODE(CVN_OK, CVN_OpenDev(entry.name, &handle));
        EXPECT_CODE(CVN_OK, CVN_CloseDev(handle));
    }
    // The records past the last were not written.
    const auto* tail = reinterpret_cast<const unsigned char*>(&list[count]);
    EXPECT_TRUE(std::all_of(tail, tail + 2 * sizeof(CvnDeviceEntry), [](unsigned char b) { return b == 0xCC; }));
}

TEST_F(DeviceListTest, WritesWhatFitsWhenThereIsNot) {
    const std::uint32_t total = hostDevices_ + 3;
    // No room at all, and room for all but the last device.
    for (const std::uint32_t room : {0u, total - 1}) {
        SCOPED_TRACE(room);
        // The extra record catches a write past the room, and keeps the list pointer from being
        // null when room is 0, since a null list only asks for the count.
        std::vector<CvnDeviceEntry> list(room + 1);
        std::memset(list.data(), 0xCC, list.size() * sizeof(CvnDeviceEntry));
        std::uint32_t count = room;
        EXPECT_CODE(CVN_E_TOO_MANY, CVN_ListDevice(list.data(), &count));
        // When the list is too short, the count comes back as the records written, not as the
        // total needed.
        EXPECT_EQ(room, count);
        const auto* past = reinterpret_cast<const unsigned char*>(&list[room]);
        EXPECT_TRUE(std::all_of(past, past + sizeof(CvnDeviceEntry), [](unsigned char b) { return b == 0xCC; }))
            << "wrote past the room given";
        if (room > 0) {
            // With one record too few only "sim:c-locked" is left out, so the pulled card comes
            // last. The check on room keeps the index from wrapping below 0.
            EXPECT_STREQ("sim:b-pulled", list[room - 1].name);
        }
    }
}

}  // namespace
}  // namespace corvane_test
