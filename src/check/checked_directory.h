#pragma once
// One directory as the checker reads it: its entries in one buffer, read
// from the root region or from the clusters its chain holds, whatever those
// entries say, and the sectors its mends changed.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/result.h"
#include "volume/volume_params.h"

namespace nuvra {

// A sector the repair writes, with its bytes.
struct SectorWrite {
    std::uint32_t sector = 0;
    std::array<std::uint8_t, kSectorSize> bytes{};
};

class CheckedDirectory {
public:
    CheckedDirectory() = default;
    CheckedDirectory(const CheckedDirectory&) = delete;
    CheckedDirectory& operator=(const CheckedDirectory&) = delete;
    virtual ~CheckedDirectory() = default;

    // The root region: rootEntryCount entries.
    Result LoadRoot(std::uint32_t blockHandle, const VolumeParams& params);
    // A subdirectory held by these clusters, in chain order.  A directory
    // has at most 65536 entries (their indexes are 16 bits): clusters past
    // those are not read.
    Result LoadClusters(std::uint32_t blockHandle, const VolumeParams& params, const std::vector<std::uint32_t>& chain);

    [[nodiscard]] std::uint32_t EntryCount() const noexcept { return entryCount_; }
    [[nodiscard]] std::uint8_t* Entry(std::uint32_t i) noexcept { return bytes_.data() + std::size_t{i} * 32; }
    [[nodiscard]] const std::uint8_t* Entry(std::uint32_t i) const noexcept {
        return bytes_.data() + std::size_t{i} * 32;
    }
    // The entry at i changed: its sector goes to the card with the repair.
    void MarkChanged(std::uint32_t i);
    // Appends the changed sectors, in order, and forgets them.
    void TakeChanges(std::vector<SectorWrite>& out);

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint32_t> sectors_;  // the card's sector of each sector of bytes_
    std::vector<bool> changed_;
    std::uint32_t entryCount_ = 0;
};

}  // namespace nuvra
