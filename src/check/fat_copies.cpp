#include "check/fat_copies.h"

#include <algorithm>

#include "medium/medium.h"
#include "volume/volume_params.h"

namespace nuvra {

namespace {

// The high bits of entry 0 on every copy a formatter wrote: the media byte,
// 0xF0 or above, under all-ones.
constexpr std::uint16_t kFat12MediaMark = 0x0FF0;
constexpr std::uint16_t kFat16MediaMark = 0xFFF0;

}  // namespace

Result FatCopies::Load(std::uint32_t blockHandle, const FatLayout& layout) {
    layout_ = layout;
    const std::uint64_t bytes = FatBytesForEntries(layout.fatEntryCount, layout.isFat12);
    sectors_ = static_cast<std::uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
    // The boot sector's parse has made sure each copy holds its entries; a
    // layout from anywhere else is refused rather than read past.
    if (sectors_ == 0 || sectors_ > layout.sectorsPerFat || layout.fatCount == 0) return NUVRA_E_BAD_FORMAT;
    copies_.assign(layout.fatCount, std::vector<std::uint8_t>(std::size_t{sectors_} * kSectorSize, 0));
    for (std::uint32_t k = 0; k < layout.fatCount; ++k) {
        const Result r =
            ReadSectors(blockHandle, copies_[k].data(), layout.firstFatSector + k * layout.sectorsPerFat, sectors_);
        if (!Ok(r)) return r;
    }
    Use(0);
    return NUVRA_OK;
}

bool FatCopies::Intact(std::uint32_t copy) const noexcept {
    const std::uint16_t mark = layout_.isFat12 ? kFat12MediaMark : kFat16MediaMark;
    return (LoadFatEntry(copies_[copy].data(), 0, layout_.isFat12) & mark) == mark;
}

bool FatCopies::SameAsFirst(std::uint32_t copy) const noexcept {
    const auto bytes = static_cast<std::size_t>(FatBytesForEntries(layout_.fatEntryCount, layout_.isFat12));
    return std::equal(copies_[copy].begin(), copies_[copy].begin() + static_cast<std::ptrdiff_t>(bytes),
                      copies_[0].begin());
}

void FatCopies::Use(std::uint32_t copy) {
    used_ = copy;
    entries_.resize(layout_.fatEntryCount);
    for (std::uint32_t n = 0; n < layout_.fatEntryCount; ++n)
        entries_[n] = LoadFatEntry(copies_[copy].data(), n, layout_.isFat12);
}

std::vector<std::uint8_t> FatCopies::Packed(const std::vector<std::uint16_t>& entries) const {
    // The bytes of the copy in use, so that what no entry holds (the spare
    // nibble after an odd count of FAT12 entries) stays as it was.
    std::vector<std::uint8_t> bytes = copies_[used_];
    for (std::uint32_t n = 0; n < layout_.fatEntryCount; ++n)
        StoreFatEntry(bytes.data(), n, entries[n], layout_.isFat12);
    return bytes;
}

bool FatCopies::Changed() const {
    const std::vector<std::uint8_t> now = Packed(entries_);
    return std::any_of(copies_.begin(), copies_.end(), [&](const std::vector<std::uint8_t>& c) { return c != now; });
}

Result FatCopies::WriteDifferences(std::uint32_t blockHandle, std::uint32_t copy, const std::vector<std::uint8_t>& was,
                                   const std::vector<std::uint8_t>& now, bool entryZeroLast,
                                   std::uint32_t& written) const {
    const std::uint32_t first = layout_.firstFatSector + copy * layout_.sectorsPerFat;
    const auto differs = [&](std::uint32_t s) {
        const auto at = static_cast<std::ptrdiff_t>(std::size_t{s} * kSectorSize);
        return !std::equal(was.begin() + at, was.begin() + at + kSectorSize, now.begin() + at);
    };
    const auto put = [&](std::uint32_t s, std::uint32_t end) -> Result {
        const Result r = WriteSectors(blockHandle, now.data() + std::size_t{s} * kSectorSize, first + s, end - s);
        if (Ok(r)) written += end - s;
        return r;
    };
    const std::uint32_t from = entryZeroLast ? 1 : 0;
    for (std::uint32_t s = from; s < sectors_;) {
        if (!differs(s)) {
            ++s;
            continue;
        }
        std::uint32_t end = s + 1;
        while (end < sectors_ && differs(end)) ++end;
        if (const Result r = put(s, end); !Ok(r)) return r;
        s = end;
    }
    if (entryZeroLast && differs(0)) return put(0, 1);
    return NUVRA_OK;
}

Result FatCopies::Write(std::uint32_t blockHandle, std::uint32_t& written) const {
    const std::vector<std::uint16_t>& now = entries_;
    // The copy in use without the frees: every cluster the mends free keeps
    // its old entry until the second step.
    std::vector<std::uint16_t> cutOnly = now;
    for (std::uint32_t n = 2; n < layout_.fatEntryCount; ++n) {
        const std::uint16_t was = LoadFatEntry(copies_[used_].data(), n, layout_.isFat12);
        if (now[n] == 0 && was != 0) cutOnly[n] = was;
    }
    const std::vector<std::uint8_t> stepOne = Packed(cutOnly);
    const std::vector<std::uint8_t> stepTwo = Packed(now);
    if (const Result r = WriteDifferences(blockHandle, used_, copies_[used_], stepOne, false, written); !Ok(r))
        return r;
    if (const Result r = WriteDifferences(blockHandle, used_, stepOne, stepTwo, false, written); !Ok(r)) return r;
    for (std::uint32_t k = 0; k < CopyCount(); ++k) {
        if (k == used_) continue;
        if (const Result r = WriteDifferences(blockHandle, k, copies_[k], stepTwo, k < used_, written); !Ok(r))
            return r;
    }
    return NUVRA_OK;
}

}  // namespace nuvra
