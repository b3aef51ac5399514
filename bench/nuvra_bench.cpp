// The benchmark: every workload side by side in one run on one kind of card,
// through the block library alone (raw), through the library with and
// without the media test before each file call, and through mtools, the peer
// a Linux user would pick, each of its steps a whole process.  It prints the
// medians, the ratios, the block library's requests per MiB and one verdict
// line per target.
//
// The cards: 128 MB of our template set A (FAT16, 16 KiB clusters), and the
// layouts mkfs.fat makes on its own defaults (2 KiB clusters) and with
// clusters of 4 KiB and 512 bytes, as image files in /dev/shm (in memory)
// when there is one, so that the figures measure the code and the kernel's
// copy, not a disk.  Each workload that writes starts from a copy of a
// freshly made card.  Every verdict is computed from the figures printed
// above it; a ratio between two workloads of a round is taken in each round
// and its median printed, so that a slow moment of the machine moves both
// sides of it.
//
// Usage: nuvra_bench [SCRATCH_FOLDER] [ROUNDS]   (default /dev/shm or ./scratch, 9; at least 9)
// Needs mtools and mkfs.fat.  The last table runs whole nuvractl commands
// beside mtools' (the built nuvractl, or the one NUVRACTL names).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nuvra.h"
#include "mount_bench.h"
#include "tool_table.h"
#include "workloads.h"

