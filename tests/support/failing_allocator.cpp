/*
 * Puts malloc and free behind the program's global new and delete, and asks FailsNow before an
 * allocation whether this one has to throw. Two independent triggers feed that answer: a countdown
 * private to the thread, and one size shared by all threads through atomics. Both go off once per
 * arming, and their hits are counted until ClearAllocationFaults collects them.
 */
#include "support/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// 0: no fault; n: the n-th allocation of this thread from now on fails.
thread_local std::uint32_t allocationsUntilFault = 0;
thread_local std::uint32_t numberFailures = 0;
// 0: no fault; else the size of the one allocation that fails.
std::atomic<std::size_t> failingSize{0};
std::atomic<std::uint32_t> sizeFailures{0};

bool FailsNow(std::size_t size) {
    if (allocationsUntilFault > 0 && --allocationsUntilFault == 0) {
        ++numberFailures;
        return true;
    }
    // A failed exchange overwrites expected, so it works on a copy of size. Swapping in 0 lets
    // just one thread take the fault.
    std::size_t expected = size;
    if (size != 0 && failingSize.compare_exchange_strong(expected, 0)) {
        sizeFailures.fetch_add(1);
        return true;
    }
    return false;
}

}  // namespace

void* operator new(std::size_t size) {
    if (FailsNow(size)) throw std::bad_alloc();
    // malloc(0) may answer null, which would look like a failure here, so an empty request takes
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nuvra::test {

void FailAllocationNumber(std::uint32_t n) {
    numberFailures = 0;
    allocationsUntilFault = n;
}

void FailAllocationOfSize(std::size_t bytes) {
    sizeFailures = 0;
    failingSize = bytes;
}

std::uint32_t ClearAllocationFaults() {
    allocationsUntilFault = 0;
    failingSize = 0;
    const std::uint32_t failed = numberFailures + sizeFailures.exchange(0);
    numberFailures = 0;
    return failed;
}

Fault AllocationFault() {
    return Fault{"allocation", [](std::uint32_t k) { FailAllocationNumber(k); },
                 [] { return ClearAllocationFaults() != 0; }};
}

}  // namespace nuvra::test
