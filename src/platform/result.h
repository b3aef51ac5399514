#pragma once
// Result codes cross every boundary of the library as values of their own
// type: a Result is made from one of the 32-bit codes of nuvra.h (or a code
// the block library answers in the same space) and never turns back into a
// number by itself, so a cluster number, a size or a count cannot pass for
// one.  The C exports take the number out once, with Code().  Only the two
// routines designed to raise (the FAT load and the file window) throw one, as
// a ResultError, and the operation that called them catches it.
#include <cstdint>
#include <iosfwd>

#include "nuvra.h"

namespace nuvra {

class Result {
public:
    // Implicit, so that a code is written as the constant it is:
    // `return NUVRA_E_BUSY;`.
    constexpr Result(std::uint32_t code) noexcept : code_(code) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] constexpr std::uint32_t Code() const noexcept { return code_; }
    friend constexpr bool operator==(Result a, Result b) noexcept { return a.code_ == b.code_; }

private:
    std::uint32_t code_;
};

// Prints the code in hexadecimal, as the codes are written ("0x4e550062").
std::ostream& operator<<(std::ostream& out, Result r);

struct ResultError {
    Result code;
};

[[nodiscard]] constexpr bool Ok(Result r) noexcept { return r == NUVRA_OK; }

}  // namespace nuvra
