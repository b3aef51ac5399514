/*
 * Reads a card's layout through the block calls of corvane.h and follows FAT12 and FAT16 cluster
 * chains with the numbers found. ReadLayout goes from sector 0, by way of the first partition
 * entry when there is one, to the boot sector. FatChains builds on that result: Load finds the
 * first FAT from volumeStart and reservedSectors, and Read walks the entries in the copy it keeps.
 * The device is opened afresh for each of these reads and closed by a destructor. The card size
 * functions at the end look only at a fixed table.
 */
#include "layout.h"

#include <algorithm>
#include <array>
#include <utility>

#include "corvane.h"
#include "nuvra.h"

namespace nuvractl {
namespace {

constexpr std::size_t kSector = 512;
// The kEntry offsets count from here; the other offsets count from the start of the sector.
constexpr std::size_t kPartitionEntry = 0x1BE;
constexpr std::size_t kEntryBootIndicator = 0;
constexpr std::size_t kEntryType = 4;
constexpr std::size_t kEntryStart = 8;
constexpr std::size_t kBytesPerSector = 11;
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReservedSectors = 14;
constexpr std::size_t kFatCount = 16;
constexpr std::size_t kRootEntries = 17;
constexpr std::size_t kTotalSectors16 = 19;
constexpr std::size_t kSectorsPerFat = 22;
constexpr std::size_t kTotalSectors32 = 32;
constexpr std::size_t kFsType = 54;
constexpr std::uint8_t kActive = 0x80;

using Sector = std::array<std::uint8_t, kSector>;

// Fields are little-endian and put together byte by byte, so the host's byte order and alignment
// do not matter: 00 02 gives 0x0200, 512.
std::uint32_t Le16(const Sector& s, std::size_t at) { return s[at] | (std::uint32_t{s[at + 1]} << 8); }
std::uint32_t Le32(const Sector& s, std::size_t at) { return Le16(s, at) | (Le16(s, at + 2) << 16); }

bool HasSignature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }

// A boot sector starts with a jump and names 512-byte sectors.
bool LooksLikeBootSector(const Sector& s) {
    return (s[0] == 0xEB || s[0] == 0xE9) && Le16(s, kBytesPerSector) == kSector;
}

// Whether sector 0 is the volume's boot sector rather than a partition
// table, as the library decides when it mounts the card: without a jump, an
// active first entry means a partition table, and a "FAT12" or "FAT16" type
// string a boot sector whose jump is blank.
bool IsBootSector(const Sector& s) {
    if (LooksLikeBootSector(s)) return true;
    if (s[kPartitionEntry + kEntryBootIndicator] == kActive) return false;
    // Four characters match both FAT12 and FAT16. With neither jump nor string, sector 0 counts as
    // a partition table.
    return std::equal(s.begin() + kFsType, s.begin() + kFsType + 4, "FAT1");
}

// An open block device, closed by the destructor.
class BlockDevice {
public:
    // A constructor has no result, so the open's code is kept; look at Code() before any read.
    explicit BlockDevice(const std::string& name) { code_ = CVN_OpenDev(name.c_str(), &handle_); }
    ~BlockDevice() {
        if (handle_ != 0) (void)CVN_CloseDev(handle_);
    }
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;
    [[nodiscard]] std::uint32_t Code() const { return code_; }
    [[nodiscard]] std::uint32_t Read(std::uint32_t sector, Sector& out) const {
        std::uint16_t done = 0;
        const std::uint32_t r = CVN_Read(handle_, out.data(), sector, 1, &done);
        // A call that succeeds without delivering its sector becomes an error, so no caller
        // decodes an unfilled buffer.
        return r == CVN_OK && done != 1 ? NUVRA_E_BAD_FORMAT : r;
    }
    [[nodiscard]] std::uint32_t ReadRun(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) const {
        while (count > 0) {
            // One call's count is 16 bits wide, so long runs go in steps: 300 sectors are read as
            // 128, 128 and 44.
            const auto step = static_cast<std::uint16_t>(count < 128 ? count : 128);
            std::uint16_t done = 0;
            const std::uint32_t r = CVN_Read(handle_, out, sector, step, &done);
            if (r != CVN_OK) return r;
            if (done != step) return NUVRA_E_BAD_FORMAT;
            sector += step;
            count -= step;
            out += std::size_t{step} * kSector;
        }
        return CVN_OK;
    }
    [[nodiscard]] std::uint32_t Sectors(std::uint32_t& count) const {
        std::uint32_t last = 0;
        std::uint32_t size = 0;
        const std::uint32_t r = CVN_ReadCapacity(handle_, &last, &size);
        // The call names the last sector, one less than the count: 31999 means 32000. It is set on
        // failure too, so check the code first.
        count = last + 1;
        return r;
    }

private:
    std::uint32_t handle_ = 0;
    std::uint32_t code_ = CVN_OK;
};

// Fills the volume's numbers from its boot sector; false when they cannot be used.
bool DecodeBootSector(const Sector& s, CardLayout& layout) {
    if (Le16(s, kBytesPerSector) != kSector) return false;
    layout.sectorsPerCluster = s[kSectorsPerCluster];
    layout.reservedSectors = Le16(s, kReservedSectors);
    layout.fatCount = s[kFatCount];
    layout.rootEntries = Le16(s, kRootEntries);
    layout.sectorsPerFat = Le16(s, kSectorsPerFat);
    // A 16-bit count of 0 means that the 32-bit field holds the size.
    layout.volumeSectors = Le16(s, kTotalSectors16) != 0 ? Le16(s, kTotalSectors16) : Le32(s, kTotalSectors32);
    const std::uint32_t spc = layout.sectorsPerCluster;
    // The cluster size must be a power of two: 8 & 7 is 0, but 6 & 5 is 4 and is refused. Zero
    // would divide by zero below.
    if (spc == 0 || (spc & (spc - 1)) != 0 || layout.fatCount == 0 || layout.sectorsPerFat == 0) return false;
    // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries fill 32.
    const std::uint64_t rootSectors = (std::uint64_t{layout.rootEntries} * 32 + kSector - 1) / kSector;
    const std::uint64_t meta =
        layout.reservedSectors + std::uint64_t{layout.fatCount} * layout.sectorsPerFat + rootSectors;
    // Keeps the subtraction below from wrapping and leaves at least one data sector.
    if (meta >= layout.volumeSectors) return false;
    layout.clusters = static_cast<std::uint32_t>((layout.volumeSectors - meta) / spc);
    // The cluster count alone decides the FAT type: 4084 is FAT12, 4085 FAT16, 65525 FAT32. With
    // 32000 sectors, 57 of them before the data, and 32 per cluster, 998 clusters make FAT12.
    layout.fatBits = layout.clusters < 4085 ? 12 : layout.clusters < 65525 ? 16 : 32;
    return true;
}

}  // namespace

