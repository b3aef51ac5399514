#pragma once
// Seeded random damage of a card image at the places a FAT reader trusts:
// the boot sector and its fields, the partition entry, FAT entries,
// directory entries, long-name runs, "." and "..", and raw directory bytes.
// Each damage is chosen from the pristine card's geometry and tree, so it
// lands on the structures in use.
#include <cstdint>
#include <string>

#include "support/base_cards.h"
#include "support/card_image.h"
#include "support/rng.h"

namespace nuvra::test {

// "0x1f": a number as the damage logs write it.
std::string HexText(std::uint64_t v);

class CardDamager {
public:
    // image starts as base.bytes; both and rng must outlive the damager.
    CardDamager(CardImage& image, const BaseCard& base, Rng& rng)
        : image_(image), base_(base), g_(base.geometry), rng_(rng) {}

    // One random damage of the image, described at the end of log.
    void Apply(std::string& log);

private:
    [[nodiscard]] std::uint64_t Boot() const { return std::uint64_t{g_.bootLba} * 512; }

    void BootSector(std::string& log);
    // A boot-sector field set to a value at the edge of what it may hold.
    void BootField(std::string& log);
    void PartitionEntry(std::string& log);
    // A cluster of some chain (or any cluster) gets a link of a hostile kind.
    void FatEntry(std::string& log);
    void DirectoryEntry(std::string& log);
    // Long-name entries with random sequence numbers, checksums and units,
    // up to 40 in a row, laid over a region's entries.
    void LongNameRun(std::string& log);
    // "." and ".." of a subdirectory pointed anywhere.
    void DotEntries(std::string& log);
    void RegionBytes(std::string& log);

    CardImage& image_;
    const BaseCard& base_;
    const Geometry& g_;
    Rng& rng_;
};

}  // namespace nuvra::test
