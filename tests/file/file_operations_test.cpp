// Open, close, read, write and seek through the exports: the shared node,
// the writer lock and reader counts, the cache of 16 nodes, the directory
// reference, the names a file is found by, positions, and the media test.
#include "file/file_fixture.h"
#include "platform/le.h"

namespace nuvra::test {
namespace {

const std::string kTen = "0123456789";

class FileOps : public FileTest {
protected:
    // One card for the whole suite, laid out and filled once; each test
    // starts from a copy.
    static void SetUpTestSuite() {
        if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) return;
        suiteDir_ = std::make_unique<ScratchDir>();
        const std::string image = suiteDir_->File("files.img");
        MakeFatImage(image, kCardSectors, 12, k16KbClusters, 512);
        Mtools(image, {"mlabel", "::NUVRA"});
        McopyTo(image, kTen, "/A.TXT");
        McopyTo(image, PatternBytes(1000, 1), "/Long file name.txt");
        McopyTo(image, "read only", "/RO.TXT");
        Mtools(image, {"mattrib", "+r", "::/RO.TXT"});
        Mmd(image, "/DIR");
        McopyTo(image, "inside", "/DIR/IN.TXT");
        McopyTo(image, "", "/EMPTY.TXT");
        for (int i = 1; i <= 17; ++i) McopyTo(image, FileName(i), "/" + FileName(i));
    }
    static void TearDownTestSuite() { suiteDir_.reset(); }

