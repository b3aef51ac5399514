// The Windows backend of the block library: card readers through a fake of
// the system calls (Wine has no reader), image files through the system.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_win32.h"
#include "opened_device.h"
#include "support/oracle.h"

namespace corvane {
namespace {

// A card reader as the system shows it: a medium of sectors, its media
// change count, its write-protect switch, and a log of what was asked.
class FakeReader : public Win32System {
public:
    explicit FakeReader(std::uint32_t sectors) : medium(std::uint64_t{sectors} * kSectorSize, 0) {}

    std::vector<unsigned char> medium;
    bool present = true;
    DWORD changeCount = 7;
    bool writeProtected = false;
    bool lockRefused = false;
    std::string inUse;               // a volume with files open on it, whose lock is refused
    std::vector<std::string> locks;  // the volumes locked now
    std::vector<std::string> log;
    bool misaligned = false;           // a transfer that an unbuffered device refuses
    bool writeDenied = false;          // opens for writing refused: no administrator rights
    int diskOfVolumes = -1;            // the disk every volume lies on, when told
    std::vector<std::string> volumes;  // what VolumeNames lists
    DWORD bytesPerSector = 0;          // the geometry's, when told
    bool lengthUntold = false;         // the length request "not supported", and no file size
    bool lengthNegative = false;       // the length request answers a negative length
    bool removableDisk = false;        // the geometry tells removable media
    std::vector<std::string> paths;    // by handle - 0x100

    HANDLE Open(const std::string& path, DWORD access, DWORD& error) override {
        if (writeProtected && (access & GENERIC_WRITE) != 0) return Refuse(error, ERROR_WRITE_PROTECT);
        if (writeDenied && (access & GENERIC_WRITE) != 0) return Refuse(error, ERROR_ACCESS_DENIED);
        error = ERROR_SUCCESS;
        paths.push_back(path);
        return reinterpret_cast<HANDLE>(0x100 + paths.size() - 1);
    }
    void Close(HANDLE handle) override { log.push_back("close " + PathOf(handle)); }
    bool ReadAt(HANDLE handle, void* buffer, DWORD length, std::uint64_t offset, DWORD& moved, DWORD& error) override {
        return Transfer(handle, buffer, length, offset, moved, error, false);
    }
    bool WriteAt(HANDLE handle, const void* buffer, DWORD length, std::uint64_t offset, DWORD& moved,
                 DWORD& error) override {
        return Transfer(handle, const_cast<void*>(buffer), length, offset, moved, error, true);
    }
    bool Flush(HANDLE, DWORD& error) override {
        log.emplace_back("flush");
        error = ERROR_SUCCESS;
        return true;
    }
    bool Control(HANDLE handle, DWORD code, void* out, DWORD outBytes, DWORD& error) override {
        error = ERROR_SUCCESS;
        const std::string path = PathOf(handle);
        switch (code) {
            case IOCTL_STORAGE_CHECK_VERIFY2:
                if (!present) return Fail(error, ERROR_NOT_READY);
                if (out != nullptr && outBytes >= sizeof(DWORD)) std::memcpy(out, &changeCount, sizeof changeCount);
                return true;
            case IOCTL_DISK_GET_LENGTH_INFO: {
                if (!present) return Fail(error, ERROR_NOT_READY);
                if (lengthUntold) return Fail(error, ERROR_NOT_SUPPORTED);
                GET_LENGTH_INFORMATION length{};
                length.Length.QuadPart = lengthNegative ? -512 : static_cast<LONGLONG>(medium.size());
                std::memcpy(out, &length, sizeof length);
                return true;
            }
            case IOCTL_DISK_IS_WRITABLE: return writeProtected ? Fail(error, ERROR_WRITE_PROTECT) : true;
            case FSCTL_LOCK_VOLUME:
                log.push_back("lock " + path);
                // Refused too while another handle holds the volume's lock.
                if (lockRefused || path == inUse || std::find(locks.begin(), locks.end(), path) != locks.end())
                    return Fail(error, ERROR_ACCESS_DENIED);
                locks.push_back(path);
                return true;
            case FSCTL_DISMOUNT_VOLUME: log.push_back("dismount " + path); return true;
            case FSCTL_UNLOCK_VOLUME:
                log.push_back("unlock " + path);
                std::erase(locks, path);
                return true;
            case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
                if (diskOfVolumes < 0 || path.find("PhysicalDrive") != std::string::npos)
                    return Fail(error, ERROR_INVALID_FUNCTION);
                VOLUME_DISK_EXTENTS extents{};
                extents.NumberOfDiskExtents = 1;
                extents.Extents[0].DiskNumber = static_cast<DWORD>(diskOfVolumes);
                std::memcpy(out, &extents, std::min<std::size_t>(outBytes, sizeof extents));
                return true;
            }
            case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
                if (diskOfVolumes < 0) return Fail(error, ERROR_INVALID_FUNCTION);
                STORAGE_DEVICE_NUMBER number{};
                number.DeviceType = FILE_DEVICE_DISK;
                number.DeviceNumber = static_cast<DWORD>(diskOfVolumes);
                std::memcpy(out, &number, std::min<std::size_t>(outBytes, sizeof number));
                return true;
            }
            case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
                if (bytesPerSector == 0) return Fail(error, ERROR_INVALID_FUNCTION);
                DISK_GEOMETRY geometry{};
                geometry.BytesPerSector = bytesPerSector;
                if (removableDisk) geometry.MediaType = RemovableMedia;
                std::memcpy(out, &geometry, std::min<std::size_t>(outBytes, sizeof geometry));
                return true;
            }
            default: return Fail(error, ERROR_INVALID_FUNCTION);
        }
    }
    std::vector<std::string> VolumeNames() override { return volumes; }
    bool FileSize(HANDLE, std::uint64_t& size, DWORD& error) override {
        size = 0;
        return Fail(error, ERROR_INVALID_FUNCTION);
    }
    bool Identify(HANDLE, Win32FileIdentity&, DWORD& error) override { return Fail(error, ERROR_INVALID_FUNCTION); }
    DWORD Attributes(const std::string&) override { return INVALID_FILE_ATTRIBUTES; }

