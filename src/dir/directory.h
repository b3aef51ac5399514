#pragma once
// One directory of the mounted volume, wholly in memory: all of its 32-byte
// entries in one buffer, with a dirty flag for each of its clusters.  The root
// is the fixed region after the FAT copies, with one flag for the whole
// region; a subdirectory is a chain of data clusters.  Every lookup and change
// works on the buffer; WriteBack writes the changed clusters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/name_index.h"
#include "dir/names.h"
#include "dir/names_entry.h"
#include "nuvra.h"
#include "nuvra_fs.h"
#include "platform/dos_clock.h"
#include "platform/result.h"
#include "volume/cached_object.h"
#include "volume/volume_params.h"

namespace nuvra {

class Volume;

struct DirCluster {
    std::uint32_t cluster = 0;  // 0 in the root's one element
    std::uint32_t dirty = 0;
    // The sectors of this part that changed, [dirtyFirst, dirtyEnd) from the
    // part's start; dirtyEnd 0 with dirty set: the whole part.
    std::uint32_t dirtyFirst = 0;
    std::uint32_t dirtyEnd = 0;
};

// What AddEntry placed, for UndoAdd.
struct AddedEntry {
    bool placed = false;        // false until AddEntry succeeds
    std::uint32_t cluster = 0;  // a new directory's first cluster; 0 for a file, which has none yet
    std::uint32_t firstIndex = 0;
    std::uint32_t shortIndex = 0;
    std::uint32_t grownFrom = 0;  // the subdirectory's cluster count before it grew for the entry; 0: it did not
};

// A cluster of the data area, 2 to fatEntryCount - 1: what a first cluster or
// a link read from the card must be before it is followed.
[[nodiscard]] inline bool IsDataCluster(const VolumeParams& p, std::uint32_t cluster) noexcept {
    return cluster >= 2 && cluster < p.fatEntryCount;
}

// A FAT directory holds at most this many entries (its indexes are 16 bits).
inline constexpr std::uint32_t kMaxDirectoryEntries = 65536;

// Words (entry index << 16) | old first byte, ended by 0, that RemoveEntry fills.
inline constexpr unsigned kEntryUndoWords = 32;
struct EntryUndoLog {
    std::uint32_t words[kEntryUndoWords] = {};
};

// Which sector of a changed 8.3 entry a Commit writes first: the entry's own
// (an entry that appears) or the others (one that goes or is renamed).
enum class EntryOrder { kEntryFirst, kEntryLast };

// Whether a name search takes volume labels for entries of that name (as
// nuvra.h always has) or passes over them (nuvra_fs.h: a label is no entry).
enum class LabelEntries { kMatch, kSkip };

// A new entry as AddNew places it: its 8.3 name, valid and encoded
// (EncodeShortName), the long name to write in front of it (null: none),
// the lower-case flags of byte 12, its kind, whether the creation time and
// access date are stamped too, and whether a directory whose free slots are
// scattered gathers them (then NUVRA_E_DIR_FULL: the next attempt finds its
// run).
struct NewEntry {
    const char* stored = nullptr;
    const char* longName = nullptr;
    std::uint8_t caseFlags = 0;
    EntryKind kind = EntryKind::kFile;
    bool stampCreation = false;
    bool gather = false;
};

// Where an open walk of a directory stands: the index of the next entry it
// reads.  A compaction moves it with the entries, so that the walk gives
// every entry that stays in the directory exactly once.
struct WalkCursor {
    std::uint32_t next = 0;
};

// Where a name search ended.
struct NameMatch {
    bool found = false;
    // First entry of the run: the first of the long-name entries right in
    // front of the 8.3 entry (its own and any orphans), or the 8.3 entry.
    std::uint32_t firstIndex = 0;
    std::uint32_t shortIndex = 0;  // the 8.3 entry
};

class Directory : public CachedObject {
public:
    Directory() = default;
    ~Directory() override = default;  // writes nothing