    void SetUp() override {
        FileTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(MakeCardFrom(suiteDir_ ? suiteDir_->File("files.img") : ""));
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
        FileTest::TearDown();
    }
    static inline std::unique_ptr<ScratchDir> suiteDir_;
    static std::string FileName(int i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.TXT", i);
        return name;
    }
    [[nodiscard]] std::int32_t RootRefs() const { return RootOf(Dev())->RefCount(); }
};

TEST_F(FileOps, HandlesShareOneNodeWithOneWriterAtATime) {
    NUVRA_DEVICE other = NUVRA_OpenDev(card_->DeviceName().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(DeviceOf(other), &Dev());
    const std::int32_t refs = RootRefs();

    NUVRA_FILE r1 = Open("A.TXT", NUVRA_MODE_READ);
    NUVRA_FILE r2 = NUVRA_Open(other, "a.txt", NUVRA_MODE_READ);
    ASSERT_NE(r2, nullptr);
    FileNode* node = NodeOf(r1);
    EXPECT_EQ(NodeOf(r2), node);
    EXPECT_EQ(node->Readers(), 2);

    NUVRA_FILE w = Open("A.TXT", NUVRA_MODE_WRITE);
    EXPECT_FAILS_WITH(NUVRA_Open(other, "A.TXT", NUVRA_MODE_READ | NUVRA_MODE_WRITE), NUVRA_E_WRITE_LOCKED);
    EXPECT_EQ(node->Readers(), 2);  // the refused open counted nothing
    EXPECT_EQ(RootRefs(), refs + 3);
    NUVRA_FILE r3 = NUVRA_Open(other, "A.TXT", NUVRA_MODE_READ);
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(node->Readers(), 3);
    EXPECT_EQ(node->Writers(), 1);

    // The writer's bytes are seen by every reader of the node.
    Write(w, "AB");
    EXPECT_EQ(Read(r1, 4), "AB23");
    std::string buffer(20, '\0');
    std::uint32_t done = 0;
    ASSERT_EQ(NUVRA_Read(other, r3, buffer.data(), 20, &done), 1);
    EXPECT_EQ(buffer.substr(0, done), "AB23456789");

    Close(w);
    Close(r1);
    EXPECT_EQ(NUVRA_Close(other, r2), 1);
    EXPECT_EQ(NUVRA_Close(other, r3), 1);
    EXPECT_TRUE(node->IsIdle());
    EXPECT_EQ(RootRefs(), refs);
    EXPECT_EQ(NUVRA_CloseDev(other), 1);
}

TEST_F(FileOps, CacheOfSixteenRefusesOnlyWhenEveryNodeIsOpen) {
    NUVRA_DEVICE other = NUVRA_OpenDev(card_->DeviceName().c_str());
    ASSERT_NE(other, nullptr);
    std::vector<NUVRA_FILE> files;
    for (int i = 1; i <= 16; ++i) {
        NUVRA_DEVICE h = i % 2 == 1 ? device_ : other;
        files.push_back(NUVRA_Open(h, FileName(i).c_str(), NUVRA_MODE_READ));
        ASSERT_NE(files.back(), nullptr) << i;
    }
    EXPECT_FAILS_WITH(NUVRA_Open(device_, "F17.TXT", NUVRA_MODE_READ), NUVRA_E_TOO_MANY);
    EXPECT_FAILS_WITH(NUVRA_Open(other, "F17.TXT", NUVRA_MODE_READ), NUVRA_E_TOO_MANY);

    // Any node that is no longer open gives its slot, not only the oldest.
    const std::uint32_t fifthKey = NodeOf(files[4])->FirstCluster();
    const int fifthSlot = Dev().FileCache().Find(fifthKey);
    EXPECT_EQ(NUVRA_Close(device_, files[4]), 1);
    NUVRA_FILE seventeenth = Open("F17.TXT", NUVRA_MODE_READ);
    ASSERT_NE(seventeenth, nullptr);
    EXPECT_EQ(Dev().FileCache().Find(fifthKey), -1);
    EXPECT_EQ(Dev().FileCache().Find(NodeOf(seventeenth)->FirstCluster()), fifthSlot);
    EXPECT_EQ(Read(seventeenth, 100), "F17.TXT");
    EXPECT_EQ(Read(files[0], 100), "F01.TXT") << "the oldest node, still open, was kept";
    Close(seventeenth);
    EXPECT_EQ(NUVRA_CloseDev(other), 1);
}

// One file held open while fifteen others are opened and closed is the
// oldest node of the cache; a sixteenth file still opens, in the place of
// the oldest node that is no longer open.
TEST_F(FileOps, AFileHeldOpenNeverBlocksOpeningOthers) {
    NUVRA_FILE held = Open("F01.TXT", NUVRA_MODE_READ);
    for (int i = 2; i <= 16; ++i) Close(Open(FileName(i), NUVRA_MODE_READ));
    ASSERT_EQ(Dev().FileCache().LeastRecent(), NodeOf(held));
    const std::uint32_t secondKey = RootOf(Dev())->FindFileCluster("F02.TXT");
    ASSERT_GE(Dev().FileCache().Find(secondKey), 0);
    NUVRA_FILE next = Open("F17.TXT", NUVRA_MODE_READ);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Read(next, 100), "F17.TXT");
    EXPECT_EQ(Dev().FileCache().Find(secondKey), -1) << "the oldest idle node went";
    EXPECT_EQ(Read(held, 100), "F01.TXT");
    Close(next);
    Close(held);
}

// A node whose data a failed close could not write stays in the cache, idle
// or not, until a later close has written it.
TEST_F(FileOps, NodeWithUnwrittenDataIsNeverGivenUp) {
    NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
    NUVRA_FILE f = Open("F01.TXT", NUVRA_MODE_WRITE);
    Write(f, "new data");
    ArmFault(CVNT_FAULT_WRITE, 1, CVN_E_IO);
    EXPECT_EQ(NUVRA_Close(device_, f), 0);
    ClearFaults();
    // With every other node open, the one with unwritten data is not given up.
    std::vector<NUVRA_FILE> open;
    for (int i = 2; i <= 16; ++i) open.push_back(Open(FileName(i), NUVRA_MODE_READ));
    EXPECT_FAILS_WITH(NUVRA_Open(device_, "F17.TXT", NUVRA_MODE_READ), NUVRA_E_TOO_MANY);
    const std::uint32_t key = RootOf(Dev())->FindFileCluster("F01.TXT");
    for (NUVRA_FILE held : open) Close(held);
    Close(Open("F17.TXT", NUVRA_MODE_READ));
    EXPECT_GE(Dev().FileCache().Find(key), 0) << "an idle node that holds no unwritten data went instead";

    Close(Open("F01.TXT", NUVRA_MODE_WRITE));
    EXPECT_EQ(ReadFile("F01.TXT"), "new data");
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/F01.TXT"), "new data");
    EXPECT_EQ(FsckFindings(image_), "");
}

TEST_F(FileOps, HandleWithoutReadOrWriteStillHoldsTheNode) {
    const std::int32_t refs = RootRefs();
    NUVRA_FILE f = Open("A.TXT", 0);
    FileNode* node = NodeOf(f);
    EXPECT_FALSE(node->IsIdle());
    EXPECT_EQ(RootRefs(), refs + 1);
    EXPECT_FAILS_WITH(NUVRA_Delete(device_, "A.TXT"), NUVRA_E_FILE_IN_USE);
    char byte = 0;
    std::uint32_t done = 0;
    EXPECT_FAILS_WITH(NUVRA_Read(device_, f, &byte, 1, &done), NUVRA_E_ACCESS);
    Close(f);
    EXPECT_TRUE(node->IsIdle());
    EXPECT_EQ(RootRefs(), refs);
    EXPECT_EQ(NUVRA_Delete(device_, "A.TXT"), 1) << std::hex << NUVRA_GetError();
}

TEST_F(FileOps, OpenTakesTheDirectoryReferenceAndCloseGivesItBack) {
    ASSERT_EQ(NUVRA_ChangeDir(device_, "DIR"), 1);
    Directory* dir = DirectoryOf(Dev(), RootOf(Dev())->FindDirectoryCluster("DIR"));
    ASSERT_NE(dir, nullptr);
    const std::int32_t refs = dir->RefCount();
    NUVRA_FILE w = Open("IN.TXT", NUVRA_MODE_WRITE);
    EXPECT_EQ(dir->RefCount(), refs + 1);
    EXPECT_EQ(NUVRA_Open(device_, "IN.TXT", NUVRA_MODE_WRITE), nullptr);
    EXPECT_EQ(dir->RefCount(), refs + 1);
    Write(w, "changed");
    Close(w);
    EXPECT_EQ(dir->RefCount(), refs);
    EXPECT_EQ(ReadFile("IN.TXT"), "changed");
    ASSERT_EQ(NUVRA_ChangeDir(device_, ".."), 1);
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/DIR/IN.TXT"), "changed");
    EXPECT_EQ(FsckFindings(image_), "");
}

// Two entries of a damaged card that name one first cluster never share a
// node: the close would give the reference back to the other's directory and
// write the other's entry.
TEST_F(FileOps, EntriesThatClaimOneChainNeverShareANode) {
    const std::uint32_t first = RootOf(Dev())->FindFileCluster("A.TXT");
    const std::int32_t rootRefs = RootRefs();
    NUVRA_FILE a = Open("A.TXT", NUVRA_MODE_READ);
    ASSERT_EQ(NUVRA_ChangeDir(device_, "DIR"), 1);
    Directory* dir = DirectoryOf(Dev(), RootOf(Dev())->FindDirectoryCluster("DIR"));
    ASSERT_NE(dir, nullptr);
    StoreLe16(dir->Entry(dir->Search("IN.TXT").shortIndex) + 26, static_cast<std::uint16_t>(first));
    const std::int32_t dirRefs = dir->RefCount();

    // While A.TXT is open its node stays its own.
    EXPECT_FAILS_WITH(NUVRA_Open(device_, "IN.TXT", NUVRA_MODE_READ), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(dir->RefCount(), dirRefs);
    Close(a);
    EXPECT_EQ(RootRefs(), rootRefs);

    // Idle, it makes way for a node of IN.TXT's own.
    NUVRA_FILE in = Open("IN.TXT", NUVRA_MODE_READ);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(NodeOf(in)->ParentCluster(), dir->FirstCluster());
    EXPECT_EQ(NodeOf(in)->ShortName(), "IN.TXT");
    EXPECT_EQ(NodeOf(in)->Size(), 6u);
    EXPECT_EQ(dir->RefCount(), dirRefs + 1);
    Close(in);
    EXPECT_EQ(dir->RefCount(), dirRefs);
    EXPECT_EQ(RootRefs(), rootRefs);
}

TEST_F(FileOps, CloseWithoutItsDirectoryCachedReleasesTheCountsAndKeepsTheData) {
    ASSERT_EQ(NUVRA_ChangeDir(device_, "DIR"), 1);
    NUVRA_FILE w = Open("IN.TXT", NUVRA_MODE_WRITE);
    FileNode* node = NodeOf(w);
    Write(w, "kept");
    ASSERT_EQ(NUVRA_ChangeDir(device_, ".."), 1);
    ASSERT_TRUE(Dev().DirectoryCache().Remove(node->ParentCluster()));
    EXPECT_FAILS_WITH(NUVRA_Close(device_, w), NUVRA_E_INTERNAL);
    EXPECT_TRUE(node->IsIdle());
    EXPECT_TRUE(node->HasDirtyWindow());

    // The directory read again, a writer's close writes what the node kept.
    ASSERT_EQ(NUVRA_ChangeDir(device_, "DIR"), 1);
    Close(Open("IN.TXT", NUVRA_MODE_WRITE));
    EXPECT_EQ(ReadFile("IN.TXT"), "keptde");
    ASSERT_EQ(NUVRA_ChangeDir(device_, ".."), 1);
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/DIR/IN.TXT"), "keptde");
    EXPECT_EQ(FsckFindings(image_), "");
}

struct OpenCase {
    const char* label;
    const char* name;
    std::uint32_t mode;
    std::uint32_t code;
};

class OpenNames : public FileOps, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenNames, GiveTheirCode) {
    const OpenCase& c = GetParam();
    NUVRA_FILE f = NUVRA_Open(device_, c.name, c.mode);
    EXPECT_EQ(NUVRA_GetError(), c.code) << std::hex << NUVRA_GetError();
    EXPECT_EQ(f != nullptr, c.code == NUVRA_OK);
    if (f != nullptr) Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenNames,
    ::testing::Values(OpenCase{"Directory", "DIR", NUVRA_MODE_READ, NUVRA_E_NOT_FOUND},
                      OpenCase{"VolumeLabel", "NUVRA", NUVRA_MODE_READ, NUVRA_E_NOT_FOUND},
                      OpenCase{"PathWithBackslash", "DIR\\IN.TXT", NUVRA_MODE_READ, NUVRA_E_NOT_FOUND},
                      OpenCase{"Empty", "", NUVRA_MODE_READ, NUVRA_E_NOT_FOUND},
                      OpenCase{"Missing", "NOPE.TXT", NUVRA_MODE_READ, NUVRA_E_NOT_FOUND},
                      OpenCase{"ReadOnlyForReading", "RO.TXT", NUVRA_MODE_READ, NUVRA_OK},
                      OpenCase{"ReadOnlyForWriting", "RO.TXT", NUVRA_MODE_WRITE, NUVRA_E_FILE_READONLY},
                      OpenCase{"ReadOnlyForBoth", "RO.TXT", NUVRA_MODE_READ | NUVRA_MODE_WRITE, NUVRA_E_FILE_READONLY},
                      OpenCase{"EmptyFromElsewhere", "EMPTY.TXT", NUVRA_MODE_READ, NUVRA_OK}),
    [](const auto& instance) { return std::string(instance.param.label); });

TEST_F(FileOps, LongAndShortNamesInAnyCaseFindOneNode) {
    NUVRA_FILE a = Open("Long file name.txt", NUVRA_MODE_READ);
    NUVRA_FILE b = Open("LONG FILE NAME.TXT", NUVRA_MODE_READ);
    NUVRA_FILE c = Open("longfi~1.txt", NUVRA_MODE_READ);
    ASSERT_NE(NodeOf(a), nullptr);
    EXPECT_EQ(NodeOf(b), NodeOf(a));
    EXPECT_EQ(NodeOf(c), NodeOf(a));
    EXPECT_EQ(NodeOf(a)->ShortName(), "LONGFI~1.TXT");
    EXPECT_EQ(Read(c, 2000), PatternBytes(1000, 1));
    Close(a);
    Close(b);
    Close(c);
}

// Damaged entries and chains are refused at the open.
struct DamageCase {
    const char* label;
    std::function<void(Device&, std::uint32_t entryIndex, std::uint32_t firstCluster)> damage;
};

class Damaged : public FileOps, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damaged, FileIsABadFormat) {
    const NameMatch m = RootOf(Dev())->Search("LONG FILE NAME.TXT");
    ASSERT_TRUE(m.found);
    const std::uint32_t first = RootOf(Dev())->FindFileCluster("LONG FILE NAME.TXT");
    GetParam().damage(Dev(), m.shortIndex, first);
    EXPECT_FAILS_WITH(NUVRA_Open(device_, "LONG FILE NAME.TXT", NUVRA_MODE_READ), NUVRA_E_BAD_FORMAT);
    EXPECT_EQ(Dev().FileCache().Find(first), -1);
}