private:
    static bool Fail(DWORD& error, DWORD code) {
        error = code;
        return false;
    }
    static HANDLE Refuse(DWORD& error, DWORD code) {
        error = code;
        return INVALID_HANDLE_VALUE;
    }
    std::string PathOf(HANDLE handle) const {
        const auto index = reinterpret_cast<std::uintptr_t>(handle) - 0x100;
        return index < paths.size() ? paths[index] : "?";
    }
    bool Transfer(HANDLE handle, void* buffer, DWORD length, std::uint64_t offset, DWORD& moved, DWORD& error,
                  bool writing) {
        moved = 0;
        if (!present) return Fail(error, ERROR_NOT_READY);
        if (reinterpret_cast<std::uintptr_t>(buffer) % kSectorSize != 0 || offset % kSectorSize != 0 ||
            length % kSectorSize != 0) {
            misaligned = true;
            return Fail(error, ERROR_INVALID_PARAMETER);
        }
        if (offset + length > medium.size()) return Fail(error, ERROR_SECTOR_NOT_FOUND);
        if (writing) log.push_back("write " + PathOf(handle));
        if (writing) {
            std::memcpy(medium.data() + offset, buffer, length);
        } else {
            std::memcpy(buffer, medium.data() + offset, length);
        }
        moved = length;
        return true;
    }
};

std::vector<unsigned char> Pattern(std::size_t length, unsigned char seed) {
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed + i * 13);
    return bytes;
}

