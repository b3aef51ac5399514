#pragma once
// Real cards to start damage from: two laid out by mkfs.fat and filled by
// mtools (FAT12 and FAT16), two of our own format (sets A and B) filled
// through the exports.  Each holds nested directories, long names of every
// kind, a subdirectory of more than one cluster and fragmented files.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/card_image.h"
#include "support/oracle.h"
#include "support/sim_card.h"

namespace nuvra::test {

// Long names on the base cards: letters outside ASCII, and one longer than a
// listing record's 130 units.
extern const std::string kUnicodeName;
extern const std::string kLongName;

struct BaseCard {
    std::string label;  // "mkfs FAT12", "mkfs FAT16", "own format, set A", "own format, set B"
    std::string imagePath;
    Geometry geometry;
    Tree tree;
    std::string bytes;
    // The runs of sectors that hold anything but zeros: a fresh simulated
    // card is zero, so writing these gives the image in a fraction of the
    // time a whole load takes.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> usedRuns;

    [[nodiscard]] std::uint32_t Sectors() const { return static_cast<std::uint32_t>(bytes.size() / 512); }
    // A simulated card holding the image.
    [[nodiscard]] SimCard Load() const;
    // The entry at a dotted 8.3 path; a failure of the test (and the first
    // entry) when there is none.
    [[nodiscard]] const EntryRef& Entry(const std::string& path) const;
};

// mtools fills a card made by mkfs.fat: nested directories, long names, a
// subdirectory of more than one cluster, and fragmented files (three files,
// the middle one deleted, then a large one that fills its hole and more).
void FillWithMtools(const std::string& image, std::uint32_t clusterBytes, const ScratchDir& scratch);
// The exports fill a card of our own format the same way.
void FillThroughExports(const std::string& deviceName);

// Built once for the whole program (mkfs.fat and mtools take a while), on
// the first Get; a test that calls it needs mkfs.fat and mtools (HaveTools)
// and a loaded library.  A card that could not be made is missing, with the
// failure recorded.
class BaseCards {
public:
    static const std::vector<BaseCard>& Get();
    static bool HaveTools() { return HaveTool("mkfs.fat") && HaveTool("mcopy"); }
    // The card of that label; a failure of the test (and the first card) when there is none.
    static const BaseCard& Find(const std::string& label);

private:
    BaseCards() { Build(); }
    void Build();
    void Add(const std::string& label, const std::string& path);

    ScratchDir scratch_;
    std::vector<BaseCard> cards_;
};

}  // namespace nuvra::test
