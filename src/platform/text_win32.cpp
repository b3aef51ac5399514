// Text on Windows: the system's ANSI code page, converted by the system
// itself and compared character by character.  Conversion goes one character
// at a time, so text that does not fit is cut between characters, never
// inside a double-byte character or a surrogate pair.
#include <windows.h>

#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "platform/text.h"

namespace nuvra {
namespace {

[[nodiscard]] bool AnsiIsUtf8() noexcept { return ::GetACP() == CP_UTF8; }

// The bytes of the character at p (not at the terminator).  A lead byte
// whose trail is the terminator is a character of one byte, which the
// conversion then refuses.
[[nodiscard]] int CharBytes(const unsigned char* p, bool utf8) noexcept {
    int length = 1;
    if (utf8) {
        if (p[0] >= 0xF0) length = 4;
        else if (p[0] >= 0xE0) length = 3;
        else if (p[0] >= 0xC0) length = 2;
    } else if (::IsDBCSLeadByteEx(CP_ACP, p[0])) {
        length = 2;
    }
    for (int i = 1; i < length; ++i) {
        if (p[i] == 0) return i;
    }
    return length;
}

}  // namespace

// On text that is not valid in the code page, dst keeps the characters
// before the first one that is not.
long AnsiToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept {
    if (dst == nullptr || capacity == 0) return -1;
    dst[0] = 0;
    if (src == nullptr) return -1;
    const bool utf8 = AnsiIsUtf8();
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    std::size_t count = 0;
    while (*p != 0) {
        const int length = CharBytes(p, utf8);
        wchar_t units[2];
        const int made =
            ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), length, units, 2);
        if (made <= 0 || count + static_cast<std::size_t>(made) >= capacity) {
            dst[count] = 0;
            return -1;
        }
        for (int i = 0; i < made; ++i) dst[count++] = static_cast<char16_t>(units[i]);
        p += length;
    }
    dst[count] = 0;
    return static_cast<long>(count);
}

// Characters the code page lacks, lone surrogates among them, become the
// code page's default character ('?'); no look-alike is put in their place,
// so a name is never read as another that exists.
long Utf16ToAnsi(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept {
    if (dst == nullptr || capacity == 0) return -1;
    dst[0] = '\0';
    std::size_t units = 0;
    while (src != nullptr && units < srcUnits && src[units] != 0) ++units;
    if (units == 0) return 0;
    if (capacity == 1 || units > 0x7FFFFFFF) return -1;
    const DWORD flags = AnsiIsUtf8() ? 0 : WC_NO_BEST_FIT_CHARS;
    const std::size_t room = capacity - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : capacity - 1;
    const int written = ::WideCharToMultiByte(CP_ACP, flags, reinterpret_cast<const wchar_t*>(src),
                                              static_cast<int>(units), dst, static_cast<int>(room), nullptr, nullptr);
    if (written <= 0) {
        dst[0] = '\0';
        return -1;
    }
    dst[written] = '\0';
    return written;
}

bool SystemTextIsUtf8() noexcept { return AnsiIsUtf8(); }

bool Utf8ToSystemText(const char* utf8, std::string& out) {
    out.clear();
    if (utf8 == nullptr) return false;
    if (AnsiIsUtf8()) {
        out.assign(utf8);
        return true;
    }
    if (utf8[0] == '\0') return true;
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (units <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), units) != units) return false;
    BOOL lossy = FALSE;
    const int bytes =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (bytes <= 0 || lossy) return false;
    out.assign(static_cast<std::size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, out.data(), bytes, nullptr, &lossy) !=
            bytes ||
        lossy)
        return false;
    out.resize(static_cast<std::size_t>(bytes) - 1);  // the terminator
    return true;
}

// Names are compared character by character, each by its key: the
// invariant upper case of the character, lower-cased again (the simple case
// fold the file systems of Windows use), never by linguistic equivalence,
// which finds "Strasse" in "Straße" and "coop" in "co\u00ADop".  A character
// of a name on the card that the code page cannot hold gets a key no text in
// the code page has, so that a name read back as "??.jpg" never finds it.
bool TextComparesByKeys() noexcept { return true; }

