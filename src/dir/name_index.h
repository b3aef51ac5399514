#pragma once
// A directory's names by the hash of their compare keys, so that a name
// search looks at the few 8.3 entries whose 8.3 name or long name may be the
// one asked for instead of walking them all.  The index only gives
// candidates, some of them stale: the caller checks each against the entries
// as they are now.  It never misses one, as long as every change of an entry
// is told by Touch before the next lookup; the run that holds the changed
// entry is looked at again then.  A lookup that the index cannot answer
// (too few entries to be worth it, too many for its 16-bit indexes, no
// memory) says so, and the caller walks the entries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvra {

class NameIndex {
public:
    // Smaller directories are walked: an index would save next to nothing.
    static constexpr std::uint32_t kMinEntries = 64;
    // Entry indexes are kept in 16 bits.
    static constexpr std::uint32_t kMaxEntries = 65536;

    // Forgets everything (the entries were replaced): the next lookup builds anew.
    void Clear() noexcept;
    // The entry at index changed, or is about to.
    void Touch(std::uint32_t index) noexcept;
    // Calls visit(shortIndex) for each 8.3 entry among entries[0, total)
    // whose 8.3 name or long name hashes to hash (ShortNameHash,
    // LongNameHash), and for some that no longer do, or lie past total.
    // False when the index cannot answer; the caller then walks the entries.
    template <typename Visit>
    bool Candidates(const std::uint8_t* entries, std::uint32_t total, std::uint32_t hash, Visit visit);
    // After Candidates answered: every 8.3 name of the entries is printable
    // ASCII (its text is its bytes, whichever way it is read).
    [[nodiscard]] bool PlainShortNames() const noexcept { return !oddShortName_; }
    // The bytes the index holds.
    [[nodiscard]] std::size_t HeldBytes() const noexcept { return slots_.capacity() * sizeof(std::uint32_t); }

private:
    static constexpr unsigned kMaxTouches = 32;

    [[nodiscard]] bool Refresh(const std::uint8_t* entries, std::uint32_t total);
    [[nodiscard]] bool Build(const std::uint8_t* entries, std::uint32_t total);
    // Adds the names of the 8.3 entry at shortIndex, whose run starts at first.
    void AddEntry(const std::uint8_t* entries, std::uint32_t first, std::uint32_t shortIndex);
    void Add(std::uint32_t hash, std::uint32_t index);
    [[nodiscard]] static std::uint32_t Tag(std::uint32_t hash) noexcept { return (hash >> 16) | 0x8000u; }

    // (Tag << 16) | entry index; 0 is an empty slot.  A power of two long,
    // never more than half used.
    std::vector<std::uint32_t> slots_;
    std::uint32_t used_ = 0;
    bool built_ = false;
    bool full_ = false;          // an Add found no room: the next lookup builds anew
    bool oddShortName_ = false;  // an 8.3 name added since the build is not printable ASCII
    std::array<std::uint32_t, kMaxTouches> touched_{};
    unsigned touches_ = 0;
    bool overflowed_ = false;  // more touches than touched_ holds
};

template <typename Visit>
bool NameIndex::Candidates(const std::uint8_t* entries, std::uint32_t total, std::uint32_t hash, Visit visit) {
    if (total < kMinEntries || total > kMaxEntries || !Refresh(entries, total)) return false;
    const auto mask = static_cast<std::uint32_t>(slots_.size() - 1);
    const std::uint32_t tag = Tag(hash);
    for (std::uint32_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
        if ((slots_[at] >> 16) == tag) visit(slots_[at] & 0xFFFFu);
    }
    return true;
}

}  // namespace nuvra
