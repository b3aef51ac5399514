// Sequential file throughput through the library against the block library's
// own requests, in one run on one image.
//
// A 128 MiB FAT16 image with 16 KiB clusters (so that the 128 KiB data window
// holds 8 clusters) is made by mkfs.fat in a scratch folder.  Each round:
//   raw      64 MiB written, then read, with CVN_Write / CVN_Read of 128 KiB
//            (pwrite / pread underneath) over the data area: the ceiling;
//   library  a 64 MiB file created, written in 128 KiB NUVRA_Write calls and
//            closed, then read back in 128 KiB NUVRA_Read calls; once with the
//            media test before every call (the default) and once without.
// After one warm-up round, the medians over the rounds are printed as MB/s (10^6 bytes per second),
// with the ratio library/raw and the block library's requests per MiB.
//
// Usage: nuvra_bench [SCRATCH_FOLDER] [ROUNDS]   (default ./scratch, 9)
// Needs mkfs.fat (dosfstools).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane.h"
#include "corvane_test.h"
#include "nuvra.h"

namespace {

// Counted in 512-byte sectors: 262144 * 512 is 134217728 bytes. MakeImage hands mkfs.fat half this
// number because it takes KiB, so the count has to stay even.
constexpr std::uint32_t kImageSectors = 262144;          // 128 MiB
// Every pass moves this many bytes, so all the rates divide the same figure. Keep it a multiple of
// kCallBytes: kCalls truncates, and a tail that no call covers would make the read-back comparison
// fail.
constexpr std::uint32_t kFileBytes = 64u * 1024 * 1024;  // 64 MiB
constexpr std::uint32_t kCallBytes = 128u * 1024;        // one window
// 131072 / 512 = 256 sectors per request, which fits the 16-bit count that CVN_Read and CVN_Write
// report.
constexpr std::uint32_t kCallSectors = kCallBytes / 512;
constexpr std::uint32_t kCalls = kFileBytes / kCallBytes;
constexpr double kMiB = 1024.0 * 1024.0;
const char* const kFileName = "BENCH.BIN";

// One timed pass: its wall time and the block library's counters for that pass alone, since Timed
// resets them just before it.
struct Measure {
    double seconds = 0;
    CvntCounters counters{};
};

// The six passes of one round. The lib pair runs with the media test and the quick pair without
// it; RatesOf selects a pass by member pointer.
struct Round {
    Measure rawWrite, rawRead, libWrite, libRead, quickWrite, quickRead;
};

// Ends the process with status 1 from wherever it is called. The clean-up at the end of main is
// then not reached, so the scratch folder with its image stays on disk. A code of 0 means there is
// no code to print.
[[noreturn]] void Fail(const std::string& what, std::uint32_t code = 0) {
    std::fprintf(stderr, "nuvra_bench: %s", what.c_str());
    if (code != 0) std::fprintf(stderr, " (0x%08X)", code);
    std::fprintf(stderr, "\n");
    std::exit(1);
}

// Looks in fixed folders rather than along PATH, which for an ordinary user may leave out the sbin
// ones. An empty result means that none of them holds an executable mkfs.fat.
std::string FindMkfs() {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + "mkfs.fat";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

void MakeImage(const std::string& image) {
    const std::string mkfs = FindMkfs();
    if (mkfs.empty()) Fail("mkfs.fat not found; install with: apt-get install dosfstools");
    // mkfs.fat -C refuses a file that already exists, so an old image has to go first. Removing a
    // name that is not there is no error.
    std::filesystem::remove(image);
    // -C makes the file; sizes in KiB; -s 32: 16 KiB clusters; one reserved sector, no padding.
    const std::string command = "'" + mkfs + "' -C -F 16 -s 32 -R 1 -a --invariant -n NUVRABENCH '" + image + "' " +
                                std::to_string(kImageSectors / 2) + " >/dev/null";
    // A nonzero status covers both a shell that could not be started and an mkfs.fat that ended
    // with an error.
    if (std::system(command.c_str()) != 0) Fail("mkfs.fat failed: " + command);
}

// The first data sector of the image, from its boot sector.
std::uint32_t FirstDataSector(std::uint32_t handle) {
    std::vector<std::uint8_t> sector(512);
    std::uint16_t done = 0;
    if (const std::uint32_t r = CVN_Read(handle, sector.data(), 0, 1, &done); r != CVN_OK) Fail("boot sector", r);
    // FAT keeps its 16-bit fields low byte first, and the one at offset 17 lies on an odd address,
    // so each is put together from two bytes instead of being read through a pointer.
    const auto le16 = [&](int at) { return static_cast<std::uint32_t>(sector[at] | (sector[at + 1] << 8)); };
    const std::uint32_t reserved = le16(14);
    const std::uint32_t fats = sector[16];
    const std::uint32_t rootEntries = le16(17);
    const std::uint32_t perFat = le16(22);
    // The data area follows the reserved sectors, the FATs and the root directory, whose 32-byte
    // entries are rounded up to whole sectors. For example, 1 reserved sector, 2 FATs of 32
    // sectors and 512 root entries give 1 + 64 + 32 = 97.
    return reserved + fats * perFat + (rootEntries * 32 + 511) / 512;
}

// Runs body between a reset and a fetch of the counters, both outside the clock readings, so that
// neither adds to the time. The counters are looked up by path, and the callers pass the same
// string with which they open the device.
template <typename Body>
Measure Timed(const std::string& device, Body body) {
    (void)CVNT_ResetCounters(device.c_str());
    // The steady clock does not jump when the system time is set during a pass.
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    Measure m;
    m.seconds = std::chrono::duration<double>(end - start).count();
    (void)CVNT_GetCounters(device.c_str(), &m.counters);
    return m;
}

void RawRound(const std::string& image, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& back,
              Round& round) {
    std::uint32_t handle = 0;
    if (const std::uint32_t r = CVN_OpenDev(image.c_str(), &handle); r != CVN_OK) Fail("CVN_OpenDev", r);
    const std::uint32_t first = FirstDataSector(handle);
    round.rawWrite = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kCalls; ++i) {
            std::uint16_t done = 0;
            // Call i covers the buffer from byte i * 131072 and the image from sector first + i *
            // 256, so call 3 starts at byte 393216 and sector first + 768.
            const std::uint32_t r = CVN_Write(handle, data.data() + static_cast<std::size_t>(i) * kCallBytes,
                                              first + i * kCallSectors, kCallSectors, &done);
            if (r != CVN_OK) Fail("CVN_Write", r);
        }
    });
    round.rawRead = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kCalls; ++i) {
            std::uint16_t done = 0;
            const std::uint32_t r = CVN_Read(handle, back.data() + static_cast<std::size_t>(i) * kCallBytes,
                                             first + i * kCallSectors, kCallSectors, &done);
            if (r != CVN_OK) Fail("CVN_Read", r);
        }
    });
    (void)CVN_CloseDev(handle);
    if (back != data) Fail("raw read-back differs");
}

