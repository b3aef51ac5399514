// The benchmark: every workload side by side in one run on one kind of card,
// through the block library alone (raw), through the library with and
// without the media test before each file call, and through mtools, the peer
// a Linux user would pick, each of its steps a whole process.  It prints the
// medians, the ratios, the block library's requests per MiB and one verdict
// line per target.
//
// The card: 128 MB of our template set A (FAT16, 16 KiB clusters), as an image
// file in /dev/shm (in memory) when there is one, so that the figures measure
// the code and the kernel's copy, not a disk.  Each workload starts from a
// copy of the freshly formatted card.
//
// Usage: nuvra_bench [SCRATCH_FOLDER] [ROUNDS]   (default /dev/shm or ./scratch, 9)
// Needs mtools.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nuvra.h"
#include "mount_bench.h"
#include "workloads.h"

namespace bench {
namespace {

constexpr std::uint32_t kWindowCall = 128u << 10;
constexpr std::uint32_t kBigCall = 1u << 20;
constexpr std::uint32_t kSmallCall = 512;

struct Round {
    Transfer raw128, ours128, quick128, ours1M, fs128;
    MtoolsTimes mtools128;
    Transfer raw512, ours512, quick512, fs512;
    SmallFiles oursSmall, fsSmall;
    MtoolsSmallTimes mtoolsSmall;
    RandomReads random;
    Transfer oursFragmented;
    MtoolsTimes mtoolsFragmented;
    MountFree mount;
    double mtoolsMount = 0;
    SizeGrowth grow;
};

std::string DefaultFolder() {
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return "scratch";
}

// The median over the rounds of one figure.
template <typename Figure>
double Over(const std::vector<Round>& rounds, Figure figure) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(figure(r));
    return Median(values);
}

double MBps(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
double MiBps(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / kMiB : 0; }
double PerMiB(double requests, double bytes) { return requests / (bytes / kMiB); }

const char* Verdict(bool met) { return met ? "met    " : "NOT met"; }

// Runs one workload on a fresh copy of a card.
template <typename Body>
auto OnCopy(const std::string& card, const std::string& work, Body body) {
    CopyWholeFile(card, work);
    return body(work);
}

void SetReadyCheck(bool on) {
    if (on) (void)NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
    else (void)NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
}

// quickFirst runs the library without the media test before the library
// with it, so that over the rounds neither setting always goes first.
Round RunRound(const Cards& cards, const std::vector<std::uint8_t>& big, const std::vector<std::uint8_t>& medium,
               const std::vector<std::uint8_t>& small, const std::vector<std::string>& smallSources, bool quickFirst) {
    const std::string work = cards.Work("work.img");
    const std::string bigSource = cards.Work("big.src");
    const std::string mediumSource = cards.Work("medium.src");
    Round r;
    const auto library = [&](const std::vector<std::uint8_t>& data, std::uint32_t call, bool check,
                             const std::string& card) {
        SetReadyCheck(check);
        Transfer t =
            OnCopy(card, work, [&](const std::string& img) { return LibraryTransfer(img, "DATA.BIN", data, call); });
        SetReadyCheck(true);
        return t;
    };
    r.raw128 = OnCopy(cards.pristine, work, [&](const std::string& img) { return RawTransfer(img, big, kWindowCall); });
    // Both settings of one workload, in the round's order.
    const auto pair = [&](Transfer& ours, Transfer& quick, const std::vector<std::uint8_t>& data, std::uint32_t call) {
        if (quickFirst) quick = library(data, call, false, cards.pristine);
        ours = library(data, call, true, cards.pristine);
        if (!quickFirst) quick = library(data, call, false, cards.pristine);
    };
    // nuvra_fs.h beside nuvra.h, each first in every other round.
    const auto fs = [&](const std::vector<std::uint8_t>& data, std::uint32_t call) {
        return OnCopy(cards.pristine, work,
                      [&](const std::string& img) { return FsTransfer(img, "/DATA.BIN", data, call); });
    };
    if (quickFirst) r.fs128 = fs(big, kWindowCall);
    pair(r.ours128, r.quick128, big, kWindowCall);
    if (!quickFirst) r.fs128 = fs(big, kWindowCall);
    r.ours1M = library(big, kBigCall, true, cards.pristine);
    r.mtools128 = OnCopy(cards.pristine, work, [&](const std::string& img) {
        return MtoolsTransfer(cards, img, bigSource, cards.Work("big.back"));
    });

    r.raw512 =
        OnCopy(cards.pristine, work, [&](const std::string& img) { return RawTransfer(img, medium, kSmallCall); });
    if (quickFirst) r.fs512 = fs(medium, kSmallCall);
    pair(r.ours512, r.quick512, medium, kSmallCall);
    if (!quickFirst) r.fs512 = fs(medium, kSmallCall);

    // The two APIs' small files, in the round's order.
    const auto legacySmall = [&] {
        r.oursSmall =
            OnCopy(cards.pristine, work, [&](const std::string& img) { return LibrarySmallFiles(img, small); });
    };
    const auto fsSmall = [&] {
        r.fsSmall = OnCopy(cards.pristine, work, [&](const std::string& img) { return FsSmallFiles(img, small); });
    };
    if (quickFirst) fsSmall();
    legacySmall();
    if (!quickFirst) fsSmall();
    r.mtoolsSmall = OnCopy(cards.pristine, work, [&](const std::string& img) {
        return MtoolsSmallFiles(cards, img, smallSources, cards.Work("small.back"));
    });

    r.random = OnCopy(cards.pristine, work, [&](const std::string& img) { return RandomReadRound(img, big); });

    r.oursFragmented = library(medium, kWindowCall, true, cards.fragmented);
    r.mtoolsFragmented = OnCopy(cards.fragmented, work, [&](const std::string& img) {
        return MtoolsTransfer(cards, img, mediumSource, cards.Work("medium.back"));
    });

    r.grow = OnCopy(cards.pristine, work, [&](const std::string& img) { return GrowBySize(img); });
    r.mount = OnCopy(cards.pristine, work, [&](const std::string& img) { return MountAndFree(img); });
    r.mtoolsMount = OnCopy(cards.pristine, work, [&](const std::string& img) { return MtoolsMountFree(cards, img); });
    return r;
}

void PrintTransferRow(const char* label, double w, double r, double rawW, double rawR, const std::string& tail) {
    std::printf("  %-34s %9.1f %9.1f %8.2f %6.2f   %s\n", label, w, r, rawW > 0 ? w / rawW : 0, rawR > 0 ? r / rawR : 0,
                tail.c_str());
}

std::string Requests(const CvntCounters& write, const CvntCounters& read, double bytes) {
    char text[96];
    std::snprintf(text, sizeof text, "%5.2f / %5.2f", PerMiB(write.writes + write.reads, bytes),
                  PerMiB(read.reads + read.writes, bytes));
    return text;
}

int Main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : DefaultFolder();
    const int roundCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    if (FindProgram("mcopy").empty()) Fail("mcopy not found; install with: apt-get install mtools");
    SetToolEnvironment();
    std::filesystem::create_directories(root);
    std::string pattern = root + "/nuvra-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch folder in " + root);