namespace bench {
namespace {

constexpr std::uint32_t kWindowCall = 128u << 10;
// Eight times kWindowCall, so that the requests per call show whether a large call is split up.
constexpr std::uint32_t kBigCall = 1u << 20;
constexpr std::uint32_t kSmallCall = 512;
constexpr int kMinRounds = 9;
// FatFs is no part of the project, so the targets set against it are judged
// on stand-ins: a random 4 KiB read against a bare pread of the same bytes
// (all that FatFs asks of the system for it) with a quarter on top for
// FatFs's own work, and a listing against FatFs R0.16's time per entry in the
// comparison kept outside the project (91-94 ns at 10,000 and 65,000 entries).
constexpr double kFatFsOverPread = 1.25;
// The lower end of the measured range, which makes it the stricter bound.
constexpr double kFatFsListNs = 91.0;

// All the results of one round, filled by RunRound and reduced to medians in Main. rawLayout and
// oursLayout hold one entry per card layout in the order of cards.layouts, and Main relies on
// entry 0 being our template.
struct Round {
    std::vector<Transfer> rawLayout, oursLayout;  // by layout, 128 KiB calls
    Transfer quick128, ours1M, fs128;             // on our template
    MtoolsTimes mtools128;
    Transfer raw512, ours512, quick512, fs512;
    Sample windowOurs, windowQuick;
    ShortFileReads shortReads;
    Listing listing;
    SmallFiles oursSmall, fsSmall;
    MtoolsSmallTimes mtoolsSmall;
    RandomReads random;
    Transfer oursFragmented;
    MtoolsTimes mtoolsFragmented;
    MountFree mount;
    // In seconds; Main turns it into microseconds beside the library's own mount and free space
    // times.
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
    // The figure is worked out for each round before the median is taken, so a ratio passed in
    // here gives a median of ratios and not a ratio of medians.
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(figure(r));
    return Median(values);
}

// A time of 0 gives a rate of 0 instead of a division by zero.
double MBps(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
// The same in units of 2^20 bytes: 16 MiB in 0.5 s are 32.0 here and 33.6 in MBps.
double MiBps(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / kMiB : 0; }
// For example, 128 requests for 16 MiB are 8 per MiB.
double PerMiB(double requests, double bytes) { return requests / (bytes / kMiB); }

// The shorter word is padded to the length of the longer, so that the target lines stay aligned.
const char* Verdict(bool met) { return met ? "met    " : "NOT met"; }

// A figure as it is printed with that many decimals: each verdict judges the
// figure it shows, not digits beyond it.
double Shown(double value, int places) {
    // With 2 places, 0.9467 becomes 94.67, then 95, then 0.95, and so meets a target of 0.95 just
    // as the printed figure says.
    const double scale = std::pow(10.0, places);
    return std::round(value * scale) / scale;
}

// Runs one workload on a fresh copy of a card.
template <typename Body>
auto OnCopy(const std::string& card, const std::string& work, Body body) {
    // Replaces whatever the previous workload left in the work image. The copying is done before
    // body starts, and body takes its own times, so it is in no figure.
    CopyWholeFile(card, work);
    return body(work);
}

// The option is a negative one: switching the check on clears it through the second argument, and
// switching the check off sets it through the first.
void SetReadyCheck(bool on) {
    if (on) (void)NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
    else (void)NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
}

// quickFirst runs the library without the media test before the library
// with it, so that over the rounds neither setting always goes first.
Round RunRound(const Cards& cards, const std::vector<std::uint8_t>& big, const std::vector<std::uint8_t>& medium,
               const std::vector<std::uint8_t>& small, const std::vector<std::string>& smallSources, bool quickFirst) {
    // One image name serves all the workloads in turn, each of which gets it overwritten with its
    // own starting card. No result may therefore depend on what an earlier workload wrote.
    const std::string work = cards.Work("work.img");
    const std::string bigSource = cards.Work("big.src");
    const std::string mediumSource = cards.Work("medium.src");
    Round r;
    // One transfer through the library with the media test as asked. The test is switched on again
    // afterwards, so that workloads which do not set it themselves run with the default.
    const auto library = [&](const std::vector<std::uint8_t>& data, std::uint32_t call, bool check,
                             const std::string& card) {
        SetReadyCheck(check);
        Transfer t =
            OnCopy(card, work, [&](const std::string& img) { return LibraryTransfer(img, "DATA.BIN", data, call); });
        SetReadyCheck(true);
        return t;
    };
    // Both settings of one workload, in the round's order.
    const auto pair = [&](auto& ours, auto& quick, auto run) {
        // The run without the test happens once, either before or after the other, because
        // quickFirst does not change within a round.
        if (quickFirst) quick = run(false);
        ours = run(true);
        if (!quickFirst) quick = run(false);
    };
    // nuvra_fs.h beside nuvra.h on our template, each first in every other round.
    const auto fs = [&](const std::vector<std::uint8_t>& data, std::uint32_t call) {
        return OnCopy(cards.pristine, work,
                      [&](const std::string& img) { return FsTransfer(img, "/DATA.BIN", data, call); });
    };
    // Runs before the layouts in one round and after them in the next, so that its place relative
    // to the template's own transfer, against which it is judged, alternates as well.
    if (quickFirst) r.fs128 = fs(big, kWindowCall);
    for (const Layout& layout : cards.layouts) {
        // Main computes the rates from layout.sequentialBytes, so that size must match the buffer
        // chosen here: kSequentialBytes for big, and the length of medium for any other layout.
        const std::vector<std::uint8_t>& data = layout.sequentialBytes == kSequentialBytes ? big : medium;
        // Raw and library transfers of one layout run back to back, which lets their ratio within
        // the round cancel most of the machine's drift. Pushing both in each pass keeps the two
        // vectors on the same index.
        r.rawLayout.push_back(
            OnCopy(layout.image, work, [&](const std::string& img) { return RawTransfer(img, data, kWindowCall); }));
        r.oursLayout.push_back(library(data, kWindowCall, true, layout.image));
    }
    if (!quickFirst) r.fs128 = fs(big, kWindowCall);
    r.quick128 = library(big, kWindowCall, false, cards.pristine);
    r.ours1M = library(big, kBigCall, true, cards.pristine);
    // mcopy works on files, so it takes the pattern from big.src, which Main wrote with the same
    // bytes, and copies back into a second file.
    r.mtools128 = OnCopy(cards.pristine, work, [&](const std::string& img) {
        return MtoolsTransfer(cards, img, bigSource, cards.Work("big.back"));
    });

    r.raw512 =
        OnCopy(cards.pristine, work, [&](const std::string& img) { return RawTransfer(img, medium, kSmallCall); });
    if (quickFirst) r.fs512 = fs(medium, kSmallCall);
    pair(r.ours512, r.quick512, [&](bool check) { return library(medium, kSmallCall, check, cards.pristine); });
    if (!quickFirst) r.fs512 = fs(medium, kSmallCall);
    // WindowCalls gives a Sample and not a Transfer, so the library helper does not fit and the
    // media test is set and restored here by hand.
    pair(r.windowOurs, r.windowQuick, [&](bool check) {
        SetReadyCheck(check);
        const Sample s = OnCopy(cards.pristine, work, [&](const std::string& img) { return WindowCalls(img, big); });
        SetReadyCheck(true);
        return s;
    });

    // The two APIs' small files, in the round's order.
    const auto legacySmall = [&] {
        // The lambda only stores the result; the order against fsSmall is decided below, where the
        // two change places from round to round.
        r.oursSmall =
            OnCopy(cards.pristine, work, [&](const std::string& img) { return LibrarySmallFiles(img, small); });
    };
    const auto fsSmall = [&] {
        r.fsSmall = OnCopy(cards.pristine, work, [&](const std::string& img) { return FsSmallFiles(img, small); });
    };
    if (quickFirst) fsSmall();
    legacySmall();
    if (!quickFirst) fsSmall();
    // The sources hold the same bytes as small, cut into one file each, so both sides store the
    // same content.
    r.mtoolsSmall = OnCopy(cards.pristine, work, [&](const std::string& img) {
        return MtoolsSmallFiles(cards, img, smallSources, cards.Work("small.back"));
    });

    r.random = OnCopy(cards.pristine, work, [&](const std::string& img) { return RandomReadRound(img, big); });
    r.shortReads = OnCopy(cards.pristine, work, [&](const std::string& img) { return ShortFileRandomReads(img, big); });
    // Runs on the listing card itself, while the other workloads here each get a copy.
    r.listing = ListDirectories(cards.listing);

    // Both sides start from the same fragmented card and thus find the same scattered free space.
    r.oursFragmented = library(medium, kWindowCall, true, cards.fragmented);
    r.mtoolsFragmented = OnCopy(cards.fragmented, work, [&](const std::string& img) {
        return MtoolsTransfer(cards, img, mediumSource, cards.Work("medium.back"));
    });

    r.grow = OnCopy(cards.pristine, work, [&](const std::string& img) { return GrowBySize(img); });
    r.mount = OnCopy(cards.pristine, work, [&](const std::string& img) { return MountAndFree(img); });
    r.mtoolsMount = OnCopy(cards.pristine, work, [&](const std::string& img) { return MtoolsMountFree(cards, img); });
    return r;
}

// Counts requests of both kinds on either side, so that a read made during the write pass, or a
// write made during the read pass, is not lost from the figure.
std::string Requests(const CvntCounters& write, const CvntCounters& read, double bytes) {
    char text[96];
    std::snprintf(text, sizeof text, "%5.2f / %5.2f", PerMiB(write.writes + write.reads, bytes),
                  PerMiB(read.reads + read.writes, bytes));
    return text;
}

int Main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : DefaultFolder();
    // Fewer rounds than 9 give medians that one slow moment can move.
    const int roundCount = argc > 2 ? std::max(kMinRounds, std::atoi(argv[2])) : kMinRounds;
    // The tools are looked for before the scratch folder is made, so a missing one leaves no
    // folder behind.
    if (FindProgram("mcopy").empty()) Fail("mcopy not found; install with: apt-get install mtools");
    if (FindProgram("mkfs.fat").empty()) Fail("mkfs.fat not found; install with: apt-get install dosfstools");
    SetToolEnvironment();
    std::filesystem::create_directories(root);
    std::string pattern = root + "/nuvra-bench-XXXXXX";
    // mkdtemp fills in the X characters within the string itself, and pattern then holds the
    // folder's real name.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch folder in " + root);

    Cards cards;
    // Made absolute so that the paths handed to other programs do not depend on a working
    // directory.
    cards.folder = std::filesystem::absolute(pattern).string();
    cards.pristine = cards.Work("pristine.img");
    cards.fragmented = cards.Work("fragmented.img");
    PrepareCards(cards);

    const std::vector<std::uint8_t> big = Pattern(kSequentialBytes, 1);
    const std::vector<std::uint8_t> medium = Pattern(kSmallCallBytes, 2);
    // All the small files lie end to end in one buffer: the library workloads take the buffer,
    // mtools the files cut from it below.
    const std::vector<std::uint8_t> small = Pattern(std::size_t{kSmallFiles} * kSmallFileBytes, 3);
    WriteWholeFile(cards.Work("big.src"), big);
    WriteWholeFile(cards.Work("medium.src"), medium);
    std::filesystem::create_directories(cards.Work("small"));
    std::vector<std::string> smallSources;
    for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
        char name[32];
        // The names fit FAT's 8.3 form. For i = 12 the file is F00012.BIN and holds bytes 49152 up
        // to 53248 of the buffer, with files of 4 KiB.
        std::snprintf(name, sizeof name, "/F%05u.BIN", i);
        smallSources.push_back(cards.Work("small") + name);
        WriteWholeFile(smallSources.back(),
                       std::vector<std::uint8_t>(small.begin() + std::size_t{i} * kSmallFileBytes,
                                                 small.begin() + std::size_t{i + 1} * kSmallFileBytes));
    }

