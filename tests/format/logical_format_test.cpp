// The logical format through NUVRA_Format: the sectors it writes, in which
// order, what a card of each size class and of no table size gets, what a
// failing write or medium leaves, and that the result mounts here and passes
// fsck.fat and mtools, with files going both ways.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/template_rows.h"
#include "support/api_fixture.h"
#include "support/fault_sweep.h"
#include "volume/device.h"

namespace nuvra::test {
namespace {

constexpr std::uint8_t kOld = 0xA5;  // what a card holds before the format

// What a format lays down, in absolute sectors.
struct Layout {
    std::uint32_t bootSector;
    std::uint32_t sectorsPerFat;
    std::uint32_t rootSectors;
    std::uint32_t sectorsPerCluster;
    std::uint32_t total;  // counted from the boot sector
    bool fat16;
    [[nodiscard]] std::uint32_t Fat1() const { return bootSector + 1; }
    [[nodiscard]] std::uint32_t Fat2() const { return bootSector + 1 + sectorsPerFat; }
    [[nodiscard]] std::uint32_t Root() const { return bootSector + 1 + 2 * sectorsPerFat; }
    [[nodiscard]] std::uint32_t FirstData() const { return Root() + rootSectors; }
    [[nodiscard]] std::uint32_t Clusters() const { return (bootSector + total - FirstData()) / sectorsPerCluster; }
};

Layout LayoutOf(const Row& r, std::uint32_t bootSector, std::uint32_t total) {
    return {bootSector,          r.sectorsPerFat, (r.rootEntries * 32 + 511) / 512,
            r.sectorsPerCluster, total,           r.type[4] == '6'};
}

std::string Sector(const SimCard& card, std::uint32_t sector) { return card.ReadSector(sector); }

// Fills the card's first sectors with kOld, so that every byte the format
// leaves alone shows.
void FillOld(SimCard& card, std::uint32_t sectors) {
    const std::vector<std::uint8_t> old(static_cast<std::size_t>(sectors) * 512, kOld);
    card.Write(0, old.data(), old.size());
}

bool StillOld(const SimCard& card, std::uint32_t sector) {
    return Sector(card, sector) == std::string(512, char(kOld));
}

// The writes a format of that layout makes, in order: sector 0 cleared, FAT
// 1, FAT 2, the root directory, the boot sector (when partitioned), and
// sector 0 last (the partition table, or the boot sector itself).
std::vector<std::pair<std::uint32_t, std::uint32_t>> WritesOf(const Layout& l, bool partitioned) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> w;
    w.emplace_back(0, 1);
    w.emplace_back(l.Fat1(), l.sectorsPerFat);
    w.emplace_back(l.Fat2(), l.sectorsPerFat);
    w.emplace_back(l.Root(), l.rootSectors);
    if (partitioned) w.emplace_back(l.bootSector, 1);
    w.emplace_back(0, 1);
    return w;
}

bool HasSignature(const std::string& sector) {
    return static_cast<std::uint8_t>(sector[510]) == 0x55 && static_cast<std::uint8_t>(sector[511]) == 0xAA;
}

void ExpectRequests(const SimCard& card, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
    const std::vector<CvntRequest> log = card.Requests();
    ASSERT_EQ(log.size(), writes.size()) << "the format makes exactly these requests, and no reads";
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(log[i].kind, CVNT_FAULT_WRITE);
        EXPECT_EQ(log[i].firstSector, writes[i].first);
        EXPECT_EQ(log[i].count, writes[i].second);
    }
}

// The boot sector, the FAT copies and the root directory of the layout.
void ExpectVolumeSectors(const SimCard& card, const Layout& l, const std::vector<std::uint8_t>& head) {
    std::string boot(512, '\0');
    std::memcpy(boot.data(), head.data(), head.size());
    boot[510] = char(0x55);
    boot[511] = char(0xAA);
    EXPECT_EQ(Dump(reinterpret_cast<const std::uint8_t*>(Sector(card, l.bootSector).data()), 512),
              Dump(reinterpret_cast<const std::uint8_t*>(boot.data()), 512));

    std::string fatStart(512, '\0');
    fatStart[0] = char(0xF8);
    fatStart[1] = char(0xFF);
    fatStart[2] = char(0xFF);
    if (l.fat16) fatStart[3] = char(0xFF);
    for (const std::uint32_t first : {l.Fat1(), l.Fat2()}) {
        SCOPED_TRACE("FAT copy at " + std::to_string(first));
        EXPECT_EQ(Sector(card, first), fatStart);
        for (std::uint32_t s = 1; s < l.sectorsPerFat; ++s) EXPECT_EQ(Sector(card, first + s), std::string(512, '\0'));
    }
    for (std::uint32_t s = 0; s < l.rootSectors; ++s) EXPECT_EQ(Sector(card, l.Root() + s), std::string(512, '\0'));
    EXPECT_TRUE(StillOld(card, l.FirstData())) << "the data area is not written";
}

