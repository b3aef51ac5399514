#pragma once
// The file operations of a mounted Device: open and close against the file
// cache and the directory, reads and writes through the node's data window,
// and what the tree operations ask of the file cache (CachedFiles).  A
// FileOps is a view made for one call; the Device keeps the nodes.  Each
// operation but a nested close runs under the Device's operation semaphore,
// tried once, never waited for.
#include <cstdint>

#include "base/mutex.h"
#include "dir/cached_files.h"
#include "platform/result.h"

namespace nuvra {

class Device;
class FileNode;

class FileOps final : public CachedFiles {
public:
    explicit FileOps(Device& device) noexcept : device_(device) {}

    Result FileOpen(std::uint32_t current, const char* name, std::uint32_t mode, FileNode*& node);
    // A handle of that open mode lets go of the node; a handle that could
    // write writes its data back first, then the entry and the FAT.
    Result FileClose(FileNode* node, std::uint32_t mode);
    // The same, the operation semaphore held by the caller (a handle's close
    // of all its files takes it once for all of them).
    Result FileCloseHeld(FileNode* node, std::uint32_t mode);
    Result FileRead(FileNode* node, void* destination, std::uint32_t& position, std::uint32_t length,
                    std::uint32_t* done);
    Result FileWrite(FileNode* node, const void* source, std::uint32_t& position, std::uint32_t length,
                     std::uint32_t* done);
    [[nodiscard]] std::uint32_t FileSize(const FileNode* node) const noexcept;

    // The destruction's, before the FAT's last write: frees the clusters
    // that cached nodes took and no entry names (closes that failed before
    // their entry took them), so that the card does not lose them.
    void GiveBackUnnamedClusters() noexcept REQUIRES(device_.OperationSemaphore());

    // The tree operations ask these with the operation semaphore held.
    [[nodiscard]] FileUse CachedFileUse(std::uint32_t key) override REQUIRES(device_.OperationSemaphore());
    void DropCachedFile(std::uint32_t key, UnnamedClusters unnamed) override REQUIRES(device_.OperationSemaphore());
    [[nodiscard]] PlacedNodes NodesByPlace(std::uint32_t parentCluster) const override
        REQUIRES(device_.OperationSemaphore());
    void RekeyNodesByPlace(std::uint32_t parentCluster, const PlacedNodes& placed) override
        REQUIRES(device_.OperationSemaphore());

private:
    Device& device_;
};

}  // namespace nuvra
