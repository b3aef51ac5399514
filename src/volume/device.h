#pragma once
// One card reader opened by name with its card mounted: the block handle, the
// named semaphore that keeps the card to this object across all processes, the
// operation semaphore that lets one directory or file operation run at a time,
// the volume state (geometry and FAT), the root directory and the caches of
// subdirectories and file nodes.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "nuvra.h"
#include "platform/named_semaphore.h"
#include "platform/result.h"
#include "platform/semaphore.h"
#include "volume/cached_object.h"
#include "volume/object_cache.h"
#include "volume/volume.h"

namespace nuvra {

class Directory;
class FileNode;

inline constexpr int kCacheSlots = 16;

// The file-cache key of the node of a file without clusters (an empty file):
// its entry's place, (parent + 1) << 16 | entry index, above every cluster
// number.  0 when the place does not fit a key.
[[nodiscard]] std::uint32_t EmptyFileKey(std::uint32_t parentCluster, std::uint32_t entryIndex) noexcept;
inline constexpr unsigned kWindowListEntries = 32;
inline constexpr unsigned kDeviceNameBytes = 64;  // 63 characters and a NUL

class Device {
public:
    Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Flushes a FAT that is still dirty, once, and then the directories left
    // dirty; releases and closes the semaphores, closes the block device and
    // deletes every cached object.
    virtual ~Device();

    // --- open, mount, media (volume/device.cpp) ------------------------------
    Result Open(const char* deviceName);
    Result Mount();
    Result QueryMediaAttributes(MediaAttributes* attributes);
    int AddWindow(std::uint32_t value) noexcept;
    std::uint32_t SetTimeout(std::uint32_t value) noexcept;

    // --- the root and the directory cache (dir/device_directories.cpp) -------
    // The directory an operation works in: 0 is the root, any other cluster is
    // looked up in the directory cache.  Null when it is not there.
    [[nodiscard]] Directory* FindDirectory(std::uint32_t cluster) const;
    // Inserts a directory into the directory cache without giving up one that
    // is referenced or dirty: when every slot holds such a directory, the new
    // one gets a slot beyond them.  NUVRA_E_NO_MEMORY (nothing changed, the
    // object deleted) when that slot cannot be had.
    Result InsertDirectory(std::unique_ptr<Directory> directory);
    // Gives back the slots beyond the cache's 16 whose directories may go now.
    void GiveBackDirectorySlots();

    // --- reading the tree (dir/device_lookup.cpp) ----------------------------
    Result ListDir(std::uint32_t current, DirListing* records, std::uint32_t* count);
    Result GetAttribute(std::uint32_t current, const char* name, EntryInfo* info);
    Result ChangeDir(std::uint32_t& current, const char* name, bool nested);
    // A handle's close: gives back the references the handle holds on the
    // directory at current and those above it, and leaves current at the
    // root.  Reads nothing from the card; the operation semaphore is held.
    void LeaveDirectories(std::uint32_t& current) noexcept;

    // --- changing the tree (dir/device_tree_ops.cpp) -------------------------
    Result CreateDir(std::uint32_t current, const char* name);
    Result DeleteDir(std::uint32_t current, const char* name);
    Result SetAttribute(std::uint32_t current, const char* name, const EntryInfo* info);
    Result FileCreate(std::uint32_t current, const char* shortName, const char* longName);
    Result FileDelete(std::uint32_t current, const char* name);
    Result Rename(std::uint32_t current, const char* oldName, const char* newName);

    // --- files (file/file_operations.cpp) ------------------------------------
    Result FileOpen(std::uint32_t current, const char* name, std::uint32_t mode, FileNode*& node);
    // nested: the caller already holds the operation semaphore (a handle's
    // close of all its files takes it once for all of them).
    Result FileClose(FileNode* node, std::uint32_t mode, bool writeBack, bool nested = false);
    Result FileRead(FileNode* node, void* destination, std::uint32_t& position, std::uint32_t length,
                                  std::uint32_t* done);
    Result FileWrite(FileNode* node, const void* source, std::uint32_t& position,
                                   std::uint32_t length, std::uint32_t* done);
    [[nodiscard]] std::uint32_t FileSize(const FileNode* node) const noexcept;

    // What the file cache holds under a file's key (its first cluster, or
    // EmptyFileKey for a file without clusters), as the tree operations ask
    // before they change an entry: nothing, an idle node, an idle node that
    // holds data a failed close left unwritten, or a node a handle holds.
    enum class FileUse { kNotCached, kIdle, kIdleUnwritten, kInUse };
    [[nodiscard]] FileUse CachedFileUse(std::uint32_t key);
    // Drops the node under key; the next open builds it again from the card.
    // giveBackUnnamed: first free the clusters it took that no entry names
    // (its entry, which named no chain, is gone).
    void DropCachedFile(std::uint32_t key, bool giveBackUnnamed = false);
    // The nodes of files without clusters in one directory, keyed by their
    // entries' places (EmptyFileKey): their cache slots and entry indexes,
    // for an entry change that may move entries to carry along, and their
    // keys set again from the indexes as moved.
    struct PlacedNodes {
        std::array<std::uint32_t, kCacheSlots> entries{};
        std::array<int, kCacheSlots> slots{};
        std::uint32_t count = 0;
    };
    [[nodiscard]] PlacedNodes NodesByPlace(std::uint32_t parentCluster) const;
    void RekeyNodesByPlace(std::uint32_t parentCluster, const PlacedNodes& placed);

    // --- formatting (format/device_format.cpp) -------------------------------
    Result LogicalFormat(std::uint32_t templateSet);
    Result StartMediaFormat();
    Result PollMediaFormat();

    [[nodiscard]] const char* Name() const noexcept { return name_.data(); }
    [[nodiscard]] std::uint32_t BlockHandle() const noexcept { return volume_.blockHandle; }
    [[nodiscard]] Volume& GetVolume() noexcept { return volume_; }
    [[nodiscard]] Semaphore& OperationSemaphore() noexcept { return operationSemaphore_; }
    [[nodiscard]] ObjectCache& FileCache() noexcept { return fileCache_; }
    [[nodiscard]] ObjectCache& DirectoryCache() noexcept { return directoryCache_; }
    [[nodiscard]] Directory* RootDirectory() const noexcept;

    // Raised by a handle's attach, lowered by its close; guarded by the registry.
    std::uint32_t handleCount = 0;

private:
    // Up to three media tests in a row while the medium answers not ready.
    Result WaitMediaReady();
    // Writes every directory that failed writes left dirty (the destructor's,
    // once the FAT is on the card).
    void WriteBackDirectories() noexcept;
    // Frees the clusters that cached nodes took and no entry names (closes
    // that failed before their entry took them): the destructor's, before
    // the FAT's last write, so that the card does not lose them.
    void GiveBackUnnamedClusters() noexcept;
    // Loads the root directory of a mounted volume and takes the Device's
    // own reference on it.
    Result LoadRootDirectory();

    std::array<char, kDeviceNameBytes> name_{};
    std::unique_ptr<NamedSemaphore> nameSemaphore_;
    bool nameHeld_ = false;
    Semaphore operationSemaphore_;
    bool blockOpen_ = false;
    Volume volume_;
    std::unique_ptr<CachedObject> rootDirectory_;  // a Directory
    ObjectCache fileCache_;
    ObjectCache directoryCache_;
    // Changed only through std::atomic_ref (AddWindow).
    alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::array<std::uint32_t, kWindowListEntries>
        windowList_{};
};

}  // namespace nuvra