// Mounts the card and checks the geometry the mount derives.
void ExpectMountsAs(const SimCard& card, const Layout& l) {
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    const VolumeParams& p = DeviceOf(h)->GetVolume().params;
    EXPECT_EQ(p.bootSectorLba, l.bootSector);
    EXPECT_EQ(p.sectorsPerFat, l.sectorsPerFat);
    EXPECT_EQ(p.rootDirFirstSector, l.Root());
    EXPECT_EQ(p.rootDirSectors, l.rootSectors);
    EXPECT_EQ(p.firstDataSector, l.FirstData());
    EXPECT_EQ(p.totalSectors, l.total);
    EXPECT_EQ(p.fatEntryCount, l.Clusters() + 2);
    EXPECT_EQ(p.bytesPerCluster, l.sectorsPerCluster * 512);
    // The mount takes the type from the cluster count; every template labels it the same.
    EXPECT_EQ(p.isFat12, l.fat16 ? 0u : 1u);
    EXPECT_TRUE(ListAll(h).empty()) << "a fresh root is empty";
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

std::string ReadWithLibrary(NUVRA_DEVICE h, const char* name, std::size_t length) {
    NUVRA_FILE f = NUVRA_Open(h, name, NUVRA_MODE_READ);
    EXPECT_NE(f, nullptr) << name << ": " << std::hex << NUVRA_GetError();
    if (f == nullptr) return {};
    std::string data(length + 16, '\0');
    std::uint32_t done = 0;
    EXPECT_EQ(NUVRA_Read(h, f, data.data(), static_cast<std::uint32_t>(data.size()), &done), 1)
        << std::hex << NUVRA_GetError();
    data.resize(done);
    EXPECT_EQ(NUVRA_Close(h, f), 1);
    return data;
}

void WriteWithLibrary(NUVRA_DEVICE h, const char* name, const std::string& bytes) {
    ASSERT_EQ(NUVRA_Create(h, name, nullptr), 1) << std::hex << NUVRA_GetError();
    NUVRA_FILE f = NUVRA_Open(h, name, NUVRA_MODE_WRITE);
    ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
    std::uint32_t done = 0;
    EXPECT_EQ(NUVRA_Write(h, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), 1)
        << std::hex << NUVRA_GetError();
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(NUVRA_Close(h, f), 1) << std::hex << NUVRA_GetError();
}

// fsck.fat and mtools on the formatted card; then a file from mtools read
// here and a file written here read by mtools, fsck.fat clean after each.
void ExpectOraclesAccept(SimCard& card, const Layout& l) {
    if (!HaveTool("fsck.fat") || !HaveTool("mcopy")) {
        GTEST_SKIP() << "fsck.fat or mtools not found; install with: apt-get install dosfstools mtools";
    }
    const std::uint64_t offset = std::uint64_t{l.bootSector} * 512;
    ScratchDir dir;
    const std::string image = dir.File("card.img");
    card.SaveTo(image);
    EXPECT_EQ(FsckFindings(image, offset), "");

    const std::string fromMtools = PatternBytes(3 * l.sectorsPerCluster * 512 + 1000, 17);
    McopyTo(image, fromMtools, "::/FROMMT.BIN", offset);
    EXPECT_EQ(MdirAll(image, offset), std::vector<std::string>{"/FROMMT.BIN"});
    card.LoadFrom(image);
    const std::string fromLibrary = PatternBytes(2 * l.sectorsPerCluster * 512 + 333, 29);
    {
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
        EXPECT_TRUE(ReadWithLibrary(h, "FROMMT.BIN", fromMtools.size()) == fromMtools);
        WriteWithLibrary(h, "FROMLIB.BIN", fromLibrary);
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
    card.SaveTo(image);
    EXPECT_TRUE(Mtype(image, "::/FROMLIB.BIN", offset) == fromLibrary);
    EXPECT_TRUE(Mtype(image, "::/FROMMT.BIN", offset) == fromMtools);
    EXPECT_EQ(FsckFindings(image, offset), "");
}

// --- every row of both sets on a card of its table total -------------------

struct RowCase {
    std::uint32_t flag;
    unsigned row;
};

class FormatRow : public ApiTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(FormatRow, WritesTheTemplateMountsAndPassesTheOracles) {
    const RowCase& c = GetParam();
    const Row& r = RowsOf(c.flag)[c.row];
    const std::uint32_t total = r.total16 != 0 ? r.total16 : r.total32;
    const Layout l = LayoutOf(r, r.hidden, total);
    SimCard card(kTableTotals[c.row]);
    FillOld(card, l.FirstData() + 1);
    card.ResetCounters();

    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), c.flag), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_GetError(), NUVRA_OK);
    ExpectRequests(card, WritesOf(l, true));

    std::string sector0(512, '\0');
    const std::vector<std::uint8_t> entry = Hex(r.entry);
    std::memcpy(sector0.data() + 446, entry.data(), entry.size());
    sector0[510] = char(0x55);
    sector0[511] = char(0xAA);
    EXPECT_EQ(Sector(card, 0), sector0);
    ExpectVolumeSectors(card, l, ExpectedHead(r));
    if (l.bootSector > 1) {
        EXPECT_TRUE(StillOld(card, 1)) << "the hidden sectors are not written";
    }

    ExpectMountsAs(card, l);
    ExpectOraclesAccept(card, l);
}

