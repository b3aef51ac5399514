#pragma once
// What every workload of the benchmark shares: failing loudly, timing,
// counting the block library's requests, medians, files in the scratch
// folder and running other programs as whole processes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane.h"
#include "corvane_test.h"

namespace bench {

inline constexpr double kMiB = 1024.0 * 1024.0;

// Prints what failed (and a code) and ends the run: a benchmark that went
// wrong has no figures worth printing.
[[noreturn]] void Fail(const std::string& what, std::uint32_t code = 0);

// One timed piece of work and the block library's requests during it.
struct Sample {
    double seconds = 0;
    CvntCounters counters{};
};

// Times body() and counts the requests on device (the name given to
// CVN_OpenDev; empty: none counted).
template <typename Body>
Sample Timed(const std::string& device, Body&& body) {
    if (!device.empty()) (void)CVNT_ResetCounters(device.c_str());
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    Sample s;
    s.seconds = std::chrono::duration<double>(end - start).count();
    if (!device.empty()) (void)CVNT_GetCounters(device.c_str(), &s.counters);
    return s;
}

[[nodiscard]] double Median(std::vector<double> values);

// Bytes of a fixed pseudo-random pattern, different for each seed.
[[nodiscard]] std::vector<std::uint8_t> Pattern(std::size_t bytes, std::uint32_t seed);

void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The file's bytes, or its first limit bytes.
[[nodiscard]] std::vector<std::uint8_t> ReadWholeFile(const std::string& path, std::size_t limit = SIZE_MAX);
void CopyWholeFile(const std::string& from, const std::string& to);

// The full path of a program on PATH or in the sbin folders, or a path with
// a / as it is when it can be run; empty when none.
[[nodiscard]] std::string FindProgram(const std::string& program);

// Sets this process's environment for mtools, which every program it runs
// inherits: MTOOLS_SKIP_CHECK=1, MTOOLSRC=/dev/null, LC_ALL=C.UTF-8.
void SetToolEnvironment();

// Runs argv (no shell) as a process of its own, stdout to
// /dev/null and stderr into errFile; kills it after timeoutSeconds.  Gives the
// wall time from the spawn to its end.  Fails the run when the program does
// not exit 0 or writes to stderr.
double RunProcess(const std::vector<std::string>& argv, const std::string& errFile, int timeoutSeconds = 120);

}  // namespace bench
