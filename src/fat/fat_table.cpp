#include "fat/fat_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/scope_guard.h"
#include "medium/medium.h"
#include "platform/le.h"

namespace nuvra {

namespace {

constexpr std::uint32_t kFat12LinkMax = 0x0FEF;
constexpr std::uint32_t kFat16LinkMax = 0xFFEF;
// The most entries a table of either type has: 4084 or 65524 data clusters
// and the two reserved entries, so that every cluster number stays below the
// bad-cluster mark and a link can name each one.
constexpr std::uint32_t kFat12MaxEntries = 4084 + 2;
constexpr std::uint32_t kFat16MaxEntries = 65524 + 2;
constexpr std::uint32_t kFat12Bad = 0x0FF7;
constexpr std::uint32_t kFat16Bad = 0xFFF7;
// FAT12 entries 0 and 1 are the media bytes F8 FF FF, not links; read this way
// cluster 0 ends a chain under both FAT types.
constexpr std::uint16_t kFat12Entry0 = 0x0FF8;
constexpr std::uint16_t kFat12Entry1 = 0x0FFF;
constexpr std::uint8_t kFat12MediaBytes[3] = {0xF8, 0xFF, 0xFF};

// Bytes of one FAT copy that hold entries 0 .. count - 1: 1.5 per entry for
// FAT12 (the last one rounded up), 2 for FAT16.
std::uint64_t BytesForEntries(std::uint32_t count, bool isFat12) noexcept {
    return isFat12 ? (static_cast<std::uint64_t>(count) * 3 + 1) / 2 : static_cast<std::uint64_t>(count) * 2;
}

// The boot sector parse checks all of this; the table checks it again so that
// no layout, whoever made it, can make it index outside its buffers.
bool LayoutUsable(const FatLayout& l) noexcept {
    if (l.bytesPerSector != 512 || l.sectorsPerFat == 0 || l.sectorsPerFat > 0xFFFF) return false;
    if (l.fatEntryCount < 3 || l.fatEntryCount > (l.isFat12 ? kFat12MaxEntries : kFat16MaxEntries)) return false;
    const std::uint64_t fatBytes = static_cast<std::uint64_t>(l.sectorsPerFat) * l.bytesPerSector;
    if (BytesForEntries(l.fatEntryCount, l.isFat12) > fatBytes) return false;
    const std::uint64_t fatEnd =
        static_cast<std::uint64_t>(l.firstFatSector) + static_cast<std::uint64_t>(l.fatCount) * l.sectorsPerFat;
    return fatEnd <= 0x100000000ULL;
}

// FAT12 entry n sits at byte n + n/2: an even entry in that byte and the low
// nibble of the next, an odd one in the high nibble of that byte and the next.
std::uint16_t UnpackFat12(const std::uint8_t* fat, std::uint32_t n) noexcept {
    const std::uint8_t* p = fat + n + n / 2;
    if (n % 2 == 0) return static_cast<std::uint16_t>(p[0] | ((p[1] & 0x0F) << 8));
    return static_cast<std::uint16_t>((p[0] >> 4) | (p[1] << 4));
}

// fat holds the copy's bytes from byte base on.
void PackFat12(std::uint8_t* fat, std::uint64_t base, std::uint32_t n, std::uint16_t v) noexcept {
    std::uint8_t* p = fat + (std::uint64_t{n} + n / 2 - base);
    if (n % 2 == 0) {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((v >> 8) & 0x0F));
    } else {
        p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((v & 0x0F) << 4));
        p[1] = static_cast<std::uint8_t>(v >> 4);
    }
}

}  // namespace

std::uint16_t LoadFatEntry(const std::uint8_t* copy, std::uint32_t n, bool isFat12) noexcept {
    return isFat12 ? UnpackFat12(copy, n) : LoadLe16(copy + std::size_t{n} * 2);
}

void StoreFatEntry(std::uint8_t* copy, std::uint32_t n, std::uint16_t value, bool isFat12) noexcept {
    if (isFat12) {
        PackFat12(copy, 0, n, value);
    } else {
        StoreLe16(copy + std::size_t{n} * 2, value);
    }
}

