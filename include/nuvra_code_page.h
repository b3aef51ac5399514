/*
 * The 8.3 names of a card as UTF-8 text on Linux.  Bytes 0x80-0xFF of an
 * 8.3 name (DirListing.rawName, a volume label) are in the OEM code page;
 * on Linux NUVRA reads and writes code page 850, the one DOS, Windows and
 * mtools write in the West, and this header's table is that one.  Bytes
 * below 0x80 are ASCII; a first byte 0x05 stands for 0xE5.  Header only, so
 * that it adds nothing to the library's exports.  This header is C and C++.
 *
 *     char base[8 * NUVRA_CP850_UTF8_MAX + 1];
 *     nuvra_cp850_to_utf8(record.rawName, 8, base, sizeof base);
 *
 * On Windows NUVRA reads and writes the system's OEM code page (GetOEMCP),
 * which may have characters of two bytes (932, 936, 949, 950): decode the
 * raw bytes there with the system's own conversion, each field whole,
 *
 *     char raw[8];
 *     wchar_t base[9];
 *     memcpy(raw, record.rawName, 8);
 *     if (raw[0] == 0x05) raw[0] = (char)0xE5;
 *     base[MultiByteToWideChar(CP_OEMCP, 0, raw, 8, base, 8)] = 0;
 *
 * and cut the trailing spaces (the extension likewise, its 3 bytes); this
 * table is right only where the OEM code page is 850.
 */
#ifndef NUVRA_CODE_PAGE_H
#define NUVRA_CODE_PAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The UTF-8 bytes one byte of an 8.3 name takes at most (every character of
   the code page lies below U+10000). */
#define NUVRA_CP850_UTF8_MAX 3

/* The code point of one byte of an 8.3 name: below 0x80 the byte itself,
   above it the character of code page 850. */
static inline uint32_t nuvra_cp850_code_point(uint8_t value) {
    static const uint16_t upper_half[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, /* 0x80 */
        0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, /* 0x88 */
        0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, /* 0x90 */
        0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, /* 0x98 */
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, /* 0xA0 */
        0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, /* 0xA8 */
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, /* 0xB0 */
        0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, /* 0xB8 */
        0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, /* 0xC0 */
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, /* 0xC8 */
        0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, /* 0xD0 */
        0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, /* 0xD8 */
        0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, /* 0xE0 */
        0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, /* 0xE8 */
        0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, /* 0xF0 */
        0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0, /* 0xF8 */
    };
    return value < 0x80 ? value : upper_half[value - 0x80];
}

/* Writes the UTF-8 text of count bytes of an 8.3 name to out, which holds
   out_bytes, and a NUL after it.  Every byte is written, padding and NUL
   bytes too: trimming the padding is the caller's.  Text that does not fit
   ends at the last whole character that does.  Gives the bytes written, the
   NUL not counted. */
static inline size_t nuvra_cp850_to_utf8(const uint8_t *bytes, size_t count, char *out, size_t out_bytes) {
    size_t n = 0;
    size_t i;
    if (out_bytes == 0) return 0;
    for (i = 0; i < count; ++i) {
        const uint32_t c = nuvra_cp850_code_point(bytes[i]);
        const size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (n + length >= out_bytes) break;
        if (length == 1) {
            out[n++] = (char)c;
        } else if (length == 2) {
            out[n++] = (char)(0xC0 | (c >> 6));
            out[n++] = (char)(0x80 | (c & 0x3F));
        } else {
            out[n++] = (char)(0xE0 | (c >> 12));
            out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
            out[n++] = (char)(0x80 | (c & 0x3F));
        }
    }
    out[n] = '\0';
    return n;
}

#ifdef __cplusplus
}
#endif

#endif /* NUVRA_CODE_PAGE_H */