    Cards cards;
    cards.folder = std::filesystem::absolute(pattern).string();
    cards.pristine = cards.Work("pristine.img");
    cards.fragmented = cards.Work("fragmented.img");
    PrepareCards(cards);

    const std::vector<std::uint8_t> big = Pattern(kSequentialBytes, 1);
    const std::vector<std::uint8_t> medium = Pattern(kSmallCallBytes, 2);
    const std::vector<std::uint8_t> small = Pattern(std::size_t{kSmallFiles} * kSmallFileBytes, 3);
    WriteWholeFile(cards.Work("big.src"), big);
    WriteWholeFile(cards.Work("medium.src"), medium);
    std::filesystem::create_directories(cards.Work("small"));
    std::vector<std::string> smallSources;
    for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%05u.BIN", i);
        smallSources.push_back(cards.Work("small") + name);
        WriteWholeFile(smallSources.back(),
                       std::vector<std::uint8_t>(small.begin() + std::size_t{i} * kSmallFileBytes,
                                                 small.begin() + std::size_t{i + 1} * kSmallFileBytes));
    }

    // One round first that is not counted: it brings every page in.
    std::vector<Round> rounds;
    for (int i = 0; i <= roundCount; ++i) {
        rounds.push_back(RunRound(cards, big, medium, small, smallSources, i % 2 == 1));
        std::fprintf(stderr, "\rnuvra_bench: round %d of %d done", i, roundCount);
    }
    std::fprintf(stderr, "\n");
    rounds.erase(rounds.begin());
    const Memory memory =
        OnCopy(cards.pristine, cards.Work("work.img"), [](const std::string& img) { return MeasureMemory(img); });
    const std::uint32_t grown =
        OnCopy(cards.pristine, cards.Work("work.img"), [](const std::string& img) { return GrowDirectory(img); });
    const Round& last = rounds.back();

    std::printf("nuvra_bench: 128 MB card of template set A (FAT16, 16 KiB clusters), image in %s\n", root.c_str());
    std::printf("%d rounds after one warm-up; medians; MB/s = 10^6 bytes/s, MiB/s = 2^20 bytes/s\n", roundCount);
    std::printf("ours = through the library (NUVRA_*); quick = ours with NUVRA_OPT_NO_READY_CHECK;\n");
    std::printf("nuvra_fs.h = through the file-system API (nuvra_*), the same card by its paths;\n");
    std::printf("raw = CVN_Read / CVN_Write requests of the same size; mtools = one mcopy / mdel process per step\n\n");

    // The median rate of one transfer of every round, as unit gives it for bytes moved.
    const auto rates = [&rounds](double (*unit)(double, double), double bytes) {
        return [&rounds, unit, bytes](Transfer Round::*t, bool write) {
            return Over(rounds, [&](const Round& r) {
                return unit(bytes, write ? (r.*t).write.seconds : (r.*t).read.seconds);
            });
        };
    };

    // --- sequential ------------------------------------------------------------
    const auto seq = rates(MBps, kSequentialBytes);
    const double rawW = seq(&Round::raw128, true), rawR = seq(&Round::raw128, false);
    const double oursW = seq(&Round::ours128, true), oursR = seq(&Round::ours128, false);
    const double quickW = seq(&Round::quick128, true), quickR = seq(&Round::quick128, false);
    const double mtW = Over(rounds, [](const Round& r) { return MBps(kSequentialBytes, r.mtools128.write); });
    const double mtR = Over(rounds, [](const Round& r) { return MBps(kSequentialBytes, r.mtools128.read); });
    std::printf(
        "64 MiB sequential, 128 KiB calls      write MB/s   read MB/s  ratio to raw w / r   requests/MiB w / r\n");
    PrintTransferRow("raw", rawW, rawR, rawW, rawR,
                     Requests(last.raw128.write.counters, last.raw128.read.counters, kSequentialBytes));
    PrintTransferRow("ours", oursW, oursR, rawW, rawR,
                     Requests(last.ours128.write.counters, last.ours128.read.counters, kSequentialBytes));
    PrintTransferRow("quick", quickW, quickR, rawW, rawR,
                     Requests(last.quick128.write.counters, last.quick128.read.counters, kSequentialBytes));
    PrintTransferRow("mtools", mtW, mtR, rawW, rawR, "");
    const double fsW = seq(&Round::fs128, true), fsR = seq(&Round::fs128, false);
    PrintTransferRow("nuvra_fs.h", fsW, fsR, rawW, rawR,
                     Requests(last.fs128.write.counters, last.fs128.read.counters, kSequentialBytes));
    const double calls1M = kSequentialBytes / double{kBigCall};
    const CvntCounters& w1 = last.ours1M.writeCalls;
    const CvntCounters& r1 = last.ours1M.read.counters;
    const double w1PerCall = (w1.writes + w1.reads) / calls1M;
    const double r1PerCall = (r1.reads + r1.writes) / calls1M;
    const double ours1W = seq(&Round::ours1M, true), ours1R = seq(&Round::ours1M, false);
    std::printf("  %-34s %9.1f %9.1f %8.2f %6.2f   %.2f / %.2f requests per call\n", "ours, 1 MiB calls", ours1W,
                ours1R, ours1W / rawW, ours1R / rawR, w1PerCall, r1PerCall);
    const double loopPerMiB = PerMiB(last.ours128.writeCalls.writes + last.ours128.writeCalls.reads, kSequentialBytes);
    std::printf("  the write's close: %u requests\n\n",
                last.ours128.write.counters.writes + last.ours128.write.counters.reads -
                    (last.ours128.writeCalls.writes + last.ours128.writeCalls.reads));

    // --- 512-byte calls ------------------------------------------------------
    const auto med = rates(MiBps, kSmallCallBytes);
    const double raw5W = med(&Round::raw512, true), raw5R = med(&Round::raw512, false);
    const double ours5W = med(&Round::ours512, true), ours5R = med(&Round::ours512, false);
    const double quick5W = med(&Round::quick512, true), quick5R = med(&Round::quick512, false);
    std::printf(
        "16 MiB in 512 B calls                write MiB/s  read MiB/s  ratio to raw w / r   requests/MiB w / r\n");
    PrintTransferRow("raw", raw5W, raw5R, raw5W, raw5R,
                     Requests(last.raw512.write.counters, last.raw512.read.counters, kSmallCallBytes));
    PrintTransferRow("ours", ours5W, ours5R, raw5W, raw5R,
                     Requests(last.ours512.write.counters, last.ours512.read.counters, kSmallCallBytes));
    PrintTransferRow("quick", quick5W, quick5R, raw5W, raw5R,
                     Requests(last.quick512.write.counters, last.quick512.read.counters, kSmallCallBytes));
    const double fs5W = med(&Round::fs512, true), fs5R = med(&Round::fs512, false);
    PrintTransferRow("nuvra_fs.h", fs5W, fs5R, raw5W, raw5R,
                     Requests(last.fs512.write.counters, last.fs512.read.counters, kSmallCallBytes));
    std::printf("  ours / quick: %.2f write, %.2f read\n\n", ours5W / quick5W, ours5R / quick5R);

    // --- small files -----------------------------------------------------------
    const auto ms = [&](auto figure) { return Over(rounds, figure) * 1e3; };
    const double oc = ms([](const Round& r) { return r.oursSmall.create.seconds; });
    const double orr = ms([](const Round& r) { return r.oursSmall.read.seconds; });
    const double od = ms([](const Round& r) { return r.oursSmall.remove.seconds; });
    const double ot = ms([](const Round& r) {
        return r.oursSmall.create.seconds + r.oursSmall.read.seconds + r.oursSmall.remove.seconds;
    });
    const double mc = ms([](const Round& r) { return r.mtoolsSmall.create; });
    const double mr = ms([](const Round& r) { return r.mtoolsSmall.read; });
    const double md = ms([](const Round& r) { return r.mtoolsSmall.remove; });
    const double mt =
        ms([](const Round& r) { return r.mtoolsSmall.create + r.mtoolsSmall.read + r.mtoolsSmall.remove; });
    std::printf("500 files of 4 KiB in a subdirectory   create ms   read ms  delete ms   total ms\n");
    std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f\n", "ours", oc, orr, od, ot);
    const double fc = ms([](const Round& r) { return r.fsSmall.create.seconds; });
    const double fsr = ms([](const Round& r) { return r.fsSmall.read.seconds; });
    const double fd = ms([](const Round& r) { return r.fsSmall.remove.seconds; });
    const double ft =
        ms([](const Round& r) { return r.fsSmall.create.seconds + r.fsSmall.read.seconds + r.fsSmall.remove.seconds; });
    std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f\n", "nuvra_fs.h", fc, fsr, fd, ft);
    std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f\n", "mtools", mc, mr, md, mt);
    std::printf("  %-34s %9.2f %9.2f %9.2f %10.2f\n", "mtools / ours", mc / oc, mr / orr, md / od, mt / ot);
    const CvntCounters& first = last.oursSmall.firstFile;
    const SmallFiles& s = last.oursSmall;
    std::printf("  requests per file, ours: create %.1f writes %.1f reads; read %.1f reads; delete %.1f writes\n",
                s.create.counters.writes / double{kSmallFiles}, s.create.counters.reads / double{kSmallFiles},
                s.read.counters.reads / double{kSmallFiles}, s.remove.counters.writes / double{kSmallFiles});
    std::printf("  the first file (create, 4 KiB write, close on a fresh directory cluster): %u writes, %u reads\n\n",
                first.writes, first.reads);

    // --- random reads ------------------------------------------------------------
    const double randomUs = Over(rounds, [](const Round& r) { return r.random.library.seconds / kRandomReads; }) * 1e6;
    const double raw4Us = Over(rounds, [](const Round& r) { return r.random.raw.seconds / kRandomReads; }) * 1e6;
    const double windowUs =
        Over(rounds, [](const Round& r) { return r.random.rawWindow.seconds / kRandomReads; }) * 1e6;
    std::printf("random 4 KiB reads in a 64 MiB file   us per read   sectors moved per read\n");
    std::printf("  %-34s %9.2f   %9.1f\n", "ours (seek and read)", randomUs,
                double(last.random.library.counters.sectorsRead) / kRandomReads);
    std::printf("  %-34s %9.2f   %9.1f\n", "raw 4 KiB request", raw4Us, 8.0);
    std::printf("  %-34s %9.2f   %9.1f\n\n", "raw 128 KiB request (a whole window)", windowUs, 256.0);

    // --- fragmented ----------------------------------------------------------------
    const double fw = ms([](const Round& r) { return r.oursFragmented.write.seconds; });
    const double fr = ms([](const Round& r) { return r.oursFragmented.read.seconds; });
    const double mfw = ms([](const Round& r) { return r.mtoolsFragmented.write; });
    const double mfr = ms([](const Round& r) { return r.mtoolsFragmented.read; });
    std::printf("16 MiB file in fragmented space       write ms   read ms   requests/MiB w / r\n");
    std::printf(
        "  %-34s %9.2f %9.2f   %s\n", "ours (128 KiB calls)", fw, fr,
        Requests(last.oursFragmented.write.counters, last.oursFragmented.read.counters, kFragmentedBytes).c_str());
    std::printf("  %-34s %9.2f %9.2f\n", "mtools", mfw, mfr);
    std::printf("  %-34s %9.2f %9.2f\n\n", "mtools / ours", mfw / fw, mfr / fr);

    // --- a file grown by its size -----------------------------------------------------
    const double growMiB = double{kSizeGrowBytes} * kSizeGrownFiles / kMiB;
    const double setMs = ms([](const Round& r) { return r.grow.setSize.seconds; }) / growMiB;
    const double zeroMs = ms([](const Round& r) { return r.grow.written.seconds; }) / growMiB;
    const auto perFile = [](const Sample& sample) {
        return double(sample.counters.writes + sample.counters.reads) / double{kSizeGrownFiles};
    };
    std::printf("a file of 100 B grown by 1 MiB         ms per MiB   requests per file\n");
    std::printf("  %-34s %9.3f   %9.1f\n", "ours, NUVRA_SetAttribute", setMs, perFile(last.grow.setSize));
    std::printf("  %-34s %9.3f   %9.1f\n\n", "ours, 1 MiB of zeros written", zeroMs, perFile(last.grow.written));

    // --- mount and free space -----------------------------------------------------
    const double mountUs = Over(rounds, [](const Round& r) { return r.mount.mountSeconds; }) * 1e6;
    const double freeUs = Over(rounds, [](const Round& r) { return r.mount.freeSeconds; }) * 1e6;
    const double mdirUs = Over(rounds, [](const Round& r) { return r.mtoolsMount; }) * 1e6;
    std::printf("mount and free space                  us\n");
    std::printf("  %-34s %9.1f\n", "ours, mount (NUVRA_OpenDev)", mountUs);
    std::printf("  %-34s %9.2f\n", "ours, free space query", freeUs);
    std::printf("  %-34s %9.1f\n\n", "mtools, mdir ::/ (mount, list, free)", mdirUs);

    std::printf("memory held by a mounted card: %.1f KiB, %.1f KiB with an idle cached file; its FAT %.1f KiB\n",
                static_cast<double>(memory.mounted) / 1024.0, static_cast<double>(memory.idleFile) / 1024.0,
                static_cast<double>(memory.fatBytes) / 1024.0);
    std::printf("files created in one new subdirectory: %u of %u\n\n", grown, kGrowFiles);

    PrintMountBench(cards.folder, std::min(roundCount, 3));

    // --- verdicts --------------------------------------------------------------------
    std::printf("targets:\n");
    const bool seqMet = oursW / rawW >= 0.95 && oursR / rawR >= 0.95 && loopPerMiB <= 8.0 &&
                        PerMiB(last.ours128.read.counters.reads, kSequentialBytes) <= 8.0 && w1PerCall <= 1.0 &&
                        r1PerCall <= 1.0;
    std::printf(
        " 1 %s sequential >= 0.95 of raw, 128 KiB calls, default options: %.2f write, %.2f read; "
        "%.2f / %.2f requests/MiB (<= 8); 1 MiB calls %.2f / %.2f requests per call (<= 1)\n",
        Verdict(seqMet), oursW / rawW, oursR / rawR, loopPerMiB,
        PerMiB(last.ours128.read.counters.reads, kSequentialBytes), w1PerCall, r1PerCall);
    const bool smallCallsMet =
        ours5W >= 0.9 * quick5W && ours5R >= 0.9 * quick5R && ours5W >= 1.9 * raw5W && ours5R >= 1.9 * raw5R;
    std::printf(
        " 2 %s 512 B calls with the media test within 10%% of without it (%.2f write, %.2f read) and "
        ">= 1.9x raw 512 B requests (%.2fx write, %.2fx read)\n",
        Verdict(smallCallsMet), ours5W / quick5W, ours5R / quick5R, ours5W / raw5W, ours5R / raw5R);
    std::printf(
        " 3 %s create + 4 KiB write + close on a fresh directory cluster in <= 4 writes and 0 reads: "
        "%u writes, %u reads\n",
        Verdict(first.writes <= 4 && first.reads == 0), first.writes, first.reads);
    std::printf(" 4 %s 500 small files create/read/delete >= 2.5x faster than mtools: %.2fx\n", Verdict(mt / ot >= 2.5),
                mt / ot);
    std::printf(" 5 %s random 4 KiB read <= 1/3 of a whole-window load (%.2f us): %.2f us (raw 4 KiB %.2f us)\n",
                Verdict(randomUs <= windowUs / 3), windowUs / 3, randomUs, raw4Us);
    std::printf(" 6 %s a subdirectory grows past one cluster: %u of %u files created\n", Verdict(grown == kGrowFiles),
                grown, kGrowFiles);
    const long beyondFat = std::max(memory.mounted, memory.idleFile) - memory.fatBytes;
    std::printf(" 7 %s a mounted card with no open file holds < 100 KB beyond its FAT: %.1f KiB\n",
                Verdict(beyondFat < 100000), static_cast<double>(beyondFat) / 1024.0);
    const bool fsMet =
        fsW >= 0.95 * oursW && fsR >= 0.95 * oursR && fs5W >= 0.95 * ours5W && fs5R >= 0.95 * ours5R && ft <= ot / 0.95;
    std::printf(
        " 8 %s nuvra_fs.h within 5%% of nuvra.h: sequential %.2f write, %.2f read; 512 B calls %.2f write, "
        "%.2f read; small files %.2f\n",
        Verdict(fsMet), fsW / oursW, fsR / oursR, fs5W / ours5W, fs5R / ours5R, ot / ft);

    std::filesystem::remove_all(cards.folder);
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
