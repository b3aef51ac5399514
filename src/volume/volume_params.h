#pragma once
// The geometry of a mounted volume, derived from its boot sector.  Every number
// is checked before it is kept, so that nothing derived from a hostile or
// damaged card can become a wrong size, index, address or loop bound.
#include <cstdint>

#include "fat/fat_table.h"
#include "platform/result.h"

namespace nuvra {

inline constexpr std::uint32_t kSectorSize = 512;
inline constexpr std::uint32_t kWindowBytes = 0x20000;  // the file data window

// Boot-sector fields (offsets in bytes).
namespace boot {
inline constexpr unsigned kBytesPerSector = 11;
inline constexpr unsigned kSectorsPerCluster = 13;
inline constexpr unsigned kReservedSectors = 14;
inline constexpr unsigned kFatCount = 16;
inline constexpr unsigned kRootEntries = 17;
inline constexpr unsigned kTotalSectors16 = 19;
inline constexpr unsigned kMediaDescriptor = 21;
inline constexpr unsigned kSectorsPerFat = 22;
inline constexpr unsigned kSectorsPerTrack = 24;
inline constexpr unsigned kHeads = 26;
inline constexpr unsigned kHiddenSectors = 28;
inline constexpr unsigned kTotalSectors32 = 32;
inline constexpr unsigned kExtendedSignature = 38;  // 0x29: the serial number, label and type follow
inline constexpr unsigned kVolumeSerial = 39;       // 4 bytes
inline constexpr unsigned kVolumeLabel = 43;        // 11 bytes, blank-padded
inline constexpr unsigned kFsType = 54;             // 8 bytes, "FAT12   " or "FAT16   "; a label only
inline constexpr unsigned kSignature = 510;         // 0x55 0xAA
inline constexpr unsigned kHeadSize = 62;
// The byte at kExtendedSignature of a boot sector with those fields.
inline constexpr std::uint8_t kExtendedFieldsFollow = 0x29;
inline constexpr unsigned kVolumeLabelBytes = 11;
// Sector 0 as a master boot record: four 16-byte entries from byte 446.
inline constexpr unsigned kPartitionTable = 446;
inline constexpr unsigned kPartitionEntrySize = 16;
inline constexpr unsigned kEntryBootIndicator = 0;  // 0x80 = active
inline constexpr unsigned kEntryType = 4;
inline constexpr unsigned kEntryStartSector = 8;
inline constexpr unsigned kEntrySectorCount = 12;
}  // namespace boot

class VolumeParams {
public:
    virtual ~VolumeParams() = default;

    // Fills every field but bootSectorLba from a 512-byte boot sector, which
    // must also be given that sector's number (bootSectorLba is set by the
    // caller beforehand).  NUVRA_E_BAD_FORMAT for a missing signature or a
    // geometry that cannot be used; the fields then keep their old values.
    Result ParseBootSector(const std::uint8_t* sector);

    // The absolute first sector of a data cluster (2 .. fatEntryCount - 1).
    [[nodiscard]] std::uint32_t ClusterToSector(std::uint32_t cluster) const noexcept;

    // Where the FAT copies lie, for FatTable::Load.
    [[nodiscard]] FatLayout Layout() const noexcept;

    std::uint32_t bytesPerCluster = 0;
    std::uint32_t isFat12 = 0;
    std::uint32_t rootDirFirstSector = 0;
    std::uint32_t bootSectorLba = 0;
    std::uint32_t firstDataSector = 0;
    std::uint32_t fatEntryCount = 0;
    std::uint32_t rootDirSectors = 0;
    std::uint32_t totalSectors = 0;
    std::uint8_t sectorsPerCluster = 0;
    std::uint16_t rootEntryCount = 0;
    std::uint16_t sectorsPerFat = 0;
    std::uint16_t reservedSectorCount = 0;  // the boot sector and the sectors up to FAT copy 1
    std::uint8_t fatCount = 0;
    std::uint16_t bytesPerSector = 0;
};

// One row of the built-in table of card sizes; the row index is the size
// class that the format templates are chosen by.
struct MediaGeometry {
    std::uint32_t cylinders;
    std::uint32_t heads;
    std::uint32_t sectorsPerTrack;
    std::uint32_t totalSectors;
    std::uint32_t nominalSectors;
    std::uint32_t bytesPerSector;
};

inline constexpr unsigned kGeometryRows = 8;
// Eight rows and a closing row of zeros.
extern const MediaGeometry mediaGeometryTable[kGeometryRows + 1];

// Looks a sector count up in mediaGeometryTable: NUVRA_OK with the matching
// row, or NUVRA_E_BAD_FORMAT with the row where the search stopped (the first
// whose nominal count exceeds the sector count, or 8).
Result MatchSectorCount(std::uint32_t sectorCount, std::uint32_t& row) noexcept;

}  // namespace nuvra
