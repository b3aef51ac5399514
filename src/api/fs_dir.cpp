/*
 * Steps a directory walk by one entry in the card's turn; found becomes 1 only after the entry is
 * described, so a busy answer leaves 0.
 */
#include "api/fs_dir.h"

#include "api/fs_volume.h"
#include "dir/tree.h"
#include "file/file_ops.h"

namespace nuvra {

Result FsDir::Read(nuvra_entry& entry, int& found) {
    found = 0;
    const VolumeTurn turn(volume_.GetDevice(), false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    const std::optional<std::uint32_t> next = walk_.Next();
    if (!next) return NUVRA_OK;
    FileOps files(volume_.GetDevice(), true);
    Tree(volume_.GetDevice(), files, true).DescribeEntry(*walk_.Walked(), *next, entry, hours_);
    found = 1;
    return NUVRA_OK;
}

}  // namespace nuvra
