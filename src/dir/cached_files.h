#pragma once
// What the tree operations ask of the file cache before they change an
// entry, and how they carry its nodes along when entries move.  The file
// room answers (file/file_ops.h); the directories never see a node.
#include <array>
#include <cstdint>
#include <optional>

#include "platform/dos_clock.h"
#include "volume/device.h"

namespace nuvra {

// The file-cache key of the node of a file without clusters (an empty file):
// its entry's place, (parent + 1) << 16 | entry index, above every cluster
// number.  0 when the place does not fit a key.
[[nodiscard]] constexpr std::uint32_t EmptyFileKey(std::uint32_t parentCluster, std::uint32_t entryIndex) noexcept {
    if (entryIndex > 0xFFFF || parentCluster >= 0xFFFF) return 0;
    return ((parentCluster + 1) << 16) | entryIndex;
}

// What the file cache holds under a file's key (its first cluster, or
// EmptyFileKey for a file without clusters): nothing, an idle node, an idle
// node that holds data a failed close left unwritten, or a node a handle holds.
enum class FileUse { kNotCached, kIdle, kIdleUnwritten, kInUse };

// The nodes of files without clusters in one directory, keyed by their
// entries' places (EmptyFileKey): their cache slots and entry indexes, for
// an entry change that may move entries to carry along.
struct PlacedNodes {
    std::array<std::uint32_t, kCacheSlots> entries{};
    std::array<int, kCacheSlots> slots{};
    std::uint32_t count = 0;
};

// Where an entry moved to (a rename): the directory that holds it now, its
// index there and its dotted 8.3 name.
struct MovedEntry {
    std::uint32_t parentCluster = 0;
    std::uint32_t entryIndex = 0;
    const char* shortName = "";
};

// What a cached node says of its file now, beyond its entry on the card:
// the size its writes gave it and the first cluster of its list.
struct FileNow {
    std::uint32_t size = 0;
    std::uint32_t firstCluster = 0;
};

// What a dropped node's clusters that no entry names do: stay taken (a
// chain's, which its FAT frees), or go back to the FAT (the node's entry,
// which named no chain, is gone).
enum class UnnamedClusters { kKeep, kGiveBack };

class CachedFiles {
public:
    CachedFiles(const CachedFiles&) = delete;
    CachedFiles& operator=(const CachedFiles&) = delete;

    [[nodiscard]] virtual FileUse CachedFileUse(std::uint32_t key) = 0;
    // Drops the node under key; the next open builds it again from the card.
    virtual void DropCachedFile(std::uint32_t key, UnnamedClusters unnamed) = 0;
    [[nodiscard]] virtual PlacedNodes NodesByPlace(std::uint32_t parentCluster) const = 0;
    // Sets the nodes' keys again from their entry indexes as moved.
    virtual void RekeyNodesByPlace(std::uint32_t parentCluster, const PlacedNodes& placed) = 0;
    // The node under key follows its entry to where it moved: the references
    // its handles hold go from the old directory to the new one, it finds
    // its entry by the new 8.3 name, and a node of a file without clusters
    // takes the key of its entry's new place.
    virtual void FollowMovedFile(std::uint32_t key, const MovedEntry& to) = 0;
    // The modification time just set on the entry of the file under key:
    // its node, if cached, keeps it for its next write-back.
    virtual void KeepModifiedTime(std::uint32_t key, const DosDateTime& when) = 0;
    // The node under key, as the file is now; nothing when none is cached.
    [[nodiscard]] virtual std::optional<FileNow> CachedFileNow(std::uint32_t key) const = 0;

protected:
    // A view over a Device's cache, made for the call that uses it; never
    // deleted through this interface.
    CachedFiles() = default;
    ~CachedFiles() = default;
};

}  // namespace nuvra
