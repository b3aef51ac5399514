#pragma once
// What the tree operations ask of the file cache before they change an
// entry, and how they carry its nodes along when entries move.  The file
// room answers (file/file_ops.h); the directories never see a node.
#include <array>
#include <cstdint>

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

protected:
    // A view over a Device's cache, made for the call that uses it; never
    // deleted through this interface.
    CachedFiles() = default;
    ~CachedFiles() = default;
};

}  // namespace nuvra
