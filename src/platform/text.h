#pragma once
// Text in the system's code page (UTF-8 on Linux) and UTF-16, as long names
// are stored on the medium.
#include <cstddef>
#include <cstdint>

namespace nuvra {

// Long names are at most 259 UTF-16 units; their code-page form may take up to
// 3 bytes a unit, and a terminator.
inline constexpr std::size_t kMaxLongNameUnits = 259;
inline constexpr std::size_t kMaxLongNameBytes = kMaxLongNameUnits * 3 + 1;

// Converts NUL-terminated code-page text to UTF-16 into dst (capacity units,
// terminator included).  Gives the number of units before the terminator, or
// -1 when the text does not fit or is not valid in the code page; dst is then
// left terminated at the last whole character that fitted (when capacity > 0).
[[nodiscard]] long AnsiToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept;

// Converts UTF-16 (units up to the first 0x0000 or srcUnits, whichever comes
// first) to NUL-terminated code-page text in dst (capacity bytes).  Gives the
// number of bytes before the terminator, or -1 when it does not fit (dst is
// then terminated empty).  Lone surrogates become U+FFFD.
[[nodiscard]] long Utf16ToAnsi(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept;

// Compares two code-page texts without regard to case, folding non-ASCII
// letters too (É matches é): < 0, 0 or > 0, as lstrcmpiA.
[[nodiscard]] int CompareNoCase(const char* a, const char* b) noexcept;
[[nodiscard]] inline bool EqualsNoCase(const char* a, const char* b) noexcept { return CompareNoCase(a, b) == 0; }

// ASCII upper-casing: only a to z change (8.3 names are upper-cased so).
[[nodiscard]] constexpr char AsciiUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace nuvra
