#pragma once
// The answer of an export as a code, for tests that call the exports.
#include "nuvra.h"
#include "platform/result.h"

namespace nuvra::test {

// The result of an export that answers 1 or 0: NUVRA_OK for 1, else the
// last result it left.
inline Result Code(int answer) { return answer == 1 ? NUVRA_OK : NUVRA_GetError(); }

}  // namespace nuvra::test
