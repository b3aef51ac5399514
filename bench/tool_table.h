#pragma once
// The tool table of the benchmark: whole nuvractl commands beside the same
// mtools commands, each a process of its own, on the 128 MB card.
#include <string>

#include "workloads.h"

namespace bench {

// Runs the four commands (put -r, ls -l, get -r, rm -r of 999 files of
// 100 KB) for rounds rounds after one warm-up, nuvractl and mtools taking
// turns at going first, and prints their medians, the ratios and the
// verdict of target 9 (each at least as fast as mtools).  nuvractl is the
// program to run; without one the table says so and is left out.
void PrintToolTable(const Cards& cards, int rounds, const std::string& nuvractl);

}  // namespace bench
