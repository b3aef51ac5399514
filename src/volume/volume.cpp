#include "volume/volume.h"

#include <algorithm>
#include <cstring>

#include "medium/medium.h"
#include "platform/le.h"

namespace nuvra {

namespace {

constexpr std::uint8_t kActive = 0x80;

bool HasSignature(const std::uint8_t* sector) noexcept {
    return sector[boot::kSignature] == 0x55 && sector[boot::kSignature + 1] == 0xAA;
}

// Partition types of FAT12 and FAT16 volumes: FAT12, FAT16 below 32 MB,
// FAT16, and FAT16 addressed by LBA.
bool IsFatPartitionType(std::uint8_t type) noexcept {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

// A jump instruction and a parameter block no partition table looks like:
// sector 0 is a boot sector, whatever its code holds at byte 446 (mformat
// leaves 0x80 there).
bool HasBootSectorHead(const std::uint8_t* sector) noexcept {
    const bool jump = sector[0] == 0xE9 || (sector[0] == 0xEB && sector[2] == 0x90);
    const std::uint8_t perCluster = sector[boot::kSectorsPerCluster];
    const bool powerOfTwo = perCluster != 0 && (perCluster & (perCluster - 1)) == 0;
    const bool hasTotal =
        LoadLe16(sector + boot::kTotalSectors16) != 0 || LoadLe32(sector + boot::kTotalSectors32) != 0;
    return jump && LoadLe16(sector + boot::kBytesPerSector) == kSectorSize && powerOfTwo &&
           LoadLe16(sector + boot::kReservedSectors) != 0 && sector[boot::kFatCount] != 0 && hasTotal;
}

// Whether a sector 0 without an active first entry is itself a boot sector:
// the type string says so on every card we and mkfs.fat format, and a card
// whose string is blank still carries the head above.
bool IsBootSector(const std::uint8_t* sector) noexcept {
    return std::memcmp(sector + boot::kFsType, "FAT1", 4) == 0 || HasBootSectorHead(sector);
}

// The first partition entry names the card's volume: marked active, as the
// card standard lays it, or, on any card, of a FAT12/FAT16 type, as fdisk and
// PCs leave SD and CF cards.
bool UsesFirstEntry(const std::uint8_t* entry, bool anyCard) noexcept {
    if (entry[boot::kEntryBootIndicator] == kActive) return true;
    return anyCard && IsFatPartitionType(entry[boot::kEntryType]);
}

}  // namespace

Result Volume::MatchCapacity(std::uint32_t& row, std::uint32_t& capacityBytes) const {
    capacityBytes = 0;
    std::uint32_t lastSector = 0;
    std::uint32_t blockSize = 0;
    const Result r = ReadCapacity(blockHandle, lastSector, blockSize);
    if (!Ok(r)) return r;
    // Only the sector count is matched, whatever the block size; the capacity
    // is set even when no row matches, since callers report it as it is.
    // A medium of 4 GiB or more reports the 32-bit ceiling, never its
    // capacity wrapped around (which could even come out as 0, "no answer").
    const std::uint64_t sectors = std::uint64_t{lastSector} + 1;
    capacityBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors * blockSize, 0xFFFFFFFFu));
    return MatchSectorCount(static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFu)), row);
}

Result Volume::ReadMasterBootRecord(CardRule rule) {
    const bool anyCard = rule == CardRule::kAnyCard;
    std::uint8_t sector[kSectorSize] = {};
    std::uint16_t done = 0;
    const Result r = ReadSectors(blockHandle, sector, 0, 1, &done);
    if (!Ok(r)) return r;
    if (done != 1) return NUVRA_E_BAD_FORMAT;
    // Kept even when the checks below refuse the sector.
    std::copy_n(sector + boot::kPartitionTable, firstPartitionEntry.size(), firstPartitionEntry.begin());
    if (!HasSignature(sector)) return NUVRA_E_BAD_FORMAT;
    // An unpartitioned card: sector 0 is the boot sector itself.  Looked at
    // before the partition entry, since a boot sector's code may hold any
    // byte where a partition table would keep its boot indicator or type.
    if (HasBootSectorHead(sector)) return NUVRA_I_NO_PARTITION_TABLE;
    const std::uint8_t* entry = sector + boot::kPartitionTable;
    if (entry[boot::kEntryBootIndicator] == kActive) return NUVRA_OK;
    if (IsBootSector(sector)) return NUVRA_I_NO_PARTITION_TABLE;
    if (UsesFirstEntry(entry, anyCard)) return NUVRA_OK;
    return NUVRA_E_BAD_FORMAT;
}

