// The file operations: open and close against the file cache and the
// directory, and reads and writes through the node's data window.  Each runs
// under the Device's operation semaphore, tried once, never waited for.
#include "file/file_ops.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "dir/tree.h"
#include "file/file_node.h"
#include "medium/medium.h"
#include "platform/le.h"
#include "volume/device.h"
#include "volume/options.h"

namespace nuvra {

namespace {

inline constexpr std::size_t kShortTextBytes = 13;  // "NAME.EXT" and a NUL
inline constexpr std::uint32_t kLargestFileSize = 0xFFFFFFFF;
// The longest cluster list an idle node keeps (16 KiB); the node of a longer
// file goes at its last close and lists its chain again at the next open.
inline constexpr std::uint32_t kIdleListEntries = 4096;

[[nodiscard]] bool Writes(std::uint32_t mode) noexcept { return (mode & NUVRA_MODE_WRITE) != 0; }

// A node the file cache may give up: nobody holds it and nothing of it waits
// to be written (a close whose write-back failed leaves the window dirty, or
// clusters its entry does not name yet).
[[nodiscard]] bool MayEvict(const FileNode& node) noexcept { return node.IsIdle() && !node.HoldsUnwrittenData(); }

// A read or write call tests the medium before its first request, unless
// the option skips the test; a call the window serves whole makes none, so
// it costs no test: its bytes are those the card held or is to hold.
class MediaTestForCall {
public:
    explicit MediaTestForCall(FileNode& node) noexcept : node_(node) {
        if ((Options() & NUVRA_OPT_NO_READY_CHECK) == 0) node_.ArmMediaTest();
    }
    MediaTestForCall(const MediaTestForCall&) = delete;
    MediaTestForCall& operator=(const MediaTestForCall&) = delete;
    ~MediaTestForCall() { node_.DisarmMediaTest(); }

private:
    FileNode& node_;
};

// Where an insert into the cache may go: the slot it would fill anyway when
// that holds nothing or a node that may go (-1), else the slot of the least
// recently used node that may go; nothing when every slot holds a node in use
// (or one with unwritten data).
[[nodiscard]] std::optional<int> RoomFor(const ObjectCache<FileNode>& cache) {
    const FileNode* oldest = cache.LeastRecent();
    if (oldest == nullptr || MayEvict(*oldest)) return -1;
    const int victim = cache.LeastRecentWhere(MayEvict);
    if (victim < 0) return std::nullopt;
    return victim;
}

// The cached node of key (made the most recently used), or a new one filled
// by init and inserted in place of the least recently used node that may go:
// NUVRA_E_TOO_MANY when none may.
template <typename Init>
Result CachedNode(ObjectCache<FileNode>& cache, std::uint32_t key, FileNode*& out, Init&& init) {
    out = nullptr;
    if (const int slot = cache.Find(key); slot >= 0) {
        cache.Promote(slot);
        out = cache.AtSlot(slot);
        return NUVRA_OK;
    }
    const std::optional<int> room = RoomFor(cache);
    if (!room) return NUVRA_E_TOO_MANY;
    auto fresh = std::make_unique<FileNode>();
    const Result r = init(*fresh);
    if (!Ok(r)) return r;
    out = fresh.get();
    if (*room >= 0) {
        // The victim's slot becomes the one the insert fills.
        cache.Promote(*room);
        cache.DropFront();
    }
    cache.Insert(std::move(fresh));
    return NUVRA_OK;
}

// The node cached under a first cluster belongs to the entry whose open made
// it.  Another entry that names the same cluster (two entries of a damaged
// card claiming one chain) must not share it: its close would give the
// directory reference to the other entry's directory and write the other's
// entry.  Idle and written, that node makes way; in use, the open is refused.
Result MakeWayForOwnNode(ObjectCache<FileNode>& cache, std::uint32_t first, std::uint32_t current,
                         const char* shortText) {
    const FileNode* cached = cache.FindByKey(first);
    if (cached == nullptr || cached->BelongsTo(current, shortText)) return NUVRA_OK;
    if (!MayEvict(*cached)) return NUVRA_E_BAD_FORMAT;
    (void)cache.Remove(first);
    return NUVRA_OK;
}

// An empty file owns no cluster.  Its node is keyed by its entry's place
// (EmptyFileKey) until the close of a writer that gave it clusters puts the
// first one in its entry; whatever moves entries moves that key with them.
Result OpenWithoutClusters(ObjectCache<FileNode>& cache, Volume& volume, std::uint32_t current,
                           std::uint32_t shortIndex, const char* shortText, FileNode*& out) {
    const std::uint32_t key = EmptyFileKey(current, shortIndex);
    if (key == 0) return NUVRA_E_INTERNAL;
    if (const Result r = MakeWayForOwnNode(cache, key, current, shortText); !Ok(r)) return r;
    return CachedNode(cache, key, out,
                      [&](FileNode& fresh) { return fresh.InitWithoutClusters(volume, key, current, shortText); });
}

// The entry index that an EmptyFileKey of parentCluster holds; nothing for
// any other key (a first cluster).
std::optional<std::uint32_t> KeyedPlace(std::uint32_t parentCluster, std::uint32_t key) noexcept {
    const std::uint32_t index = key & 0xFFFF;
    if (key != EmptyFileKey(parentCluster, index)) return std::nullopt;
    return index;
}

// The close of a writer: the data went out; now the entry gets the node's
// size, time stamp (when, unless nothing) and first cluster, and the card
// is brought up to date.  A chain that grew reaches the card (FAT first)
// before the entry that accounts for it.  A file that holds no byte keeps
// no cluster on the card (one there would be a chain its size does not
// account for): when the last handle closes, the entry lets go of its chain
// first and the FAT frees it after.
Result CloseEntry(Directory& directory, FatTable& fat, ObjectCache<FileNode>& cache, FileNode& node, bool lastHandle,
                  std::optional<DosDateTime> when, EntryUpdate& update) {
    const std::uint32_t start = node.ChainStart();
    const bool release = node.Size() == 0 && lastHandle && start != 0;
    const std::uint32_t named = release ? 0 : start;
    // The entry is found by the cluster it names now (a damaged directory
    // may hold the name twice), and then made to name the new one.
    std::uint32_t& index = update.index;
    if (!directory.SetFileEntry(node.ShortName().c_str(), node.Size(), node.EntryCluster(), &index, when))
        return NUVRA_E_INTERNAL;
    node.MarkEntryUpToDate();
    if (named != node.EntryCluster()) {
        StoreLe16(directory.Entry(index) + dirent::kFirstCluster, static_cast<std::uint16_t>(named));
        directory.MarkEntryDirty(index);
        node.SetEntryCluster(named);
        // The node goes by the cluster its entry names from now on.
        if (named != 0 && cache.Find(named) < 0) node.Rekey(named);
    }
    // The entry accounts for every cluster of the list from here on: what
    // the card does not hold of it yet goes out with the directory's next
    // write-back, the FAT first.
    node.EntryNamesChain();
    const Result written = directory.Commit(index, EntryOrder::kEntryFirst, &update.landed);
    if (!release) return written;
    if (!update.landed) {
        // The entry still names its cluster on the card: so it does in memory.
        StoreLe16(directory.Entry(index) + dirent::kFirstCluster, static_cast<std::uint16_t>(start));
        node.SetEntryCluster(start);
        return written;
    }
    // A broken chain is freed as far as it goes; the entry lets go of it all the same.
    (void)fat.FreeChain(start, nullptr);
    update.dropNode = true;
    const Result flushed = fat.Flush();
    return Ok(written) ? flushed : written;
}

}  // namespace

Result FileOps::FileOpen(std::uint32_t current, const char* name, std::uint32_t mode, FileNode*& node) {
    node = nullptr;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    Directory* directory = FindDirectory(device_, current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    const NameMatch match = name == nullptr ? NameMatch{} : directory->Search(name);
    if (!match.found) return NUVRA_E_NOT_FOUND;
    return OpenEntry(*directory, match.shortIndex, mode, node);
}

Result FileOps::FileOpenAt(Directory& directory, std::uint32_t shortIndex, std::uint32_t mode, FileNode*& node) {
    node = nullptr;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return OpenEntry(directory, shortIndex, mode, node);
}

Result FileOps::OpenEntry(Directory& directory, std::uint32_t shortIndex, std::uint32_t mode, FileNode*& node) {
    try {
        ObjectCache<FileNode>& cache = device_.FileCache();
        Volume& volume = device_.GetVolume();
        if (!cache.IsInitialised() || shortIndex >= directory.EntryCount()) return NUVRA_E_INTERNAL;
        const std::uint32_t current = directory.FirstCluster();

        const std::uint8_t* e = directory.Entry(shortIndex);
        EntryInfo info{};
        info.size = EntrySize(e);
        info.date = EntryDate(e);
        info.time = EntryTime(e);
        info.attributes = EntryAttributes(e);
        char shortText[kShortTextBytes] = {};
        ShortNameKey(e + dirent::kName, shortText);
        const std::uint32_t first = EntryFirstCluster(e);
        if ((info.attributes & (dirent::kDirectory | dirent::kVolumeLabel)) != 0) return NUVRA_E_NOT_FOUND;
        if ((info.attributes & dirent::kReadOnly) != 0 && Writes(mode)) return NUVRA_E_FILE_READONLY;

        FileNode* opened = nullptr;
        Result r = NUVRA_OK;
        if (first != 0) {
            r = MakeWayForOwnNode(cache, first, current, shortText);
            if (Ok(r)) {
                r = CachedNode(cache, first, opened, [&](FileNode& fresh) {
                    return fresh.InitFromEntry(volume, first, current, info, shortText);
                });
            }
        } else if (info.size != 0) {
            r = NUVRA_E_BAD_FORMAT;  // a size without a cluster to hold it
        } else {
            r = OpenWithoutClusters(cache, volume, current, shortIndex, shortText, opened);
        }
        if (!Ok(r)) return r;
        node = opened;
        // A file opened afresh is read or written from its start, as a sequence.
        if (opened->IsIdle()) opened->RestartSequence();

        // A handle that can neither read nor write still holds the node.
        if (!opened->TakeHandle(mode)) return NUVRA_E_WRITE_LOCKED;
        directory.AddReference();
        return NUVRA_OK;
    } catch (const std::bad_alloc&) {
        node = nullptr;
        return NUVRA_E_NO_MEMORY;
    }
}

Result FileOps::WriteBack(Directory& directory, FileNode& node, bool lastHandle, Stamp stamp, EntryUpdate& update) {
    const WriteRun run(device_.BlockHandle());
    // The data first: the FAT and the entry may name its clusters only after.
    const Result flushed = node.FlushWindow();
    if (!Ok(flushed)) return flushed;
    std::optional<DosDateTime> when = node.ModifiedTimeSet();
    if (!when && (stamp == Stamp::kAlways || node.IsChanged())) when = DosNow();
    return CloseEntry(directory, device_.GetVolume().fat, device_.FileCache(), node, lastHandle, when, update);
}

Result FileOps::FileSync(FileNode* node, Stamp stamp) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    Directory* directory = FindDirectory(device_, node->ParentCluster());
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    EntryUpdate update;
    return WriteBack(*directory, *node, false, stamp, update);
}

namespace {

// The index of the node's entry in its directory; nothing when it is not there.
std::optional<std::uint32_t> EntryCopy(const Directory& directory, const FileNode& node) {
    const NameMatch match = directory.FindFileEntry(node.ShortName().c_str(), node.EntryCluster());
    if (!match.found) return std::nullopt;
    return match.shortIndex;
}

}  // namespace

Result FileOps::FileTruncate(FileNode* node, std::uint32_t newSize) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    if (newSize >= node->Size()) {
        // Zeros up to the new size, as a write past the end adds them.
        std::uint32_t position = newSize;
        std::uint32_t done = 0;
        return FileWrite(node, nullptr, position, 0, &done);
    }
    Directory* directory = FindDirectory(device_, node->ParentCluster());
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    const WriteRun run(device_.BlockHandle());
    // The bytes that stay reach the card before the entry that accounts for them.
    if (const Result r = node->FlushWindow(); !Ok(r)) return r;
    const std::uint32_t start = node->ChainStart();
    const FileNode::Extent before = node->CurrentExtent();
    node->ShrinkTo(newSize);
    const std::optional<std::uint32_t> was = EntryCopy(*directory, *node);
    std::array<std::uint8_t, dirent::kSize> entryBefore{};
    if (was) std::memcpy(entryBefore.data(), directory->Entry(*was), dirent::kSize);
    const std::uint32_t namedBefore = node->EntryCluster();
    EntryUpdate update;
    const Result written =
        CloseEntry(*directory, device_.GetVolume().fat, device_.FileCache(), *node, false, DosNow(), update);
    // The chain past the new size is freed only once the entry that no
    // longer names it is on the card; until then the file is as it was.
    if (!update.landed) {
        if (was) std::memcpy(directory->Entry(*was), entryBefore.data(), dirent::kSize);
        node->SetEntryCluster(namedBefore);
        node->RestoreExtent(before);
        return written;
    }
    node->SetModifiedTime(std::nullopt);
    if (start == 0) return written;
    FatTable& fat = device_.GetVolume().fat;
    const std::uint32_t keep = node->ClusterCount();
    const Result freed = keep == 0 ? fat.FreeChain(start, nullptr) : fat.ShrinkChain(start, keep);
    const Result flushed = Ok(freed) ? fat.Flush() : freed;
    if (keep == 0) {
        // A file without clusters goes by its entry's place.
        const std::uint32_t key = EmptyFileKey(node->ParentCluster(), update.index);
        if (key != 0 && device_.FileCache().Find(key) < 0) node->Rekey(key);
    }
    return Ok(written) ? flushed : written;
}

