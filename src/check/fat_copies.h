#pragma once
// Every FAT copy of a card as it lies there, for the checker: which copies
// differ and which are intact, the entries of the copy the check works on as
// it mends them, and the write that gives every copy the mended table.
#include <cstdint>
#include <vector>

#include "fat/fat_table.h"
#include "platform/result.h"

namespace nuvra {

class FatCopies {
public:
    FatCopies() = default;
    FatCopies(const FatCopies&) = delete;
    FatCopies& operator=(const FatCopies&) = delete;
    virtual ~FatCopies() = default;

    // Reads the sectors of every copy that hold entries, one request a copy,
    // and works on copy 0.  The layout comes from a parsed boot sector, which
    // keeps every copy inside the volume and able to hold its entries.
    Result Load(std::uint32_t blockHandle, const FatLayout& layout);

    [[nodiscard]] std::uint32_t CopyCount() const noexcept { return static_cast<std::uint32_t>(copies_.size()); }
    // A copy is intact when its entry 0 carries the media mark in its high
    // bits (0xFF0 of FAT12, 0xFFF0 of FAT16), as other checkers judge it.
    [[nodiscard]] bool Intact(std::uint32_t copy) const noexcept;
    // The entry bytes of the copy equal those of copy 0.
    [[nodiscard]] bool SameAsFirst(std::uint32_t copy) const noexcept;
    // Works on that copy from now on: the table becomes its entries.
    void Use(std::uint32_t copy);
    [[nodiscard]] std::uint32_t Used() const noexcept { return used_; }

    // Entries 0 .. Count() - 1; clusters are 2 .. Count() - 1.
    [[nodiscard]] std::uint32_t Count() const noexcept { return layout_.fatEntryCount; }
    [[nodiscard]] bool IsFat12() const noexcept { return layout_.isFat12; }
    [[nodiscard]] std::uint16_t Get(std::uint32_t n) const noexcept { return entries_[n]; }
    void Set(std::uint32_t n, std::uint16_t value) noexcept { entries_[n] = value; }
    [[nodiscard]] std::uint16_t EndMark() const noexcept { return layout_.isFat12 ? 0x0FFF : 0xFFFF; }
    [[nodiscard]] std::uint16_t BadMark() const noexcept { return layout_.isFat12 ? 0x0FF7 : 0xFFF7; }
    [[nodiscard]] bool IsEnd(std::uint32_t v) const noexcept {
        return layout_.isFat12 ? (v & 0x0FF8) == 0x0FF8 : (v & 0xFFF8) == 0xFFF8;
    }
    // A link the table can follow: a cluster of the volume.
    [[nodiscard]] bool IsLink(std::uint32_t v) const noexcept { return v >= 2 && v < Count(); }

    // Whether some copy on the card differs from the table.
    [[nodiscard]] bool Changed() const;
    // Writes the table to every copy that differs from it, in an order a
    // power cut cannot make worse.  The copy in use goes first, in two
    // steps: every change but the frees (cuts, new end marks, clusters taken
    // into use), then the frees, so that a cluster is free on the card only
    // once nothing there links to it.  Then the other copies; one before the
    // copy in use is not intact, and gets its sector of entry 0 last, so that
    // it reads as intact only once it holds the whole table.  Stops at the
    // first failed write; written counts the sectors that were.
    Result Write(std::uint32_t blockHandle, std::uint32_t& written) const;

private:
    [[nodiscard]] std::vector<std::uint8_t> Packed(const std::vector<std::uint16_t>& entries) const;
    // Writes the sectors where bytes differ from was, in runs, in order;
    // with entryZeroLast, sector 0 after all the others.
    Result WriteDifferences(std::uint32_t blockHandle, std::uint32_t copy, const std::vector<std::uint8_t>& was,
                            const std::vector<std::uint8_t>& now, bool entryZeroLast, std::uint32_t& written) const;

    FatLayout layout_{};
    std::uint32_t sectors_ = 0;                      // the sectors of a copy that hold entries
    std::vector<std::vector<std::uint8_t>> copies_;  // each copy's entry sectors as read
    std::vector<std::uint16_t> entries_;             // the table the check mends
    std::uint32_t used_ = 0;
};

}  // namespace nuvra
