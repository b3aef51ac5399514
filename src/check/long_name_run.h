#pragma once
// A run of long-name entries as the checker follows it through a directory:
// started by the entry that carries the last-entry flag, continued by each
// sequence number down to 1, and ended by the 8.3 entry it names.
#include <array>
#include <cstdint>
#include <string>

#include "dir/names.h"

namespace nuvra {

class LongNameRun {
public:
    [[nodiscard]] bool Active() const noexcept { return active_; }
    void Clear() noexcept { active_ = false; }
    // Starts a run at the entry in slot, which carries the last-entry flag.
    void Start(std::uint32_t slot, const std::uint8_t* entry) noexcept;
    // The sequence number the next entry of the run must carry (0 once the
    // run reached 1 and wants its 8.3 entry).
    [[nodiscard]] unsigned Expected() const noexcept { return expected_; }
    // Takes the next entry of the run, which carries Expected().
    void Continue(std::uint32_t slot, const std::uint8_t* entry) noexcept;
    [[nodiscard]] bool Complete() const noexcept { return active_ && expected_ == 0; }
    [[nodiscard]] std::uint8_t Checksum() const noexcept { return checksum_; }
    [[nodiscard]] std::uint32_t FirstSlot() const noexcept { return first_; }
    [[nodiscard]] std::uint32_t LastSlot() const noexcept { return last_; }
    // The units the run holds so far, as text, up to the name's end.
    [[nodiscard]] std::string Text() const;

    // The 13 units of one long-name entry as text.
    [[nodiscard]] static std::string EntryText(const std::uint8_t* entry);

private:
    void Take(const std::uint8_t* entry) noexcept;

    static constexpr std::size_t kUnits = lfn::kMaxEntries * lfn::kUnitsPerEntry;
    std::array<char16_t, kUnits> units_{};
    std::uint32_t have_ = 0;  // bit s - 1: the entry of sequence number s is there
    bool active_ = false;
    unsigned expected_ = 0;
    std::uint8_t checksum_ = 0;
    std::uint32_t first_ = 0;
    std::uint32_t last_ = 0;
};

}  // namespace nuvra
