#pragma once
// The workloads of the benchmark, each run on an image of its own copied from
// a freshly formatted card: through the block library alone (raw), through
// the library, and through mtools as whole processes.
#include <cstddef>
#include <cstdint>
#include <iterator>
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
inline constexpr std::uint32_t kSmallClusterCardSectors = 64000;  // a 32 MB card, FAT16 of 512-byte clusters
inline constexpr std::uint32_t kShortFiles = 16;                  // files of 1 MiB for the random reads
inline constexpr std::uint32_t kShortFileBytes = 1u << 20;
inline constexpr std::uint32_t kWindowCalls = 20000;  // seek and read inside the window
// The directories of the listing card: their files, and how many of 9,000 files it also has.
inline constexpr std::uint32_t kListedSizes[] = {1000, 10000, 65534};
inline constexpr std::uint32_t kBrowsedDirs = 7;
inline constexpr std::uint32_t kBrowsedFiles = 9000;
inline constexpr std::uint32_t kMaxListed = 65534 + 16;  // records for the largest listing

// A card laid out one way: the sequential workloads run on each.
struct Layout {
    std::string name;                // how the table names it
    std::string image;               // freshly made
    std::uint32_t clusterBytes = 0;  // as its boot sector says
    std::uint32_t sequentialBytes = 0;
};

// The cards of a run, all in one scratch folder.
struct Cards {
    std::string folder;
    std::string pristine;              // our template set A, freshly formatted
    std::string fragmented;            // the same with its free space in one-cluster holes
    std::uint32_t partitionStart = 0;  // first sector of the volume
    std::vector<Layout> layouts;       // our template first, then what mkfs.fat makes
    std::string listing;               // our template with the directories of the listing and memory rows

    // The path of a work image of that name in the folder.
    [[nodiscard]] std::string Work(const std::string& name) const { return folder + "/" + name; }
    // The image as mtools names a partition in it.
    [[nodiscard]] std::string ForMtools(const std::string& image) const {
        return image + "@@" + std::to_string(std::uint64_t{partitionStart} * 512);
    }
};

// Formats the pristine card, lays out the fragmented one, makes the
// layouts of mkfs.fat and fills the listing card.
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

// Heap bytes held after browsing the listing card with no file open: into
// its largest directory, one lookup there, back to the root; then through
// kBrowsedDirs directories of kBrowsedFiles.  And the bytes an open file
// holds once it has read 10 bytes.
struct BrowsedMemory {
    long afterLargest = 0;
    long afterBrowsing = 0;
    long openFile = 0;
    long fatBytes = 0;
};
BrowsedMemory MeasureBrowsedMemory(const std::string& image);

// The time per entry of NUVRA_ListDir, and of nuvra_readdir, in each
// directory of kListedSizes.
struct Listing {
    double secondsPerEntry[std::size(kListedSizes)] = {};
    double readdirPerEntry[std::size(kListedSizes)] = {};
};
Listing ListDirectories(const std::string& image);

// Seek and read of 512 bytes at places inside the window the first read
// loaded, kWindowCalls times.
Sample WindowCalls(const std::string& image, const std::vector<std::uint8_t>& data);

// Random 4 KiB reads (seek and read) among kShortFiles open files of 1 MiB,
// and at as many random places of the data area: raw requests, and a bare
// pread of the image with no library at all.
struct ShortFileReads {
    Sample library;
    Sample raw;
    Sample pread;
};
ShortFileReads ShortFileRandomReads(const std::string& image, const std::vector<std::uint8_t>& data);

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