Result FileOps::FileClose(FileNode* node, std::uint32_t mode, Stamp stamp) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return FileCloseHeld(node, mode, stamp);
}

Result FileOps::FileCloseHeld(FileNode* node, std::uint32_t mode, Stamp stamp) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    device_.AssertOperationHeld();
    const bool lastHandle = node->IsOnlyHandle(mode);
    bool dropNode = false;
    Result result = NUVRA_OK;
    Directory* directory = FindDirectory(device_, node->ParentCluster());
    if (directory == nullptr) {
        result = NUVRA_E_INTERNAL;
    } else {
        // Only a handle that could write has anything to write back.
        EntryUpdate update;
        if (Writes(mode)) result = WriteBack(*directory, *node, lastHandle, stamp, update);
        dropNode = update.dropNode;
        // The handle goes whatever the close gives, so its reference goes too:
        // a kept one could never be given back.  Unwritten data stays in the
        // node (and in the directory), which the caches never give up.
        directory->DropReference();
        // A directory left with no user keeps only what idle ones may.
        ReleaseIdleDirectories(device_);
    }

    node->ReleaseHandle(mode);
    // An idle node keeps its list but not its window, and only a short list:
    // a card with no open file holds little beyond its FAT and directories.
    if (node->IsIdle()) node->ReleaseWindow();
    if (MayEvict(*node) && node->ListCapacity() > kIdleListEntries) dropNode = true;
    // The node of a file that gave its clusters back names none any more.
    if (dropNode) (void)device_.FileCache().Remove(node->FirstCluster());
    return result;
}

