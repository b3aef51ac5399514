// The operations that change the tree: create and delete
// directories and files, rename, and set an entry's values.  Each makes its
// change in memory, then writes the directory and the FAT, and puts memory
// back from its undo record when a write fails.  The writes are ordered so
// that a failure or a cut at any of them leaves at worst lost clusters: what
// a chain gains reaches the card (data, then FAT) before the entry that
// names it; an entry that goes reaches the card before the FAT frees its
// chain.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/scope_guard.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/tree.h"
#include "dir/tree_steps.h"
#include "medium/medium.h"
#include "volume/device.h"

namespace nuvra {
namespace {

constexpr std::uint32_t kCountCapacity = 1000;

// ".", ".." and "\" name the tree's own links, never an entry to remove or rename.
[[nodiscard]] bool IsTreeLink(const char* name) noexcept {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, "\\") == 0;
}

// The file-cache key of a file's node: its first cluster, or for a file
// without clusters its entry's place; 0 when it can have no node.
[[nodiscard]] std::uint32_t NodeKey(const Directory& d, std::uint32_t current, const char* name,
                                    std::uint32_t cluster) {
    if (cluster != 0) return cluster;
    const NameMatch m = d.Search(name);
    return m.found ? EmptyFileKey(current, m.shortIndex) : 0;
}

// A FAT undo log with room for every entry FreeChain(start) will record;
// empty when the memory cannot be had.
[[nodiscard]] std::optional<UndoLog> MakeFatLog(const FatTable& fat, std::uint32_t start) {
    try {
        return std::optional<UndoLog>(std::in_place, std::size_t{fat.FreeWalkLength(start)} + 1);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// AddEntry, with the nodes of files without clusters in that directory
// carried along when a compaction on the way moves their entries.
Result AddEntryMovingNodes(CachedFiles& files, Directory& directory, std::uint32_t current, const char* shortName,
                           const char* longName, EntryKind kind, AddedEntry& added) {
    return PlaceMovingNodes(files, current, {}, [&](std::span<std::uint32_t> follow) {
        return directory.AddEntry(shortName, longName, kind, added, follow);
    });
}

// The 8.3 entry RemoveEntry took away: the first word of its log.
[[nodiscard]] std::uint32_t RemovedIndex(const EntryUndoLog& log) noexcept { return log.words[0] >> 16; }

// Removes the named entry and brings the card up to date: the directory
// without it first, then the FAT without its chain (freed with fatLog).
// A failed directory write puts the entries back in memory.  A failed FAT
// write puts entries and FAT back and writes them again, the FAT first, so
// that the entry never reaches the card again before the chain it names;
// what cannot be written stays dirty.
Result RemoveAndFree(Directory& directory, FatTable& fat, const EntryUndoLog& log, std::uint32_t cluster,
                     UndoLog* fatLog) {
    if (const Result r = directory.Commit(RemovedIndex(log), EntryOrder::kEntryLast); !Ok(r)) {
        directory.UndoRemove(log);
        return r;
    }
    if (fatLog == nullptr) return NUVRA_OK;
    (void)fat.FreeChain(cluster, fatLog);
    const Result r = fat.Flush();
    if (!Ok(r)) {
        directory.UndoRemove(log);
        fat.RestoreEntries(*fatLog);
        directory.MarkAllDirty();
        (void)directory.Commit(RemovedIndex(log), EntryOrder::kEntryFirst);
    }
    return r;
}

}  // namespace

Result PlaceMovingNodes(CachedFiles& files, std::uint32_t current, std::span<std::uint32_t> extra,
                        const std::function<Result(std::span<std::uint32_t>)>& place) {
    PlacedNodes placed = files.NodesByPlace(current);
    std::array<std::uint32_t, kCacheSlots + 4> follow{};
    const std::size_t extraCount = std::min(extra.size(), follow.size() - placed.count);
    std::copy_n(placed.entries.begin(), placed.count, follow.begin());
    std::copy_n(extra.begin(), extraCount, follow.begin() + placed.count);
    const Result r = place(std::span<std::uint32_t>(follow.data(), placed.count + extraCount));
    std::copy_n(follow.begin(), placed.count, placed.entries.begin());
    std::copy_n(follow.begin() + placed.count, extraCount, extra.begin());
    files.RekeyNodesByPlace(current, placed);
    return r;
}

Result Tree::CreateDir(std::uint32_t current, const char* name) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    Volume& volume = device_.GetVolume();
    const WriteRun run(volume.blockHandle);
    Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;

    if (Ok(directory->GetEntryInfo(name, nullptr, nullptr))) return NUVRA_E_EXISTS;
    return CreateDirWith(*directory, name, [&](AddedEntry& added) {
        return AddEntryMovingNodes(files_, *directory, current, name, nullptr, EntryKind::kDirectory, added);
    });
}

Result Tree::CreateDirWith(Directory& directory, const char* name, const std::function<Result(AddedEntry&)>& add) {
    Volume& volume = device_.GetVolume();
    const WriteRun run(volume.blockHandle);
    // A refusal before anything is written leaves the parent's dirty flags as
    // they were, so that it stays as evictable as it was.
    const std::vector<DirCluster> dirtyBefore = directory.Parts();
    AddedEntry added;
    if (const Result r = add(added); !Ok(r)) return r;
    bool writing = false;
    base::UndoOnFailure undo([&] {
        directory.UndoAdd(added);
        if (!writing) directory.RestoreParts(dirtyBefore);
    });

    std::unique_ptr<Directory> made = base::TryMake<Directory>();
    if (!made) return NUVRA_E_INTERNAL;
    if (const Result r =
            made->LayOutNew(volume, added.cluster, directory.FirstCluster(), name, directory.Path().c_str());
        !Ok(r))
        return r;
    Directory* child = made.get();
    if (const Result r = InsertDirectory(std::move(made)); !Ok(r)) return r;

    // The new directory's cluster, then the FAT that gives it that cluster,
    // then the entry that names it.  Until the entry is on the card the
    // creation is undone on failure (the cluster is at worst lost there).
    writing = true;
    Result r = child->WriteBack();
    bool landed = false;
    if (Ok(r)) r = directory.Commit(added.shortIndex, EntryOrder::kEntryFirst, &landed);
    if (Ok(r) || landed) {
        undo.Dismiss();
        return r;
    }
    (void)device_.DirectoryCache().Remove(added.cluster);
    return r;
}

Result Tree::DeleteDir(std::uint32_t current, const char* name) {
    if (IsTreeLink(name)) return NUVRA_E_INVALID_ARG;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    Volume& volume = device_.GetVolume();
    const WriteRun run(volume.blockHandle);
    Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;

    // Entering the directory loads it (from the cache or the card) and takes
    // one reference on it, which is given back before anything is decided.
    std::uint32_t entered = current;
    if (const Result r = ChangeDirHeld(entered, name); !Ok(r)) return r;
    Directory* doomed = FindDirectory(entered);
    if (doomed == nullptr) return NUVRA_E_INTERNAL;
    std::uint32_t count = kCountCapacity;
    const Result listed = doomed->List(nullptr, count);
    doomed->DropReference();
    doomed->DropStandingHandle();
    if (doomed == directory) return NUVRA_E_INTERNAL;  // a directory never holds itself
    if (!Ok(listed) || count != 0) return NUVRA_E_DIR_NOT_EMPTY;
    if (doomed->RefCount() != 0) return NUVRA_E_DIR_IN_USE;

    std::optional<UndoLog> fatLog = MakeFatLog(volume.fat, entered);
    if (!fatLog) return NUVRA_E_NO_MEMORY;

    EntryUndoLog log;
    std::uint32_t cluster = 0;
    if (const Result r = directory->RemoveEntry(name, cluster, &log, EntryKind::kDirectory); !Ok(r)) return r;
    if (const Result r = RemoveAndFree(*directory, volume.fat, log, entered, &*fatLog); !Ok(r)) return r;
    (void)device_.DirectoryCache().Remove(entered);
    return NUVRA_OK;
}

Result Tree::SetAttribute(std::uint32_t current, const char* name, const EntryInfo* info) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    const WriteRun run(device_.BlockHandle());
    Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;

