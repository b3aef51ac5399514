/*
 * Folds the case of code page 850 bytes and turns 8.3 name bytes into UTF-8. Folding shifts the
 * code point by 0x20 and searches the page for the result, while the conversion follows the code
 * page in use.
 */
#include "platform/oem_code_page.h"

#include "platform/utf8.h"

namespace nuvra {
namespace {

[[nodiscard]] char32_t Cp850CodePoint(std::uint8_t byte) noexcept {
    return static_cast<char32_t>(nuvra_cp850_code_point(byte));
}

[[nodiscard]] std::optional<std::uint8_t> Cp850Byte(char32_t c) noexcept {
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        if (Cp850CodePoint(static_cast<std::uint8_t>(b)) == c) return static_cast<std::uint8_t>(b);
    }
    return std::nullopt;
}

}  // namespace

std::uint8_t Cp850Upper(std::uint8_t byte) noexcept {
    if (byte >= 'a' && byte <= 'z') return static_cast<std::uint8_t>(byte - 32);
    if (byte < 0x80) return byte;
    const char32_t c = Cp850CodePoint(byte);
    if (c == 0x0131) return 'I';  // dotless i
    // The small letters of Latin-1 stand 0x20 above their capitals.
    if (c < 0xE0 || c > 0xFE || c == 0xF7) return byte;
    // 0x82 (é, U+00E9) gives U+00C9, found at 0x90.
    const std::optional<std::uint8_t> capital = Cp850Byte(c - 0x20);
    return capital ? *capital : byte;
}

std::uint8_t Cp850Lower(std::uint8_t byte) noexcept {
    if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(byte + 32);
    if (byte < 0x80) return byte;
    const char32_t c = Cp850CodePoint(byte);
    // The capitals of Latin-1 stand 0x20 below their small letters.
    if (c < 0xC0 || c > 0xDE || c == 0xD7) return byte;
    // The range stops before ß (U+00DF), which the shift would turn into ÿ.
    const std::optional<std::uint8_t> small = Cp850Byte(c + 0x20);
    return small ? *small : byte;
}

std::size_t OemToUtf8(const std::uint8_t* bytes, std::size_t count, char* out, std::size_t outBytes) noexcept {
    if (outBytes == 0) return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count;) {
        const OemChar c = DecodeOemChar(bytes + i, count - i);
        char utf8[4];
        const std::size_t length = EncodeUtf8(c.code, utf8);
        // Equality breaks too, keeping a byte for the NUL: with outBytes 3, one two-byte character
        // fits.
        if (n + length >= outBytes) break;
        for (std::size_t k = 0; k < length; ++k) out[n++] = utf8[k];
        i += c.length;
    }
    out[n] = '\0';
    return n;
}

}  // namespace nuvra
