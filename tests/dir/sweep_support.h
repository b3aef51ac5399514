#pragma once
// What the fault and power-cut sweeps share: the cards they run on, a fresh
// mount of the base card for every run, and what a failed write or a power
// cut may leave on a card: nothing worse than lost clusters.
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nuvra_fs.h"
#include "support/tree_fixture.h"

namespace nuvra::test {

// A card of a sweep: laid out by mkfs.fat with chosen options, or with its
// own defaults (only the FAT type and the size), as users' cards are made.
struct SweepShape {
    const char* name;
    CardShape card;
    bool mkfsDefaults = false;
};

inline void MakeSweepImage(const std::string& path, const SweepShape& shape) {
    const CardShape& c = shape.card;
    if (shape.mkfsDefaults) {
        const CommandResult made =
            RunTool({"mkfs.fat", "-C", "-F", std::to_string(c.fatBits), path, std::to_string(c.sectors / 2)});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    } else {
        ASSERT_NO_FATAL_FAILURE(MakeFatImage(path, c.sectors, c.fatBits, c.sectorsPerCluster, c.rootEntries));
    }
}

// A new subdirectory of the root whose first cluster mcopy fills to its last
// slot with empty files, so that the next entry made in it grows it.  The
// image's boot sector is at sector 0 (mkfs.fat chose the cluster size for its
// defaults).
inline void MakeFullDirectory(const std::string& image, const std::string& name, const ScratchDir& scratch) {
    std::ifstream in(image, std::ios::binary);
    char bootSector[512] = {};
    in.read(bootSector, sizeof bootSector);
    const auto sectorsPerCluster = static_cast<unsigned char>(bootSector[13]);
    ASSERT_GT(sectorsPerCluster, 0u);
    Mmd(image, "::/" + name);
    std::vector<std::string> args{"mcopy"};
    for (unsigned i = 0; i + 2 < sectorsPerCluster * 16u; ++i) {
        args.push_back(scratch.File("E" + std::to_string(i) + ".TXT"));
        std::ofstream(args.back(), std::ios::binary).flush();
    }
    args.push_back("::/" + name + "/");
    Mtools(image, args);
}

// A call of nuvra_fs.h on the card of the handle d, on a volume mounted for
// it; the card stays mounted for d after.  The call's code, else the unmount's.
inline Result OnVolume(NUVRA_DEVICE d, const std::function<std::uint32_t(nuvra_volume*)>& call) {
    nuvra_volume* v = nullptr;
    if (const std::uint32_t m = nuvra_mount(DeviceOf(d)->Name(), 0, &v); m != NUVRA_OK) return m;
    const std::uint32_t r = call(v);
    const std::uint32_t u = nuvra_unmount(v);
    return r != NUVRA_OK ? r : u;
}

// Opens path for writing on a volume of d's card, changes it and closes it.
inline Result ChangeOnVolume(NUVRA_DEVICE d, const char* path,
                             const std::function<std::uint32_t(nuvra_file*)>& change) {
    return OnVolume(d, [&](nuvra_volume* v) {
        nuvra_file* f = nullptr;
        std::uint32_t r = nuvra_open(v, path, NUVRA_O_READ | NUVRA_O_WRITE, &f);
        if (r == NUVRA_OK) r = change(f);
        const std::uint32_t closed = f != nullptr ? nuvra_close(f) : NUVRA_OK;
        return r != NUVRA_OK ? r : closed;
    });
}

class SweepTest : public TreeTest {
protected:
    // A fresh simulated card from the base image, mounted.
    void MountFresh(const std::string& base) {
        CloseAll();
        card_.reset();
        card_ = std::make_unique<SimCard>(SimCard::FromImage(base));
        device_ = OpenHandle();
        ASSERT_NE(device_, nullptr);
    }
};

// The findings that say more than lost clusters (clusters no entry accounts
// for, a chain longer than its file, FAT copies that differ, the boot
// sector's copy of the label behind the root's label entry), one per line;
// empty when there are none.  An entry naming a free cluster, a cross-link, a
// size larger than its chain, a broken long name all stay.
inline std::string WorseThanLostClusters(const std::string& findings) {
    std::vector<std::string> lines;
    std::istringstream in(findings);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    static const std::regex kHarmless(
        R"((Leaving filesystem unchanged\.|exit code 1|FATs differ but appear to be intact\.|  Using first FAT\.|)"
        R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|Free cluster summary wrong \(\d+ vs\. really \d+\)|)"
        R"(  Auto-correcting\.|)"
        R"(Volume label '.*' stored in root directory and label '.*' stored in boot sector and different\.|)"
        R"(There is no label in boot sector, but there is volume label '.*' stored in root directory|)"
        R"(Label in boot sector is '.*', but there is no volume label in root directory\.|)"
        R"(  Auto-copying volume label from root directory to boot sector\.|  Auto-removing label from boot sector\.))");
    // "File size is N bytes, cluster chain length is > M bytes." is a chain
    // longer than its size: the clusters past the size are lost.
    static const std::regex kLongerChain(R"(  File size is \d+ bytes, cluster chain length is > \d+ bytes\.)");
    static const std::regex kTruncate(R"(  Truncating file to \d+ bytes\.)");
    std::string rest;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], kHarmless)) continue;
        if (i + 2 < lines.size() && lines[i].rfind("/", 0) == 0 && std::regex_match(lines[i + 1], kLongerChain) &&
            std::regex_match(lines[i + 2], kTruncate)) {
            i += 2;
            continue;
        }
        rest += lines[i] + "\n";
    }
    return rest;
}

}  // namespace nuvra::test
