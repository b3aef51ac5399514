#pragma once
// The card checker: reads a whole card through an opened (not mounted)
// volume, leniently, and reports what is wrong with it in the order and the
// terms of other checkers: the boot sector and the dirty bit, the FAT copies,
// every link of the FAT, the tree with every chain, and last the clusters no
// entry reached.  It mends everything in memory as it goes, and a repair then
// writes the mends in an order a power cut cannot make worse.
#include <array>
#include <cstdint>

#include "check/check_report.h"
#include "check/fat_copies.h"
#include "platform/result.h"
#include "volume/volume.h"

namespace nuvra {

class TreeCheck;
class LostChains;

class CardChecker {
public:
    // volume: opened (not mounted), its block handle set; the report says
    // whether the run writes its mends.
    CardChecker(Volume& volume, CheckReport& report) noexcept : volume_(volume), report_(report) {}
    CardChecker(const CardChecker&) = delete;
    CardChecker& operator=(const CardChecker&) = delete;
    virtual ~CardChecker() = default;

    // Checks the card, and when the report says so writes the mends.
    // NUVRA_E_BAD_FORMAT when no boot sector leaves a usable volume; the
    // block library's code when a read or a write fails.
    Result Run();

private:
    // Finds the boot sector (behind the first partition entry, or at sector
    // 0) and parses its parameter block as a mount does; a missing signature
    // is reported, not refused.
    Result ReadBootRecord();
    void CheckFatCopies();
    void CheckDirtyBit();
    // Every FAT entry that links out of the volume, or holds a reserved
    // value, becomes an end of chain.
    void CheckLinks();
    void Count(const TreeCheck& tree, const LostChains& lost);
    Result WriteMends(TreeCheck& tree, const LostChains& lost);

    Volume& volume_;
    CheckReport& report_;
    FatCopies fat_;
    std::array<std::uint8_t, kSectorSize> bootSector_{};
    bool bootChanged_ = false;
};

}  // namespace nuvra
