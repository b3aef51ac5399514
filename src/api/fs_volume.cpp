/*
 * Carries out the calls on one mounted volume and owns the files and walks opened on it. A call
 * takes a VolumeTurn, then builds a short-lived HeldOps whose tree and file operations do the
 * work. Open and OpenDir keep the new object in files_ or dirs_ and hand out a raw pointer, which
 * stays good while the vectors grow and ends when CloseFile, CloseDir or CloseEverything destroys
 * the object. CloseEverything must run before the volume is destroyed, because the destructor
 * writes no file back.
 */
#include "api/fs_volume.h"

#include <algorithm>
#include <cstring>

#include "api/fs_dir.h"
#include "api/fs_file.h"
#include "base/scope_guard.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/path_walk.h"
#include "dir/tree.h"
#include "file/file_node.h"
#include "file/file_ops.h"
#include "medium/medium.h"

namespace nuvra {
namespace {

constexpr std::uint32_t kOpenFlags =
    NUVRA_O_READ | NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE | NUVRA_O_TRUNCATE | NUVRA_O_APPEND;
// The longest one wait of a close lasts before it waits again.
constexpr std::chrono::milliseconds kCloseWaitStep{60000};

// The tree and file operations of one Device, for one call that holds the turn.
struct HeldOps {
    // tree is built over files, so files must stay declared first. Used as a temporary, as in
    // HeldOps(device_).tree.Stat..., the pair lives until the end of that whole statement.
    explicit HeldOps(Device& device) noexcept : files(device, true), tree(device, files, true) {}
    FileOps files;
    Tree tree;
};

// Flags that make sense: an access, and the modifiers with what they modify.
[[nodiscard]] bool ValidOpenFlags(std::uint32_t flags) noexcept {
    // Read, write or both must be asked for; NUVRA_O_CREATE alone is refused, as is any bit
    // outside kOpenFlags.
    if ((flags & ~kOpenFlags) != 0 || (flags & (NUVRA_O_READ | NUVRA_O_WRITE)) == 0) return false;
    if ((flags & NUVRA_O_EXCLUSIVE) != 0 && (flags & NUVRA_O_CREATE) == 0) return false;
    // Truncating and appending change the file, so NUVRA_O_READ with NUVRA_O_APPEND is refused.
    return (flags & (NUVRA_O_TRUNCATE | NUVRA_O_APPEND)) == 0 || (flags & NUVRA_O_WRITE) != 0;
}

}  // namespace

// Without wholeWait there is one try, and the caller must test Owns. With it, the constructor
// returns only once the semaphore is held, so the closes need no test.
VolumeTurn::VolumeTurn(Device& device, bool wholeWait) : semaphore_(device.OperationSemaphore()) {
    if (!wholeWait) {
        owns_ = semaphore_.TakeHoldWithin(device.TurnWait());
        return;
    }
    while (!owns_) owns_ = semaphore_.TakeHoldWithin(kCloseWaitStep);
}

VolumeTurn::~VolumeTurn() {
    // A turn that was never got must not be given back, or it would release a hold that belongs to
    // another call.
    if (owns_) semaphore_.GiveBackHold();
}

FsVolume::FsVolume(Device& device, bool readOnly) noexcept : device_(device), readOnly_(readOnly) {}

FsVolume::~FsVolume() = default;

Result FsVolume::Statvfs(nuvra_volume_info& info) {
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    const Volume& volume = device_.GetVolume();
    std::uint32_t lastSector = 0;
    std::uint32_t sectorSize = 0;
    if (const Result r = ReadCapacity(volume.blockHandle, lastSector, sectorSize); !Ok(r)) return r;
    // Filled aside and copied to info at the end, so a failure leaves the caller's struct
    // untouched.
    nuvra_volume_info out{};
    // lastSector is a number, not a count, hence the + 1: 15999 with 512-byte sectors gives 16000
    // * 512 = 8192000 bytes. Widening first keeps 0xFFFFFFFF + 1 from wrapping to 0.
    out.card_bytes = (std::uint64_t{lastSector} + 1) * sectorSize;
    const VolumeParams& p = volume.params;
    std::uint32_t used = 0;
    volume.fat.CountClusters(used, out.free_clusters, out.bad_clusters);
    // The first two entries of a FAT stand for no cluster: 4002 entries make 4000 clusters. A
    // count below 2 gives 0 instead of wrapping.
    out.total_clusters = p.fatEntryCount >= 2 ? p.fatEntryCount - 2 : 0;
    out.cluster_bytes = p.bytesPerCluster;
    out.total_bytes = std::uint64_t{out.total_clusters} * p.bytesPerCluster;
    out.free_bytes = std::uint64_t{out.free_clusters} * p.bytesPerCluster;
    out.bad_bytes = std::uint64_t{out.bad_clusters} * p.bytesPerCluster;
    out.fat_type = p.isFat12 != 0 ? 12 : 16;
    // Without the extended fields these bytes are no serial, and out.serial stays 0.
    if (volume.HasExtendedBootFields()) out.serial = LoadLe32(volume.bootSectorHead.data() + boot::kVolumeSerial);
    out.read_only = readOnly_ ? 1 : 0;
    HeldOps(device_).tree.ReadLabel(out.label);
    info = out;
    return NUVRA_OK;
}

Result FsVolume::SetLabel(const char* label) {
    // readOnly_ is const, so it can be tested before the turn is taken.
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.SetLabel(label);
}

Result FsVolume::Stat(const char* path, nuvra_entry& entry) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.StatPath(split, entry);
}