    // One round first that is not counted: it brings every page in.
    std::vector<Round> rounds;
    // Round 0 is the warm-up. Odd rounds run the setting without the media test first, so with 9
    // counted rounds it leads in 1, 3, 5, 7 and 9 and follows in the other four.
    for (int i = 0; i <= roundCount; ++i) {
        rounds.push_back(RunRound(cards, big, medium, small, smallSources, i % 2 == 1));
        // The carriage return rewrites one progress line, and standard error keeps it out of a
        // report redirected to a file.
        std::fprintf(stderr, "\rnuvra_bench: round %d of %d done", i, roundCount);
    }
    std::fprintf(stderr, "\n");
    // Drops the warm-up. It has to happen before last is bound below, since erasing moves the
    // elements.
    rounds.erase(rounds.begin());
    // Heap use and the number of files created are not times, so they are taken once, outside the
    // rounds.
    const BrowsedMemory memory = MeasureBrowsedMemory(cards.listing);
    const std::uint32_t grown =
        OnCopy(cards.pristine, cards.Work("work.img"), [](const std::string& img) { return GrowDirectory(img); });
    // The request counts in the report come from this round alone, while the times are medians
    // over all the rounds. It is a reference into rounds, which must not change from here on.
    const Round& last = rounds.back();

    std::printf("nuvra_bench: images in %s\n", root.c_str());
    std::printf("%d rounds after one warm-up; medians; MB/s = 10^6 bytes/s, MiB/s = 2^20 bytes/s;\n", roundCount);
    std::printf("a ratio is taken within each round (both sides run side by side) and its median printed\n");
    std::printf("ours = through the library (NUVRA_*); quick = ours with NUVRA_OPT_NO_READY_CHECK;\n");
    std::printf("nuvra_fs.h = through the file-system API (nuvra_*), the same card by its paths;\n");
    std::printf("raw = CVN_Read / CVN_Write requests of the same size; mtools = one mcopy / mdel process per step\n\n");

