#pragma once
// A FAT laid on a simulated card, built from a list of entry values with a
// packer of the tests' own (FAT12 by whole triples), and a FatTable loaded
// from it.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_test.h"
#include "fat/fat_table.h"
#include "support/sim_card.h"

namespace nuvra::test {

// FAT12 bytes for entries 0 .. entries.size() - 1, by the triple rule: entries
// n, n + 1 (n even) share bytes 3n/2 .. 3n/2 + 2.  An odd count packs a 0 as
// the last triple's second half.  bytes is the size of the copy.
inline std::vector<std::uint8_t> PackFat12Triples(const std::vector<std::uint16_t>& entries, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes, 0);
    for (std::size_t n = 0; n < entries.size(); n += 2) {
        const std::uint32_t a = entries[n] & 0xFFFu;
        const std::uint32_t b = n + 1 < entries.size() ? entries[n + 1] & 0xFFFu : 0;
        const std::uint32_t triple = a | (b << 12);  // 24 bits, little-endian
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t at = 3 * n / 2 + k;
            if (at < out.size()) out[at] = static_cast<std::uint8_t>(triple >> (8 * k));
        }
    }
    return out;
}

inline std::vector<std::uint8_t> PackFat16Words(const std::vector<std::uint16_t>& entries, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes, 0);
    for (std::size_t n = 0; n < entries.size() && 2 * n + 1 < bytes; ++n) {
        out[2 * n] = static_cast<std::uint8_t>(entries[n]);
        out[2 * n + 1] = static_cast<std::uint8_t>(entries[n] >> 8);
    }
    return out;
}

// The smallest layout for count entries: FAT copies from sector 1.
inline FatLayout MakeLayout(bool isFat12, std::uint32_t count, std::uint32_t fatCount = 2) {
    FatLayout layout;
    layout.firstFatSector = 1;
    const std::uint32_t bytes = isFat12 ? (count * 3 + 1) / 2 : count * 2;
    layout.sectorsPerFat = (bytes + 511) / 512;
    layout.bytesPerSector = 512;
    layout.fatCount = fatCount;
    layout.fatEntryCount = count;
    layout.isFat12 = isFat12;
    return layout;
}

// Entries 0 and 1 as a fresh format writes them; everything else free.
inline std::vector<std::uint16_t> FreshEntries(bool isFat12, std::uint32_t count) {
    std::vector<std::uint16_t> entries(count, 0);
    entries[0] = isFat12 ? 0xFF8 : 0xFFF8;
    entries[1] = isFat12 ? 0xFFF : 0xFFFF;
    return entries;
}

// A card holding every FAT copy of the layout, and a table loaded from it.
class FatCard {
public:
    FatCard(const FatLayout& layout, const std::vector<std::uint8_t>& copy)
        : layout_(layout), card_(layout.firstFatSector + layout.fatCount * layout.sectorsPerFat + 8) {
        for (std::uint32_t k = 0; k < layout.fatCount; ++k) WriteCopy(k, copy);
        if (CVN_OpenDev(card_.DeviceName().c_str(), &handle_) != CVN_OK) ADD_FAILURE() << "cannot open the card";
        else open_ = true;
    }
    // From entry values, packed the way the layout's FAT type wants.
    FatCard(const FatLayout& layout, const std::vector<std::uint16_t>& entries)
        : FatCard(layout, layout.isFat12 ? PackFat12Triples(entries, CopyBytes(layout))
                                         : PackFat16Words(entries, CopyBytes(layout))) {}
    ~FatCard() {
        if (open_) static_cast<void>(CVN_CloseDev(handle_));
    }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    static std::size_t CopyBytes(const FatLayout& layout) { return std::size_t{layout.sectorsPerFat} * 512; }

    // Loads the table; the code Load raised, or NUVRA_OK.
    Result Load() {
        try {
            table.Load(handle_, layout_);
        } catch (const ResultError& e) {
            return e.code;
        }
        return NUVRA_OK;
    }

    std::vector<std::uint8_t> Copy(std::uint32_t k) const {
        std::vector<std::uint8_t> bytes(CopyBytes(layout_));
        card_.Read(Offset(k), bytes.data(), bytes.size());
        return bytes;
    }
    void WriteCopy(std::uint32_t k, const std::vector<std::uint8_t>& bytes) {
        card_.Write(Offset(k), bytes.data(), bytes.size());
    }

    [[nodiscard]] SimCard& Card() { return card_; }
    [[nodiscard]] std::uint32_t Handle() const { return handle_; }
    [[nodiscard]] const FatLayout& Layout() const { return layout_; }

    FatTable table;

private:
    std::uint64_t Offset(std::uint32_t k) const {
        return (std::uint64_t{layout_.firstFatSector} + std::uint64_t{k} * layout_.sectorsPerFat) * 512;
    }

    FatLayout layout_;
    SimCard card_;
    std::uint32_t handle_ = 0;
    bool open_ = false;
};

// Every entry of the table, 0 .. fatEntryCount - 1.
inline std::vector<std::uint16_t> Entries(const FatTable& table) {
    std::vector<std::uint16_t> out(table.Layout().fatEntryCount);
    for (std::uint32_t n = 0; n < out.size(); ++n) out[n] = table.Entry(n);
    return out;
}

}  // namespace nuvra::test