std::uint64_t FatBytesForEntries(std::uint32_t count, bool isFat12) noexcept { return BytesForEntries(count, isFat12); }

// --- UndoLog -------------------------------------------------------------------

UndoLog::UndoLog(std::size_t capacityWords) : words_(std::max<std::size_t>(capacityWords, 1), 0) {}

bool UndoLog::Append(std::uint32_t word) noexcept {
    if (used_ + 1 >= words_.size()) return false;  // the last word stays the terminator
    words_[used_++] = word;
    words_[used_] = 0;
    return true;
}

void UndoLog::Clear() noexcept {
    std::fill(words_.begin(), words_.end(), 0u);
    used_ = 0;
}

// --- classification ------------------------------------------------------------

bool FatTable::IsEnd(std::uint32_t v) const noexcept {
    return layout_.isFat12 ? (v & 0x0FF8) == 0x0FF8 : (v & 0xFFF8) == 0xFFF8;
}

// Values from 0xFF0 / 0xFFF0 to just below the bad mark are reserved, except
// where they are cluster numbers of the volume: a table of 4084 or 65524
// clusters links to its last clusters with them.
bool FatTable::IsAboveLinks(std::uint32_t v) const noexcept {
    return v > (layout_.isFat12 ? kFat12LinkMax : kFat16LinkMax) && v >= layout_.fatEntryCount;
}

// --- load ----------------------------------------------------------------------

void FatTable::Load(std::uint32_t blockHandle, const FatLayout& layout) {
    if (!LayoutUsable(layout)) throw ResultError{NUVRA_E_BAD_FORMAT};
    const std::size_t fatBytes = static_cast<std::size_t>(layout.sectorsPerFat) * layout.bytesPerSector;

    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(fatBytes);
    } catch (const std::bad_alloc&) {
        throw ResultError{NUVRA_E_NO_MEMORY};
    }
    // Only copy 1 is read; the count of sectors delivered is not examined (the
    // buffer starts zeroed, so a short read cannot leave anything undefined).
    const Result r = ReadSectors(blockHandle, buffer.data(), layout.firstFatSector, layout.sectorsPerFat);
    if (!Ok(r)) throw ResultError{r};

    std::vector<std::uint16_t> entries;
    if (layout.isFat12) {
        try {
            entries.resize(static_cast<std::size_t>(layout.fatEntryCount) + 2, 0);
        } catch (const std::bad_alloc&) {
            throw ResultError{NUVRA_E_TOO_MANY};
        }
        entries[0] = kFat12Entry0;
        entries[1] = kFat12Entry1;
        for (std::uint32_t n = 2; n < layout.fatEntryCount; ++n) entries[n] = UnpackFat12(buffer.data(), n);
    } else {
        // The whole copy, entry n at index n, decoded the same way on any host.
        try {
            entries.resize(fatBytes / 2);
        } catch (const std::bad_alloc&) {
            throw ResultError{NUVRA_E_NO_MEMORY};
        }
        for (std::size_t n = 0; n < entries.size(); ++n) entries[n] = LoadLe16(buffer.data() + 2 * n);
    }

    // What the card holds, to find the sectors a write-back must write.
    std::vector<std::uint16_t> onCard;
    try {
        onCard = entries;
    } catch (const std::bad_alloc&) {
        throw ResultError{NUVRA_E_NO_MEMORY};
    }

    // A previous table is replaced without being written back.
    base::MutexLock lock(guard_);
    entries_.swap(entries);
    onCard_.swap(onCard);
    uncertain_ = false;
    blockHandle_ = blockHandle;
    layout_ = layout;
    dirty_ = 0;
    changedFirst_ = 0;
    changedEnd_ = 0;
    freeFrom_ = 2;
}

// --- chain walks ---------------------------------------------------------------

std::uint32_t FatTable::NextCluster(std::uint32_t cluster) const noexcept {
    if (cluster >= layout_.fatEntryCount) return kEndOfChain;
    const std::uint32_t v = entries_[cluster];
    if (v < 2) return kBroken;
    if (IsEnd(v)) return kEndOfChain;
    if (IsAboveLinks(v)) return kBroken;
    return v;
}