    // The median of one transfer's rate, as unit gives it for bytes moved.
    const auto rate = [&rounds](double (*unit)(double, double), double bytes, auto transfer, bool write) {
        // The transfer argument picks one result out of a round, and unit is MBps or MiBps. The
        // bytes must be those this transfer really moved, because nothing here checks them.
        return Over(rounds, [&](const Round& r) {
            const Transfer& t = transfer(r);
            return unit(bytes, write ? t.write.seconds : t.read.seconds);
        });
    };
    // The median of the ratio of two transfers' rates within each round.
    const auto ratio = [&rounds](auto top, auto bottom, bool write) {
        return Over(rounds, [&](const Round& r) {
            const Transfer& a = top(r);
            const Transfer& b = bottom(r);
            // Both transfers must have moved the same number of bytes, for then the ratio of the
            // rates is the inverse ratio of the times: 0.10 s for top and 0.08 s for bottom give
            // 0.80. Above 1, top is the faster.
            const double ta = write ? a.write.seconds : a.read.seconds;
            const double tb = write ? b.write.seconds : b.read.seconds;
            return ta > 0 ? tb / ta : 0;
        });
    };
    const auto callsPerMiB = [](const Transfer& t, double bytes) {
        // The write side takes the counters of the write calls alone and leaves out the close,
        // which gets its own line further down.
        return std::pair{PerMiB(t.writeCalls.writes + t.writeCalls.reads, bytes),
                         PerMiB(t.read.counters.reads + t.read.counters.writes, bytes)};
    };

    // --- sequential, every layout ------------------------------------------------
    std::printf(
        "sequential, 128 KiB calls                    write MB/s   read MB/s  ours / raw w / r   "
        "requests/MiB w / r (the calls)\n");
    // Kept in the order of the layouts for the targets at the end, which judge these same rounded
    // figures.
    std::vector<std::pair<double, double>> layoutRatios;
    for (std::size_t k = 0; k < cards.layouts.size(); ++k) {
        const Layout& layout = cards.layouts[k];
        const double bytes = layout.sequentialBytes;
        // Captures the index, not a reference to one round, because Over applies it to each round
        // in turn.
        const auto raw = [k](const Round& r) -> const Transfer& { return r.rawLayout[k]; };
        const auto ours = [k](const Round& r) -> const Transfer& { return r.oursLayout[k]; };
        const double wr = Shown(ratio(ours, raw, true), 2), rr = Shown(ratio(ours, raw, false), 2);
        layoutRatios.emplace_back(wr, rr);
        std::printf("  %s, %u B clusters, %u MiB\n", layout.name.c_str(), layout.clusterBytes,
                    static_cast<unsigned>(layout.sequentialBytes >> 20));
        const auto [rawW, rawR] = callsPerMiB(last.rawLayout[k], bytes);
        const auto [oursW, oursR] = callsPerMiB(last.oursLayout[k], bytes);
        std::printf("    %-40s %9.1f %9.1f %8s          %6.2f / %6.2f\n", "raw", rate(MBps, bytes, raw, true),
                    rate(MBps, bytes, raw, false), "", rawW, rawR);
        std::printf("    %-40s %9.1f %9.1f %8.2f %6.2f   %6.2f / %6.2f\n", "ours", rate(MBps, bytes, ours, true),
                    rate(MBps, bytes, ours, false), wr, rr, oursW, oursR);
    }
    // Entry 0 is our template, so these two are the base for the transfers that RunRound made on
    // cards.pristine.
    const auto template0 = [](const Round& r) -> const Transfer& { return r.oursLayout[0]; };
    const auto templateRaw = [](const Round& r) -> const Transfer& { return r.rawLayout[0]; };
    const auto quick = [](const Round& r) -> const Transfer& { return r.quick128; };
    const auto ours1M = [](const Round& r) -> const Transfer& { return r.ours1M; };
    std::printf("  on our template:\n");
    std::printf("    %-40s %9.1f %9.1f %8.2f %6.2f\n", "quick", rate(MBps, kSequentialBytes, quick, true),
                rate(MBps, kSequentialBytes, quick, false), ratio(quick, templateRaw, true),
                ratio(quick, templateRaw, false));
    const double mtW = Over(rounds, [](const Round& r) { return MBps(kSequentialBytes, r.mtools128.write); });
    const double mtR = Over(rounds, [](const Round& r) { return MBps(kSequentialBytes, r.mtools128.read); });
    std::printf("    %-40s %9.1f %9.1f\n", "mtools", mtW, mtR);
    const auto fs128 = [](const Round& r) -> const Transfer& { return r.fs128; };
    // Set against the library's own transfer, not against raw, because the target for this API is
    // its distance from nuvra.h. The ratios to raw go only into the table.
    const double fsSeqW = Shown(ratio(fs128, template0, true), 2), fsSeqR = Shown(ratio(fs128, template0, false), 2);
    std::printf("    %-40s %9.1f %9.1f %8.2f %6.2f   (nuvra_fs.h / ours %.2f / %.2f)\n", "nuvra_fs.h",
                rate(MBps, kSequentialBytes, fs128, true), rate(MBps, kSequentialBytes, fs128, false),
                ratio(fs128, templateRaw, true), ratio(fs128, templateRaw, false), fsSeqW, fsSeqR);
    // A transfer of 64 MiB makes 64 such calls, so 64 requests print as 1.00 per call.
    const double calls1M = kSequentialBytes / double{kBigCall};
    const CvntCounters& w1 = last.ours1M.writeCalls;
    const CvntCounters& r1 = last.ours1M.read.counters;
    const double w1PerCall = Shown((w1.writes + w1.reads) / calls1M, 2);
    const double r1PerCall = Shown((r1.reads + r1.writes) / calls1M, 2);
    std::printf("    %-40s %9.1f %9.1f %8.2f %6.2f   %.2f / %.2f requests per call\n", "ours, 1 MiB calls",
                rate(MBps, kSequentialBytes, ours1M, true), rate(MBps, kSequentialBytes, ours1M, false),
                ratio(ours1M, templateRaw, true), ratio(ours1M, templateRaw, false), w1PerCall, r1PerCall);
    // The first set of counters covers the whole write pass and the second only its calls, so
    // their difference is what closing the file cost.
    const CvntCounters& closeAll = last.oursLayout[0].write.counters;
    const CvntCounters& callsOnly = last.oursLayout[0].writeCalls;
    std::printf("    the write's close: %u requests\n\n",
                closeAll.writes + closeAll.reads - (callsOnly.writes + callsOnly.reads));
    // The same last-round counters as in the template's row above, rounded to the two decimals
    // shown there, so that the target on requests judges the printed figures.
    const auto [seqCallsW, seqCallsR] = callsPerMiB(last.oursLayout[0], kSequentialBytes);
    const double seqW = Shown(seqCallsW, 2), seqR = Shown(seqCallsR, 2);

