#pragma once
// A global allocator that fails when told to, for the tests of what a failed
// allocation leaves behind.  It replaces the global operator new and delete,
// so only the programs that link nuvra_failing_allocator have it (see
// tests/CMakeLists.txt); the others keep the sanitizers' own.
#include <cstddef>
#include <cstdint>

#include "support/fault_sweep.h"

namespace nuvra::test {

// The n-th allocation of the calling thread from now on throws
// std::bad_alloc (n >= 1); other threads' allocations are not counted.
void FailAllocationNumber(std::uint32_t n);
// The next allocation of exactly `bytes` bytes, on any thread, throws.
void FailAllocationOfSize(std::size_t bytes);
// Takes both off; gives how many allocations failed since they were armed.
std::uint32_t ClearAllocationFaults();

// The allocation fault of a sweep: the k-th allocation of the calling thread fails.
Fault AllocationFault();

}  // namespace nuvra::test
