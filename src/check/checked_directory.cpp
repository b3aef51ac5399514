/*
 * Loads one directory into a single buffer, from the fixed root region or from a cluster chain,
 * and keeps the card's sector number and a changed flag for each sector of it. Callers edit
 * entries in place and flag them with MarkChanged; TakeChanges then hands the flagged sectors over
 * as copies. Nothing here writes to the card.
 */
#include "check/checked_directory.h"

#include <algorithm>

#include "dir/directory.h"
#include "medium/medium.h"

namespace nuvra {

namespace {
constexpr std::uint32_t kEntriesPerSector = kSectorSize / 32;
}

Result CheckedDirectory::LoadRoot(std::uint32_t blockHandle, const VolumeParams& params) {
    // The parse of the boot sector bounds the region (at most 4096 sectors,
    // inside the volume); it holds rootEntryCount entries and a rest.
    const std::uint32_t count = params.rootDirSectors;
    bytes_.assign(std::size_t{count} * kSectorSize, 0);
    sectors_.resize(count);
    for (std::uint32_t s = 0; s < count; ++s) sectors_[s] = params.rootDirFirstSector + s;
    changed_.assign(count, false);
    // Capped by what the buffer holds, so that an index below EntryCount() stays inside it.
    entryCount_ = std::min<std::uint32_t>(params.rootEntryCount, count * kEntriesPerSector);
    if (count == 0) return NUVRA_OK;
    return ReadSectors(blockHandle, bytes_.data(), params.rootDirFirstSector, count);
}

Result CheckedDirectory::LoadClusters(std::uint32_t blockHandle, const VolumeParams& params,
                                      const std::vector<std::uint32_t>& chain) {
    const std::uint32_t perCluster = params.sectorsPerCluster;
    const std::uint32_t entriesPerCluster = perCluster * kEntriesPerSector;
    // Rounded up to whole clusters: with 64 entries a cluster, 65536 entries take (65536 + 63) /
    // 64 = 1024 clusters, and a longer chain is read no further.
    const std::size_t read =
        std::min<std::size_t>(chain.size(), (kMaxDirectoryEntries + entriesPerCluster - 1) / entriesPerCluster);
    bytes_.assign(read * perCluster * kSectorSize, 0);
    sectors_.resize(read * perCluster);
    changed_.assign(sectors_.size(), false);
    entryCount_ = static_cast<std::uint32_t>(std::min<std::size_t>(read * entriesPerCluster, kMaxDirectoryEntries));
    for (std::size_t i = 0; i < read; ++i) {
        const std::uint32_t first = params.ClusterToSector(chain[i]);
        for (std::uint32_t s = 0; s < perCluster; ++s) sectors_[i * perCluster + s] = first + s;
        // One read a cluster, since neighbours in the chain may lie apart on the card.
        const Result r = ReadSectors(blockHandle, bytes_.data() + i * perCluster * kSectorSize, first, perCluster);
        if (!Ok(r)) return r;
    }
    return NUVRA_OK;
}

void CheckedDirectory::MarkChanged(std::uint32_t i) {
    const std::uint32_t s = i / kEntriesPerSector;
    if (s < changed_.size()) changed_[s] = true;
}

void CheckedDirectory::TakeChanges(std::vector<SectorWrite>& out) {
    for (std::size_t s = 0; s < changed_.size(); ++s) {
        if (!changed_[s]) continue;
        SectorWrite w;
        w.sector = sectors_[s];
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(s * kSectorSize), kSectorSize, w.bytes.begin());
        out.push_back(w);
        // Cleared once handed over, so a second call gives only later changes.
        changed_[s] = false;
    }
}

}  // namespace nuvra