    // --- 512-byte calls ------------------------------------------------------
    const auto raw512 = [](const Round& r) -> const Transfer& { return r.raw512; };
    const auto ours512 = [](const Round& r) -> const Transfer& { return r.ours512; };
    const auto quick512 = [](const Round& r) -> const Transfer& { return r.quick512; };
    std::printf(
        "16 MiB in 512 B calls, our template    write MiB/s  read MiB/s  ours / quick w / r   "
        "requests/MiB w / r\n");
    // The argument t picks the transfer in each round for the medians, and counted is the same
    // transfer of the last round for the request counts. The ratios are against quick, whose own
    // row thus shows 1.00. Unlike the sequential table, the write requests here include the close.
    const auto row512 = [&](const char* label, auto t, const Transfer& counted) {
        std::printf("  %-34s %9.1f %9.1f %8.2f %6.2f   %s\n", label, rate(MiBps, kSmallCallBytes, t, true),
                    rate(MiBps, kSmallCallBytes, t, false), ratio(t, quick512, true), ratio(t, quick512, false),
                    Requests(counted.write.counters, counted.read.counters, kSmallCallBytes).c_str());
    };
    row512("raw (512 B requests)", raw512, last.raw512);
    row512("ours", ours512, last.ours512);
    row512("quick", quick512, last.quick512);
    const auto fs512 = [](const Round& r) -> const Transfer& { return r.fs512; };
    row512("nuvra_fs.h", fs512, last.fs512);
    const double fs5W = Shown(ratio(fs512, ours512, true), 2), fs5R = Shown(ratio(fs512, ours512, false), 2);
    std::printf("  nuvra_fs.h / ours: %.2f write, %.2f read\n", fs5W, fs5R);
    // How much of its speed the library keeps with the media test before each call; 1.00 would
    // mean that the test costs nothing measurable.
    const double small5W = Shown(ratio(ours512, quick512, true), 2);
    const double small5R = Shown(ratio(ours512, quick512, false), 2);
    std::printf("\n");

