#pragma once
// What NUVRA_OpenDev gives a caller: one user's view of a mounted Device, with
// its own current directory, its own 16 open files and its own semaphore.
// Every operation checks its arguments first (no lock), then tries the
// handle's semaphore (NUVRA_E_BUSY, nothing changed), then works through the
// Device, whose operations try the Device's operation semaphore.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "api/file_handle.h"
#include "nuvra.h"
#include "platform/result.h"
#include "platform/semaphore.h"

namespace nuvra {

class Device;

inline constexpr int kFileSlots = 16;

class DeviceHandle {
public:
    DeviceHandle() = default;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    // Destroys any file handle still in a slot; the nodes stay with the Device.
    virtual ~DeviceHandle() = default;

    // Attaches to a Device; current directory root.  The registry counts the
    // handle into the Device's userCount.
    Result Attach(Device* target) noexcept;
    // Closes every open file and detaches from the Device, all or nothing:
    // NUVRA_E_BUSY when the handle's or the Device's semaphore is taken, and
    // then nothing is closed.  Gives the first failing close's code (the files
    // are closed all the same) or NUVRA_OK.
    Result CloseAll();
    // The slot of a file handle, compared by address; -1 for null or a stranger.
    [[nodiscard]] int FindFileSlot(const void* file) const noexcept;

    Result ListDir(DirListing* records, std::uint32_t* count);
    Result ChangeDir(const char* name);
    Result CreateDir(const char* name);
    Result DeleteDir(const char* name);
    Result GetAttribute(const char* name, EntryInfo* info);
    Result SetAttribute(const char* name, const EntryInfo* info);
    Result Create(const char* shortName, const char* longName);
    Result Delete(const char* name);
    Result Rename(const char* oldName, const char* newName);
    Result Open(const char* name, std::uint32_t mode, FileHandle*& file);
    Result Close(const void* file);
    Result Read(const void* file, void* buffer, std::uint32_t count, std::uint32_t* done);
    Result Write(const void* file, const void* buffer, std::uint32_t count, std::uint32_t* done);
    Result Seek(const void* file, std::int32_t offset, std::uint32_t origin, std::uint32_t* newPosition);

    [[nodiscard]] Device* GetDevice() const noexcept { return device_; }
    [[nodiscard]] std::uint32_t CurrentDirectory() const noexcept { return currentDirectory_; }
    [[nodiscard]] Semaphore& HandleSemaphore() noexcept { return semaphore_; }

private:
    // Closes the file in slot with the handle's semaphore held; the Held
    // form with the Device's operation semaphore held too.
    Result CloseSlot(int slot);
    Result CloseSlotHeld(int slot);
    // Empties the slot of a closed file unless the close was busy; gives closed.
    Result EmptySlot(int slot, Result closed) noexcept;
    // The open mode of the file in slot, as the checks before the lock see it.
    [[nodiscard]] std::uint32_t SlotMode(int slot) const noexcept;
    // With the semaphore held: the file handle in slot when it is still file
    // (another thread may have closed it since the check before the lock).
    [[nodiscard]] FileHandle* HeldFile(int slot, const void* file) const noexcept;

    Device* device_ = nullptr;
    Semaphore semaphore_;
    std::uint32_t currentDirectory_ = 0;
    // One slot of the file table.
    struct FileSlot {
        std::unique_ptr<FileHandle> file;  // changed only with the semaphore held
        // The slot as the checks before the lock see it: the file handle's
        // address and open mode, published once the slot is filled and
        // withdrawn before it is emptied.
        std::atomic<const FileHandle*> published{nullptr};
        std::atomic<std::uint32_t> mode{0};
    };
    std::array<FileSlot, kFileSlots> fileSlots_;
};

}  // namespace nuvra