TEST(Win32Reader, AVolumeIsLockedAndDismountedOnceBeforeItsFirstWrite) {
    struct Case {
        const char* name;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"\\\\.\\E:",
         {"lock \\\\.\\E:", "dismount \\\\.\\E:", "write \\\\.\\E:", "flush", "write \\\\.\\E:", "flush",
          "unlock \\\\.\\E:", "close \\\\.\\E:"}},
        {"\\\\.\\PhysicalDrive1",
         {"write \\\\.\\PhysicalDrive1", "flush", "write \\\\.\\PhysicalDrive1", "flush",
          "close \\\\.\\PhysicalDrive1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader(1024);
        {
            Win32Device device(c.name, reader);
            ASSERT_EQ(device.Open(), CVN_OK);
            std::uint64_t sectors = 0;
            ASSERT_EQ(device.Probe(sectors, true), CVN_OK);
            EXPECT_EQ(sectors, 1024u);
            EXPECT_TRUE(reader.log.empty()) << "nothing taken before a write";
            // 300 sectors, from a buffer that is not sector aligned: the
            // reader gets aligned pieces all the same.
            std::vector<unsigned char> source(300 * kSectorSize + 1);
            const auto data = Pattern(300 * kSectorSize, 5);
            std::memcpy(source.data() + 1, data.data(), data.size());
            std::uint32_t done = 0;
            ASSERT_EQ(device.WriteSectors(source.data() + 1, 10, 300, done), CVN_OK);
            EXPECT_EQ(done, 300u);
            ASSERT_EQ(device.WriteSectors(source.data() + 1, 500, 1, done), CVN_OK);
            std::vector<unsigned char> back(300 * kSectorSize + 3);
            ASSERT_EQ(device.ReadSectors(back.data() + 3, 10, 300, done), CVN_OK);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 3));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), reader.medium.begin() + 10 * kSectorSize));
            EXPECT_FALSE(reader.misaligned);
        }
        // Writes of more than the aligned buffer come in pieces: collapse them.
        std::vector<std::string> log;
        for (const std::string& entry : reader.log)
            if (log.empty() || entry.rfind("write", 0) != 0 || log.back() != entry) log.push_back(entry);
        EXPECT_EQ(log, c.log);
    }
}