void SetFirstCluster(Device& d, std::uint32_t index, std::uint16_t cluster) {
    StoreLe16(RootOf(d)->Entry(index) + 26, cluster);
}
void SetSize(Device& d, std::uint32_t index, std::uint32_t size) { StoreLe32(RootOf(d)->Entry(index) + 28, size); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        // A 1000-byte file in 16 KB clusters has one cluster: the entry is made to
        // claim two, and the chain goes on to the (free) last cluster.
        DamageCase{"LinkToAFreeCluster",
                   [](Device& d, std::uint32_t i, std::uint32_t first) {
                       SetSize(d, i, 20000);
                       const auto last = static_cast<std::uint16_t>(d.GetVolume().params.fatEntryCount - 1);
                       d.GetVolume().fat.SetEntryForTesting(first, last);
                   }},
        DamageCase{"LinkPastTheLastCluster",
                   [](Device& d, std::uint32_t i, std::uint32_t first) {
                       SetSize(d, i, 20000);
                       d.GetVolume().fat.SetEntryForTesting(
                           first, static_cast<std::uint16_t>(d.GetVolume().params.fatEntryCount + 3));
                   }},
        DamageCase{"FirstClusterPastTheLast",
                   [](Device& d, std::uint32_t i, std::uint32_t) {
                       SetFirstCluster(d, i, static_cast<std::uint16_t>(d.GetVolume().params.fatEntryCount));
                   }},
        DamageCase{"SizeWithoutACluster", [](Device& d, std::uint32_t i, std::uint32_t) { SetFirstCluster(d, i, 0); }}),
    [](const auto& instance) { return std::string(instance.param.label); });