Result FileOps::FileRead(FileNode* node, void* destination, std::uint32_t& position, std::uint32_t length,
                         std::uint32_t* done) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    std::uint32_t total = 0;
    if (done != nullptr) *done = 0;

    const std::uint32_t size = node->Size();
    if (position >= size) {
        position = size;
        return NUVRA_OK;
    }
    const std::uint32_t readable = node->ReadableBytes();
    if (position >= readable) return NUVRA_OK;
    std::uint32_t remaining = std::min(length, readable - position);
    Result result = NUVRA_OK;
    const MediaTestForCall test(*node);

    auto* out = static_cast<std::uint8_t*>(destination);
    try {
        while (remaining > 0) {
            std::uint32_t count = 0;
            node->ReadAt(out, position, remaining, count);
            // Inside the size the window always holds a byte; never spin.
            if (count == 0) throw ResultError{NUVRA_E_INTERNAL};
            total += count;
            position += count;
            out += count;
            remaining -= count;
        }
    } catch (const ResultError& e) {
        result = e.code;
    } catch (const std::bad_alloc&) {
        result = NUVRA_E_NO_MEMORY;
    }
    if (done != nullptr) *done = total;
    return result;
}

Result FileOps::FileWrite(FileNode* node, const void* source, std::uint32_t& position, std::uint32_t length,
                          std::uint32_t* done) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    std::uint32_t total = 0;
    if (done != nullptr) *done = 0;

    Result result = NUVRA_OK;
    const MediaTestForCall test(*node);

    const std::uint32_t sizeBefore = node->Size();
    const std::uint32_t listBefore = node->ClusterCount();
    try {
        if (position > node->Size()) {
            node->ExtendTo(position);  // a failure leaves the position where it was
            position = node->Size();
        }
        // A size is 32 bits: what would end past the largest one does not fit.
        std::uint32_t remaining = length;
        if (remaining > kLargestFileSize - position) {
            remaining = kLargestFileSize - position;
            result = NUVRA_E_DISK_FULL;
        }
        while (remaining > 0) {
            std::uint32_t count = 0;
            node->WriteAt(static_cast<const std::uint8_t*>(source) + total, position, remaining, count);
            total += count;
            position += count;
            remaining -= count;
        }
    } catch (const ResultError& e) {
        result = e.code;
    } catch (const std::bad_alloc&) {
        result = NUVRA_E_NO_MEMORY;
    }
    // A write that wrote nothing grows the file by nothing: the zeros of a
    // gap in front of it and the clusters they took go again.
    if (!Ok(result) && total == 0) node->TakeBack(sizeBefore, listBefore);
    if (total != 0 || node->Size() != sizeBefore) node->MarkChanged();
    if (done != nullptr) *done = total;
    return result;
}

