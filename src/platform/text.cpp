// Text on POSIX systems, whose code page is UTF-8.  A Win32 build converts
// through the Windows code page in a file of its own beside this one.
#if !defined(_WIN32)

#include "platform/text.h"

#include "platform/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace nuvra {
namespace {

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

// The system's code page is UTF-8 here.
long AnsiToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept {
    return Utf8ToUtf16(src, dst, capacity);
}

long Utf16ToAnsi(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept {
    return Utf16ToUtf8(src, srcUnits, dst, capacity);
}

bool SystemTextIsUtf8() noexcept { return true; }

bool Utf8ToSystemText(const char* utf8, std::string& out) {
    if (utf8 == nullptr) return false;
    out.assign(utf8);
    return true;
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
