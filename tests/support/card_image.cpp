/*
 * Reads a FAT12 or FAT16 volume out of plain bytes and lets single bytes, FAT entries and whole
 * sectors be changed. ReadGeometry comes first, because the FAT access, the chains and the tree
 * scan compute their offsets from its result. ScanTree then walks the directories and uses ChainOf
 * for the clusters and DottedName for the names. Changes go through SetByte, which notes the
 * sector, and WriteChangesTo copies the noted sectors to a simulated card.
 */
#include "support/card_image.h"

#include "dir/names.h"
#include "support/sim_card.h"

namespace nuvra::test {

// The wider setters end up here, so this is where changed sectors are noted; a write that bypassed
// it would not reach the simulated card. A sector is noted even when the byte keeps its value. A
// wide write across the end of the image stores just the bytes that fit.
void CardImage::SetByte(std::uint64_t at, std::uint8_t value) {
    if (at >= bytes_.size()) return;
    bytes_[at] = static_cast<char>(value);
    dirty_.insert(static_cast<std::uint32_t>(at / 512));
}

void CardImage::SetLe16(std::uint64_t at, std::uint32_t v) {
    SetByte(at, static_cast<std::uint8_t>(v));
    SetByte(at + 1, static_cast<std::uint8_t>(v >> 8));
}

void CardImage::SetLe32(std::uint64_t at, std::uint32_t v) {
    SetLe16(at, v & 0xFFFF);
    SetLe16(at + 2, v >> 16);
}

// On FAT12, entry 4 starts at byte 6 and takes the low 12 bits of the pair there; entry 5 starts
// at byte 7 and takes the high 12 bits.
std::uint32_t CardImage::Fat(const Geometry& g, std::uint32_t n) const {
    const std::uint64_t base = g.FatOffset(0);
    if (!g.fat12) return Le16(base + 2ull * n);
    // FAT12: entries are 12 bits, two to three bytes; even ones take the low bits.
    const std::uint32_t pair = Le16(base + n + n / 2);
    return n % 2 == 0 ? pair & 0x0FFF : pair >> 4;
}

// A copy number at or above fatCount matches no FAT, and nothing is written.
void CardImage::SetFat(const Geometry& g, std::uint32_t n, std::uint32_t v, int copy) {
    for (std::uint32_t k = 0; k < g.fatCount; ++k) {
        if (copy >= 0 && k != static_cast<std::uint32_t>(copy)) continue;
        const std::uint64_t base = g.FatOffset(k);
        if (!g.fat12) {
            SetLe16(base + 2ull * n, v & 0xFFFF);
            continue;
        }
        const std::uint64_t at = base + n + n / 2;
        const std::uint32_t pair = Le16(at);
        // The pair also holds four bits of the neighbouring entry, which must survive. Setting
        // entry 5 to 0xABC over the pair 0x1234 stores 0xABC4: the low 4 belongs to entry 4.
        SetLe16(at, n % 2 == 0 ? (pair & 0xF000) | (v & 0x0FFF) : (pair & 0x000F) | ((v & 0x0FFF) << 4));
    }
}

// Copies whole sectors, so the image length must be a multiple of 512. The set is not cleared, and
// a second call writes the same sectors again.
void CardImage::WriteChangesTo(SimCard& card) const {
    for (const std::uint32_t s : dirty_)
        card.Write(std::uint64_t{s} * 512, bytes_.data() + std::uint64_t{s} * 512, 512);
}

// Sectors are taken as 512 bytes; the bytes-per-sector field is not consulted. Values are summed
// in 64 bits and narrowed after the range check, so damaged fields cannot wrap into a plausible
// layout.
std::optional<Geometry> ReadGeometry(const CardImage& image) {
    Geometry g;
    g.partitioned = image.Byte(446) == 0x80;
    g.bootLba = g.partitioned ? image.Le32(446 + 8) : 0;
    const std::uint64_t b = std::uint64_t{g.bootLba} * 512;
    g.sectorsPerCluster = image.Byte(b + 13);
    g.reservedSectors = image.Le16(b + 14);
    g.fatCount = image.Byte(b + 16);
    g.rootEntries = image.Le16(b + 17);
    const std::uint32_t total16 = image.Le16(b + 19);
    // The 16-bit sector count wins; the 32-bit one at 32 counts when the first is 0.
    const std::uint64_t total = total16 != 0 ? total16 : image.Le32(b + 32);
    g.sectorsPerFat = image.Le16(b + 22);
    if (g.sectorsPerCluster == 0 || g.reservedSectors == 0 || g.fatCount == 0 || g.sectorsPerFat == 0) {
        return std::nullopt;
    }
    const std::uint64_t rootFirst =
        std::uint64_t{g.bootLba} + g.reservedSectors + std::uint64_t{g.fatCount} * g.sectorsPerFat;
    // Rounds the root directory up to whole sectors: 20 entries are 640 bytes and take 2 sectors.
    const std::uint64_t dataFirst = rootFirst + (std::uint64_t{g.rootEntries} * 32 + 511) / 512;
    const std::uint64_t end = std::uint64_t{g.bootLba} + total;
    if (dataFirst >= end || end > 0xFFFFFFFFu) return std::nullopt;
    g.rootFirst = static_cast<std::uint32_t>(rootFirst);
    g.dataFirst = static_cast<std::uint32_t>(dataFirst);
    const std::uint64_t clusters = (end - dataFirst) / g.sectorsPerCluster;
    if (clusters == 0 || clusters >= 65525) return std::nullopt;  // FAT32 or nothing: not ours to read
    g.fat12 = clusters < 4085;
    // FAT entries 0 and 1 have no cluster, so clusters run from 2 to entryCount - 1.
    g.entryCount = static_cast<std::uint32_t>(clusters) + 2;
    return g;
}

// Damaged cards can hold the same path twice; the first in scan order is returned.
const EntryRef* Tree::Find(const std::string& path) const {
    for (const EntryRef& e : entries)
        if (e.path == path) return &e;
    return nullptr;
}

std::vector<std::uint32_t> ChainOf(const CardImage& image, const Geometry& g, std::uint32_t first) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = first; c >= 2 && c < g.entryCount && chain.size() < g.entryCount;) {
        chain.push_back(c);
        const std::uint32_t next = image.Fat(g, c);
        // End marks, bad marks and reserved values stop the walk here. A link of 0 or 1, or one
        // past the volume, is stopped by the loop condition, in each case after the cluster
        // holding it was added.
        if (next > g.LinkMax()) break;
        c = next;
    }
    return chain;
}

