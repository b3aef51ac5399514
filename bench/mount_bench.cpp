/*
 * Measures file throughput through a FUSE mount of a FAT16 card against the same POSIX workload on
 * a plain folder. PrintMountBench first checks that the machine can mount at all; then each round
 * runs Workload on the plain folder and, through WithMount, on a freshly formatted card under one
 * or two mount programs. WithMount starts the program as a child process, waits until the mount
 * shows in /proc/self/mounts, runs Workload and unmounts. The figures of the first round are
 * dropped, and PrintRow prints the medians of the rest with their ratios to the plain folder.
 */
#include "mount_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to pass the environment on to
// the child.
extern char** environ;

namespace bench {
namespace {

// Must be a multiple of kCallBytes, because Workload moves a full call at each step and would run
// past the buffer on a partial last one. Here it makes 256 calls.
constexpr std::size_t kFileBytes = 32u << 20;
constexpr std::size_t kCallBytes = 128u << 10;
constexpr int kSmallFiles = 200;
constexpr std::size_t kSmallBytes = 4096;

struct Rates {
    double writeMBps = 0;
    double readMBps = 0;
    double smallFilesPerSecond = 0;
};

// Compares the second field of each line, the mount point, as plain text. The folder must
// therefore be spelled as the kernel lists it, absolute and without a trailing slash.
bool Mounted(const std::string& dir) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        fields >> source >> target;
        if (target == dir) return true;
    }
    return false;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The workload on a folder: write, read back (a fresh open, so that a mount
// reads from its card), then the small files.
Rates Workload(const std::string& dir, const std::vector<std::uint8_t>& bytes) {
    Rates rates;
    const std::string big = dir + "/big.bin";
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail("cannot create " + big);
    for (std::size_t done = 0; done < bytes.size(); done += kCallBytes) {
        if (::write(fd, bytes.data() + done, kCallBytes) != static_cast<ssize_t>(kCallBytes)) Fail("write " + big);
    }
    // The close is checked and timed with the writes, since a file system may report a delayed
    // write error only here.
    if (::close(fd) != 0) Fail("close " + big);
    // Decimal megabytes: 33554432 bytes in 0.1 s are 335.5 MB/s.
    rates.writeMBps = static_cast<double>(bytes.size()) / 1e6 / Seconds(start);

    std::vector<std::uint8_t> back(kCallBytes);
    start = std::chrono::steady_clock::now();
    fd = ::open(big.c_str(), O_RDONLY);
    if (fd < 0) Fail("cannot open " + big);
    for (std::size_t done = 0; done < bytes.size(); done += kCallBytes) {
        if (::read(fd, back.data(), kCallBytes) != static_cast<ssize_t>(kCallBytes)) Fail("read " + big);
    }
    ::close(fd);
    rates.readMBps = static_cast<double>(bytes.size()) / 1e6 / Seconds(start);
    // Removed before the clock restarts, so the big file neither takes up room on the card nor
    // adds to the small files' time.
    if (::unlink(big.c_str()) != 0) Fail("unlink " + big);

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSmallFiles; ++i) {
        const std::string name = dir + "/F" + std::to_string(i) + ".BIN";
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The chain stops at the first step that fails. Each small file gets the same first 4096
        // bytes of the pattern.
        if (fd < 0 || ::write(fd, bytes.data(), kSmallBytes) != static_cast<ssize_t>(kSmallBytes) || ::close(fd) != 0)
            Fail("small file " + name);
    }
    for (int i = 0; i < kSmallFiles; ++i) {
        const std::string name = dir + "/F" + std::to_string(i) + ".BIN";
        fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0 || ::read(fd, back.data(), kSmallBytes) != static_cast<ssize_t>(kSmallBytes)) Fail("read " + name);
        ::close(fd);
        if (::unlink(name.c_str()) != 0) Fail("unlink " + name);
    }
    // The clock has run over both loops, so one file stands for its creation, its reading and its
    // removal together: 200 files in 0.5 s count as 400 per second.
    rates.smallFilesPerSecond = kSmallFiles / Seconds(start);
    return rates;
}

// A mount of argv's program on dir, in the foreground, for the workload;
// false when it did not mount.
bool WithMount(std::vector<std::string> words, const std::string& dir, const std::vector<std::uint8_t>& bytes,
               Rates& rates) {
    // The pointers lead into words, which is this function's own copy and outlives the spawn. The
    // array has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first word has to be a path to the program.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Mounted(dir) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked once more because the loop also ends when its 20 seconds are over.
    const bool mounted = Mounted(dir);
    if (mounted) rates = Workload(dir, bytes);
    (void)RunProcess({"fusermount3", "-u", dir}, dir + ".err", 30);
    // A program that never mounted has nothing to make it leave, and waitpid would block on it, so
    // it is killed first. After a successful mount the unmounting lets the foreground program
    // finish.
    if (!mounted) ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return mounted;
}

