#pragma once
// Image files and card readers through Win32 calls.  A card reader is named
// by its drive letter ("\\.\E:", a volume) or as a physical drive
// ("\\.\PhysicalDrive1"); any other name is the path of an image file.
// A drive letter whose volume lies on one disk is worked on as that whole
// disk, so that its partition table is read and a format lays out the whole
// card; the library mounts the volume through the table.  Before the first
// write every volume on the disk is locked and dismounted (the system refuses
// writes through a disk to the sectors of a mounted volume), and they are
// unlocked at the close.
//
// Every system call goes through a Win32System, so that tests can put a fake
// card reader where Wine has none: the rules of this file (the medium check,
// the volume lock before the first write, aligned transfers, error codes)
// are then tested on it as they run on a real reader.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block_device.h"

namespace corvane {

// What GetFileInformationByHandle tells about an open file.
struct Win32FileIdentity {
    DWORD volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    std::uint64_t size = 0;
};

class Win32System {
public:
    virtual ~Win32System() = default;
    // The system itself.
    [[nodiscard]] static Win32System& Host();

    // CreateFileA of an existing file or device with the access asked for
    // (0: for queries only), shared for reading, writing and deleting.
    // INVALID_HANDLE_VALUE with the error on failure.
    [[nodiscard]] virtual HANDLE Open(const std::string& path, DWORD access, DWORD& error);
    virtual void Close(HANDLE handle);
    // One positioned ReadFile or WriteFile of length bytes at offset; moved
    // gets the bytes moved.
    [[nodiscard]] virtual bool ReadAt(HANDLE handle, void* buffer, DWORD length, std::uint64_t offset, DWORD& moved,
                                      DWORD& error);
    [[nodiscard]] virtual bool WriteAt(HANDLE handle, const void* buffer, DWORD length, std::uint64_t offset,
                                       DWORD& moved, DWORD& error);
    [[nodiscard]] virtual bool Flush(HANDLE handle, DWORD& error);
    // DeviceIoControl without input; out may be null for codes that give nothing.
    [[nodiscard]] virtual bool Control(HANDLE handle, DWORD code, void* out, DWORD outBytes, DWORD& error);
    [[nodiscard]] virtual bool Identify(HANDLE handle, Win32FileIdentity& identity, DWORD& error);
    // The attributes of a path, INVALID_FILE_ATTRIBUTES when there is none.
    [[nodiscard]] virtual DWORD Attributes(const std::string& path);
    // The full path of path against the current directory (GetFullPathNameA);
    // false with the error when the system cannot make one.
    [[nodiscard]] virtual bool FullPath(const std::string& path, std::string& full, DWORD& error);
    // The device names of every volume of the system ("\\?\Volume{...}",
    // without the trailing backslash), for a disk's volumes to be locked.
    [[nodiscard]] virtual std::vector<std::string> VolumeNames();
    // The size of what handle opens as the system's file calls see it.
    [[nodiscard]] virtual bool FileSize(HANDLE handle, std::uint64_t& size, DWORD& error);
};

// ListHostDevices through host: the removable drive letters the system
// reports, each described by host, then the removable disks of host that
// none of them lies on.
void ListHostDevices(std::vector<CvnDeviceEntry>& entries, Win32System& host);

class Win32Device final : public BlockDevice {
public:
    enum class Kind { kImage, kVolume, kPhysicalDrive };
    // The kind a device name says.
    [[nodiscard]] static Kind KindOf(const std::string& path) noexcept;

    // A device of path, not opened yet; system must outlive it.
    Win32Device(std::string path, Win32System& system);
    // Opens it as OpenHostDevice says.
    [[nodiscard]] std::uint32_t Open();
    Win32Device(const Win32Device&) = delete;
    Win32Device& operator=(const Win32Device&) = delete;
    ~Win32Device() override;

