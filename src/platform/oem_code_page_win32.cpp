// The OEM code page of 8.3 names on Windows: the system's own (GetOEMCP),
// read the first time a name needs it, its table made from the system's
// conversion and never changed after.
#include <windows.h>

#include <array>
#include <bitset>

#include "platform/oem_code_page.h"

namespace nuvra {
namespace {

struct OemTable {
    UINT codePage = 850;
    bool pairs = false;                  // a code page of one or two bytes a character
    std::array<char32_t, 256> single{};  // kOemNoCharacter for a lead byte and a byte left out
    std::array<std::uint8_t, 256> upper{};
    std::array<std::uint8_t, 256> lower{};
    std::bitset<256> lead;
};

// The simple case mapping of one character (LCMapStringW in the invariant
// locale, as the name compare folds); the character itself where the
// system gives no single unit.
[[nodiscard]] char32_t MapCase(char32_t c, DWORD flags) noexcept {
    if (c >= 0x10000) return c;
    const auto unit = static_cast<wchar_t>(c);
    wchar_t mapped = unit;
    if (::LCMapStringW(LOCALE_INVARIANT, flags, &unit, 1, &mapped, 1) != 1) return c;
    return static_cast<char32_t>(mapped);
}

// The byte of a character that takes one byte in the table's code page.
[[nodiscard]] std::optional<std::uint8_t> SingleByte(const OemTable& table, char32_t c) noexcept {
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    if (c == kOemNoCharacter) return std::nullopt;
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        if (table.single[b] == c) return static_cast<std::uint8_t>(b);
    }
    return std::nullopt;
}

// The byte of the other case of the character of byte, when the code page
// holds it in one byte; else the byte.
[[nodiscard]] std::uint8_t OtherCase(const OemTable& table, std::uint8_t byte, DWORD flags) noexcept {
    const char32_t c = table.single[byte];
    if (c == kOemNoCharacter) return byte;
    // The system keeps the dotless ı as it is; other systems store it as I,
    // as the small letter it is.
    const char32_t mapped = c == 0x0131 && flags == LCMAP_UPPERCASE ? char32_t{'I'} : MapCase(c, flags);
    if (mapped == c) return byte;
    const std::optional<std::uint8_t> other = SingleByte(table, mapped);
    return other ? *other : byte;
}

[[nodiscard]] char32_t Decode(UINT codePage, const char* bytes, int length) noexcept {
    wchar_t units[2];
    if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, length, units, 2) != 1) return kOemNoCharacter;
    if (units[0] >= 0xD800 && units[0] <= 0xDFFF) return kOemNoCharacter;
    return static_cast<char32_t>(units[0]);
}

void BuildFromSystem(OemTable& table, UINT codePage) noexcept {
    table.codePage = codePage;
    for (unsigned b = 0; b < 0x80; ++b) table.single[b] = static_cast<char32_t>(b);
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        if (table.pairs && ::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(b))) {
            table.lead.set(b);
            table.single[b] = kOemNoCharacter;
            continue;
        }
        const char one = static_cast<char>(b);
        table.single[b] = Decode(codePage, &one, 1);
    }
}

void BuildCp850(OemTable& table) noexcept {
    table.codePage = 850;
    table.pairs = false;
    for (unsigned b = 0; b <= 0xFF; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        table.single[b] = static_cast<char32_t>(nuvra_cp850_code_point(byte));
        table.upper[b] = Cp850Upper(byte);
        table.lower[b] = Cp850Lower(byte);
    }
}

const OemTable& Table() noexcept {
    static const OemTable* const table = [] {
        static OemTable made;
        const UINT codePage = ::GetOEMCP();
        CPINFO info{};
        // A code page of more than two bytes a character (UTF-8 among them)
        // is none an 8.3 name is written in: those are read as code page 850.
        if (codePage == CP_UTF8 || ::GetCPInfo(codePage, &info) == FALSE || info.MaxCharSize > 2) {
            BuildCp850(made);
            return &made;
        }
        made.pairs = info.MaxCharSize == 2;
        BuildFromSystem(made, codePage);
        for (unsigned b = 0; b <= 0xFF; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            if (b < 0x80) {
                made.upper[b] = (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 32) : byte;
                made.lower[b] = (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : byte;
            } else {
                made.upper[b] = OtherCase(made, byte, LCMAP_UPPERCASE);
                made.lower[b] = OtherCase(made, byte, LCMAP_LOWERCASE);
            }
        }
        return &made;
    }();
    return *table;
}

}  // namespace

unsigned OemCodePage() noexcept { return Table().codePage; }

char32_t OemToCodePoint(std::uint8_t byte) noexcept { return Table().single[byte]; }

bool IsOemLeadByte(std::uint8_t byte) noexcept { return Table().lead.test(byte); }

char32_t OemPairToCodePoint(std::uint8_t lead, std::uint8_t trail) noexcept {
    const OemTable& table = Table();
    if (!table.lead.test(lead) || trail == 0) return kOemNoCharacter;
    const char two[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    return Decode(table.codePage, two, 2);
}

OemBytes CodePointToOemBytes(char32_t c) noexcept {
    const OemTable& table = Table();
    OemBytes out;
    if (const std::optional<std::uint8_t> byte = SingleByte(table, c)) {
        out.bytes[0] = *byte;
        out.length = 1;
        return out;
    }
    if (!table.pairs || c >= 0x10000 || (c >= 0xD800 && c <= 0xDFFF)) return out;
    // Only an exact character: never a best fit, never the default one.
    const auto unit = static_cast<wchar_t>(c);
    char two[2];
    BOOL lossy = FALSE;
    const int made = ::WideCharToMultiByte(table.codePage, WC_NO_BEST_FIT_CHARS, &unit, 1, two, 2, nullptr, &lossy);
    if (made != 2 || lossy) return out;
    const auto lead = static_cast<std::uint8_t>(two[0]);
    const auto trail = static_cast<std::uint8_t>(two[1]);
    if (OemPairToCodePoint(lead, trail) != c) return out;
    out.bytes[0] = lead;
    out.bytes[1] = trail;
    out.length = 2;
    return out;
}

std::uint8_t OemUpper(std::uint8_t byte) noexcept { return Table().upper[byte]; }

std::uint8_t OemLower(std::uint8_t byte) noexcept { return Table().lower[byte]; }

}  // namespace nuvra
