#pragma once
// A FAT12 or FAT16 layout fitted to a card of any size, for the cards no
// template is made for: no partition table, the boot sector at sector 0,
// two FAT copies, 512 root entries, and a data area that starts on a
// cluster boundary.  The cluster size goes by the capacity, as mkfs.fat
// chooses it: 2 KB clusters, FAT12 while they stay under 4085, then FAT16
// with the smallest cluster of 2 KB to 32 KB that keeps the count at or
// under 65524.
#include <cstdint>
#include <optional>

#include "platform/result.h"

namespace nuvra {

class Device;

struct FittedLayout {
    std::uint32_t totalSectors = 0;  // the volume: every sector of the card, but past FAT16's 65524 clusters of 32 KB
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;  // the boot sector and the padding that aligns the data area
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t clusters = 0;  // data clusters
    bool fat16 = false;

    [[nodiscard]] std::uint32_t RootSectors() const { return rootEntries * 32 / 512; }
    [[nodiscard]] std::uint32_t DataStart() const { return reservedSectors + 2 * sectorsPerFat + RootSectors(); }
};

// The smallest card the fitted layout takes, and the largest: 2 GB, what
// FAT16's 65524 clusters of 32 KB hold.
inline constexpr std::uint32_t kFittedMinSectors = 128;
inline constexpr std::uint32_t kFittedMaxSectors = 4194304;

// The layout of a card of sectors 512-byte sectors; nothing outside
// kFittedMinSectors..kFittedMaxSectors.
[[nodiscard]] std::optional<FittedLayout> FitLayout(std::uint32_t sectors);

// Fills the 512 bytes of the boot sector of the layout.
void BuildFittedBootSector(const FittedLayout& layout, std::uint32_t serial, std::uint8_t* sector);

// Formats the opened (not mounted) Device: a card of a table size from the
// templates of set templateSet (LogicalFormat), any other with its fitted
// layout, written as the template format writes (sector 0 cleared first,
// then the reserved sectors, the FAT copies and the root directory, the
// boot sector at sector 0 last).  NUVRA_E_BAD_FORMAT for a card outside the
// fitted layout's sizes; nothing is written then.
Result FormatAnySize(Device& device, std::uint32_t templateSet);

}  // namespace nuvra