template <typename Field>
double MedianOf(const std::vector<Rates>& all, Field field) {
    std::vector<double> values;
    for (const Rates& r : all) values.push_back(r.*field);
    return Median(values);
}

// The ratios divide medians by the plain folder's medians, so that folder's own row shows 1.000.
void PrintRow(const char* name, const std::vector<Rates>& all, const std::vector<Rates>& tmpfs) {
    const double w = MedianOf(all, &Rates::writeMBps);
    const double r = MedianOf(all, &Rates::readMBps);
    const double s = MedianOf(all, &Rates::smallFilesPerSecond);
    std::printf("  %-34s %9.1f   %9.1f   %9.0f     %5.3f  %5.3f  %5.3f\n", name, w, r, s,
                w / MedianOf(tmpfs, &Rates::writeMBps), r / MedianOf(tmpfs, &Rates::readMBps),
                s / MedianOf(tmpfs, &Rates::smallFilesPerSecond));
}

// Gives the first obstacle found, or an empty string when the section can run. It is asked before
// any folder is made, so a skipped section leaves nothing behind.
std::string SkipReason(const std::string& tool) {
    if (::geteuid() != 0) return "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (FindProgram("fusermount3").empty()) return "fusermount3 not found (apt-get install fuse3)";
    if (FindProgram("mkfs.fat").empty()) return "mkfs.fat not found (apt-get install dosfstools)";
    if (::access(tool.c_str(), X_OK) != 0) return "no nuvractl beside the benchmark";
    return "";
}

}  // namespace

void PrintMountBench(const std::string& folder, int rounds) {
    // Resolves the running executable, so nuvractl is looked for beside it whatever the working
    // directory is.
    const std::string tool = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "nuvractl").string();
    std::printf(
        "through a mount: 32 MiB in 128 KiB calls, %d files of 4 KiB   write MB/s   read MB/s   files/s"
        "   ratio to tmpfs w / r / files\n",
        kSmallFiles);
    if (const std::string why = SkipReason(tool); !why.empty()) {
        std::printf("  skipped: %s\n\n", why.c_str());
        return;
    }
    const std::vector<std::uint8_t> bytes = Pattern(kFileBytes, 7);
    const std::string base = folder + "/mount-bench";
    std::filesystem::create_directories(base + "/tmpfs");
    std::filesystem::create_directories(base + "/mnt");
    // A 128 MB card as mkfs.fat lays it out with 16 KiB clusters, for every mount alike.
    const std::string image = base + "/card.img";
    const std::string fusefat = FindProgram("fusefat");
    std::vector<Rates> tmpfs;
    std::vector<Rates> ours;
    std::vector<Rates> theirs;
    // Runs one time more than asked, since the first round is dropped below: 3 rounds make 4
    // passes.
    for (int round = 0; round <= rounds; ++round) {
        Rates r;
        tmpfs.push_back(Workload(base + "/tmpfs", bytes));
        // mkfs.fat -C needs the name to be free, and each mount program is to start from an empty
        // card.
        std::filesystem::remove(image);
        (void)RunProcess({"mkfs.fat", "-F", "16", "-s", "32", "-C", image, "131072"}, base + "/mkfs.err");
        // Our own mount has to work, or the benchmark ends; a fusefat that does not mount merely
        // gets no row.
        if (!WithMount({tool, "mount", "-f", image, base + "/mnt"}, base + "/mnt", bytes, r))
            Fail("nuvractl mount did not mount " + image);
        ours.push_back(r);
        if (!fusefat.empty()) {
            std::filesystem::remove(image);
            (void)RunProcess({"mkfs.fat", "-F", "16", "-s", "32", "-C", image, "131072"}, base + "/mkfs.err");
            if (WithMount({fusefat, "-f", "-o", "rw+", image, base + "/mnt"}, base + "/mnt", bytes, r))
                theirs.push_back(r);
        }
    }
    // The first round brings every page in and is not counted.
    tmpfs.erase(tmpfs.begin());
    ours.erase(ours.begin());
    // Erasing from an empty vector is undefined, and this one is empty when fusefat is not
    // installed or did not mount.
    if (!theirs.empty()) theirs.erase(theirs.begin());
    PrintRow("tmpfs folder", tmpfs, tmpfs);
    PrintRow("nuvractl mount (FUSE)", ours, tmpfs);
    if (!theirs.empty()) {
        PrintRow("fusefat (FUSE, the same card)", theirs, tmpfs);
    } else {
        std::printf("  fusefat: %s\n", fusefat.empty() ? "not installed" : "did not mount");
    }
    std::printf("\n");
    std::filesystem::remove_all(base);
}

}  // namespace bench
