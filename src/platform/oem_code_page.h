#pragma once
// The OEM code page of 8.3 names.  Other systems store bytes 0x80-0xFF of an
// 8.3 name in their OEM code page; code page 850 (multilingual Latin-1) is
// what DOS, Windows and mtools write in the West, so that is how we read them.
// The table is the public header's (nuvra_code_page.h), which callers use to
// show the 8.3 names of a listing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nuvra_code_page.h"

namespace nuvra {

// The code point of one byte of an 8.3 name: below 0x80 as it is, above by
// code page 850.
[[nodiscard]] inline char32_t OemToCodePoint(std::uint8_t byte) noexcept {
    return static_cast<char32_t>(nuvra_cp850_code_point(byte));
}

// The byte of an 8.3 name for a code point: below 0x80 itself, above it the
// code page 850 byte; nothing when the code page lacks the character.
[[nodiscard]] inline std::optional<std::uint8_t> CodePointToOem(char32_t c) noexcept {
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        if (OemToCodePoint(static_cast<std::uint8_t>(b)) == c) return static_cast<std::uint8_t>(b);
    }
    return std::nullopt;
}

// The capital of a byte of an 8.3 name, as other systems store 8.3 names:
// ASCII a to z, and the small letters of code page 850 whose capital it
// holds too (é to É, ı to I); every other byte stays (ß, ÿ, µ and ƒ have no
// capital there).
[[nodiscard]] inline std::uint8_t OemUpper(std::uint8_t byte) noexcept {
    if (byte >= 'a' && byte <= 'z') return static_cast<std::uint8_t>(byte - 32);
    if (byte < 0x80) return byte;
    const char32_t c = OemToCodePoint(byte);
    if (c == 0x0131) return 'I';  // dotless i
    // The small letters of Latin-1 stand 0x20 above their capitals.
    if (c < 0xE0 || c > 0xFE || c == 0xF7) return byte;
    const std::optional<std::uint8_t> capital = CodePointToOem(c - 0x20);
    return capital ? *capital : byte;
}

// The small letter of a byte of an 8.3 name, as other systems show an 8.3
// name whose lower-case flags are set: ASCII A to Z, and the capitals of
// code page 850 whose small letter it holds too (É to é); every other byte
// stays.
[[nodiscard]] inline std::uint8_t OemLower(std::uint8_t byte) noexcept {
    if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(byte + 32);
    if (byte < 0x80) return byte;
    const char32_t c = OemToCodePoint(byte);
    // The capitals of Latin-1 stand 0x20 below their small letters.
    if (c < 0xC0 || c > 0xDE || c == 0xD7) return byte;
    const std::optional<std::uint8_t> small = CodePointToOem(c + 0x20);
    return small ? *small : byte;
}

// The UTF-8 bytes one byte of an 8.3 name takes at most.
inline constexpr std::size_t kOemUtf8BytesPerByte = NUVRA_CP850_UTF8_MAX;

// The UTF-8 text of count bytes of an 8.3 name (all of them, a NUL byte
// included: trimming padding is the caller's business).
inline std::string OemNameToUtf8(const std::uint8_t* bytes, std::size_t count) {
    std::string text(count * kOemUtf8BytesPerByte + 1, '\0');
    text.resize(nuvra_cp850_to_utf8(bytes, count, text.data(), text.size()));
    return text;
}

}  // namespace nuvra