std::uint32_t FileOps::FileSize(const FileNode* node) const noexcept { return node == nullptr ? 0 : node->Size(); }

FileUse FileOps::CachedFileUse(std::uint32_t key) {
    const ObjectCache<FileNode>& cache = device_.FileCache();
    if (key == 0 || !cache.IsInitialised()) return FileUse::kNotCached;
    const FileNode* node = cache.FindByKey(key);
    if (node == nullptr) return FileUse::kNotCached;
    if (!node->IsIdle()) return FileUse::kInUse;
    return node->HoldsUnwrittenData() ? FileUse::kIdleUnwritten : FileUse::kIdle;
}

void FileOps::DropCachedFile(std::uint32_t key, UnnamedClusters unnamed) {
    ObjectCache<FileNode>& cache = device_.FileCache();
    FileNode* node = cache.FindByKey(key);
    if (node == nullptr) return;
    if (unnamed == UnnamedClusters::kGiveBack) node->GiveBackUnnamedClusters();
    (void)cache.Remove(key);
}

PlacedNodes FileOps::NodesByPlace(std::uint32_t parentCluster) const {
    PlacedNodes placed;
    const ObjectCache<FileNode>& cache = device_.FileCache();
    if (!cache.IsInitialised()) return placed;
    for (int i = 0; i < cache.SlotCount() && placed.count < placed.entries.size(); ++i) {
        const FileNode* node = cache.AtSlot(i);
        if (node == nullptr || node->ParentCluster() != parentCluster || node->EntryCluster() != 0) continue;
        const std::optional<std::uint32_t> place = KeyedPlace(parentCluster, node->FirstCluster());
        if (!place) continue;  // keyed by a cluster already
        placed.slots[placed.count] = i;
        placed.entries[placed.count] = *place;
        placed.count += 1;
    }
    return placed;
}

