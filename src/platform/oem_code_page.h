#pragma once
// The OEM code page of 8.3 names.  Other systems store bytes 0x80-0xFF of an
// 8.3 name in their OEM code page; code page 850 (multilingual Latin-1) is
// what DOS, Windows and mtools write in the West, so that is how we read them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nuvra {

// The code points of bytes 0x80-0xFF in code page 850.
inline constexpr std::array<char16_t, 128> kCodePage850High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // 0xB0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // 0xC8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // 0xD0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // 0xD8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // 0xE0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // 0xE8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // 0xF0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// The byte of an 8.3 name for a code point: below 0x80 itself, above it the
// code page 850 byte; nothing when the code page lacks the character.
[[nodiscard]] constexpr std::optional<std::uint8_t> CodePointToOem(char32_t c) noexcept {
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    for (std::size_t i = 0; i < kCodePage850High.size(); ++i) {
        if (kCodePage850High[i] == c) return static_cast<std::uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

// The capital of a byte of an 8.3 name, as other systems store 8.3 names:
// ASCII a to z, and the small letters of code page 850 whose capital it
// holds too (é to É, ı to I); every other byte stays (ß, ÿ, µ and ƒ have no
// capital there).
[[nodiscard]] constexpr std::uint8_t OemUpper(std::uint8_t byte) noexcept {
    if (byte >= 'a' && byte <= 'z') return static_cast<std::uint8_t>(byte - 32);
    if (byte < 0x80) return byte;
    const char32_t c = kCodePage850High[byte - 0x80u];
    if (c == 0x0131) return 'I';  // dotless i
    // The small letters of Latin-1 stand 0x20 above their capitals.
    if (c < 0xE0 || c > 0xFE || c == 0xF7) return byte;
    const std::optional<std::uint8_t> capital = CodePointToOem(c - 0x20);
    return capital ? *capital : byte;
}

// The UTF-8 bytes one byte of an 8.3 name takes at most (every code point of
// the table is below U+10000).
inline constexpr std::size_t kOemUtf8BytesPerByte = 3;

// The code point of one byte of an 8.3 name: below 0x80 as it is, above by
// code page 850.
[[nodiscard]] constexpr char32_t OemToCodePoint(std::uint8_t byte) noexcept {
    return byte < 0x80 ? char32_t{byte} : char32_t{kCodePage850High[byte - 0x80u]};
}

// Appends the UTF-8 form of c (below U+10000) to out, which has room for 3
// bytes; gives the end of what it wrote.
constexpr char* AppendUtf8Bmp(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The UTF-8 text of count bytes of an 8.3 name (all of them, a NUL byte
// included: trimming padding is the caller's business).
inline std::string OemNameToUtf8(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * kOemUtf8BytesPerByte);
    for (std::size_t i = 0; i < count; ++i) {
        char buffer[kOemUtf8BytesPerByte];
        const char* end = AppendUtf8Bmp(OemToCodePoint(bytes[i]), buffer);
        text.append(buffer, static_cast<std::size_t>(end - buffer));
    }
    return text;
}

}  // namespace nuvra
