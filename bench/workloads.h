#pragma once
// The workloads of the benchmark, each run on an image of its own copied from
// a freshly formatted card: through the block library alone (raw), through
// the library, and through mtools as whole processes.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

inline constexpr std::uint32_t kCardSectors = 256000;  // a 128 MB card
inline constexpr std::uint32_t kSequentialBytes = 64u << 20;
inline constexpr std::uint32_t kSmallCallBytes = 16u << 20;
inline constexpr std::uint32_t kFragmentedBytes = 16u << 20;
inline constexpr std::uint32_t kSmallFiles = 500;
inline constexpr std::uint32_t kSmallFileBytes = 4096;
inline constexpr std::uint32_t kRandomReads = 2048;
inline constexpr std::uint32_t kRandomReadBytes = 4096;
inline constexpr std::uint32_t kGrowFiles = 600;  // more than one 16 KiB cluster of entries holds
inline constexpr std::uint32_t kSizeGrowBytes = 1u << 20;
inline constexpr std::uint32_t kSizeGrownFiles = 16;

// The cards of a run, all in one scratch folder.
struct Cards {
    std::string folder;
    std::string pristine;              // our template set A, freshly formatted
    std::string fragmented;            // the same with its free space in one-cluster holes
    std::uint32_t partitionStart = 0;  // first sector of the volume

    // The path of a work image of that name in the folder.
    [[nodiscard]] std::string Work(const std::string& name) const { return folder + "/" + name; }
    // The image as mtools names a partition in it.
    [[nodiscard]] std::string ForMtools(const std::string& image) const {
        return image + "@@" + std::to_string(std::uint64_t{partitionStart} * 512);
    }
};

// Formats the pristine card and lays out the fragmented one.
void PrepareCards(Cards& cards);

// A file written and read back in calls of one size.
struct Transfer {
    Sample write;             // open, the calls, close
    CvntCounters writeCalls;  // the requests of the calls alone, without the close
    Sample read;              // open, the calls, close
};

// Raw: the same bytes with CVN_Write / CVN_Read requests of callBytes over
// the data area.  callBytes is a multiple of 512.
Transfer RawTransfer(const std::string& image, const std::vector<std::uint8_t>& data, std::uint32_t callBytes);
// The library: a file of data.size() bytes in callBytes calls, into the root.
Transfer LibraryTransfer(const std::string& image, const std::string& fileName, const std::vector<std::uint8_t>& data,
                         std::uint32_t callBytes);

// The same through nuvra_fs.h: a file of the root by its path.
Transfer FsTransfer(const std::string& image, const std::string& path, const std::vector<std::uint8_t>& data,
                    std::uint32_t callBytes);

// 500 files of 4 KiB into a subdirectory, read back, deleted.
struct SmallFiles {
    Sample create, read, remove;
    CvntCounters firstFile{};  // create, write and close of the first file, on a fresh directory cluster
};
SmallFiles LibrarySmallFiles(const std::string& image, const std::vector<std::uint8_t>& data);
// The same through nuvra_fs.h: each file made by its open, removed by its path.
SmallFiles FsSmallFiles(const std::string& image, const std::vector<std::uint8_t>& data);

// Random 4 KiB reads (seek and read) in a 64 MiB file, and the raw requests
// of the same size at the same offsets of the data area.
struct RandomReads {
    Sample library;
    Sample raw;
    Sample rawWindow;  // a whole 128 KiB window around each place: what a read that refills the window moves
};
RandomReads RandomReadRound(const std::string& image, const std::vector<std::uint8_t>& data);

// Mount (NUVRA_OpenDev) and the free-space query, each the median of a few.
struct MountFree {
    double mountSeconds = 0;
    double freeSeconds = 0;
};
MountFree MountAndFree(const std::string& image);

// Heap bytes held by a mounted card with no file open, and with a file
// written, closed and so idle in the cache; and the FAT's own bytes.
struct Memory {
    long mounted = 0;
    long idleFile = 0;
    long fatBytes = 0;
};
Memory MeasureMemory(const std::string& image);

// Files of 100 bytes grown by 1 MiB each with NUVRA_SetAttribute, whose
// new bytes go to the card as zeros; and, for comparison, as many files
// grown by writing 1 MiB of zeros at their end through a handle.
struct SizeGrowth {
    Sample setSize;
    Sample written;
};
SizeGrowth GrowBySize(const std::string& image);

// Creates kGrowFiles files in a new subdirectory; gives how many were made.
std::uint32_t GrowDirectory(const std::string& image);

// mtools, every step one process.
struct MtoolsTimes {
    double write = 0, read = 0;
};
MtoolsTimes MtoolsTransfer(const Cards& cards, const std::string& image, const std::string& source,
                           const std::string& target);
struct MtoolsSmallTimes {
    double create = 0, read = 0, remove = 0;
};
MtoolsSmallTimes MtoolsSmallFiles(const Cards& cards, const std::string& image, const std::vector<std::string>& sources,
                                  const std::string& targetFolder);
// mdir of the root: mount, list, free space.
double MtoolsMountFree(const Cards& cards, const std::string& image);

}  // namespace bench
