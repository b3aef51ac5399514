// The logical format from the built-in templates and the physical format
// through the block library.
#include "format/format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "format/format_template.h"
#include "medium/medium.h"
#include "platform/le.h"
#include "volume/device.h"

namespace nuvra {

namespace {

inline constexpr std::uint32_t kNoRow = kGeometryRows;
// Every head of the templates says two FAT copies, and exactly two are written.
inline constexpr std::uint32_t kFatCopies = 2;

struct Layout {
    std::uint32_t bootSector = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootSectors = 0;
    bool fat16 = false;
};

Layout LayoutOf(const std::uint8_t* head, std::uint32_t bootSector) {
    Layout l;
    l.bootSector = bootSector;
    l.sectorsPerFat = LoadLe16(head + boot::kSectorsPerFat);
    l.rootSectors = (LoadLe16(head + boot::kRootEntries) * 32u + kSectorSize - 1) / kSectorSize;
    l.fat16 = head[boot::kFsType + 4] == '6';
    return l;
}

// The entries a FAT copy of the head holds: 1.5 bytes each for FAT12, 2 for
// FAT16, and never more than a link can name (cluster numbers from 0xFF0 or
// 0xFFF0 up are reserved, and the mount refuses a volume that reaches them).
std::uint32_t FatCapacity(const Layout& l) {
    const std::uint32_t bytes = l.sectorsPerFat * kSectorSize;
    return l.fat16 ? std::min<std::uint32_t>(bytes / 2, 0xFFF0) : std::min<std::uint32_t>(bytes * 2 / 3, 0x0FF0);
}

// The total of a card that is no table total: its whole sectors rounded down
// to whole clusters, and lowered further while its clusters would need more
// FAT entries than the head's FAT copies hold.  0 when not even one data
// cluster would fit.
std::uint32_t UnlistedTotal(std::uint32_t capacityBytes, const std::uint8_t* head, const Layout& l) {
    const std::uint32_t perCluster = head[boot::kSectorsPerCluster];
    std::uint32_t total = capacityBytes / kSectorSize / perCluster * perCluster;
    const std::uint32_t dataStart = 1 + kFatCopies * l.sectorsPerFat + l.rootSectors;
    const std::uint64_t maxClusters = FatCapacity(l) - 2;
    const std::uint64_t maxTotal = dataStart + maxClusters * perCluster + (perCluster - 1);
    if (total > maxTotal) total = static_cast<std::uint32_t>(maxTotal / perCluster * perCluster);
    return total >= dataStart + perCluster ? total : 0;
}

// Sector 0 of a partitioned card: the row's entry and the signature.
void BuildMasterBootRecord(const FormatTemplate& t, std::uint8_t* sector) {
    std::memcpy(sector + boot::kPartitionTable, t.partitionEntry.data(), t.partitionEntry.size());
    sector[boot::kSignature] = 0x55;
    sector[boot::kSignature + 1] = 0xAA;
}

// The boot sector of a card that is no table total: set B's head of the size
// class above it, at sector 0 and without a partition table, its total taken
// from the card.  False when the card cannot hold one data cluster.
bool BuildUnlistedBootSector(std::uint32_t row, std::uint32_t capacity, std::uint8_t* sector) {
    const FormatTemplate& t = TemplateFor(1, row);
    std::memcpy(sector, t.head.data(), t.head.size());
    StoreLe32(sector + boot::kHiddenSectors, 0);
    const std::uint32_t total = UnlistedTotal(capacity, sector, LayoutOf(sector, 0));
    if (total == 0) return false;
    if (total <= 0xFFFF) {
        StoreLe16(sector + boot::kTotalSectors16, static_cast<std::uint16_t>(total));
    } else {
        StoreLe16(sector + boot::kTotalSectors16, 0);
        StoreLe32(sector + boot::kTotalSectors32, total);
    }
    return true;
}

}  // namespace

Result LogicalFormat(Device& device, std::uint32_t templateSet) {
    Result r = device.WaitMediaReady();
    if (!Ok(r)) return r;

    std::uint32_t row = kNoRow;
    std::uint32_t capacity = 0;
    const Result match = device.MatchCapacity(row, capacity);
    // A capacity of 0 (a block size of 0, or one that wraps) never formats,
    // even when the sector count matched.
    if (capacity == 0) return Ok(match) ? NUVRA_E_BAD_FORMAT : match;
    const bool listed = Ok(match);
    // Set A has no layout for a card of no table size, and no head fits a
    // card of 262144 sectors or more.
    if (!listed && templateSet == 0) return match;
    if (!listed && row >= kNoRow) return NUVRA_E_BAD_FORMAT;

    std::array<std::uint8_t, kSectorSize> masterBootRecord{};
    std::array<std::uint8_t, kSectorSize> bootSector{};
    std::uint32_t bootSectorNumber = 0;
    if (listed) {
        const FormatTemplate& t = TemplateFor(templateSet, row);
        BuildMasterBootRecord(t, masterBootRecord.data());
        bootSectorNumber = LoadLe32(t.partitionEntry.data() + boot::kEntryStartSector);
        std::memcpy(bootSector.data(), t.head.data(), t.head.size());
    } else if (!BuildUnlistedBootSector(row, capacity, bootSector.data())) {
        return NUVRA_E_BAD_FORMAT;
    }
    bootSector[boot::kSignature] = 0x55;
    bootSector[boot::kSignature + 1] = 0xAA;
    const Layout l = LayoutOf(bootSector.data(), bootSectorNumber);

    // Both buffers are had before the first write, so that a failed
    // allocation leaves the card as it was.
    std::vector<std::uint8_t> fat;
    std::vector<std::uint8_t> root;
    try {
        fat.assign(static_cast<std::size_t>(l.sectorsPerFat) * kSectorSize, 0);
        root.assign(static_cast<std::size_t>(l.rootSectors) * kSectorSize, 0);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    // Entries 0 and 1 carry the media bytes.
    fat[0] = 0xF8;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    if (l.fat16) fat[3] = 0xFF;

    // A card cut off in the middle must never mount the new layout over the
    // old FAT and root, nor the old layout over the new ones: sector 0 loses
    // its signature first, so that until the last write every reader takes
    // the card for unformatted; then the FAT copies and the root directory,
    // then the boot sector, and sector 0 last (the partition table, or the
    // boot sector itself on a card without one).  The first failing write
    // ends the format and what went before it stays on the card.
    const std::uint32_t blockHandle = device.BlockHandle();
    const std::array<std::uint8_t, kSectorSize> cleared{};
    r = WriteSectors(blockHandle, cleared.data(), 0, 1);
    for (std::uint32_t copy = 0; copy < kFatCopies && Ok(r); ++copy)
        r = WriteSectors(blockHandle, fat.data(), l.bootSector + 1 + copy * l.sectorsPerFat, l.sectorsPerFat);
    if (Ok(r))
        r = WriteSectors(blockHandle, root.data(), l.bootSector + 1 + kFatCopies * l.sectorsPerFat, l.rootSectors);
    if (Ok(r) && listed) r = WriteSectors(blockHandle, bootSector.data(), l.bootSector, 1);
    if (Ok(r)) r = WriteSectors(blockHandle, listed ? masterBootRecord.data() : bootSector.data(), 0, 1);
    return r;
}

Result StartMediaFormat(Device& device) {
    const Result r = device.WaitMediaReady();
    if (!Ok(r)) return r;
    return StartPhysicalFormat(device.BlockHandle());
}

Result PollMediaFormat(Device& device) {
    const Result r = TestMediaReady(device.BlockHandle());
    // A card that is only not ready for a moment is still being erased; only
    // one that is gone for good ends the format with that answer.
    if (r == NUVRA_E_NOT_READY && !MediumLost(device.BlockHandle())) return kFormatStillRunning;
    return r;
}

}  // namespace nuvra
