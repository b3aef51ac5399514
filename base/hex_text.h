#pragma once
// Bytes as lower-case hexadecimal text, as the names of the cards' locks are
// spelled on every system.
#include <cstddef>
#include <string>

namespace base {

inline void AppendHex(std::string& out, const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
}

}  // namespace base
