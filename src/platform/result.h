#pragma once
// Result codes cross every boundary of the library as values.  Only the two
// routines designed to raise (the FAT load and the file window) throw one, as
// a ResultError, and the operation that called them catches it.
#include <cstdint>

#include "nuvra.h"

namespace nuvra {

using Result = std::uint32_t;

struct ResultError {
    Result code;
};

[[nodiscard]] constexpr bool Ok(Result r) noexcept { return r == NUVRA_OK; }

}  // namespace nuvra
