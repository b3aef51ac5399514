#pragma once
// The state of one mounted card: its block handle, its geometry and its FAT.
// Each Device owns one, so two cards mounted at once never share tables.
#include <array>
#include <cstdint>
#include <optional>

#include "fat/fat_table.h"
#include "platform/result.h"
#include "volume/volume_params.h"

namespace nuvra {

// Which cards a mount takes: those of the card standard (a partitioned card
// of a table size whose first entry is active, or a boot sector at sector 0),
// or with NUVRA_OPT_ANY_CARD also partitioned cards of any size whose first
// entry has a FAT12/FAT16 type.
enum class CardRule { kCardStandard, kAnyCard };

class Volume {
public:
    Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;
    virtual ~Volume() = default;

    // Asks the block library for the capacity and looks it up in
    // mediaGeometryTable.  capacityBytes is 0 until the block library answered;
    // then it is the sector count times the block size whatever the match,
    // at most 0xFFFFFFFF.
    // row is left alone when the block library fails.
    Result MatchCapacity(std::uint32_t& row, std::uint32_t& capacityBytes) const;
    // Reads sector 0: NUVRA_I_NO_PARTITION_TABLE when sector 0 is the boot
    // sector (a jump instruction and a plausible parameter block, whatever
    // byte 446 holds; or "FAT1" at offset 54 without an active first entry),
    // NUVRA_OK for a partition table with an active first entry (with
    // kAnyCard, also one whose first entry has a FAT12/FAT16 type),
    // NUVRA_E_BAD_FORMAT otherwise, or the block library's code.
    Result ReadMasterBootRecord(CardRule rule = CardRule::kCardStandard);
    // Reads and parses the boot sector (behind the partition table's first
    // entry when partitioned, else at sector 0) into params.  A partitioned
    // card must be of a table size unless kAnyCard.
    Result ReadBootSector(bool partitioned, CardRule rule = CardRule::kCardStandard);
    // ReadMasterBootRecord, ReadBootSector, then the FAT load; the mount's
    // steps 4 to 6.  Catches the FAT load's raised code.
    Result MountFromMedium(CardRule rule = CardRule::kCardStandard);
    // Writes the 11 bytes of the boot sector's label field (read first, so
    // that no other byte of the sector changes) and keeps them in
    // bootSectorHead.  A boot sector without the extended fields
    // (HasExtendedBootFields) has no such field: nothing is written.  A
    // write that fails keeps the label pending for WritePendingBootLabel.
    Result WriteBootLabel(const std::uint8_t* label);
    // The unmount's: a label a failed write left pending, written once more.
    void WritePendingBootLabel() noexcept;
    // Whether the mounted boot sector holds a serial number, a label and a
    // type (its extended signature).
    [[nodiscard]] bool HasExtendedBootFields() const noexcept {
        return bootSectorHead[boot::kExtendedSignature] == boot::kExtendedFieldsFollow;
    }

    std::uint32_t blockHandle = 0;
    VolumeParams params;
    FatTable fat;
    std::array<std::uint8_t, boot::kPartitionEntrySize> firstPartitionEntry{};
    std::array<std::uint8_t, boot::kHeadSize> bootSectorHead{};
    // The boot sector's label a failed write left for the unmount.
    std::optional<std::array<std::uint8_t, boot::kVolumeLabelBytes>> pendingBootLabel;
};

}  // namespace nuvra
