// Hostile and damaged cards.  Real cards (laid out by mkfs.fat and filled by
// mtools, and cards of our own format filled through the exports) are
// corrupted at seeded random places: the boot sector, the partition entry,
// FAT entries, directory entries and long-name runs.  Each card is then
// mounted and worked through the exports: the whole tree walked and read,
// changed, closed and mounted again.  Every call must give back a code in the
// library's space, answer 1 exactly for NUVRA_OK, and never crash or reach
// outside a buffer (the sanitizer build reports that).  A watchdog ends the
// program with the case's description should any call hang.
//
// A table of hand-made damages follows, each with the codes it must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The sanitizers' death callback names the case in their reports; it exists
// only in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
#define NUVRA_HAVE_SANITIZER_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVRA_HAVE_SANITIZER_CALLBACK 1
#endif
#endif
#ifdef NUVRA_HAVE_SANITIZER_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

#include "api/api_fixture.h"

namespace nuvra {
namespace {

using test::LongNameOf;
using test::ShortNameOf;
using test::SimCard;

// --- the case being run, for the watchdog and for a crash --------------------

// What the running iteration is, kept where a signal handler or the
// sanitizer's death callback can print it without taking a lock.
char g_caseText[2048] = "";

void PrintCase() {
    const char prefix[] = "\nhostile card case: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_caseText, std::strlen(g_caseText));
    (void)!::write(2, "\n", 1);
}

extern "C" void OnFatalSignal(int signal) {
    PrintCase();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Ends the program, naming the case, when one iteration runs longer than its
// budget: a call that hangs must fail the test, not stall it for the whole
// ctest timeout.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds budget) : budget_(budget), thread_([this] { Watch(); }) {
        // An assert aborts; a sanitizer reports a bad access itself (its own
        // handler stays), elsewhere the signal names the case.
        std::signal(SIGABRT, OnFatalSignal);
#ifdef NUVRA_HAVE_SANITIZER_CALLBACK
        __sanitizer_set_death_callback(PrintCase);
#else
        std::signal(SIGSEGV, OnFatalSignal);
#endif
    }
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        std::signal(SIGABRT, SIG_DFL);
#ifdef NUVRA_HAVE_SANITIZER_CALLBACK
        __sanitizer_set_death_callback(nullptr);
#else
        std::signal(SIGSEGV, SIG_DFL);
#endif
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Begin(const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::snprintf(g_caseText, sizeof g_caseText, "%s", text.c_str());
        started_ = std::chrono::steady_clock::now();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            if (!stop_ && std::chrono::steady_clock::now() - started_ > budget_) {
                const char text[] = "\nhostile card: an iteration ran past its budget (a hang?)";
                (void)!::write(2, text, sizeof text - 1);
                PrintCase();
                std::_Exit(3);
            }
        }
    }

    std::chrono::seconds budget_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

// --- the card image, seen from the host -------------------------------------

// Where the regions of a (pristine) card lie, read the way any FAT reader
// reads them; only used on images that mkfs.fat, mtools or our format made.
struct Geometry {
    bool partitioned = false;
    bool fat12 = false;
    std::uint32_t bootLba = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t rootFirst = 0;
    std::uint32_t dataFirst = 0;
    std::uint32_t entryCount = 0;  // data clusters + 2

    [[nodiscard]] std::uint32_t ClusterBytes() const { return sectorsPerCluster * 512; }
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t c) const {
        return (std::uint64_t{dataFirst} + std::uint64_t{c - 2} * sectorsPerCluster) * 512;
    }
    [[nodiscard]] std::uint64_t FatOffset(std::uint32_t copy) const {
        return (std::uint64_t{bootLba} + 1 + std::uint64_t{copy} * sectorsPerFat) * 512;
    }
    [[nodiscard]] std::uint32_t EndMark() const { return fat12 ? 0x0FFF : 0xFFFF; }
    [[nodiscard]] std::uint32_t BadMark() const { return fat12 ? 0x0FF7 : 0xFFF7; }
    [[nodiscard]] std::uint32_t LinkMax() const { return fat12 ? 0x0FEF : 0xFFEF; }
};

// The bytes of a card, with the sectors changed since it was loaded.
class Image {
public:
    explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}

    [[nodiscard]] std::uint64_t Size() const { return bytes_.size(); }
    [[nodiscard]] std::uint8_t Byte(std::uint64_t at) const {
        return at < bytes_.size() ? static_cast<std::uint8_t>(bytes_[at]) : 0;
    }
    void SetByte(std::uint64_t at, std::uint8_t value) {
        if (at >= bytes_.size()) return;
        bytes_[at] = static_cast<char>(value);
        dirty_.insert(static_cast<std::uint32_t>(at / 512));
    }
    [[nodiscard]] std::uint32_t Le16(std::uint64_t at) const { return Byte(at) | (Byte(at + 1) << 8); }
    [[nodiscard]] std::uint32_t Le32(std::uint64_t at) const {
        return Le16(at) | (static_cast<std::uint32_t>(Le16(at + 2)) << 16);
    }
    void SetLe16(std::uint64_t at, std::uint32_t v) {
        SetByte(at, static_cast<std::uint8_t>(v));
        SetByte(at + 1, static_cast<std::uint8_t>(v >> 8));
    }
    void SetLe32(std::uint64_t at, std::uint32_t v) {
        SetLe16(at, v & 0xFFFF);
        SetLe16(at + 2, v >> 16);
    }

    [[nodiscard]] std::uint32_t Fat(const Geometry& g, std::uint32_t n) const {
        const std::uint64_t base = g.FatOffset(0);
        if (!g.fat12) return Le16(base + 2ull * n);
        const std::uint32_t pair = Le16(base + n + n / 2);
        return n % 2 == 0 ? pair & 0x0FFF : pair >> 4;
    }
    // Sets entry n in one FAT copy, or in every copy with copy < 0.
    void SetFat(const Geometry& g, std::uint32_t n, std::uint32_t v, int copy = -1) {
        for (std::uint32_t k = 0; k < g.fatCount; ++k) {
            if (copy >= 0 && k != static_cast<std::uint32_t>(copy)) continue;
            const std::uint64_t base = g.FatOffset(k);
            if (!g.fat12) {
                SetLe16(base + 2ull * n, v & 0xFFFF);
                continue;
            }
            const std::uint64_t at = base + n + n / 2;
            const std::uint32_t pair = Le16(at);
            SetLe16(at, n % 2 == 0 ? (pair & 0xF000) | (v & 0x0FFF) : (pair & 0x000F) | ((v & 0x0FFF) << 4));
        }
    }

    // Puts the changed sectors onto a card loaded from the unchanged image.
    void WriteChangesTo(SimCard& card) const {
        for (const std::uint32_t s : dirty_) card.Write(std::uint64_t{s} * 512, bytes_.data() + std::uint64_t{s} * 512, 512);
    }

private:
    std::string bytes_;
    std::set<std::uint32_t> dirty_;
};

Geometry ReadGeometry(const Image& image) {
    Geometry g;
    g.partitioned = image.Byte(446) == 0x80;
    g.bootLba = g.partitioned ? image.Le32(446 + 8) : 0;
    const std::uint64_t b = std::uint64_t{g.bootLba} * 512;
    g.sectorsPerCluster = image.Byte(b + 13);
    g.fatCount = image.Byte(b + 16);
    g.rootEntries = image.Le16(b + 17);
    const std::uint32_t total16 = image.Le16(b + 19);
    const std::uint32_t total = total16 != 0 ? total16 : image.Le32(b + 32);
    g.sectorsPerFat = image.Le16(b + 22);
    g.fat12 = image.Byte(b + 54 + 4) == '2';
    g.rootFirst = g.bootLba + 1 + g.fatCount * g.sectorsPerFat;
    g.dataFirst = g.rootFirst + (g.rootEntries * 32 + 511) / 512;
    g.entryCount = (g.bootLba + total - g.dataFirst) / g.sectorsPerCluster + 2;
    return g;
}