    // --- inside the window ---------------------------------------------------------
    const double windowOursNs = Over(rounds, [](const Round& r) { return r.windowOurs.seconds / kWindowCalls; }) * 1e9;
    const double windowQuickNs =
        Over(rounds, [](const Round& r) { return r.windowQuick.seconds / kWindowCalls; }) * 1e9;
    // A ratio of times and not of rates, so here a larger figure means a slower library, and the
    // target is an upper bound.
    const double windowRatio =
        Shown(Over(rounds,
                   [](const Round& r) {
                       return r.windowQuick.seconds > 0 ? r.windowOurs.seconds / r.windowQuick.seconds : 0;
                   }),
              2);
    std::printf("seek + read of 512 B inside the window  ns per call   requests per 1,000 calls\n");
    std::printf("  %-34s %9.1f   %9.2f\n", "ours", windowOursNs,
                (last.windowOurs.counters.reads + last.windowOurs.counters.writes) * 1000.0 / kWindowCalls);
    std::printf("  %-34s %9.1f   %9.2f\n", "quick", windowQuickNs,
                (last.windowQuick.counters.reads + last.windowQuick.counters.writes) * 1000.0 / kWindowCalls);
    std::printf("  ours / quick: %.2f\n\n", windowRatio);

    // --- small files -----------------------------------------------------------
    const auto ms = [&](auto figure) { return Over(rounds, figure) * 1e3; };
    const double oc = ms([](const Round& r) { return r.oursSmall.create.seconds; });
    const double orr = ms([](const Round& r) { return r.oursSmall.read.seconds; });
    const double od = ms([](const Round& r) { return r.oursSmall.remove.seconds; });
    // The three steps are added up within each round, so the median of the total need not equal
    // the sum of the three medians beside it.
    const double ot = ms([](const Round& r) {
        return r.oursSmall.create.seconds + r.oursSmall.read.seconds + r.oursSmall.remove.seconds;
    });
    const double mc = ms([](const Round& r) { return r.mtoolsSmall.create; });
    const double mr = ms([](const Round& r) { return r.mtoolsSmall.read; });
    const double md = ms([](const Round& r) { return r.mtoolsSmall.remove; });
    const double mt =
        ms([](const Round& r) { return r.mtoolsSmall.create + r.mtoolsSmall.read + r.mtoolsSmall.remove; });
    // The time of mtools over the time of the library, total against total in each round: 3.00
    // means that mtools took three times as long.
    const double smallRatio = Shown(
        Over(rounds,
             [](const Round& r) {
                 const double ours = r.oursSmall.create.seconds + r.oursSmall.read.seconds + r.oursSmall.remove.seconds;
                 return ours > 0 ? (r.mtoolsSmall.create + r.mtoolsSmall.read + r.mtoolsSmall.remove) / ours : 0;
             }),
        2);
    std::printf("500 files of 4 KiB in a subdirectory   create ms   read ms  delete ms   total ms\n");
    std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f\n", "ours", oc, orr, od, ot);
    const double fc = ms([](const Round& r) { return r.fsSmall.create.seconds; });
    const double fsr = ms([](const Round& r) { return r.fsSmall.read.seconds; });
    const double fd = ms([](const Round& r) { return r.fsSmall.remove.seconds; });
    const double ft =
        ms([](const Round& r) { return r.fsSmall.create.seconds + r.fsSmall.read.seconds + r.fsSmall.remove.seconds; });
    std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f\n", "nuvra_fs.h", fc, fsr, fd, ft);
    // The library's time over that of nuvra_fs.h, so it reads like a speed: the floor of 0.95
    // allows the second API about 5% more time.
    const double fsSmallRatio = Shown(
        Over(rounds,
             [](const Round& r) {
                 const double fsTotal = r.fsSmall.create.seconds + r.fsSmall.read.seconds + r.fsSmall.remove.seconds;
                 const double ours = r.oursSmall.create.seconds + r.oursSmall.read.seconds + r.oursSmall.remove.seconds;
                 return fsTotal > 0 ? ours / fsTotal : 0;
             }),
        2);
    std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f\n", "mtools", mc, mr, md, mt);
    // The first three columns divide medians, whereas the last is the median of the ratios within
    // each round, which is the one the target judges.
    std::printf("  %-34s %9.2f %9.2f %9.2f %10.2f\n", "mtools / ours", mc / oc, mr / orr, md / od, smallRatio);
    const CvntCounters& first = last.oursSmall.firstFile;
    const SmallFiles& s = last.oursSmall;
    // The divisor is made a double because the counters are integers and a fraction of a request
    // per file would otherwise be lost.
    std::printf("  requests per file, ours: create %.1f writes %.1f reads; read %.1f reads; delete %.1f writes\n",
                s.create.counters.writes / double{kSmallFiles}, s.create.counters.reads / double{kSmallFiles},
                s.read.counters.reads / double{kSmallFiles}, s.remove.counters.writes / double{kSmallFiles});
    std::printf("  the first file (create, 4 KiB write, close on a fresh directory cluster): %u writes, %u reads\n\n",
                first.writes, first.reads);