    // Fills the object from the card: firstCluster 0 reads the root region;
    // any other reads a subdirectory's chain.  name and parentPath may be null
    // (root).
    Result Load(Volume& volume, std::uint32_t firstCluster, std::uint32_t parentCluster, const char* name,
                const char* parentPath);
    // Lays out a new subdirectory in memory at firstCluster, with its "." and
    // ".." entries; written later by its creator.
    Result LayOutNew(Volume& volume, std::uint32_t firstCluster, std::uint32_t parentCluster, const char* name,
                     const char* parentPath);
    // Writes the dirty clusters, one request per cluster, the root region in
    // one request; stops at the first failure.
    Result WriteBack();
    // The same for every cluster, dirty or not.
    Result WriteBackAll();
    // Brings the card up to date for a change of the 8.3 entry at index: a
    // dirty FAT first (so that no entry on the card names a cluster the
    // card's FAT calls free), then the changed sectors of every dirty part,
    // the sector of that entry first (an entry that appears: a cut then
    // leaves it without its long name, never a long name without its entry)
    // or last (one that goes or is renamed, after its long-name entries).
    // Stops at the first failure; entryLanded tells whether the entry's
    // sector is on the card (it was not dirty, or its write went through).
    Result Commit(std::uint32_t index, EntryOrder order, bool* entryLanded = nullptr);
    // Marks the 8.3 entry at index, changed in memory from before (its 32
    // bytes), and commits it as an entry that appears; a failure before the
    // entry's sector reached the card puts before back (entryLanded false),
    // one after leaves the change in memory, dirty, for the next write-back.
    Result CommitChange(std::uint32_t index, const std::uint8_t* before, bool* entryLanded = nullptr);
    void MarkAllDirty() noexcept;
    std::uint32_t SetReadOnly(std::uint32_t flag) noexcept;
    [[nodiscard]] bool IsReadOnly() const noexcept { return readOnly_ != 0; }

    // --- who uses it --------------------------------------------------------
    // The handles that stand in it or below it and the open files in it; the
    // Device's own reference on the root.  A directory with none may leave
    // the cache once its changes are on the card.
    // Files open in it and walks of it count too, and so do operations that
    // work in it meanwhile.
    [[nodiscard]] std::int32_t RefCount() const noexcept { return refCount_; }
    void AddReference() noexcept { refCount_ += 1; }
    void DropReference() noexcept { refCount_ -= 1; }
    // The bytes the object holds: its entries, its parts, its name index.
    [[nodiscard]] std::size_t HeldBytes() const noexcept {
        return sizeof(*this) + entryBuffer_.capacity() + clusters_.capacity() * sizeof(DirCluster) +
               names_.HeldBytes() + name_.capacity() + path_.capacity();
    }
    // References that come or go together (the open files of a node moved
    // in or out).
    void AddReferences(std::int32_t count) noexcept { refCount_ += count; }
    void DropReferences(std::int32_t count) noexcept { refCount_ -= count; }
    // Of the references, those of the device handles that stand in it or
    // below it: each holds one on every directory up to the root, so none
    // of them may move.
    [[nodiscard]] bool HasStandingHandles() const noexcept { return standing_ != 0; }
    void AddStandingHandle() noexcept { standing_ += 1; }
    void DropStandingHandle() noexcept { standing_ -= 1; }

