/*
 * Fills a string from a xorshift32 stream started by the seed; a longer request with the same seed
 * begins with the shorter one's bytes.
 */
#include "support/oracle.h"

namespace nuvra::test {

std::string PatternBytes(std::size_t length, std::uint32_t seed) {
    // xorshift32; a zero state would stay zero.
    std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    if (state == 0) state = 1;
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace nuvra::test
