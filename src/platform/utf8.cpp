/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, without allocating or keeping
 * state. One direction decodes bytes and splits large values into surrogate pairs; the other joins
 * pairs and encodes the result. They treat bad input differently: malformed UTF-8 ends the
 * conversion with -1, while a lone surrogate is replaced and the conversion goes on. Both check
 * for room before storing a character, so the terminator keeps its place.
 */
#include "platform/utf8.h"

namespace nuvra {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

[[nodiscard]] constexpr bool IsContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }
[[nodiscard]] constexpr bool IsHighSurrogate(char32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
[[nodiscard]] constexpr bool IsLowSurrogate(char32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::size_t DecodeUtf8(const unsigned char* p, char32_t& cp) noexcept {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;  // the range allowed for the second byte
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // below: overlong
        if (b0 == 0xED) high = 0x9F;  // above: surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;   // below: overlong
        if (b0 == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    // A terminator here is below low, so a cut sequence stops before p[2] is read; the loop below
    // guards the later bytes likewise.
    if (p[1] < low || p[1] > high) return 0;
    // Keeps the lead byte's payload bits: for E2 82 AC the mask is 0x0F, and 2, 0x02 and 0x2C join
    // to 0x20AC.
    char32_t value = b0 & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(p[i])) return 0;
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    cp = value;
    return length;
}

std::size_t EncodeUtf8(char32_t cp, char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

long Utf8ToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept {
    if (dst == nullptr || capacity == 0) return -1;
    dst[0] = 0;
    if (src == nullptr) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    std::size_t count = 0;
    while (*p != 0) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(p, cp);
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        // The >= keeps one unit for the terminator: with capacity 2 a surrogate pair is refused
        // even at count 0.
        if (length == 0 || count + units >= capacity) {
            dst[count] = 0;
            return -1;
        }
        if (units == 2) {
            // U+1F600 gives v = 0xF600, hence the units 0xD83D and 0xDE00.
            const char32_t v = cp - 0x10000;
            dst[count++] = static_cast<char16_t>(0xD800 + (v >> 10));
            dst[count++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            dst[count++] = static_cast<char16_t>(cp);
        }
        p += length;
    }
    dst[count] = 0;
    return static_cast<long>(count);
}

long Utf16ToUtf8(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept {
    if (dst == nullptr || capacity == 0) return -1;
    if (src == nullptr) srcUnits = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < srcUnits && src[i] != 0; ++i) {
        char32_t cp = src[i];
        if (IsHighSurrogate(cp) && i + 1 < srcUnits && IsLowSurrogate(src[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
            ++i;
        } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
            cp = kReplacement;
        }
        // Encoded aside first, so the length is known before dst is touched and no partial
        // character is stored.
        char bytes[4];
        const std::size_t length = EncodeUtf8(cp, bytes);
        if (count + length >= capacity) {
            dst[0] = '\0';
            return -1;
        }
        for (std::size_t k = 0; k < length; ++k) dst[count++] = bytes[k];
    }
    dst[count] = '\0';
    return static_cast<long>(count);
}

}  // namespace nuvra