    // --- what it is -----------------------------------------------------------
    [[nodiscard]] std::uint32_t ParentCluster() const noexcept { return parentCluster_; }
    [[nodiscard]] const std::string& Name() const noexcept { return name_; }
    // \ for the root, \NAME for a child of it, PARENT\NAME below.
    [[nodiscard]] const std::string& Path() const noexcept { return path_; }
    // Its entry moved: into the directory of parentCluster, or to another
    // name or path (its own, or that of a directory above it).  The path
    // raises std::bad_alloc (nothing changed).
    void MoveUnder(std::uint32_t parentCluster) noexcept { parentCluster_ = parentCluster; }
    void Rename(const std::string& name, const std::string& path) {
        std::string newName = name;
        std::string newPath = path;
        name_ = std::move(newName);
        path_ = std::move(newPath);
    }
    void SetPath(const std::string& path) { path_ = path; }
    // Its parts: the clusters of a subdirectory (or the root region's one
    // part), each with what changed of it since the last write.
    [[nodiscard]] const std::vector<DirCluster>& Parts() const noexcept { return clusters_; }
    // Puts the dirty marks back as an earlier Parts() gave them, for a change
    // that turned out to write nothing (its parts are those it had then).
    void RestoreParts(const std::vector<DirCluster>& parts) { clusters_ = parts; }
    [[nodiscard]] std::int32_t ClusterCount() const noexcept { return clusterCount_; }
    [[nodiscard]] std::uint32_t EntryCount() const noexcept { return entryCount_; }
    [[nodiscard]] std::uint32_t EntriesPerCluster() const noexcept { return entriesPerCluster_; }
    // Every entry of every part, as the card is to hold them.
    [[nodiscard]] const std::vector<std::uint8_t>& EntryBytes() const noexcept { return entryBuffer_; }
    // The entries a walk may visit: EntryCount, but never past the buffer.
    [[nodiscard]] std::uint32_t WalkableEntries() const noexcept {
        return static_cast<std::uint32_t>(std::min<std::size_t>(entryCount_, entryBuffer_.size() / dirent::kSize));
    }
    // Fills the object from entries already in memory (tests that lay out
    // directories of their own): the root region for no clusters, else a
    // subdirectory of those clusters.
    void LayOutForTesting(Volume* volume, std::uint32_t firstCluster, std::vector<std::uint8_t> entries,
                          std::uint32_t entryCount, std::uint32_t entriesPerCluster,
                          const std::vector<std::uint32_t>& clusters = {});

    [[nodiscard]] std::uint8_t* Entry(std::uint32_t index) noexcept { return entryBuffer_.data() + index * 32u; }
    [[nodiscard]] const std::uint8_t* Entry(std::uint32_t index) const noexcept {
        return entryBuffer_.data() + index * 32u;
    }
    // Marks the cluster that holds entry index dirty (the root's one flag).
    // Every change of an entry is marked so, which also tells the name index.
    void MarkEntryDirty(std::uint32_t index) noexcept;
    [[nodiscard]] bool HasDirtyClusters() const noexcept;
    [[nodiscard]] bool IsRoot() const noexcept { return firstCluster == 0; }

    // --- names and lookup ----------------------------------------------------
    // The first entry whose long name or dotted 8.3 form equals name without
    // regard to case; "." and ".." match their entries.  An empty name matches
    // nothing.
    [[nodiscard]] NameMatch Search(const char* name, LabelEntries labels = LabelEntries::kMatch) const;
    // First cluster of the named file (not a directory or label); 0 when
    // there is none.
    [[nodiscard]] std::uint32_t FindFileCluster(const char* name) const;
    // First cluster of the named directory; 0 when there is none.
    [[nodiscard]] std::uint32_t FindDirectoryCluster(const char* name) const;
    // The entry's size, date, time and attributes, its dotted 8.3 form into
    // shortText (13 bytes) and its first cluster, each when asked for.
    // NUVRA_E_NOT_FOUND.
    Result GetEntryInfo(const char* name, EntryInfo* info, char* shortText, std::uint32_t* cluster = nullptr) const;
    // Lists the entries in use but "." and ".." into records (may be null: only
    // count).  count: capacity in, listed out.  NUVRA_E_TOO_MANY when the
    // capacity is reached (count then unchanged).
    Result List(DirListing* records, std::uint32_t& count) const;
    // Sets the size and time stamp of the entry whose dotted 8.3 form is
    // shortName, and marks it dirty.  False when no entry has that name.
    // With entryCluster, only an entry that names that first cluster counts:
    // a damaged directory may hold the 8.3 name twice.
    static constexpr std::uint32_t kAnyCluster = 0xFFFFFFFF;
    // index, when given, takes the entry's place.
    bool UpdateFileEntry(const char* shortName, std::uint32_t size, std::uint32_t entryCluster = kAnyCluster,
                         std::uint32_t* index = nullptr);
    // The same with the time stamp when (nothing: the entry keeps its time,
    // and an entry of that size already is not marked).
    bool SetFileEntry(const char* shortName, std::uint32_t size, std::uint32_t entryCluster, std::uint32_t* index,
                      std::optional<DosDateTime> when);
    // The entry of a file's node: the 8.3 entry whose dotted form is
    // shortName and that names entryCluster (kAnyCluster: any).
    [[nodiscard]] NameMatch FindFileEntry(const char* shortName, std::uint32_t entryCluster) const;