std::optional<CardLayout> ReadLayout(const std::string& card, std::uint32_t& code) {
    const BlockDevice device(card);
    code = device.Code();
    if (code != CVN_OK) return std::nullopt;
    CardLayout layout;
    Sector sector{};
    if ((code = device.Sectors(layout.cardSectors)) != CVN_OK) return std::nullopt;
    if ((code = device.Read(0, sector)) != CVN_OK) return std::nullopt;
    // Set ahead for the refusals below; the second read overwrites it, so it is set again there.
    code = NUVRA_E_BAD_FORMAT;
    if (!HasSignature(sector)) return std::nullopt;
    if (!IsBootSector(sector)) {
        if (sector[kPartitionEntry + kEntryType] == 0) return std::nullopt;
        layout.partitioned = true;
        layout.volumeStart = Le32(sector, kPartitionEntry + kEntryStart);
        // Start 0 would take the partition table for its own boot sector.
        if (layout.volumeStart == 0 || layout.volumeStart >= layout.cardSectors) return std::nullopt;
        if ((code = device.Read(layout.volumeStart, sector)) != CVN_OK) return std::nullopt;
        code = NUVRA_E_BAD_FORMAT;
    }
    if (!DecodeBootSector(sector, layout)) return std::nullopt;
    code = NUVRA_OK;
    return layout;
}

