#pragma once
// The directory tree of a mounted Device: its root and its cache of
// subdirectories, and the operations that read and change the tree (list,
// attributes, change directory; create and delete directories and files,
// rename, set an entry's values).  A Tree is a view made for one call; the
// Device keeps the directories, and the file room answers for the files
// (CachedFiles).  Each operation but the nested ones tries the Device's
// operation semaphore, never waits for it, unless the Tree is made for a
// caller that holds it already (turnHeld: a call of nuvra_fs.h, which waited
// for its turn).
#include <cstdint>
#include <functional>
#include <memory>

#include "dir/cached_files.h"
#include "nuvra.h"
#include "platform/result.h"

namespace nuvra {

class Device;
class Directory;
struct AddedEntry;

class Tree {
public:
    Tree(Device& device, CachedFiles& files, bool turnHeld = false) noexcept
        : device_(device), files_(files), turnHeld_(turnHeld) {}
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // --- the root and the directory cache ------------------------------------
    // The mount's: loads the root directory of a mounted volume into the
    // Device and takes the Device's own reference on it.
    Result LoadRoot();
    // The destruction's, once the FAT is on the card: writes every directory
    // that failed writes left dirty.
    void WriteBackDirectories() noexcept;
    [[nodiscard]] Directory* RootDirectory() const noexcept;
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
    // The subdirectory of here at cluster, named name there: from the cache,
    // or loaded from the card into it.  NUVRA_E_NOT_DIR for a cluster that
    // names no data cluster, or a directory cached under another parent
    // (only a damaged card names one twice); the load's codes.
    Result LoadChild(Directory& here, std::uint32_t cluster, const char* name, Directory*& child);

    // --- reading the tree -----------------------------------------------------
    Result ListDir(std::uint32_t current, DirListing* records, std::uint32_t* count);
    Result GetAttribute(std::uint32_t current, const char* name, EntryInfo* info);
    // nested: the caller already holds the operation semaphore.
    Result ChangeDir(std::uint32_t& current, const char* name, bool nested);
    // A handle's close: gives back the references the handle holds on the
    // directory at current and those above it, and leaves current at the
    // root.  Reads nothing from the card; the operation semaphore is held.
    void LeaveDirectories(std::uint32_t& current) noexcept;

    // --- changing the tree ----------------------------------------------------
    Result CreateDir(std::uint32_t current, const char* name);
    Result DeleteDir(std::uint32_t current, const char* name);
    Result SetAttribute(std::uint32_t current, const char* name, const EntryInfo* info);
    Result FileCreate(std::uint32_t current, const char* shortName, const char* longName);
    Result FileDelete(std::uint32_t current, const char* name);
    Result Rename(std::uint32_t current, const char* oldName, const char* newName);

private:
    // A directory's creation once its name is known free: add places the
    // entry (and takes the cluster), the new directory is laid out and
    // written, then the entry.
    Result CreateDirWith(Directory& directory, std::uint32_t current, const char* name,
                         const std::function<Result(AddedEntry&)>& add);

    Device& device_;
    CachedFiles& files_;
    bool turnHeld_;
};

}  // namespace nuvra