TEST(Win32Reader, ARefusedLockWritesNothing) {
    FakeReader reader(64);
    reader.lockRefused = true;
    Win32Device device("\\\\.\\F:", reader);
    ASSERT_EQ(device.Open(), CVN_OK);
    const auto data = Pattern(kSectorSize, 1);
    std::uint32_t done = 9;
    EXPECT_EQ(device.WriteSectors(data.data(), 0, 1, done), CVN_E_VOLUME_IN_USE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(reader.medium, std::vector<unsigned char>(64 * kSectorSize, 0));
}

// A drive letter whose volume lies on disk 3 is worked on as that disk: its
// writes go through \\.\PhysicalDrive3, after the volume is locked and
// dismounted.  A physical drive locks and dismounts every volume of its disk
// (and only those) before its first write; both unlock at the close.
TEST(Win32Reader, AWholeDiskIsWrittenOnlyWithItsVolumesLocked) {
    const std::string e = "\\\\.\\E:";
    const std::string disk = "\\\\.\\PhysicalDrive3";
    const std::string v1 = "\\\\?\\Volume{1}";
    const std::string v2 = "\\\\?\\Volume{2}";
    struct Case {
        std::string name;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {e, {"lock " + e, "dismount " + e, "write " + disk, "flush", "unlock " + e, "close " + e, "close " + disk}},
        {disk,
         {"lock " + v1, "dismount " + v1, "lock " + v2, "dismount " + v2, "write " + disk, "flush", "unlock " + v1,
          "close " + v1, "unlock " + v2, "close " + v2, "close " + disk}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader(64);
        reader.diskOfVolumes = 3;
        reader.volumes = {v1, v2};
        {
            Win32Device device(c.name, reader);
            ASSERT_EQ(device.Open(), CVN_OK);
            std::uint64_t sectors = 0;
            ASSERT_EQ(device.Probe(sectors, false), CVN_OK);
            const auto data = Pattern(kSectorSize, 2);
            std::uint32_t done = 0;
            ASSERT_EQ(device.WriteSectors(data.data(), 0, 1, done), CVN_OK);
        }
        EXPECT_EQ(reader.log, c.log);
    }
}

// A physical drive one of whose volumes is in use writes nothing and leaves
// none of the others locked, so that its next write, once that volume is
// free, can lock them all.
TEST(Win32Reader, AVolumeInUseLeavesNoVolumeOfItsDiskLocked) {
    const std::string disk = "\\\\.\\PhysicalDrive3";
    const std::string v1 = "\\\\?\\Volume{1}";
    const std::string v2 = "\\\\?\\Volume{2}";
    FakeReader reader(64);
    reader.diskOfVolumes = 3;
    reader.volumes = {v1, v2};
    reader.inUse = v2;
    Win32Device device(disk, reader);
    ASSERT_EQ(device.Open(), CVN_OK);
    std::uint64_t sectors = 0;
    ASSERT_EQ(device.Probe(sectors, false), CVN_OK);
    const auto data = Pattern(kSectorSize, 3);
    std::uint32_t done = 9;
    EXPECT_EQ(device.WriteSectors(data.data(), 0, 1, done), CVN_E_VOLUME_IN_USE);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(reader.locks.empty());
    EXPECT_EQ(reader.medium, std::vector<unsigned char>(64 * kSectorSize, 0));

    reader.inUse.clear();
    ASSERT_EQ(device.WriteSectors(data.data(), 0, 1, done), CVN_OK);
    EXPECT_EQ(reader.locks, (std::vector<std::string>{v1, v2}));
}

// What the system refuses answers a code of its own: a drive opened without
// the right to write it, a reader of 4096-byte sectors.
TEST(Win32Reader, RefusalsAnswerCodesOfTheirOwn) {
    FakeReader denied(64);
    denied.writeDenied = true;
    auto device = std::make_unique<Win32Device>("\\\\.\\PhysicalDrive2", denied);
    ASSERT_EQ(device->Open(), CVN_OK);  // for reading
    OpenedDevice opened(std::move(device));
    std::uint16_t done = 0;
    unsigned char sector[kSectorSize] = {};
    EXPECT_EQ(opened.Read(sector, 0, 1, done), CVN_OK);
    EXPECT_EQ(opened.Write(sector, 0, 1, done), CVN_E_ACCESS_DENIED);
    EXPECT_EQ(opened.Format(), CVN_E_ACCESS_DENIED);
    opened.Close();
    EXPECT_EQ(Win32Device::TransferErrorCode(ERROR_ACCESS_DENIED, true), CVN_E_ACCESS_DENIED);
    EXPECT_EQ(Win32Device::TransferErrorCode(ERROR_WRITE_PROTECT, true), CVN_E_WRITE_PROTECTED);

    FakeReader large(64);
    large.bytesPerSector = 4096;
    Win32Device sectors4k("\\\\.\\E:", large);
    EXPECT_EQ(sectors4k.Open(), CVN_E_SECTOR_SIZE);
}

// A reader that tells no length (Wine's block devices answer "not
// supported") is sized by the reads it answers.
TEST(Win32Reader, AReaderThatTellsNoLengthIsSizedByReading) {
    for (const std::uint32_t size : {1u, 2000u, 32000u, 65537u}) {
        SCOPED_TRACE(size);
        FakeReader reader(size);
        reader.lengthUntold = true;
        Win32Device device("\\\\.\\E:", reader);
        ASSERT_EQ(device.Open(), CVN_OK);
        std::uint64_t sectors = 0;
        ASSERT_EQ(device.Probe(sectors, false), CVN_OK);
        EXPECT_EQ(sectors, size);
        ASSERT_EQ(device.Probe(sectors, false), CVN_OK);
        EXPECT_EQ(sectors, size);
    }
}

// The device list gives a removable disk the length it tells, and no length
// at all for a negative answer (it was listed at 0xFFFFFFFF sectors).
TEST(Win32Reader, TheDeviceListTakesOnlyALengthThatIsNotNegative) {
    for (const bool negative : {false, true}) {
        SCOPED_TRACE(negative);
        FakeReader reader(2000);
        reader.bytesPerSector = kSectorSize;
        reader.removableDisk = true;
        reader.lengthNegative = negative;
        std::vector<CvnDeviceEntry> entries;
        ListHostDevices(entries, reader);
        const auto disk = std::find_if(entries.begin(), entries.end(), [](const CvnDeviceEntry& e) {
            return std::strcmp(e.name, "\\\\.\\PhysicalDrive1") == 0;
        });
        ASSERT_NE(disk, entries.end());
        EXPECT_EQ(disk->sectorCount, negative ? 0u : 2000u);
    }
}

// (A read-only image file is the same fallback: Wine lets root write one,
// so only the fake shows it.)
TEST(Win32Reader, TheWriteProtectSwitchOpensReadOnly) {
    FakeReader reader(64);
    reader.writeProtected = true;
    Win32Device device("\\\\.\\E:", reader);
    ASSERT_EQ(device.Open(), CVN_OK);
    EXPECT_TRUE(device.ReadOnly());
}

TEST(Win32Reader, AnotherOrNoMediumIsNotReadyAndStaysLostOnceSeen) {
    auto owned = std::make_unique<FakeReader>(64);
    FakeReader& reader = *owned;
    auto device = std::make_unique<Win32Device>("\\\\.\\E:", reader);
    ASSERT_EQ(device->Open(), CVN_OK);
    OpenedDevice opened(std::move(device));
    EXPECT_EQ(opened.TestMediaReady(), CVN_OK);
    // A card of the same size swapped in between two requests: the reader's
    // change count tells.
    ++reader.changeCount;
    EXPECT_EQ(opened.TestMediaReady(), CVN_E_NOT_READY);
    --reader.changeCount;
    EXPECT_EQ(opened.TestMediaReady(), CVN_E_NOT_READY);
    std::uint16_t done = 0;
    unsigned char sector[kSectorSize] = {};
    EXPECT_EQ(opened.Write(sector, 0, 1, done), CVN_E_NOT_READY);
    opened.Close();

    FakeReader empty(64);
    empty.present = false;
    Win32Device noCard("\\\\.\\E:", empty);
    ASSERT_EQ(noCard.Open(), CVN_OK);  // a reader without a card opens
    std::uint64_t sectors = 0;
    EXPECT_EQ(noCard.Probe(sectors, false), CVN_E_NOT_READY);
    empty.present = true;
    EXPECT_EQ(noCard.Probe(sectors, false), CVN_OK);
}

TEST(Win32Image, OpenRefusalsAndAFileNoLongerTheOneOpened) {
    nuvra::test::ScratchDir scratch;
    const std::string image = scratch.File("card.img");
    nuvra::test::MakeZeroImage(image, 16);
    std::unique_ptr<BlockDevice> device;
    EXPECT_EQ(OpenHostDevice(scratch.File("missing.img"), device), CVN_E_NO_DEVICE);
    EXPECT_EQ(OpenHostDevice(scratch.Path(), device), CVN_E_NO_DEVICE);

    ASSERT_EQ(OpenHostDevice(image, device), CVN_OK);
    EXPECT_FALSE(device->ReadOnly());
    std::uint64_t sectors = 0;
    ASSERT_EQ(device->Probe(sectors, true), CVN_OK);
    EXPECT_EQ(sectors, 16u);
    const auto data = Pattern(2 * kSectorSize, 3);
    std::uint32_t done = 0;
    ASSERT_EQ(device->WriteSectors(data.data(), 14, 2, done), CVN_OK);
    EXPECT_EQ(device->ReadSectors(std::vector<unsigned char>(kSectorSize).data(), 16, 1, done), CVN_E_IO);
    std::filesystem::resize_file(image, 17 * kSectorSize);
    EXPECT_EQ(device->Probe(sectors, false), CVN_E_NOT_READY);
    std::filesystem::rename(image, scratch.File("moved.img"));
    EXPECT_EQ(device->Probe(sectors, false), CVN_E_NOT_READY);
    device.reset();
}

// An image opened by a relative path is still the file opened after the
// process changed its directory, even where another file of that name stands.
TEST(Win32Image, ARelativePathStaysWithTheFileOpened) {
    nuvra::test::ScratchDir scratch;
    nuvra::test::ScratchDir elsewhere;
    nuvra::test::MakeZeroImage(scratch.File("card.img"), 16);
    nuvra::test::MakeZeroImage(elsewhere.File("card.img"), 16);
    char start[MAX_PATH] = {};
    ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, start), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryA(scratch.Path().c_str()));
    std::unique_ptr<BlockDevice> device;
    const std::uint32_t opened = OpenHostDevice("card.img", device);
    ASSERT_TRUE(::SetCurrentDirectoryA(elsewhere.Path().c_str()));
    ASSERT_EQ(opened, CVN_OK);
    std::uint64_t sectors = 0;
    EXPECT_EQ(device->Probe(sectors, false), CVN_OK);
    const auto data = Pattern(kSectorSize, 9);
    std::uint32_t done = 0;
    EXPECT_EQ(device->WriteSectors(data.data(), 3, 1, done), CVN_OK);
    EXPECT_EQ(device->Probe(sectors, false), CVN_OK);
    // Replaced at the path it was opened by: another card.
    std::filesystem::rename(scratch.File("card.img"), scratch.File("moved.img"));
    std::filesystem::copy_file(elsewhere.File("card.img"), scratch.File("card.img"));
    EXPECT_EQ(device->Probe(sectors, false), CVN_E_NOT_READY);
    device.reset();
    ASSERT_TRUE(::SetCurrentDirectoryA(start));
    std::ifstream moved(scratch.File("moved.img"), std::ios::binary);
    std::vector<unsigned char> back(4 * kSectorSize);
    moved.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 3 * kSectorSize))
        << "the write reached the file opened";
}

}  // namespace
}  // namespace corvane
