#pragma once
// The in-memory file allocation table of one mounted volume.  FAT12 tables are
// unpacked into 16-bit entries at load and packed again on write-back, so every
// chain walk and free-cluster search is a scan of one array of 16-bit values.
// Nothing but Load and Flush touches the medium.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "platform/result.h"

namespace nuvra {

// Where the FAT copies lie and how many entries they hold; derived from the
// boot sector (VolumeParams::Layout) and already checked there.
struct FatLayout {
    std::uint32_t firstFatSector = 0;  // absolute sector of copy 1: after the reserved sectors
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t bytesPerSector = 512;
    std::uint32_t fatCount = 0;
    std::uint32_t fatEntryCount = 0;  // data clusters + 2; valid clusters are 2 .. fatEntryCount - 1
    bool isFat12 = false;
};

// Words (cluster << 16) | old entry, ended by a 0 word, that FreeChain fills and
// RestoreEntries replays.  Its capacity bounds what FreeChain records.
class UndoLog {
public:
    // Room for capacityWords words, the terminating 0 included (at least 1).
    explicit UndoLog(std::size_t capacityWords);
    virtual ~UndoLog() = default;

    [[nodiscard]] std::size_t Capacity() const noexcept { return words_.size(); }
    [[nodiscard]] const std::vector<std::uint32_t>& Words() const noexcept { return words_; }
    // Appends a word and keeps a 0 after it; false (nothing recorded) when full.
    bool Append(std::uint32_t word) noexcept;
    void Clear() noexcept;

private:
    std::vector<std::uint32_t> words_;  // always ends with at least one 0 word
    std::size_t used_ = 0;
};

// One entry of a FAT copy's bytes, for readers of a raw copy (the checker):
// FAT16 entry n is the word at byte 2n, FAT12 entry n the 12 bits from byte
// n + n/2 on (an even one takes that byte and the low nibble of the next, an
// odd one the high nibble and the next byte).  copy must hold
// FatBytesForEntries(n + 1) bytes.
[[nodiscard]] std::uint16_t LoadFatEntry(const std::uint8_t* copy, std::uint32_t n, bool isFat12) noexcept;
void StoreFatEntry(std::uint8_t* copy, std::uint32_t n, std::uint16_t value, bool isFat12) noexcept;
// The bytes of a copy that hold entries 0 .. count - 1.
[[nodiscard]] std::uint64_t FatBytesForEntries(std::uint32_t count, bool isFat12) noexcept;

class FatTable {
public:
    // What NextCluster answers besides a cluster: the chain ends here, or
    // its link is free, reserved or bad.
    static constexpr std::uint32_t kEndOfChain = 0;
    static constexpr std::uint32_t kBroken = 0xFFFFFFFF;

    FatTable() = default;
    FatTable(const FatTable&) = delete;
    FatTable& operator=(const FatTable&) = delete;
    virtual ~FatTable() = default;  // never writes; the owner flushes first

    // Reads FAT copy 1 and replaces the entries.  Raises ResultError: the block
    // library's code for a failed read, NUVRA_E_TOO_MANY when the FAT12 entry
    // array cannot be had, NUVRA_E_NO_MEMORY when the sector buffer cannot,
    // NUVRA_E_BAD_FORMAT for a layout whose copy cannot hold its entries.
    // A failed Load leaves the previous table as it was.
    void Load(std::uint32_t blockHandle, const FatLayout& layout);

    // kEndOfChain, kBroken, else the next cluster (not compared with
    // fatEntryCount).  A cluster at or past fatEntryCount gives kEndOfChain.
    [[nodiscard]] std::uint32_t NextCluster(std::uint32_t cluster) const noexcept;
    // NextCluster for a walk: a link to the cluster right after is taken
    // without waiting for the entry just read, so the walk of a contiguous
    // chain (most chains) is not held up by one load after another.
    [[nodiscard]] std::uint32_t NextOf(std::uint32_t cluster) const noexcept {
        if (cluster < layout_.fatEntryCount && cluster + 1 < layout_.fatEntryCount && entries_[cluster] == cluster + 1)
            return cluster + 1;
        return NextCluster(cluster);
    }
    // Clusters in the chain, at most limit (0 = no limit); 0 = broken.  A walk
    // longer than fatEntryCount steps is a cycle and counts as broken.
    [[nodiscard]] std::uint32_t ChainLength(std::uint32_t start, std::uint32_t limit) const noexcept;
    // Fills list (reallocated: maximum + 1 words, at least 2) with the chain's
    // clusters, at most maximum, then 0.  NUVRA_E_NO_MEMORY (list null) or
    // NUVRA_E_BAD_FORMAT (list allocated, contents no chain).
    Result ChainToList(std::uint32_t start, std::unique_ptr<std::uint32_t[]>& list, std::uint32_t maximum) const;
    // A free cluster marked end of chain and linked from prev (0 = none);
    // nothing when none is free.  Searches after prev first, then from 2.
    [[nodiscard]] std::optional<std::uint32_t> AllocateCluster(std::uint32_t prev) noexcept;
    // Takes the free clusters right after last, the end of a chain, into it,
    // as many as follow one another up to most: last + 1, last + 2, ... each
    // linked after the one before, the chain ending at the last taken.  Gives
    // how many were taken (0 when last + 1 is in use or past the table).
    [[nodiscard]] std::uint32_t ExtendRun(std::uint32_t last, std::uint32_t most) noexcept;
    // Frees the chain from start; with a log, records every entry it changes,
    // as many as the log has room for.  NUVRA_E_BAD_FORMAT for a broken chain
    // (what was visited is free by then), and for a start below 2 or past the
    // last cluster (nothing changed).
    Result FreeChain(std::uint32_t start, UndoLog* log) noexcept;
    // The clusters FreeChain(start) would visit and record: the chain up to
    // and including a broken link (a cycle's first revisited cluster counts
    // again), 0 for a start FreeChain refuses.  A log of this + 1 words holds
    // all of FreeChain's records.
    [[nodiscard]] std::uint32_t FreeWalkLength(std::uint32_t start) const noexcept;
    // Puts back every entry the log recorded; dirty is left as it is.
    void RestoreEntries(const UndoLog& log) noexcept;
    // Used, free and bad clusters over 2 .. fatEntryCount - 1.  Safe to call
    // from another thread while the table changes (a short internal guard).
    void CountClusters(std::uint32_t& used, std::uint32_t& free, std::uint32_t& bad) const noexcept;
    // Leaves at most keep clusters in the chain; with keep 0 the whole chain,
    // the start included, is freed.  Start below 2: NUVRA_E_BAD_FORMAT.
    Result ShrinkChain(std::uint32_t start, std::uint32_t keep) noexcept;
    // Grows the chain to wanted clusters, or changes nothing
    // (NUVRA_E_DISK_FULL, also for wanted below the chain's length).
    Result GrowChain(std::uint32_t start, std::uint32_t wanted) noexcept;
    // Writes the table to every copy, in order, stopping at the first failed
    // write (dirty then stays set).  Each copy is written as runs of the
    // sectors whose entries differ from the card, one request a run: those
    // that only take clusters into use, then those that change a link, then
    // those that only free clusters, so that a write cut short leaves at
    // worst lost clusters.  After a failed write-back every sector is
    // written; a clean table writes nothing.
    Result Flush() { return WriteBack(false); }
    // The same for every sector, changed or not, clean table or not.
    Result FlushAll() { return WriteBack(true); }