struct SeekCase {
    const char* label;
    std::uint32_t from;
    std::int32_t offset;
    std::uint32_t origin;
    std::uint32_t position;  // what the seek gives
    bool ok;
    std::string read;  // 4 bytes asked for from there
};

class Seeks : public FileOps, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(Seeks, MoveThePositionAndReadsFollow) {
    const SeekCase& s = GetParam();
    NUVRA_FILE f = Open("A.TXT", NUVRA_MODE_READ);
    Seek(f, static_cast<std::int32_t>(s.from), NUVRA_SEEK_SET);
    std::uint32_t position = 0;
    EXPECT_EQ(NUVRA_Seek(device_, f, s.offset, s.origin, &position), s.ok ? 1 : 0);
    EXPECT_EQ(position, s.position);
    if (!s.ok) {
        EXPECT_EQ(NUVRA_GetError(), NUVRA_E_INVALID_ARG);
    }
    EXPECT_EQ(Read(f, 4), s.read);
    // Reading at or past the end leaves the position at the end.
    const std::uint32_t after = std::min<std::uint32_t>(s.position, 10) + static_cast<std::uint32_t>(s.read.size());
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), after);
    Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Seeks,
    ::testing::Values(SeekCase{"Start", 3, 5, NUVRA_SEEK_SET, 5, true, "5678"},
                      SeekCase{"Current", 3, 5, NUVRA_SEEK_CUR, 8, true, "89"},
                      SeekCase{"CurrentBack", 8, -6, NUVRA_SEEK_CUR, 2, true, "2345"},
                      SeekCase{"End", 3, 0, NUVRA_SEEK_END, 10, true, ""},
                      SeekCase{"EndBack", 0, -3, NUVRA_SEEK_END, 7, true, "789"},
                      SeekCase{"BeforeTheStartWraps", 0, -1, NUVRA_SEEK_CUR, 0xFFFFFFFF, true, ""},
                      SeekCase{"BeforeTheStartFromTheEnd", 0, -11, NUVRA_SEEK_END, 0xFFFFFFFF, true, ""},
                      SeekCase{"FarPastTheEnd", 0, 1000, NUVRA_SEEK_END, 1010, true, ""},
                      SeekCase{"NegativeFromTheStart", 4, -2, NUVRA_SEEK_SET, 0xFFFFFFFE, true, ""},
                      SeekCase{"UnknownOrigin", 6, 1, 3, 6, false, "6789"}),
    [](const auto& instance) { return std::string(instance.param.label); });

