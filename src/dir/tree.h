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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "dir/cached_files.h"
#include "dir/dir_entry.h"
#include "nuvra.h"
#include "nuvra_fs.h"
#include "platform/dos_clock.h"
#include "platform/result.h"

namespace nuvra {

class Device;
class Directory;
class PathWalk;
struct AddedEntry;
struct CardPath;
struct EntryName;
struct NameMatch;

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
    Tree(Device& device, CachedFiles& files, bool turnHeld = false) noexcept
        : device_(device), files_(files), turnHeld_(turnHeld) {}
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // For a caller that holds the operation semaphore where the analysis
    // cannot see it (a path walk, a call of nuvra_fs.h).
    void AssertTurnHeld() const noexcept ASSERT_CAPABILITY(device_.OperationSemaphore());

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
    // The subdirectory of here at cluster, named name there: from the cache,
    // or loaded from the card into it.  NUVRA_E_NOT_DIR for a cluster that
    // names no data cluster, or a directory cached under another parent
    // (only a damaged card names one twice); the load's codes.
    Result LoadChild(Directory& here, std::uint32_t cluster, const char* name, Directory*& child)
        REQUIRES(device_.OperationSemaphore());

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

    // --- the calls of nuvra_fs.h: paths from the root ------------------------
    // Each runs in a turn its caller holds (a Tree made with turnHeld).  The
    // read-only bit of a directory stops no change inside it, as on other
    // systems.
    // The entry of path; the root is a directory named "/" without times.
    Result StatPath(const CardPath& path, nuvra_entry& out);
    // The 8.3 entry at index of directory as nuvra_fs.h shows it, with the
    // size and first cluster of its file's node when one is cached; a listing
    // passes the same hours for each of its entries.
    void DescribeEntry(const Directory& directory, std::uint32_t index, nuvra_entry& out, LocalHours& hours);
    Result MakeDirectory(const CardPath& path);
    Result RemoveDirectory(const CardPath& path);
    Result RemoveFile(const CardPath& path);
    // Creates path's leaf, an empty file, in directory (the one a walk of
    // path's parent stands in), where no entry bears the name; openName gets
    // its 8.3 name, index the place of its 8.3 entry.
    Result CreateFileAt(Directory& directory, const CardPath& path, std::string& openName, std::uint32_t& index);
    // Sets the times given (not null) of the entry of path; a time the card
    // cannot hold changes nothing and answers NUVRA_E_INVALID_ARG.
    Result SetTimes(const CardPath& path, const std::int64_t* modified, const std::int64_t* accessed,
                    const std::int64_t* created);
    // Sets the read-only, hidden, system and archive bits of path's entry.
    Result SetAttributeBits(const CardPath& path, std::uint32_t attributes);
    // The volume label as UTF-8 (NUVRA_LABEL_BYTES): the root's label entry,
    // else the boot sector's field unless it is "NO NAME"; "" when neither.
    void ReadLabel(char* out);
    // Sets the label (UTF-8, "" removes it): the root's label entry first,
    // then the boot sector's field.
    Result SetLabel(const char* label);
    // Moves the entry of from to to (tree_moves.cpp).
    Result Move(const CardPath& from, const CardPath& to, bool replace);

private:
    // True when cluster is the directory at from or one it lies in.
    [[nodiscard]] bool IsOnPathUp(std::uint32_t from, std::uint32_t cluster) const
        REQUIRES(device_.OperationSemaphore());
    struct MoveSides;
    // A move's checks: into itself, onto a directory, a file to replace
    // (not open, not read-only).
    Result CheckMove(const PathWalk& target, const CardPath& to, bool replace, MoveSides& sides)
        REQUIRES(device_.OperationSemaphore());
    // The moved entry renamed in its own slots.
    Result RenameInPlace(MoveSides& sides, const std::string& leaf) REQUIRES(device_.OperationSemaphore());
    // The moved entry copied to its new place, then taken from its old one.
    Result MoveElsewhere(MoveSides& sides, const EntryName& name, const std::string& leaf)
        REQUIRES(device_.OperationSemaphore());
    // The moved directory's ".." names its new parent.
    Result RepointParent(const MoveSides& sides) REQUIRES(device_.OperationSemaphore());
    // The moved entry's node or directory follows it to index of its new directory.
    void FollowMoved(const MoveSides& sides, std::uint32_t index, const std::string& leaf)
        REQUIRES(device_.OperationSemaphore());
    // The walk of path's parent and the entry of its leaf there (volume
    // labels are no entries): NUVRA_E_NOT_FOUND, the walk's codes.
    Result FindLeaf(PathWalk& walk, const CardPath& path, NameMatch& match) REQUIRES(device_.OperationSemaphore());
    // The new entry of name in directory (at current), gathering scattered
    // slots and trying again once when that makes room.
    Result AddNamedEntry(Directory& directory, std::uint32_t current, const EntryName& name, EntryKind kind,
                         AddedEntry& added) REQUIRES(device_.OperationSemaphore());
    // Directory::CommitChange as one run of writes.
    Result CommitEntryChange(Directory& directory, std::uint32_t index, const std::uint8_t* before)
        REQUIRES(device_.OperationSemaphore());
    // A directory's creation once its name is known free: add places the
    // entry (and takes the cluster), the new directory is laid out and
    // written, then the entry.
    Result CreateDirWith(Directory& directory, const char* name, const std::function<Result(AddedEntry&)>& add)
        REQUIRES(device_.OperationSemaphore());

    Device& device_;
    CachedFiles& files_;
    bool turnHeld_;
};

}  // namespace nuvra
