#pragma once
// A walk of one directory's entries, as nuvra_readdir makes it.  While the
// walk is open the directory holds one reference (the cache keeps it and
// nothing deletes it), and its cursor stands before the next entry to give,
// moved along by any compaction that moves the entries: an entry that stays
// in the directory for the whole walk is given exactly once.
#include <cstdint>
#include <optional>

#include "dir/directory.h"

namespace nuvra {

class Tree;

class DirWalk {
public:
    DirWalk() = default;
    DirWalk(const DirWalk&) = delete;
    DirWalk& operator=(const DirWalk&) = delete;
    ~DirWalk() { Close(); }

    // Starts the walk of directory (held by the caller's walk meanwhile).
    void Open(Directory& directory);
    // The next entry: its 8.3 entry's index, or nothing at the end.  "." and
    // "..", volume labels and long-name entries are passed over.  The
    // operation semaphore is held.
    [[nodiscard]] std::optional<std::uint32_t> Next() noexcept;
    [[nodiscard]] Directory* Walked() const noexcept { return directory_; }
    // Ends the walk: the reference goes (the operation semaphore is held).
    void Close() noexcept;

private:
    Directory* directory_ = nullptr;
    WalkCursor cursor_;
};

}  // namespace nuvra