    EntryInfo now{};
    if (const Result r = directory->GetEntryInfo(name, &now, nullptr); !Ok(r)) return r;
    if ((now.attributes & (dirent::kDirectory | dirent::kVolumeLabel)) == 0) {
        // The open-file check is for files only: a node in use keeps its
        // size and chain, and an idle one is built again from the new chain.
        const std::uint32_t key = NodeKey(*directory, current, name, directory->FindFileCluster(name));
        const FileUse use = files_.CachedFileUse(key);
        if (use == FileUse::kInUse) return NUVRA_E_FILE_IN_USE;
        if (info->size != now.size) {
            // Dropping a node whose window a failed close left unwritten
            // would lose that data: the file counts as in use until a
            // writer's close gets it onto the card.
            if (use == FileUse::kIdleUnwritten) return NUVRA_E_FILE_IN_USE;
            if (use == FileUse::kIdle) files_.DropCachedFile(key, UnnamedClusters::kKeep);
        }
    }
    return directory->SetEntryInfo(name, *info);
}

Result Tree::FileCreate(std::uint32_t current, const char* shortName, const char* longName) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;

    if (Ok(directory->GetEntryInfo(shortName, nullptr, nullptr))) return NUVRA_E_EXISTS;
    // Checked with long names off too: the name stays free for a later
    // creation that writes it.
    if (longName != nullptr && Ok(directory->GetEntryInfo(longName, nullptr, nullptr))) return NUVRA_E_LONG_NAME_EXISTS;

    AddedEntry added;
    if (const Result r = AddEntryMovingNodes(files_, *directory, current, shortName, longName, EntryKind::kFile, added);
        !Ok(r))
        return r;
    // The entry names no cluster, so the card takes it at any time; a
    // failure undoes it in memory, and the undo goes out with a later
    // write-back.
    if (const Result r = directory->Commit(added.shortIndex, EntryOrder::kEntryFirst); !Ok(r)) {
        directory->UndoAdd(added);
        return r;
    }
    return NUVRA_OK;
}