std::uint32_t FatChains::Load() {
    if (layout_.fatBits != 12 && layout_.fatBits != 16) return NUVRA_E_BAD_FORMAT;
    const std::uint64_t fatStart = std::uint64_t{layout_.volumeStart} + layout_.reservedSectors;
    // The 64-bit sum cannot wrap, and once it passes, the cast of fatStart below loses nothing.
    if (fatStart + layout_.sectorsPerFat > layout_.cardSectors) return NUVRA_E_BAD_FORMAT;
    const BlockDevice device(card_);
    if (device.Code() != CVN_OK) return device.Code();
    std::vector<std::uint8_t> fat(std::size_t{layout_.sectorsPerFat} * kSector);
    if (const std::uint32_t r = device.ReadRun(static_cast<std::uint32_t>(fatStart), layout_.sectorsPerFat, fat.data());
        r != CVN_OK)
        return r;
    // Kept only after a full read; a failure leaves fat_ empty, and the next Read tries again.
    fat_ = std::move(fat);
    return NUVRA_OK;
}

std::uint32_t FatChains::Read(std::uint32_t first, std::vector<std::uint32_t>& clusters) {
    clusters.clear();
    if (first == 0) return NUVRA_OK;
    if (fat_.empty()) {
        if (const std::uint32_t r = Load(); r != NUVRA_OK) return r;
    }
    // Data clusters are 2 to clusters + 1; the walk takes each at most once.
    const std::uint64_t entries = std::uint64_t{layout_.clusters} + 2;
    // Values from here up end a chain. The bad-cluster marks just below, 0xFF7 and 0xFFF7, fail
    // the range check in the loop.
    const std::uint32_t end = layout_.fatBits == 12 ? 0xFF8 : 0xFFF8;
    std::uint32_t cluster = first;
    while (cluster < end) {
        // Loops are caught by length, not at the first repeat. After an error, clusters still
        // holds the part already walked.
        if (cluster < 2 || cluster >= entries || clusters.size() > layout_.clusters) return NUVRA_E_BAD_FORMAT;
        clusters.push_back(cluster);
        std::uint32_t next = 0;
        if (layout_.fatBits == 16) {
            const std::size_t at = std::size_t{cluster} * 2;
            if (at + 1 >= fat_.size()) return NUVRA_E_BAD_FORMAT;
            next = fat_[at] | (std::uint32_t{fat_[at + 1]} << 8);
        } else {
            // Two FAT12 entries share three bytes: clusters 4 and 5 start at bytes 6 and 7. From a
            // pair 0x1234 an even cluster takes 0x234, an odd one 0x123.
            const std::size_t at = std::size_t{cluster} * 3 / 2;
            if (at + 1 >= fat_.size()) return NUVRA_E_BAD_FORMAT;
            const std::uint32_t pair = fat_[at] | (std::uint32_t{fat_[at + 1]} << 8);
            next = (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        cluster = next;
    }
    return NUVRA_OK;
}

std::string CardSizesText() {
    std::string text;
    for (const CardSize& size : kCardSizes) {
        // The separator goes before every entry but the first: 1M (2000 sectors), 2M (4000
        // sectors).
        text += (text.empty() ? "" : ", ") + std::string(size.name) + " (" + std::to_string(size.sectors) + " sectors)";
    }
    return text;
}

std::optional<std::string> CardSizeName(std::uint32_t sectors) {
    for (const CardSize& size : kCardSizes) {
        // Only an exact count has a name; 31999 sectors gets none.
        if (size.sectors == sectors) return std::string(size.name);
    }
    return std::nullopt;
}

}  // namespace nuvractl
