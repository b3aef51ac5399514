// The move of nuvra_rename: a file or a directory to a new name, in its
// directory or into another, replacing a file there when asked.
//
// Two entries on the card change, and no order of two sector writes keeps
// the card free of both harms a cut can leave between them: a file no entry
// names (its data lost), or a file two entries name (one chain, two names).
// The new entry goes first, so that the data is never lost: a cut between
// the two writes leaves the file under both names, each reading its bytes,
// which fsck.fat mends by keeping one.  A new name that fits the slots the
// entry holds is written in place instead, its long-name entries first and
// the 8.3 entry last: a cut then leaves the old 8.3 name with orphaned long
// name entries, which name nothing.  A file to replace is removed first, as
// a delete removes it (its entry, then the FAT), and the move follows.
#include <array>
#include <cstring>
#include <string>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names_entry.h"
#include "dir/path_walk.h"
#include "dir/tree.h"
#include "dir/tree_steps.h"
#include "medium/medium.h"
#include "platform/le.h"
#include "volume/device.h"

namespace nuvra {
namespace {

constexpr std::uint8_t kDotDotName[dirent::kNameLength + 1] = "..         ";

// The first failure of a series of writes that all go on.
void KeepFirst(Result& first, Result r) noexcept {
    if (Ok(first)) first = r;
}

// The moved directory and every cached one below it take the new path.
void Repath(const ObjectCache<Directory>& cache, Directory& moved, const Directory& parent, const std::string& name) {
    const std::string oldPath = moved.Path();
    const std::string newPath = parent.Path() + (parent.Path().size() > 1 ? "\\" : "") + name;
    moved.Rename(name, newPath);
    const std::string below = oldPath + "\\";
    for (int i = 0; i < cache.SlotCount(); ++i) {
        Directory* d = cache.AtSlot(i);
        if (d != nullptr && d->Path().compare(0, below.size(), below) == 0)
            d->SetPath(newPath + d->Path().substr(oldPath.size()));
    }
}

}  // namespace

// What a move works on, found and checked before anything changes.
struct Tree::MoveSides {
    Directory* from = nullptr;
    Directory* to = nullptr;
    NameMatch moved;
    NameMatch replaced;  // found: the file that goes
    bool isDirectory = false;
    std::uint32_t cluster = 0;              // the moved entry's first cluster
    const std::string* fromName = nullptr;  // the name it is found by where it was
};

Result Tree::Move(const CardPath& from, const CardPath& to, bool replace) {
    AssertTurnHeld();
    if (from.IsRoot() || to.IsRoot()) return NUVRA_E_INVALID_ARG;
    PathWalk source(*this);
    MoveSides sides;
    if (const Result r = FindLeaf(source, from, sides.moved); !Ok(r)) return r;
    PathWalk target(*this);
    if (const Result r = target.Walk(to.Parent()); !Ok(r)) return r;
    sides.from = &source.Here();
    sides.to = &target.Here();
    sides.fromName = &from.Leaf();
    if (const Result r = CheckMove(target, to, replace, sides); !Ok(r)) return r;

    Directory& d = *sides.to;
    const bool same = sides.from == sides.to;
    // Nothing to do when the name is the one it shows already.
    if (same && !sides.replaced.found && sides.moved.found) {
        char shown[kNameBytes];
        ShownName(d.EntryBytes().data(), sides.moved.shortIndex, shown);
        if (to.LeafUtf8() == shown) return NUVRA_OK;
    }
    EntryName name;
    const std::uint32_t self = same ? sides.moved.shortIndex : Directory::kNoEntry;
    const std::uint32_t going = sides.replaced.found ? sides.replaced.shortIndex : Directory::kNoEntry;
    if (const Result r = PlanEntryName(
            to.LeafUtf8().c_str(), to.Leaf(),
            [&](const RawShortName& raw) { return d.ShortNameTaken(raw, self, going); }, name);
        !Ok(r))
        return r;
    const WriteRun run(device_.BlockHandle());
    const ReadOnlySetAside writable(d);
    if (sides.replaced.found) {
        // The file that goes goes first, as a delete takes it.
        if (const Result r = FileDelete(d.FirstCluster(), to.Leaf().c_str()); !Ok(r)) return r;
    }
    if (same && d.RenameInPlace(sides.moved, name)) return RenameInPlace(sides, to.Leaf());
    return MoveElsewhere(sides, name, to.Leaf());
}

Result Tree::CheckMove(const PathWalk& target, const CardPath& to, bool replace, MoveSides& sides) {
    const std::uint8_t* e = sides.from->Entry(sides.moved.shortIndex);
    sides.isDirectory = IsDirectoryEntry(e);
    sides.cluster = EntryFirstCluster(e);
    if (sides.isDirectory) {
        if (!IsDataCluster(device_.GetVolume().params, sides.cluster)) return NUVRA_E_NOT_DIR;
        if (target.Passed(sides.cluster)) return NUVRA_E_INVALID_ARG;  // into itself
        // A handle of nuvra.h that stands in it holds every directory up to the root.
        const Directory* cached = FindDirectory(sides.cluster);
        if (cached != nullptr && cached->HasStandingHandles()) return NUVRA_E_DIR_IN_USE;
    }
    const NameMatch existing = sides.to->Search(to.Leaf().c_str(), LabelEntries::kSkip);
    if (!existing.found || (sides.from == sides.to && existing.shortIndex == sides.moved.shortIndex)) return NUVRA_OK;
    const std::uint8_t* t = sides.to->Entry(existing.shortIndex);
    if (IsDirectoryEntry(t) || sides.isDirectory || !replace) return NUVRA_E_EXISTS;
    if ((EntryAttributes(t) & dirent::kReadOnly) != 0) return NUVRA_E_FILE_READONLY;
    const FileUse use = files_.CachedFileUse(NodeKeyAt(*sides.to, sides.to->FirstCluster(), existing.shortIndex));
    // A node with data a failed close left unwritten is not given up either.
    if (use == FileUse::kInUse || use == FileUse::kIdleUnwritten) return NUVRA_E_FILE_IN_USE;
    sides.replaced = existing;
    return NUVRA_OK;
}

Result Tree::RenameInPlace(MoveSides& sides, const std::string& leaf) {
    // The new long-name entries, then the 8.3 entry; memory keeps the new
    // name whatever the writes give, dirty for the next write-back.
    const Result result = sides.to->Commit(sides.moved.shortIndex, EntryOrder::kEntryLast);
    FollowMoved(sides, sides.moved.shortIndex, leaf);
    return result;
}

Result Tree::MoveElsewhere(MoveSides& sides, const EntryName& name, const std::string& leaf) {
    Directory& s = *sides.from;
    Directory& d = *sides.to;
    const bool same = &s == &d;
    std::array<std::uint8_t, dirent::kSize> entry{};
    std::memcpy(entry.data(), s.Entry(sides.moved.shortIndex), dirent::kSize);

    // The copy under the new name; a compaction it makes in the entry's own
    // directory moves the entry too.
    std::array<std::uint32_t, 2> at{sides.moved.firstIndex, sides.moved.shortIndex};
    std::span<std::uint32_t> follow(at.data(), same ? at.size() : 0);
    AddedEntry added;
    const Result placed = PlaceMovingNodes(files_, d.FirstCluster(), follow, [&](std::span<std::uint32_t> f) {
        const Result r = d.PlaceCopy(entry.data(), name, added, f);
        return r == NUVRA_E_DIR_FULL ? d.PlaceCopy(entry.data(), name, added, f) : r;
    });
    if (!Ok(placed)) return placed;
    if (same) sides.moved = NameMatch{true, at[0], at[1]};

    // The new entry reaches the card first (its 8.3 entry before its long
    // name); until it has, the move is undone.
    bool landed = false;
    Result result = d.Commit(added.shortIndex, EntryOrder::kEntryFirst, &landed);
    if (!landed) {
        d.UndoAdd(added);
        return result;
    }
    // From here the move is made: what a failed write leaves stays dirty
    // for the next write-back.
    if (sides.isDirectory && !same) KeepFirst(result, RepointParent(sides));
    const std::uint32_t movedKey = sides.isDirectory ? 0 : NodeKeyAt(s, s.FirstCluster(), sides.moved.shortIndex);
    (void)s.RemoveRun(sides.moved, nullptr);
    KeepFirst(result, s.Commit(sides.moved.shortIndex, EntryOrder::kEntryLast));
    if (movedKey != 0) {
        char key[kShortKeyBytes];
        ShortNameKey(d.Entry(added.shortIndex) + dirent::kName, key);
        files_.FollowMovedFile(movedKey, MovedEntry{d.FirstCluster(), added.shortIndex, key});
    }
    if (sides.isDirectory) {
        if (Directory* moved = FindDirectory(sides.cluster); moved != nullptr) {
            moved->MoveUnder(d.FirstCluster());
            Repath(device_.DirectoryCache(), *moved, d, leaf);
        }
    }
    return result;
}

Result Tree::RepointParent(const MoveSides& sides) {
    Directory* moved = nullptr;
    if (const Result r = LoadChild(*sides.from, sides.cluster, sides.fromName->c_str(), moved); !Ok(r)) return r;
    // Its ".." names the new parent (0 for the root); a damaged directory
    // without one is left so.
    if (moved->EntryCount() < 2 || std::memcmp(moved->Entry(1) + dirent::kName, kDotDotName, dirent::kNameLength) != 0)
        return NUVRA_OK;
    StoreLe16(moved->Entry(1) + dirent::kFirstCluster, static_cast<std::uint16_t>(sides.to->FirstCluster()));
    moved->MarkEntryDirty(1);
    return moved->Commit(1, EntryOrder::kEntryFirst);
}

void Tree::FollowMoved(const MoveSides& sides, std::uint32_t index, const std::string& leaf) {
    Directory& d = *sides.to;
    if (sides.isDirectory) {
        if (Directory* moved = FindDirectory(sides.cluster); moved != nullptr)
            Repath(device_.DirectoryCache(), *moved, d, leaf);
        return;
    }
    char key[kShortKeyBytes];
    ShortNameKey(d.Entry(index) + dirent::kName, key);
    files_.FollowMovedFile(NodeKeyAt(d, d.FirstCluster(), index), MovedEntry{d.FirstCluster(), index, key});
}

}  // namespace nuvra
