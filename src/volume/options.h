#pragma once
// The process-wide option word of NUVRA_SetOption, as a relaxed atomic: any
// thread may change it, and readers see one whole value.
#include <cstdint>

namespace nuvra {

[[nodiscard]] std::uint32_t Options() noexcept;
// (old | set) & ~clear, stored and given back.
std::uint32_t UpdateOptions(std::uint32_t set, std::uint32_t clear) noexcept;
void ResetOptions() noexcept;

}  // namespace nuvra
