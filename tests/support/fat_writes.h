#pragma once
// The FAT writes a test expects of one write-back: a FAT copy is written as
// the sectors whose entries changed, copy 1 first.
#include <cstdint>
#include <utility>
#include <vector>

#include "fat/fat_table.h"

namespace nuvra::test {

// (first sector, count) in each copy of the one run of FAT sectors that holds
// the entries of clusters first to last.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> FatRunWrites(const FatLayout& layout, std::uint32_t first,
                                                                         std::uint32_t last) {
    const auto byteOf = [&](std::uint32_t n) { return layout.isFat12 ? n + n / 2 : 2 * n; };
    const std::uint32_t firstSector = byteOf(first) / layout.bytesPerSector;
    const std::uint32_t lastSector = (byteOf(last) + 1) / layout.bytesPerSector;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t k = 0; k < layout.fatCount; ++k)
        out.emplace_back(layout.firstFatSector + k * layout.sectorsPerFat + firstSector, lastSector - firstSector + 1);
    return out;
}

}  // namespace nuvra::test