    // --- entry changes (memory only, but SetEntryInfo and a subdirectory's growth)
    // Places the entries of a new file or directory (a directory also gets
    // its cluster) in the first run of free slots; a run for a long name may
    // also take long-name entries that count for no 8.3 entry (orphans).  A
    // subdirectory without such a run grows at the end of its chain: each new
    // cluster is linked in the FAT in memory and written as zeros at once, so
    // that by the time the FAT reaches the card the cluster reads as empty.
    // NUVRA_E_DIR_FULL for the root without room and for a subdirectory at
    // kMaxDirectoryEntries, NUVRA_E_DISK_FULL for one that cannot grow
    // because the card is full; a failed zero write gives its code.  A
    // directory that holds enough free slots, only not together, is compacted
    // (with long names on) and gives NUVRA_E_DIR_FULL: the next attempt finds
    // its run.  Nothing else stays changed on failure; a compaction moves
    // entries, and the indexes in follow move with the entries they name.
    Result AddEntry(const char* shortName, const char* longName, EntryKind kind, AddedEntry& added,
                    std::span<std::uint32_t> follow = {});
    // AddEntry of an entry already checked and encoded, long name and all.
    Result AddNew(const NewEntry& entry, AddedEntry& added, std::span<std::uint32_t> follow = {});
    // AddEntry for a name of nuvra_fs.h: its long name whatever the option
    // word, its lower-case flags, its creation time and access date, and the
    // gathering of scattered slots.
    Result AddNamed(const EntryName& newName, EntryKind kind, AddedEntry& added, std::span<std::uint32_t> follow = {});
    // Places a copy of the 8.3 entry at from (times, attributes, cluster and
    // size kept) under a new name, as AddNamed places an entry; the original
    // stays.  follow as in AddEntry (from's entry moves with a compaction).
    Result PlaceCopy(const std::uint8_t* from, const EntryName& newName, AddedEntry& added,
                     std::span<std::uint32_t> follow = {});
    // Gives the run at match a new name in the slots it holds (and free ones
    // right in front of it): its 8.3 entry keeps its place and its values,
    // its long-name entries are those of the new name, slots left over are
    // freed.  False, nothing changed, when the new run does not fit there.
    bool RenameInPlace(const NameMatch& match, const EntryName& newName);
    // Takes the entries away again, gives a new directory its cluster back
    // and a grown subdirectory the clusters it gained.
    void UndoAdd(const AddedEntry& added);
    Result RemoveEntry(const char* name, std::uint32_t& firstClusterOut, EntryUndoLog* log, EntryKind kind);
    // Marks the run at match free (logged when log is given): what
    // RemoveEntry does once it found and checked the entry.
    // NUVRA_E_BAD_FORMAT for a run the log cannot hold (a damaged card).
    Result RemoveRun(const NameMatch& match, EntryUndoLog* log) noexcept;
    void UndoRemove(const EntryUndoLog& log) noexcept;
    Result SetEntryInfo(const char* name, const EntryInfo& info);
    Result RenameEntry(const char* oldName, const char* newName);
    // The 8.3 name an entry of the directory bears (the 8.3 entries at
    // except and alsoExcept, entries about to go or to be renamed, left out).
    [[nodiscard]] bool ShortNameTaken(const RawShortName& raw, std::uint32_t except = kNoEntry,
                                      std::uint32_t alsoExcept = kNoEntry) const;
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