// A chain holds at most fatEntryCount - 1 clusters (every data cluster and one
// link past the last), so a walk that goes on beyond that is a cycle.
std::uint32_t FatTable::ChainLength(std::uint32_t start, std::uint32_t limit) const noexcept {
    std::uint32_t n = 1;
    std::uint32_t c = start;
    for (;;) {
        const std::uint32_t r = NextOf(c);
        if (r == kEndOfChain) return n;
        if (r == kBroken) return 0;
        if (limit != 0 && n >= limit) return n;
        if (n + 1 >= layout_.fatEntryCount) return 0;
        ++n;
        c = r;
    }
}

Result FatTable::ChainToList(std::uint32_t start, std::unique_ptr<std::uint32_t[]>& list, std::uint32_t maximum) const {
    list.reset();
    const std::size_t words = std::max<std::size_t>(static_cast<std::size_t>(maximum) + 1, 2);
    list = base::TryMakeArray<std::uint32_t>(words);
    if (!list) return NUVRA_E_NO_MEMORY;
    list[0] = start;
    std::uint32_t i = 1;
    std::uint32_t c = start;
    while (i < maximum) {
        const std::uint32_t r = NextOf(c);
        list[i] = r;
        if (r == kEndOfChain) break;
        if (r == kBroken) return NUVRA_E_BAD_FORMAT;
        if (i + 1 >= layout_.fatEntryCount) return NUVRA_E_BAD_FORMAT;  // a cycle
        ++i;
        c = r;
    }
    list[i] = 0;
    return NUVRA_OK;
}

std::uint32_t FatTable::FreeWalkLength(std::uint32_t start) const noexcept {
    const std::uint32_t count = layout_.fatEntryCount;
    if (start < 2 || start >= count) return 0;
    // FreeChain frees as it goes, so it stops at the first revisited cluster
    // (then free) or at the first entry that is no link into the table.
    std::uint32_t steps = 0;
    std::uint32_t c = start;
    for (;;) {
        ++steps;
        const std::uint32_t v = entries_[c];
        if (v < 2 || IsEnd(v) || IsAboveLinks(v) || v >= count) return steps;
        if (steps + 1 >= count) break;  // longer than any chain: a cycle
        c = v;
    }
    // Brent's cycle search gives the tail and loop lengths without marking
    // anything; FreeChain visits each cluster once and the loop's entry again.
    std::uint32_t power = 1;
    std::uint32_t lambda = 1;
    std::uint32_t tortoise = start;
    std::uint32_t hare = entries_[start];
    while (tortoise != hare) {
        if (power == lambda) {
            tortoise = hare;
            power *= 2;
            lambda = 0;
        }
        hare = entries_[hare];
        ++lambda;
    }
    std::uint32_t mu = 0;
    tortoise = start;
    hare = start;
    for (std::uint32_t k = 0; k < lambda; ++k) hare = entries_[hare];
    while (tortoise != hare) {
        tortoise = entries_[tortoise];
        hare = entries_[hare];
        ++mu;
    }
    return mu + lambda + 1;
}

// --- allocation ----------------------------------------------------------------

std::optional<std::uint32_t> FatTable::AllocateCluster(std::uint32_t prev) noexcept {
    base::MutexLock lock(guard_);
    const std::uint32_t c = AllocateLocked(prev);
    if (c == 0) return std::nullopt;
    return c;
}

