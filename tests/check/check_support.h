#pragma once
// What the checker's tests share: fsck.fat -n's findings sorted into the
// checker's kinds, a run of NUVRA_Check on an image with its findings, and
// every file of an image through mtools.
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuvra_check.h"
#include "support/oracle.h"

namespace nuvra::test {

// fsck.fat -n's findings by the checker's kinds.
struct FsckKinds {
    std::array<std::uint32_t, NUVRA_FINDING_KINDS> counts{};
    std::uint32_t reclaimed = 0;       // "Reclaimed N unused clusters"
    std::vector<std::string> unknown;  // lines of no kind and no known continuation
    bool gaveUp = false;               // an internal error or a refusal
    std::string output;
    int exitCode = -1;

    [[nodiscard]] std::uint32_t Total() const {
        std::uint32_t n = 0;
        for (std::uint32_t k = 1; k < NUVRA_FINDING_KINDS; ++k) n += counts[k];
        return n;
    }
};

inline FsckKinds FsckKindsOf(const std::string& image) {
    FsckKinds kinds;
    const CommandResult r = RunTool({"fsck.fat", "-n", image});
    kinds.exitCode = r.exitCode;
    kinds.output = r.out + r.err;
    struct Rule {
        std::regex line;
        std::uint32_t kind;  // 0: a line that belongs to another one
    };
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> v;
        const auto add = [&v](const char* pattern, std::uint32_t kind) { v.push_back({std::regex(pattern), kind}); };
        add(R"(FATs differ.*)", NUVRA_FINDING_FAT_COPIES);
        add(R"(Cluster \d+ out of range .*)", NUVRA_FINDING_PAST_VOLUME);
        add(R"(  Start cluster beyond limit .*|  Bad start cluster .*)", NUVRA_FINDING_PAST_VOLUME);
        add(R"(  Contains a free cluster .*)", NUVRA_FINDING_FREE_CLUSTER);
        add(R"(  Contains a bad cluster .*)", NUVRA_FINDING_BAD_CLUSTER);
        add(R"(  Circular cluster chain.*)", NUVRA_FINDING_LOOP);
        add(R"(  share clusters\.)", NUVRA_FINDING_CROSS_LINK);
        add(R"(  File size is \d+ bytes, cluster chain length is > \d+ bytes\.)", NUVRA_FINDING_CHAIN_PAST_SIZE);
        add(R"(  File size is \d+ bytes, cluster chain length is \d+ bytes\.)", NUVRA_FINDING_SIZE_PAST_CHAIN);
        add(R"(Reclaimed \d+ unused clusters? .*)", NUVRA_FINDING_LOST);
        add(R"(  (Invalid '\.\.?' entry|Expected a valid '\.\.?' entry).*)", NUVRA_FINDING_DOT_ENTRY);
        add(R"(  Bad short file name .*)", NUVRA_FINDING_BAD_NAME);
        add(R"(Orphaned long file name part .*)", NUVRA_FINDING_ORPHAN_LONG_NAME);
        add(R"(  Duplicate directory entry\.)", NUVRA_FINDING_DUPLICATE_NAME);
        add(R"( Start does point to (containing|root) directory\..*|  Directory has non-zero size\..*)",
            NUVRA_FINDING_BAD_DIRECTORY);
        add(R"(Dirty bit is set\..*)", NUVRA_FINDING_DIRTY);
        add(R"(Wrong checksum for long file name .*|Long filename fragment .*|Unexpected long filename sequence .*|)"
            R"(Checksum in long filename part wrong .*|)"
            R"(A new long file name starts within an old one\.|Unfinished long file name .*)",
            NUVRA_FINDING_LONG_NAME);
        // What follows a finding, or frames the run.
        add(R"(fsck\.fat \d.*|.*: \d+ files, \d+/\d+ clusters|Leaving filesystem unchanged\.|/.*)", 0);
        add(R"(  Using (first|second) FAT\.|  Truncating .*|  Moving entry down\.|  Auto-.*|  Renamed to .*)", 0);
        add(R"(  (First|Second) +Size .*| Automatically removing dirty bit\.|  Not auto-correcting this\.)", 0);
        add(R"(  \(.*|  It could be that .*|  if .* seems to match .*)", 0);
        return v;
    }();
    std::istringstream lines(kinds.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.find("Internal error") != std::string::npos || line.find("Giving up") != std::string::npos) {
            kinds.gaveUp = true;
            continue;
        }
        bool known = false;
        for (const Rule& rule : rules) {
            if (!std::regex_match(line, rule.line)) continue;
            known = true;
            if (rule.kind != 0) ++kinds.counts[rule.kind];
            break;
        }
        if (!known) kinds.unknown.push_back(line);
        std::smatch m;
        static const std::regex reclaimed(R"(Reclaimed (\d+) unused cluster.*)");
        if (std::regex_match(line, m, reclaimed)) kinds.reclaimed = static_cast<std::uint32_t>(std::stoul(m[1]));
    }
    return kinds;
}

// One finding of a check, as the report function gave it.
struct Found {
    std::uint32_t kind;
    std::string path;
    std::string text;
    bool mended;
};

struct CheckRun {
    std::uint32_t result = 0;
    NuvraCheckSummary summary{};
    std::vector<Found> findings;

    // The findings, one a line, for failure messages.
    [[nodiscard]] std::string Text() const {
        std::string all;
        for (const Found& f : findings) all += std::to_string(f.kind) + " " + f.path + ": " + f.text + "\n";
        return all;
    }
};

inline void NUVRA_API CollectFinding(const NuvraCheckFinding* finding, void* context) {
    static_cast<CheckRun*>(context)->findings.push_back(
        Found{finding->kind, finding->path, finding->text, finding->mended != 0});
}

inline CheckRun CheckCard(const std::string& name, std::uint32_t flags) {
    CheckRun run;
    run.result = NUVRA_Check(name.c_str(), flags, CollectFinding, &run, &run.summary);
    return run;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every path of the image (mdir -a -/ -b) with the bytes of each file, all
// copied out by one mcopy -s; a directory maps to "<DIR>".
inline std::map<std::string, std::string> FilesOf(const std::string& image) {
    std::map<std::string, std::string> files;
    const std::vector<std::string> paths = MdirAll(image);
    if (paths.empty()) return files;
    ScratchDir out;
    (void)Mtools(image, {"mcopy", "-s", "-n", "-m", "::/*", out.Path() + "/"});
    for (const std::string& path : paths) files[path] = path.back() == '/' ? "<DIR>" : ReadBytes(out.Path() + path);
    return files;
}

}  // namespace nuvra::test