    [[nodiscard]] std::uint32_t Probe(std::uint64_t& sectorCount, bool thorough) override;
    [[nodiscard]] bool ReadOnly() const override { return readOnly_; }
    [[nodiscard]] std::uint32_t ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count,
                                            std::uint32_t& done) override;
    [[nodiscard]] std::uint32_t WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                             std::uint32_t& done) override;
    [[nodiscard]] std::uint32_t EraseSectors(std::uint64_t first, std::uint32_t count) override;
    [[nodiscard]] std::uint32_t EraseStep() const override { return kEraseStep; }

    [[nodiscard]] std::uint32_t ReadOnlyCode() const override {
        return writeDenied_ ? CVN_E_ACCESS_DENIED : CVN_E_WRITE_PROTECTED;
    }

    // The code of a system error: not ready for a medium that has gone, write
    // protected for a write the medium refused, access denied for one the
    // system refused, an input/output error otherwise.
    [[nodiscard]] static std::uint32_t TransferErrorCode(DWORD error, bool writing) noexcept;

private:
    static constexpr std::uint32_t kEraseStep = 2048;  // 1 MiB
    // A reader's transfers go through a page-aligned buffer of this size,
    // since an unbuffered device takes only sector-aligned memory.
    static constexpr DWORD kBounceBytes = 128 * 1024;

    [[nodiscard]] bool IsReader() const noexcept { return kind_ != Kind::kImage; }
    // Opens the path for reading and writing, else read-only where writing
    // is what was refused.
    [[nodiscard]] HANDLE OpenForWritingOrReading(bool& readOnly, DWORD& error);
    [[nodiscard]] std::uint32_t OpenImage();
    [[nodiscard]] std::uint32_t OpenReader();
    [[nodiscard]] std::uint32_t ProbeImage(std::uint64_t& sectorCount);
    [[nodiscard]] std::uint32_t ProbeReader(std::uint64_t& sectorCount, bool thorough);
    [[nodiscard]] std::uint32_t SameSize(std::uint64_t sectorCount);
    // Locks and dismounts the volumes of the card, once, before its first
    // write: the system's file system must not hold tables of its own, and
    // it refuses writes to a mounted volume's sectors through the disk.
    [[nodiscard]] std::uint32_t TakeVolume();
    [[nodiscard]] std::uint32_t LockAndDismount(HANDLE volume);
    // Unlocks every volume locked, and closes those opened for the lock.
    void UnlockVolumes();
    // The disk a volume lies on, when it lies on exactly one.
    [[nodiscard]] bool DiskOfVolume(HANDLE volume, DWORD& disk);
    // The sectors of a reader's medium: the system's length of the disk, its
    // geometry, its file size, or, where a reader answers none of them, the
    // last sector a read reaches.
    [[nodiscard]] std::uint32_t MediumSectors(std::uint64_t& sectorCount);
    [[nodiscard]] std::uint64_t SectorsByReading();
    // Moves length bytes at offset, through the bounce buffer for a reader.
    [[nodiscard]] std::uint32_t Move(unsigned char* data, std::uint64_t length, std::uint64_t offset, bool writing,
                                     std::uint64_t& moved);
    [[nodiscard]] std::uint32_t MoveDirect(unsigned char* data, DWORD length, std::uint64_t offset, bool writing,
                                           DWORD& moved);

    std::string path_;  // an image's full path from the open on
    Win32System& system_;
    Kind kind_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool readOnly_ = false;
    bool writeDenied_ = false;  // read-only because the system refused write access
    bool volumeTaken_ = false;
    HANDLE partition_ = INVALID_HANDLE_VALUE;  // a drive letter's volume, when handle_ is its disk
    bool diskKnown_ = false;                   // disk_ is the number of the disk handle_ opens
    DWORD disk_ = 0;
    std::vector<HANDLE> locked_;  // the volumes locked for writing, unlocked and closed at the end
    bool sizeByReading_ = false;  // the reader told no size: seenSectors_ came from reads
    bool wrote_ = false;
    Win32FileIdentity identity_{};   // of the open image file
    std::uint64_t seenSectors_ = 0;  // the capacity first seen; 0 until then
    DWORD seenChangeCount_ = 0;      // the reader's media change count first seen
    bool changeCountSeen_ = false;
    struct PageFree {
        void operator()(void* p) const noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }
    };
    std::unique_ptr<void, PageFree> bounce_;  // a reader's aligned buffer
};

}  // namespace corvane
