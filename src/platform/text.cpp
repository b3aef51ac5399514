// Text on POSIX systems, whose code page is UTF-8.  A Win32 build converts
// through the Windows code page in a file of its own beside this one.
#if !defined(_WIN32)

#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

namespace nuvra {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

[[nodiscard]] constexpr bool IsContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }
[[nodiscard]] constexpr bool IsHighSurrogate(char32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
[[nodiscard]] constexpr bool IsLowSurrogate(char32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the character at p (not at the terminator).  Gives its length in
// bytes, or 0 when p does not start a well-formed character: overlong forms,
// encoded surrogates, values above U+10FFFF and cut sequences are refused.
// The terminator is no continuation byte, so nothing is read past it.
[[nodiscard]] std::size_t DecodeUtf8(const unsigned char* p, char32_t& cp) noexcept {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;  // the range allowed for the second byte
    unsigned char high = 0xBF;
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
    if (p[1] < low || p[1] > high) return 0;
    char32_t value = b0 & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(p[i])) return 0;
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    cp = value;
    return length;
}

// Encodes cp (a scalar value) into out; gives the number of bytes.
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

// The Unicode case table of the C.UTF-8 locale, made once and kept for the
// life of the process; null when the system lacks that locale.
locale_t CaseLocale() noexcept {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// The key under which one element of a text is compared (see CompareKeys);
// key 0 is the end of the text.
struct CompareElement {
    char32_t key;
    std::size_t length;
};

[[nodiscard]] CompareElement NextElement(const unsigned char* p) noexcept;
[[nodiscard]] char32_t FoldCase(char32_t c) noexcept;

// Ranges where upper and lower case alternate: the upper form at the even
// (or, with oddUpper, the odd) code point and the lower form right after it.
[[nodiscard]] constexpr bool InAlternatingRange(char32_t c, char32_t first, char32_t last, bool oddUpper) noexcept {
    return c >= first && c <= last && ((c & 1) != 0) == oddUpper;
}

[[nodiscard]] char32_t FoldLatin(char32_t c) noexcept {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c == 0x00B5) return 0x03BC;  // micro sign: Greek mu
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 32;
    if (c == 0x0130 || c == 0x0131) return 'i';  // dotted capital I, dotless i
    if (c == 0x0178) return 0x00FF;
    if (c == 0x017F) return 's';  // long s
    if (InAlternatingRange(c, 0x0100, 0x012F, false) || InAlternatingRange(c, 0x0132, 0x0137, false) ||
        InAlternatingRange(c, 0x0139, 0x0148, true) || InAlternatingRange(c, 0x014A, 0x0177, false) ||
        InAlternatingRange(c, 0x0179, 0x017E, true)) {
        return c + 1;
    }
    return c;
}

[[nodiscard]] char32_t FoldGreek(char32_t c) noexcept {
    switch (c) {
        case 0x037F: return 0x03F3;
        case 0x0386: return 0x03AC;
        case 0x038C: return 0x03CC;
        case 0x03C2: return 0x03C3;  // final sigma
        case 0x03CF: return 0x03D7;
        case 0x03D0: return 0x03B2;
        case 0x03D1: return 0x03B8;
        case 0x03D5: return 0x03C6;
        case 0x03D6: return 0x03C0;
        case 0x03F0: return 0x03BA;
        case 0x03F1: return 0x03C1;
        case 0x03F4: return 0x03B8;
        case 0x03F5: return 0x03B5;
        case 0x03F7: return 0x03F8;
        case 0x03F9: return 0x03F2;
        case 0x03FA: return 0x03FB;
        default: break;
    }
    if (c >= 0x0388 && c <= 0x038A) return c + 37;
    if (c == 0x038E || c == 0x038F) return c + 63;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 32;
    if (c >= 0x03FD && c <= 0x03FF) return c - 0x82;
    if (InAlternatingRange(c, 0x0370, 0x0373, false) || c == 0x0376 || InAlternatingRange(c, 0x03D8, 0x03EF, false)) {
        return c + 1;
    }
    return c;
}

[[nodiscard]] char32_t FoldCyrillic(char32_t c) noexcept {
    if (c >= 0x0400 && c <= 0x040F) return c + 80;
    if (c >= 0x0410 && c <= 0x042F) return c + 32;
    if (c == 0x04C0) return 0x04CF;  // palochka
    if (InAlternatingRange(c, 0x0460, 0x0481, false) || InAlternatingRange(c, 0x048A, 0x04BF, false) ||
        InAlternatingRange(c, 0x04C1, 0x04CE, true) || InAlternatingRange(c, 0x04D0, 0x052F, false)) {
        return c + 1;
    }
    return c;
}

CompareElement NextElement(const unsigned char* p) noexcept {
    if (*p == 0) return {0, 0};
    if (*p < 0x80) return {FoldCase(*p), 1};  // ASCII, the common case: one byte, no decoding
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(p, cp);
    if (length == 0) return {kRawByteKey + *p, 1};
    return {FoldCase(cp), length};
}

// Upper-casing first and lower-casing then brings the forms of a letter
// together where lower-casing alone does not (final sigma, long s, the Greek
// symbol variants), as a simple case fold does.
char32_t FoldCase(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const locale_t locale = CaseLocale();
    if (locale == static_cast<locale_t>(nullptr)) return FoldCaseFallback(c);
    const wint_t upper = ::towupper_l(static_cast<wint_t>(c), locale);
    return static_cast<char32_t>(::towlower_l(upper, locale));
}

}  // namespace

bool TextComparesByKeys() noexcept { return true; }

char32_t CharacterKey(char32_t c) noexcept { return FoldCase(c); }

std::size_t CharacterBytes(char32_t c) noexcept {
    char bytes[4];
    return EncodeUtf8(c, bytes);
}

long CompareKeys(const char* text, char32_t* keys, std::size_t capacity) noexcept {
    if (text == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t count = 0;
    for (CompareElement e = NextElement(p); e.key != 0; p += e.length, e = NextElement(p)) {
        if (count == capacity) return -1;
        keys[count++] = e.key;
    }
    return static_cast<long>(count);
}

char32_t FoldCaseFallback(char32_t c) noexcept {
    if (c < 0x0180) return FoldLatin(c);
    if (c >= 0x0370 && c < 0x0400) return FoldGreek(c);
    if (c >= 0x0400 && c < 0x0530) return FoldCyrillic(c);
    return c;
}

long AnsiToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept {
    if (dst == nullptr || capacity == 0) return -1;
    dst[0] = 0;
    if (src == nullptr) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    std::size_t count = 0;
    while (*p != 0) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(p, cp);
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        if (length == 0 || count + units >= capacity) {
            dst[count] = 0;
            return -1;
        }
        if (units == 2) {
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

long Utf16ToAnsi(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept {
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

int CompareNoCase(const char* a, const char* b) noexcept {
    const auto* pa = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
    const auto* pb = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
    for (;;) {
        const CompareElement ea = NextElement(pa);
        const CompareElement eb = NextElement(pb);
        if (ea.key != eb.key) return ea.key < eb.key ? -1 : 1;
        if (ea.key == 0) return 0;
        pa += ea.length;
        pb += eb.length;
    }
}

}  // namespace nuvra

#endif  // !_WIN32
