#include "volume/volume.h"

#include <algorithm>
#include <cstring>

#include "platform/le.h"
#include "volume/medium.h"

namespace nuvra {

namespace {

constexpr std::uint8_t kActive = 0x80;

bool HasSignature(const std::uint8_t* sector) noexcept {
    return sector[boot::kSignature] == 0x55 && sector[boot::kSignature + 1] == 0xAA;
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

Result Volume::ReadMasterBootRecord() {
    std::uint8_t sector[kSectorSize] = {};
    std::uint16_t done = 0;
    const Result r = ReadSectors(blockHandle, sector, 0, 1, &done);
    if (!Ok(r)) return r;
    if (done != 1) return NUVRA_E_BAD_FORMAT;
    // Kept even when the checks below refuse the sector.
    std::copy_n(sector + boot::kPartitionTable, firstPartitionEntry.size(), firstPartitionEntry.begin());
    if (!HasSignature(sector)) return NUVRA_E_BAD_FORMAT;
    if (sector[boot::kPartitionTable + boot::kEntryBootIndicator] == kActive) return NUVRA_OK;
    // An unpartitioned card: sector 0 is the boot sector itself.
    if (std::memcmp(sector + boot::kFsType, "FAT1", 4) == 0) return NUVRA_I_NO_PARTITION_TABLE;
    return NUVRA_E_BAD_FORMAT;
}

Result Volume::ReadBootSector(bool partitioned) {
    std::uint32_t lba = 0;
    if (partitioned) {
        if (firstPartitionEntry[boot::kEntryBootIndicator] != kActive) return NUVRA_E_BAD_FORMAT;
        // A partitioned card mounts only when its size is one of the table's.
        std::uint32_t row = 0;
        std::uint32_t capacityBytes = 0;
        const Result r = MatchCapacity(row, capacityBytes);
        if (!Ok(r)) return r;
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

Result Volume::MountFromMedium() {
    const Result mbr = ReadMasterBootRecord();
    if (mbr != NUVRA_OK && mbr != NUVRA_I_NO_PARTITION_TABLE) return mbr;
    const Result bs = ReadBootSector(mbr == NUVRA_OK);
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