// Mounts the image, makes the file anew and times one write and one read pass. Mounting, deleting
// and creating stay outside the timed spans, while opening and closing the file fall inside them.
// The caller chooses the media test setting beforehand.
void LibraryRound(const std::string& image, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& back,
                  Measure& write, Measure& read) {
    NUVRA_DEVICE device = NUVRA_OpenDev(image.c_str());
    if (device == nullptr) Fail("NUVRA_OpenDev", NUVRA_GetError());
    EntryInfo info{};
    // The file of the previous call is still on the image, except the very first time, so a failed
    // delete counts only when the file was found.
    if (NUVRA_GetAttribute(device, kFileName, &info) == 1 && NUVRA_Delete(device, kFileName) != 1)
        Fail("NUVRA_Delete", NUVRA_GetError());
    if (NUVRA_Create(device, kFileName, nullptr) != 1) Fail("NUVRA_Create", NUVRA_GetError());

    write = Timed(image, [&] {
        NUVRA_FILE f = NUVRA_Open(device, kFileName, NUVRA_MODE_WRITE);
        if (f == nullptr) Fail("NUVRA_Open for writing", NUVRA_GetError());
        for (std::uint32_t i = 0; i < kCalls; ++i) {
            std::uint32_t done = 0;
            // A call that returns 1 but moves fewer bytes than asked is a failure too, since the
            // rates assume full calls.
            if (NUVRA_Write(device, f, data.data() + static_cast<std::size_t>(i) * kCallBytes, kCallBytes, &done) !=
                    1 ||
                done != kCallBytes)
                Fail("NUVRA_Write", NUVRA_GetError());
        }
        // Closing belongs to the timed pass, so the entry and FAT writes it causes count towards
        // the write rate.
        if (NUVRA_Close(device, f) != 1) Fail("NUVRA_Close after writing", NUVRA_GetError());
    });
    // After RawRound the buffer already equals data. Without this clearing, a library read that
    // delivered nothing would still pass the comparison below.
    std::fill(back.begin(), back.end(), std::uint8_t{0});
    read = Timed(image, [&] {
        NUVRA_FILE f = NUVRA_Open(device, kFileName, NUVRA_MODE_READ);
        if (f == nullptr) Fail("NUVRA_Open for reading", NUVRA_GetError());
        for (std::uint32_t i = 0; i < kCalls; ++i) {
            std::uint32_t done = 0;
            if (NUVRA_Read(device, f, back.data() + static_cast<std::size_t>(i) * kCallBytes, kCallBytes, &done) != 1 ||
                done != kCallBytes)
                Fail("NUVRA_Read", NUVRA_GetError());
        }
        if (NUVRA_Close(device, f) != 1) Fail("NUVRA_Close after reading", NUVRA_GetError());
    });
    if (NUVRA_CloseDev(device) != 1) Fail("NUVRA_CloseDev", NUVRA_GetError());
    if (back != data) Fail("library read-back differs");
}

// Sorts its own copy. An odd count gives the middle value and an even one the mean of the two
// middle values, so 1, 2, 4, 9 gives 3. The vector must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Rates {
    double median, low, high;
};