std::uint32_t FatTable::AllocateLocked(std::uint32_t prev) noexcept {
    const std::uint32_t count = layout_.fatEntryCount;
    // Entry 1 is no link, and a chain that ends past the last cluster has no
    // entry to link from.
    if (prev == 1 || (prev != 0 && prev >= count)) return 0;
    const auto firstFree = [this](std::uint32_t from, std::uint32_t to) -> std::uint32_t {
        for (std::uint32_t c = from; c < to; ++c)
            if (entries_[c] == 0) return c;
        return 0;
    };
    // Every cluster below freeFrom_ is in use: the searches start there.
    const std::uint32_t low = std::max<std::uint32_t>(2, freeFrom_);
    std::uint32_t found = 0;
    bool fromLow = false;  // found by a search that started at low
    if (prev == 0) {
        found = firstFree(low, count);
        fromLow = true;
    } else {
        found = firstFree(std::max(prev + 1, low), count);
        if (found == 0 && prev > low) {
            found = firstFree(low, prev);
            fromLow = true;
        }
    }
    if (found == 0) {
        freeFrom_ = count;  // every search came up empty: no cluster is free
        return 0;
    }
    if (fromLow) freeFrom_ = found + 1;
    Set(found, EndOfChain());
    if (prev != 0) Set(prev, static_cast<std::uint16_t>(found));
    return found;
}

std::uint32_t FatTable::ExtendRun(std::uint32_t last, std::uint32_t most) noexcept {
    base::MutexLock lock(guard_);
    const std::uint32_t count = layout_.fatEntryCount;
    if (last < 2 || last >= count || !IsEnd(entries_[last])) return 0;
    std::uint32_t taken = 0;
    for (std::uint32_t c = last + 1; taken < most && c < count && entries_[c] == 0; ++c, ++taken) {
        Set(c, EndOfChain());
        Set(c - 1, static_cast<std::uint16_t>(c));
    }
    return taken;
}

// --- freeing -------------------------------------------------------------------

Result FatTable::FreeChain(std::uint32_t start, UndoLog* log) noexcept {
    base::MutexLock lock(guard_);
    return FreeChainLocked(start, log);
}

Result FatTable::FreeChainLocked(std::uint32_t start, UndoLog* log) noexcept {
    const std::uint32_t count = layout_.fatEntryCount;
    // Entries 0 and 1 are no links: freeing them would overwrite the media bytes.
    if (start < 2 || start >= count) return NUVRA_E_BAD_FORMAT;
    std::uint32_t c = start;
    for (std::uint32_t steps = 0;; ++steps) {
        // Every step frees an entry and a revisited one reads 0, so a walk
        // stops within count steps; the bound only makes that explicit.
        if (steps >= count) return NUVRA_E_BAD_FORMAT;
        const std::uint32_t v = entries_[c];
        if (log != nullptr) (void)log->Append((c << 16) | v);  // records what fits
        Set(c, 0);
        if (v < 2) return NUVRA_E_BAD_FORMAT;
        if (IsEnd(v)) return NUVRA_OK;
        if (IsAboveLinks(v)) return NUVRA_E_BAD_FORMAT;
        if (v >= count) return NUVRA_E_BAD_FORMAT;
        c = v;
    }
}

// Replayed last word first: a chain that loops back records one cluster twice,
// and only the reverse order gives it its first (true) old value.
void FatTable::RestoreEntries(const UndoLog& log) noexcept {
    const std::vector<std::uint32_t>& words = log.Words();
    const auto end = std::find(words.begin(), words.end(), 0u);
    base::MutexLock lock(guard_);
    for (auto it = std::make_reverse_iterator(end); it != words.rend(); ++it) {
        const std::uint32_t cluster = *it >> 16;
        if (cluster < layout_.fatEntryCount) Put(cluster, static_cast<std::uint16_t>(*it & 0xFFFF));
    }
}

// --- counting ------------------------------------------------------------------

void FatTable::CountClusters(std::uint32_t& used, std::uint32_t& free, std::uint32_t& bad) const noexcept {
    base::MutexLock lock(guard_);
    CountLocked(used, free, bad);
}

void FatTable::CountLocked(std::uint32_t& used, std::uint32_t& free, std::uint32_t& bad) const noexcept {
    used = 0;
    free = 0;
    bad = 0;
    const std::uint32_t badMark = layout_.isFat12 ? kFat12Bad : kFat16Bad;
    const std::uint32_t topValue = layout_.isFat12 ? 0x0FFF : 0xFFFF;
    for (std::uint32_t c = layout_.fatEntryCount; c-- > 2;) {
        const std::uint32_t v = entries_[c];
        if (v == 0) ++free;
        else if (v == badMark) ++bad;
        else if (v > topValue) continue;
        else if (IsEnd(v) || (v >= 2 && !IsAboveLinks(v))) ++used;
    }
}

