#pragma once
// A short account of how two byte strings differ, for tests that compare
// whole files: printing the files themselves would bury the finding.
#include <algorithm>
#include <cstdio>
#include <string>

namespace nuvra::test {

// Empty when got equals wanted; else their sizes and the first offset where
// they differ, with the bytes there.
inline std::string BytesDiffer(const std::string& got, const std::string& wanted) {
    if (got == wanted) return {};
    const std::size_t common = std::min(got.size(), wanted.size());
    std::size_t at = 0;
    while (at < common && got[at] == wanted[at]) ++at;
    std::string text = std::to_string(got.size()) + " bytes, wanted " + std::to_string(wanted.size());
    if (at < common) {
        char bytes[64];
        std::snprintf(bytes, sizeof bytes, "; first difference at %zu: 0x%02X, wanted 0x%02X", at,
                      static_cast<unsigned char>(got[at]), static_cast<unsigned char>(wanted[at]));
        text += bytes;
    }
    return text;
}

}  // namespace nuvra::test
