#pragma once
// Text in the system's code page (UTF-8 on Linux) and UTF-16, as long names
// are stored on the medium.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nuvra {

// Long names are at most 259 UTF-16 units; their code-page form may take up to
// 3 bytes a unit, and a terminator.
inline constexpr std::size_t kMaxLongNameUnits = 259;
inline constexpr std::size_t kMaxLongNameBytes = kMaxLongNameUnits * 3 + 1;

// Converts NUL-terminated code-page text to UTF-16 into dst (capacity units,
// terminator included).  Gives the number of units before the terminator, or
// -1 when the text does not fit or is not valid in the code page (overlong
// forms, encoded surrogates and values above U+10FFFF are not); dst is then
// left terminated at the last whole character that fitted (when capacity > 0),
// so a surrogate pair is never cut.  A null src or dst gives -1.
[[nodiscard]] long AnsiToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept;

// Converts UTF-16 (units up to the first 0x0000 or srcUnits, whichever comes
// first) to NUL-terminated code-page text in dst (capacity bytes).  Gives the
// number of bytes before the terminator, or -1 when it does not fit (dst is
// then terminated empty, when capacity > 0) or dst is null.  Lone surrogates
// become U+FFFD.  A null src is the empty text.  Every text of up to
// kMaxLongNameUnits units fits kMaxLongNameBytes.
[[nodiscard]] long Utf16ToAnsi(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept;

// UTF-8 text (a name of nuvra_fs.h) in the system's code page: the same
// bytes where that is UTF-8 (POSIX); on Windows false for text that is no
// UTF-8 or holds a character the code page lacks.
[[nodiscard]] bool Utf8ToSystemText(const char* utf8, std::string& out);
// Whether the system's code page is UTF-8, so that the conversion above
// changes nothing.
[[nodiscard]] bool SystemTextIsUtf8() noexcept;

// Compares two code-page texts without regard to case, folding non-ASCII
// letters too (É matches é, Σ and ς match σ): < 0, 0 or > 0, as lstrcmpiA.
// The order is that of the folded characters; bytes that are not valid in the
// code page compare as themselves, after every character.  Null is the empty
// text.
[[nodiscard]] int CompareNoCase(const char* a, const char* b) noexcept;
[[nodiscard]] inline bool EqualsNoCase(const char* a, const char* b) noexcept { return CompareNoCase(a, b) == 0; }

// Where this system compares text character by character, each by a key
// (the case fold of a character, kRawByteKey + the byte for a byte that
// starts no valid character), a search may compare keys in place of
// converting every name to text: two texts compare equal when their keys are
// the same.  Windows compares as lstrcmpiA does, which is no such compare:
// false there, and the functions below are then of no use.
[[nodiscard]] bool TextComparesByKeys() noexcept;
inline constexpr char32_t kRawByteKey = 0x110000;
// Writes the keys of NUL-terminated text into keys (capacity entries) and
// gives their number, or -1 when there are more than capacity or text is not
// compared by keys here.  A null text has none.
[[nodiscard]] long CompareKeys(const char* text, char32_t* keys, std::size_t capacity) noexcept;
// The key of the character c once it is in the system's text, and the bytes
// it takes there.
[[nodiscard]] char32_t CharacterKey(char32_t c) noexcept;
[[nodiscard]] std::size_t CharacterBytes(char32_t c) noexcept;

// The case fold of one character when the system has no Unicode case table:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters fold to one
// form, every other character stays as it is.  Exposed for its tests.
[[nodiscard]] char32_t FoldCaseFallback(char32_t c) noexcept;

// ASCII upper-casing: only a to z change (8.3 names are upper-cased so).
[[nodiscard]] constexpr char AsciiUpper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

}  // namespace nuvra