// A path that cannot be split is answered before the write protection, and both before any wait
// for the card. SetAttributes, Mkdir, Rmdir, Unlink and Rename keep the same order.
Result FsVolume::SetTimes(const char* path, const std::int64_t* modified, const std::int64_t* accessed,
                          const std::int64_t* created) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.SetTimes(split, modified, accessed, created);
}

Result FsVolume::SetAttributes(const char* path, std::uint32_t attributes) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.SetAttributeBits(split, attributes);
}

Result FsVolume::Mkdir(const char* path) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.MakeDirectory(split);
}

Result FsVolume::Rmdir(const char* path) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.RemoveDirectory(split);
}

Result FsVolume::Unlink(const char* path) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.RemoveFile(split);
}

// Both paths are split before the turn is taken, and the move then runs within one turn, so no
// other call on the card comes between its steps.
Result FsVolume::Rename(const char* from, const char* to, std::uint32_t flags) {
    if ((flags & ~NUVRA_RENAME_REPLACE) != 0) return NUVRA_E_INVALID_ARG;
    CardPath source;
    CardPath target;
    if (const Result r = SplitPath(from, source); !Ok(r)) return r;
    if (const Result r = SplitPath(to, target); !Ok(r)) return r;
    if (readOnly_) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return HeldOps(device_).tree.Move(source, target, (flags & NUVRA_RENAME_REPLACE) != 0);
}

Result FsVolume::Open(const char* path, std::uint32_t flags, FsFile*& file) {
    file = nullptr;
    if (!ValidOpenFlags(flags)) return NUVRA_E_INVALID_ARG;
    // Only write access is refused here. A read with NUVRA_O_CREATE passes, because the file may
    // already exist; OpenHeld refuses it if the file would have to be made.
    if (readOnly_ && (flags & NUVRA_O_WRITE) != 0) return kWriteProtected;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return OpenHeld(path, flags, file);
}

Result FsVolume::OpenHeld(const char* path, std::uint32_t flags, FsFile*& file) {
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    // The root has no leaf name to look for in a parent, so it is answered before the walk.
    if (split.IsRoot()) return NUVRA_E_IS_DIR;
    HeldOps ops(device_);
    PathWalk walk(ops.tree);
    if (const Result r = walk.Walk(split.Parent()); !Ok(r)) return r;
    Directory& directory = walk.Here();
    NameMatch match = directory.Search(split.Leaf().c_str(), LabelEntries::kSkip);
    std::string openName = split.Leaf();
    const bool existed = match.found;
    if (match.found) {
        // Exclusive is tested before the kind of entry, so a directory of that name also answers
        // NUVRA_E_EXISTS.
        if ((flags & NUVRA_O_EXCLUSIVE) != 0) return NUVRA_E_EXISTS;
        if ((EntryAttributes(directory.Entry(match.shortIndex)) & dirent::kDirectory) != 0) return NUVRA_E_IS_DIR;
    } else if ((flags & NUVRA_O_CREATE) == 0) {
        return NUVRA_E_NOT_FOUND;
    } else if (readOnly_) {
        return kWriteProtected;
    }
    // Made before the file is opened, so that nothing opened needs undoing
    // for want of memory.
    std::unique_ptr<FsFile> made = base::TryMake<FsFile>(*this, flags);
    if (!made) return NUVRA_E_NO_MEMORY;
    // With room for one more, the push_back at the end cannot need memory, and so cannot fail
    // after the file is open.
    files_.reserve(files_.size() + 1);
    if (!existed) {
        std::uint32_t index = 0;
        if (const Result r = ops.tree.CreateFileAt(directory, split, openName, index); !Ok(r)) return r;
        // The new entry's index takes the place of the failed search, so that the open below
        // treats new and existing files alike.
        match = NameMatch{true, index, index};
    }
    FileNode* node = nullptr;
    Result r = ops.files.FileOpenAt(directory, match.shortIndex, made->Mode(), node);
    if (Ok(r)) {
        made->Attach(node);
        if ((flags & NUVRA_O_TRUNCATE) != 0) r = ops.files.FileTruncate(node, 0);
        // The node was opened, so a failed truncation must close it again in the same mode. The
        // close's own code is dropped in favour of the first error.
        if (!Ok(r)) (void)ops.files.FileCloseHeld(node, made->Mode(), Stamp::kIfChanged);
    }
    // A file this call made goes again with an open that failed.
    if (!Ok(r) && !existed) (void)ops.tree.FileDelete(directory.FirstCluster(), openName.c_str());
    if (!Ok(r)) return r;
    // The raw pointer is taken before the move, which leaves made empty.
    file = made.get();
    files_.push_back(std::move(made));
    return NUVRA_OK;
}

