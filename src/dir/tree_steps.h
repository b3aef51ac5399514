#pragma once
// Steps the tree operations share (tree_changes.cpp, tree_paths.cpp,
// tree_moves.cpp): the key of a file's node, the read-only bit set aside,
// and an entry change that carries the nodes of empty files along when a
// compaction moves their entries.
#include <cstdint>
#include <functional>
#include <span>

#include "dir/cached_files.h"
#include "dir/directory.h"

namespace nuvra {

// The file-cache key of the node of the file whose 8.3 entry is at index of
// the directory at current: its first cluster, or for a file without
// clusters its entry's place.
[[nodiscard]] inline std::uint32_t NodeKeyAt(const Directory& d, std::uint32_t current, std::uint32_t index) {
    const std::uint32_t cluster = EntryFirstCluster(d.Entry(index));
    return cluster != 0 ? cluster : EmptyFileKey(current, index);
}

// The read-only bit a handle of nuvra.h takes up on entering a directory
// stops none of the operations of nuvra_fs.h there: it is set aside for one
// operation and put back after.
class ReadOnlySetAside {
public:
    explicit ReadOnlySetAside(Directory& d) noexcept : d_(d), was_(d.SetReadOnly(0)) {}
    ReadOnlySetAside(const ReadOnlySetAside&) = delete;
    ReadOnlySetAside& operator=(const ReadOnlySetAside&) = delete;
    ~ReadOnlySetAside() { (void)d_.SetReadOnly(was_); }

private:
    Directory& d_;
    std::uint32_t was_;
};

// Runs place(follow), an entry change of the directory at current that may
// compact it, with follow holding the entries of the nodes of files without
// clusters there (keyed by their places) and then extra: the nodes are keyed
// again and extra's indexes moved as the entries moved.  A compaction stays
// whatever place gives, so they follow it in either case.
Result PlaceMovingNodes(CachedFiles& files, std::uint32_t current, std::span<std::uint32_t> extra,
                        const std::function<Result(std::span<std::uint32_t>)>& place);

}  // namespace nuvra
