// The tree operations of nuvra_fs.h that take a path: the entry of a path,
// directories made and removed, files created and removed, times,
// attributes and the volume label.  Each walks from the root and then
// makes its change as the operations of nuvra.h make theirs.
#include <array>
#include <cstring>

#include "base/scope_guard.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names_entry.h"
#include "dir/path_walk.h"
#include "dir/tree.h"
#include "dir/tree_steps.h"
#include "medium/medium.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "volume/device.h"

namespace nuvra {
namespace {

// ReadLabel trusts the boot sector's label field only when the extended signature byte holds this
// value.
constexpr std::uint8_t kExtendedBootSignature = 0x29;
// Eleven bytes padded with spaces, as the label field stores them. SetLabel writes this when a
// label is removed and ReadLabel takes it for no label, so the two must share one constant.
constexpr std::uint8_t kNoName[dirent::kNameLength + 1] = "NO NAME    ";
// The attribute bits nuvra_set_attributes sets.
constexpr std::uint8_t kSettableBits = dirent::kReadOnly | dirent::kHidden | dirent::kSystem | dirent::kArchive;

// The name a new entry of path takes in directory d.
Result PlanName(const Directory& d, const CardPath& path, EntryName& name) {
    // No entry is exempt from the clash check here, unlike in a move, where the entry's own 8.3
    // name and that of a replaced file do not count as taken.
    return PlanEntryName(
        path.LeafUtf8().c_str(), path.Leaf(), [&d](const RawShortName& raw) { return d.ShortNameTaken(raw); }, name);
}

}  // namespace

// The match is an index into walk.Here(), so callers keep the walk and use both together. Label
// entries are skipped, so a volume label that reads like the leaf is not taken for a file. Callers
// deal with the root first, as it has no leaf to find.
Result Tree::FindLeaf(PathWalk& walk, const CardPath& path, NameMatch& match) {
    if (const Result r = walk.Walk(path.Parent()); !Ok(r)) return r;
    match = walk.Here().Search(path.Leaf().c_str(), LabelEntries::kSkip);
    return match.found ? Result{NUVRA_OK} : Result{NUVRA_E_NOT_FOUND};
}

// Fills out from the directory entry, then lets the file cache correct it: a file with a cached
// node may have a size or first cluster that its entry does not show yet. Directories keep what
// the entry says.
void Tree::DescribeEntry(const Directory& directory, std::uint32_t index, nuvra_entry& out, LocalHours& hours) {
    AssertTurnHeld();
    directory.Describe(index, out, hours);
    if (out.is_directory != 0) return;
    if (const std::optional<FileNow> now =
            files_.CachedFileNow(NodeKeyAt(directory, directory.FirstCluster(), index))) {
        out.size = now->size;
        // A cached first cluster of 0 means the file has none, and the value Describe gave stays.
        if (now->firstCluster != 0) out.first_cluster = now->firstCluster;
    }
}

Result Tree::StatPath(const CardPath& path, nuvra_entry& out) {
    AssertTurnHeld();
    // The root has no entry in any directory, so its description is made up here: the name "/",
    // the directory attribute and zeros elsewhere.
    if (path.IsRoot()) {
        out = nuvra_entry{};
        out.name[0] = '/';
        out.attributes = dirent::kDirectory;
        out.is_directory = 1;
        return NUVRA_OK;
    }
    PathWalk walk(*this);
    NameMatch match;
    if (const Result r = FindLeaf(walk, path, match); !Ok(r)) return r;
    LocalHours hours;
    DescribeEntry(walk.Here(), match.shortIndex, out, hours);
    return NUVRA_OK;
}

// Adds the entry in memory; writing it is left to the caller. The directory may be compacted on
// the way, so an entry index the caller found earlier may no longer hold afterwards; the new
// entry's place comes back in added. The extra span is empty because no such index is followed
// here.
Result Tree::AddNamedEntry(Directory& directory, std::uint32_t current, const EntryName& name, EntryKind kind,
                           AddedEntry& added) {
    const ReadOnlySetAside writable(directory);
    return PlaceMovingNodes(files_, current, {}, [&](std::span<std::uint32_t> follow) {
        const Result r = directory.AddNamed(name, kind, added, follow);
        // A directory whose free slots were only scattered has them together now.
        return r == NUVRA_E_DIR_FULL ? directory.AddNamed(name, kind, added, follow) : r;
    });
}

Result Tree::MakeDirectory(const CardPath& path) {
    AssertTurnHeld();
    if (path.IsRoot()) return NUVRA_E_EXISTS;
    PathWalk walk(*this);
    if (const Result r = walk.Walk(path.Parent()); !Ok(r)) return r;
    Directory& directory = walk.Here();
    // Files and directories share one set of names, so a file of this name refuses the directory
    // too.
    if (directory.Search(path.Leaf().c_str(), LabelEntries::kSkip).found) return NUVRA_E_EXISTS;
    EntryName name;
    if (const Result r = PlanName(directory, path, name); !Ok(r)) return r;
    return CreateDirWith(directory, path.Leaf().c_str(), [&](AddedEntry& added) {
        AssertTurnHeld();  // the lambda runs inside this call
        return AddNamedEntry(directory, directory.FirstCluster(), name, EntryKind::kDirectory, added);
    });
}

Result Tree::RemoveDirectory(const CardPath& path) {
    AssertTurnHeld();
    if (path.IsRoot()) return NUVRA_E_INVALID_ARG;
    PathWalk walk(*this);
    NameMatch match;
    if (const Result r = FindLeaf(walk, path, match); !Ok(r)) return r;
    Directory& directory = walk.Here();
    // Checked before the delete, so that a file's path gives NUVRA_E_NOT_DIR and the file stays.
    if (!IsDirectoryEntry(directory.Entry(match.shortIndex))) return NUVRA_E_NOT_DIR;
    const ReadOnlySetAside writable(directory);
    return DeleteDir(directory.FirstCluster(), path.Leaf().c_str());
}

// Works the other way round from RemoveDirectory: the delete is tried first, and the entry is
// looked up only after it reports nothing found, to tell a directory of that name from a name that
// is absent.
Result Tree::RemoveFile(const CardPath& path) {
    AssertTurnHeld();
    if (path.IsRoot()) return NUVRA_E_IS_DIR;
    PathWalk walk(*this);
    if (const Result r = walk.Walk(path.Parent()); !Ok(r)) return r;
    Directory& directory = walk.Here();
    const ReadOnlySetAside writable(directory);
    const Result r = FileDelete(directory.FirstCluster(), path.Leaf().c_str());
    if (r != NUVRA_E_NOT_FOUND) return r;
    // A delete finds no file of a directory's name.
    const NameMatch match = directory.Search(path.Leaf().c_str(), LabelEntries::kSkip);
    return match.found && IsDirectoryEntry(directory.Entry(match.shortIndex)) ? Result{NUVRA_E_IS_DIR} : r;
}

// Does not look for an existing entry of the same name; the caller must have done so. openName and
// index are set only on success, and openName takes the 8.3 name, not the leaf of the path.
Result Tree::CreateFileAt(Directory& directory, const CardPath& path, std::string& openName, std::uint32_t& index) {
    AssertTurnHeld();
    EntryName name;
    if (const Result r = PlanName(directory, path, name); !Ok(r)) return r;
    AddedEntry added;
    if (const Result r = AddNamedEntry(directory, directory.FirstCluster(), name, EntryKind::kFile, added); !Ok(r))
        return r;
    // The entry names no cluster, so the card takes it at any time; a
    // failure undoes it in memory, and the undo goes out with a later
    // write-back.
    if (const Result r = directory.Commit(added.shortIndex, EntryOrder::kEntryFirst); !Ok(r)) {
        directory.UndoAdd(added);
        return r;
    }
    openName = name.shortName;
    index = added.shortIndex;
    return NUVRA_OK;
}

// before holds the entry's bytes from ahead of the change, so callers must copy them before they
// touch the entry in memory.
Result Tree::CommitEntryChange(Directory& directory, std::uint32_t index, const std::uint8_t* before) {
    const WriteRun run(device_.BlockHandle());
    return directory.CommitChange(index, before);
}

// A null pointer leaves that time as it is. All three are converted before the walk, so one that
// has no DOS form fails the call with no field changed.
Result Tree::SetTimes(const CardPath& path, const std::int64_t* modified, const std::int64_t* accessed,
                      const std::int64_t* created) {
    AssertTurnHeld();
    if (path.IsRoot()) return NUVRA_E_INVALID_ARG;
    std::optional<DosDateTime> m, a, c;
    if (modified != nullptr && !(m = UnixToDos(*modified))) return NUVRA_E_INVALID_ARG;
    if (accessed != nullptr && !(a = UnixToDos(*accessed))) return NUVRA_E_INVALID_ARG;
    if (created != nullptr && !(c = UnixToDos(*created))) return NUVRA_E_INVALID_ARG;
    PathWalk walk(*this);
    NameMatch match;
    if (const Result r = FindLeaf(walk, path, match); !Ok(r)) return r;
    Directory& directory = walk.Here();
    std::uint8_t* e = directory.Entry(match.shortIndex);
    std::array<std::uint8_t, dirent::kSize> before{};
    std::memcpy(before.data(), e, dirent::kSize);
    if (m) {
        StoreLe16(e + dirent::kTime, m->time);
        StoreLe16(e + dirent::kDate, m->date);
    }
    // FAT keeps only a date for the last access; the time of day is dropped.
    if (a) StoreLe16(e + dirent::kAccessedDate, a->date);
    if (c) {
        // The two seconds the time holds are split by its hundredths.
        e[dirent::kCreatedCentis] = static_cast<std::uint8_t>((*created % 2 + 2) % 2 * 100);
        StoreLe16(e + dirent::kCreatedTime, c->time);
        StoreLe16(e + dirent::kCreatedDate, c->date);
    }
    const Result r = CommitEntryChange(directory, match.shortIndex, before.data());
    // An open file's next write-back keeps the time (a change of it does not).
    if (m && Ok(r) && !IsDirectoryEntry(e))
        files_.KeepModifiedTime(NodeKeyAt(directory, directory.FirstCluster(), match.shortIndex), *m);
    return r;
}

// Bits outside kSettableBits are ignored without an error, and the entry keeps its own, so a
// directory cannot become a file or the reverse. An entry with 0x30 (directory, archive) asked for
// 0x01 (read-only) ends as 0x11.
Result Tree::SetAttributeBits(const CardPath& path, std::uint32_t attributes) {
    AssertTurnHeld();
    if (path.IsRoot()) return NUVRA_E_INVALID_ARG;
    PathWalk walk(*this);
    NameMatch match;
    if (const Result r = FindLeaf(walk, path, match); !Ok(r)) return r;
    Directory& directory = walk.Here();
    std::uint8_t* e = directory.Entry(match.shortIndex);
    std::array<std::uint8_t, dirent::kSize> before{};
    std::memcpy(before.data(), e, dirent::kSize);
    e[dirent::kAttributes] =
        static_cast<std::uint8_t>((e[dirent::kAttributes] & ~kSettableBits) | (attributes & kSettableBits));
    // Nothing differs, so the card is not written.
    if (e[dirent::kAttributes] == before[dirent::kAttributes]) return NUVRA_OK;
    return CommitEntryChange(directory, match.shortIndex, before.data());
}

// Looks for a label in the root directory first and in the boot sector second. out is an empty
// string when neither has one or the root cannot be had.
void Tree::ReadLabel(char* out) {
    AssertTurnHeld();
    out[0] = '\0';
    const Directory* root = RootDirectory();
    if (root == nullptr) return;
    // A label entry wins even when the boot sector holds another text, as it may when SetLabel's
    // second write failed.
    if (const std::optional<std::uint32_t> at = root->LabelIndex()) {
        LabelText(root->Entry(*at) + dirent::kName, out);
        return;
    }
    const auto& head = device_.GetVolume().bootSectorHead;
    if (head[boot::kExtendedSignature] != kExtendedBootSignature) return;
    const std::uint8_t* field = head.data() + boot::kVolumeLabel;
    if (std::memcmp(field, kNoName, dirent::kNameLength) != 0) LabelText(field, out);
}

// Changes the root directory's label entry, then the boot sector's copy. An empty label removes
// both.
Result Tree::SetLabel(const char* label) {
    AssertTurnHeld();
    const std::optional<RawShortName> raw = LabelBytes(label);
    if (!raw) return NUVRA_E_INVALID_ARG;
    Directory* root = RootDirectory();
    if (root == nullptr) return NUVRA_E_INTERNAL;
    const bool removing = label[0] == '\0';
    // The slot the change takes: the label entry, or the first free slot.
    std::uint32_t index = 0;
    if (const std::optional<std::uint32_t> at = root->LabelIndex()) {
        index = *at;
    } else if (removing) {
        // There is no entry to remove, but the boot sector may still hold a label, so only the
        // directory step is skipped.
        index = Directory::kNoEntry;
    } else {
        while (index < root->EntryCount() && !IsFreeSlot(root->Entry(index))) ++index;
        // A label needs one slot and any free one will do. With none left the call ends before
        // either place has changed.
        if (index >= root->EntryCount()) return NUVRA_E_DIR_FULL;
    }
    // index must be the slot SetLabelEntry changes, since the saved bytes and the commit both go
    // by it.
    if (index != Directory::kNoEntry) {
        std::array<std::uint8_t, dirent::kSize> before{};
        std::memcpy(before.data(), root->Entry(index), dirent::kSize);
        if (const Result r = root->SetLabelEntry(removing ? nullptr : &*raw); !Ok(r)) return r;
        // When the entry cannot be written the boot sector is left alone, so it does not run ahead
        // of the entry.
        if (const Result r = CommitEntryChange(*root, index, before.data()); !Ok(r)) return r;
    }
    // The entry decides the label for every reader; the boot sector's copy follows.
    const WriteRun run(device_.BlockHandle());
    return device_.GetVolume().WriteBootLabel(removing ? kNoName : raw->data());
}

}  // namespace nuvra