    // The 8.3 entry at shortIndex as nuvra_fs.h shows it, its times in local
    // time through hours.
    void Describe(std::uint32_t shortIndex, nuvra_entry& out, LocalHours& hours) const;

    // --- the volume label (the root's entry of the label bit) ----------------
    // The index of the label entry; nothing when there is none.
    [[nodiscard]] std::optional<std::uint32_t> LabelIndex() const noexcept;
    // Sets the label entry's 11 bytes, taking a free slot for a new one, or
    // frees it (label null).  NUVRA_E_DIR_FULL when no slot is free.
    Result SetLabelEntry(const RawShortName* label);

    // --- walks ----------------------------------------------------------------
    void AddWalk(WalkCursor* cursor);
    void RemoveWalk(WalkCursor* cursor) noexcept;

private:
    enum class Source { kCard, kNew };
    Result Fill(Volume& volume, std::uint32_t firstCluster, std::uint32_t parentCluster, const char* name,
                const char* parentPath, Source source);
    Result WriteParts(bool all);
    // The steps of Fill.
    Result LoadRootRegion();
    Result SizeForClusters(std::uint32_t n);
    Result CollectChain(std::uint32_t c);
    Result LoadChain(std::uint32_t c);
    Result LayOutCluster(std::uint32_t c);
    void SetNameAndPath(const char* dirName, const char* parentPath);
    // What a failed fill leaves: no content that could be taken for a directory.
    void Empty() noexcept;

    std::int32_t refCount_ = 0;
    std::int32_t standing_ = 0;
    std::string name_;
    std::string path_;
    std::uint32_t parentCluster_ = 0;
    Volume* volume_ = nullptr;
    std::vector<DirCluster> clusters_;
    std::int32_t clusterCount_ = 0;
    std::uint32_t readOnly_ = 0;
    std::vector<std::uint8_t> entryBuffer_;
    std::uint32_t entryCount_ = 0;
    std::uint32_t entriesPerCluster_ = 0;

    // Names by hash, for Search; kept up to date by MarkEntryDirty and Load.
    // A search brings it up to date, so even a const lookup changes it: like
    // every use of a directory, lookups run one at a time, under the
    // Device's operation semaphore.
    mutable NameIndex names_;
    // Every slot below this one is in use (and no orphan): where the search
    // for free slots starts.  Every change of an entry (MarkEntryDirty) may
    // free one.
    std::uint32_t usedBelow_ = 0;
    // The open walks of the directory (DirWalk), whose cursors a compaction moves.
    std::vector<WalkCursor*> walks_;

    // The first 8.3 entry, in medium order, among the index's candidates for
    // hash that accepts(first, shortIndex) takes; false when the index
    // cannot answer (the caller walks the entries).
    template <typename Accepts>
    bool FirstCandidate(std::uint32_t hash, Accepts accepts, NameMatch& match) const;

    // Gathers the free slots, moving the runs in use down in their order;
    // the indexes in follow move with their entries, and the walks' cursors
    // with the entries they stand before.
    void Compact(std::span<std::uint32_t> follow);
    // Places a built 8.3 entry and its long-name entries in the first run of
    // free slots, growing a subdirectory or gathering slots (gather) as
    // AddEntry says.
    Result PlaceRun(const std::uint8_t* shortEntry, const LongEntries& longEntries, bool gather, AddedEntry& added,
                    std::span<std::uint32_t> follow);
    // Adds more zeroed clusters at the end of a subdirectory's chain (see AddEntry).
    Result Grow(std::uint32_t more);
    // Takes a subdirectory back to its first count clusters, freeing the rest.
    void ShrinkTo(std::uint32_t count) noexcept;
    // Writes sectors [first, end) of part i (a cluster, or the root region).
    Result WritePart(std::size_t i, std::uint32_t first, std::uint32_t end);
    [[nodiscard]] std::uint32_t PartSectors() const noexcept;
};

}  // namespace nuvra
