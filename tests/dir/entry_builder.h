#pragma once
// Builds directory entries one after another, for the tests of names and
// lookup: 8.3 entries, long-name runs as BuildLongEntries makes them, and
// hand-made long-name entries for damaged or hostile runs.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "platform/le.h"

namespace nuvra::test {

inline const std::uint8_t* Raw(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// A buffer of entries built one after another.
class Entries {
public:
    Entries& Short(const char* raw, std::uint8_t attributes = dirent::kArchive, std::uint16_t firstCluster = 0,
                   std::uint32_t size = 0, std::uint16_t date = 0, std::uint16_t time = 0) {
        std::array<std::uint8_t, 32> e{};
        std::memcpy(e.data(), raw, 11);
        e[dirent::kAttributes] = attributes;
        StoreLe16(e.data() + dirent::kFirstCluster, firstCluster);
        StoreLe32(e.data() + dirent::kFileSize, size);
        StoreLe16(e.data() + dirent::kDate, date);
        StoreLe16(e.data() + dirent::kTime, time);
        Append(e.data());
        return *this;
    }
    Entries& Long(const char* name, const char* raw) {
        const LongEntries built = BuildLongEntries(name, Raw(raw));
        for (std::uint32_t k = 0; k < built.count; ++k) Append(built.bytes.get() + 32 * k);
        return *this;
    }
    // One long-name entry of 13 units all equal to unit.
    Entries& LongRaw(std::uint8_t sequence, std::uint16_t unit, std::uint8_t checksum = 0) {
        std::array<std::uint8_t, 32> e{};
        e[lfn::kSequence] = sequence;
        e[lfn::kAttributes] = 0x0F;
        e[lfn::kChecksum] = checksum;
        for (unsigned j = 0; j < 5; ++j) StoreLe16(e.data() + lfn::kPart1 + 2 * j, unit);
        for (unsigned j = 0; j < 6; ++j) StoreLe16(e.data() + lfn::kPart2 + 2 * j, unit);
        for (unsigned j = 0; j < 2; ++j) StoreLe16(e.data() + lfn::kPart3 + 2 * j, unit);
        Append(e.data());
        return *this;
    }
    // Gives the long-name entries in use right in front of the last entry the
    // checksum of its 8.3 name, as a run written for it carries.
    Entries& Sign() {
        const std::uint32_t last = Count() - 1;
        const std::uint8_t checksum = ShortNameChecksum(At(last));
        for (std::uint32_t i = last; i > 0 && IsInUseLongName(At(i - 1)); --i) At(i - 1)[lfn::kChecksum] = checksum;
        return *this;
    }
    Entries& Free(std::uint8_t first = dirent::kNeverUsed) {
        std::array<std::uint8_t, 32> e{};
        e[0] = first;
        Append(e.data());
        return *this;
    }
    // Fills up with never-used slots to count entries.
    Entries& PadTo(std::uint32_t count) {
        if (bytes_.size() < std::size_t{count} * 32) bytes_.resize(std::size_t{count} * 32, 0);
        return *this;
    }
    [[nodiscard]] const std::uint8_t* Data() const { return bytes_.data(); }
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    [[nodiscard]] std::uint32_t Count() const { return static_cast<std::uint32_t>(bytes_.size() / 32); }
    std::uint8_t* At(std::uint32_t i) { return bytes_.data() + 32 * i; }

private:
    void Append(const std::uint8_t* e) { bytes_.insert(bytes_.end(), e, e + 32); }
    std::vector<std::uint8_t> bytes_;
};

// A root-like directory of these entries, in memory: one flag for the whole
// region; on volume when given.
inline std::unique_ptr<Directory> MakeRoot(const Entries& entries, Volume* volume = nullptr) {
    auto d = std::make_unique<Directory>();
    d->LayOutForTesting(volume, 0, entries.Bytes(), entries.Count(), entries.Count());
    return d;
}

}  // namespace nuvra::test