TEST_F(FileOps, ReadStopsAtTheEnd) {
    NUVRA_FILE f = Open("A.TXT", NUVRA_MODE_READ);
    Seek(f, -4, NUVRA_SEEK_END);
    EXPECT_EQ(Read(f, 100), "6789");
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), 10u);
    EXPECT_EQ(Read(f, 100), "");
    Close(f);
}

// A read or write call tests the medium before its first request, once; a
// call the window serves whole makes no request and no test.
TEST_F(FileOps, MediaTestBeforeACallsFirstRequestUnlessSkipped) {
    NUVRA_FILE f = Open("A.TXT", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    ResetCounters();
    EXPECT_EQ(Read(f, 2), "01");  // loads the window: one test, one request
    EXPECT_EQ(Counters().readyTests, 1u);
    EXPECT_EQ(Counters().reads, 1u);
    Write(f, "xy");
    EXPECT_EQ(Read(f, 2), "45");
    EXPECT_EQ(Counters().readyTests, 1u) << "calls inside the window test nothing";
    Close(f);  // its write-back is the close's, which tests nothing either
    EXPECT_EQ(Counters().readyTests, 1u);

    // A medium that is not ready: a call that needs the card moves nothing.
    f = Open("A.TXT", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    ArmFault(CVNT_FAULT_READY, 2, CVN_E_NOT_READY);  // the next two tests
    char buffer[4] = {};
    std::uint32_t done = 9;
    ResetCounters();
    EXPECT_FAILS_WITH(NUVRA_Read(device_, f, buffer, 4, &done), NUVRA_E_NOT_READY);
    EXPECT_EQ(done, 0u);
    EXPECT_FAILS_WITH(NUVRA_Write(device_, f, "zz", 2, &done), NUVRA_E_NOT_READY);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Counters().reads + Counters().writes, 0u);
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), 0u);
    ClearFaults();

    NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
    ResetCounters();
    ArmFault(CVNT_FAULT_READY, 5, CVN_E_NOT_READY);
    Seek(f, 4, NUVRA_SEEK_SET);
    EXPECT_EQ(Read(f, 2), "45");
    Write(f, "zz");
    EXPECT_EQ(Counters().readyTests, 0u);
    Close(f);
    EXPECT_EQ(ReadFile("A.TXT"), "01xy45zz89");
}