std::vector<RowCase> AllRows() {
    std::vector<RowCase> cases;
    for (const std::uint32_t flag : {0u, 1u})
        for (unsigned row = 0; row < 8; ++row) cases.push_back({flag, row});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BothSets, FormatRow, ::testing::ValuesIn(AllRows()), [](const auto& instance) {
    return std::string(instance.param.flag == 0 ? "A" : "B") + "_row" + std::to_string(instance.param.row);
});

// The layouts named outright, as a mount sees them.
struct KnownLayout {
    const char* what;
    std::uint32_t sectors;
    std::uint32_t flag;
    std::uint32_t boot, fat1, fat2, rootFirst, rootLast, firstData, clusters, clusterBytes;
    bool fat16;
};

const KnownLayout kKnown[] = {
    {"16 MB, set A", 32000, 0, 41, 42, 45, 48, 63, 64, 998, 16384, false},
    {"16 MB, set B", 32000, 1, 55, 56, 68, 80, 95, 96, 3988, 4096, false},
    {"32 MB, set B", 64000, 1, 49, 50, 113, 176, 191, 192, 15952, 2048, true},
};

class FormatKnownLayout : public ApiTest {};

TEST_F(FormatKnownLayout, GivesTheNamedSectors) {
    for (const KnownLayout& k : kKnown) {
        SCOPED_TRACE(k.what);
        SimCard card(k.sectors);
        ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), k.flag), 1) << std::hex << NUVRA_GetError();
        const std::string fat = Sector(card, k.fat1);
        EXPECT_EQ(static_cast<std::uint8_t>(fat[0]), 0xF8);
        EXPECT_EQ(static_cast<std::uint8_t>(fat[1]), 0xFF);
        EXPECT_EQ(static_cast<std::uint8_t>(fat[2]), 0xFF);
        EXPECT_EQ(static_cast<std::uint8_t>(fat[3]), k.fat16 ? 0xFF : 0x00);
        EXPECT_EQ(Sector(card, k.fat2), fat);

        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
        const VolumeParams& p = DeviceOf(h)->GetVolume().params;
        EXPECT_EQ(p.bootSectorLba, k.boot);
        EXPECT_EQ(p.bootSectorLba + 1, k.fat1);
        EXPECT_EQ(p.bootSectorLba + 1 + p.sectorsPerFat, k.fat2);
        EXPECT_EQ(p.rootDirFirstSector, k.rootFirst);
        EXPECT_EQ(p.rootDirFirstSector + p.rootDirSectors - 1, k.rootLast);
        EXPECT_EQ(p.firstDataSector, k.firstData);
        EXPECT_EQ(p.fatEntryCount, k.clusters + 2);
        EXPECT_EQ(p.bytesPerCluster, k.clusterBytes);
        EXPECT_EQ(p.isFat12, k.fat16 ? 0u : 1u);
        MediaAttributes media{};
        ASSERT_EQ(NUVRA_GetMeidaAttribute(h, &media), 1);
        EXPECT_EQ(media.freeBytes, k.clusters * k.clusterBytes);
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
}

// --- cards of no table size ---------------------------------------------------

struct Unlisted {
    const char* what;
    std::uint32_t sectors;
    std::uint32_t flag;
    Result result;
    unsigned headRow;  // the set B head it gets
    std::uint32_t total16, total32;
    std::uint32_t fat2, rootFirst, firstData, clusters;
};

