// Text on Windows: the system's ANSI code page, converted and compared by the
// system itself.  Conversion goes one character at a time, so text that does
// not fit is cut between characters, never inside a double-byte character or
// a surrogate pair.
#include <windows.h>

#include <string>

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

// lstrcmpiA compares by the user's locale, not character by character.
bool TextComparesByKeys() noexcept { return false; }

long CompareKeys(const char* text, char32_t* keys, std::size_t capacity) noexcept {
    static_cast<void>(text);
    static_cast<void>(keys);
    static_cast<void>(capacity);
    return -1;
}

char32_t CharacterKey(char32_t c) noexcept { return c; }

std::size_t CharacterBytes(char32_t c) noexcept {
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

// As the system compares ANSI text for the user's locale (lstrcmpiA).
int CompareNoCase(const char* a, const char* b) noexcept {
    return ::lstrcmpiA(a != nullptr ? a : "", b != nullptr ? b : "");
}

}  // namespace nuvra