// --- resizing ------------------------------------------------------------------

Result FatTable::ShrinkChain(std::uint32_t start, std::uint32_t keep) noexcept {
    if (start < 2) return NUVRA_E_BAD_FORMAT;
    base::MutexLock lock(guard_);
    const std::uint32_t n = ChainLength(start, 0);
    if (n == 0) return NUVRA_E_BAD_FORMAT;
    if (n <= keep) return NUVRA_OK;
    if (keep == 0) return FreeChainLocked(start, nullptr);
    // keep < n, so the last kept cluster has a successor and lies inside the table.
    std::uint32_t last = start;
    for (std::uint32_t k = 1; k < keep; ++k) last = NextCluster(last);
    const std::uint32_t firstFreed = NextCluster(last);
    Set(last, EndOfChain());
    return FreeChainLocked(firstFreed, nullptr);
}

Result FatTable::GrowChain(std::uint32_t start, std::uint32_t wanted) noexcept {
    if (start < 2) return NUVRA_E_BAD_FORMAT;
    base::MutexLock lock(guard_);
    std::uint32_t n = ChainLength(start, 0);
    if (n == 0) return NUVRA_E_BAD_FORMAT;
    std::uint32_t used = 0;
    std::uint32_t free = 0;
    std::uint32_t bad = 0;
    CountLocked(used, free, bad);
    if (free < wanted - n) return NUVRA_E_DISK_FULL;  // unsigned: wanted below n fails too
    if (n == wanted) return NUVRA_OK;

    std::uint32_t last = start;
    for (std::uint32_t next = NextCluster(last); next != kEndOfChain; next = NextCluster(last)) last = next;
    // A chain that ends with a link past the last cluster has no entry to extend.
    if (last >= layout_.fatEntryCount) return NUVRA_E_BAD_FORMAT;

    std::uint32_t first = 0;
    for (std::uint32_t p = last; n != wanted; ++n) {
        const std::uint32_t c = AllocateLocked(p);
        if (c == 0) {
            if (first != 0) (void)FreeChainLocked(first, nullptr);
            Set(last, EndOfChain());
            return NUVRA_E_DISK_FULL;
        }
        if (first == 0) first = c;
        p = c;
    }
    return NUVRA_OK;
}

// --- write-back ----------------------------------------------------------------

namespace {
enum class SectorPhase : std::uint8_t { kClean, kTaken, kLinked, kFreed };
}  // namespace

// Packs the sectors Flush will write into buffer, which holds the copy's
// sectors from baseSector on (one more on each side of those written, where
// FAT12 entries that straddle their edges land); bytes that carry no entry
// are written as zeros, as a fresh format leaves them.
void FatTable::Pack(std::uint8_t* buffer, std::uint32_t baseSector,
                    const std::vector<std::uint8_t>& phases) const noexcept {
    const std::uint32_t count = layout_.fatEntryCount;
    const std::uint32_t perSector = layout_.bytesPerSector;
    const std::uint64_t base = std::uint64_t{baseSector} * perSector;
    const auto clean = static_cast<std::uint8_t>(SectorPhase::kClean);
    for (std::uint32_t s = baseSector; s < phases.size(); ++s) {
        if (phases[s] == clean) continue;  // not written: its bytes are never looked at
        const std::uint64_t firstByte = std::uint64_t{s} * perSector;
        const std::uint64_t lastByte = firstByte + perSector - 1;
        if (layout_.isFat12) {
            if (s == 0) std::copy(std::begin(kFat12MediaBytes), std::end(kFat12MediaBytes), buffer);
            // Every entry with a nibble in this sector, those that straddle
            // its edges too (entry n lies at bytes n + n/2 and the next).
            const std::uint64_t near = firstByte * 2 / 3;
            const std::uint64_t from = near > 4 ? near - 2 : 2;
            const std::uint64_t to = std::min<std::uint64_t>(count, lastByte * 2 / 3 + 2);
            for (std::uint64_t n = from; n < to; ++n)
                PackFat12(buffer, base, static_cast<std::uint32_t>(n), entries_[static_cast<std::size_t>(n)]);
        } else {
            const std::uint64_t from = firstByte / 2;
            const std::uint64_t to = std::min<std::uint64_t>(count, (lastByte + 1) / 2);
            if (from >= to) continue;
            if constexpr (std::endian::native == std::endian::little) {
                // In memory the entries already lie as the card holds them.
                std::memcpy(buffer + (2 * from - base), entries_.data() + from,
                            static_cast<std::size_t>(to - from) * 2);
            } else {
                for (std::uint64_t n = from; n < to; ++n)
                    StoreLe16(buffer + (2 * n - base), entries_[static_cast<std::size_t>(n)]);
            }
        }
    }
}