Result Tree::FileDelete(std::uint32_t current, const char* name) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    Volume& volume = device_.GetVolume();
    const WriteRun run(volume.blockHandle);
    Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;

    // The FAT undo log is had before anything changes, sized by the walk
    // that freeing the entry's chain will make.
    const std::uint32_t expected = directory->FindFileCluster(name);
    const bool expectChain = IsDataCluster(volume.params, expected);
    const std::uint32_t emptyKey = expected == 0 ? NodeKey(*directory, current, name, 0) : 0;
    std::optional<UndoLog> fatLog = MakeFatLog(volume.fat, expectChain ? expected : 0);
    if (!fatLog) return NUVRA_E_NO_MEMORY;
    // The dirty flags, put back when the removal turns out to change nothing.
    const std::vector<DirCluster> dirtyBefore = directory->Parts();

    EntryUndoLog log;
    std::uint32_t cluster = 0;
    if (const Result r = directory->RemoveEntry(name, cluster, &log, EntryKind::kFile); !Ok(r)) return r;
    // An entry without a chain (an empty file made elsewhere, or a first
    // cluster outside the data area) has nothing to free and no node.
    const bool hasChain = IsDataCluster(volume.params, cluster) && cluster == expected;

    // A file without clusters has its node under its entry's place.
    const std::uint32_t nodeKey = hasChain ? cluster : (cluster == 0 ? emptyKey : 0);
    const FileUse use = files_.CachedFileUse(nodeKey);
    if (use == FileUse::kInUse) {
        directory->UndoRemove(log);
        directory->RestoreParts(dirtyBefore);
        return NUVRA_E_FILE_IN_USE;
    }
    const Result result = RemoveAndFree(*directory, volume.fat, log, cluster, hasChain ? &*fatLog : nullptr);
    // A node left idle is dropped, after a failed flush too: the next open
    // builds it again from the card.  Its window is the deleted file's, and
    // so are the clusters a failed close left it that no entry names (of a
    // chain, the FAT has just freed them with it).
    if (use != FileUse::kNotCached)
        files_.DropCachedFile(nodeKey, hasChain ? UnnamedClusters::kKeep : UnnamedClusters::kGiveBack);
    return result;
}

Result Tree::Rename(std::uint32_t current, const char* oldName, const char* newName) {
    if (IsTreeLink(oldName) || IsTreeLink(newName)) return NUVRA_E_INVALID_ARG;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    const WriteRun run(device_.BlockHandle());
    Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;

    EntryInfo now{};
    if (const Result r = directory->GetEntryInfo(oldName, &now, nullptr); !Ok(r)) return r;
    const bool isDirectory = (now.attributes & dirent::kDirectory) != 0;
    const std::uint32_t cluster =
        isDirectory ? directory->FindDirectoryCluster(oldName) : directory->FindFileCluster(oldName);
    FileUse use = FileUse::kNotCached;
    std::uint32_t nodeKey = 0;
    if (isDirectory) {
        if (cluster == 0) return NUVRA_E_NOT_DIR;
        const Directory* cached = FindDirectory(cluster);
        if (cached != nullptr && cached->RefCount() != 0) return NUVRA_E_DIR_IN_USE;
    } else {
        if ((now.attributes & dirent::kVolumeLabel) != 0) return NUVRA_E_NOT_FOUND;
        nodeKey = NodeKey(*directory, current, oldName, cluster);
        use = files_.CachedFileUse(nodeKey);
        // A node with data a failed close left unwritten is not given up either.
        if (use == FileUse::kInUse || use == FileUse::kIdleUnwritten) return NUVRA_E_FILE_IN_USE;
    }

    const NameMatch renamed = directory->Search(oldName);
    if (const Result r = directory->RenameEntry(oldName, newName); !Ok(r)) return r;
    // The node knows its entry by the old 8.3 name, which is no longer the entry's.
    if (use != FileUse::kNotCached) files_.DropCachedFile(nodeKey, UnnamedClusters::kKeep);
    // The long-name entries go first: a cut then leaves the entry under its
    // old 8.3 name alone, never a long name before an entry it does not fit.
    return directory->Commit(renamed.shortIndex, EntryOrder::kEntryLast);
}

}  // namespace nuvra