Result FsVolume::OpenDir(const char* path, FsDir*& dir) {
    dir = nullptr;
    CardPath split;
    if (const Result r = SplitPath(path, split); !Ok(r)) return r;
    const VolumeTurn turn(device_, false);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    std::unique_ptr<FsDir> made = base::TryMake<FsDir>(*this);
    if (!made) return NUVRA_E_NO_MEMORY;
    // Reserved early, as in OpenHeld, so that the push_back does not fail once the walk is open.
    dirs_.reserve(dirs_.size() + 1);
    HeldOps ops(device_);
    PathWalk walk(ops.tree);
    // All the names are walked, not just the parent's, since the last one is itself the directory
    // to open.
    if (const Result r = walk.Walk(split.names); !Ok(r)) return r;
    made->Walk().Open(walk.Here());
    dir = made.get();
    dirs_.push_back(std::move(made));
    return NUVRA_OK;
}

// Erasing the owner destroys the object, so file is dangling afterwards. A pointer that is not in
// the list erases nothing.
void FsVolume::Forget(const FsFile* file) noexcept {
    std::erase_if(files_, [file](const std::unique_ptr<FsFile>& f) { return f.get() == file; });
}

void FsVolume::Forget(const FsDir* dir) noexcept {
    std::erase_if(dirs_, [dir](const std::unique_ptr<FsDir>& d) { return d.get() == dir; });
}

Result FsVolume::CloseFile(FsFile* file) {
    const VolumeTurn turn(device_, true);
    // The code is kept before Forget destroys the file, and the file is forgotten even when the
    // write-back failed.
    const Result r = file->CloseHeld();
    Forget(file);
    return r;
}

Result FsVolume::CloseDir(FsDir* dir) {
    const VolumeTurn turn(device_, true);
    // The walk is closed before the tree is asked to give back directory slots, and Forget comes
    // last because it destroys dir.
    dir->Walk().Close();
    HeldOps ops(device_);
    ops.tree.AssertTurnHeld();
    ops.tree.GiveBackDirectorySlots();
    Forget(dir);
    return NUVRA_OK;
}

Result FsVolume::CloseEverything() {
    const VolumeTurn turn(device_, true);
    Result first = NUVRA_OK;
    // A failure does not stop the loop, so the remaining files still get their write-back. The
    // vector is cleared only afterwards, as erasing inside the loop would upset the iteration.
    for (const std::unique_ptr<FsFile>& file : files_) {
        const Result r = file->CloseHeld();
        // Only the first error is kept: closes that answer OK, NUVRA_E_DISK_FULL and
        // NUVRA_E_INTERNAL give NUVRA_E_DISK_FULL.
        if (Ok(first) && !Ok(r)) first = r;
    }
    files_.clear();
    for (const std::unique_ptr<FsDir>& dir : dirs_) dir->Walk().Close();
    dirs_.clear();
    HeldOps ops(device_);
    ops.tree.AssertTurnHeld();
    // Done once after all files and walks are closed, where CloseDir does it for each walk.
    ops.tree.GiveBackDirectorySlots();
    return first;
}

}  // namespace nuvra