// The order in which a write-back writes the sectors of a FAT copy, chosen so
// that a write cut short anywhere leaves at worst lost clusters: first the
// sectors that only take clusters into use (nothing links to them yet), then
// those that change a link of a chain, last those that only free clusters
// (nothing links to them any more).  A sector whose entries all match the
// card is not written.

std::vector<std::uint8_t> FatTable::SectorPhases(bool force) const {
    const std::uint32_t sectors = layout_.sectorsPerFat;
    std::vector<std::uint8_t> phases(sectors,
                                     static_cast<std::uint8_t>(force ? SectorPhase::kLinked : SectorPhase::kClean));
    if (force) return phases;
    // The bytes marked only grow, so the sector they lie in is worked out
    // anew only when one passes the end of the last.
    std::uint64_t sector = 0;
    std::uint64_t sectorEnd = 0;
    const auto mark = [&](std::uint64_t byte, SectorPhase phase) {
        if (byte >= sectorEnd) {
            sector = byte / layout_.bytesPerSector;
            sectorEnd = (sector + 1) * layout_.bytesPerSector;
        }
        if (sector >= sectors) return;
        std::uint8_t& p = phases[static_cast<std::size_t>(sector)];
        // A sector that changes a link goes with the links, whatever else it holds.
        if (p == static_cast<std::uint8_t>(SectorPhase::kLinked)) return;
        if (phase == SectorPhase::kLinked || p == static_cast<std::uint8_t>(SectorPhase::kClean) ||
            (phase == SectorPhase::kTaken && p == static_cast<std::uint8_t>(SectorPhase::kFreed)))
            p = static_cast<std::uint8_t>(phase);
    };
    // Most of a table matches the card: runs of equal entries are skipped
    // a block at a time.
    constexpr std::uint32_t kBlock = 64;
    const std::uint32_t end = std::min(layout_.fatEntryCount, changedEnd_);
    for (std::uint32_t n = std::max<std::uint32_t>(2, changedFirst_); n < end; ++n) {
        if (n % kBlock == 0 && n + kBlock <= end &&
            std::equal(entries_.begin() + n, entries_.begin() + n + kBlock, onCard_.begin() + n)) {
            n += kBlock - 1;
            continue;
        }
        const std::uint16_t now = entries_[n];
        const std::uint16_t was = onCard_[n];
        if (now == was) continue;
        const SectorPhase phase = was == 0   ? SectorPhase::kTaken
                                  : now == 0 ? SectorPhase::kFreed
                                             : SectorPhase::kLinked;
        // A FAT12 entry's 12 bits may straddle two sectors.
        const std::uint64_t first = layout_.isFat12 ? std::uint64_t{n} + n / 2 : std::uint64_t{n} * 2;
        mark(first, phase);
        mark(first + 1, phase);
    }
    return phases;
}