const Unlisted kUnlisted[] = {
    {"40000: row 5 head, 16-bit total", 40000, 1, NUVRA_OK, 5, 40000, 0, 64, 127, 143, 9964},
    {"41234: total down to whole clusters", 41234, 1, NUVRA_OK, 5, 41232, 0, 64, 127, 143, 10272},
    {"32768: no table total, row 5 head", 32768, 1, NUVRA_OK, 5, 32768, 0, 64, 127, 143, 8156},
    // FAT copies of 63 sectors hold 16128 entries: 16126 clusters at most.
    {"65000: total lowered to what the FAT holds", 65000, 1, NUVRA_OK, 5, 64648, 0, 64, 127, 143, 16126},
    {"3000: row 1 head", 3000, 1, NUVRA_OK, 1, 3000, 0, 3, 5, 21, 372},
    // FAT12 links name clusters up to 0xFEF: 4078 clusters at most (more
    // than 4084 would also make it FAT16 to every other reader).
    {"32767: FAT12 kept to 4078 clusters", 32767, 1, NUVRA_OK, 4, 32672, 0, 13, 25, 41, 4078},
    {"131071: row 6 head, 32-bit total lowered", 131071, 1, NUVRA_OK, 6, 0, 128276, 126, 251, 283, 31998},
    {"200000: row 7 head, 32-bit total", 200000, 1, NUVRA_OK, 7, 0, 200000, 251, 501, 533, 49866},
    {"262143: row 7 head, lowered", 262143, 1, NUVRA_OK, 7, 0, 256528, 251, 501, 533, 63998},
    {"40000 with set A", 40000, 0, NUVRA_E_BAD_FORMAT, 0, 0, 0, 0, 0, 0, 0},
    {"262144 with set B", 262144, 1, NUVRA_E_BAD_FORMAT, 0, 0, 0, 0, 0, 0, 0},
    {"300000 with set A", 300000, 0, NUVRA_E_BAD_FORMAT, 0, 0, 0, 0, 0, 0, 0},
    {"300000 with set B", 300000, 1, NUVRA_E_BAD_FORMAT, 0, 0, 0, 0, 0, 0, 0},
    {"20: not one cluster fits", 20, 1, NUVRA_E_BAD_FORMAT, 0, 0, 0, 0, 0, 0, 0},
};

class FormatUnlisted : public ApiTest, public ::testing::WithParamInterface<Unlisted> {};

TEST_P(FormatUnlisted, GetsAHeadAtSectorZeroOrIsRefused) {
    const Unlisted& u = GetParam();
    SimCard card(u.sectors);
    FillOld(card, std::min<std::uint32_t>(u.sectors, 600));
    card.ResetCounters();

    const int answer = NUVRA_Format(card.DeviceName().c_str(), u.flag);
    EXPECT_EQ(NUVRA_GetError(), u.result);
    if (u.result != NUVRA_OK) {
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(card.Counters().writes, 0u) << "nothing is written";
        EXPECT_TRUE(StillOld(card, 0));
        return;
    }
    ASSERT_EQ(answer, 1);
    Row r = kSetB[u.headRow];
    r.hidden = 0;
    r.total16 = u.total16;
    r.total32 = u.total32;
    const Layout l = LayoutOf(r, 0, u.total16 != 0 ? u.total16 : u.total32);
    ASSERT_EQ(l.Fat2(), u.fat2);
    ASSERT_EQ(l.Root(), u.rootFirst);
    ASSERT_EQ(l.FirstData(), u.firstData);
    ASSERT_EQ(l.Clusters(), u.clusters);
    EXPECT_LE(l.Clusters() + 2, l.fat16 ? l.sectorsPerFat * 256 : l.sectorsPerFat * 512 * 2 / 3)
        << "every cluster has its FAT entry";

    ExpectRequests(card, WritesOf(l, false));
    ExpectVolumeSectors(card, l, ExpectedHead(r));
    ExpectMountsAs(card, l);
    ExpectOraclesAccept(card, l);
}

INSTANTIATE_TEST_SUITE_P(Capacities, FormatUnlisted, ::testing::ValuesIn(kUnlisted), [](const auto& instance) {
    return std::to_string(instance.param.sectors) + (instance.param.flag == 0 ? "_A" : "_B");
});

// --- failures and request order ----------------------------------------------

class FormatFailure : public ApiTest {};

