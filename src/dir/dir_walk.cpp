/*
 * Steps through a directory's 8.3 entries with a cursor that Open registers, Next advances and
 * Close unregisters.
 */
#include "dir/dir_walk.h"

#include "dir/dir_entry.h"

namespace nuvra {

void DirWalk::Open(Directory& directory) {
    Close();
    // May throw as its list grows; directory_ is still null then, so Close undoes nothing.
    directory.AddWalk(&cursor_);
    directory.AddReference();
    directory_ = &directory;
    cursor_.next = 0;
}

std::optional<std::uint32_t> DirWalk::Next() noexcept {
    if (directory_ == nullptr) return std::nullopt;
    const Directory& d = *directory_;
    const std::uint32_t total = d.WalkableEntries();
    while (cursor_.next < total) {
        const std::uint32_t index = cursor_.next++;
        const std::uint8_t* e = d.Entry(index);
        // A never-used slot is skipped like a deleted one; it does not end the walk.
        if (IsFreeSlot(e) || IsLongNameEntry(e) || e[0] == dirent::kDot) continue;
        if (IsVolumeLabel(e)) continue;
        return index;
    }
    return std::nullopt;
}

void DirWalk::Close() noexcept {
    if (directory_ == nullptr) return;
    // Unregisters while the reference is still held.
    directory_->RemoveWalk(&cursor_);
    directory_->DropReference();
    directory_ = nullptr;
}

}  // namespace nuvra
