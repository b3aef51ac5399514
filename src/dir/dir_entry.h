#pragma once
// The 32-byte directory entry on the medium, read and written at named offsets.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nuvra.h"
#include "platform/le.h"

namespace nuvra {

namespace dirent {
inline constexpr std::uint32_t kSize = 32;
inline constexpr unsigned kName = 0;  // 11 bytes: 8 base + 3 extension, space padded, no dot
inline constexpr unsigned kNameLength = 11;
inline constexpr unsigned kAttributes = 11;
// Other systems show the base (0x08) or the extension (0x10) of an 8.3 name in
// lower case when these bits of byte 12 are set.
inline constexpr unsigned kCaseFlags = 12;
inline constexpr std::uint8_t kLowerBase = 0x08;
inline constexpr std::uint8_t kLowerExtension = 0x10;
inline constexpr std::uint8_t kLowerCaseBits = kLowerBase | kLowerExtension;
// The creation time (10 ms units of its first two seconds, then DOS time and
// date) and the access date.
inline constexpr unsigned kCreatedCentis = 13;
inline constexpr unsigned kCreatedTime = 14;
inline constexpr unsigned kCreatedDate = 16;
inline constexpr unsigned kAccessedDate = 18;
inline constexpr unsigned kTime = 22;
inline constexpr unsigned kDate = 24;
inline constexpr unsigned kFirstCluster = 26;
inline constexpr unsigned kFileSize = 28;

// First byte of the name.
inline constexpr std::uint8_t kNeverUsed = 0x00;
inline constexpr std::uint8_t kDeleted = 0xE5;
inline constexpr std::uint8_t kDot = 0x2E;

// Attribute bits, as callers see them in EntryInfo.
inline constexpr std::uint8_t kReadOnly = NUVRA_ATTR_READ_ONLY;
inline constexpr std::uint8_t kHidden = NUVRA_ATTR_HIDDEN;
inline constexpr std::uint8_t kSystem = NUVRA_ATTR_SYSTEM;
inline constexpr std::uint8_t kVolumeLabel = NUVRA_ATTR_VOLUME;
inline constexpr std::uint8_t kDirectory = NUVRA_ATTR_DIRECTORY;
inline constexpr std::uint8_t kArchive = NUVRA_ATTR_ARCHIVE;
inline constexpr std::uint8_t kLongName = 0x0F;  // exactly this byte: a long-name entry
}  // namespace dirent

// What a new entry names: a file (archive) or a directory.
enum class EntryKind { kFile, kDirectory };

[[nodiscard]] inline bool IsFreeSlot(const std::uint8_t* e) noexcept {
    return e[0] == dirent::kNeverUsed || e[0] == dirent::kDeleted;
}
[[nodiscard]] inline bool IsLongNameEntry(const std::uint8_t* e) noexcept {
    return e[dirent::kAttributes] == dirent::kLongName;
}
// A run is the long-name entries in use right in front of an 8.3 entry, and
// that entry; a free slot ends a run of long-name entries without one.
[[nodiscard]] inline bool IsInUseLongName(const std::uint8_t* e) noexcept {
    return !IsFreeSlot(e) && IsLongNameEntry(e);
}
// The first entry of the run that the 8.3 entry at shortIndex ends.
[[nodiscard]] inline std::uint32_t RunStart(const std::uint8_t* entries, std::uint32_t shortIndex) noexcept {
    std::uint32_t first = shortIndex;
    while (first > 0 && IsInUseLongName(entries + std::size_t{first - 1} * dirent::kSize)) --first;
    return first;
}
// Calls visit(first, shortIndex) for the 8.3 entry of every run among
// entries[0, total), in medium order: first is the run's first entry.
// visit returns true to stop.
template <typename Visit>
void ForEachRun(const std::uint8_t* entries, std::uint32_t total, Visit visit) {
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::uint8_t* e = entries + std::size_t{i} * dirent::kSize;
        if (IsFreeSlot(e)) {
            first = i + 1;
        } else if (!IsLongNameEntry(e)) {
            if (visit(first, i)) return;
            first = i + 1;
        }
    }
}

[[nodiscard]] inline std::uint8_t EntryAttributes(const std::uint8_t* e) noexcept { return e[dirent::kAttributes]; }
[[nodiscard]] inline bool IsDirectoryEntry(const std::uint8_t* e) noexcept {
    return (EntryAttributes(e) & dirent::kDirectory) != 0;
}
// A volume label: the label bit without the directory bit.
[[nodiscard]] inline bool IsVolumeLabel(const std::uint8_t* e) noexcept {
    return (EntryAttributes(e) & (dirent::kVolumeLabel | dirent::kDirectory)) == dirent::kVolumeLabel;
}
[[nodiscard]] inline std::uint16_t EntryFirstCluster(const std::uint8_t* e) noexcept {
    return LoadLe16(e + dirent::kFirstCluster);
}
[[nodiscard]] inline std::uint32_t EntrySize(const std::uint8_t* e) noexcept { return LoadLe32(e + dirent::kFileSize); }
[[nodiscard]] inline std::uint16_t EntryDate(const std::uint8_t* e) noexcept { return LoadLe16(e + dirent::kDate); }
[[nodiscard]] inline std::uint16_t EntryTime(const std::uint8_t* e) noexcept { return LoadLe16(e + dirent::kTime); }

}  // namespace nuvra