    // --- random reads ------------------------------------------------------------
    const auto us = [&](auto seconds) { return Over(rounds, seconds) * 1e6 / kRandomReads; };
    const double randomUs = us([](const Round& r) { return r.random.library.seconds; });
    const double raw4Us = us([](const Round& r) { return r.random.raw.seconds; });
    const double shortUs = us([](const Round& r) { return r.shortReads.library.seconds; });
    const double shortRawUs = us([](const Round& r) { return r.shortReads.raw.seconds; });
    const double shortPreadUs = us([](const Round& r) { return r.shortReads.pread.seconds; });
    // Compared with a plain pread of the same size, and later held against kFatFsOverPread.
    const double shortRatio = Shown(
        Over(rounds,
             [](const Round& r) {
                 return r.shortReads.pread.seconds > 0 ? r.shortReads.library.seconds / r.shortReads.pread.seconds : 0;
             }),
        2);
    const double bigRatio = Over(rounds, [](const Round& r) {
        return r.random.raw.seconds > 0 ? r.random.library.seconds / r.random.raw.seconds : 0;
    });
    std::printf("random 4 KiB reads (seek and read)      us per read   sectors moved per read   / bare pread\n");
    std::printf("  %-34s %9.2f   %9.1f\n", "ours, in a 64 MiB file", randomUs,
                double(last.random.library.counters.sectorsRead) / kRandomReads);
    // The 8.0 is no measurement: 4096 bytes are 8 sectors of 512. A larger figure in a library row
    // means that it moved more than was asked for.
    std::printf("  %-34s %9.2f   %9.1f   (ours / raw %.2f)\n", "raw 4 KiB request", raw4Us, 8.0, bigRatio);
    std::printf("  %-34s %9.2f   %9.1f   %9.2f\n", "ours, among 16 files of 1 MiB", shortUs,
                double(last.shortReads.library.counters.sectorsRead) / kRandomReads, shortRatio);
    std::printf("  %-34s %9.2f   %9.1f\n", "raw 4 KiB request", shortRawUs, 8.0);
    std::printf("  %-34s %9.2f   %9.1f\n\n", "bare pread of 4 KiB (no library)", shortPreadUs, 8.0);

    // --- listing -----------------------------------------------------------------
    std::printf("listing                                ns per entry: NUVRA_ListDir   nuvra_readdir\n");
    // Both arrays follow the order of kListedSizes, and the target lines print their entries 0, 1
    // and 2 by position.
    double listNs[std::size(kListedSizes)] = {};
    double readdirNs[std::size(kListedSizes)] = {};
    for (std::size_t k = 0; k < std::size(kListedSizes); ++k) {
        // Rounded to one decimal before it is judged, so 91.04 ns prints as 91.0 and meets a bound
        // of 91.
        listNs[k] = Shown(Over(rounds, [k](const Round& r) { return r.listing.secondsPerEntry[k]; }) * 1e9, 1);
        readdirNs[k] = Shown(Over(rounds, [k](const Round& r) { return r.listing.readdirPerEntry[k]; }) * 1e9, 1);
        std::printf("  %6u entries                                     %9.1f   %13.1f\n", kListedSizes[k], listNs[k],
                    readdirNs[k]);
    }
    std::printf("\n");

    // --- fragmented ----------------------------------------------------------------
    const double fw = ms([](const Round& r) { return r.oursFragmented.write.seconds; });
    const double fr = ms([](const Round& r) { return r.oursFragmented.read.seconds; });
    const double mfw = ms([](const Round& r) { return r.mtoolsFragmented.write; });
    const double mfr = ms([](const Round& r) { return r.mtoolsFragmented.read; });
    // The requests below are divided by kFragmentedBytes, while RunRound transfers the medium
    // buffer, so the two sizes have to agree.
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
    // Reads and writes together, averaged over the files of the last round.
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

    // --- memory ---------------------------------------------------------------------
    const auto kib = [](long bytes) { return static_cast<double>(bytes) / 1024.0; };
    // The card's FAT is taken off both figures, because the target is set on what browsing leaves
    // on the heap beyond it.
    const long afterLargest = memory.afterLargest - memory.fatBytes;
    const long afterBrowsing = memory.afterBrowsing - memory.fatBytes;
    std::printf("heap held by a mounted card (its FAT: %.1f KiB), beyond its FAT    KiB\n", kib(memory.fatBytes));
    std::printf("  %-56s %9.1f\n", "no file open, after a lookup in 65,534 entries and back", kib(afterLargest));
    std::printf("  %-56s %9.1f\n", "and after 7 directories of 9,000 entries, each listed", kib(afterBrowsing));
    std::printf("  %-56s %9.1f\n", "an open file that has read 10 bytes", kib(memory.openFile));
    std::printf("files created in one new subdirectory: %u of %u\n\n", grown, kGrowFiles);

    // roundCount is never below 9, so this always comes to 3 rounds.
    PrintMountBench(cards.folder, std::min(roundCount, 3));

