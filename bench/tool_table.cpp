/*
 * Times four command lines, copy in, list, copy out and delete, for nuvractl and for mtools, and
 * prints the medians side by side. PrintToolTable writes one source tree and calls RunSide twice a
 * round; RunSide copies the pristine image and runs the four commands in a fixed order, because
 * the last three work on the directory that the first one put on the card. Each call yields one
 * ToolTimes, and MedianOf reduces the collected rounds to one figure per command.
 */
#include "tool_table.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench_util.h"

namespace bench {
namespace {

// File numbers run from 0 to 998, so the last file is F0998.BIN, the name RunSide checks. The row
// labels spell out 999 and 100 KB too, so all of these change together.
constexpr int kToolFiles = 999;
constexpr std::size_t kToolFileBytes = 100 * 1024;

// The seconds of each command in one round.
struct ToolTimes {
    double put = 0;
    double list = 0;
    double get = 0;
    double remove = 0;
};

// The four commands of one side on a fresh copy of the card.
ToolTimes RunSide(const Cards& cards, bool ours, const std::string& nuvractl, const std::string& tree) {
    const std::string image = cards.Work(ours ? "tool-ours.img" : "tool-mtools.img");
    const std::string out = cards.Work(ours ? "tool-ours.out" : "tool-mtools.out");
    const std::string err = cards.Work("tool.err");
    // The copy and the emptied output folder come before the first RunProcess, so neither is
    // timed, and no file from an earlier round can satisfy the check at the end.
    CopyWholeFile(cards.pristine, image);
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    // mtools reaches the volume as the image with its partition's byte offset.
    const std::string volume = cards.ForMtools(image);
    ToolTimes t;
    if (ours) {
        // The tree's last folder is named DIR, so putting it into the root makes the /DIR that the
        // other three commands name.
        t.put = RunProcess({nuvractl, "put", "-r", image, tree, "/"}, err);
        t.list = RunProcess({nuvractl, "ls", "-l", image, "DIR"}, err);
        t.get = RunProcess({nuvractl, "get", "-r", image, "DIR", out}, err);
        t.remove = RunProcess({nuvractl, "rm", "-r", image, "DIR"}, err);
    } else {
        t.put = RunProcess({"mcopy", "-s", "-i", volume, tree, "::/"}, err);
        t.list = RunProcess({"mdir", "-i", volume, "::/DIR"}, err);
        t.get = RunProcess({"mcopy", "-s", "-i", volume, "::/DIR", out}, err);
        t.remove = RunProcess({"mdeltree", "-i", volume, "::/DIR"}, err);
    }
    // mtools writes 8.3 names in lower case.
    std::error_code error;
    // Looks at the copy on the host, so the delete on the card does not matter. If neither
    // spelling exists, file_size sets error instead of throwing. Only the last file's size is
    // compared, not its bytes.
    const std::uintmax_t last = std::filesystem::exists(out + "/DIR/F0998.BIN")
                                    ? std::filesystem::file_size(out + "/DIR/F0998.BIN", error)
                                    : std::filesystem::file_size(out + "/DIR/f0998.bin", error);
    if (error || last != kToolFileBytes) Fail("the tool table's get -r lost a file");
    return t;
}

// Each command gets its own median, so the four figures of a side may come from different rounds.
template <typename Figure>
double MedianOf(const std::vector<ToolTimes>& rounds, Figure figure) {
    std::vector<double> values;
    for (const ToolTimes& t : rounds) values.push_back(figure(t));
    return Median(values);
}

}  // namespace

void PrintToolTable(const Cards& cards, int rounds, const std::string& nuvractl) {
    if (nuvractl.empty() || !std::filesystem::exists(nuvractl)) {
        std::printf("whole commands: no nuvractl to run (set NUVRACTL), the table is left out\n\n");
        return;
    }
    const std::string tree = cards.Work("tool-tree/DIR");
    std::filesystem::create_directories(tree);
    for (int i = 0; i < kToolFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%04d.BIN", i);
        // The seed is 100 plus the file number, so F0007.BIN is filled with seed 107.
        WriteWholeFile(tree + name, Pattern(kToolFileBytes, 100u + static_cast<std::uint32_t>(i)));
    }
    std::vector<ToolTimes> ours;
    std::vector<ToolTimes> mtools;
    // Runs rounds + 1 passes: with rounds = 5, i goes from 0 to 5 and pass 0 is dropped.
    for (int i = 0; i <= rounds; ++i) {
        // Each side goes first in every other round; the first round warms up.
        const bool oursFirst = i % 2 == 0;
        const ToolTimes a = RunSide(cards, oursFirst, nuvractl, tree);
        const ToolTimes b = RunSide(cards, !oursFirst, nuvractl, tree);
        if (i == 0) continue;
        // a is whichever side ran first. In round 1 mtools starts, so b holds nuvractl's times.
        ours.push_back(oursFirst ? a : b);
        mtools.push_back(oursFirst ? b : a);
        std::fprintf(stderr, "\rnuvra_bench: tool table round %d of %d done", i, rounds);
    }
    std::fprintf(stderr, "\n");

    struct Row {
        const char* name;
        double ToolTimes::*field;
    };
    const Row rows[] = {{"put -r 999 x 100 KB", &ToolTimes::put},
                        {"ls -l of 999 entries", &ToolTimes::list},
                        {"get -r 999 x 100 KB", &ToolTimes::get},
                        {"rm -r of 999 files", &ToolTimes::remove}};
    std::printf("whole commands, one process each, %d rounds   nuvractl ms   mtools ms   mtools / nuvractl\n", rounds);
    bool met = true;
    std::string ratios;
    for (const Row& row : rows) {
        const double o = MedianOf(ours, [&](const ToolTimes& t) { return t.*row.field; }) * 1e3;
        const double m = MedianOf(mtools, [&](const ToolTimes& t) { return t.*row.field; }) * 1e3;
        std::printf("  %-40s %11.2f %11.2f %11.2f\n", row.name, o, m, m / o);
        // The unrounded ratio decides: 0.996 is printed as 1.00 and still misses the target.
        met = met && m / o >= 1.0;
        char text[48];
        std::snprintf(text, sizeof text, "%s%.2f", ratios.empty() ? "" : ", ", m / o);
        ratios += text;
    }
    std::printf("  (mtools: mcopy -s, mdir, mcopy -s, mdeltree)\n\n");
    std::printf(" 9 %s whole commands at least as fast as mtools (put -r, ls -l, get -r, rm -r): %s\n",
                met ? "met    " : "NOT met", ratios.c_str());
    std::filesystem::remove_all(cards.Work("tool-tree"));
}

}  // namespace bench