Result Volume::ReadBootSector(bool partitioned, CardRule rule) {
    const bool anyCard = rule == CardRule::kAnyCard;
    std::uint32_t lba = 0;
    if (partitioned) {
        if (!UsesFirstEntry(firstPartitionEntry.data(), anyCard)) return NUVRA_E_BAD_FORMAT;
        // A partitioned card of the card standard mounts only when its size is
        // one of the table's; any card mounts whatever its size.
        if (!anyCard) {
            std::uint32_t row = 0;
            std::uint32_t capacityBytes = 0;
            const Result r = MatchCapacity(row, capacityBytes);
            if (!Ok(r)) return r;
        }
        lba = LoadLe32(firstPartitionEntry.data() + boot::kEntryStartSector);
    }
    params.bootSectorLba = lba;

    std::uint8_t sector[kSectorSize] = {};
    std::uint16_t done = 0;
    const Result r = ReadSectors(blockHandle, sector, lba, 1, &done);
    if (!Ok(r)) return r;
    if (done != 1) return NUVRA_E_BAD_FORMAT;
    // Kept even when the signature then proves wrong.
    std::copy_n(sector, bootSectorHead.size(), bootSectorHead.begin());
    return params.ParseBootSector(sector);
}

Result Volume::WriteBootLabel(const std::uint8_t* label) {
    if (!HasExtendedBootFields()) return NUVRA_OK;
    pendingBootLabel.emplace();
    std::copy_n(label, boot::kVolumeLabelBytes, pendingBootLabel->begin());
    std::uint8_t sector[kSectorSize] = {};
    std::uint16_t done = 0;
    if (const Result r = ReadSectors(blockHandle, sector, params.bootSectorLba, 1, &done); !Ok(r)) return r;
    if (done != 1) return NUVRA_E_BAD_FORMAT;
    // The card's boot sector must still be the one mounted, but for its label.
    std::copy_n(bootSectorHead.begin() + boot::kVolumeLabel, boot::kVolumeLabelBytes, sector + boot::kVolumeLabel);
    if (!std::equal(bootSectorHead.begin(), bootSectorHead.end(), sector)) {
        pendingBootLabel.reset();
        return NUVRA_E_BAD_FORMAT;
    }
    std::copy_n(label, boot::kVolumeLabelBytes, sector + boot::kVolumeLabel);
    if (const Result r = WriteSectors(blockHandle, sector, params.bootSectorLba, 1); !Ok(r)) return r;
    std::copy_n(label, boot::kVolumeLabelBytes, bootSectorHead.begin() + boot::kVolumeLabel);
    pendingBootLabel.reset();
    return NUVRA_OK;
}

void Volume::WritePendingBootLabel() noexcept {
    if (!pendingBootLabel) return;
    const std::array<std::uint8_t, boot::kVolumeLabelBytes> label = *pendingBootLabel;
    (void)WriteBootLabel(label.data());
}

Result Volume::MountFromMedium(CardRule rule) {
    const Result mbr = ReadMasterBootRecord(rule);
    if (mbr != NUVRA_OK && mbr != NUVRA_I_NO_PARTITION_TABLE) return mbr;
    const Result bs = ReadBootSector(mbr == NUVRA_OK, rule);
    if (!Ok(bs)) return bs;
    try {
        fat.Load(blockHandle, params.Layout());
    } catch (const ResultError& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    return NUVRA_OK;
}

}  // namespace nuvra
