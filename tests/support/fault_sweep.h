#pragma once
// The fault sweep: an operation run with its first request (write, read,
// allocation …) failing, then its second, and so on until a run goes by
// without hitting the fault; after every run a check of what the operation
// promises for that failure, and after the last one for its success.
#include <cstdint>
#include <functional>
#include <string>

namespace nuvra::test {

// The fault a sweep injects.
struct Fault {
    // What fails, for the trace of each run: "write" gives "write 3 fails".
    std::string what;
    // Makes the k-th request of its kind from now on fail (k >= 1).  May also
    // ready what the run starts from.
    std::function<void(std::uint32_t k)> arm;
    // Takes the fault off; true when the run hit it.
    std::function<bool()> disarm;
};

// A fault of the block library on one device name ("sim:NAME" or an image
// path): the k-th request of kind (CVNT_FAULT_WRITE, CVNT_FAULT_READ) answers code.
Fault RequestFault(const std::string& deviceName, std::uint32_t kind, std::uint32_t code);

// For k = 1, 2, …: arms fault k, runs body, disarms, then check(k, hit).
// Ends after the first run that did not hit its fault (checked too), at the
// first fatal failure, or with a failure of the test after limit runs that
// all hit theirs.  Gives the number of runs.
std::uint32_t FaultSweep(const Fault& fault, const std::function<void()>& body,
                         const std::function<void(std::uint32_t k, bool hit)>& check, std::uint32_t limit = 10000);

}  // namespace nuvra::test
