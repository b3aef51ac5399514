#pragma once
// The clusters a card holds in use that no entry reached: gathered into
// chains after the walk of the tree, each cycle among them broken, and saved
// as files of a new folder of the root, FOUND.000/FILE0000.CHK and on, the
// way other systems save them; freed when the card has no room for that.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check/check_report.h"
#include "check/checked_directory.h"
#include "check/fat_copies.h"
#include "check/tree_check.h"
#include "volume/volume.h"

namespace nuvra {

class LostChains {
public:
    LostChains(const Volume& volume, FatCopies& fat, TreeCheck& tree, CheckReport& report) noexcept
        : volume_(volume), fat_(fat), tree_(tree), report_(report) {}
    LostChains(const LostChains&) = delete;
    LostChains& operator=(const LostChains&) = delete;
    virtual ~LostChains() = default;

    // Finds the lost chains and saves or frees them, all in memory: the
    // folder's entry goes into the tree's root, its clusters into the FAT.
    void Reclaim();

    [[nodiscard]] std::uint32_t Clusters() const noexcept { return clusters_; }
    [[nodiscard]] std::uint32_t Chains() const noexcept { return static_cast<std::uint32_t>(chains_.size()); }
    // Files and folders the saving added.
    [[nodiscard]] std::uint32_t FilesAdded() const noexcept { return saved_ ? Chains() + 1 : 0; }
    // The new folder's clusters, to be written after the FAT and before
    // the root entry that names them.
    [[nodiscard]] const std::vector<SectorWrite>& FolderSectors() const noexcept { return folder_; }

private:
    // Gathers the chains: first from every lost cluster no other lost
    // cluster links to, then what is left, which can only be cycles.
    void Gather(std::string& notes);
    // Follows a chain from start, taking its clusters and ending it where it
    // would run into anything but an untaken lost cluster, or grow past what
    // one file's size can say.
    void Follow(std::uint32_t start, const std::vector<bool>& lost, std::vector<bool>& taken);
    // The folder in the root with a file for each chain; false (nothing
    // changed) when there is no free root slot, too few free clusters, or
    // more chains than names.
    bool Save(std::string& where);

    const Volume& volume_;
    FatCopies& fat_;
    TreeCheck& tree_;
    CheckReport& report_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chains_;  // first cluster, clusters
    std::uint32_t clusters_ = 0;
    bool saved_ = false;
    std::vector<SectorWrite> folder_;
};

}  // namespace nuvra
