#pragma once
// What escapes an operation as an exception becomes a code at the export
// boundary, never crossing it: both C APIs run their calls through these.
#include <new>

#include "nuvra.h"
#include "platform/result.h"

namespace nuvra {

// The code of the exception being handled: called inside a handler only.
inline Result CaughtCode() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    } catch (const ResultError& e) {
        return e.code;
    } catch (...) {
        return NUVRA_E_INTERNAL;
    }
}

// Runs op and turns anything it let escape into a code.
template <typename Op>
Result Guarded(Op&& op) noexcept {
    try {
        return op();
    } catch (...) {
        return CaughtCode();
    }
}

}  // namespace nuvra
