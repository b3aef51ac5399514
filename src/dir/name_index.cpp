#include "dir/name_index.h"

#include <algorithm>
#include <bit>
#include <new>
#include <optional>

#include "dir/dir_entry.h"
#include "dir/names.h"

namespace nuvra {
namespace {

[[nodiscard]] const std::uint8_t* At(const std::uint8_t* entries, std::uint32_t i) noexcept {
    return entries + std::size_t{i} * dirent::kSize;
}

}  // namespace

void NameIndex::Clear() noexcept {
    built_ = false;
    touches_ = 0;
    overflowed_ = false;
}

void NameIndex::Touch(std::uint32_t index) noexcept {
    if (!built_) return;  // the build will see it
    if (touches_ == kMaxTouches) {
        overflowed_ = true;
        return;
    }
    touched_[touches_++] = index;
}

bool NameIndex::Refresh(const std::uint8_t* entries, std::uint32_t total) {
    if (built_ && !overflowed_ && !full_) {
        for (unsigned k = 0; k < touches_; ++k) {
            // The changed entry belongs to the run that ends at the next
            // entry neither free nor a long-name entry.
            std::uint32_t s = touched_[k];
            while (s < total && IsInUseLongName(At(entries, s))) ++s;
            if (s >= total || IsFreeSlot(At(entries, s))) continue;
            AddEntry(entries, RunStart(entries, s), s);
        }
        touches_ = 0;
        if (!full_) return true;
    }
    return Build(entries, total);
}

bool NameIndex::Build(const std::uint8_t* entries, std::uint32_t total) {
    Clear();
    full_ = false;
    oddShortName_ = false;
    used_ = 0;
    // Room for every name at most half full: each 8.3 entry has one, and one
    // more when a long name stands in front of it.
    std::uint32_t names = 0;
    ForEachRun(entries, total, [&](std::uint32_t first, std::uint32_t shortIndex) {
        names += first < shortIndex ? 2 : 1;
        return false;
    });
    try {
        slots_.assign(std::bit_ceil(std::uint32_t{2} * names + 64), 0);
    } catch (const std::bad_alloc&) {
        slots_ = {};
        return false;
    }
    ForEachRun(entries, total, [&](std::uint32_t first, std::uint32_t shortIndex) {
        AddEntry(entries, first, shortIndex);
        return false;
    });
    built_ = true;
    return true;
}

void NameIndex::AddEntry(const std::uint8_t* entries, std::uint32_t first, std::uint32_t shortIndex) {
    const std::uint8_t* e = At(entries, shortIndex);
    // A first byte 0x05 stands for 0xE5.
    if (e[0] == 0x05 || !std::all_of(e, e + dirent::kNameLength, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; }))
        oddShortName_ = true;
    Add(ShortNameHash(e), shortIndex);
    if (const std::optional<std::uint32_t> h = LongNameHash(At(entries, first), shortIndex - first))
        Add(*h, shortIndex);
}

void NameIndex::Add(std::uint32_t hash, std::uint32_t index) {
    const auto mask = static_cast<std::uint32_t>(slots_.size() - 1);
    const std::uint32_t value = (Tag(hash) << 16) | index;
    std::uint32_t at = hash & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        if (slots_[at] == value) return;
    }
    if (std::size_t{used_ + 1} * 2 > slots_.size()) {
        full_ = true;
        return;
    }
    slots_[at] = value;
    ++used_;
}

}  // namespace nuvra