// Turns each round's time into a rate first and then takes the median and the extremes: 67108864
// bytes in 0.05 s are 1342.2 MB/s. At least one round is needed, because the iterators to the
// extremes are dereferenced.
Rates RatesOf(const std::vector<Round>& rounds, Measure Round::*which) {
    std::vector<double> rates;
    for (const Round& r : rounds) rates.push_back(kFileBytes / ((r.*which).seconds * 1e6));
    return {Median(rates), *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end())};
}

void PrintRates(const char* label, const Rates& write, const Rates& read) {
    // Each rate with its range takes 7 + 2 + 6 + 1 + 6 + 1 = 23 characters, the width of the
    // column titles that main prints.
    std::printf("  %-26s %7.1f (%6.0f-%6.0f) %7.1f (%6.0f-%6.0f)\n", label, write.median, write.low, write.high,
                read.median, read.low, read.high);
}

void PrintRequests(const char* label, const CvntCounters& c) {
    // The divisor is 64 MiB, so 512 requests show as 8.00 per MiB.
    std::printf("  %-16s %6.2f reads/MiB %6.2f writes/MiB   (%u reads, %u writes, %llu sectors read, %llu written)\n",
                label, c.reads / (kFileBytes / kMiB), c.writes / (kFileBytes / kMiB), c.reads, c.writes,
                static_cast<unsigned long long>(c.sectorsRead), static_cast<unsigned long long>(c.sectorsWritten));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scratchRoot = argc > 1 ? argv[1] : "scratch";
    // Text that is no number gives 0 from atoi, which is raised to 1, so the medians have at least
    // one round to work on.
    const int roundCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    std::filesystem::create_directories(scratchRoot);
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string pattern = scratchRoot + "/bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch folder in " + scratchRoot);
    const std::string folder = pattern;
    const std::string image = std::filesystem::absolute(folder + "/card.img").string();
    MakeImage(image);

    std::vector<std::uint8_t> data(kFileBytes);
    // A xorshift generator with a fixed start value gives the same bytes on every run, and varied
    // enough that a misplaced block shows in the comparison. The start value must not be 0, from
    // which the generator would produce zeros for ever.
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    std::vector<std::uint8_t> back(kFileBytes);

    // One round first that is not counted: it gives the sparse image its
    // blocks and the page cache its pages.
    std::vector<Round> rounds(static_cast<std::size_t>(roundCount) + 1);
    for (Round& round : rounds) {
        RawRound(image, data, back, round);
        (void)NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
        // The option call takes no device, so it is made before each LibraryRound, and the mount
        // as well as both passes run under it.
        LibraryRound(image, data, back, round.libWrite, round.libRead);
        (void)NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
        LibraryRound(image, data, back, round.quickWrite, round.quickRead);
        (void)NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
    }
    // The vector was made one longer than asked for: 9 rounds requested are 10 run and 9 kept.
    rounds.erase(rounds.begin());

    const Rates rawW = RatesOf(rounds, &Round::rawWrite);
    const Rates rawR = RatesOf(rounds, &Round::rawRead);
    const Rates libW = RatesOf(rounds, &Round::libWrite);
    const Rates libR = RatesOf(rounds, &Round::libRead);
    const Rates quickW = RatesOf(rounds, &Round::quickWrite);
    const Rates quickR = RatesOf(rounds, &Round::quickRead);

    std::printf("nuvra_bench: 64 MiB file in 128 KiB calls, 128 MiB FAT16 image (mkfs.fat, 16 KiB clusters)\n");
    std::printf("image: %s\n%d rounds after one warm-up; median (lowest-highest); MB/s = 10^6 bytes/s\n\n",
                image.c_str(), roundCount);
    std::printf("  %-26s %23s %23s\n", "", "write MB/s", "read MB/s");
    PrintRates("raw (CVN_Write / CVN_Read)", rawW, rawR);
    PrintRates("library", libW, libR);
    PrintRates("library, no ready check", quickW, quickR);
    std::printf("  %-26s %7.2f %15s %7.2f\n", "ratio library/raw", libW.median / rawW.median, "",
                libR.median / rawR.median);
    std::printf("  %-26s %7.2f %15s %7.2f\n\n", "ratio no ready check/raw", quickW.median / rawW.median, "",
                quickR.median / rawR.median);
    std::printf("requests (last round; the write includes the close's entry and FAT writes):\n");
    PrintRequests("raw write", rounds.back().rawWrite.counters);
    PrintRequests("raw read", rounds.back().rawRead.counters);
    PrintRequests("library write", rounds.back().libWrite.counters);
    PrintRequests("library read", rounds.back().libRead.counters);
    std::printf("  library media tests: %u in the write, %u in the read\n", rounds.back().libWrite.counters.readyTests,
                rounds.back().libRead.counters.readyTests);
    // Both directions have to reach the target. The outcome is only printed, and the exit status
    // is 0 either way.
    const bool met = libW.median / rawW.median >= 0.75 && libR.median / rawR.median >= 0.75;
    std::printf("\ntarget library/raw >= 0.75 for writing and reading: %s\n", met ? "met" : "NOT met");

    std::filesystem::remove_all(folder);
    return 0;
}
