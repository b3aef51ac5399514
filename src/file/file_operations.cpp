// The Device's file operations: open and close against the file cache and the
// directory, and reads and writes through the node's data window.  Each runs
// under the Device's operation semaphore, tried once, never waited for.
#include <algorithm>
#include <new>
#include <optional>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "file/file_node.h"
#include "platform/le.h"
#include "volume/device.h"
#include "medium/medium.h"
#include "volume/options.h"

namespace nuvra {

namespace {

inline constexpr std::size_t kShortTextBytes = 13;  // "NAME.EXT" and a NUL
inline constexpr std::uint32_t kLargestFileSize = 0xFFFFFFFF;

[[nodiscard]] bool Reads(std::uint32_t mode) noexcept { return (mode & NUVRA_MODE_READ) != 0; }
[[nodiscard]] bool Writes(std::uint32_t mode) noexcept { return (mode & NUVRA_MODE_WRITE) != 0; }

// A node the file cache may give up: nobody holds it and nothing of it waits
// to be written (a close whose write-back failed leaves the window dirty, or
// clusters its entry does not name yet).
[[nodiscard]] bool MayEvict(const FileNode& node) noexcept { return node.IsIdle() && !node.HoldsUnwrittenData(); }

Result MediaReadyUnlessSkipped(std::uint32_t blockHandle) noexcept {
    if ((Options() & NUVRA_OPT_NO_READY_CHECK) != 0) return NUVRA_OK;
    return TestMediaReady(blockHandle);
}

// A node the cache may give up, as the cache asks.
[[nodiscard]] bool MayEvictObject(const CachedObject& object) noexcept {
    return MayEvict(static_cast<const FileNode&>(object));
}

// Where an insert into the cache may go: the slot it would fill anyway when
// that holds nothing or a node that may go (-1), else the slot of the least
// recently used node that may go; nothing when every slot holds a node in use
// (or one with unwritten data).
[[nodiscard]] std::optional<int> RoomFor(const ObjectCache& cache) {
    const CachedObject* oldest = cache.LeastRecent();
    if (oldest == nullptr || MayEvictObject(*oldest)) return -1;
    const int victim = cache.LeastRecentWhere(MayEvictObject);
    if (victim < 0) return std::nullopt;
    return victim;
}

// The cached node of key (made the most recently used), or a new one filled
// by init and inserted in place of the least recently used node that may go:
// NUVRA_E_TOO_MANY when none may.
template <typename Init>
Result CachedNode(ObjectCache& cache, std::uint32_t key, FileNode*& out, Init&& init) {
    out = nullptr;
    if (const int slot = cache.Find(key); slot >= 0) {
        cache.Promote(slot);
        out = static_cast<FileNode*>(cache.Get(key, true));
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
Result MakeWayForOwnNode(ObjectCache& cache, std::uint32_t first, std::uint32_t current,
                                       const char* shortText) {
    const auto* cached = static_cast<const FileNode*>(cache.Get(first, true));
    if (cached == nullptr || (cached->parentCluster == current && cached->shortName == shortText)) return NUVRA_OK;
    if (!MayEvict(*cached)) return NUVRA_E_BAD_FORMAT;
    (void)cache.Remove(first);
    return NUVRA_OK;
}

// An empty file owns no cluster.  Its node is keyed by its entry's place
// (EmptyFileKey) until the close of a writer that gave it clusters puts the
// first one in its entry; whatever moves entries moves that key with them.
Result OpenWithoutClusters(ObjectCache& cache, Volume& volume, Directory& directory,
                                         std::uint32_t current, const char* name, const char* shortText,
                                         FileNode*& out) {
    const NameMatch match = directory.Search(name);
    if (!match.found) return NUVRA_E_NOT_FOUND;
    const std::uint32_t key = EmptyFileKey(current, match.shortIndex);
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
// size, time stamp and first cluster, and the card is brought up to date.
// A chain that grew reaches the card (FAT first) before the entry that
// accounts for it.  A file that holds no byte keeps no cluster on the card
// (one there would be a chain its size does not account for): when the last
// handle closes, the entry lets go of its chain first and the FAT frees it
// after.  dropNode: the node names no cluster any more.
Result CloseEntry(Directory& directory, FatTable& fat, ObjectCache& cache, FileNode& node,
                                bool lastHandle, bool& dropNode) {
    const std::uint32_t start = node.ChainStart();
    const bool release = node.size == 0 && lastHandle && start != 0;
    const std::uint32_t named = release ? 0 : start;
    // The entry is found by the cluster it names now (a damaged directory
    // may hold the name twice), and then made to name the new one.
    std::uint32_t index = 0;
    if (!directory.UpdateFileEntry(node.shortName.c_str(), node.size, node.entryCluster, &index))
        return NUVRA_E_INTERNAL;
    if (named != node.entryCluster) {
        StoreLe16(directory.Entry(index) + dirent::kFirstCluster, static_cast<std::uint16_t>(named));
        directory.MarkEntryDirty(index);
        node.entryCluster = named;
        // The node goes by the cluster its entry names from now on.
        if (named != 0 && cache.Find(named) < 0) node.firstCluster = named;
    }
    // The entry accounts for every cluster of the list from here on: what
    // the card does not hold of it yet goes out with the directory's next
    // write-back, the FAT first.
    node.EntryNamesChain();
    bool landed = false;
    const Result written = directory.Commit(index, true, &landed);
    if (!release) return written;
    if (!landed) {
        // The entry still names its cluster on the card: so it does in memory.
        StoreLe16(directory.Entry(index) + dirent::kFirstCluster, static_cast<std::uint16_t>(start));
        node.entryCluster = start;
        return written;
    }
    // A broken chain is freed as far as it goes; the entry lets go of it all the same.
    (void)fat.FreeChain(start, nullptr);
    dropNode = true;
    const Result flushed = fat.Flush(false);
    return Ok(written) ? flushed : written;
}

}  // namespace

Result Device::FileOpen(std::uint32_t current, const char* name, std::uint32_t mode, FileNode*& node) {
    node = nullptr;
    SemaphoreTry lock(operationSemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    try {
        Directory* directory = FindDirectory(current);
        if (directory == nullptr || !fileCache_.IsInitialised()) return NUVRA_E_INTERNAL;

        EntryInfo info{};
        char shortText[kShortTextBytes] = {};
        std::uint32_t first = 0;
        const Result found = directory->GetEntryInfo(name, &info, shortText, &first);
        if (!Ok(found)) return found;
        if ((info.attributes & (dirent::kDirectory | dirent::kVolumeLabel)) != 0) return NUVRA_E_NOT_FOUND;
        if ((info.attributes & dirent::kReadOnly) != 0 && Writes(mode)) return NUVRA_E_FILE_READONLY;

        FileNode* opened = nullptr;
        Result r = NUVRA_OK;
        if (first != 0) {
            r = MakeWayForOwnNode(fileCache_, first, current, shortText);
            if (Ok(r)) {
                r = CachedNode(fileCache_, first, opened, [&](FileNode& fresh) {
                    return fresh.InitFromEntry(volume_, first, current, info, shortText);
                });
            }
        } else if (info.size != 0) {
            r = NUVRA_E_BAD_FORMAT;  // a size without a cluster to hold it
        } else {
            r = OpenWithoutClusters(fileCache_, volume_, *directory, current, name, shortText, opened);
        }
        if (!Ok(r)) return r;
        node = opened;
        // A file opened afresh is read or written from its start, as a sequence.
        if (opened->IsIdle()) opened->nextOffset = 0;

        if (Writes(mode) && !opened->TryLockWriter()) return NUVRA_E_WRITE_LOCKED;
        if (Reads(mode)) opened->AddReader();
        // A handle that can neither read nor write still holds the node.
        if (!Reads(mode) && !Writes(mode)) opened->AddHolder();
        directory->refCount += 1;
        return NUVRA_OK;
    } catch (const std::bad_alloc&) {
        node = nullptr;
        return NUVRA_E_NO_MEMORY;
    }
}

Result Device::FileClose(FileNode* node, std::uint32_t mode, bool writeBack, bool nested) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    // Nested: the caller holds the semaphore for a whole series of closes.
    std::optional<SemaphoreTry> lock;
    if (!nested) {
        lock.emplace(operationSemaphore_);
        if (!lock->Owns()) return NUVRA_E_BUSY;
    }

    const bool lastHandle = node->readers == (Reads(mode) ? 1 : 0) && node->writer == (Writes(mode) ? 1 : 0) &&
                            node->holders == (!Reads(mode) && !Writes(mode) ? 1 : 0);
    bool dropNode = false;
    Result result = NUVRA_OK;
    Directory* directory = FindDirectory(node->parentCluster);
    if (directory == nullptr) {
        result = NUVRA_E_INTERNAL;
    } else {
        if (writeBack) {
            const WriteRun run(volume_.blockHandle);
            // The data first: the FAT and the entry may name its clusters only after.
            result = node->FlushWindow();
            if (Ok(result)) result = CloseEntry(*directory, volume_.fat, fileCache_, *node, lastHandle, dropNode);
        }
        // The handle goes whatever the close gives, so its reference goes too:
        // a kept one could never be given back.  Unwritten data stays in the
        // node (and in the directory), which the caches never give up.
        directory->refCount -= 1;
    }

    if (Writes(mode)) node->ReleaseWriter();
    if (Reads(mode)) node->ReleaseReader();
    if (!Reads(mode) && !Writes(mode)) node->ReleaseHolder();
    // An idle node keeps its list but not its window: a card with no open
    // file holds little beyond its FAT and directories.
    if (node->IsIdle()) node->ReleaseWindow();
    // The node of a file that gave its clusters back names none any more.
    if (dropNode) (void)fileCache_.Remove(node->firstCluster);
    return result;
}

Result Device::FileRead(FileNode* node, void* destination, std::uint32_t& position, std::uint32_t length,
                        std::uint32_t* done) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    SemaphoreTry lock(operationSemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    std::uint32_t total = 0;
    if (done != nullptr) *done = 0;

    if (position >= node->size) {
        position = node->size;
        return NUVRA_OK;
    }
    // A file whose size exceeds its chain (an older writer's or another
    // system's cut, a damaged card) reads to the end of its chain: that is
    // its end of file.
    const std::uint64_t chainBytes = std::uint64_t{node->clusterCount} * volume_.params.bytesPerCluster;
    const auto readable = static_cast<std::uint32_t>(std::min<std::uint64_t>(node->size, chainBytes));
    if (position >= readable) return NUVRA_OK;
    std::uint32_t remaining = std::min(length, readable - position);
    Result result = MediaReadyUnlessSkipped(volume_.blockHandle);
    if (!Ok(result)) return result;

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

Result Device::FileWrite(FileNode* node, const void* source, std::uint32_t& position, std::uint32_t length,
                         std::uint32_t* done) {
    if (node == nullptr) return NUVRA_E_INTERNAL;
    SemaphoreTry lock(operationSemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    std::uint32_t total = 0;
    if (done != nullptr) *done = 0;

    Result result = MediaReadyUnlessSkipped(volume_.blockHandle);
    if (!Ok(result)) return result;

    const auto* in = static_cast<const std::uint8_t*>(source);
    const std::uint32_t sizeBefore = node->size;
    const std::uint32_t listBefore = node->clusterCount;
    try {
        if (position > node->size) {
            node->ExtendTo(position);  // a failure leaves the position where it was
            position = node->size;
        }
        // A size is 32 bits: what would end past the largest one does not fit.
        std::uint32_t remaining = length;
        if (remaining > kLargestFileSize - position) {
            remaining = kLargestFileSize - position;
            result = NUVRA_E_DISK_FULL;
        }
        while (remaining > 0) {
            std::uint32_t count = 0;
            node->WriteAt(in, position, remaining, count);
            total += count;
            position += count;
            in += count;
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
    if (done != nullptr) *done = total;
    return result;
}

std::uint32_t Device::FileSize(const FileNode* node) const noexcept {
    return node == nullptr ? 0 : node->size.load(std::memory_order_acquire);
}

Device::FileUse Device::CachedFileUse(std::uint32_t key) {
    if (key == 0 || !fileCache_.IsInitialised()) return FileUse::kNotCached;
    const auto* node = static_cast<const FileNode*>(fileCache_.Get(key, true));
    if (node == nullptr) return FileUse::kNotCached;
    if (!node->IsIdle()) return FileUse::kInUse;
    return node->HoldsUnwrittenData() ? FileUse::kIdleUnwritten : FileUse::kIdle;
}

void Device::DropCachedFile(std::uint32_t key, bool giveBackUnnamed) {
    auto* node = static_cast<FileNode*>(fileCache_.Get(key, true));
    if (node == nullptr) return;
    if (giveBackUnnamed) node->GiveBackUnnamedClusters();
    (void)fileCache_.Remove(key);
}

Device::PlacedNodes Device::NodesByPlace(std::uint32_t parentCluster) const {
    PlacedNodes placed;
    if (!fileCache_.IsInitialised()) return placed;
    for (int i = 0; i < fileCache_.SlotCount() && placed.count < placed.entries.size(); ++i) {
        const auto* node = static_cast<const FileNode*>(fileCache_.Get(static_cast<std::uint32_t>(i), false));
        if (node == nullptr || node->parentCluster != parentCluster || node->entryCluster != 0) continue;
        const std::optional<std::uint32_t> place = KeyedPlace(parentCluster, node->firstCluster);
        if (!place) continue;  // keyed by a cluster already
        placed.slots[placed.count] = i;
        placed.entries[placed.count] = *place;
        placed.count += 1;
    }
    return placed;
}

void Device::RekeyNodesByPlace(std::uint32_t parentCluster, const PlacedNodes& placed) {
    for (std::uint32_t k = 0; k < placed.count; ++k) {
        auto* node = static_cast<FileNode*>(fileCache_.Get(static_cast<std::uint32_t>(placed.slots[k]), false));
        if (node != nullptr) node->firstCluster = EmptyFileKey(parentCluster, placed.entries[k]);
    }
}

void Device::GiveBackUnnamedClusters() noexcept {
    if (!fileCache_.IsInitialised()) return;
    for (int i = 0; i < fileCache_.SlotCount(); ++i) {
        auto* node = static_cast<FileNode*>(fileCache_.Get(static_cast<std::uint32_t>(i), false));
        if (node != nullptr) node->GiveBackUnnamedClusters();
    }
}

std::uint32_t EmptyFileKey(std::uint32_t parentCluster, std::uint32_t entryIndex) noexcept {
    if (entryIndex > 0xFFFF || parentCluster >= 0xFFFF) return 0;
    return ((parentCluster + 1) << 16) | entryIndex;
}


}  // namespace nuvra
