#pragma once
// The directory tree of a mounted Device: its root and its cache of
// subdirectories, and the operations that read and change the tree (list,
// attributes, change directory; create and delete directories and files,
// rename, set an entry's values).  A Tree is a view made for one call; the
// Device keeps the directories, and the file room answers for the files
// (CachedFiles).  Each operation but the nested ones tries the Device's
// operation semaphore, never waits for it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "dir/cached_files.h"
#include "nuvra.h"
#include "platform/result.h"

namespace nuvra {

class Device;
class Directory;

// The directory an operation works in: 0 is the root, any other cluster is
// looked up in the directory cache.  Null when it is not there.
[[nodiscard]] Directory* FindDirectory(Device& device, std::uint32_t cluster) REQUIRES(device.OperationSemaphore());

// What directories no one uses may keep: a cached directory that no handle
// stands in and no open file lives in, with all its changes on the card, is
// read again when it is next used.  One larger than kIdleDirectoryBytes is
// let go as soon as it is idle, and while the cached directories hold more
// than kDirectoryMemoryCap together, idle ones go, the least recently used
// first.  Directories in use are never let go: their memory is bounded by
// what is open.
inline constexpr std::size_t kIdleDirectoryBytes = 64 * 1024;
inline constexpr std::size_t kDirectoryMemoryCap = 256 * 1024;
void ReleaseIdleDirectories(Device& device) REQUIRES(device.OperationSemaphore());

class Tree {
public:
    Tree(Device& device, CachedFiles& files) noexcept : device_(device), files_(files) {}
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // --- the root and the directory cache ------------------------------------
    // The mount's: loads the root directory of a mounted volume into the
    // Device and takes the Device's own reference on it.
    Result LoadRoot() REQUIRES(device_.OperationSemaphore());
    // The destruction's, once the FAT is on the card: writes every directory
    // that failed writes left dirty.
    void WriteBackDirectories() noexcept REQUIRES(device_.OperationSemaphore());
    [[nodiscard]] Directory* RootDirectory() const noexcept REQUIRES(device_.OperationSemaphore());
    // FindDirectory of the Tree's Device.
    [[nodiscard]] Directory* FindDirectory(std::uint32_t cluster) const REQUIRES(device_.OperationSemaphore());
    // Inserts a directory into the directory cache without giving up one that
    // is referenced or dirty: when every slot holds such a directory, the new
    // one gets a slot beyond them.  NUVRA_E_NO_MEMORY (nothing changed, the
    // object deleted) when that slot cannot be had.
    Result InsertDirectory(std::unique_ptr<Directory> directory) REQUIRES(device_.OperationSemaphore());
    // Gives back the slots beyond the cache's 16 whose directories may go
    // now, and lets idle directories go as ReleaseIdleDirectories says.
    void GiveBackDirectorySlots() REQUIRES(device_.OperationSemaphore());

    // --- reading the tree -----------------------------------------------------
    Result ListDir(std::uint32_t current, DirListing* records, std::uint32_t* count);
    Result GetAttribute(std::uint32_t current, const char* name, EntryInfo* info);
    Result ChangeDir(std::uint32_t& current, const char* name);
    // The same, the operation semaphore held by the caller.
    Result ChangeDirHeld(std::uint32_t& current, const char* name) REQUIRES(device_.OperationSemaphore());
    // A handle's close: gives back the references the handle holds on the
    // directory at current and those above it, and leaves current at the
    // root.  Reads nothing from the card; the caller holds the operation
    // semaphore.
    void LeaveDirectories(std::uint32_t& current) noexcept;

    // --- changing the tree ----------------------------------------------------
    Result CreateDir(std::uint32_t current, const char* name);
    Result DeleteDir(std::uint32_t current, const char* name);
    Result SetAttribute(std::uint32_t current, const char* name, const EntryInfo* info);
    Result FileCreate(std::uint32_t current, const char* shortName, const char* longName);
    Result FileDelete(std::uint32_t current, const char* name);
    Result Rename(std::uint32_t current, const char* oldName, const char* newName);

private:
    // True when cluster is the directory at from or one it lies in.
    [[nodiscard]] bool IsOnPathUp(std::uint32_t from, std::uint32_t cluster) const
        REQUIRES(device_.OperationSemaphore());

    Device& device_;
    CachedFiles& files_;
};

}  // namespace nuvra
