#pragma once
// The file operations of a mounted Device: open and close against the file
// cache and the directory, reads and writes through the node's data window,
// and what the tree operations ask of the file cache (CachedFiles).  A
// FileOps is a view made for one call; the Device keeps the nodes.  Each
// operation runs under the Device's operation semaphore, tried once, never
// waited for, unless the FileOps is made for a caller that holds it already
// (turnHeld) or the operation says it is held.
#include <cstdint>

#include "base/mutex.h"
#include "dir/cached_files.h"
#include "platform/result.h"

namespace nuvra {

class Device;
class Directory;
class FileNode;

// What a writer's entry update leaves: whether the node names no cluster
// any more (dropNode), the entry's index, and whether the entry's sector
// reached the card.
struct EntryUpdate {
    bool dropNode = false;
    std::uint32_t index = 0;
    bool landed = false;
};

// When a writer's write-back stamps the entry's modification time: always
// (a close of nuvra.h), or only when the file changed since its entry was
// last written (nuvra_fs.h).  A time nuvra_set_times gave meanwhile stays.
enum class Stamp { kAlways, kIfChanged };

class FileOps final : public CachedFiles {
public:
    explicit FileOps(Device& device, bool turnHeld = false) noexcept : device_(device), turnHeld_(turnHeld) {}

    Result FileOpen(std::uint32_t current, const char* name, std::uint32_t mode, FileNode*& node);
    // The same for the 8.3 entry at shortIndex of directory, found already.
    Result FileOpenAt(Directory& directory, std::uint32_t shortIndex, std::uint32_t mode, FileNode*& node);
    // A handle of that open mode lets go of the node; a handle that could
    // write writes its data back first, then the entry and the FAT.
    Result FileClose(FileNode* node, std::uint32_t mode, Stamp stamp = Stamp::kAlways);
    // The same, the operation semaphore held by the caller (a handle's close
    // of all its files takes it once for all of them).
    Result FileCloseHeld(FileNode* node, std::uint32_t mode, Stamp stamp = Stamp::kAlways);
    // A writer's write-back without the close: the data, the FAT, then the
    // entry (size, time, first cluster), as a close writes them.
    Result FileSync(FileNode* node, Stamp stamp);
    // Sets the file's size.  Longer: the bytes added are zeros, written with
    // the data (a write of nothing at the new size).  Shorter: the data, the
    // FAT, then the entry with the new size go to the card at once, and the
    // FAT frees the chain past it after; a file of size 0 keeps no cluster.
    Result FileTruncate(FileNode* node, std::uint32_t size);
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
    void FollowMovedFile(std::uint32_t key, const MovedEntry& to) override REQUIRES(device_.OperationSemaphore());
    void KeepModifiedTime(std::uint32_t key, const DosDateTime& when) override REQUIRES(device_.OperationSemaphore());
    [[nodiscard]] std::optional<FileNow> CachedFileNow(std::uint32_t key) const override
        REQUIRES(device_.OperationSemaphore());

private:
    // FileOpen's work once the entry is found; the turn is held.
    Result OpenEntry(Directory& directory, std::uint32_t shortIndex, std::uint32_t mode, FileNode*& node)
        REQUIRES(device_.OperationSemaphore());
    // The write-back of a writer's node: the window, then the entry, as
    // update tells.
    Result WriteBack(Directory& directory, FileNode& node, bool lastHandle, Stamp stamp, EntryUpdate& update)
        REQUIRES(device_.OperationSemaphore());

    Device& device_;
    bool turnHeld_;
};

}  // namespace nuvra