    [[nodiscard]] bool IsDirty() const noexcept { return dirty_ != 0; }
    [[nodiscard]] bool IsLoaded() const noexcept { return !entries_.empty(); }
    [[nodiscard]] const FatLayout& Layout() const noexcept { return layout_; }
    // Entry n as held in memory (tests and checks; n below fatEntryCount).
    [[nodiscard]] std::uint16_t Entry(std::uint32_t n) const noexcept;
    // Sets entry n directly (tests building a FAT in memory); marks dirty.
    void SetEntryForTesting(std::uint32_t n, std::uint16_t value) noexcept;
    // The end-of-chain mark this table writes: 0x0FFF (FAT12) or 0xFFFF (FAT16).
    [[nodiscard]] std::uint16_t EndOfChain() const noexcept { return layout_.isFat12 ? 0x0FFF : 0xFFFF; }

private:
    // Puts value in entry n: it may now differ from the card, and a free
    // entry is where the search for a free cluster starts.
    void Put(std::uint32_t n, std::uint16_t value) noexcept REQUIRES(guard_) {
        entries_[n] = value;
        NoteChanged(n);
        if (value == 0 && n < freeFrom_) freeFrom_ = n;
    }
    // Puts value in entry n and marks the table dirty.
    void Set(std::uint32_t n, std::uint16_t value) noexcept REQUIRES(guard_) {
        Put(n, value);
        dirty_ = 1;
    }
    // Entry n may now differ from the card.
    void NoteChanged(std::uint32_t n) noexcept REQUIRES(guard_);
    [[nodiscard]] bool IsEnd(std::uint32_t v) const noexcept;
    [[nodiscard]] bool IsAboveLinks(std::uint32_t v) const noexcept;
    void Pack(std::uint8_t* buffer, std::uint32_t baseSector, const std::vector<std::uint8_t>& phases) const noexcept;
    // By sector of a copy, the phase in which Flush writes it.
    [[nodiscard]] std::vector<std::uint8_t> SectorPhases(bool force) const REQUIRES(guard_);
    // Flush (all: FlushAll).
    Result WriteBack(bool all) EXCLUDES(guard_);
    Result FreeChainLocked(std::uint32_t start, UndoLog* log) noexcept REQUIRES(guard_);
    [[nodiscard]] std::uint32_t AllocateLocked(std::uint32_t prev) noexcept REQUIRES(guard_);
    void CountLocked(std::uint32_t& used, std::uint32_t& free, std::uint32_t& bad) const noexcept REQUIRES(guard_);

    std::uint32_t blockHandle_ = 0;
    FatLayout layout_{};
    // Keeps the changes of the table apart from a count on another thread
    // (CountClusters); never held across medium access.  The Device's
    // operation semaphore keeps its operations to one at a time, so they read
    // the entries without it; every change is made under it.
    mutable base::Mutex guard_;
    // FAT16: the FAT copy as read, entry n at index n; FAT12: fatEntryCount + 2
    // entries, the last two spare.  Changed under guard_ (Put).
    std::vector<std::uint16_t> entries_;
    // The entries as the card holds them: as loaded, then as last written.
    std::vector<std::uint16_t> onCard_;
    // Entries [changedFirst_, changedEnd_) are all that may differ from
    // onCard_ (none when empty).
    std::uint32_t changedFirst_ GUARDED_BY(guard_) = 0;
    std::uint32_t changedEnd_ GUARDED_BY(guard_) = 0;
    // Every cluster in [2, freeFrom_) is in use: where the search for a free
    // one starts.
    std::uint32_t freeFrom_ GUARDED_BY(guard_) = 2;
    // A write-back failed part way: which sectors reached the card is unknown.
    bool uncertain_ GUARDED_BY(guard_) = false;
    std::uint32_t dirty_ = 0;
};

}  // namespace nuvra
