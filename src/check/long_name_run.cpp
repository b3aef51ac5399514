#include "check/long_name_run.h"

#include "check/entry_names.h"
#include "platform/le.h"

namespace nuvra {

namespace {

// Byte offset, inside a long-name entry, of its unit j (0 to 12).
constexpr unsigned UnitOffset(unsigned j) noexcept {
    if (j < 5) return lfn::kPart1 + 2 * j;
    if (j < 11) return lfn::kPart2 + 2 * (j - 5);
    return lfn::kPart3 + 2 * (j - 11);
}

}  // namespace

void LongNameRun::Start(std::uint32_t slot, const std::uint8_t* entry) noexcept {
    units_.fill(0);
    have_ = 0;
    active_ = true;
    first_ = slot;
    last_ = slot;
    checksum_ = entry[lfn::kChecksum];
    const unsigned sequence = entry[lfn::kSequence] & lfn::kSequenceMask;
    Take(entry);
    expected_ = sequence == 0 ? 0 : sequence - 1;
}

void LongNameRun::Continue(std::uint32_t slot, const std::uint8_t* entry) noexcept {
    last_ = slot;
    Take(entry);
    if (expected_ > 0) --expected_;
}

void LongNameRun::Take(const std::uint8_t* entry) noexcept {
    // Sequence numbers beyond the longest name a run may hold are kept out.
    const unsigned sequence = entry[lfn::kSequence] & lfn::kSequenceMask;
    if (sequence == 0 || sequence > lfn::kMaxEntries) return;
    have_ |= 1u << (sequence - 1);
    for (unsigned j = 0; j < lfn::kUnitsPerEntry; ++j)
        units_[(sequence - 1) * lfn::kUnitsPerEntry + j] = static_cast<char16_t>(LoadLe16(entry + UnitOffset(j)));
}

std::string LongNameRun::Text() const {
    // The parts the run holds, in order: a run cut short still shows what it has.
    std::array<char16_t, kUnits> text{};
    std::size_t n = 0;
    for (unsigned s = 0; s < lfn::kMaxEntries; ++s) {
        if ((have_ & (1u << s)) == 0) continue;
        for (unsigned j = 0; j < lfn::kUnitsPerEntry; ++j) {
            const char16_t u = units_[s * lfn::kUnitsPerEntry + j];
            if (u == 0 || u == 0xFFFF) break;
            text[n++] = u;
        }
    }
    return UnitsText(text.data(), n);
}

std::string LongNameRun::EntryText(const std::uint8_t* entry) {
    std::array<char16_t, lfn::kUnitsPerEntry> units{};
    unsigned n = 0;
    for (; n < lfn::kUnitsPerEntry; ++n) {
        units[n] = static_cast<char16_t>(LoadLe16(entry + UnitOffset(n)));
        if (units[n] == 0 || units[n] == 0xFFFF) break;
    }
    return UnitsText(units.data(), n);
}

}  // namespace nuvra