std::string DottedName(const CardImage& image, std::uint64_t at) {
    std::uint8_t raw[11];
    for (unsigned i = 0; i < 11; ++i) raw[i] = image.Byte(at + i);
    char text[kDisplayNameBytes];
    DisplayName(raw, text);
    return text;
}

// Works through a stack of directories instead of recursing. A damaged directory that leads back
// to its ancestor is walked again until the depth or region limit stops it.
Tree ScanTree(const CardImage& image, const Geometry& g) {
    Tree tree;
    struct Pending {
        std::uint32_t first;
        std::string path;
        std::vector<std::uint32_t> lineage;
    };
    std::vector<Pending> pending{{0, "", {0}}};
    // The region limit is tested between directories, so the last one taken still adds its whole
    // chain.
    while (!pending.empty() && tree.regions.size() < 4096) {
        const Pending dir = pending.back();
        pending.pop_back();
        std::vector<DirRegion> regions;
        // The lineage ends with the directory itself, so dropping the last element leaves its
        // ancestors: 0, 7 becomes 0.
        std::vector<std::uint32_t> above(dir.lineage.begin(), dir.lineage.end() - 1);
        if (dir.first == 0) {
            regions.push_back(DirRegion{std::uint64_t{g.rootFirst} * 512, g.rootEntries, 0, false, above});
        } else {
            const std::vector<std::uint32_t> chain = ChainOf(image, g, dir.first);
            for (std::size_t i = 0; i < chain.size(); ++i)
                regions.push_back(
                    DirRegion{g.ClusterOffset(chain[i]), g.ClusterBytes() / 32, dir.first, i == 0, above});
        }
        // Shared by the regions of one directory: after the 0x00 entry, later clusters are still
        // listed as regions, but no entries are read from them.
        bool ended = false;
        for (const DirRegion& region : regions) {
            tree.regions.push_back(region);
            for (std::uint32_t i = 0; i < region.entries && !ended; ++i) {
                const std::uint64_t at = region.offset + 32ull * i;
                const std::uint8_t first = image.Byte(at);
                const std::uint8_t attributes = image.Byte(at + 11);
                if (first == 0x00) ended = true;
                if (first == 0x00 || first == 0xE5 || first == '.' || attributes == 0x0F) continue;
                EntryRef e;
                e.offset = at;
                e.path = (dir.path.empty() ? "" : dir.path + "/") + DottedName(image, at);
                e.isDir = (attributes & 0x10) != 0;
                e.cluster = image.Le16(at + 26);
                e.size = image.Le32(at + 28);
                e.chain = ChainOf(image, g, e.cluster);
                e.lineage = dir.lineage;
                tree.entries.push_back(e);
                // A directory entry with cluster 0 must not be queued, because 0 stands for the
                // root here.
                if (e.isDir && e.cluster >= 2 && dir.lineage.size() < 24) {
                    std::vector<std::uint32_t> lineage = dir.lineage;
                    lineage.push_back(e.cluster);
                    pending.push_back(Pending{e.cluster, e.path, lineage});
                }
            }
        }
    }
    return tree;
}

}  // namespace nuvra::test