TEST_F(FileOps, ReaderCloseWritesNothingAndWriterCloseStampsTheEntry) {
    NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
    NUVRA_FILE r = Open("A.TXT", NUVRA_MODE_READ);
    EXPECT_EQ(Read(r, 3), "012");
    ResetCounters();
    Close(r);
    EXPECT_EQ(Counters().writes + Counters().reads, 0u);

    const NameMatch m = RootOf(Dev())->Search("A.TXT");
    StoreLe16(RootOf(Dev())->Entry(m.shortIndex) + 24, 0);  // date: none yet
    NUVRA_FILE w = Open("A.TXT", NUVRA_MODE_WRITE);
    ResetCounters();
    Close(w);
    // Only the entry's sector: nothing of the FAT changed.
    const auto log = Shape(Requests());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], (Req{CVNT_FAULT_WRITE, Params().rootDirFirstSector + m.shortIndex / 16, 1}));
    EXPECT_NE(LoadLe16(RootOf(Dev())->Entry(m.shortIndex) + 24), 0);
}

TEST_F(FileOps, EmptyFileFromElsewhereReadsAndGrows) {
    NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
    NUVRA_FILE r = Open("EMPTY.TXT", NUVRA_MODE_READ);
    ResetCounters();
    EXPECT_EQ(Read(r, 10), "");
    EXPECT_EQ(Counters().reads, 0u);
    Close(r);
    // Opened for writing it still has no cluster; its first write takes one.
    NUVRA_FILE w = Open("EMPTY.TXT", NUVRA_MODE_WRITE);
    EXPECT_NE(NodeOf(w), nullptr);
    EXPECT_EQ(NodeOf(w)->ClusterCount(), 0u);
    Write(w, "now with bytes");
    EXPECT_EQ(NodeOf(w)->ClusterCount(), 1u);
    Close(w);
    EXPECT_EQ(ReadFile("EMPTY.TXT"), "now with bytes");
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/EMPTY.TXT"), "now with bytes");
    EXPECT_EQ(FsckFindings(image_), "");
}