namespace {

constexpr char32_t kUnheldKey = 0x120000;  // + the character: past every key text can have

// The key and the code page's reach of every character of the Basic
// Multilingual Plane, made once for the process.
struct CharacterTable {
    std::array<char16_t, 0x10000> fold{};
    std::bitset<0x10000> held;
    bool utf8 = false;
    unsigned maxBytes = 1;  // of one character in the code page
};

void FoldRange(CharacterTable& table, unsigned first, unsigned end) noexcept {
    std::vector<wchar_t> units(end - first);
    std::vector<wchar_t> upper(units.size());
    std::vector<wchar_t> lower(units.size());
    for (unsigned c = first; c < end; ++c) units[c - first] = static_cast<wchar_t>(c);
    const int n = static_cast<int>(units.size());
    // Simple case mapping keeps the length; where the system answers
    // otherwise the characters stay as they are.
    const bool mapped = ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, units.data(), n, upper.data(), n) == n &&
                        ::LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, upper.data(), n, lower.data(), n) == n;
    for (unsigned c = first; c < end; ++c) table.fold[c] = static_cast<char16_t>(mapped ? lower[c - first] : c);
}

// Marks the characters one sequence of bytes of the code page decodes to.
void MarkHeld(CharacterTable& table, const char* bytes, int length) noexcept {
    wchar_t units[2];
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, length, units, 2) == 1) table.held.set(units[0]);
}

const CharacterTable& Characters() noexcept {
    static const CharacterTable* const table = [] {
        static CharacterTable made;
        FoldRange(made, 0, 0xD800);
        for (unsigned c = 0xD800; c < 0xE000; ++c) made.fold[c] = static_cast<char16_t>(c);
        FoldRange(made, 0xE000, 0x10000);
        made.utf8 = AnsiIsUtf8();
        CPINFO info{};
        made.maxBytes = ::GetCPInfo(CP_ACP, &info) != FALSE ? info.MaxCharSize : 1;
        if (made.utf8) {
            made.held.set();
            for (unsigned c = 0xD800; c < 0xE000; ++c) made.held.reset(c);  // no lone surrogate
        } else {
            for (unsigned lead = 1; lead < 0x100; ++lead) {
                const char one[2] = {static_cast<char>(lead), 0};
                if (!::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(lead))) {
                    MarkHeld(made, one, 1);
                    continue;
                }
                for (unsigned trail = 1; trail < 0x100; ++trail) {
                    const char two[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                    MarkHeld(made, two, 2);
                }
            }
        }
        return &made;
    }();
    return *table;
}

[[nodiscard]] char32_t Fold(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return c < 0x10000 ? Characters().fold[c] : c;
}

// The key of one element of code-page text and its length in bytes; key 0
// is the end of the text.
struct CompareElement {
    char32_t key;
    std::size_t length;
};

CompareElement NextElement(const unsigned char* p, bool utf8) noexcept {
    if (*p == 0) return {0, 0};
    if (*p < 0x80) return {Fold(*p), 1};
    const int length = CharBytes(p, utf8);
    wchar_t units[2];
    const int made =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), length, units, 2);
    char32_t cp = 0;
    if (made == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) {
        cp = units[0];
    } else if (made == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (static_cast<char32_t>(units[1]) - 0xDC00);
    } else {
        return {kRawByteKey + *p, 1};
    }
    return {Fold(cp), static_cast<std::size_t>(length)};
}

}  // namespace

long CompareKeys(const char* text, char32_t* keys, std::size_t capacity) noexcept {
    if (text == nullptr) return 0;
    const bool utf8 = AnsiIsUtf8();
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t count = 0;
    for (CompareElement e = NextElement(p, utf8); e.key != 0; p += e.length, e = NextElement(p, utf8)) {
        if (count == capacity) return -1;
        keys[count++] = e.key;
    }
    return static_cast<long>(count);
}

char32_t CharacterKey(char32_t c) noexcept {
    const CharacterTable& table = Characters();
    const bool held = c < 0x10000 ? table.held.test(c) : table.utf8 && c < 0x110000;
    return held ? Fold(c) : kUnheldKey + c;
}

std::size_t CharacterBytes(char32_t c) noexcept {
    if (c < 0x80) return 1;
    const CharacterTable& table = Characters();
    if (table.utf8) return c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (table.maxBytes == 1) return 1;
    wchar_t units[2];
    int count = 1;
    if (c >= 0x10000) {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        count = 2;
    } else {
        units[0] = static_cast<wchar_t>(c);
    }
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, units, count, nullptr, 0, nullptr, nullptr);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 1;
}

// Key by key, as a search compares (CompareKeys).
int CompareNoCase(const char* a, const char* b) noexcept {
    const bool utf8 = AnsiIsUtf8();
    const auto* pa = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
    const auto* pb = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
    for (;;) {
        const CompareElement ea = NextElement(pa, utf8);
        const CompareElement eb = NextElement(pb, utf8);
        if (ea.key != eb.key) return ea.key < eb.key ? -1 : 1;
        if (ea.key == 0) return 0;
        pa += ea.length;
        pb += eb.length;
    }
}

}  // namespace nuvra
