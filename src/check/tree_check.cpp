/*
 * Checks the directory tree of a FAT12 or FAT16 volume and mends it in memory. Walk takes one
 * directory at a time: CheckDirectory settles "." and "..", turns the slots into items, judges
 * their names, then follows the cluster chain of each item that stays and queues subdirectories as
 * nodes. The nodes give later steps their paths and parent clusters. The tables indexed by cluster
 * (owners_, stamps_, cutOff_) carry over from one directory to the next, so what a file is told
 * depends on the files walked before it. Changed directory sectors gather in changes_, FAT mends
 * go to fat_, and findings go to report_.
 */
#include "check/tree_check.h"

#include <algorithm>
#include <cstring>

#include "check/entry_names.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "platform/le.h"

namespace nuvra {

namespace {

// Index of the root in nodes_, not a cluster number. Its node also has firstCluster 0, the value
// by which directory entries name the root.
constexpr std::uint32_t kRoot = 0;

std::string Number(std::uint64_t n) { return std::to_string(n); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// High digit first: 0xa5 gives kDigits[10] and kDigits[5], so "a5".
std::string Hex2(std::uint8_t v) {
    static const char kDigits[] = "0123456789abcdef";
    return std::string{kDigits[v >> 4], kDigits[v & 0x0F]};
}

// Reads from the pointer's first byte, so it serves both a whole entry and the bare name buffer in
// Rename. The key is the raw padded name, so two names are equal only when all their bytes are.
[[nodiscard]] std::string RawKey(const std::uint8_t* e) {
    return std::string(reinterpret_cast<const char*>(e), dirent::kNameLength);
}

// Clearing the whole entry first drops whatever stood in the slot, including its size, which must
// be 0 for a directory.
void PutDotEntry(std::uint8_t* e, bool dotDot, std::uint32_t cluster, std::uint16_t time, std::uint16_t date) {
    std::memset(e, 0, dirent::kSize);
    StoreDotName(e + dirent::kName, dotDot);
    e[dirent::kAttributes] = dirent::kDirectory;
    StoreLe16(e + dirent::kTime, time);
    StoreLe16(e + dirent::kDate, date);
    // Clusters of FAT12 and FAT16 lie below 65536.
    StoreLe16(e + dirent::kFirstCluster, static_cast<std::uint16_t>(cluster));
}

}  // namespace

// --- the walk ------------------------------------------------------------------

Result TreeCheck::Walk() {
    // Call this once per object: only nodes_ is emptied here, while owners_, files_ and changes_
    // keep what a walk put into them. A failed load returns at once, before the cut-off tails are
    // freed.
    nodes_.clear();
    nodes_.push_back(Node{});
    if (const Result r = root_.LoadRoot(volume_.blockHandle, volume_.params); !Ok(r)) return r;
    if (const Result r = CheckDirectory(kRoot, root_); !Ok(r)) return r;
    root_.TakeChanges(changes_);
    // Entered in the order a recursive walk takes them: a directory's
    // subdirectories, each with all below it, before the next of its siblings.
    std::vector<std::uint32_t> pending;
    // Pushed last to first, so that the back of the stack is the first subdirectory. With nodes 1,
    // 2 and 3 the stack is 3, 2, 1 and node 1 is popped first; if it adds nodes 4 and 5, these go
    // on top as 5, 4 and are walked before node 2.
    for (std::uint32_t n = static_cast<std::uint32_t>(nodes_.size()); n-- > 1;) pending.push_back(n);
    while (!pending.empty()) {
        const std::uint32_t node = pending.back();
        pending.pop_back();
        const auto before = static_cast<std::uint32_t>(nodes_.size());
        CheckedDirectory dir;
        // Moved out of the node because it is needed only for this load. A reference into nodes_
        // must not be held across CheckDirectory, which appends to nodes_ and may reallocate it.
        const std::vector<std::uint32_t> chain = std::move(nodes_[node].chain);
        nodes_[node].chain = {};
        if (const Result r = dir.LoadClusters(volume_.blockHandle, volume_.params, chain); !Ok(r)) return r;
        if (const Result r = CheckDirectory(node, dir); !Ok(r)) return r;
        dir.TakeChanges(changes_);
        for (std::uint32_t n = static_cast<std::uint32_t>(nodes_.size()); n-- > before;) pending.push_back(n);
    }
    // A tail cut off one chain may have been reached by another after it.
    for (std::uint32_t c = 2; c < fat_.Count(); ++c)
        if (cutOff_[c] && owners_[c] == 0) fat_.Set(c, 0);
    return NUVRA_OK;
}

// The order matters. Dots come first, as ScanEntries skips slots 0 and 1 only when they hold the
// right names. Names are settled before chains, so owners are recorded under their final names.
// FinishDots comes last, since both judging and chain checks can free slots, and since items refer
// to entries by slot, which moving an entry earlier would upset.
Result TreeCheck::CheckDirectory(std::uint32_t node, CheckedDirectory& dir) {
    if (node != kRoot) CheckDots(node, dir);
    std::vector<Item> items = ScanEntries(node, dir);
    JudgeEntries(node, dir, items);
    for (Item& item : items) {
        // The chain of an entry deleted while judging is not followed, so its clusters get no
        // owner from it.
        if (item.deleted) continue;
        std::vector<std::uint32_t> chain;
        CheckChain(node, dir, item, chain);
        // Asked again because CheckChain deletes a directory that is left without a cluster.
        if (item.deleted) continue;
        ++files_;
        const std::uint8_t* e = dir.Entry(item.slot);
        // Only directories fill chain, so a node has at least one cluster, and chain.front() below
        // is valid.
        if ((EntryAttributes(e) & dirent::kDirectory) == 0 || chain.empty()) continue;
        Node sub;
        sub.parent = node;
        sub.name = ItemName(dir, item);
        sub.firstCluster = chain.front();
        sub.time = EntryTime(e);
        sub.date = EntryDate(e);
        sub.chain = std::move(chain);
        nodes_.push_back(std::move(sub));
    }
    if (node != kRoot) FinishDots(node, dir);
    return NUVRA_OK;
}

// --- "." and ".." ----------------------------------------------------------------

void TreeCheck::CheckDots(std::uint32_t node, CheckedDirectory& dir) {
    const Node& n = nodes_[node];
    // For a directory right under the root this is 0, which is what its ".." must hold.
    const std::uint32_t parentCluster = nodes_[n.parent].firstCluster;
    for (std::uint32_t k = 0; k < 2 && k < dir.EntryCount(); ++k) {
        std::uint8_t* e = dir.Entry(k);
        const bool dotDot = k == 1;
        const std::uint32_t want = dotDot ? parentCluster : n.firstCluster;
        const std::string which = dotDot ? "'..' entry in the second slot" : "'.' entry in the first slot";
        const bool named = dotDot ? IsDotDotName(e) : IsDotName(e);
        // The name is right, so only the cluster and the directory attribute are mended; the
        // entry's times and other attributes stay.
        if (named && !IsLongNameEntry(e)) {
            if (EntryFirstCluster(e) == want && (EntryAttributes(e) & dirent::kDirectory) != 0) continue;
            StoreLe16(e + dirent::kFirstCluster, static_cast<std::uint16_t>(want));
            e[dirent::kAttributes] = static_cast<std::uint8_t>(e[dirent::kAttributes] | dirent::kDirectory);
            dir.MarkChanged(k);
            report_.Add(NUVRA_FINDING_DOT_ENTRY, NodePath(node), "Invalid " + which + ". Fixing.");
            continue;
        }
        // An entry that stands there waits for a free slot until the
        // directory's own entries are judged: one of them may go.
        if (!IsFreeSlot(e) && !IsLongNameEntry(e)) {
            if (!MoveDown(dir, k)) {
                waitingDots_.push_back(k);
                continue;
            }
            PutDot(node, dir, k, "Moving entry down.");
        } else {
            PutDot(node, dir, k, "Fixing.");
        }
    }
}

// Handles the slots CheckDots left in waitingDots_. If the entry there has been deleted meanwhile,
// the slot is simply filled; otherwise the move is tried again, as other deletions may have made
// room. The list is emptied for the next directory, because one list serves the whole walk.
void TreeCheck::FinishDots(std::uint32_t node, CheckedDirectory& dir) {
    for (const std::uint32_t k : waitingDots_) {
        if (IsFreeSlot(dir.Entry(k))) {
            PutDot(node, dir, k, "Fixing.");
        } else if (MoveDown(dir, k)) {
            PutDot(node, dir, k, "Moving entry down.");
        } else {
            report_.Add(NUVRA_FINDING_DOT_ENTRY, NodePath(node),
                        std::string("Expected a valid ") + (k == 1 ? "'..'" : "'.'") +
                            " entry in this slot.\nNo free slot to move the entry down to: leaving it.",
                        false);
        }
    }
    waitingDots_.clear();
}

// Copies only: slot k keeps its old bytes, and the caller must overwrite it with PutDot or the
// entry would stand twice. The search starts at 2 because slots 0 and 1 belong to "." and "..".
bool TreeCheck::MoveDown(CheckedDirectory& dir, std::uint32_t k) {
    // To a free slot that ends no long-name run (the entry would take that name).
    for (std::uint32_t j = 2; j < dir.EntryCount(); ++j) {
        if (!IsFreeSlot(dir.Entry(j)) || IsInUseLongName(dir.Entry(j - 1))) continue;
        std::memcpy(dir.Entry(j), dir.Entry(k), dirent::kSize);
        dir.MarkChanged(j);
        return true;
    }
    return false;
}

// Overwrites the slot without looking at it, so anything worth keeping must have been moved first.
// The time and date are those of the directory's own entry in its parent, saved in its node.
void TreeCheck::PutDot(std::uint32_t node, CheckedDirectory& dir, std::uint32_t k, const char* how) {
    const Node& n = nodes_[node];
    const bool dotDot = k == 1;
    PutDotEntry(dir.Entry(k), dotDot, dotDot ? nodes_[n.parent].firstCluster : n.firstCluster, n.time, n.date);
    dir.MarkChanged(k);
    report_.Add(NUVRA_FINDING_DOT_ENTRY, NodePath(node),
                std::string("Expected a valid ") + (dotDot ? "'..'" : "'.'") + " entry in this slot.\n" + how);
}

// --- entries and long-name runs ------------------------------------------------------

std::vector<TreeCheck::Item> TreeCheck::ScanEntries(std::uint32_t node, CheckedDirectory& dir) {
    std::vector<Item> items;
    LongNameRun run;
    for (std::uint32_t i = 0; i < dir.EntryCount(); ++i) {
        const std::uint8_t* e = dir.Entry(i);
        if (node != kRoot && i < 2 && !IsLongNameEntry(e) && (i == 0 ? IsDotName(e) : IsDotDotName(e))) continue;
        if (IsFreeSlot(e)) {
            if (run.Active()) Orphan(node, dir, run);
            run.Clear();
            continue;
        }
        if (IsLongNameEntry(e)) {
            const unsigned sequence = e[lfn::kSequence] & lfn::kSequenceMask;
            // The slot with the last flag stands first on disk, with the highest sequence number,
            // and the numbers count down towards the 8.3 entry. A run can therefore begin only at
            // such a slot.
            if ((e[lfn::kSequence] & lfn::kLastFlag) != 0) {
                if (run.Active()) Note(node, "A new long file name starts within an old one.\nNot correcting this.");
                run.Start(i, e);
            } else if (!run.Active()) {
                Note(node, "Long file name fragment " + Quoted(LongNameRun::EntryText(e)) +
                               " found outside a long file name sequence.\nNot correcting this.");
            } else if (sequence != run.Expected()) {
                Note(node, "Unexpected long file name sequence number (" + Number(sequence) + " vs. expected " +
                               Number(run.Expected()) + ").\nNot correcting this.");
                // With the run dropped, the fragments after this one are each noted as outside a
                // sequence until a slot with the last flag starts a new run.
                run.Clear();
            } else {
                if (e[lfn::kChecksum] != run.Checksum())
                    Note(node, "Checksum in long file name part wrong (" + Hex2(e[lfn::kChecksum]) + " vs. expected " +
                                   Hex2(run.Checksum()) + ").\nNot correcting this.");
                run.Continue(i, e);
            }
            continue;
        }
        Item item;
        item.slot = i;
        // Until a complete run is accepted below, the item covers its own slot alone and goes by
        // its 8.3 name.
        item.runFirst = i;
        // A label names the volume and has no chain to follow, so it becomes no item, and a run
        // before it is dropped without a note.
        const bool label = (EntryAttributes(e) & dirent::kVolumeLabel) != 0;
        if (run.Active() && !label) {
            if (!run.Complete()) {
                Note(node, "Unfinished long file name " + Quoted(run.Text()) + " before " + ShortNameText(e) +
                               ".\nNot correcting this.");
            } else {
                // Read with any checksum, as the library reads it.
                if (run.Checksum() != ShortNameChecksum(e + dirent::kName))
                    Note(node, "Wrong checksum for long file name " + Quoted(run.Text()) + " of " + ShortNameText(e) +
                                   ".\nNot correcting this.");
                item.runFirst = run.FirstSlot();
                item.longName = run.Text();
            }
        }
        run.Clear();
        if (!label) items.push_back(item);
    }
    if (run.Active()) Orphan(node, dir, run);
    return items;
}

// Marks the run's slots deleted through their first byte and reports them as one finding. Slots in
// the range that are not long-name entries in use are passed over.
void TreeCheck::Orphan(std::uint32_t node, CheckedDirectory& dir, const LongNameRun& run) {
    for (std::uint32_t s = run.FirstSlot(); s <= run.LastSlot(); ++s) {
        std::uint8_t* e = dir.Entry(s);
        if (!IsInUseLongName(e)) continue;
        e[dirent::kName] = dirent::kDeleted;
        dir.MarkChanged(s);
    }
    report_.Add(NUVRA_FINDING_ORPHAN_LONG_NAME, NodePath(node),
                "Orphaned long file name part " + Quoted(run.Text()) + ".\nDeleting it.");
}

// The false tells the report that nothing was mended, as with the dot entry that FinishDots leaves
// in place.
void TreeCheck::Note(std::uint32_t node, const std::string& text) {
    report_.Add(NUVRA_FINDING_LONG_NAME, NodePath(node), text, false);
}

// Works in two passes. The first deletes directories that point to the root or to themselves and
// replaces bad names; the second looks for duplicates among the names that result. Paths are built
// before a rename, so a finding shows the name the user knew.
void TreeCheck::JudgeEntries(std::uint32_t node, CheckedDirectory& dir, std::vector<Item>& items) {
    const std::uint32_t here = nodes_[node].firstCluster;
    // Holds the names of all 8.3 entries in use, labels and dot entries included, so a new name
    // cannot collide with an entry that is no item. Names of deleted entries stay in it, which
    // only means they are not handed out.
    std::set<std::string> present;
    for (std::uint32_t i = 0; i < dir.EntryCount(); ++i) {
        const std::uint8_t* e = dir.Entry(i);
        if (!IsFreeSlot(e) && !IsLongNameEntry(e)) present.insert(RawKey(e));
    }
    for (Item& item : items) {
        std::uint8_t* e = dir.Entry(item.slot);
        const std::string path = PathOf(node, ItemName(dir, item));
        if ((EntryAttributes(e) & dirent::kDirectory) != 0) {
            const std::uint32_t start = EntryFirstCluster(e);
            // Entering either would walk a directory again from inside itself. In the root, here
            // is 0 too, so both tests agree and the text speaks of the root.
            if (start == 0 || start == here) {
                Delete(dir, item);
                report_.Add(NUVRA_FINDING_BAD_DIRECTORY, path,
                            start == here && node != kRoot ? "Start does point to containing directory. Deleting entry."
                                                           : "Start does point to root directory. Deleting entry.");
                continue;
            }
            if (EntrySize(e) != 0) {
                StoreLe32(e + dirent::kFileSize, 0);
                dir.MarkChanged(item.slot);
                report_.Add(NUVRA_FINDING_BAD_DIRECTORY, path, "Directory has non-zero size. Fixing it.");
            }
        }
        if (IsBadShortName(e + dirent::kName)) {
            const std::string was = ShortNameText(e + dirent::kName);
            const std::string now = Rename(dir, item, present);
            report_.Add(NUVRA_FINDING_BAD_NAME, path, "Bad short file name (" + was + ").\nRenamed to " + now + ".");
        }
    }
    std::set<std::string> seen;
    for (Item& item : items) {
        if (item.deleted) continue;
        std::uint8_t* e = dir.Entry(item.slot);
        // The first entry with a name keeps it and later ones are renamed. For three entries of
        // one name, the second and third each get a new name, and these differ because Rename adds
        // each to present.
        if (seen.insert(RawKey(e)).second) continue;
        const std::string path = PathOf(node, ItemName(dir, item));
        const std::string now = Rename(dir, item, present);
        seen.insert(RawKey(e));
        report_.Add(NUVRA_FINDING_DUPLICATE_NAME, path,
                    "Duplicate directory entry: an entry before it has the same 8.3 name.\nRenamed to " + now + ".");
    }
}

// Touches directory slots only; the FAT is left as it is. If an unfinished run fills slots 5 and 6
// before an item in slot 7, runFirst is 7 but the run starts at 5, so slots 5 to 7 are all marked.
void TreeCheck::Delete(CheckedDirectory& dir, Item& item) {
    // Long-name entries right before it that its name did not take (a run
    // cut short) go too: without the entry they would stand before nothing.
    const std::uint32_t first = std::min(item.runFirst, RunStart(dir.Entry(0), item.slot));
    for (std::uint32_t s = first; s <= item.slot; ++s) {
        dir.Entry(s)[dirent::kName] = dirent::kDeleted;
        dir.MarkChanged(s);
    }
    item.deleted = true;
}

std::string TreeCheck::Rename(CheckedDirectory& dir, Item& item, std::set<std::string>& present) {
    // A directory holds at most 65536 names, so one of the first 65537 is free.
    std::uint8_t name[dirent::kNameLength];
    for (std::uint32_t k = 0; k <= kMaxDirectoryEntries; ++k) {
        StoreRenameName(name, k);
        if (present.count(RawKey(name)) == 0) break;
    }
    // The old name stays in present: a duplicate's first entry still has it.
    std::uint8_t* e = dir.Entry(item.slot);
    std::memcpy(e + dirent::kName, name, dirent::kNameLength);
    // The lower-case bits described how to show the old name and must not carry over to the new
    // one.
    e[dirent::kCaseFlags] = static_cast<std::uint8_t>(e[dirent::kCaseFlags] & ~dirent::kLowerCaseBits);
    present.insert(RawKey(e));
    dir.MarkChanged(item.slot);
    // The long name belonged to the old name: it goes.
    for (std::uint32_t s = item.runFirst; s < item.slot; ++s) {
        dir.Entry(s)[dirent::kName] = dirent::kDeleted;
        dir.MarkChanged(s);
    }
    // The long-name slots are free now, so the item must stop claiming them, and ItemName must
    // fall back to the new 8.3 name.
    item.runFirst = item.slot;
    item.longName.clear();
    return ShortNameText(e + dirent::kName);
}

// --- chains ----------------------------------------------------------------------

void TreeCheck::CheckChain(std::uint32_t node, CheckedDirectory& dir, Item& item, std::vector<std::uint32_t>& chain) {
    std::uint8_t* e = dir.Entry(item.slot);
    const bool isDir = (EntryAttributes(e) & dirent::kDirectory) != 0;
    const std::uint32_t size = EntrySize(e);
    const std::uint64_t clusterBytes = volume_.params.bytesPerCluster;
    const std::uint32_t count = fat_.Count();
    const std::string name = ItemName(dir, item);
    const std::string path = PathOf(node, name);

    std::uint32_t start = EntryFirstCluster(e);
    const auto setStart = [&](std::uint32_t c) {
        StoreLe16(e + dirent::kFirstCluster, static_cast<std::uint16_t>(c));
        dir.MarkChanged(item.slot);
    };
    // What ended the chain early, and its text: a start out of the volume,
    // then whatever the walk meets.
    std::uint32_t kind = 0;
    std::string text;
    // count is one past the highest cluster: with a count of 2849 the valid starts are 2 to 2848,
    // and 2849 is reported as "2849 > 2848". Setting start to 0 skips the walk, and the mend below
    // then clears the entry's start.
    if (start == 1 || start >= count) {
        kind = NUVRA_FINDING_PAST_VOLUME;
        text = start == 1
                   ? "Bad start cluster 1. Truncating file."
                   : "Start cluster beyond limit (" + Number(start) + " > " + Number(count - 1) + "). Truncating file.";
        start = 0;
    }
    if (start != 0) owned_.push_back(Owner{node, name});
    // The position in owned_ plus one, so that 0 can mean "no owner" in owners_. With start 0
    // nothing was added and the value marks no cluster.
    const auto self = static_cast<std::uint32_t>(owned_.size());

    // A loop is looked for first, on the chain as the card has it (up to a
    // cluster another file owns, where it cannot be any more): other checkers
    // tell it before a size the loop would also outgrow.
    const std::uint32_t loopAt = LoopLength(start, self);
    if (loopAt != 0) {
        report_.Add(
            NUVRA_FINDING_LOOP, path,
            "Circular cluster chain. Truncating to " + Number(loopAt) + (loopAt == 1 ? " cluster." : " clusters."));
    }

    std::uint32_t clusters = 0;
    std::uint32_t prev = 0;
    // Each step owns a cluster no one owned, so the walk ends within count steps.
    for (std::uint32_t c = start; c != 0;) {
        const std::uint16_t v = fat_.Get(c);
        // Tested before size and owner, so a chain running into such a cluster is reported for
        // that, even where the file needs no more clusters.
        if (v == 0 || v == fat_.BadMark()) {
            kind = v == 0 ? NUVRA_FINDING_FREE_CLUSTER : NUVRA_FINDING_BAD_CLUSTER;
            text =
                std::string("Contains a ") + (v == 0 ? "free" : "bad") + " cluster (" + Number(c) + "). Assuming EOF.";
            break;
        }
        // True once the clusters kept already hold the whole file. With 2048-byte clusters and a
        // size of 5000, three clusters (6144 bytes) are kept and the fourth is cut off. A size of
        // 0 stops at the first cluster, which leaves the file without any. Directories are exempt
        // because their size field is 0.
        if (!isDir && size <= clusters * clusterBytes) {
            kind = NUVRA_FINDING_CHAIN_PAST_SIZE;
            text = "File size is " + Number(size) + " bytes, cluster chain length is > " +
                   Number(clusters * clusterBytes) + " bytes.\nTruncating file to " + Number(size) + " bytes.";
            CutOffFrom(c);
            break;
        }
        // The owner is an earlier file, since a loop of this chain was opened by LoopLength. The
        // earlier file keeps the cluster, and this one ends before it.
        if (owners_[c] != 0) {
            const Owner& first = owned_[owners_[c] - 1];
            kind = NUVRA_FINDING_CROSS_LINK;
            text = "Shares clusters with " + PathOf(first.node, first.name) + ".\nTruncating it to " +
                   Number(clusters * clusterBytes) + " bytes.";
            break;
        }
        owners_[c] = self;
        ++clusters;
        prev = c;
        if (isDir) chain.push_back(c);
        // The link check made every entry of a cluster an end mark, the bad
        // mark, free, or a link into the volume.
        if (fat_.IsEnd(v) || !fat_.IsLink(v)) break;
        c = v;
    }
    if (kind != 0) {
        // prev is the last cluster kept, so the chain ends there; 0 means none was kept, and the
        // entry itself must stop naming a cluster.
        if (prev != 0) {
            fat_.Set(prev, fat_.EndMark());
        } else {
            setStart(0);
        }
        // A directory entry without a cluster would name the root.
        if (isDir && clusters == 0) {
            Delete(dir, item);
            text += "\nDeleting the directory entry.";
        }
        report_.Add(kind, path, text);
    }
    // Also reached after a cut above: a file of 10000 bytes that is cross-linked after two
    // 2048-byte clusters gets size 4096. The new size is below the old one, so it fits the 32-bit
    // field.
    if (!isDir && size > clusters * clusterBytes) {
        const std::uint64_t bytes = clusters * clusterBytes;
        StoreLe32(e + dirent::kFileSize, static_cast<std::uint32_t>(bytes));
        dir.MarkChanged(item.slot);
        report_.Add(NUVRA_FINDING_SIZE_PAST_CHAIN, path,
                    "File size is " + Number(size) + " bytes, cluster chain length is " + Number(bytes) +
                        " bytes.\nTruncating file to " + Number(bytes) + " bytes.");
    }
}

// Needs a self no earlier chain used, because old stamps are not cleared. For 5, 6, 7 and back to
// 5, the link of 7 leads to a stamped cluster, so 7 becomes the end and 3 is returned. A link from
// 7 back to 6 gives the same result, as the loop need not include the start.
std::uint32_t TreeCheck::LoopLength(std::uint32_t start, std::uint32_t self) {
    // Each step stamps a cluster no step of this chain stamped before, so
    // the walk ends within the cluster count.
    std::uint32_t n = 0;
    for (std::uint32_t c = start; c != 0;) {
        // The walk in CheckChain stops at an owned, free or bad cluster as well, so a loop beyond
        // it does not concern this file.
        if (owners_[c] != 0) return 0;
        const std::uint16_t v = fat_.Get(c);
        if (v == 0 || v == fat_.BadMark()) return 0;
        if (stamps_[c] == self) return 0;
        stamps_[c] = self;
        ++n;
        if (fat_.IsEnd(v) || !fat_.IsLink(v)) return 0;
        if (stamps_[v] == self) {
            fat_.Set(c, fat_.EndMark());  // the link that closes the loop
            return n;
        }
        c = v;
    }
    return 0;
}

// Only marks; the FAT stays unchanged so that a later file can still follow these links and own
// the clusters. It stops at an owned cluster, which may be the very first, as CheckChain tests the
// size before the owner. A cluster already marked ends it too, so a tail that runs in a circle is
// passed once.
void TreeCheck::CutOffFrom(std::uint32_t cluster) {
    // Freed only after the walk, and only where no later chain reached it.
    std::uint32_t c = cluster;
    for (std::uint32_t steps = 0; steps < fat_.Count() && fat_.IsLink(c); ++steps) {
        if (owners_[c] != 0 || cutOff_[c]) return;
        const std::uint16_t v = fat_.Get(c);
        if (v == 0 || v == fat_.BadMark()) return;
        cutOff_[c] = true;
        if (fat_.IsEnd(v)) return;
        c = v;
    }
}

// --- names and paths ---------------------------------------------------------------

std::string TreeCheck::ItemName(const CheckedDirectory& dir, const Item& item) const {
    return item.longName.empty() ? ShortNameText(dir.Entry(item.slot) + dirent::kName) : item.longName;
}

std::string TreeCheck::NodePath(std::uint32_t node) const {
    if (node == kRoot) return "/";
    // Built from the node up; the walk keeps every node's parent before it.
    std::vector<const std::string*> names;
    for (std::uint32_t n = node; n != kRoot; n = nodes_[n].parent) names.push_back(&nodes_[n].name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
    return path;
}

std::string TreeCheck::PathOf(std::uint32_t node, const std::string& name) const {
    // NodePath gives "/" for the root, which would make "//name", so the root adds nothing here.
    return (node == kRoot ? std::string() : NodePath(node)) + "/" + name;
}

}  // namespace nuvra
