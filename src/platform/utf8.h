#pragma once
// UTF-8 on every system, whatever its code page: the text of nuvra_fs.h, and
// the code page itself on POSIX.
#include <cstddef>
#include <cstdint>

namespace nuvra {

// Decodes the character at p (not at the terminator) into cp and gives its
// length in bytes, or 0 when p starts no well-formed character: overlong
// forms, encoded surrogates, values above U+10FFFF and cut sequences are
// refused.  Nothing past the terminator is read.
[[nodiscard]] std::size_t DecodeUtf8(const unsigned char* p, char32_t& cp) noexcept;
// Encodes cp (a scalar value) into out (room for 4 bytes); gives the bytes.
std::size_t EncodeUtf8(char32_t cp, char* out) noexcept;

// NUL-terminated UTF-8 into UTF-16 (capacity units, terminator included):
// the units before the terminator, or -1 for text that does not fit or is
// not well-formed UTF-8; dst is then left terminated at the last whole
// character that fitted (when capacity > 0).  A null src or dst gives -1.
[[nodiscard]] long Utf8ToUtf16(const char* src, char16_t* dst, std::size_t capacity) noexcept;
// UTF-16 (up to the first 0x0000 unit or srcUnits) into NUL-terminated UTF-8
// (capacity bytes): the bytes before the terminator, or -1 when it does not
// fit (dst then empty, when capacity > 0) or dst is null.  Lone surrogates
// become U+FFFD; a null src is the empty text.
[[nodiscard]] long Utf16ToUtf8(const char16_t* src, std::size_t srcUnits, char* dst, std::size_t capacity) noexcept;

}  // namespace nuvra