TEST_F(FileOps, BusyDeviceDoesNothingAndANestedCloseLeavesItsSemaphore) {
    NUVRA_FILE f = Open("A.TXT", NUVRA_MODE_READ);
    FileNode* node = NodeOf(f);
    Semaphore& s = Dev().OperationSemaphore();
    ASSERT_TRUE(s.TryAcquire());
    char buffer[4];
    std::uint32_t done = 0;
    EXPECT_FAILS_WITH(NUVRA_Read(device_, f, buffer, 4, &done), NUVRA_E_BUSY);
    EXPECT_FAILS_WITH(NUVRA_Close(device_, f), NUVRA_E_BUSY);
    EXPECT_EQ(node->Readers(), 1);
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), 0u);
    s.Release();

    // A close of all of a handle's files holds the semaphore for them: the
    // nested close neither tries nor gives it back.
    FileNode* second = nullptr;
    ASSERT_EQ(nuvra::FileOps(Dev()).FileOpen(0, "A.TXT", NUVRA_MODE_READ, second), NUVRA_OK);
    EXPECT_EQ(second, node);
    EXPECT_EQ(node->Readers(), 2);
    ASSERT_TRUE(s.TryAcquire());
    EXPECT_EQ(nuvra::FileOps(Dev()).FileCloseHeld(second, NUVRA_MODE_READ), NUVRA_OK);
    EXPECT_EQ(node->Readers(), 1);
    EXPECT_TRUE(s.IsTaken());
    s.Release();
    Close(f);
    EXPECT_TRUE(node->IsIdle());
}

}  // namespace
}  // namespace nuvra::test