Result FatTable::WriteBack(bool force) {
    if (!force && dirty_ == 0) return NUVRA_OK;
    if (!IsLoaded()) return NUVRA_OK;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> phases;
    // The entries written, [from, to) of the table: those that may differ
    // from the card, or all of them when every sector is written.
    std::vector<std::uint16_t> written;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t baseSector = 0;   // the buffer's first sector of a copy
    std::uint32_t firstSector = 0;  // the sectors [firstSector, endSector) of a copy hold all that is written
    std::uint32_t endSector = 0;
    {
        base::MutexLock lock(guard_);
        // After a failed write-back the card may hold any mix of old and
        // new sectors: the next one writes them all.
        const bool all = force || uncertain_;
        const auto size = static_cast<std::uint32_t>(entries_.size());
        from = all ? 0 : std::min(changedFirst_, size);
        to = all ? size : std::min(changedEnd_, size);
        try {
            phases = SectorPhases(all);
            const auto clean = static_cast<std::uint8_t>(SectorPhase::kClean);
            const auto firstWritten =
                std::find_if(phases.begin(), phases.end(), [&](std::uint8_t p) { return p != clean; });
            if (firstWritten != phases.end()) {
                const auto lastWritten =
                    std::find_if(phases.rbegin(), phases.rend(), [&](std::uint8_t p) { return p != clean; });
                firstSector = static_cast<std::uint32_t>(firstWritten - phases.begin());
                endSector = static_cast<std::uint32_t>(phases.rend() - lastWritten);
                baseSector = firstSector > 0 ? firstSector - 1 : 0;
                const std::uint32_t bufferEnd = std::min(endSector + 1, layout_.sectorsPerFat);
                buffer.assign(std::size_t{bufferEnd - baseSector} * layout_.bytesPerSector, 0);
            }
            if (from < to) written.assign(entries_.begin() + from, entries_.begin() + to);
        } catch (const std::bad_alloc&) {
            return NUVRA_E_NO_MEMORY;
        }
        if (!buffer.empty()) Pack(buffer.data(), baseSector, phases);
        changedFirst_ = 0;
        changedEnd_ = 0;
    }
    // Copy by copy, in order, each as runs of the sectors that changed, one
    // request a run; the first failure ends the write-back and the table
    // stays dirty, so a later Flush writes every changed sector again.
    for (std::uint32_t k = 0; k < layout_.fatCount; ++k) {
        const std::uint32_t copyFirst = layout_.firstFatSector + k * layout_.sectorsPerFat;
        for (const SectorPhase phase : {SectorPhase::kTaken, SectorPhase::kLinked, SectorPhase::kFreed}) {
            const auto code = static_cast<std::uint8_t>(phase);
            for (std::uint32_t s = firstSector; s < endSector;) {
                if (phases[s] != code) {
                    ++s;
                    continue;
                }
                std::uint32_t end = s + 1;
                while (end < endSector && phases[end] == code) ++end;
                const Result r =
                    WriteSectors(blockHandle_, buffer.data() + std::size_t{s - baseSector} * layout_.bytesPerSector,
                                 copyFirst + s, end - s);
                if (!Ok(r)) {
                    base::MutexLock lock(guard_);
                    uncertain_ = true;
                    if (from < to) {
                        NoteChanged(from);
                        NoteChanged(to - 1);
                    }
                    return r;
                }
                s = end;
            }
        }
    }
    base::MutexLock lock(guard_);
    std::copy(written.begin(), written.end(), onCard_.begin() + from);
    uncertain_ = false;
    // Changes made while the lock was let go (none under the Device's
    // operation semaphore) still differ from the card.
    dirty_ = changedFirst_ < changedEnd_ ? 1 : 0;
    return NUVRA_OK;
}

// --- direct access -------------------------------------------------------------

std::uint16_t FatTable::Entry(std::uint32_t n) const noexcept {
    return n < layout_.fatEntryCount && n < entries_.size() ? entries_[n] : 0;
}

void FatTable::SetEntryForTesting(std::uint32_t n, std::uint16_t value) noexcept {
    if (n >= layout_.fatEntryCount || n >= entries_.size()) return;
    base::MutexLock lock(guard_);
    Set(n, value);
}

void FatTable::NoteChanged(std::uint32_t n) noexcept {
    if (changedFirst_ >= changedEnd_) {
        changedFirst_ = n;
        changedEnd_ = n + 1;
        return;
    }
    changedFirst_ = std::min(changedFirst_, n);
    changedEnd_ = std::max(changedEnd_, n + 1);
}

}  // namespace nuvra
