#include "volume/volume_params.h"

#include "platform/le.h"

namespace nuvra {

const MediaGeometry mediaGeometryTable[kGeometryRows + 1] = {
    {125, 4, 4, 2000, 2048, 512},        // 1 MB
    {125, 4, 8, 4000, 4096, 512},        // 2 MB
    {250, 4, 8, 8000, 8192, 512},        // 4 MB
    {250, 4, 16, 16000, 16384, 512},     // 8 MB
    {500, 4, 16, 32000, 32768, 512},     // 16 MB
    {500, 8, 16, 64000, 65536, 512},     // 32 MB
    {500, 8, 32, 128000, 131072, 512},   // 64 MB
    {500, 16, 32, 256000, 262144, 512},  // 128 MB
    {0, 0, 0, 0, 0, 0},
};

Result MatchSectorCount(std::uint32_t sectorCount, std::uint32_t& row) noexcept {
    for (row = 0; mediaGeometryTable[row].totalSectors != 0; ++row) {
        if (mediaGeometryTable[row].totalSectors == sectorCount) return NUVRA_OK;
        if (mediaGeometryTable[row].nominalSectors > sectorCount) return NUVRA_E_BAD_FORMAT;
    }
    return NUVRA_E_BAD_FORMAT;
}

namespace {

// The FAT type follows the count of data clusters, as every FAT reader
// decides it: below 4085 FAT12, below 65525 FAT16, and beyond that a FAT32
// volume, which this library does not read.  The type string is only a label.
constexpr std::uint64_t kFat12MaxClusters = 4084;
constexpr std::uint64_t kFat16MaxClusters = 65524;

bool HasSignature(const std::uint8_t* sector) noexcept {
    return sector[boot::kSignature] == 0x55 && sector[boot::kSignature + 1] == 0xAA;
}

// The boot-sector fields the geometry is derived from, in host order.
struct BootFields {
    std::uint16_t bytesPerSector;
    std::uint8_t sectorsPerCluster;
    std::uint16_t reservedSectors;
    std::uint8_t fatCount;
    std::uint16_t rootEntryCount;
    std::uint32_t totalSectors;
    std::uint16_t sectorsPerFat;
};

BootFields Decode(const std::uint8_t* sector) noexcept {
    BootFields f{};
    f.bytesPerSector = LoadLe16(sector + boot::kBytesPerSector);
    f.sectorsPerCluster = sector[boot::kSectorsPerCluster];
    f.reservedSectors = LoadLe16(sector + boot::kReservedSectors);
    f.fatCount = sector[boot::kFatCount];
    f.rootEntryCount = LoadLe16(sector + boot::kRootEntries);
    const std::uint16_t total16 = LoadLe16(sector + boot::kTotalSectors16);
    f.totalSectors = total16 != 0 ? total16 : LoadLe32(sector + boot::kTotalSectors32);
    f.sectorsPerFat = LoadLe16(sector + boot::kSectorsPerFat);
    return f;
}

// Where the volume's regions lie, in 64 bits so that nothing wraps.
struct Regions {
    std::uint64_t volumeEnd;  // one past the volume's last sector
    std::uint64_t fatFirst;
    std::uint64_t rootFirst;
    std::uint64_t rootSectors;
    std::uint64_t dataFirst;
    std::uint64_t entryCount;  // data clusters + 2
    bool isFat12;
};

Regions Derive(const BootFields& f, std::uint32_t bootSectorLba) noexcept {
    Regions r{};
    r.volumeEnd = static_cast<std::uint64_t>(bootSectorLba) + f.totalSectors;
    // The reserved sectors, the boot sector the first of them, come before
    // the FAT: one on cards of the card standard, 4 or 32 where mkfs.fat or a
    // PC aligned the data area.
    r.fatFirst = static_cast<std::uint64_t>(bootSectorLba) + f.reservedSectors;
    r.rootFirst = r.fatFirst + static_cast<std::uint64_t>(f.fatCount) * f.sectorsPerFat;
    r.rootSectors = f.bytesPerSector == 0
                        ? 0
                        : (static_cast<std::uint64_t>(f.rootEntryCount) * 32 + f.bytesPerSector - 1) / f.bytesPerSector;
    r.dataFirst = r.rootFirst + r.rootSectors;
    r.entryCount = f.sectorsPerCluster == 0 || r.dataFirst >= r.volumeEnd
                       ? 0
                       : (r.volumeEnd - r.dataFirst) / f.sectorsPerCluster + 2;
    r.isFat12 = r.entryCount < kFat12MaxClusters + 1 + 2;
    return r;
}

// Every refusal of a geometry the library cannot use safely: each one would
// otherwise divide by zero, wrap a sector number, or let the FAT or a cluster
// reach past its buffer or past the volume.
bool GeometryUsable(const BootFields& f, const Regions& r) noexcept {
    if (f.bytesPerSector != kSectorSize) return false;
    if (f.sectorsPerCluster == 0 || f.fatCount == 0) return false;
    // With no reserved sector the FAT would lie over the boot sector.
    if (f.reservedSectors == 0) return false;
    if (static_cast<std::uint32_t>(f.sectorsPerCluster) * f.bytesPerSector > kWindowBytes) return false;
    if (r.volumeEnd > 0x100000000ULL) return false;  // sector numbers are 32-bit
    // The FAT copies and the root directory lie inside the volume, and at
    // least one data cluster follows them.
    if (r.dataFirst >= r.volumeEnd || r.entryCount < 3) return false;
    if (r.entryCount > kFat16MaxClusters + 2) return false;  // a FAT32 volume
    const std::uint64_t fatBytes = static_cast<std::uint64_t>(f.sectorsPerFat) * f.bytesPerSector;
    const std::uint64_t needed = r.isFat12 ? (r.entryCount * 3 + 1) / 2 : r.entryCount * 2;
    return needed <= fatBytes;
}

}  // namespace

Result VolumeParams::ParseBootSector(const std::uint8_t* sector) {
    if (!HasSignature(sector)) return NUVRA_E_BAD_FORMAT;
    // Checked whole before any field is kept, so a refused sector leaves the
    // fields as they were.
    const BootFields f = Decode(sector);
    const Regions r = Derive(f, bootSectorLba);
    if (!GeometryUsable(f, r)) return NUVRA_E_BAD_FORMAT;

    // GeometryUsable bounds every region below 2^32.
    bytesPerSector = f.bytesPerSector;
    sectorsPerCluster = f.sectorsPerCluster;
    reservedSectorCount = f.reservedSectors;
    fatCount = f.fatCount;
    rootEntryCount = f.rootEntryCount;
    totalSectors = f.totalSectors;
    sectorsPerFat = f.sectorsPerFat;
    isFat12 = r.isFat12 ? 1u : 0u;
    bytesPerCluster = static_cast<std::uint32_t>(f.sectorsPerCluster) * f.bytesPerSector;
    rootDirFirstSector = static_cast<std::uint32_t>(r.rootFirst);
    rootDirSectors = static_cast<std::uint32_t>(r.rootSectors);
    firstDataSector = static_cast<std::uint32_t>(r.dataFirst);
    fatEntryCount = static_cast<std::uint32_t>(r.entryCount);
    return NUVRA_OK;
}

std::uint32_t VolumeParams::ClusterToSector(std::uint32_t cluster) const noexcept {
    return firstDataSector + (cluster - 2) * sectorsPerCluster;
}

FatLayout VolumeParams::Layout() const noexcept {
    FatLayout layout;
    layout.firstFatSector = bootSectorLba + reservedSectorCount;
    layout.sectorsPerFat = sectorsPerFat;
    layout.bytesPerSector = bytesPerSector;
    layout.fatCount = fatCount;
    layout.fatEntryCount = fatEntryCount;
    layout.isFat12 = isFat12 != 0;
    return layout;
}

}  // namespace nuvra
