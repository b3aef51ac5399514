/*
 * Picks one kind of damage at random, writes it into the card image and appends a short text of
 * what was done to the log. Targets come from the base card's geometry and tree, which stay as
 * they were, so repeated calls pile up on one image while still aiming by the undamaged layout.
 * The image's setters record the touched sectors for a later copy to a simulated card. The order
 * of random draws is part of the behaviour: adding, removing or moving one changes the damage a
 * given seed produces.
 */
#include "support/card_damager.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace nuvra::test {

// Digits are not padded, so 0 reads "0x0". The hex mode stays on the local stream and affects no
// other output.
std::string HexText(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// FatEntry and DirectoryEntry own two of the ten cases, the other kinds one. A kind that finds
// nothing to hit returns without writing or logging, so one call may leave the image as it was.
void CardDamager::Apply(std::string& log) {
    switch (rng_.Below(10)) {
        case 0: BootSector(log); break;
        case 1: BootField(log); break;
        case 2: PartitionEntry(log); break;
        case 3:
        case 4: FatEntry(log); break;
        case 5:
        case 6: DirectoryEntry(log); break;
        case 7: LongNameRun(log); break;
        case 8: DotEntries(log); break;
        default: RegionBytes(log); break;
    }
}

// Aims either at the two signature bytes, 510 and 511 of the boot sector, or at 11 + 0..50, that
// is bytes 11 to 61: the volume's fields up to the end of the type string.
void CardDamager::BootSector(std::string& log) {
    if (rng_.Chance(15)) {
        const std::uint64_t at = Boot() + 510 + rng_.Below(2);
        image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
        log += "boot signature byte " + HexText(at) + "; ";
        return;
    }
    const std::uint64_t at = Boot() + 11 + rng_.Below(51);
    if (rng_.Chance(50)) {
        // Flipping one bit is sure to change the byte, while the random byte of the other branch
        // may happen to equal the old one.
        image_.SetByte(at, static_cast<std::uint8_t>(image_.Byte(at) ^ (1u << rng_.Below(8))));
        log += "boot bit flip at " + HexText(at) + "; ";
    } else {
        image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
        log += "boot random byte at " + HexText(at) + "; ";
    }
}

// Offsets are relative to the boot sector and widths are in bytes. Apart from the bytes per sector
// at 11, these are fields that ReadGeometry derives the layout from, so one wrong value can shift
// or void the whole volume.
void CardDamager::BootField(std::string& log) {
    struct Field {
        unsigned offset;
        unsigned width;
        std::vector<std::uint32_t> values;
    };
    const std::vector<Field> fields = {
        {11, 2, {0, 1, 256, 511, 513, 1024, 4096, 0xFFFF}},
        {13, 1, {0, 1, 3, 64, 128, 255}},
        {16, 1, {0, 1, 3, 255}},
        {17, 2, {0, 1, 15, 16, 17, 0x7FFF, 0xFFFF}},
        {19, 2, {0, 1, 2, 40, 100, 0xFFFF}},
        {22, 2, {0, 1, 2, 0x7FFF, 0xFFFF}},
        {32, 4, {0, 1, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF}},
    };
    const Field& f = rng_.Pick(fields);
    // The random value has 32 bits and is cut to the field on writing: 0x12345678 drawn for a
    // field of width 1 stores 0x78. A new field needs a width of 1, 2 or 4, since no other width
    // is written.
    const std::uint32_t v = rng_.Chance(80) ? rng_.Pick(f.values) : rng_.Next();
    const std::uint64_t at = Boot() + f.offset;
    if (f.width == 1) image_.SetByte(at, static_cast<std::uint8_t>(v));
    if (f.width == 2) image_.SetLe16(at, v & 0xFFFF);
    if (f.width == 4) image_.SetLe32(at, v);
    if (rng_.Chance(20)) {
        // The type string decides FAT12 or FAT16: say the other one.
        const char* type = g_.fat12 ? "FAT16   " : "FAT12   ";
        // Both strings are padded to eight characters, which fills bytes 54 to 61 exactly and
        // leaves out the terminating zero.
        for (unsigned i = 0; i < 8; ++i) image_.SetByte(Boot() + 54 + i, static_cast<std::uint8_t>(type[i]));
        log += "boot type string swapped; ";
    }
    log += "boot field " + std::to_string(f.offset) + " = " + HexText(v) + "; ";
}

// Without a partition entry, the signature bytes of sector 0 are the target. On a partitioned card
// the same happens in a fifth of the cases, and the rest goes to the 16-byte entry at 446.
void CardDamager::PartitionEntry(std::string& log) {
    if (!g_.partitioned || rng_.Chance(20)) {
        const std::uint64_t at = 510 + rng_.Below(2);
        image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
        log += "sector 0 signature byte " + HexText(at) + "; ";
        return;
    }
    switch (rng_.Below(3)) {
        case 0:
            // ReadGeometry takes the entry as valid at 0x80 alone, so another value here makes it
            // look for the volume at sector 0.
            image_.SetByte(446, rng_.Chance(50) ? 0x00 : static_cast<std::uint8_t>(rng_.Next()));
            log += "partition boot indicator " + HexText(image_.Byte(446)) + "; ";
            break;
        case 1: {
            // The neighbours of the true start are off by a sector or two, so the reader meets a
            // FAT or reserved sector where it expects the boot sector. The random candidate is
            // drawn while the list is built, whichever value is then picked.
            const std::vector<std::uint32_t> starts = {0,     1,     g_.bootLba - 1, g_.bootLba + 1, g_.bootLba + 2,
                                                       31999, 32000, 0xFFFFFFFF,     rng_.Next()};
            const std::uint32_t start = rng_.Pick(starts);
            image_.SetLe32(446 + 8, start);
            log += "partition start " + HexText(start) + "; ";
            break;
        }
        default: {
            const std::uint64_t at = 446 + rng_.Below(16);
            image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
            log += "partition byte " + HexText(at) + "; ";
            break;
        }
    }
}

// Starts from a random cluster in 2 to entryCount - 1, which needs at least one data cluster, and
// mostly replaces it with a cluster from the chain of an entry in the tree. If that entry has no
// chain, as with an empty file, the random cluster stands as a chain of one.
void CardDamager::FatEntry(std::string& log) {
    const std::vector<EntryRef>& entries = base_.tree.entries;
    std::uint32_t cluster = 2 + rng_.Below(g_.entryCount - 2);
    std::vector<std::uint32_t> chain{cluster};
    if (!entries.empty() && rng_.Chance(85)) {
        const EntryRef& e = rng_.Pick(entries);
        if (!e.chain.empty()) {
            chain = e.chain;
            cluster = rng_.Pick(chain);
        }
    }
    // The cluster comes from the chain in both cases, so the search finds it and position is a
    // valid index.
    const std::uint32_t position =
        static_cast<std::uint32_t>(std::find(chain.begin(), chain.end(), cluster) - chain.begin());
    std::uint32_t v = 0;
    switch (rng_.Below(12)) {
        case 0: v = 0; break;
        case 1: v = 1; break;
        case 2: v = g_.BadMark(); break;
        // Gives LinkMax + 1 to LinkMax + 7, on FAT12 0xFF0 to 0xFF6, which ends just below the bad
        // mark 0xFF7.
        case 3: v = g_.LinkMax() + 1 + rng_.Below(7); break;  // reserved
        case 4: v = g_.entryCount + rng_.Below(3); break;     // past the last cluster
        case 5: v = g_.LinkMax(); break;
        case 6: v = cluster; break;                          // a loop onto itself
        // Takes an index from 0 to position: in the chain 5, 6, 9 with cluster 9 chosen, the new
        // link is 5, 6 or 9, and a loop in each case.
        case 7: v = chain[rng_.Below(position + 1)]; break;  // back into its own chain
        // Jumps straight to the last cluster, which drops those in between; on the last cluster
        // itself it makes a loop.
        case 8: v = chain.back(); break;
        case 9: v = 2 + rng_.Below(g_.entryCount - 2); break;  // cross-linked
        case 10: v = g_.EndMark(); break;
        default: v = rng_.Next() & (g_.fat12 ? 0x0FFF : 0xFFFF); break;
    }
    // Copy 0 alone leaves the further copies with the old link, so the FATs disagree. The log
    // counts copies from 1.
    const int copy = rng_.Chance(70) ? -1 : 0;
    image_.SetFat(g_, cluster, v, copy);
    log += "FAT[" + std::to_string(cluster) + "] = " + HexText(v) + (copy < 0 ? " (all copies); " : " (copy 1); ");
}

// Damages one field of a 32-byte entry, its name, or the whole entry. Offsets within it are 0 for
// the name, 11 for the attributes, 26 for the first cluster and 28 for the size.
void CardDamager::DirectoryEntry(std::string& log) {
    const std::vector<EntryRef>& entries = base_.tree.entries;
    if (entries.empty()) return;
    const EntryRef& e = rng_.Pick(entries);
    log += e.path + ": ";
    switch (rng_.Below(6)) {
        case 0: {
            // Cluster numbers start at 2, so 0 and 1 lie below the range; entryCount - 1 is the
            // last cluster and entryCount the first number past it.
            std::vector<std::uint32_t> clusters = {
                0, 1, g_.entryCount - 1, g_.entryCount, g_.entryCount + 1, 0xFFFF, rng_.Next() & 0xFFFF};
            clusters.insert(clusters.end(), e.lineage.begin(), e.lineage.end());  // itself, an ancestor, the root
            clusters.push_back(rng_.Pick(base_.tree.entries).cluster);            // cross-linked with another entry
            const std::uint32_t c = rng_.Pick(clusters);
            image_.SetLe16(e.offset + 26, c);
            log += "first cluster " + HexText(c) + "; ";
            break;
        }
        case 1: {
            // Adding a cluster's bytes makes the size call for one more cluster than before.
            // Adding 1 does so just when the old size fills its last cluster: with 2048-byte
            // clusters, 2048 becomes 2049 and needs a second one.
            const std::vector<std::uint32_t> sizes = {0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, e.size + g_.ClusterBytes(),
                                                      e.size + 1, rng_.Next()};
            const std::uint32_t s = rng_.Pick(sizes);
            image_.SetLe32(e.offset + 28, s);
            log += "size " + HexText(s) + "; ";
            break;
        }
        case 2: {
            // Bit 0x10 turns a file into a directory or back, 0x0F passes the entry off as part of
            // a long name, and 0x08 marks a volume label.
            const std::vector<std::uint32_t> attributes = {
                0x10, 0x00, 0x0F, 0x08, 0x18, 0x11, 0x3F, 0xFF, rng_.Next() & 0xFF};
            const std::uint32_t a = rng_.Pick(attributes);
            image_.SetByte(e.offset + 11, static_cast<std::uint8_t>(a));
            log += "attributes " + HexText(a) + "; ";
            break;
        }
        case 3: {
            // 0x00 ends the directory, hiding what follows; 0xE5 marks the entry free; 0x2E is the
            // dot of "." and ".."; 0x05 stands for a real first byte of 0xE5.
            const std::vector<std::uint32_t> firsts = {0x00, 0xE5, 0x2E, 0x05, 0x20, 0xFF, rng_.Next() & 0xFF};
            const std::uint32_t b = rng_.Pick(firsts);
            image_.SetByte(e.offset, static_cast<std::uint8_t>(b));
            log += "first name byte " + HexText(b) + "; ";
            break;
        }
        case 4:
            for (unsigned i = 0; i < 11; ++i) image_.SetByte(e.offset + i, static_cast<std::uint8_t>(rng_.Next()));
            log += "random name; ";
            break;
        default:
            for (unsigned i = 0; i < 32; ++i) image_.SetByte(e.offset + i, static_cast<std::uint8_t>(rng_.Next()));
            log += "random entry; ";
            break;
    }
}

void CardDamager::LongNameRun(std::string& log) {
    const DirRegion& r = rng_.Pick(base_.tree.regions);
    if (r.entries == 0) return;
    const std::uint32_t start = rng_.Below(r.entries);
    // Cuts the run at the end of the region: with 16 entries and start 10, at most 6 are written.
    // Since start is below r.entries, at least one is.
    const std::uint32_t count = std::min(1 + rng_.Below(40), r.entries - start);
    const std::uint32_t unitKind = rng_.Below(4);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t at = r.offset + 32ull * (start + k);
        // The ordered choice counts down with 0x40 on the first entry, as a valid run does: a
        // count of 3 gives 0x43, 0x02, 0x01. It is drawn per entry, so ordered and random numbers
        // mix within a run.
        const std::uint32_t sequence = rng_.Chance(30) ? (count - k) | (k == 0 ? 0x40 : 0) : rng_.Next() & 0xFF;
        image_.SetByte(at, static_cast<std::uint8_t>(sequence));
        image_.SetByte(at + 11, 0x0F);
        image_.SetByte(at + 12, 0);
        image_.SetByte(at + 13, static_cast<std::uint8_t>(rng_.Next()));
        image_.SetLe16(at + 26, rng_.Chance(90) ? 0 : rng_.Next() & 0xFFFF);
        // The offsets of the 13 UTF-16 units in a long-name entry, which go around the attribute,
        // type, checksum and cluster fields set above.
        for (const unsigned o : {1u, 3u, 5u, 7u, 9u, 14u, 16u, 18u, 20u, 22u, 24u, 28u, 30u}) {
            std::uint32_t unit = 0;
            switch (unitKind) {
                case 0: unit = 'a' + rng_.Below(26); break;
                case 1: unit = 0xD800 + rng_.Below(0x800); break;  // surrogates, paired or not
                // 0x0000 ends a long name and 0xFFFF pads the rest, so this kind mixes terminators
                // and padding in no valid order.
                case 2: unit = rng_.Chance(50) ? 0xFFFF : 0x0000; break;
                default: unit = rng_.Next() & 0xFFFF; break;
            }
            image_.SetLe16(at + o, unit);
        }
    }
    log += "long-name run of " + std::to_string(count) + " at " + HexText(r.offset + 32ull * start) + "; ";
}

