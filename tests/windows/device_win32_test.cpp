// The Windows backend of the block library: card readers through a fake of
// the system calls (Wine has no reader), image files through the system.
#include <windows.h>
#include <winioctl.h>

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
    std::vector<std::string> log;
    bool misaligned = false;  // a transfer that an unbuffered device refuses

    HANDLE Open(const std::string&, DWORD access, DWORD& error) override {
        if (writeProtected && (access & GENERIC_WRITE) != 0) {
            error = ERROR_WRITE_PROTECT;
            return INVALID_HANDLE_VALUE;
        }
        error = ERROR_SUCCESS;
        return reinterpret_cast<HANDLE>(0x100);
    }
    void Close(HANDLE) override { log.emplace_back("close"); }
    bool ReadAt(HANDLE, void* buffer, DWORD length, std::uint64_t offset, DWORD& moved, DWORD& error) override {
        return Transfer(buffer, length, offset, moved, error, false);
    }
    bool WriteAt(HANDLE, const void* buffer, DWORD length, std::uint64_t offset, DWORD& moved, DWORD& error) override {
        return Transfer(const_cast<void*>(buffer), length, offset, moved, error, true);
    }
    bool Flush(HANDLE, DWORD& error) override {
        log.emplace_back("flush");
        error = ERROR_SUCCESS;
        return true;
    }
    bool Control(HANDLE, DWORD code, void* out, DWORD outBytes, DWORD& error) override {
        error = ERROR_SUCCESS;
        switch (code) {
            case IOCTL_STORAGE_CHECK_VERIFY2:
                if (!present) return Fail(error, ERROR_NOT_READY);
                if (out != nullptr && outBytes >= sizeof(DWORD)) std::memcpy(out, &changeCount, sizeof changeCount);
                return true;
            case IOCTL_DISK_GET_LENGTH_INFO: {
                if (!present) return Fail(error, ERROR_NOT_READY);
                GET_LENGTH_INFORMATION length{};
                length.Length.QuadPart = static_cast<LONGLONG>(medium.size());
                std::memcpy(out, &length, sizeof length);
                return true;
            }
            case IOCTL_DISK_IS_WRITABLE: return writeProtected ? Fail(error, ERROR_WRITE_PROTECT) : true;
            case FSCTL_LOCK_VOLUME:
                log.emplace_back("lock");
                return lockRefused ? Fail(error, ERROR_ACCESS_DENIED) : true;
            case FSCTL_DISMOUNT_VOLUME: log.emplace_back("dismount"); return true;
            case FSCTL_UNLOCK_VOLUME: log.emplace_back("unlock"); return true;
            default: return Fail(error, ERROR_INVALID_FUNCTION);
        }
    }
    bool Identify(HANDLE, Win32FileIdentity&, DWORD& error) override { return Fail(error, ERROR_INVALID_FUNCTION); }
    DWORD Attributes(const std::string&) override { return INVALID_FILE_ATTRIBUTES; }

private:
    static bool Fail(DWORD& error, DWORD code) {
        error = code;
        return false;
    }
    bool Transfer(void* buffer, DWORD length, std::uint64_t offset, DWORD& moved, DWORD& error, bool writing) {
        moved = 0;
        if (!present) return Fail(error, ERROR_NOT_READY);
        if (reinterpret_cast<std::uintptr_t>(buffer) % kSectorSize != 0 || offset % kSectorSize != 0 ||
            length % kSectorSize != 0) {
            misaligned = true;
            return Fail(error, ERROR_INVALID_PARAMETER);
        }
        if (offset + length > medium.size()) return Fail(error, ERROR_SECTOR_NOT_FOUND);
        if (writing) {
            log.emplace_back("write");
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
        {"\\\\.\\E:", {"lock", "dismount", "write", "flush", "write", "flush", "unlock", "close"}},
        {"\\\\.\\PhysicalDrive1", {"write", "flush", "write", "flush", "close"}},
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
            if (log.empty() || entry != "write" || log.back() != "write") log.push_back(entry);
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
    EXPECT_EQ(device.WriteSectors(data.data(), 0, 1, done), CVN_E_IO);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(reader.medium, std::vector<unsigned char>(64 * kSectorSize, 0));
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
