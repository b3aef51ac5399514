#include "format/format_template.h"

#include <cstring>

#include "platform/le.h"

namespace nuvra {

namespace {

// What differs between rows: where the partition starts, the cluster size,
// the root directory's size, the FAT's size and its type.
struct TemplateRow {
    std::uint32_t startSector;
    std::uint8_t sectorsPerCluster;
    std::uint16_t rootEntries;
    std::uint16_t sectorsPerFat;
    bool fat16;
};

constexpr TemplateRow kSetA[kGeometryRows] = {
    {13, 8, 256, 1, false},  {11, 8, 256, 2, false},  {27, 16, 256, 2, false},  {25, 16, 256, 3, false},
    {41, 32, 256, 3, false}, {35, 32, 256, 6, false}, {55, 32, 256, 12, false}, {47, 32, 256, 32, true},
};
constexpr TemplateRow kSetB[kGeometryRows] = {
    {13, 8, 256, 1, false},  {11, 8, 256, 2, false}, {25, 8, 256, 3, false},  {19, 8, 256, 6, false},
    {55, 8, 256, 12, false}, {49, 4, 256, 63, true}, {37, 4, 512, 125, true}, {43, 4, 512, 250, true},
};

constexpr std::uint8_t kJump[3] = {0xE9, 0x00, 0x00};
constexpr char kOemName[8] = {'N', 'U', 'V', 'R', 'A', '1', '.', '0'};
constexpr std::uint8_t kMediaDescriptor = 0xF8;
constexpr std::uint8_t kActive = 0x80;
// The extended signature says that the serial number, the label and the type
// string are there; the label of a card without one is "NO NAME", as every
// FAT system writes it (readers take an all-zero label for a broken one).
constexpr std::uint8_t kExtendedSignature = 0x29;
constexpr char kNoLabel[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
// Row 7 is the only size class whose partition type is 0x06; every other is
// 0x01, also where the head says FAT16 (the mount goes by the head's type).
constexpr unsigned kBigPartitionRow = 7;

// A cylinder/head/sector triple of a sector, packed as the partition table
// keeps it: head; sector in bits 0-5 with cylinder bits 8-9 above; cylinder bits 0-7.
void StoreChs(std::uint8_t* p, std::uint32_t sector, const MediaGeometry& g) {
    const std::uint32_t perCylinder = g.heads * g.sectorsPerTrack;
    const std::uint32_t cylinder = sector / perCylinder;
    const std::uint32_t head = (sector / g.sectorsPerTrack) % g.heads;
    const std::uint32_t sectorInTrack = sector % g.sectorsPerTrack + 1;
    p[0] = static_cast<std::uint8_t>(head);
    p[1] = static_cast<std::uint8_t>(sectorInTrack | ((cylinder >> 8) & 0x3) << 6);
    p[2] = static_cast<std::uint8_t>(cylinder);
}

FormatTemplate Build(const TemplateRow& row, unsigned index) {
    const MediaGeometry& g = mediaGeometryTable[index];
    const std::uint32_t count = g.totalSectors - row.startSector;  // the partition ends at the card's last sector
    FormatTemplate t;

    std::uint8_t* e = t.partitionEntry.data();
    e[0] = kActive;
    StoreChs(e + 1, row.startSector, g);
    e[4] = index == kBigPartitionRow ? 0x06 : 0x01;
    StoreChs(e + 5, g.totalSectors - 1, g);
    StoreLe32(e + boot::kEntryStartSector, row.startSector);
    StoreLe32(e + boot::kEntrySectorCount, count);

    std::uint8_t* h = t.head.data();
    std::memcpy(h, kJump, sizeof kJump);
    std::memcpy(h + 3, kOemName, sizeof kOemName);
    StoreLe16(h + boot::kBytesPerSector, static_cast<std::uint16_t>(kSectorSize));
    h[boot::kSectorsPerCluster] = row.sectorsPerCluster;
    StoreLe16(h + boot::kReservedSectors, 1);
    h[boot::kFatCount] = 2;
    StoreLe16(h + boot::kRootEntries, row.rootEntries);
    StoreLe16(h + boot::kTotalSectors16, count <= 0xFFFF ? static_cast<std::uint16_t>(count) : 0);
    h[boot::kMediaDescriptor] = kMediaDescriptor;
    StoreLe16(h + boot::kSectorsPerFat, row.sectorsPerFat);
    StoreLe16(h + boot::kSectorsPerTrack, static_cast<std::uint16_t>(g.sectorsPerTrack));
    StoreLe16(h + boot::kHeads, static_cast<std::uint16_t>(g.heads));
    StoreLe32(h + boot::kHiddenSectors, row.startSector);
    StoreLe32(h + boot::kTotalSectors32, count <= 0xFFFF ? 0 : count);
    // Drive number and serial number stay 0.
    h[boot::kExtendedSignature] = kExtendedSignature;
    std::memcpy(h + boot::kVolumeLabel, kNoLabel, sizeof kNoLabel);
    std::memcpy(h + boot::kFsType, row.fat16 ? "FAT16   " : "FAT12   ", 8);
    return t;
}

struct Templates {
    FormatTemplate sets[kTemplateSets][kGeometryRows];
    Templates() {
        for (unsigned i = 0; i < kGeometryRows; ++i) {
            sets[0][i] = Build(kSetA[i], i);
            sets[1][i] = Build(kSetB[i], i);
        }
    }
};

}  // namespace

const FormatTemplate& TemplateFor(std::uint32_t templateSet, unsigned row) noexcept {
    static const Templates templates;
    return templates.sets[templateSet == 0 ? 0 : 1][row < kGeometryRows ? row : kGeometryRows - 1];
}

}  // namespace nuvra