void CardDamager::DotEntries(std::string& log) {
    // The pointers lead into the base card's tree, which is const here, so they stay valid.
    std::vector<const DirRegion*> firsts;
    for (const DirRegion& r : base_.tree.regions)
        if (r.firstOfSubdirectory) firsts.push_back(&r);
    if (firsts.empty()) return;
    const DirRegion& r = *rng_.Pick(firsts);
    const std::uint64_t at = r.offset + (rng_.Chance(70) ? 32 : 0);
    // Pointing ".." at the owner makes a directory its own parent. Some picks can match the right
    // value, such as the owner for "." or 0 for ".." directly below the root, and then change
    // nothing.
    std::vector<std::uint32_t> clusters = {0, 1, r.owner, g_.entryCount, 0xFFFF, 2 + rng_.Below(g_.entryCount - 2)};
    clusters.insert(clusters.end(), r.ancestors.begin(), r.ancestors.end());
    const std::uint32_t c = rng_.Pick(clusters);
    image_.SetLe16(at + 26, c);
    if (rng_.Chance(20)) image_.SetByte(at + 11, static_cast<std::uint8_t>(rng_.Next()));
    log += std::string(at == r.offset ? "\".\"" : "\"..\"") + " of cluster " + std::to_string(r.owner) + " -> " +
           HexText(c) + "; ";
}

// Offsets are drawn independently and may repeat, so n counts writes, not distinct bytes. The
// bytes can fall on entries in use as well as on unused ones.
void CardDamager::RegionBytes(std::string& log) {
    const DirRegion& r = rng_.Pick(base_.tree.regions);
    const std::uint32_t bytes = r.entries * 32;
    if (bytes == 0) return;
    const std::uint32_t n = 1 + rng_.Below(16);
    for (std::uint32_t k = 0; k < n; ++k)
        image_.SetByte(r.offset + rng_.Below(bytes), static_cast<std::uint8_t>(rng_.Next()));
    log += std::to_string(n) + " random bytes in the directory region at " + HexText(r.offset) + "; ";
}

}  // namespace nuvra::test
