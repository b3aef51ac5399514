#pragma once
// What `info` and `map` tell beyond nuvra_fs.h: the card's layout and its
// volume's parameters, read from sector 0 and the boot sector, and a file's
// chain, read from the first FAT copy, through the block library; reads
// only.  Every number read is checked before it is used.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvractl {

struct CardLayout {
    std::uint32_t cardSectors = 0;    // the medium's capacity
    bool partitioned = false;         // a partition table in sector 0
    std::uint32_t volumeStart = 0;    // the boot sector's sector
    std::uint32_t volumeSectors = 0;  // the volume's sector count
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t clusters = 0;  // data clusters
    int fatBits = 0;             // 12 or 16 (32 for a volume this library does not read)
};

// The layout of the named card: NUVRA_OK (or the block library's code, or
// NUVRA_E_BAD_FORMAT for a boot sector whose numbers cannot be used) in code.
[[nodiscard]] std::optional<CardLayout> ReadLayout(const std::string& card, std::uint32_t& code);

// The eight card sizes the format templates are made for.
struct CardSize {
    const char* name;  // "16M"
    std::uint32_t sectors;
};
inline constexpr CardSize kCardSizes[] = {{"1M", 2000},   {"2M", 4000},   {"4M", 8000},    {"8M", 16000},
                                          {"16M", 32000}, {"32M", 64000}, {"64M", 128000}, {"128M", 256000}};
// "1M 2000, 2M 4000, ..." for messages.
[[nodiscard]] std::string CardSizesText();
// The name of a sector count's card size, or nothing for another size.
[[nodiscard]] std::optional<std::string> CardSizeName(std::uint32_t sectors);

// The chains of a card's files, read from its first FAT copy, which is read
// once, at the first chain that has clusters.
class FatChains {
public:
    FatChains(std::string card, const CardLayout& layout) : card_(std::move(card)), layout_(layout) {}

    // The clusters of the chain from first (none for 0): NUVRA_OK, the block
    // library's code, or NUVRA_E_BAD_FORMAT for a FAT outside the card or a
    // chain that leaves the volume, meets a free or reserved entry, or loops.
    [[nodiscard]] std::uint32_t Read(std::uint32_t first, std::vector<std::uint32_t>& clusters);

private:
    [[nodiscard]] std::uint32_t Load();

    std::string card_;
    CardLayout layout_;
    std::vector<std::uint8_t> fat_;  // empty until loaded
};

}  // namespace nuvractl
