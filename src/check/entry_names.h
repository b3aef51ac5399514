#pragma once
// The names of entries as the checker judges and shows them.
#include <cstdint>
#include <string>

namespace nuvra {

// An 8.3 name holds a byte no name may hold, as other checkers judge it: a
// control byte (but a first 0x05, which stands for 0xE5), one of
// " * . / : < > ? \ | or DEL, or a first byte that is a space.  Lower case,
// spaces inside and bytes from 0x80 up are names.  In a double-byte OEM code
// page (Windows) the trail byte of a character of two bytes belongs to it,
// whatever it is, as the systems of that code page write it (表 is 95 5C);
// fsck.fat, which reads no code page, takes such a '\' for a bad byte.
[[nodiscard]] bool IsBadShortName(const std::uint8_t* rawName) noexcept;
// The raw 8.3 name of "." and "..", space padded.
[[nodiscard]] bool IsDotName(const std::uint8_t* rawName) noexcept;
[[nodiscard]] bool IsDotDotName(const std::uint8_t* rawName) noexcept;
void StoreDotName(std::uint8_t* rawName, bool dotDot) noexcept;
// The k-th name a repair gives an entry it renames: FSCK0000.000,
// FSCK0001.000, ..., FSCK9999.000, FSCK0000.001, ... (k below 10,000,000).
void StoreRenameName(std::uint8_t* rawName, std::uint32_t k) noexcept;
// The dotted form of a raw 8.3 name as text.
[[nodiscard]] std::string ShortNameText(const std::uint8_t* rawName);
// UTF-16 units (up to the first 0x0000) as text.
[[nodiscard]] std::string UnitsText(const char16_t* units, std::size_t count);

}  // namespace nuvra
