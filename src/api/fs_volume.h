#pragma once
// What nuvra_mount gives a caller: one mounted volume of a card, beside the
// device handles of nuvra.h on the same Device, with the files and walks
// open on it.  Every call waits for its turn on the card (the Device's
// operation semaphore, for as long as Device::TurnWait says), then works
// through the tree and file operations with the turn held.
#include <cstdint>
#include <memory>
#include <vector>

#include "nuvra_fs.h"
#include "platform/result.h"
#include "volume/device.h"

namespace nuvra {

class FsDir;
class FsFile;

// The turn of one call of nuvra_fs.h: the operation semaphore, waited for
// as long as the Device's TurnWait, or (for the closes, which must finish)
// as long as it takes.
// The analysis takes the scope as holding the semaphore: every user but the
// closes (which wait until they have it) checks Owns() first.
class SCOPED_CAPABILITY VolumeTurn {
public:
    VolumeTurn(Device& device, bool wholeWait) ACQUIRE(device.OperationSemaphore());
    VolumeTurn(const VolumeTurn&) = delete;
    VolumeTurn& operator=(const VolumeTurn&) = delete;
    ~VolumeTurn() RELEASE();
    [[nodiscard]] bool Owns() const noexcept { return owns_; }

private:
    Semaphore& semaphore_;
    bool owns_ = false;
};

class FsVolume {
public:
    FsVolume(Device& device, bool readOnly) noexcept;
    FsVolume(const FsVolume&) = delete;
    FsVolume& operator=(const FsVolume&) = delete;
    // Closes nothing: the unmount's CloseEverything comes first.
    virtual ~FsVolume();

    [[nodiscard]] Device& GetDevice() const noexcept { return device_; }
    [[nodiscard]] bool ReadOnly() const noexcept { return readOnly_; }

    Result Statvfs(nuvra_volume_info& info);
    Result SetLabel(const char* label);
    Result Stat(const char* path, nuvra_entry& entry);
    Result SetTimes(const char* path, const std::int64_t* modified, const std::int64_t* accessed,
                    const std::int64_t* created);
    Result SetAttributes(const char* path, std::uint32_t attributes);
    Result Mkdir(const char* path);
    Result Rmdir(const char* path);
    Result Unlink(const char* path);
    Result Rename(const char* from, const char* to, std::uint32_t flags);
    Result Open(const char* path, std::uint32_t flags, FsFile*& file);
    Result OpenDir(const char* path, FsDir*& dir);
    // Close the file or walk and forget it; the handle is gone after any answer.
    Result CloseFile(FsFile* file);
    Result CloseDir(FsDir* dir);
    // The unmount's first step: every file and walk closed, files writing
    // back; the first failing close's code.
    Result CloseEverything();

private:
    // What Open does once it holds the turn.
    Result OpenHeld(const char* path, std::uint32_t flags, FsFile*& file);
    // Forgets a file or walk of the volume (the turn is held).
    void Forget(const FsFile* file) noexcept;
    void Forget(const FsDir* dir) noexcept;

    Device& device_;
    const bool readOnly_;
    // The files and walks open on the volume; changed only with the card's
    // turn held (the Device's operation semaphore).
    std::vector<std::unique_ptr<FsFile>> files_;
    std::vector<std::unique_ptr<FsDir>> dirs_;
};

}  // namespace nuvra
