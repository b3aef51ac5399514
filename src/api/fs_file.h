#pragma once
// What nuvra_open gives a caller: a position and the open flags over the
// file node every handle of that file shares, through nuvra.h or this API.
// Each call runs in the card's turn and goes through the file operations,
// as a device handle's calls do.
#include <cstddef>
#include <cstdint>

#include "nuvra_fs.h"
#include "platform/result.h"

namespace nuvra {

class FileNode;
class FsVolume;

class FsFile {
public:
    FsFile(FsVolume& volume, std::uint32_t flags) noexcept : volume_(volume), flags_(flags) {}
    FsFile(const FsFile&) = delete;
    FsFile& operator=(const FsFile&) = delete;
    virtual ~FsFile() = default;  // the node stays with its Device

    [[nodiscard]] FsVolume& Volume() const noexcept { return volume_; }
    // The open mode of nuvra.h the flags ask for.
    [[nodiscard]] std::uint32_t Mode() const noexcept;
    // The node FileOpen gave (the turn is held).
    void Attach(FileNode* node) noexcept { node_ = node; }

    Result Read(void* buffer, std::size_t count, std::size_t& done);
    Result Write(const void* buffer, std::size_t count, std::size_t& done);
    Result PRead(void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done);
    Result PWrite(const void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done);
    Result Seek(std::int64_t offset, int origin, std::uint64_t* position);
    Result Tell(std::uint64_t& position);
    Result Truncate(std::uint64_t size);
    Result Fstat(nuvra_entry& entry);
    Result Sync();
    // The close: a writer's write-back, then the node's counts go (the turn
    // is held).
    Result CloseHeld();

private:
    // At offset (the position advanced only when position is given).
    Result ReadAt(void* buffer, std::size_t count, std::uint32_t& at, std::size_t& done);
    Result WriteAt(const void* buffer, std::size_t count, std::uint32_t& at, std::size_t& done);

    FsVolume& volume_;
    const std::uint32_t flags_;
    FileNode* node_ = nullptr;
    // The position; changed only with the card's turn held.
    std::uint32_t position_ = 0;
};

}  // namespace nuvra
