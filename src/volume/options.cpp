/*
 * Changes one shared word by a compare-and-swap loop, so concurrent updates don't overwrite each
 * other's bits.
 */
#include "volume/options.h"

#include <atomic>

namespace nuvra {

namespace {
std::atomic<std::uint32_t> optionWord{0};
}

std::uint32_t Options() noexcept { return optionWord.load(std::memory_order_relaxed); }

std::uint32_t UpdateOptions(std::uint32_t set, std::uint32_t clear) noexcept {
    std::uint32_t old = optionWord.load(std::memory_order_relaxed);
    std::uint32_t word = 0;
    do {
        // Recomputed because a failed exchange reloads old; clear wins over set: old 1, set 6,
        // clear 2 gives 5.
        word = (old | set) & ~clear;
    } while (!optionWord.compare_exchange_weak(old, word, std::memory_order_relaxed));
    return word;
}

void ResetOptions() noexcept { optionWord.store(0, std::memory_order_relaxed); }

}  // namespace nuvra
