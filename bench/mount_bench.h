#pragma once
// Throughput through `nuvractl mount` beside the same workload on a tmpfs
// folder and, where it is installed, through fusefat: a 32 MiB file written
// and read in 128 KiB calls and 200 files of 4 KiB created, read and
// removed, by POSIX calls on the mounted folder.  Needs root, /dev/fuse and
// fusermount3; without them the section says why it is skipped.
#include <string>

namespace bench {

// Prints the section; folder is the scratch folder (a tmpfs, /dev/shm by
// default), rounds the rounds whose medians it gives.
void PrintMountBench(const std::string& folder, int rounds);

}  // namespace bench