// A region of directory entries: the root region, or one cluster of a
// subdirectory.
struct DirRegion {
    std::uint64_t offset = 0;
    std::uint32_t entries = 0;
    std::uint32_t owner = 0;  // the directory's first cluster; 0 for the root
    bool firstOfSubdirectory = false;  // holds "." and ".."
    std::vector<std::uint32_t> ancestors;  // first clusters above the owner, the root's 0 first
};

// One entry of the pristine tree.
struct EntryRef {
    std::uint64_t offset = 0;
    std::string path;  // dotted 8.3 names from the root: "DIR1/SUB2/FRAG1.BIN"
    bool isDir = false;
    std::uint32_t cluster = 0;
    std::uint32_t size = 0;
    std::vector<std::uint32_t> chain;
    std::vector<std::uint32_t> lineage;  // the owner and the directories above it
};

struct Tree {
    std::vector<DirRegion> regions;
    std::vector<EntryRef> entries;

    [[nodiscard]] const EntryRef* Find(const std::string& path) const {
        for (const EntryRef& e : entries)
            if (e.path == path) return &e;
        return nullptr;
    }
};

std::vector<std::uint32_t> ChainOf(const Image& image, const Geometry& g, std::uint32_t first) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = first; c >= 2 && c < g.entryCount && chain.size() < g.entryCount;) {
        chain.push_back(c);
        const std::uint32_t next = image.Fat(g, c);
        if (next > g.LinkMax()) break;
        c = next;
    }
    return chain;
}

std::string DottedName(const Image& image, std::uint64_t at) {
    std::uint8_t raw[11];
    for (unsigned i = 0; i < 11; ++i) raw[i] = image.Byte(at + i);
    char text[kDisplayNameBytes];
    DisplayName(raw, text);
    return text;
}

