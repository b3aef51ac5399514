#pragma once
// What both fuzz harnesses share: the check every export answer must pass,
// the bound on a call's time, and simulated cards built from a list of
// sectors.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane_test.h"
#include "nuvra.h"

namespace nuvra::fuzz {

// The longest one call may take.  Fuzz builds (libFuzzer, one input at a
// time) hold calls to 2 s; the regression run under the test suite's
// sanitizers and a loaded machine only guards against hangs.
#if defined(NUVRA_FUZZING)
inline constexpr std::chrono::milliseconds kCallBound{2000};
#else
inline constexpr std::chrono::milliseconds kCallBound{20000};
#endif

[[noreturn]] inline void Fail(const char* what, const char* detail, std::uint32_t code) {
    std::fprintf(stderr, "fuzz finding: %s: %s (code 0x%08x)\n", what, detail, code);
    std::abort();
}

inline void CheckCode(const char* what, std::uint32_t code) {
    if ((code & 0xFFFF0000u) != 0x4E550000u) Fail(what, "a code outside both libraries' space", code);
}

// Runs an export that answers 1 or 0 and checks its answer, its last result
// and its time.  Gives the answer.
template <typename Call>
int Export(const char* what, Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    const int answer = call();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::uint32_t code = NUVRA_GetError();
    if (answer != 0 && answer != 1) Fail(what, "an answer other than 0 or 1", code);
    CheckCode(what, code);
    if ((answer == 1) != (code == NUVRA_OK)) Fail(what, "the answer and the last result disagree", code);
    if (took > kCallBound) Fail(what, "a call took longer than its bound", code);
    return answer;
}

// A card as the sectors that are not all zero, to lay on a fresh simulated
// card quickly (a simulated card keeps memory only for what is written).
struct CardImage {
    std::uint32_t sectorCount = 0;
    std::vector<std::pair<std::uint32_t, std::string>> sectors;

    static CardImage FromSimCard(const char* name, std::uint32_t sectorCount) {
        CardImage image;
        image.sectorCount = sectorCount;
        std::string sector(512, '\0');
        for (std::uint32_t s = 0; s < sectorCount; ++s) {
            if (CVNT_ReadSimCard(name, std::uint64_t{s} * 512, sector.data(), 512) != CVN_OK) break;
            if (sector.find_first_not_of('\0') != std::string::npos) image.sectors.emplace_back(s, sector);
        }
        return image;
    }

    // Makes the simulated card name from the image; false when it cannot.
    bool Lay(const char* name) const {
        if (CVNT_CreateSimCard(name, sectorCount) != CVN_OK) return false;
        for (const auto& [s, bytes] : sectors) {
            if (CVNT_WriteSimCard(name, std::uint64_t{s} * 512, bytes.data(), 512) != CVN_OK) return false;
        }
        return true;
    }
};

}  // namespace nuvra::fuzz
