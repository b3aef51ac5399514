#pragma once
// A card image seen from the host, read the way any FAT reader reads it and
// independent of the library: where the regions lie, the FAT entries, the
// tree of entries with their chains; and the bytes changed since the image
// was loaded, to put onto a simulated card.
//
// Every read is bounds-checked (a byte past the image reads as 0) and every
// walk is bounded, so the reader may be pointed at any bytes; the geometry
// is only read where the boot sector describes a volume at all.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nuvra::test {

class SimCard;

// Where the regions of a volume lie, in absolute sectors of the image.
struct Geometry {
    bool partitioned = false;
    bool fat12 = false;
    std::uint32_t bootLba = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t rootFirst = 0;
    std::uint32_t dataFirst = 0;
    std::uint32_t entryCount = 0;  // data clusters + 2

    [[nodiscard]] std::uint32_t ClusterBytes() const { return sectorsPerCluster * 512; }
    // Byte offset of cluster c (c >= 2).
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t c) const {
        return (std::uint64_t{dataFirst} + std::uint64_t{c - 2} * sectorsPerCluster) * 512;
    }
    // Byte offset of FAT copy `copy` (0 first).
    [[nodiscard]] std::uint64_t FatOffset(std::uint32_t copy) const {
        return (std::uint64_t{bootLba} + reservedSectors + std::uint64_t{copy} * sectorsPerFat) * 512;
    }
    [[nodiscard]] std::uint32_t EndMark() const { return fat12 ? 0x0FFF : 0xFFFF; }
    [[nodiscard]] std::uint32_t BadMark() const { return fat12 ? 0x0FF7 : 0xFFF7; }
    // The highest value that still links to a next cluster.
    [[nodiscard]] std::uint32_t LinkMax() const { return fat12 ? 0x0FEF : 0xFFEF; }
};

// The bytes of a card, with the sectors changed since it was loaded.
class CardImage {
public:
    explicit CardImage(std::string bytes) : bytes_(std::move(bytes)) {}

    [[nodiscard]] const std::string& Bytes() const { return bytes_; }
    [[nodiscard]] std::uint64_t Size() const { return bytes_.size(); }
    [[nodiscard]] std::uint8_t Byte(std::uint64_t at) const {
        return at < bytes_.size() ? static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(at)]) : 0;
    }
    // Writes past the end are dropped.
    void SetByte(std::uint64_t at, std::uint8_t value);
    [[nodiscard]] std::uint32_t Le16(std::uint64_t at) const {
        return Byte(at) | static_cast<std::uint32_t>(Byte(at + 1) << 8);
    }
    [[nodiscard]] std::uint32_t Le32(std::uint64_t at) const { return Le16(at) | (Le16(at + 2) << 16); }
    void SetLe16(std::uint64_t at, std::uint32_t v);
    void SetLe32(std::uint64_t at, std::uint32_t v);

    // Entry n of the first FAT copy.
    [[nodiscard]] std::uint32_t Fat(const Geometry& g, std::uint32_t n) const;
    // Sets entry n in one FAT copy, or in every copy with copy < 0.
    void SetFat(const Geometry& g, std::uint32_t n, std::uint32_t v, int copy = -1);

    // The sectors changed since the image was loaded.
    [[nodiscard]] const std::set<std::uint32_t>& ChangedSectors() const { return dirty_; }
    // Puts the changed sectors onto a card loaded from the unchanged image.
    void WriteChangesTo(SimCard& card) const;

private:
    std::string bytes_;
    std::set<std::uint32_t> dirty_;
};

// The volume of the image: behind a partition entry whose boot indicator is
// 0x80, else at sector 0.  The FAT type follows the count of data clusters.
// Nothing when the boot sector's fields leave no volume (no cluster size, no
// FAT, a data area past the end of the volume).
std::optional<Geometry> ReadGeometry(const CardImage& image);

// A region of directory entries: the root region, or one cluster of a
// subdirectory.
struct DirRegion {
    std::uint64_t offset = 0;
    std::uint32_t entries = 0;
    std::uint32_t owner = 0;               // the directory's first cluster; 0 for the root
    bool firstOfSubdirectory = false;      // holds "." and ".."
    std::vector<std::uint32_t> ancestors;  // first clusters above the owner, the root's 0 first
};

// One entry of the tree (neither a long-name entry, a dot entry nor a free one).
struct EntryRef {
    std::uint64_t offset = 0;
    std::string path;  // dotted 8.3 names from the root: "DIR1/SUB2/FRAG1.BIN"
    bool isDir = false;
    std::uint32_t cluster = 0;
    std::uint32_t size = 0;
    std::vector<std::uint32_t> chain;
    std::vector<std::uint32_t> lineage;  // the owner and the directories above it
};

struct Tree {
    std::vector<DirRegion> regions;
    std::vector<EntryRef> entries;

    [[nodiscard]] const EntryRef* Find(const std::string& path) const;
};

// The clusters of the chain from first, up to its end mark, a link out of
// the volume, or as many clusters as the volume has (a loop).
std::vector<std::uint32_t> ChainOf(const CardImage& image, const Geometry& g, std::uint32_t first);
// The dotted 8.3 name ("README.TXT") of the entry at byte offset at.
std::string DottedName(const CardImage& image, std::uint64_t at);
// Every directory region and entry reachable from the root, at most 4096
// regions and 24 directories deep.
Tree ScanTree(const CardImage& image, const Geometry& g);

}  // namespace nuvra::test
