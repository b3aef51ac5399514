/*
 * Carries out the calls on one open file by taking the card's turn and running a short-lived
 * FileOps on the shared node. Read and Write hand position_ to ReadAt and WriteAt, while PRead and
 * PWrite hand over a local copy of the offset, so the same two helpers serve both kinds. Attach
 * must have given the node first. Offsets and sizes arrive as 64 bits and are worked on as 32, so
 * a range test comes before each narrowing.
 */
#include "api/fs_file.h"

#include <algorithm>
#include <limits>

#include "api/fs_volume.h"
#include "dir/directory.h"
#include "dir/tree.h"
#include "file/file_node.h"
#include "file/file_ops.h"

namespace nuvra {
namespace {

constexpr std::uint64_t kLargestPosition = 0xFFFFFFFF;

// What one call of the file operations moves: at most 4 GiB - 1 bytes.
[[nodiscard]] std::uint32_t CallLength(std::size_t count) noexcept {
    // The limit is applied before the cast, which would otherwise wrap: a count of 0x100000001
    // becomes 0xFFFFFFFF here, not 1.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kLargestPosition));
}

}  // namespace

// The open and the close both take their mode from here, and flags_ is const, so the node is
// closed with the mode it was opened with.
std::uint32_t FsFile::Mode() const noexcept {
    return ((flags_ & NUVRA_O_READ) != 0 ? NUVRA_MODE_READ : 0u) |
           ((flags_ & NUVRA_O_WRITE) != 0 ? NUVRA_MODE_WRITE : 0u);
}

// The caller holds the turn. at is the caller's own variable: position_ for Read, a throwaway copy
// for PRead.
Result FsFile::ReadAt(void* buffer, std::size_t count, std::uint32_t& at, std::size_t& done) {
    done = 0;
    if ((flags_ & NUVRA_O_READ) == 0) return NUVRA_E_ACCESS;
    if (count == 0) return NUVRA_OK;
    std::uint32_t moved = 0;
    const Result r = FileOps(volume_.GetDevice(), true).FileRead(node_, buffer, at, CallLength(count), &moved);
    // Set whatever the code is, so bytes moved before a failure are still reported.
    done = moved;
    return r;
}

Result FsFile::WriteAt(const void* buffer, std::size_t count, std::uint32_t& at, std::size_t& done) {
    done = 0;
    if ((flags_ & NUVRA_O_WRITE) == 0) return NUVRA_E_ACCESS;
    if (count == 0) return NUVRA_OK;
    std::uint32_t moved = 0;
    // moved is held against the whole count below, not the limited one: a count of 5 GiB ends as
    // NUVRA_E_DISK_FULL even if all 4 GiB - 1 bytes of this call went through.
    Result r = FileOps(volume_.GetDevice(), true).FileWrite(node_, buffer, at, CallLength(count), &moved);
    done = moved;
    // The rest would have passed the largest size a file can have.
    if (Ok(r) && moved < count) r = NUVRA_E_DISK_FULL;
    return r;
}

Result FsFile::Read(void* buffer, std::size_t count, std::size_t& done) {
    done = 0;
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return ReadAt(buffer, count, position_, done);
}

Result FsFile::PRead(void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done) {
    done = 0;
    // No file reaches this far, so the read ends at once with 0 bytes, after the same access test
    // ReadAt makes. Without this, offset 0x100000000 would be narrowed to 0 and read the file's
    // start.
    if (offset > kLargestPosition) return (flags_ & NUVRA_O_READ) == 0 ? Result{NUVRA_E_ACCESS} : Result{NUVRA_OK};
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    auto at = static_cast<std::uint32_t>(offset);
    return ReadAt(buffer, count, at, done);
}

Result FsFile::Write(const void* buffer, std::size_t count, std::size_t& done) {
    done = 0;
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    // The end is looked up in the same turn as the write, so no other handle can grow the file in
    // between. The write flag is tested too, so that a write about to be refused does not move the
    // position.
    if ((flags_ & NUVRA_O_APPEND) != 0 && (flags_ & NUVRA_O_WRITE) != 0)
        position_ = FileOps(volume_.GetDevice(), true).FileSize(node_);
    return WriteAt(buffer, count, position_, done);
}

Result FsFile::PWrite(const void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done) {
    done = 0;
    if ((flags_ & NUVRA_O_WRITE) == 0) return NUVRA_E_ACCESS;
    // Writing nothing is fine at any offset; even one byte past the limit could not be stored.
    if (offset > kLargestPosition) return count == 0 ? Result{NUVRA_OK} : Result{NUVRA_E_DISK_FULL};
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    auto at = static_cast<std::uint32_t>(offset);
    return WriteAt(buffer, count, at, done);
}

Result FsFile::Seek(std::int64_t offset, int origin, std::uint64_t* position) {
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    std::int64_t base = 0;
    switch (origin) {
        case NUVRA_SEEK_FROM_START: base = 0; break;
        case NUVRA_SEEK_FROM_CURRENT: base = position_; break;
        // Asked for anew each time, since other handles share the node and may have changed the
        // size.
        case NUVRA_SEEK_FROM_END: base = FileOps(volume_.GetDevice(), true).FileSize(node_); break;
        default: return NUVRA_E_INVALID_ARG;
    }
    // Both lie within 2^32 of 0 or offset is refused: no sum overflows.
    if (offset < -static_cast<std::int64_t>(kLargestPosition) || offset > static_cast<std::int64_t>(kLargestPosition))
        return NUVRA_E_INVALID_ARG;
    // A position beyond the end of the file is accepted, one below 0 is not: from 100, an offset
    // of -101 gives -1 and is refused with position_ unchanged.
    const std::int64_t to = base + offset;
    if (to < 0 || to > static_cast<std::int64_t>(kLargestPosition)) return NUVRA_E_INVALID_ARG;
    position_ = static_cast<std::uint32_t>(to);
    if (position != nullptr) *position = position_;
    return NUVRA_OK;
}

// Takes the turn although it only reads, because another thread's call on this handle may be
// moving position_.
Result FsFile::Tell(std::uint64_t& position) {
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    position = position_;
    return NUVRA_OK;
}

// position_ is left alone, so after a cut it may lie beyond the new end.
Result FsFile::Truncate(std::uint64_t size) {
    if ((flags_ & NUVRA_O_WRITE) == 0) return NUVRA_E_ACCESS;
    if (size > kLargestPosition) return NUVRA_E_DISK_FULL;
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return FileOps(volume_.GetDevice(), true).FileTruncate(node_, static_cast<std::uint32_t>(size));
}

Result FsFile::Fstat(nuvra_entry& entry) {
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    FileOps files(volume_.GetDevice(), true);
    Tree tree(volume_.GetDevice(), files, true);
    tree.AssertTurnHeld();
    const Directory* directory = tree.FindDirectory(node_->ParentCluster());
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    // The node keeps no entry index that is used here; the entry is found again by short name and
    // cluster in its parent directory. A miss means the node and the directory disagree, hence the
    // internal error.
    const NameMatch match = directory->FindFileEntry(node_->ShortName().c_str(), node_->EntryCluster());
    if (!match.found) return NUVRA_E_INTERNAL;
    LocalHours hours;
    tree.DescribeEntry(*directory, match.shortIndex, entry, hours);
    return NUVRA_OK;
}

Result FsFile::Sync() {
    if ((flags_ & NUVRA_O_WRITE) == 0) return NUVRA_OK;
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return FileOps(volume_.GetDevice(), true).FileSync(node_, Stamp::kIfChanged);
}

// Takes no turn itself: CloseFile and CloseEverything call it with theirs held.
Result FsFile::CloseHeld() {
    return FileOps(volume_.GetDevice(), true).FileCloseHeld(node_, Mode(), Stamp::kIfChanged);
}

}  // namespace nuvra