    // --- verdicts --------------------------------------------------------------------
    std::printf("targets (each judged on the figure it prints):\n");
    for (std::size_t k = 0; k < cards.layouts.size(); ++k) {
        const auto [w, r] = layoutRatios[k];
        std::printf(" %s sequential 128 KiB calls >= 0.95 of raw, %u B clusters (%s): %.2f write, %.2f read\n",
                    Verdict(w >= 0.95 && r >= 0.95), cards.layouts[k].clusterBytes, cards.layouts[k].name.c_str(), w,
                    r);
    }
    // The limit of 8 per MiB is one request for each 128 KiB call, as 1 MiB holds 8 of them; the
    // limit of 1 per call asks that a 1 MiB call is not split.
    std::printf(
        " %s requests on our template: 128 KiB calls <= 8 per MiB (%.2f write, %.2f read), "
        "1 MiB calls <= 1 per call (%.2f write, %.2f read)\n",
        Verdict(seqW <= 8.0 && seqR <= 8.0 && w1PerCall <= 1.0 && r1PerCall <= 1.0), seqW, seqR, w1PerCall, r1PerCall);
    std::printf(" %s 512 B calls with the media test within 10%% of without it: %.2f write, %.2f read (>= 0.90)\n",
                Verdict(small5W >= 0.90 && small5R >= 0.90), small5W, small5R);
    std::printf(" %s seek + read inside the window with the media test within 2x of without it: %.2fx (<= 2)\n",
                Verdict(windowRatio <= 2.0), windowRatio);
    std::printf(
        " %s random 4 KiB reads among files of 1 MiB no slower than FatFs (no more than %.2fx a bare "
        "pread): %.2fx\n",
        Verdict(shortRatio <= kFatFsOverPread), kFatFsOverPread, shortRatio);
    // Takes the array by reference, which keeps its length in the type. Each of the listed sizes
    // has to stay within the bound, so one slow size fails the target.
    const auto atMostFatFs = [](const double(&ns)[std::size(kListedSizes)]) {
        return std::all_of(std::begin(ns), std::end(ns), [](double n) { return n <= kFatFsListNs; });
    };
    std::printf(
        " %s NUVRA_ListDir at least as fast as FatFs (%.0f ns per entry): %.1f, %.1f, %.1f ns at 1,000, "
        "10,000, 65,534 entries\n",
        Verdict(atMostFatFs(listNs)), kFatFsListNs, listNs[0], listNs[1], listNs[2]);
    std::printf(
        " %s nuvra_readdir at least as fast as FatFs (%.0f ns per entry): %.1f, %.1f, %.1f ns at 1,000, "
        "10,000, 65,534 entries\n",
        Verdict(atMostFatFs(readdirNs)), kFatFsListNs, readdirNs[0], readdirNs[1], readdirNs[2]);
    // Judged in bytes and printed in KiB: the limit of 100000 bytes is 97.7 KiB. Both stages of
    // the browsing have to stay below it.
    std::printf(
        " %s no file open after browsing 65,534 entries: < 100 KB (97.7 KiB) beyond the FAT: %.1f KiB "
        "(%.1f KiB after 7 x 9,000 too)\n",
        Verdict(afterLargest < 100000 && afterBrowsing < 100000), kib(afterLargest), kib(afterBrowsing));
    std::printf(" %s an open file that has touched one cluster holds < 20 KB (19.5 KiB): %.1f KiB\n",
                Verdict(memory.openFile < 20000), kib(memory.openFile));
    // Counts from the last round's first small file, not medians.
    std::printf(
        " %s create + 4 KiB write + close on a fresh directory cluster in <= 4 writes and 0 reads: "
        "%u writes, %u reads\n",
        Verdict(first.writes <= 4 && first.reads == 0), first.writes, first.reads);
    std::printf(" %s 500 small files create/read/delete >= 2.5x faster than mtools: %.2fx\n",
                Verdict(smallRatio >= 2.5), smallRatio);
    std::printf(" %s a subdirectory grows past one cluster: %u of %u files created\n", Verdict(grown == kGrowFiles),
                grown, kGrowFiles);
    // All five ratios have to reach the floor, so a single slow workload fails the target.
    const bool fsMet = fsSeqW >= 0.95 && fsSeqR >= 0.95 && fs5W >= 0.95 && fs5R >= 0.95 && fsSmallRatio >= 0.95;
    std::printf(
        " %s nuvra_fs.h within 5%% of nuvra.h: sequential %.2f write, %.2f read; 512 B calls %.2f write, "
        "%.2f read; small files %.2f (>= 0.95)\n",
        Verdict(fsMet), fsSeqW, fsSeqR, fs5W, fs5R, fsSmallRatio);

    const char* tool = std::getenv("NUVRACTL");
    // Runs while the cards still exist, since the folder that holds them is removed next.
    PrintToolTable(cards, roundCount, tool != nullptr ? tool : NUVRA_BENCH_NUVRACTL);

    std::filesystem::remove_all(cards.folder);
    // Targets that were not met do not change the exit status; they show only in the printed
    // lines.
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
