#pragma once
// Steps the tree operations share (tree_changes.cpp, tree_paths.cpp,
// tree_moves.cpp): what is a data cluster, the key of a file's node, and an
// entry change that carries the nodes of empty files along when a
// compaction moves their entries.
#include <cstdint>
#include <functional>
#include <span>

#include "dir/cached_files.h"
#include "dir/directory.h"
#include "volume/volume.h"

namespace nuvra {

[[nodiscard]] inline bool IsDataCluster(const Volume& v, std::uint32_t cluster) noexcept {
    return cluster >= 2 && cluster < v.params.fatEntryCount;
}

// The file-cache key of the node of the file whose 8.3 entry is at index of
// the directory at current: its first cluster, or for a file without
// clusters its entry's place.
[[nodiscard]] inline std::uint32_t NodeKeyAt(const Directory& d, std::uint32_t current, std::uint32_t index) {
    const std::uint32_t cluster = EntryFirstCluster(d.Entry(index));
    return cluster != 0 ? cluster : EmptyFileKey(current, index);
}

// Runs place(follow), an entry change of the directory at current that may
// compact it, with follow holding the entries of the nodes of files without
// clusters there (keyed by their places) and then extra: the nodes are keyed
// again and extra's indexes moved as the entries moved.  A compaction stays
// whatever place gives, so they follow it in either case.
Result PlaceMovingNodes(CachedFiles& files, std::uint32_t current, std::span<std::uint32_t> extra,
                        const std::function<Result(std::span<std::uint32_t>)>& place);

}  // namespace nuvra
