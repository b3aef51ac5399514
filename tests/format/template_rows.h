#pragma once
// The template rows as the tables print them, and the bytes they stand for:
// the expected side of the format tests, written out independently of the
// code that builds the templates.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace nuvra::test {

// One row of a set as the tables print it.
struct Row {
    const char* entry;  // the partition entry, byte for byte
    unsigned sectorsPerCluster;
    unsigned rootEntries;
    unsigned total16;
    unsigned sectorsPerFat;
    unsigned sectorsPerTrack;
    unsigned heads;
    unsigned hidden;
    unsigned total32;
    const char* type;
};

inline const Row kSetA[8] = {
    {"80 03 02 00 01 03 04 7C 0D 00 00 00 C3 07 00 00", 8, 256, 1987, 1, 4, 4, 13, 0, "FAT12   "},
    {"80 01 04 00 01 03 08 7C 0B 00 00 00 95 0F 00 00", 8, 256, 3989, 2, 8, 4, 11, 0, "FAT12   "},
    {"80 03 04 00 01 03 08 F9 1B 00 00 00 25 1F 00 00", 16, 256, 7973, 2, 8, 4, 27, 0, "FAT12   "},
    {"80 01 0A 00 01 03 10 F9 19 00 00 00 67 3E 00 00", 16, 256, 15975, 3, 16, 4, 25, 0, "FAT12   "},
    {"80 02 0A 00 01 03 50 F3 29 00 00 00 D7 7C 00 00", 32, 256, 31959, 3, 16, 4, 41, 0, "FAT12   "},
    {"80 02 04 00 01 07 50 F3 23 00 00 00 DD F9 00 00", 32, 256, 63965, 6, 16, 8, 35, 0, "FAT12   "},
    {"80 01 18 00 01 07 60 F3 37 00 00 00 C9 F3 01 00", 32, 256, 0, 12, 32, 8, 55, 127945, "FAT12   "},
    {"80 01 10 00 06 0F 60 F3 2F 00 00 00 D1 E7 03 00", 32, 256, 0, 32, 32, 16, 47, 255953, "FAT16   "},
};

inline const Row kSetB[8] = {
    {"80 03 02 00 01 03 04 7C 0D 00 00 00 C3 07 00 00", 8, 256, 1987, 1, 4, 4, 13, 0, "FAT12   "},
    {"80 01 04 00 01 03 08 7C 0B 00 00 00 95 0F 00 00", 8, 256, 3989, 2, 8, 4, 11, 0, "FAT12   "},
    {"80 03 02 00 01 03 08 F9 19 00 00 00 27 1F 00 00", 8, 256, 7975, 3, 8, 4, 25, 0, "FAT12   "},
    {"80 01 04 00 01 03 10 F9 13 00 00 00 6D 3E 00 00", 8, 256, 15981, 6, 16, 4, 19, 0, "FAT12   "},
    {"80 03 08 00 01 03 50 F3 37 00 00 00 C9 7C 00 00", 8, 256, 31945, 12, 16, 4, 55, 0, "FAT12   "},
    {"80 03 02 00 01 07 50 F3 31 00 00 00 CF F9 00 00", 4, 256, 63951, 63, 16, 8, 49, 0, "FAT16   "},
    {"80 01 06 00 01 07 60 F3 25 00 00 00 DB F3 01 00", 4, 512, 0, 125, 32, 8, 37, 127963, "FAT16   "},
    {"80 01 0C 00 06 0F 60 F3 2B 00 00 00 D5 E7 03 00", 4, 512, 0, 250, 32, 16, 43, 255957, "FAT16   "},
};

inline void Put16(std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

// The 62 bytes of a head: the shared fields (jump E9 00 00, OEM "NUVRA1.0",
// 512 bytes per sector, one reserved sector, two FATs, media F8, zero drive
// and serial, extended signature 29, label "NO NAME    ") and the row's own.
inline std::vector<std::uint8_t> ExpectedHead(const Row& r) {
    std::vector<std::uint8_t> h(62, 0);
    h[0] = 0xE9;
    std::memcpy(&h[3], "NUVRA1.0", 8);
    Put16(h, 11, 512);
    h[13] = static_cast<std::uint8_t>(r.sectorsPerCluster);
    Put16(h, 14, 1);
    h[16] = 2;
    Put16(h, 17, r.rootEntries);
    Put16(h, 19, r.total16);
    h[21] = 0xF8;
    Put16(h, 22, r.sectorsPerFat);
    Put16(h, 24, r.sectorsPerTrack);
    Put16(h, 26, r.heads);
    Put32(h, 28, r.hidden);
    Put32(h, 32, r.total32);
    h[38] = 0x29;
    std::memcpy(&h[43], "NO NAME    ", 11);
    std::memcpy(&h[54], r.type, 8);
    return h;
}

inline std::string Dump(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The table totals of the eight size classes (cylinders x heads x sectors).
inline constexpr std::uint32_t kTableTotals[8] = {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000};

inline const Row* RowsOf(std::uint32_t flag) { return flag == 0 ? kSetA : kSetB; }

}  // namespace nuvra::test
