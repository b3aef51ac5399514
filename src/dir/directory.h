#pragma once
// One directory of the mounted volume, wholly in memory: all of its 32-byte
// entries in one buffer, with a dirty flag for each of its clusters.  The root
// is the fixed region after the FAT copies, with one flag for the whole
// region; a subdirectory is a chain of data clusters.  Every lookup and change
// works on the buffer; WriteBack writes the changed clusters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/name_index.h"
#include "nuvra.h"
#include "platform/result.h"
#include "volume/cached_object.h"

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
    void MarkAllDirty() noexcept;
    std::uint32_t SetReadOnly(std::uint32_t flag) noexcept;
    [[nodiscard]] bool IsReadOnly() const noexcept { return readOnly_ != 0; }

    // --- who uses it --------------------------------------------------------
    // The handles that stand in it or below it and the open files in it; the
    // Device's own reference on the root.  A directory with none may leave
    // the cache once its changes are on the card.
    [[nodiscard]] std::int32_t RefCount() const noexcept { return refCount_; }
    void AddReference() noexcept { refCount_ += 1; }
    void DropReference() noexcept { refCount_ -= 1; }
    // The bytes the object holds: its entries, its parts, its name index.
    [[nodiscard]] std::size_t HeldBytes() const noexcept {
        return sizeof(*this) + entryBuffer_.capacity() + clusters_.capacity() * sizeof(DirCluster) +
               names_.HeldBytes() + name_.capacity() + path_.capacity();
    }

    // --- what it is -----------------------------------------------------------
    [[nodiscard]] std::uint32_t ParentCluster() const noexcept { return parentCluster_; }
    [[nodiscard]] const std::string& Name() const noexcept { return name_; }
    // \ for the root, \NAME for a child of it, PARENT\NAME below.
    [[nodiscard]] const std::string& Path() const noexcept { return path_; }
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
    [[nodiscard]] NameMatch Search(const char* name) const;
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
    // Takes the entries away again, gives a new directory its cluster back
    // and a grown subdirectory the clusters it gained.
    void UndoAdd(const AddedEntry& added);
    Result RemoveEntry(const char* name, std::uint32_t& firstClusterOut, EntryUndoLog* log, EntryKind kind);
    void UndoRemove(const EntryUndoLog& log) noexcept;
    Result SetEntryInfo(const char* name, const EntryInfo& info);
    Result RenameEntry(const char* oldName, const char* newName);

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

    // The first 8.3 entry, in medium order, among the index's candidates for
    // hash that accepts(first, shortIndex) takes; false when the index
    // cannot answer (the caller walks the entries).
    template <typename Accepts>
    bool FirstCandidate(std::uint32_t hash, Accepts accepts, NameMatch& match) const;

    // Gathers the free slots, moving the runs in use down in their order;
    // the indexes in follow move with their entries.
    void Compact(std::span<std::uint32_t> follow);
    // Adds more zeroed clusters at the end of a subdirectory's chain (see AddEntry).
    Result Grow(std::uint32_t more);
    // Takes a subdirectory back to its first count clusters, freeing the rest.
    void ShrinkTo(std::uint32_t count) noexcept;
    // Writes sectors [first, end) of part i (a cluster, or the root region).
    Result WritePart(std::size_t i, std::uint32_t first, std::uint32_t end);
    [[nodiscard]] std::uint32_t PartSectors() const noexcept;
};

}  // namespace nuvra