// The 16 MB layout of set A: six writes; the k-th failing ends the format
// with its code, the ones before it stay on the card and none comes after.
// From the first write on, sector 0 has no signature until the last one: the
// card is refused, never half formatted.
TEST_F(FormatFailure, AFailingWriteEndsTheFormatAndKeepsWhatWasWritten) {
    const Row& r = kSetA[4];
    const Layout l = LayoutOf(r, 41, 31959);
    const auto writes = WritesOf(l, true);
    // Every run starts from old bytes wherever the format writes.
    SimCard card(32000);
    int answer = 0;
    FaultSweep(
        RequestFault(card.DeviceName(), CVNT_FAULT_WRITE, CVN_E_IO),
        [&] {
            FillOld(card, l.FirstData() + 1);
            card.ResetCounters();
            answer = NUVRA_Format(card.DeviceName().c_str(), 0);
        },
        [&](std::uint32_t k, bool hit) {
            if (!hit) {
                EXPECT_EQ(answer, 1);
                EXPECT_EQ(k, writes.size() + 1);
                return;
            }
            ASSERT_LE(k, writes.size());
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(NUVRA_GetError(), CVN_E_IO);
            const std::vector<CvntRequest> log = card.Requests();
            ASSERT_EQ(log.size(), k) << "nothing is written after the failure";
            for (std::uint32_t i = 0; i < k; ++i) {
                EXPECT_EQ(log[i].firstSector, writes[i].first);
                EXPECT_EQ(log[i].result, i + 1 == k ? CVN_E_IO : CVN_OK);
            }
            // What each write lays down is there exactly when it went before
            // the failing one; sector 0, written first and last, is still old
            // or cleared.
            for (std::uint32_t i = 1; i + 1 < writes.size(); ++i)
                EXPECT_EQ(StillOld(card, writes[i].first), i + 1 >= k) << "sector " << writes[i].first;
            EXPECT_EQ(StillOld(card, 0), k == 1);
            EXPECT_FALSE(HasSignature(Sector(card, 0)));
            EXPECT_FAILS_WITH(NUVRA_OpenDev(card.DeviceName().c_str()), NUVRA_E_BAD_FORMAT);
        });
}

TEST_F(FormatFailure, MediumStatesBeforeTheFirstWrite) {
    struct Case {
        const char* what;
        std::uint32_t nth;
        Result code;
        Result expected;
        std::uint32_t readyTests;
    };
    const Case cases[] = {
        {"not ready three times", 3, CVN_E_NOT_READY, NUVRA_E_NOT_READY, 3},
        {"not ready twice, then ready", 2, CVN_E_NOT_READY, NUVRA_OK, 3},
        {"another state ends it at once", 1, CVN_E_IO, CVN_E_IO, 1},
        {"a physical format just ended", 1, CVN_E_FORMAT_ENDED, NUVRA_E_FORMAT_ENDED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimCard card(32000);
        FillOld(card, 1);
        card.ResetCounters();
        CVNT_ArmFault(card.DeviceName().c_str(), CVNT_FAULT_READY, c.nth, c.code.Code(), 0);
        EXPECT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), c.expected == NUVRA_OK ? 1 : 0);
        EXPECT_EQ(NUVRA_GetError(), c.expected);
        const CvntCounters counters = card.Counters();
        EXPECT_EQ(counters.readyTests, c.readyTests);
        EXPECT_EQ(counters.writes, c.expected == NUVRA_OK ? 6u : 0u);
        EXPECT_EQ(StillOld(card, 0), c.expected != NUVRA_OK);
    }
}

TEST_F(FormatFailure, AWriteProtectedCardIsRefusedAtTheFirstWrite) {
    SimCard card(32000);
    FillOld(card, 1);
    CVNT_SetReadOnly(card.Name().c_str(), 1);
    card.ResetCounters();
    EXPECT_FAILS_WITH(NUVRA_Format(card.DeviceName().c_str(), 1), CVN_E_WRITE_PROTECTED);
    EXPECT_EQ(card.Counters().writes, 1u);
    EXPECT_TRUE(StillOld(card, 0));
}

// A format replaces whatever layout was there: a card full of files formatted
// with the other set mounts empty with the new geometry.
TEST_F(FormatFailure, AFormatOverAnotherLayoutLeavesOnlyTheNewOne) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1);
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NUVRA_CreateDir(h, "OLD"), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_CloseDev(h), 1);

    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 1), 1) << std::hex << NUVRA_GetError();
    ExpectMountsAs(card, LayoutOf(kSetB[4], 55, 31945));
}

}  // namespace
}  // namespace nuvra::test
