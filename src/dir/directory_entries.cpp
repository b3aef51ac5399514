// The entry changes the tree operations are built from: adding an entry
// (growing a subdirectory that has no room, compacting a directory that
// cannot grow and whose free slots are scattered), removing one, their undos,
// setting an entry's values and renaming it.  All of them work in the entry
// buffer and the FAT in memory; only SetEntryInfo and a growth write.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/scope_guard.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "medium/medium.h"
#include "nuvra.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "platform/text.h"
#include "volume/options.h"
#include "volume/volume.h"

namespace nuvra {
namespace {

// An undo word keeps the entry index in its upper 16 bits.
constexpr std::uint32_t kMaxLoggedIndex = 0xFFFF;

// A name this library may give an entry, in the OEM code page form it is
// stored in: a valid 8.3 name with a base.  An empty base (".", ".TXT") would
// start the entry with a space, which no FAT implementation accepts as a
// name (and "." would leave an entry of eleven spaces that no name can find
// again).  A dot without an extension ("A.") would be stored as the name A,
// which the name as written never finds again, so the existence checks
// before it miss an A already there.  Text the code page cannot hold would
// be stored as bytes that read back as other characters, which the name as
// written never finds either.
[[nodiscard]] bool EncodeUsableShortName(const char* name, char (&stored)[kShortKeyBytes]) noexcept {
    ShortNameParts parts;
    return EncodeShortName(name, stored) && IsValidShortName(stored, &parts) && parts.baseLength > 0 &&
           (parts.extension == nullptr || parts.extensionLength > 0);
}

// The longest long name we write: 255 units, as every other FAT
// implementation takes them.  The 20 entries of a run could carry 259, but
// names of 256 to 259 units are not found by other systems, and some of
// their tools crash on them.
constexpr std::size_t kMaxStoredLongNameUnits = 255;
static_assert(kMaxStoredLongNameUnits <= kMaxLongNameUnits);

// A long name that is too long (or not valid text) cannot be written.
[[nodiscard]] bool LongNameStorable(const char* longName) noexcept {
    std::array<char16_t, kMaxStoredLongNameUnits + 1> units{};
    return AnsiToUtf16(longName, units.data(), units.size()) >= 0;
}

// The first run of `wanted` slots a new entry may take, the free slots in
// all, and the first slot that is free or an orphan, searched from `from` on
// (every slot before it is in use).  A run for a long name may take the
// long-name entries that count for no 8.3 entry (orphans another system
// left, which no name shows) as well as free slots.
struct FreeRun {
    bool found = false;
    std::uint32_t first = 0;
    std::uint32_t totalFree = 0;
    std::uint32_t firstFree = 0;  // the slot count when there is none
};

[[nodiscard]] FreeRun FindFreeRun(const Directory& d, std::uint32_t wanted, bool longName,
                                  std::uint32_t from) noexcept {
    FreeRun result;
    const std::uint32_t total = d.WalkableEntries();
    result.firstFree = total;
    std::uint32_t run = 0;
    std::uint32_t orphansEnd = 0;  // [i, orphansEnd): orphans
    for (std::uint32_t i = std::min(from, total); i < total; ++i) {
        const std::uint8_t* e = d.Entry(i);
        const bool free = IsFreeSlot(e);
        if (!free && i >= orphansEnd && IsInUseLongName(e)) {
            // The run of long-name entries from here, and the 8.3 entry (or
            // free slot, or end) that ends it: what does not count for that
            // 8.3 entry is an orphan.
            std::uint32_t end = i;
            while (end < total && IsInUseLongName(d.Entry(end))) ++end;
            const std::uint32_t own = end < total && !IsFreeSlot(d.Entry(end)) ? OwnLongEntries(d.Entry(0), end) : 0;
            orphansEnd = end - std::min(own, end - i);
        }
        const bool orphan = !free && i < orphansEnd;
        if (free || orphan) result.firstFree = std::min(result.firstFree, i);
        if (free) ++result.totalFree;
        if (!free && !(orphan && longName)) {
            run = 0;
            continue;
        }
        ++run;
        if (run == wanted) {
            result.found = true;
            result.first = i + 1 - wanted;
            return result;
        }
    }
    return result;
}

// The slots at the end of the directory a run may take (see FindFreeRun),
// where it may go on into clusters added after them.  Long-name entries
// with nothing but free slots and long-name entries after them are orphans.
[[nodiscard]] std::uint32_t TrailingFree(const Directory& d, bool longName) {
    const std::uint32_t total = d.WalkableEntries();
    std::uint32_t n = 0;
    while (n < total) {
        const std::uint8_t* e = d.Entry(total - 1 - n);
        if (!IsFreeSlot(e) && !(longName && IsInUseLongName(e))) break;
        ++n;
    }
    return n;
}

// The most sectors of zeros one request of a growth writes (a data window's worth).
constexpr std::uint32_t kZeroRunSectors = 256;

// Writes zeros over the bytes [from, to) of the file whose chain starts at
// first, so that a size that grows over them shows zeros to every reader,
// ours or another system's.  The sector from lies inside keeps its bytes
// before from (it is read first); the others go out as runs of consecutive
// sectors.  The chain must reach to.
Result ZeroFileBytes(Volume& v, std::uint32_t first, std::uint32_t from, std::uint32_t to) {
    if (from >= to) return NUVRA_OK;
    const VolumeParams& p = v.params;
    const std::uint32_t perCluster = p.sectorsPerCluster;
    if (perCluster == 0) return NUVRA_E_BAD_FORMAT;
    const std::uint32_t firstSector = from / kSectorSize;
    const auto endSector = static_cast<std::uint32_t>((std::uint64_t{to} + kSectorSize - 1) / kSectorSize);
    const std::uint32_t bufferSectors = std::min(endSector - firstSector, kZeroRunSectors);
    const std::unique_ptr<std::uint8_t[]> zeros =
        base::TryMakeArray<std::uint8_t>(std::size_t{bufferSectors} * kSectorSize);
    if (!zeros) return NUVRA_E_NO_MEMORY;

    const auto next = [&](std::uint32_t c) -> std::optional<std::uint32_t> {
        const std::uint32_t n = v.fat.NextCluster(c);
        if (!IsDataCluster(v.params, n)) return std::nullopt;
        return n;
    };
    std::uint32_t cluster = first;
    for (std::uint32_t k = 0; k < firstSector / perCluster; ++k) {
        const std::optional<std::uint32_t> n = next(cluster);
        if (!n) return NUVRA_E_BAD_FORMAT;
        cluster = *n;
    }

    // A run of card sectors waiting to be written; the first one written
    // starts with the sector the old size ends inside, when it does.
    std::uint32_t runStart = 0;
    std::uint32_t runCount = 0;
    bool keepHead = from % kSectorSize != 0;
    const auto writeRun = [&]() -> Result {
        if (runCount == 0) return NUVRA_OK;
        if (keepHead) {
            if (const Result r = ReadSectors(v.blockHandle, zeros.get(), runStart, 1); !Ok(r)) return r;
            std::memset(zeros.get() + from % kSectorSize, 0, kSectorSize - from % kSectorSize);
        }
        const Result r = WriteSectors(v.blockHandle, zeros.get(), runStart, runCount);
        if (keepHead) std::memset(zeros.get(), 0, kSectorSize);
        keepHead = false;
        runCount = 0;
        return r;
    };
    for (std::uint32_t sector = firstSector; sector < endSector;) {
        const std::uint32_t within = sector % perCluster;
        const std::uint32_t n = std::min(perCluster - within, endSector - sector);
        std::uint32_t card = p.ClusterToSector(cluster) + within;
        for (std::uint32_t left = n; left > 0;) {
            if (runCount != 0 && (runStart + runCount != card || runCount == bufferSectors)) {
                if (const Result r = writeRun(); !Ok(r)) return r;
            }
            if (runCount == 0) runStart = card;
            const std::uint32_t take = std::min(left, bufferSectors - runCount);
            runCount += take;
            card += take;
            left -= take;
        }
        sector += n;
        if (sector < endSector) {
            const std::optional<std::uint32_t> following = next(cluster);
            if (!following) return NUVRA_E_BAD_FORMAT;
            cluster = *following;
        }
    }
    return writeRun();
}

}  // namespace

Result Directory::Grow(std::uint32_t more) {
    const VolumeParams& p = volume_->params;
    if (IsRoot() || clusters_.empty() || entriesPerCluster_ == 0 ||
        std::uint64_t{entryCount_} + std::uint64_t{more} * entriesPerCluster_ > kMaxDirectoryEntries)
        return NUVRA_E_DIR_FULL;
    const auto before = static_cast<std::uint32_t>(clusters_.size());
    try {
        clusters_.reserve(clusters_.size() + more);
        entryBuffer_.reserve(entryBuffer_.size() + std::size_t{more} * p.bytesPerCluster);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    // The slots that come are free.
    usedBelow_ = std::min(usedBelow_, entryCount_);
    FatTable& fat = volume_->fat;
    for (std::uint32_t k = 0; k < more; ++k) {
        const std::optional<std::uint32_t> taken = fat.AllocateCluster(clusters_.back().cluster);
        if (!taken) {
            ShrinkTo(before);
            return NUVRA_E_DISK_FULL;
        }
        const std::uint32_t c = *taken;
        clusters_.push_back(DirCluster{c, 0});
        entryBuffer_.resize(entryBuffer_.size() + p.bytesPerCluster, 0);  // reserved: does not throw
        entryCount_ += entriesPerCluster_;
        clusterCount_ += 1;
        // Zeros on the card before the FAT that links the cluster: until
        // then a cut leaves it free, after it an empty part of the directory,
        // never old bytes read as entries.
        const Result r =
            WriteSectors(volume_->blockHandle, entryBuffer_.data() + entryBuffer_.size() - p.bytesPerCluster,
                         p.ClusterToSector(c), p.sectorsPerCluster);
        if (!Ok(r)) {
            ShrinkTo(before);
            return r;
        }
    }
    return NUVRA_OK;
}

void Directory::ShrinkTo(std::uint32_t count) noexcept {
    if (count == 0 || count >= clusters_.size()) return;
    (void)volume_->fat.ShrinkChain(clusters_[count - 1].cluster, 1);
    clusters_.resize(count);
    entryBuffer_.resize(std::size_t{count} * volume_->params.bytesPerCluster);
    entryCount_ = count * entriesPerCluster_;
    clusterCount_ = static_cast<std::int32_t>(count);
    usedBelow_ = std::min(usedBelow_, entryCount_);
}

Result Directory::AddEntry(const char* shortName, const char* longName, EntryKind kind, AddedEntry& added,
                           std::span<std::uint32_t> follow) {
    added = AddedEntry{};
    char stored[kShortKeyBytes];
    if (!EncodeUsableShortName(shortName, stored)) return NUVRA_E_INVALID_ARG;
    const bool hasLongName = longName != nullptr && longName[0] != '\0';
    if (hasLongName && !LongNameStorable(longName)) return NUVRA_E_INVALID_ARG;
    const bool longNames = (Options() & NUVRA_OPT_LONG_NAMES) != 0;
    NewEntry entry;
    entry.stored = stored;
    entry.longName = longNames && hasLongName ? longName : nullptr;
    entry.kind = kind;
    entry.gather = longNames;
    return AddNew(entry, added, follow);
}

Result Directory::AddNamed(const EntryName& newName, EntryKind kind, AddedEntry& added,
                           std::span<std::uint32_t> follow) {
    added = AddedEntry{};
    char stored[kShortKeyBytes];
    if (!EncodeUsableShortName(newName.shortName, stored)) return NUVRA_E_INVALID_ARG;
    if (!newName.longName.empty() && !LongNameStorable(newName.longName.c_str())) return NUVRA_E_INVALID_ARG;
    NewEntry entry;
    entry.stored = stored;
    entry.longName = newName.longName.empty() ? nullptr : newName.longName.c_str();
    entry.caseFlags = newName.caseFlags;
    entry.kind = kind;
    entry.stampCreation = true;
    entry.gather = true;
    return AddNew(entry, added, follow);
}

namespace {

// An 8.3 entry's name bytes and case flags for a new name, the other fields
// kept; its long-name entries.  False when the name cannot be stored.
bool Renamed(const std::uint8_t* from, const EntryName& name, std::array<std::uint8_t, dirent::kSize>& entry,
             LongEntries& longEntries) {
    char stored[kShortKeyBytes];
    if (!EncodeUsableShortName(name.shortName, stored)) return false;
    if (!name.longName.empty() && !LongNameStorable(name.longName.c_str())) return false;
    std::array<std::uint8_t, dirent::kSize> built{};
    BuildShortEntry(built.data(), stored, EntryKind::kFile);
    std::memcpy(entry.data(), from, dirent::kSize);
    std::memcpy(entry.data() + dirent::kName, built.data() + dirent::kName, dirent::kNameLength);
    entry[dirent::kCaseFlags] =
        static_cast<std::uint8_t>((entry[dirent::kCaseFlags] & ~dirent::kLowerCaseBits) | name.caseFlags);
    if (name.longName.empty()) return true;
    longEntries = BuildLongEntries(name.longName.c_str(), entry.data() + dirent::kName);
    return longEntries.count != 0;
}

}  // namespace

Result Directory::PlaceCopy(const std::uint8_t* from, const EntryName& newName, AddedEntry& added,
                            std::span<std::uint32_t> follow) {
    added = AddedEntry{};
    std::array<std::uint8_t, dirent::kSize> entry{};
    LongEntries longEntries;
    if (!Renamed(from, newName, entry, longEntries)) return NUVRA_E_INVALID_ARG;
    return PlaceRun(entry.data(), longEntries, true, added, follow);
}

bool Directory::RenameInPlace(const NameMatch& match, const EntryName& newName) {
    std::array<std::uint8_t, dirent::kSize> entry{};
    LongEntries longEntries;
    if (!Renamed(Entry(match.shortIndex), newName, entry, longEntries)) return false;
    // The run may also take the free slots right in front of it.
    std::uint32_t first = match.firstIndex;
    while (first > 0 && IsFreeSlot(Entry(first - 1)) && match.shortIndex - first < longEntries.count) --first;
    if (match.shortIndex - first < longEntries.count) return false;
    const std::uint32_t newFirst = match.shortIndex - longEntries.count;
    for (std::uint32_t i = first; i < newFirst; ++i) {
        if (IsFreeSlot(Entry(i))) continue;
        Entry(i)[0] = dirent::kDeleted;
        MarkEntryDirty(i);
    }
    for (std::uint32_t k = 0; k < longEntries.count; ++k) {
        std::memcpy(Entry(newFirst + k), longEntries.bytes.get() + std::size_t{k} * dirent::kSize, dirent::kSize);
        MarkEntryDirty(newFirst + k);
    }
    std::memcpy(Entry(match.shortIndex), entry.data(), dirent::kSize);
    MarkEntryDirty(match.shortIndex);
    return true;
}

Result Directory::AddNew(const NewEntry& made, AddedEntry& added, std::span<std::uint32_t> follow) {
    added = AddedEntry{};
    if (readOnly_ != 0) return NUVRA_E_DIR_READONLY;
    if (volume_ == nullptr) return NUVRA_E_INTERNAL;

    std::array<std::uint8_t, dirent::kSize> shortEntry{};
    BuildShortEntry(shortEntry.data(), made.stored, made.kind);
    shortEntry[dirent::kCaseFlags] = made.caseFlags;
    if (made.stampCreation) StampCreation(shortEntry.data());

    // An empty file owns no cluster (its first write takes one); a directory
    // needs its own at once for "." and "..".
    FatTable& fat = volume_->fat;
    std::uint32_t cluster = 0;
    if (made.kind == EntryKind::kDirectory) {
        const std::optional<std::uint32_t> taken = fat.AllocateCluster(0);
        if (!taken) return NUVRA_E_DISK_FULL;
        cluster = *taken;
    }
    // Cluster numbers lie below fatEntryCount, which fits 16 bits on FAT12/16.
    StoreLe16(shortEntry.data() + dirent::kFirstCluster, static_cast<std::uint16_t>(cluster));
    const auto giveBack = [&](Result r) {
        if (cluster != 0) (void)fat.FreeChain(cluster, nullptr);
        return r;
    };

    LongEntries longEntries;
    if (made.longName != nullptr) {
        longEntries = BuildLongEntries(made.longName, shortEntry.data() + dirent::kName);
        if (longEntries.count == 0) return giveBack(NUVRA_E_INTERNAL);
    }
    if (const Result r = PlaceRun(shortEntry.data(), longEntries, made.gather, added, follow); !Ok(r))
        return giveBack(r);
    added.cluster = cluster;
    return NUVRA_OK;
}

Result Directory::PlaceRun(const std::uint8_t* shortEntry, const LongEntries& longEntries, bool gather,
                           AddedEntry& added, std::span<std::uint32_t> follow) {
    const std::uint32_t needed = longEntries.count + 1;
    const bool withLongName = longEntries.count > 0;
    FreeRun run = FindFreeRun(*this, needed, withLongName, usedBelow_);
    std::uint32_t grownFrom = 0;
    Result full = NUVRA_E_DIR_FULL;  // why there is no room: the root's, or what stopped the growth
    if (!run.found && !IsRoot()) {
        // A subdirectory grows by the clusters the run needs past its free end.
        const std::uint32_t trailing = std::min(TrailingFree(*this, withLongName), needed - 1);
        const std::uint32_t more = (needed - trailing + entriesPerCluster_ - 1) / entriesPerCluster_;
        const auto before = static_cast<std::uint32_t>(clusters_.size());
        const Result grown = Grow(more);
        if (Ok(grown)) {
            grownFrom = before;
            run = FindFreeRun(*this, needed, withLongName, usedBelow_);
        } else if (grown == NUVRA_E_DIR_FULL || grown == NUVRA_E_DISK_FULL) {
            full = grown;
        } else {
            return grown;
        }
    }
    if (!run.found) {
        // The root never grows, nor a subdirectory at its limit or on a full
        // card; gathering its free slots lets the caller's next attempt find
        // a run.
        if (grownFrom != 0) ShrinkTo(grownFrom);
        if (gather && run.totalFree >= needed) {
            Compact(follow);
            return NUVRA_E_DIR_FULL;
        }
        return full;
    }

    usedBelow_ = run.firstFree;
    for (std::uint32_t k = 0; k < longEntries.count; ++k) {
        std::memcpy(Entry(run.first + k), longEntries.bytes.get() + std::size_t{k} * dirent::kSize, dirent::kSize);
        MarkEntryDirty(run.first + k);
    }
    const std::uint32_t shortIndex = run.first + longEntries.count;
    std::memcpy(Entry(shortIndex), shortEntry, dirent::kSize);
    MarkEntryDirty(shortIndex);

    added.placed = true;
    added.firstIndex = run.first;
    added.shortIndex = shortIndex;
    added.grownFrom = grownFrom;
    return NUVRA_OK;
}

void Directory::Compact(std::span<std::uint32_t> follow) {
    const std::uint32_t total = WalkableEntries();
    std::uint32_t dst = 0;
    while (dst < total && !IsFreeSlot(Entry(dst))) ++dst;
    std::uint32_t src = dst;
    std::uint32_t stayingRun = dst;  // start of the last run in use, left where it is (none: dst)
    while (true) {
        const std::uint32_t gapStart = src;
        while (src < total && IsFreeSlot(Entry(src))) ++src;
        if (src == total) break;
        const std::uint32_t runStart = src;
        while (src < total && !IsFreeSlot(Entry(src))) ++src;
        if (src == total) {
            stayingRun = runStart;
            break;
        }
        // Each run moves as a whole, so long-name entries stay in front of
        // their 8.3 entry.  memmove: the run may overlap its new place.
        const std::uint32_t length = src - runStart;
        std::memmove(Entry(dst), Entry(runStart), std::size_t{length} * dirent::kSize);
        for (std::uint32_t& index : follow) {
            if (index >= runStart && index < src) index = index - runStart + dst;
        }
        // A walk that stands in the gap in front of the run reads the run
        // next, wherever it goes.
        for (WalkCursor* walk : walks_) {
            if (walk->next >= gapStart && walk->next < runStart) {
                walk->next = dst;
            } else if (walk->next >= runStart && walk->next < src) {
                walk->next = walk->next - runStart + dst;
            }
        }
        std::memset(Entry(dst + length), 0, std::size_t{src - (dst + length)} * dirent::kSize);
        for (std::uint32_t i = dst; i < src; ++i) MarkEntryDirty(i);
        dst += length;
    }
    // Other FAT implementations stop reading a directory at a never-used slot,
    // so the slots gathered in front of the run that stays are marked deleted,
    // not never used: the entries behind them stay visible everywhere.
    for (std::uint32_t i = dst; i < stayingRun; ++i) {
        if (Entry(i)[0] != dirent::kNeverUsed) continue;
        Entry(i)[0] = dirent::kDeleted;
        MarkEntryDirty(i);
    }
}

void Directory::UndoAdd(const AddedEntry& added) {
    if (!added.placed) return;
    const std::uint32_t total = WalkableEntries();
    for (std::uint32_t i = added.firstIndex; i <= added.shortIndex && i < total; ++i) {
        Entry(i)[0] = dirent::kDeleted;
        // Marked again: a write-back that failed part way has cleaned the
        // clusters before the failed one, and the undo must reach them too.
        MarkEntryDirty(i);
    }
    if (volume_ != nullptr && IsDataCluster(volume_->params, added.cluster))
        (void)volume_->fat.FreeChain(added.cluster, nullptr);
    // The clusters a subdirectory grew by go with the entries they were for.
    if (added.grownFrom != 0) ShrinkTo(added.grownFrom);
}

Result Directory::RemoveEntry(const char* wanted, std::uint32_t& firstClusterOut, EntryUndoLog* log, EntryKind kind) {
    if (wanted == nullptr || wanted[0] == '\0') return NUVRA_E_NOT_FOUND;
    const NameMatch match = Search(wanted);
    if (!match.found) return kind == EntryKind::kFile ? NUVRA_E_NOT_FOUND : NUVRA_E_NOT_DIR;

    std::uint8_t* e = Entry(match.shortIndex);
    const std::uint8_t attributes = EntryAttributes(e);
    if (kind == EntryKind::kFile) {
        if ((attributes & (dirent::kDirectory | dirent::kVolumeLabel)) != 0) return NUVRA_E_NOT_FOUND;
        if ((attributes & dirent::kReadOnly) != 0) return NUVRA_E_FILE_READONLY;
    } else {
        if ((attributes & dirent::kDirectory) == 0) return NUVRA_E_NOT_DIR;
        if ((attributes & dirent::kReadOnly) != 0) return NUVRA_E_DIR_READONLY;
    }
    if (readOnly_ != 0) return NUVRA_E_DIR_READONLY;
    // "." and ".." hold the tree together; they are never removed.
    if (e[0] == dirent::kDot) return NUVRA_E_INVALID_ARG;

    firstClusterOut = EntryFirstCluster(e);
    return RemoveRun(match, log);
}

Result Directory::RemoveRun(const NameMatch& match, EntryUndoLog* log) noexcept {
    // Only a damaged card holds a run longer than the log, or a directory
    // whose indexes do not fit an undo word: refuse before changing anything.
    const std::uint32_t longCount = match.shortIndex - match.firstIndex;
    if (log != nullptr && (longCount + 2 > kEntryUndoWords || match.shortIndex > kMaxLoggedIndex))
        return NUVRA_E_BAD_FORMAT;
    unsigned used = 0;
    const auto record = [&](std::uint32_t index) {
        if (log != nullptr) log->words[used++] = (index << 16) | Entry(index)[0];
    };
    record(match.shortIndex);
    Entry(match.shortIndex)[0] = dirent::kDeleted;
    for (std::uint32_t i = match.firstIndex; i < match.shortIndex; ++i) {
        record(i);
        MarkEntryDirty(i);
        Entry(i)[0] = dirent::kDeleted;
    }
    if (log != nullptr) log->words[used] = 0;
    MarkEntryDirty(match.shortIndex);
    return NUVRA_OK;
}

void Directory::UndoRemove(const EntryUndoLog& log) noexcept {
    const std::uint32_t total = WalkableEntries();
    for (const std::uint32_t word : log.words) {
        if (word == 0) break;
        const std::uint32_t index = word >> 16;
        if (index >= total) continue;
        Entry(index)[0] = static_cast<std::uint8_t>(word & 0xFF);
        // As in UndoAdd: the restored entries must reach clusters that a
        // failed write-back had already cleaned.
        MarkEntryDirty(index);
    }
}

Result Directory::SetEntryInfo(const char* wanted, const EntryInfo& info) {
    if (wanted == nullptr || wanted[0] == '\0') return NUVRA_E_NOT_FOUND;
    const NameMatch match = Search(wanted);
    if (!match.found) return NUVRA_E_NOT_FOUND;
    const std::uint32_t index = match.shortIndex;
    std::uint8_t* e = Entry(index);
    if ((EntryAttributes(e) & dirent::kVolumeLabel) != 0) return NUVRA_E_INVALID_ARG;
    if (volume_ == nullptr) return NUVRA_E_INTERNAL;

    std::array<std::uint8_t, dirent::kSize> kept{};
    std::memcpy(kept.data(), e, dirent::kSize);
    const auto restore = [&](Result r) {
        std::memcpy(e, kept.data(), dirent::kSize);
        return r;
    };
    // Writes the changed entry; a failure before its sector reached the card
    // puts the old values back and undoes what the FAT gained for them.
    const auto commit = [&](const auto& undo) {
        bool landed = false;
        const Result r = CommitChange(index, kept.data(), &landed);
        if (!Ok(r) && !landed) undo();
        return r;
    };
    const auto nothingToUndo = [] {};

    if (info.date != 0 && info.time != 0) {
        StoreLe16(e + dirent::kDate, info.date);
        StoreLe16(e + dirent::kTime, info.time);
    }
    const auto callerBits = static_cast<std::uint8_t>(info.attributes & 0xFF);
    if ((EntryAttributes(e) & dirent::kDirectory) != 0) {
        // Read-only, hidden, system and the two uninterpreted bits; a
        // directory stays a directory and never gets archive or label.
        e[dirent::kAttributes] = static_cast<std::uint8_t>((callerBits & 0xD7) | dirent::kDirectory);
        return commit(nothingToUndo);
    }
    e[dirent::kAttributes] = static_cast<std::uint8_t>(callerBits & 0xE7);
    if (info.size == EntrySize(e)) return commit(nothingToUndo);

    const std::uint32_t clusterBytes = volume_->params.bytesPerCluster;
    if (clusterBytes == 0) return restore(NUVRA_E_BAD_FORMAT);
    FatTable& fat = volume_->fat;
    std::uint32_t first = EntryFirstCluster(e);
    if (first != 0 && !IsDataCluster(volume_->params, first)) return restore(NUVRA_E_BAD_FORMAT);
    const std::uint32_t have = first == 0 ? 0 : fat.ChainLength(first, 0);
    if (first != 0 && have == 0) return restore(NUVRA_E_BAD_FORMAT);
    const auto need = static_cast<std::uint32_t>((std::uint64_t{info.size} + clusterBytes - 1) / clusterBytes);
    // The bytes the new size exposes: from the old size on, or from the
    // chain's end when the old size claimed more than the chain held.
    const auto exposedFrom =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(EntrySize(e), std::uint64_t{have} * clusterBytes));
    StoreLe32(e + dirent::kFileSize, info.size);

    if (need > have) {
        // A chain that grows reaches the card (its zeros, then the FAT)
        // before the entry that accounts for it.
        const bool allocated = first == 0;
        if (allocated) {
            const std::optional<std::uint32_t> taken = fat.AllocateCluster(0);
            if (!taken) return restore(NUVRA_E_DISK_FULL);
            first = *taken;
        }
        const auto giveBack = [&] {
            if (allocated) {
                (void)fat.FreeChain(first, nullptr);
            } else {
                (void)fat.ShrinkChain(first, have);
            }
        };
        if (const Result r = fat.GrowChain(first, need); !Ok(r)) {
            if (allocated) (void)fat.FreeChain(first, nullptr);
            return restore(r);
        }
        if (const Result r = ZeroFileBytes(*volume_, first, exposedFrom, info.size); !Ok(r)) {
            giveBack();
            return restore(r);
        }
        // Cluster numbers lie below fatEntryCount, which fits 16 bits on FAT12/16.
        StoreLe16(e + dirent::kFirstCluster, static_cast<std::uint16_t>(first));
        return commit(giveBack);
    }
    if (info.size > exposedFrom) {
        if (const Result r = ZeroFileBytes(*volume_, first, exposedFrom, info.size); !Ok(r)) return restore(r);
    }
    if (need == have) return commit(nothingToUndo);

    // A chain that shrinks is given back only once the entry that no longer
    // accounts for it is on the card; an empty file keeps no cluster.
    if (need == 0) StoreLe16(e + dirent::kFirstCluster, 0);
    const Result written = commit(nothingToUndo);
    if (EntrySize(e) != info.size) return written;  // undone
    const Result shrunk = fat.ShrinkChain(first, need);
    const Result flushed = Ok(shrunk) ? fat.Flush() : shrunk;
    return Ok(written) ? flushed : written;
}

Result Directory::RenameEntry(const char* oldName, const char* newName) {
    char stored[kShortKeyBytes];
    if (!EncodeUsableShortName(newName, stored)) return NUVRA_E_INVALID_ARG;
    if (oldName == nullptr || oldName[0] == '\0') return NUVRA_E_NOT_FOUND;
    const NameMatch match = Search(oldName);
    if (!match.found) return NUVRA_E_NOT_FOUND;
    std::uint8_t* e = Entry(match.shortIndex);
    if (e[0] == dirent::kDot) return NUVRA_E_INVALID_ARG;
    // Two entries of one name would leave the second unreachable.
    const NameMatch bearer = Search(newName);
    if (bearer.found && bearer.shortIndex != match.shortIndex) return NUVRA_E_EXISTS;

    std::array<std::uint8_t, dirent::kSize> built{};
    BuildShortEntry(built.data(), stored, EntryKind::kFile);
    std::memcpy(e + dirent::kName, built.data() + dirent::kName, dirent::kNameLength);
    // The lower-case display was the old name's too: the new one shows as written.
    e[dirent::kCaseFlags] = static_cast<std::uint8_t>(e[dirent::kCaseFlags] & ~dirent::kLowerCaseBits);
    MarkEntryDirty(match.shortIndex);
    // The long name was the old name's; the new name is an 8.3 name only.
    for (std::uint32_t i = match.firstIndex; i < match.shortIndex; ++i) {
        Entry(i)[0] = dirent::kDeleted;
        MarkEntryDirty(i);
    }
    return NUVRA_OK;
}

}  // namespace nuvra