Tree ScanTree(const Image& image, const Geometry& g) {
    Tree tree;
    struct Pending {
        std::uint32_t first;
        std::string path;
        std::vector<std::uint32_t> lineage;
    };
    std::vector<Pending> pending{{0, "", {0}}};
    while (!pending.empty() && tree.regions.size() < 4096) {
        const Pending dir = pending.back();
        pending.pop_back();
        std::vector<DirRegion> regions;
        std::vector<std::uint32_t> above(dir.lineage.begin(), dir.lineage.end() - 1);
        if (dir.first == 0) {
            regions.push_back(DirRegion{std::uint64_t{g.rootFirst} * 512, g.rootEntries, 0, false, above});
        } else {
            const std::vector<std::uint32_t> chain = ChainOf(image, g, dir.first);
            for (std::size_t i = 0; i < chain.size(); ++i)
                regions.push_back(DirRegion{g.ClusterOffset(chain[i]), g.ClusterBytes() / 32, dir.first, i == 0, above});
        }
        bool ended = false;
        for (const DirRegion& region : regions) {
            tree.regions.push_back(region);
            for (std::uint32_t i = 0; i < region.entries && !ended; ++i) {
                const std::uint64_t at = region.offset + 32ull * i;
                const std::uint8_t first = image.Byte(at);
                const std::uint8_t attributes = image.Byte(at + 11);
                if (first == 0x00) ended = true;
                if (first == 0x00 || first == 0xE5 || first == '.' || attributes == 0x0F) continue;
                EntryRef e;
                e.offset = at;
                e.path = (dir.path.empty() ? "" : dir.path + "/") + DottedName(image, at);
                e.isDir = (attributes & 0x10) != 0;
                e.cluster = image.Le16(at + 26);
                e.size = image.Le32(at + 28);
                e.chain = ChainOf(image, g, e.cluster);
                e.lineage = dir.lineage;
                tree.entries.push_back(e);
                if (e.isDir && e.cluster >= 2 && dir.lineage.size() < 24) {
                    std::vector<std::uint32_t> lineage = dir.lineage;
                    lineage.push_back(e.cluster);
                    pending.push_back(Pending{e.cluster, e.path, lineage});
                }
            }
        }
    }
    return tree;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- the real cards the damage starts from -----------------------------------

struct BaseCard {
    std::string label;
    std::string imagePath;
    Geometry geometry;
    Tree tree;
    std::string bytes;
    // The runs of sectors that hold anything but zeros: a fresh simulated
    // card is zero, so writing these gives the image in a fraction of the
    // time a whole load takes.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> usedRuns;

    [[nodiscard]] std::uint32_t Sectors() const { return static_cast<std::uint32_t>(bytes.size() / 512); }
    // A simulated card holding the image.
    [[nodiscard]] SimCard Load() const {
        SimCard card(Sectors());
        for (const auto& [first, count] : usedRuns)
            card.Write(std::uint64_t{first} * 512, bytes.data() + std::uint64_t{first} * 512, std::uint64_t{count} * 512);
        return card;
    }
};

// Long names of every kind: letters outside ASCII, and one longer than a
// listing record's 130 units.
const std::string kUnicodeName = "Grüße ñandú € ☃.txt";
const std::string kLongName =
    "A very long file name that runs well past the hundred and thirty units of one listing record, "
    "with ümlauts and more words.txt";
// The long name of the file each pass creates: as long, and of its own.
const std::string kCreatedLongName =
    "Hostile card: a created file whose long name takes more than one listing record of a hundred "
    "and thirty units, ✓ and ñ too.bin";

// mtools fills a card made by mkfs.fat: nested directories, long names, a
// subdirectory of more than one cluster, and fragmented files (three files,
// the middle one deleted, then a large one that fills its hole and more).
void FillWithMtools(const std::string& image, std::uint32_t clusterBytes, const test::ScratchDir& scratch) {
    test::Mmd(image, "::/DIR1");
    test::Mmd(image, "::/DIR1/SUB2");
    test::Mmd(image, "::/DIR1/SUB2/SUB3");
    test::Mmd(image, "::/Directory with a long name");
    test::McopyTo(image, "plain text\n", "::/README.TXT");
    test::McopyTo(image, test::PatternBytes(3000, 1), std::string("::/") + kUnicodeName);
    test::McopyTo(image, test::PatternBytes(700, 2), std::string("::/") + kLongName);
    test::McopyTo(image, test::PatternBytes(3 * clusterBytes, 3), "::/FRAG1.BIN");
    test::McopyTo(image, test::PatternBytes(3 * clusterBytes, 4), "::/FRAG2.BIN");
    test::McopyTo(image, test::PatternBytes(3 * clusterBytes, 5), "::/FRAG3.BIN");
    test::Mdel(image, "::/FRAG2.BIN");
    test::McopyTo(image, test::PatternBytes(8 * clusterBytes + 77, 6), "::/BIG.BIN");
    test::McopyTo(image, test::PatternBytes(5000, 7), "::/DIR1/SUB2/DEEP.DAT");
    test::McopyTo(image, "deepest", std::string("::/DIR1/SUB2/SUB3/") + kUnicodeName);
    // Enough entries to take SUB2 past its first cluster.
    std::vector<std::string> argv{"mcopy", "-o", "-D", "o"};
    const std::uint32_t files = clusterBytes / 32 + 4;
    for (std::uint32_t i = 0; i < files; ++i) {
        std::string name("F");
        name += std::to_string(i);
        name += ".TXT";
        const std::string local = scratch.File(name);
        std::ofstream(local, std::ios::binary) << "file " << i;
        argv.push_back(local);
    }
    argv.push_back("::/DIR1/SUB2/");
    (void)test::Mtools(image, argv);
}

// The exports fill a card of our own format the same way.
void FillThroughExports(const std::string& deviceName) {
    NUVRA_DEVICE h = NUVRA_OpenDev(deviceName.c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    const auto write = [&](const char* shortName, const char* longName, const std::string& bytes) {
        ASSERT_EQ(NUVRA_Create(h, shortName, longName), 1) << shortName << std::hex << NUVRA_GetError();
        NUVRA_FILE f = NUVRA_Open(h, shortName, NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr) << shortName;
        std::uint32_t done = 0;
        ASSERT_EQ(NUVRA_Write(h, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), 1);
        ASSERT_EQ(NUVRA_Close(h, f), 1);
    };
    constexpr std::uint32_t kCluster = 16384;  // near enough the templates' clusters of 16 MB cards
    write("README.TXT", nullptr, "plain text\n");
    write("UNICOD~1.TXT", kUnicodeName.c_str(), test::PatternBytes(3000, 1));
    write("AVERYL~1.TXT", kLongName.c_str(), test::PatternBytes(700, 2));
    write("FRAG1.BIN", nullptr, test::PatternBytes(2 * kCluster, 3));
    write("FRAG2.BIN", nullptr, test::PatternBytes(2 * kCluster, 4));
    write("FRAG3.BIN", nullptr, test::PatternBytes(2 * kCluster, 5));
    ASSERT_EQ(NUVRA_Delete(h, "FRAG2.BIN"), 1);
    write("BIG.BIN", nullptr, test::PatternBytes(5 * kCluster + 77, 6));
    ASSERT_EQ(NUVRA_CreateDir(h, "DIR1"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(h, "DIR1"), 1);
    ASSERT_EQ(NUVRA_CreateDir(h, "SUB2"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(h, "SUB2"), 1);
    write("DEEP.DAT", nullptr, test::PatternBytes(5000, 7));
    ASSERT_EQ(NUVRA_CreateDir(h, "SUB3"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(h, "SUB3"), 1);
    write("DEEPEST.TXT", kUnicodeName.c_str(), "deepest");
    ASSERT_EQ(NUVRA_ChangeDir(h, "\\"), 1);
    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
    ASSERT_EQ(NUVRA_CloseDev(h), 1);
}

// Built once for the whole program: mkfs.fat and mtools take a while.
class BaseCards {
public:
    static const std::vector<BaseCard>& Get() {
        static BaseCards cards;
        return cards.cards_;
    }
    static bool HaveTools() { return test::HaveTool("mkfs.fat") && test::HaveTool("mcopy"); }

private:
    BaseCards() { Build(); }

    void Build() {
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
            test::MakeFatImage(path, s.sectors, s.fatBits, s.sectorsPerCluster, s.rootEntries);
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

    void Add(const std::string& label, const std::string& path) {
        BaseCard card;
        card.label = label;
        card.imagePath = path;
        card.bytes = ReadWholeFile(path);
        const Image image(card.bytes);
        card.geometry = ReadGeometry(image);
        card.tree = ScanTree(image, card.geometry);
        for (std::uint32_t s = 0; s < card.Sectors(); ++s) {
            const char* sector = card.bytes.data() + std::uint64_t{s} * 512;
            if (std::all_of(sector, sector + 512, [](char c) { return c == 0; })) continue;
            if (!card.usedRuns.empty() && card.usedRuns.back().first + card.usedRuns.back().second == s)
                card.usedRuns.back().second += 1;
            else
                card.usedRuns.emplace_back(s, 1);
        }
        cards_.push_back(std::move(card));
    }

    test::ScratchDir scratch_;
    std::vector<BaseCard> cards_;
};

// --- damage --------------------------------------------------------------------

class Rng {
public:
    explicit Rng(std::uint32_t seed) : engine_(seed) {}
    std::uint32_t Next() { return static_cast<std::uint32_t>(engine_()); }
    // 0 .. n - 1 (n > 0).
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
    bool Chance(std::uint32_t percent) { return Below(100) < percent; }
    template <typename T>
    const T& Pick(const std::vector<T>& from) {
        return from[Below(static_cast<std::uint32_t>(from.size()))];
    }

private:
    std::mt19937 engine_;
};

std::string Hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// One random damage of the image, described into log.
class Damager {
public:
    Damager(Image& image, const BaseCard& base, Rng& rng) : image_(image), base_(base), g_(base.geometry), rng_(rng) {}

    void Apply(std::string& log) {
        switch (rng_.Below(10)) {
            case 0: BootSector(log); break;
            case 1: BootField(log); break;
            case 2: PartitionEntry(log); break;
            case 3:
            case 4: FatEntry(log); break;
            case 5:
            case 6: DirectoryEntry(log); break;
            case 7: LongNameRun(log); break;
            case 8: DotEntries(log); break;
            default: RegionBytes(log); break;
        }
    }

private:
    [[nodiscard]] std::uint64_t Boot() const { return std::uint64_t{g_.bootLba} * 512; }

    void BootSector(std::string& log) {
        if (rng_.Chance(15)) {
            const std::uint64_t at = Boot() + 510 + rng_.Below(2);
            image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
            log += "boot signature byte " + Hex(at) + "; ";
            return;
        }
        const std::uint64_t at = Boot() + 11 + rng_.Below(51);
        if (rng_.Chance(50)) {
            image_.SetByte(at, static_cast<std::uint8_t>(image_.Byte(at) ^ (1u << rng_.Below(8))));
            log += "boot bit flip at " + Hex(at) + "; ";
        } else {
            image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
            log += "boot random byte at " + Hex(at) + "; ";
        }
    }

    // A boot-sector field set to a value at the edge of what it may hold.
    void BootField(std::string& log) {
        struct Field {
            unsigned offset;
            unsigned width;
            std::vector<std::uint32_t> values;
        };
        const std::vector<Field> fields = {
            {11, 2, {0, 1, 256, 511, 513, 1024, 4096, 0xFFFF}},
            {13, 1, {0, 1, 3, 64, 128, 255}},
            {16, 1, {0, 1, 3, 255}},
            {17, 2, {0, 1, 15, 16, 17, 0x7FFF, 0xFFFF}},
            {19, 2, {0, 1, 2, 40, 100, 0xFFFF}},
            {22, 2, {0, 1, 2, 0x7FFF, 0xFFFF}},
            {32, 4, {0, 1, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF}},
        };
        const Field& f = rng_.Pick(fields);
        const std::uint32_t v = rng_.Chance(80) ? rng_.Pick(f.values) : rng_.Next();
        const std::uint64_t at = Boot() + f.offset;
        if (f.width == 1) image_.SetByte(at, static_cast<std::uint8_t>(v));
        if (f.width == 2) image_.SetLe16(at, v & 0xFFFF);
        if (f.width == 4) image_.SetLe32(at, v);
        if (rng_.Chance(20)) {
            // The type string decides FAT12 or FAT16: say the other one.
            const char* type = g_.fat12 ? "FAT16   " : "FAT12   ";
            for (unsigned i = 0; i < 8; ++i) image_.SetByte(Boot() + 54 + i, static_cast<std::uint8_t>(type[i]));
            log += "boot type string swapped; ";
        }
        log += "boot field " + std::to_string(f.offset) + " = " + Hex(v) + "; ";
    }

    void PartitionEntry(std::string& log) {
        if (!g_.partitioned || rng_.Chance(20)) {
            const std::uint64_t at = 510 + rng_.Below(2);
            image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
            log += "sector 0 signature byte " + Hex(at) + "; ";
            return;
        }
        switch (rng_.Below(3)) {
            case 0:
                image_.SetByte(446, rng_.Chance(50) ? 0x00 : static_cast<std::uint8_t>(rng_.Next()));
                log += "partition boot indicator " + Hex(image_.Byte(446)) + "; ";
                break;
            case 1: {
                const std::vector<std::uint32_t> starts = {0, 1, g_.bootLba - 1, g_.bootLba + 1, g_.bootLba + 2,
                                                           31999, 32000, 0xFFFFFFFF, rng_.Next()};
                const std::uint32_t start = rng_.Pick(starts);
                image_.SetLe32(446 + 8, start);
                log += "partition start " + Hex(start) + "; ";
                break;
            }
            default: {
                const std::uint64_t at = 446 + rng_.Below(16);
                image_.SetByte(at, static_cast<std::uint8_t>(rng_.Next()));
                log += "partition byte " + Hex(at) + "; ";
                break;
            }
        }
    }

    // A cluster of some chain (or any cluster) gets a link of a hostile kind.
    void FatEntry(std::string& log) {
        const std::vector<EntryRef>& entries = base_.tree.entries;
        std::uint32_t cluster = 2 + rng_.Below(g_.entryCount - 2);
        std::vector<std::uint32_t> chain{cluster};
        if (!entries.empty() && rng_.Chance(85)) {
            const EntryRef& e = rng_.Pick(entries);
            if (!e.chain.empty()) {
                chain = e.chain;
                cluster = rng_.Pick(chain);
            }
        }
        const std::uint32_t position =
            static_cast<std::uint32_t>(std::find(chain.begin(), chain.end(), cluster) - chain.begin());
        std::uint32_t v = 0;
        switch (rng_.Below(12)) {
            case 0: v = 0; break;
            case 1: v = 1; break;
            case 2: v = g_.BadMark(); break;
            case 3: v = g_.LinkMax() + 1 + rng_.Below(7); break;  // reserved
            case 4: v = g_.entryCount + rng_.Below(3); break;      // past the last cluster
            case 5: v = g_.LinkMax(); break;
            case 6: v = cluster; break;                            // a loop onto itself
            case 7: v = chain[rng_.Below(position + 1)]; break;     // back into its own chain
            case 8: v = chain.back(); break;
            case 9: v = 2 + rng_.Below(g_.entryCount - 2); break;  // cross-linked
            case 10: v = g_.EndMark(); break;
            default: v = rng_.Next() & (g_.fat12 ? 0x0FFF : 0xFFFF); break;
        }
        const int copy = rng_.Chance(70) ? -1 : 0;
        image_.SetFat(g_, cluster, v, copy);
        log += "FAT[" + std::to_string(cluster) + "] = " + Hex(v) + (copy < 0 ? " (all copies); " : " (copy 1); ");
    }

    void DirectoryEntry(std::string& log) {
        const std::vector<EntryRef>& entries = base_.tree.entries;
        if (entries.empty()) return;
        const EntryRef& e = rng_.Pick(entries);
        log += e.path + ": ";
        switch (rng_.Below(6)) {
            case 0: {
                std::vector<std::uint32_t> clusters = {0, 1, g_.entryCount - 1, g_.entryCount, g_.entryCount + 1,
                                                       0xFFFF, rng_.Next() & 0xFFFF};
                clusters.insert(clusters.end(), e.lineage.begin(), e.lineage.end());  // itself, an ancestor, the root
                clusters.push_back(rng_.Pick(base_.tree.entries).cluster);  // cross-linked with another entry
                const std::uint32_t c = rng_.Pick(clusters);
                image_.SetLe16(e.offset + 26, c);
                log += "first cluster " + Hex(c) + "; ";
                break;
            }
            case 1: {
                const std::vector<std::uint32_t> sizes = {0xFFFFFFFF, 0xFFFFFFFE, 0x80000000,
                                                          e.size + g_.ClusterBytes(), e.size + 1, rng_.Next()};
                const std::uint32_t s = rng_.Pick(sizes);
                image_.SetLe32(e.offset + 28, s);
                log += "size " + Hex(s) + "; ";
                break;
            }
            case 2: {
                const std::vector<std::uint32_t> attributes = {0x10, 0x00, 0x0F, 0x08, 0x18, 0x11, 0x3F, 0xFF,
                                                               rng_.Next() & 0xFF};
                const std::uint32_t a = rng_.Pick(attributes);
                image_.SetByte(e.offset + 11, static_cast<std::uint8_t>(a));
                log += "attributes " + Hex(a) + "; ";
                break;
            }
            case 3: {
                const std::vector<std::uint32_t> firsts = {0x00, 0xE5, 0x2E, 0x05, 0x20, 0xFF, rng_.Next() & 0xFF};
                const std::uint32_t b = rng_.Pick(firsts);
                image_.SetByte(e.offset, static_cast<std::uint8_t>(b));
                log += "first name byte " + Hex(b) + "; ";
                break;
            }
            case 4:
                for (unsigned i = 0; i < 11; ++i) image_.SetByte(e.offset + i, static_cast<std::uint8_t>(rng_.Next()));
                log += "random name; ";
                break;
            default:
                for (unsigned i = 0; i < 32; ++i) image_.SetByte(e.offset + i, static_cast<std::uint8_t>(rng_.Next()));
                log += "random entry; ";
                break;
        }
    }

    // Long-name entries with random sequence numbers, checksums and units,
    // up to 40 in a row, laid over a region's entries.
    void LongNameRun(std::string& log) {
        const DirRegion& r = rng_.Pick(base_.tree.regions);
        if (r.entries == 0) return;
        const std::uint32_t start = rng_.Below(r.entries);
        const std::uint32_t count = std::min(1 + rng_.Below(40), r.entries - start);
        const std::uint32_t unitKind = rng_.Below(4);
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint64_t at = r.offset + 32ull * (start + k);
            const std::uint32_t sequence = rng_.Chance(30) ? (count - k) | (k == 0 ? 0x40 : 0) : rng_.Next() & 0xFF;
            image_.SetByte(at, static_cast<std::uint8_t>(sequence));
            image_.SetByte(at + 11, 0x0F);
            image_.SetByte(at + 12, 0);
            image_.SetByte(at + 13, static_cast<std::uint8_t>(rng_.Next()));
            image_.SetLe16(at + 26, rng_.Chance(90) ? 0 : rng_.Next() & 0xFFFF);
            for (const unsigned o : {1u, 3u, 5u, 7u, 9u, 14u, 16u, 18u, 20u, 22u, 24u, 28u, 30u}) {
                std::uint32_t unit = 0;
                switch (unitKind) {
                    case 0: unit = 'a' + rng_.Below(26); break;
                    case 1: unit = 0xD800 + rng_.Below(0x800); break;  // surrogates, paired or not
                    case 2: unit = rng_.Chance(50) ? 0xFFFF : 0x0000; break;
                    default: unit = rng_.Next() & 0xFFFF; break;
                }
                image_.SetLe16(at + o, unit);
            }
        }
        log += "long-name run of " + std::to_string(count) + " at " + Hex(r.offset + 32ull * start) + "; ";
    }

    // "." and ".." of a subdirectory pointed anywhere.
    void DotEntries(std::string& log) {
        std::vector<const DirRegion*> firsts;
        for (const DirRegion& r : base_.tree.regions)
            if (r.firstOfSubdirectory) firsts.push_back(&r);
        if (firsts.empty()) return;
        const DirRegion& r = *rng_.Pick(firsts);
        const std::uint64_t at = r.offset + (rng_.Chance(70) ? 32 : 0);
        std::vector<std::uint32_t> clusters = {0, 1, r.owner, g_.entryCount, 0xFFFF, 2 + rng_.Below(g_.entryCount - 2)};
        clusters.insert(clusters.end(), r.ancestors.begin(), r.ancestors.end());
        const std::uint32_t c = rng_.Pick(clusters);
        image_.SetLe16(at + 26, c);
        if (rng_.Chance(20)) image_.SetByte(at + 11, static_cast<std::uint8_t>(rng_.Next()));
        log += std::string(at == r.offset ? "\".\"" : "\"..\"") + " of cluster " + std::to_string(r.owner) + " -> " +
               Hex(c) + "; ";
    }

    void RegionBytes(std::string& log) {
        const DirRegion& r = rng_.Pick(base_.tree.regions);
        const std::uint32_t bytes = r.entries * 32;
        if (bytes == 0) return;
        const std::uint32_t n = 1 + rng_.Below(16);
        for (std::uint32_t k = 0; k < n; ++k)
            image_.SetByte(r.offset + rng_.Below(bytes), static_cast<std::uint8_t>(rng_.Next()));
        log += std::to_string(n) + " random bytes in the directory region at " + Hex(r.offset) + "; ";
    }

    Image& image_;
    const BaseCard& base_;
    const Geometry& g_;
    Rng& rng_;
};

// --- working a card through the exports ----------------------------------------

constexpr int kMaxDepth = 20;
constexpr std::uint32_t kListCapacity = 512;
constexpr std::uint64_t kReadBudget = 4u << 20;  // bytes read in one pass over a card
constexpr int kDirBudget = 80;                   // directories entered in one pass
constexpr int kReadCallsPerFile = 64;
constexpr std::uint32_t kRecordsPerDirectory = 128;  // listed entries looked at, in one directory

struct Stats {
    int mounts = 0;
    int dirsEntered = 0;
    int filesRead = 0;
    std::uint64_t bytesRead = 0;
    std::map<std::uint32_t, int> codes;
};

// Checks one export's answer: 1 exactly for NUVRA_OK, and a code in the
// library's space.  Gives the code.
std::uint32_t Checked(int answer, const char* call, Stats& stats) {
    const std::uint32_t code = NUVRA_GetError();
    EXPECT_TRUE(answer == 0 || answer == 1) << call << " answered " << answer;
    EXPECT_EQ(answer == 1, code == NUVRA_OK) << call << " answered " << answer << " with " << Hex(code);
    EXPECT_EQ(code >> 16, 0x4E55u) << call << " gave " << Hex(code);
    stats.codes[code] += 1;
    return code;
}

class CardWorker {
public:
    CardWorker(NUVRA_DEVICE device, Stats& stats) : h_(device), stats_(stats) {}

    // The whole tree below the current directory, every entry asked for its
    // values, every file read to its end, within the pass's budgets.
    void Walk(int depth, std::vector<std::string>* files = nullptr, std::vector<std::string>* dirs = nullptr) {
        std::vector<DirListing> records(kListCapacity);
        std::uint32_t count = kListCapacity;
        const std::uint32_t listed = Checked(NUVRA_ListDir(h_, records.data(), &count), "ListDir", stats_);
        if (listed != NUVRA_OK && listed != NUVRA_E_TOO_MANY) return;
        EXPECT_LE(count, kListCapacity);
        records.resize(std::min({count, kListCapacity, kRecordsPerDirectory}));
        for (const DirListing& r : records) {
            const std::string name = ShortNameOf(r);
            const std::string longName = LongNameOf(r);
            EntryInfo info{};
            (void)Checked(NUVRA_GetAttribute(h_, name.c_str(), &info), "GetAttribute", stats_);
            if (!longName.empty()) (void)Checked(NUVRA_GetAttribute(h_, longName.c_str(), &info), "GetAttribute", stats_);
            if (r.kind == 1) {
                if (dirs != nullptr) dirs->push_back(name);
                if (depth >= kMaxDepth || stats_.dirsEntered >= kDirBudget) continue;
                if (Checked(NUVRA_ChangeDir(h_, name.c_str()), "ChangeDir", stats_) != NUVRA_OK) continue;
                stats_.dirsEntered += 1;
                Walk(depth + 1);
                EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
            } else {
                if (files != nullptr) files->push_back(name);
                ReadToEnd(name);
            }
        }
    }

    void ReadToEnd(const std::string& name) {
        if (readBytes_ >= kReadBudget) return;
        NUVRA_FILE f = NUVRA_Open(h_, name.c_str(), NUVRA_MODE_READ);
        (void)Checked(f != nullptr ? 1 : 0, "Open", stats_);
        if (f == nullptr) return;
        stats_.filesRead += 1;
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (int calls = 0; calls < kReadCallsPerFile && readBytes_ < kReadBudget; ++calls) {
            std::uint32_t done = 0xDEADBEEF;
            const std::uint32_t code = Checked(
                NUVRA_Read(h_, f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done), "Read", stats_);
            EXPECT_LE(done, buffer.size());
            if (done > buffer.size()) break;
            readBytes_ += done;
            stats_.bytesRead += done;
            if (code != NUVRA_OK || done == 0) break;
        }
        std::uint32_t position = 0;
        (void)Checked(NUVRA_Seek(h_, f, -1, NUVRA_SEEK_END, &position), "Seek", stats_);
        std::uint32_t done = 0;
        (void)Checked(NUVRA_Read(h_, f, buffer.data(), 16, &done), "Read at the end", stats_);
        EXPECT_LE(done, 16u);
        (void)Checked(NUVRA_Close(h_, f), "Close", stats_);
    }

    // Writes bytes to a file from position (SEEK_END when atEnd), then closes it.
    void WriteTo(const std::string& name, const std::string& bytes, bool atEnd) {
        NUVRA_FILE f = NUVRA_Open(h_, name.c_str(), NUVRA_MODE_READ | NUVRA_MODE_WRITE);
        (void)Checked(f != nullptr ? 1 : 0, "Open for writing", stats_);
        if (f == nullptr) return;
        std::uint32_t position = 0;
        if (atEnd) (void)Checked(NUVRA_Seek(h_, f, 0, NUVRA_SEEK_END, &position), "Seek", stats_);
        std::uint32_t done = 0;
        (void)Checked(NUVRA_Write(h_, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), "Write",
                      stats_);
        EXPECT_LE(done, bytes.size());
        (void)Checked(NUVRA_Seek(h_, f, 0, NUVRA_SEEK_SET, &position), "Seek", stats_);
        std::vector<std::uint8_t> back(bytes.size());
        (void)Checked(NUVRA_Read(h_, f, back.data(), static_cast<std::uint32_t>(back.size()), &done), "Read back",
                      stats_);
        (void)Checked(NUVRA_Close(h_, f), "Close", stats_);
    }

    // Changes of every kind in the current directory, on names it holds
    // (files, dirs) and on new ones.
    void Change(Rng& rng, const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
        NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
        (void)Checked(NUVRA_Create(h_, "HOSTILE.TXT", kCreatedLongName.c_str()), "Create", stats_);
        WriteTo("HOSTILE.TXT", test::PatternBytes(5000, 9), false);
        (void)Checked(NUVRA_CreateDir(h_, "HDIR"), "CreateDir", stats_);
        if (Checked(NUVRA_ChangeDir(h_, "HDIR"), "ChangeDir", stats_) == NUVRA_OK) {
            (void)Checked(NUVRA_Create(h_, "INNER.TXT", kUnicodeName.c_str()), "Create", stats_);
            WriteTo("INNER.TXT", "inner", false);
            EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
        }
        if (!files.empty()) {
            WriteTo(rng.Pick(files), test::PatternBytes(3000, 10), true);
            const std::string& resized = rng.Pick(files);
            EntryInfo info{};
            if (Checked(NUVRA_GetAttribute(h_, resized.c_str(), &info), "GetAttribute", stats_) == NUVRA_OK) {
                const std::uint32_t size = info.size;
                info.size = size + 40000;
                (void)Checked(NUVRA_SetAttribute(h_, resized.c_str(), &info), "SetAttribute grown", stats_);
                info.size = size / 2;
                (void)Checked(NUVRA_SetAttribute(h_, resized.c_str(), &info), "SetAttribute shrunk", stats_);
            }
            (void)Checked(NUVRA_Rename(h_, rng.Pick(files).c_str(), "RENAMED.BIN"), "Rename", stats_);
            (void)Checked(NUVRA_Delete(h_, rng.Pick(files).c_str()), "Delete", stats_);
        }
        if (!dirs.empty()) {
            const std::string& dir = rng.Pick(dirs);
            if (Checked(NUVRA_ChangeDir(h_, dir.c_str()), "ChangeDir", stats_) == NUVRA_OK) {
                (void)Checked(NUVRA_CreateDir(h_, "NEWSUB"), "CreateDir", stats_);
                (void)Checked(NUVRA_Create(h_, "NEW.TXT", nullptr), "Create", stats_);
                WriteTo("NEW.TXT", test::PatternBytes(20000, 11), false);
                EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
            }
            (void)Checked(NUVRA_DeleteDir(h_, rng.Pick(dirs).c_str()), "DeleteDir", stats_);
            (void)Checked(NUVRA_Rename(h_, rng.Pick(dirs).c_str(), "MOVED"), "Rename", stats_);
        }
        (void)Checked(NUVRA_DeleteDir(h_, "HDIR"), "DeleteDir", stats_);
        if (Checked(NUVRA_ChangeDir(h_, "HDIR"), "ChangeDir", stats_) == NUVRA_OK) {
            (void)Checked(NUVRA_Delete(h_, "INNER.TXT"), "Delete", stats_);
            EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
        }
        (void)Checked(NUVRA_DeleteDir(h_, "HDIR"), "DeleteDir", stats_);
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
    }

    void Media() {
        MediaAttributes m{};
        (void)Checked(NUVRA_GetMeidaAttribute(h_, &m), "GetMeidaAttribute", stats_);
    }

private:
    NUVRA_DEVICE h_;
    Stats& stats_;
    std::uint64_t readBytes_ = 0;
};

// Mounts the card; gives the handle, or null with the refusal's code checked.
NUVRA_DEVICE Mount(const SimCard& card, Stats& stats, std::uint32_t* refusal = nullptr) {
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    const std::uint32_t code = Checked(h != nullptr ? 1 : 0, "OpenDev", stats);
    if (refusal != nullptr) *refusal = code;
    return h;
}

// The whole work on one card: mount, walk and read, change, unmount, mount
// again (a card that mounted once still mounts: the library writes nothing
// that the mount reads but the FAT), walk again.
void WorkCard(const SimCard& card, Rng& rng, Stats& stats) {
    NUVRA_DEVICE h = Mount(card, stats);
    if (h == nullptr) return;
    stats.mounts += 1;
    {
        CardWorker worker(h, stats);
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        worker.Walk(0, &files, &dirs);
        worker.Media();
        worker.Change(rng, files, dirs);
        worker.Media();
    }
    (void)Checked(NUVRA_CloseDev(h), "CloseDev", stats);

    std::uint32_t refusal = NUVRA_OK;
    h = Mount(card, stats, &refusal);
    EXPECT_NE(h, nullptr) << "a card that mounted is refused after the changes with " << Hex(refusal);
    if (h == nullptr) return;
    CardWorker(h, stats).Walk(0);
    (void)Checked(NUVRA_CloseDev(h), "CloseDev", stats);
}

class HostileCard : public test::ApiTest {
protected:
    void SetUp() override {
        test::ApiTest::SetUp();
        if (!BaseCards::HaveTools())
            GTEST_SKIP() << "needs mkfs.fat and mtools: apt-get install dosfstools mtools";
        ASSERT_NO_FATAL_FAILURE((void)BaseCards::Get());
        ASSERT_EQ(BaseCards::Get().size(), 4u) << "the base cards could not all be made";
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
        test::ApiTest::TearDown();
    }
};

// The undamaged cards work end to end, so the damaged ones start from cards
// where every path of the walk is reached.
TEST_F(HostileCard, TheBaseCardsWorkAsTheyAre) {
    Watchdog watchdog(std::chrono::seconds(60));
    for (const BaseCard& base : BaseCards::Get()) {
        SCOPED_TRACE(base.label);
        watchdog.Begin(base.label + ", undamaged");
        EXPECT_GE(base.tree.entries.size(), 10u);
        SimCard card = SimCard::FromImage(base.imagePath);
        Stats stats;
        Rng rng(1);
        WorkCard(card, rng, stats);
        EXPECT_EQ(stats.mounts, 1);
        EXPECT_GE(stats.dirsEntered, 4);
        EXPECT_GE(stats.filesRead, 8);
        // A sound card never reads as a damaged one.
        for (const std::uint32_t code : {NUVRA_E_INTERNAL, NUVRA_E_BAD_FORMAT, NUVRA_E_DIR_CHAIN, NUVRA_E_NOT_DIR})
            EXPECT_EQ(stats.codes.count(code), 0u) << Hex(code);
    }
}

constexpr std::uint32_t kSeedsPerCard = 80;

// NUVRA_HOSTILE_SEEDS=FIRST:COUNT runs other seeds (a longer search by hand).
std::pair<std::uint32_t, std::uint32_t> SeedRange() {
    const char* text = std::getenv("NUVRA_HOSTILE_SEEDS");
    unsigned first = 1;
    unsigned count = kSeedsPerCard;
    if (text != nullptr && std::sscanf(text, "%u:%u", &first, &count) != 2) {
        first = 1;
        count = kSeedsPerCard;
    }
    return {first, count};
}

TEST_F(HostileCard, SeededDamageNeverCrashesHangsOrEscapes) {
    Watchdog watchdog(std::chrono::seconds(60));
    Stats total;
    std::map<std::string, int> mountsPerCard;
    for (const BaseCard& base : BaseCards::Get()) {
        const auto [firstSeed, seeds] = SeedRange();
        for (std::uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            Rng rng(seed * 7919u + static_cast<std::uint32_t>(base.imagePath.size()));
            Image image(base.bytes);
            std::string log = base.label + ", seed " + std::to_string(seed) + ": ";
            Damager damager(image, base, rng);
            const std::uint32_t damages = 1 + rng.Below(3);
            for (std::uint32_t k = 0; k < damages; ++k) damager.Apply(log);
            SCOPED_TRACE(log);
            watchdog.Begin(log);

            SimCard card = base.Load();
            image.WriteChangesTo(card);
            Stats stats;
            WorkCard(card, rng, stats);
            mountsPerCard[base.label] += stats.mounts;
            total.mounts += stats.mounts;
            total.dirsEntered += stats.dirsEntered;
            total.filesRead += stats.filesRead;
            total.bytesRead += stats.bytesRead;
            for (const auto& [code, n] : stats.codes) total.codes[code] += n;
            if (::testing::Test::HasFailure()) return;  // one damaged case at a time, with its description
        }
    }
    // The damage must leave most cards mountable, or the walk tests nothing.
    const auto seeds = static_cast<int>(SeedRange().second);
    for (const auto& [label, mounts] : mountsPerCard) EXPECT_GE(mounts, seeds / 3) << label;
    EXPECT_GE(total.dirsEntered, 4 * seeds);
    EXPECT_GE(total.filesRead, 20 * seeds);
    std::ostringstream summary;
    summary << "mounted " << total.mounts << ", directories entered " << total.dirsEntered << ", files read "
            << total.filesRead << ", bytes " << total.bytesRead << "; codes:";
    for (const auto& [code, n] : total.codes) summary << " " << Hex(code) << "x" << n;
    RecordProperty("summary", summary.str());
    std::cout << summary.str() << "\n";
}

// --- hand-made damage ------------------------------------------------------------

// The result of an export that answers 1 or 0, as a code.
std::uint32_t Code(int answer) { return answer == 1 ? NUVRA_OK : NUVRA_GetError(); }

const BaseCard& Base(const std::string& label) {
    for (const BaseCard& b : BaseCards::Get())
        if (b.label == label) return b;
    ADD_FAILURE() << "no base card " << label;
    return BaseCards::Get().front();
}

const EntryRef& Entry(const BaseCard& base, const std::string& path) {
    const EntryRef* e = base.tree.Find(path);
    if (e == nullptr) {
        ADD_FAILURE() << "no entry " << path << " on " << base.label;
        return base.tree.entries.front();
    }
    return *e;
}

std::string ReadAll(NUVRA_DEVICE h, const char* name, std::uint32_t& code) {
    std::string bytes;
    NUVRA_FILE f = NUVRA_Open(h, name, NUVRA_MODE_READ);
    code = f != nullptr ? NUVRA_OK : NUVRA_GetError();
    if (f == nullptr) return bytes;
    std::vector<char> buffer(8192);
    for (int calls = 0; calls < 1000; ++calls) {
        std::uint32_t done = 0;
        code = Code(NUVRA_Read(h, f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done));
        bytes.append(buffer.data(), std::min<std::size_t>(done, buffer.size()));
        if (code != NUVRA_OK || done == 0) break;
    }
    EXPECT_EQ(NUVRA_Close(h, f), 1);
    return bytes;
}

std::uint32_t FreeBytes(NUVRA_DEVICE h) {
    MediaAttributes m{};
    EXPECT_EQ(NUVRA_GetMeidaAttribute(h, &m), 1);
    return m.freeBytes;
}

bool Lists(NUVRA_DEVICE h, const std::string& shortName) {
    std::vector<DirListing> records(kListCapacity);
    std::uint32_t count = kListCapacity;
    // A directory of more entries than the records fills them all.
    if (NUVRA_ListDir(h, records.data(), &count) != 1 && NUVRA_GetError() != NUVRA_E_TOO_MANY) return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (ShortNameOf(records[i]) == shortName) return true;
    return false;
}

void ChangeTo(NUVRA_DEVICE h, const std::vector<const char*>& path) {
    for (const char* name : path) ASSERT_EQ(Code(NUVRA_ChangeDir(h, name)), NUVRA_OK) << name;
}

struct HandCase {
    const char* label;
    const char* base;
    std::function<void(Image&, const BaseCard&)> damage;
    std::uint32_t mount;  // what the mount gives
    // What the mounted card must answer (may be empty).
    std::function<void(NUVRA_DEVICE, const BaseCard&)> check;
};

void SetBootField16(Image& image, const BaseCard& base, unsigned offset, std::uint32_t v) {
    image.SetLe16(std::uint64_t{base.geometry.bootLba} * 512 + offset, v);
}

const HandCase kHandCases[] = {
    {"a file's chain that loops back to its start", "mkfs FAT12",
     [](Image& image, const BaseCard& b) {
         const EntryRef& e = Entry(b, "FRAG1.BIN");
         image.SetFat(b.geometry, e.chain.back(), e.chain.front());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         EXPECT_EQ(NUVRA_Open(h, "FRAG1.BIN", NUVRA_MODE_READ), nullptr);
         EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
     }},
    {"a file's chain that loops back past its size", "mkfs FAT12",
     [](Image& image, const BaseCard& b) {
         const EntryRef& e = Entry(b, "FRAG1.BIN");
         image.SetFat(b.geometry, e.chain.back(), e.chain.front());
         image.SetLe32(e.offset + 28, b.geometry.ClusterBytes());  // one cluster of the three
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         // A write past the size would go on along the chain, back into the
         // file's first cluster: the file is refused whole.
         EXPECT_EQ(NUVRA_Open(h, "FRAG1.BIN", NUVRA_MODE_WRITE), nullptr);
         EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
     }},
    {"a directory's chain that loops back to its start", "mkfs FAT16",
     [](Image& image, const BaseCard& b) {
         const EntryRef& e = Entry(b, "DIR1/SUB2");
         ASSERT_GE(e.chain.size(), 2u);
         image.SetFat(b.geometry, e.chain.back(), e.chain.front());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB2")), NUVRA_E_DIR_CHAIN);
         EXPECT_TRUE(Lists(h, "SUB2"));  // still in DIR1
     }},
    {"a directory that names itself", "mkfs FAT16",
     [](Image& image, const BaseCard& b) {
         image.SetLe16(Entry(b, "DIR1/SUB2/SUB3").offset + 26, Entry(b, "DIR1/SUB2").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB3")), NUVRA_E_NOT_DIR);
     }},
    {"a directory that names an ancestor", "own format, set A",
     [](Image& image, const BaseCard& b) {
         image.SetLe16(Entry(b, "DIR1/SUB2/SUB3").offset + 26, Entry(b, "DIR1").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB3")), NUVRA_E_NOT_DIR);
     }},
    {"a directory that names the root's parent", "mkfs FAT12",
     [](Image& image, const BaseCard& b) { image.SetLe16(Entry(b, "DIR1/SUB2").offset + 26, 0); },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB2")), NUVRA_E_NOT_DIR);
         EXPECT_EQ(Code(NUVRA_DeleteDir(h, "SUB2")), NUVRA_E_NOT_DIR);
     }},
    {"a \"..\" that points into a child", "mkfs FAT12",
     [](Image& image, const BaseCard& b) {
         image.SetLe16(b.geometry.ClusterOffset(Entry(b, "DIR1/SUB2").cluster) + 32 + 26,
                       Entry(b, "DIR1/SUB2/SUB3").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2", ".."});
         EXPECT_TRUE(Lists(h, "SUB2"));  // up is where the handle came from
     }},
    {"a file entry that names another directory's cluster", "mkfs FAT16",
     [](Image& image, const BaseCard& b) {
         const EntryRef& e = Entry(b, "README.TXT");
         image.SetByte(e.offset + 11, 0x10);
         image.SetLe16(e.offset + 26, Entry(b, "DIR1/SUB2/SUB3").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         // SUB3 is loaded by its own path first, then reached from the root.
         ChangeTo(h, {"DIR1", "SUB2", "SUB3", "\\"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "README.TXT")), NUVRA_E_NOT_DIR);
         EXPECT_TRUE(Lists(h, "README.TXT"));
         ChangeTo(h, {"DIR1", "SUB2", "SUB3", "..", "..", ".."});
         EXPECT_TRUE(Lists(h, "README.TXT"));
     }},
    {"a directory entry whose size claims more than its cluster", "mkfs FAT12",
     [](Image& image, const BaseCard& b) { image.SetLe32(Entry(b, "DIR1").offset + 28, 0xFFFFFFFF); },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1"});
         EXPECT_TRUE(Lists(h, "SUB2"));
     }},
    {"root entries that leave no data area", "mkfs FAT12",
     [](Image& image, const BaseCard& b) { SetBootField16(image, b, 17, 0xFFF0); }, NUVRA_E_BAD_FORMAT, {}},
    {"sectors per FAT 0", "mkfs FAT16", [](Image& image, const BaseCard& b) { SetBootField16(image, b, 22, 0); },
     NUVRA_E_BAD_FORMAT, {}},
    {"root entries 0", "mkfs FAT12", [](Image& image, const BaseCard& b) { SetBootField16(image, b, 17, 0); },
     NUVRA_E_BAD_FORMAT, {}},
    {"total sectors inside the FAT area", "mkfs FAT16",
     [](Image& image, const BaseCard& b) { SetBootField16(image, b, 19, b.geometry.rootFirst - 2); },
     NUVRA_E_BAD_FORMAT, {}},
    {"total sectors ending inside the root region", "own format, set B",
     [](Image& image, const BaseCard& b) {
         SetBootField16(image, b, 19, 0);
         image.SetLe32(std::uint64_t{b.geometry.bootLba} * 512 + 32, b.geometry.dataFirst - b.geometry.bootLba - 1);
     },
     NUVRA_E_BAD_FORMAT, {}},
    {"no bytes per sector", "mkfs FAT12", [](Image& image, const BaseCard& b) { SetBootField16(image, b, 11, 0); },
     NUVRA_E_BAD_FORMAT, {}},
    {"no sectors per cluster", "own format, set A",
     [](Image& image, const BaseCard& b) { image.SetByte(std::uint64_t{b.geometry.bootLba} * 512 + 13, 0); },
     NUVRA_E_BAD_FORMAT, {}},
    {"no FAT copies", "mkfs FAT16",
     [](Image& image, const BaseCard& b) { image.SetByte(std::uint64_t{b.geometry.bootLba} * 512 + 16, 0); },
     NUVRA_E_BAD_FORMAT, {}},
    {"a FAT16 card that says FAT12", "mkfs FAT16",
     [](Image& image, const BaseCard&) {
         for (unsigned i = 0; i < 8; ++i) image.SetByte(54 + i, static_cast<std::uint8_t>("FAT12   "[i]));
     },
     NUVRA_OK,
     // The cluster count, not the label, makes it FAT16.
     [](NUVRA_DEVICE h, const BaseCard&) { EXPECT_TRUE(Lists(h, "README.TXT")); }},
    {"a long-name run of 40 entries", "mkfs FAT16",
     [](Image& image, const BaseCard& b) {
         // After the last entry in use of the root: 40 long-name entries
         // (sequence 40 down to 1, a wrong checksum), then an 8.3 entry.
         std::uint32_t slot = 0;
         const std::uint64_t root = std::uint64_t{b.geometry.rootFirst} * 512;
         while (slot < b.geometry.rootEntries && image.Byte(root + 32ull * slot) != 0) ++slot;
         ASSERT_LE(slot + 41, b.geometry.rootEntries);
         for (std::uint32_t k = 0; k < 40; ++k) {
             const std::uint64_t at = root + 32ull * (slot + k);
             image.SetByte(at, static_cast<std::uint8_t>((40 - k) | (k == 0 ? 0x40 : 0)));
             image.SetByte(at + 11, 0x0F);
             image.SetByte(at + 13, 0x5A);
             for (const unsigned o : {1u, 3u, 5u, 7u, 9u, 14u, 16u, 18u, 20u, 22u, 24u, 28u, 30u})
                 image.SetLe16(at + o, 'a' + k % 26);
         }
         const std::uint64_t at = root + 32ull * (slot + 40);
         const char name[] = "LONGRUN TXT";
         for (unsigned i = 0; i < 11; ++i) image.SetByte(at + i, static_cast<std::uint8_t>(name[i]));
         image.SetByte(at + 11, 0x20);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         EXPECT_TRUE(Lists(h, "LONGRUN.TXT"));
         EntryInfo info{};
         EXPECT_EQ(Code(NUVRA_GetAttribute(h, "LONGRUN.TXT", &info)), NUVRA_OK);
         std::uint32_t code = 0;
         EXPECT_EQ(ReadAll(h, "LONGRUN.TXT", code), "");
         EXPECT_EQ(code, NUVRA_OK);
         EXPECT_EQ(Code(NUVRA_Delete(h, "LONGRUN.TXT")), NUVRA_E_BAD_FORMAT);  // more than one undo record holds
     }},
    {"a size of 4 GiB - 1 on a one-cluster chain", "mkfs FAT16",
     [](Image& image, const BaseCard& b) { image.SetLe32(Entry(b, "README.TXT").offset + 28, 0xFFFFFFFF); },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard& b) {
         // Read to the end of its chain, which is its end of file.
         std::uint32_t code = 0;
         const std::string bytes = ReadAll(h, "README.TXT", code);
         EXPECT_EQ(code, NUVRA_OK);
         EXPECT_EQ(bytes.size(), b.geometry.ClusterBytes());
         EXPECT_EQ(bytes.substr(0, 11), "plain text\n");

         const std::uint32_t free = FreeBytes(h);
         NUVRA_FILE f = NUVRA_Open(h, "README.TXT", NUVRA_MODE_WRITE);
         ASSERT_NE(f, nullptr) << Hex(NUVRA_GetError());
         std::uint32_t position = 0;
         std::uint32_t done = 0;
         // Past the chain's one cluster but inside the size: no cluster to hold it.
         ASSERT_EQ(NUVRA_Seek(h, f, 100000, NUVRA_SEEK_SET, &position), 1);
         EXPECT_EQ(Code(NUVRA_Write(h, f, "hostile", 7, &done)), NUVRA_E_BAD_FORMAT);
         EXPECT_EQ(done, 0u);
         // At the end: a size cannot grow past 4 GiB - 1.
         ASSERT_EQ(NUVRA_Seek(h, f, 0, NUVRA_SEEK_END, &position), 1);
         EXPECT_EQ(Code(NUVRA_Write(h, f, "hostile", 7, &done)), NUVRA_E_DISK_FULL);
         EXPECT_EQ(done, 0u);
         (void)NUVRA_Close(h, f);
         EXPECT_EQ(FreeBytes(h), free);
         EXPECT_EQ(ReadAll(h, "README.TXT", code).substr(0, 11), "plain text\n");
     }},
    {"a chain that runs into a bad cluster", "own format, set B",
     [](Image& image, const BaseCard& b) {
         image.SetFat(b.geometry, Entry(b, "BIG.BIN").chain.front(), b.geometry.BadMark());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         EXPECT_EQ(NUVRA_Open(h, "BIG.BIN", NUVRA_MODE_READ), nullptr);
         EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
         EXPECT_EQ(Code(NUVRA_Delete(h, "BIG.BIN")), NUVRA_OK);
     }},
    {"a directory whose chain takes in every cluster", "mkfs FAT16",
     [](Image& image, const BaseCard& b) {
         // DIR1's chain runs on through every other data cluster, files and
         // directories and free space alike, in ascending order.
         const std::uint32_t first = Entry(b, "DIR1").cluster;
         std::uint32_t last = first;
         for (std::uint32_t c = 2; c < b.geometry.entryCount; ++c) {
             if (c == first) continue;
             image.SetFat(b.geometry, last, c);
             last = c;
         }
         image.SetFat(b.geometry, last, b.geometry.EndMark());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ASSERT_EQ(Code(NUVRA_ChangeDir(h, "DIR1")), NUVRA_OK);
         EXPECT_TRUE(Lists(h, "SUB2"));
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "..")), NUVRA_OK);
     }},
    {"a tree deeper than the directory cache", "own format, set A", [](Image&, const BaseCard&) {}, NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         // Every directory on a handle's path stays cached: past the cache's
         // 16 slots the next one cannot be had, and nothing else breaks.
         int depth = 0;
         std::uint32_t code = NUVRA_OK;
         while (depth < 20 && code == NUVRA_OK) {
             code = Code(NUVRA_CreateDir(h, "D"));
             if (code == NUVRA_OK) code = Code(NUVRA_ChangeDir(h, "D"));
             if (code == NUVRA_OK) ++depth;
         }
         EXPECT_EQ(code, NUVRA_E_TOO_MANY);
         EXPECT_GE(depth, 15);
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "\\")), NUVRA_OK);
         EXPECT_TRUE(Lists(h, "README.TXT"));
     }},
    {"two entries of one 8.3 name", "mkfs FAT16",
     [](Image& image, const BaseCard& b) {
         // The long-named file is given README.TXT's 8.3 name; README.TXT
         // comes first in the root.
         const EntryRef& readme = Entry(b, "README.TXT");
         const EntryRef* named = nullptr;
         for (const EntryRef& e : b.tree.entries)
             if (e.path.find('/') == std::string::npos && e.size == 3000) named = &e;
         ASSERT_NE(named, nullptr);
         ASSERT_GT(named->offset, readme.offset);
         for (unsigned i = 0; i < 11; ++i) image.SetByte(named->offset + i, image.Byte(readme.offset + i));
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         NUVRA_FILE f = NUVRA_Open(h, kUnicodeName.c_str(), NUVRA_MODE_WRITE);
         ASSERT_NE(f, nullptr) << Hex(NUVRA_GetError());
         const std::string bytes(5000, 'u');
         std::uint32_t done = 0;
         EXPECT_EQ(NUVRA_Write(h, f, bytes.data(), 5000, &done), 1);
         EXPECT_EQ(NUVRA_Close(h, f), 1);
         // The close gives the size to the file written, not to the first
         // entry of its 8.3 name.
         EntryInfo info{};
         ASSERT_EQ(NUVRA_GetAttribute(h, kUnicodeName.c_str(), &info), 1);
         EXPECT_EQ(info.size, 5000u);
         ASSERT_EQ(NUVRA_GetAttribute(h, "README.TXT", &info), 1);
         EXPECT_EQ(info.size, 11u);
     }},
    {"a long-name entry in front of \"..\"", "mkfs FAT12",
     [](Image& image, const BaseCard& b) {
         // "." becomes a long-name entry, so ".." ends a run of its own.
         const std::uint64_t dot = b.geometry.ClusterOffset(Entry(b, "DIR1/SUB2/SUB3").cluster);
         image.SetByte(dot, 0x41);
         image.SetByte(dot + 11, 0x0F);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2", "SUB3"});
         EXPECT_FALSE(Lists(h, ".."));
         std::uint32_t code = 0;
         EXPECT_EQ(ReadAll(h, kUnicodeName.c_str(), code), "deepest");
     }},
};

class HandMade : public HostileCard, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandMade, GivesItsCodesAndSurvivesTheWork) {
    const HandCase& c = GetParam();
    Watchdog watchdog(std::chrono::seconds(60));
    watchdog.Begin(c.label);
    const BaseCard& base = Base(c.base);
    Image image(base.bytes);
    ASSERT_NO_FATAL_FAILURE(c.damage(image, base));
    SimCard card = base.Load();
    image.WriteChangesTo(card);

    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    EXPECT_EQ(h != nullptr ? NUVRA_OK : NUVRA_GetError(), c.mount);
    if (h != nullptr) {
        if (c.check) c.check(h, base);
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
    // And the whole work on it, as on the seeded cards.
    Stats stats;
    Rng rng(5);
    WorkCard(card, rng, stats);
    EXPECT_EQ(stats.codes.count(NUVRA_E_INTERNAL), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandMade, ::testing::ValuesIn(kHandCases), [](const auto& test) {
    std::string name;
    for (const char ch : std::string(test.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
}  // namespace nuvra
