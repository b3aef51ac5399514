#pragma once
// The paths of nuvra_fs.h: absolute from the root, "/" or "\" between names,
// walked one directory at a time through the directory cache.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace nuvra {

class Directory;
class Tree;

// A path split into the names it walks: empty for the root.  Each name is in
// the system's text (the lookups' form) and, where that is not UTF-8, as
// given (for the names a new entry takes).
struct CardPath {
    std::vector<std::string> names;
    std::vector<std::string> utf8;  // empty where the system's text is UTF-8

    [[nodiscard]] bool IsRoot() const noexcept { return names.empty(); }
    [[nodiscard]] const std::string& Leaf() const { return names.back(); }
    [[nodiscard]] const std::string& LeafUtf8() const { return utf8.empty() ? names.back() : utf8.back(); }
    // The names of the directory the leaf stands in.
    [[nodiscard]] std::span<const std::string> Parent() const {
        return std::span<const std::string>(names).first(names.size() - 1);
    }
};

// Splits a UTF-8 path: empty names and "." are skipped, ".." takes the name
// before it away (the root's parent is the root).  NUVRA_E_INVALID_ARG for a
// null path or one that is no UTF-8 (or, on a system whose code page is not
// UTF-8, holds a character it lacks), NUVRA_E_NAME_TOO_LONG for a name past
// 255 UTF-16 units.
Result SplitPath(const char* path, CardPath& out);

// Walks names down from the root.  The directory the walk stands in holds
// one reference (so the cache keeps it, and nothing deletes it) until the
// walk goes on or ends; an operation may so hold two at once.  The
// operation semaphore is held throughout.
class PathWalk {
public:
    explicit PathWalk(Tree& tree) noexcept : tree_(tree) {}
    PathWalk(const PathWalk&) = delete;
    PathWalk& operator=(const PathWalk&) = delete;
    ~PathWalk();

    // From the root through names: NUVRA_E_NOT_FOUND for a name no entry
    // bears, NUVRA_E_NOT_DIR for one that names a file (or, on a damaged
    // card, a directory the walk has passed), the loads' codes.
    Result Walk(std::span<const std::string> names);
    [[nodiscard]] Directory& Here() const noexcept { return *here_; }
    [[nodiscard]] std::uint32_t HereCluster() const noexcept;
    // Whether the walk passed the directory of cluster or stands in it.
    [[nodiscard]] bool Passed(std::uint32_t cluster) const noexcept;

private:
    void StandIn(Directory* directory) noexcept;

    Tree& tree_;
    Directory* here_ = nullptr;
    std::vector<std::uint32_t> passed_;
};

}  // namespace nuvra
