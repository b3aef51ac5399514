#pragma once
// Reproducible random choices for the seeded tests: the same seed gives the
// same run on every machine (std::mt19937 is fully specified).
#include <cstdint>
#include <random>
#include <vector>

namespace nuvra::test {

class Rng {
public:
    explicit Rng(std::uint32_t seed) : engine_(seed) {}
    std::uint32_t Next() { return static_cast<std::uint32_t>(engine_()); }
    // 0 .. n - 1 (n > 0).
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
    bool Chance(std::uint32_t percent) { return Below(100) < percent; }
    // One element of a non-empty vector.
    template <typename T>
    const T& Pick(const std::vector<T>& from) {
        return from[Below(static_cast<std::uint32_t>(from.size()))];
    }

private:
    std::mt19937 engine_;
};

}  // namespace nuvra::test
