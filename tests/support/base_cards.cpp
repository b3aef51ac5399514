/*
 * Builds the four base cards once and hands out simulated copies. Build lays out each image, by
 * mkfs.fat and mtools or by the exports, and has it in a file; Add reads that file back, scans its
 * volume and tree, and notes which sectors hold data. Load then replays just those sectors onto a
 * fresh simulated card, so a test can damage its card without touching the stored one. Get starts
 * the building on its first call, and later calls return the same cards.
 */
#include "support/base_cards.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "nuvra.h"

namespace nuvra::test {

const std::string kUnicodeName = "Grüße ñandú € ☃.txt";
const std::string kLongName =
    "A very long file name that runs well past the hundred and thirty units of one listing record, "
    "with ümlauts and more words.txt";

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

SimCard BaseCard::Load() const {
    SimCard card(Sectors());
    // The sector number is widened before it is multiplied: in 32 bits the product would wrap from
    // sector 8388608 on, which is 4 GiB.
    for (const auto& [first, count] : usedRuns)
        card.Write(std::uint64_t{first} * 512, bytes.data() + std::uint64_t{first} * 512, std::uint64_t{count} * 512);
    return card;
}

const EntryRef& BaseCard::Entry(const std::string& path) const {
    const EntryRef* e = tree.Find(path);
    if (e == nullptr) {
        // ADD_FAILURE does not stop the test, so a reference must still be returned; front needs a
        // tree with at least one entry.
        ADD_FAILURE() << "no entry " << path << " on " << label;
        return tree.entries.front();
    }
    return *e;
}

void FillWithMtools(const std::string& image, std::uint32_t clusterBytes, const ScratchDir& scratch) {
    Mmd(image, "::/DIR1");
    Mmd(image, "::/DIR1/SUB2");
    Mmd(image, "::/DIR1/SUB2/SUB3");
    Mmd(image, "::/Directory with a long name");
    McopyTo(image, "plain text\n", "::/README.TXT");
    McopyTo(image, PatternBytes(3000, 1), std::string("::/") + kUnicodeName);
    McopyTo(image, PatternBytes(700, 2), std::string("::/") + kLongName);
    McopyTo(image, PatternBytes(3 * clusterBytes, 3), "::/FRAG1.BIN");
    McopyTo(image, PatternBytes(3 * clusterBytes, 4), "::/FRAG2.BIN");
    McopyTo(image, PatternBytes(3 * clusterBytes, 5), "::/FRAG3.BIN");
    Mdel(image, "::/FRAG2.BIN");
    // Nine clusters, eight full and 77 bytes over, against the three that deleting FRAG2.BIN
    // freed: the file cannot fit into that hole alone.
    McopyTo(image, PatternBytes(8 * clusterBytes + 77, 6), "::/BIG.BIN");
    McopyTo(image, PatternBytes(5000, 7), "::/DIR1/SUB2/DEEP.DAT");
    McopyTo(image, "deepest", std::string("::/DIR1/SUB2/SUB3/") + kUnicodeName);
    // Enough entries to take SUB2 past its first cluster.
    std::vector<std::string> argv{"mcopy", "-o", "-D", "o"};
    // A directory entry takes 32 bytes, so clusterBytes / 32 of them fill a cluster and four more
    // spill over: 20 files for 512-byte clusters, 36 for 1024.
    const std::uint32_t files = clusterBytes / 32 + 4;
    for (std::uint32_t i = 0; i < files; ++i) {
        std::string name("F");
        name += std::to_string(i);
        name += ".TXT";
        const std::string local = scratch.File(name);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before mcopy reads it.
        std::ofstream(local, std::ios::binary) << "file " << i;
        argv.push_back(local);
    }
    argv.push_back("::/DIR1/SUB2/");
    (void)Mtools(image, argv);
}

void FillThroughExports(const std::string& deviceName) {
    NUVRA_DEVICE h = NUVRA_OpenDev(deviceName.c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    const auto write = [&](const char* shortName, const char* longName, const std::string& bytes) {
        // An ASSERT here leaves only the lambda, and the steps after the call go on; Build notices
        // the failure afterwards through HasFatalFailure.
        ASSERT_EQ(NUVRA_Create(h, shortName, longName), 1) << shortName << std::hex << NUVRA_GetError();
        NUVRA_FILE f = NUVRA_Open(h, shortName, NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr) << shortName;
        std::uint32_t done = 0;
        ASSERT_EQ(NUVRA_Write(h, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), 1);
        ASSERT_EQ(NUVRA_Close(h, f), 1);
    };
    constexpr std::uint32_t kCluster = 16384;  // near enough the templates' clusters of 16 MB cards
    write("README.TXT", nullptr, "plain text\n");
    write("UNICOD~1.TXT", kUnicodeName.c_str(), PatternBytes(3000, 1));
    write("AVERYL~1.TXT", kLongName.c_str(), PatternBytes(700, 2));
    write("FRAG1.BIN", nullptr, PatternBytes(2 * kCluster, 3));
    write("FRAG2.BIN", nullptr, PatternBytes(2 * kCluster, 4));
    write("FRAG3.BIN", nullptr, PatternBytes(2 * kCluster, 5));
    ASSERT_EQ(NUVRA_Delete(h, "FRAG2.BIN"), 1);
    write("BIG.BIN", nullptr, PatternBytes(5 * kCluster + 77, 6));
    ASSERT_EQ(NUVRA_CreateDir(h, "DIR1"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(h, "DIR1"), 1);
    ASSERT_EQ(NUVRA_CreateDir(h, "SUB2"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(h, "SUB2"), 1);
    write("DEEP.DAT", nullptr, PatternBytes(5000, 7));
    ASSERT_EQ(NUVRA_CreateDir(h, "SUB3"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(h, "SUB3"), 1);
    write("DEEPEST.TXT", kUnicodeName.c_str(), "deepest");
    ASSERT_EQ(NUVRA_ChangeDir(h, "\\"), 1);
    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
    ASSERT_EQ(NUVRA_CloseDev(h), 1);
}

const std::vector<BaseCard>& BaseCards::Get() {
    // A local static is constructed on the first call, once even with several threads; a build
    // that failed is not tried again.
    static BaseCards cards;
    return cards.cards_;
}

const BaseCard& BaseCards::Find(const std::string& label) {
    for (const BaseCard& b : Get())
        if (b.label == label) return b;
    ADD_FAILURE() << "no base card " << label;
    return Get().front();
}

// The work sits in a void method because gtest's ASSERT macros return without a value and cannot
// be used in a constructor.
void BaseCards::Build() {
    struct MkfsShape {
        const char* label;
        std::uint32_t sectors;
        int fatBits;
        int sectorsPerCluster;
        int rootEntries;
    };
    // Small clusters, so that directories span clusters and files chains.
    for (const MkfsShape& s : {MkfsShape{"mkfs FAT12", 4096, 12, 1, 64}, MkfsShape{"mkfs FAT16", 32768, 16, 2, 128}}) {
        const std::string path = scratch_.File(std::string(s.label).substr(5) + ".img");
        MakeFatImage(path, s.sectors, s.fatBits, s.sectorsPerCluster, s.rootEntries);
        // A fatal failure inside the helper returns from the helper only, so it has to be asked
        // for here; filling an image that was not made would add nothing but follow-on errors.
        if (::testing::Test::HasFatalFailure()) return;
        FillWithMtools(path, static_cast<std::uint32_t>(s.sectorsPerCluster) * 512, scratch_);
        Add(s.label, path);
    }
    for (const std::uint32_t set : {0u, 1u}) {
        SimCard card(32000);
        ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), set), 1) << std::hex << NUVRA_GetError();
        FillThroughExports(card.DeviceName());
        if (::testing::Test::HasFatalFailure()) return;
        const std::string path = scratch_.File("set" + std::to_string(set) + ".img");
        card.SaveTo(path);
        Add(set == 0 ? "own format, set A" : "own format, set B", path);
    }
}

void BaseCards::Add(const std::string& label, const std::string& path) {
    BaseCard card;
    card.label = label;
    card.imagePath = path;
    card.bytes = ReadWholeFile(path);
    const CardImage image(card.bytes);
    const std::optional<Geometry> geometry = ReadGeometry(image);
    if (!geometry) {
        ADD_FAILURE() << label << ": the boot sector describes no volume";
        return;
    }
    card.geometry = *geometry;
    card.tree = ScanTree(image, card.geometry);
    for (std::uint32_t s = 0; s < card.Sectors(); ++s) {
        const char* sector = card.bytes.data() + std::uint64_t{s} * 512;
        if (std::all_of(sector, sector + 512, [](char c) { return c == 0; })) continue;
        // A sector that follows the last run lengthens it, otherwise it opens a new one: data in
        // sectors 0, 41 and 42 gives the runs (0, 1) and (41, 2).
        if (!card.usedRuns.empty() && card.usedRuns.back().first + card.usedRuns.back().second == s)
            card.usedRuns.back().second += 1;
        else card.usedRuns.emplace_back(s, 1);
    }
    cards_.push_back(std::move(card));
}

}  // namespace nuvra::test
