#pragma once
// What escapes an operation as an exception becomes a code at the export
// boundary, never crossing it: both C APIs run their calls through these.
#include <cstdint>
#include <utility>

#include "base/guarded.h"
#include "nuvra.h"
#include "platform/result.h"

namespace nuvra {

// What an export answers for what its operation let escape: a raised code as
// it is, NUVRA_E_NO_MEMORY for memory, NUVRA_E_INTERNAL for anything else.
struct ExportCodes {
    using Result = nuvra::Result;
    using Raised = ResultError;
    static constexpr std::uint32_t kNoMemory = NUVRA_E_NO_MEMORY;
    static constexpr std::uint32_t kSystemError = NUVRA_E_INTERNAL;
    static constexpr std::uint32_t kUnexpected = NUVRA_E_INTERNAL;
};

// The code of the exception being handled: called inside a handler only.
inline Result CaughtCode() noexcept { return base::CaughtCode<ExportCodes>(); }

// Runs op and turns anything it let escape into a code.
template <typename Op>
Result Guarded(Op&& op) noexcept {
    return base::Guarded<ExportCodes>(std::forward<Op>(op));
}

}  // namespace nuvra