void FileOps::RekeyNodesByPlace(std::uint32_t parentCluster, const PlacedNodes& placed) {
    for (std::uint32_t k = 0; k < placed.count; ++k) {
        FileNode* node = device_.FileCache().AtSlot(placed.slots[k]);
        if (node != nullptr) node->Rekey(EmptyFileKey(parentCluster, placed.entries[k]));
    }
}

void FileOps::FollowMovedFile(std::uint32_t key, const MovedEntry& to) {
    if (key == 0) return;
    FileNode* node = device_.FileCache().FindByKey(key);
    if (node == nullptr) return;
    const Tree tree(device_, *this, true);
    const std::uint32_t fromParent = node->ParentCluster();
    const bool byPlace = KeyedPlace(fromParent, node->FirstCluster()).has_value() && node->EntryCluster() == 0;
    node->EntryMoved(to.parentCluster, to.shortName);
    const std::int32_t handles = node->HandleCount();
    if (Directory* from = FindDirectory(device_, fromParent); from != nullptr) from->DropReferences(handles);
    if (Directory* into = FindDirectory(device_, to.parentCluster); into != nullptr) into->AddReferences(handles);
    if (byPlace) node->Rekey(EmptyFileKey(to.parentCluster, to.entryIndex));
}

void FileOps::KeepModifiedTime(std::uint32_t key, const DosDateTime& when) {
    if (key == 0) return;
    FileNode* node = device_.FileCache().FindByKey(key);
    if (node != nullptr) node->SetModifiedTime(when);
}

std::optional<FileNow> FileOps::CachedFileNow(std::uint32_t key) const {
    const ObjectCache<FileNode>& cache = device_.FileCache();
    if (key == 0 || !cache.IsInitialised()) return std::nullopt;
    const FileNode* node = cache.FindByKey(key);
    if (node == nullptr) return std::nullopt;
    return FileNow{node->Size(), node->ChainStart()};
}

void FileOps::GiveBackUnnamedClusters() noexcept {
    const ObjectCache<FileNode>& cache = device_.FileCache();
    if (!cache.IsInitialised()) return;
    for (int i = 0; i < cache.SlotCount(); ++i) {
        FileNode* node = cache.AtSlot(i);
        if (node != nullptr) node->GiveBackUnnamedClusters();
    }
}

}  // namespace nuvra
