// The fitted layout of a card of no table size, and the format that writes it.
#include "format/fitted_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "format/format.h"
#include "medium/medium.h"
#include "platform/le.h"
#include "volume/device.h"
#include "volume/volume_params.h"

namespace nuvra {

namespace {

inline constexpr std::uint32_t kRootEntries = 512;
inline constexpr std::uint32_t kFatCopies = 2;
inline constexpr std::uint32_t kFat12Clusters = 4084;   // the most a FAT12 volume may have
inline constexpr std::uint32_t kFat16Clusters = 65524;  // and a FAT16 one; FAT16 starts at 4085
inline constexpr std::uint32_t kFirstClusterSectors = 4;
inline constexpr std::uint32_t kLargestClusterSectors = 64;
inline constexpr std::uint8_t kMediaFixed = 0xF8;

// The entries a FAT of sectorsPerFat sectors holds.
std::uint32_t FatEntries(std::uint32_t sectorsPerFat, bool fat16) {
    const std::uint32_t bytes = sectorsPerFat * kSectorSize;
    return fat16 ? bytes / 2 : bytes * 2 / 3;
}

// The layout of total sectors with clusters of spc sectors: the smallest FAT
// that holds every cluster, and the reserved sectors that bring the data
// area onto a cluster boundary.  Nothing when not one cluster fits.
std::optional<FittedLayout> Fit(std::uint32_t total, std::uint32_t spc, bool fat16) {
    FittedLayout l;
    l.totalSectors = total;
    l.sectorsPerCluster = spc;
    l.rootEntries = kRootEntries;
    l.fat16 = fat16;
    // Each pass grows the FAT until it holds the clusters it leaves room for;
    // the count only falls as the FAT grows, so the walk ends.
    // A FAT needs no more sectors than 4096 FAT12 or 65536 FAT16 entries take.
    const std::uint32_t largestFat = fat16 ? 512 : 12;
    for (l.sectorsPerFat = 1; l.sectorsPerFat <= largestFat; ++l.sectorsPerFat) {
        const std::uint32_t fixed = 1 + kFatCopies * l.sectorsPerFat + l.RootSectors();
        l.reservedSectors = 1 + (spc - fixed % spc) % spc;
        if (l.DataStart() >= total) return std::nullopt;
        l.clusters = (total - l.DataStart()) / spc;
        if (l.clusters == 0) return std::nullopt;
        if (FatEntries(l.sectorsPerFat, fat16) >= l.clusters + 2) return l;
    }
    return std::nullopt;
}

void StoreLe16At(std::uint8_t* sector, unsigned at, std::uint32_t value) {
    StoreLe16(sector + at, static_cast<std::uint16_t>(value));
}

}  // namespace

std::optional<FittedLayout> FitLayout(std::uint32_t sectors) {
    if (sectors < kFittedMinSectors || sectors > kFittedMaxSectors) return std::nullopt;
    if (const auto fat12 = Fit(sectors, kFirstClusterSectors, false); fat12 && fat12->clusters <= kFat12Clusters)
        return fat12;
    // Past FAT12: the smallest cluster that keeps FAT16's count; 1 KB
    // clusters for the few cards just past FAT12's limit, whose count at
    // 2 KB would fall below FAT16's least.
    for (std::uint32_t spc = kFirstClusterSectors; spc <= kLargestClusterSectors; spc *= 2) {
        std::optional<FittedLayout> fat16 = Fit(sectors, spc, true);
        if (!fat16) continue;  // more clusters than any FAT16 holds: a larger cluster
        if (fat16->clusters <= kFat12Clusters) {
            fat16 = Fit(sectors, spc / 2, true);
            return fat16 && fat16->clusters > kFat12Clusters ? fat16 : std::nullopt;
        }
        if (fat16->clusters <= kFat16Clusters) return fat16;
        // A card a little past what FAT16's largest clusters hold (2 GB
        // less its FAT and root) leaves its last sectors out of the volume.
        if (spc == kLargestClusterSectors) return Fit(fat16->DataStart() + kFat16Clusters * spc, spc, true);
    }
    return std::nullopt;
}

void BuildFittedBootSector(const FittedLayout& l, std::uint32_t serial, std::uint8_t* sector) {
    std::memset(sector, 0, kSectorSize);
    sector[0] = 0xEB;  // a short jump past the parameter block, as every FAT boot sector starts
    sector[1] = 0x3C;
    sector[2] = 0x90;
    std::memcpy(sector + 3, "NUVRA1.0", 8);
    StoreLe16At(sector, boot::kBytesPerSector, kSectorSize);
    sector[boot::kSectorsPerCluster] = static_cast<std::uint8_t>(l.sectorsPerCluster);
    StoreLe16At(sector, boot::kReservedSectors, l.reservedSectors);
    sector[boot::kFatCount] = kFatCopies;
    StoreLe16At(sector, boot::kRootEntries, l.rootEntries);
    if (l.totalSectors <= 0xFFFF) {
        StoreLe16At(sector, boot::kTotalSectors16, l.totalSectors);
    } else {
        StoreLe32(sector + boot::kTotalSectors32, l.totalSectors);
    }
    sector[boot::kMediaDescriptor] = kMediaFixed;
    StoreLe16At(sector, boot::kSectorsPerFat, l.sectorsPerFat);
    // A geometry for the programs that still read one: 32 sectors a track,
    // heads doubled until the cylinders stay within 1024.
    std::uint32_t heads = 2;
    while (heads < 128 && l.totalSectors > 1024u * 32u * heads) heads *= 2;
    StoreLe16At(sector, boot::kSectorsPerTrack, 32);
    StoreLe16At(sector, boot::kHeads, heads);
    StoreLe32(sector + boot::kHiddenSectors, 0);
    sector[boot::kExtendedSignature - 2] = 0x80;  // drive number: a fixed disk
    sector[boot::kExtendedSignature] = 0x29;
    StoreLe32(sector + boot::kExtendedSignature + 1, serial);
    std::memcpy(sector + boot::kVolumeLabel, "NO NAME    ", 11);
    std::memcpy(sector + boot::kFsType, l.fat16 ? "FAT16   " : "FAT12   ", 8);
    sector[boot::kSignature] = 0x55;
    sector[boot::kSignature + 1] = 0xAA;
}

Result FormatAnySize(Device& device, std::uint32_t templateSet) {
    Result r = device.WaitMediaReady();
    if (!Ok(r)) return r;
    std::uint32_t row = 0;
    std::uint32_t capacity = 0;
    const Result match = device.MatchCapacity(row, capacity);
    if (Ok(match)) return LogicalFormat(device, templateSet);
    // A capacity of 0 is one the block library could not give in bytes
    // (past 4 GB, or a block size it wraps): no layout is fitted to it.
    if (capacity == 0) return match == NUVRA_E_BAD_FORMAT || Ok(match) ? Result(NUVRA_E_BAD_FORMAT) : match;
    const std::optional<FittedLayout> l = FitLayout(capacity / kSectorSize);
    if (!l) return NUVRA_E_BAD_FORMAT;

    std::array<std::uint8_t, kSectorSize> bootSector{};
    // The serial number only tells one format from the next, as mkfs.fat's does.
    BuildFittedBootSector(*l, static_cast<std::uint32_t>(std::time(nullptr)), bootSector.data());
    std::vector<std::uint8_t> fat;
    std::vector<std::uint8_t> zeros;
    try {
        fat.assign(static_cast<std::size_t>(l->sectorsPerFat) * kSectorSize, 0);
        zeros.assign(static_cast<std::size_t>(std::max(l->RootSectors(), l->reservedSectors)) * kSectorSize, 0);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    // Entries 0 and 1 carry the media byte and the end mark.
    fat[0] = kMediaFixed;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    if (l->fat16) fat[3] = 0xFF;

    // As the template format: sector 0 loses its signature first, so that a
    // card cut off on the way is taken for unformatted until the boot
    // sector, last of all, makes it the new volume.  The reserved sectors
    // after it are cleared too: what an old layout left there is no FAT.
    const std::uint32_t blockHandle = device.BlockHandle();
    r = WriteSectors(blockHandle, zeros.data(), 0, l->reservedSectors);
    for (std::uint32_t copy = 0; copy < kFatCopies && Ok(r); ++copy)
        r = WriteSectors(blockHandle, fat.data(), l->reservedSectors + copy * l->sectorsPerFat, l->sectorsPerFat);
    if (Ok(r))
        r = WriteSectors(blockHandle, zeros.data(), l->reservedSectors + kFatCopies * l->sectorsPerFat,
                         l->RootSectors());
    if (Ok(r)) r = WriteSectors(blockHandle, bootSector.data(), 0, 1);
    return r;
}

}  // namespace nuvra
