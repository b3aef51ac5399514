#pragma once
// The OEM code page of 8.3 names.  Other systems store bytes 0x80-0xFF of an
// 8.3 name in their OEM code page.  On Linux that is code page 850
// (multilingual Latin-1), what DOS, Windows and mtools write in the West; its
// table is the public header's (nuvra_code_page.h), which callers use to show
// the 8.3 names of a listing.  On Windows it is the system's own OEM code
// page (GetOEMCP), read once (oem_code_page_win32.cpp): single-byte ones (437,
// 850, 866, ...) and double-byte ones (932, 936, 949, 950), where a lead byte
// and the trail byte after it are one character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nuvra_code_page.h"

namespace nuvra {

// What the code page gives for bytes that are no character of it.
inline constexpr char32_t kOemNoCharacter = 0xFFFD;

// A character of the code page as bytes: length 0 when it has none.
struct OemBytes {
    std::uint8_t bytes[2] = {0, 0};
    unsigned length = 0;
};

// The capital of a byte of code page 850, as other systems store 8.3 names:
// ASCII a to z, and the small letters whose capital the code page holds too
// (é to É, ı to I); every other byte stays (ß, ÿ, µ and ƒ have no capital
// there).
[[nodiscard]] std::uint8_t Cp850Upper(std::uint8_t byte) noexcept;
// The small letter of a byte of code page 850: ASCII A to Z, and the
// capitals whose small letter it holds too (É to é); every other byte stays.
[[nodiscard]] std::uint8_t Cp850Lower(std::uint8_t byte) noexcept;

#ifdef _WIN32
// The code page in use (GetOEMCP, or 850 where that is none this library
// reads: UTF-8, or one of more than two bytes a character).
[[nodiscard]] unsigned OemCodePage() noexcept;
// The code point of one byte of an 8.3 name standing alone: below 0x80 as
// it is, above by the code page; kOemNoCharacter for a lead byte and for a
// byte the code page leaves out.
[[nodiscard]] char32_t OemToCodePoint(std::uint8_t byte) noexcept;
// Whether the byte starts a character of two bytes.
[[nodiscard]] bool IsOemLeadByte(std::uint8_t byte) noexcept;
// The character of a lead byte and a trail byte; kOemNoCharacter when they
// make none.
[[nodiscard]] char32_t OemPairToCodePoint(std::uint8_t lead, std::uint8_t trail) noexcept;
// The bytes of a code point: below 0x80 itself, above it its byte or its two
// bytes in the code page; none when the code page lacks the character.
[[nodiscard]] OemBytes CodePointToOemBytes(char32_t c) noexcept;
// The capital of a byte that is a character alone (the byte of the capital
// of its character, when the code page holds it), and its small letter; a
// lead byte stays as it is.
[[nodiscard]] std::uint8_t OemUpper(std::uint8_t byte) noexcept;
[[nodiscard]] std::uint8_t OemLower(std::uint8_t byte) noexcept;
#else
[[nodiscard]] inline unsigned OemCodePage() noexcept { return 850; }
// The code point of one byte of an 8.3 name: below 0x80 as it is, above by
// code page 850.
[[nodiscard]] inline char32_t OemToCodePoint(std::uint8_t byte) noexcept {
    return static_cast<char32_t>(nuvra_cp850_code_point(byte));
}
// Code page 850 has one byte a character.
[[nodiscard]] inline bool IsOemLeadByte(std::uint8_t) noexcept { return false; }
[[nodiscard]] inline char32_t OemPairToCodePoint(std::uint8_t, std::uint8_t) noexcept { return kOemNoCharacter; }
[[nodiscard]] inline OemBytes CodePointToOemBytes(char32_t c) noexcept {
    OemBytes out;
    if (c < 0x80) {
        out.bytes[0] = static_cast<std::uint8_t>(c);
        out.length = 1;
        return out;
    }
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        if (OemToCodePoint(static_cast<std::uint8_t>(b)) == c) {
            out.bytes[0] = static_cast<std::uint8_t>(b);
            out.length = 1;
            break;
        }
    }
    return out;
}
[[nodiscard]] inline std::uint8_t OemUpper(std::uint8_t byte) noexcept { return Cp850Upper(byte); }
[[nodiscard]] inline std::uint8_t OemLower(std::uint8_t byte) noexcept { return Cp850Lower(byte); }
#endif

// The byte of an 8.3 name for a code point that takes one byte in the code
// page; nothing when the code page lacks the character or gives it two.
[[nodiscard]] inline std::optional<std::uint8_t> CodePointToOem(char32_t c) noexcept {
    const OemBytes b = CodePointToOemBytes(c);
    if (b.length != 1) return std::nullopt;
    return b.bytes[0];
}

// One character of an 8.3 name: its code point and the bytes it takes.
struct OemChar {
    char32_t code = 0;
    unsigned length = 1;
};
// The character at bytes, where count (at least 1) bytes of the field are
// left: a lead byte and its trail byte when both lie inside the field and
// make a character, else the byte alone.
[[nodiscard]] inline OemChar DecodeOemChar(const std::uint8_t* bytes, std::size_t count) noexcept {
    if (count >= 2 && IsOemLeadByte(bytes[0])) {
        const char32_t c = OemPairToCodePoint(bytes[0], bytes[1]);
        if (c != kOemNoCharacter) return {c, 2};
    }
    return {OemToCodePoint(bytes[0]), 1};
}

// The UTF-8 bytes one byte of an 8.3 name takes at most (every character of
// these code pages lies below U+10000, and one of two bytes takes 3 at most).
inline constexpr std::size_t kOemUtf8BytesPerByte = NUVRA_CP850_UTF8_MAX;

// Writes the UTF-8 text of count bytes of an 8.3 name (every byte, a NUL
// too: trimming padding is the caller's) to out (outBytes) and a NUL;
// text that does not fit ends at the last whole character that does.
// Gives the bytes written, the NUL not counted.
std::size_t OemToUtf8(const std::uint8_t* bytes, std::size_t count, char* out, std::size_t outBytes) noexcept;

inline std::string OemNameToUtf8(const std::uint8_t* bytes, std::size_t count) {
    std::string text(count * kOemUtf8BytesPerByte + 1, '\0');
    text.resize(OemToUtf8(bytes, count, text.data(), text.size()));
    return text;
}

}  // namespace nuvra
