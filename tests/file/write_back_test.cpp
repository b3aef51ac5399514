// What a writer's data goes through on its way to the card: the close's
// fixed order, failures of the block library at every write (a sweep), the
// extension of a gap with zeros, and chains that other systems left longer
// than their size.
#include "file/file_fixture.h"
#include "platform/le.h"
#include "support/bytes_diff.h"

namespace nuvra::test {
namespace {

constexpr std::uint32_t kCluster = 16384;

class WriteBack : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        NUVRA_SetOption(NUVRA_OPT_NO_READY_CHECK, 0);
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_NO_READY_CHECK);
        FileTest::TearDown();
    }
    void MakeEmptyCard() { ASSERT_NO_FATAL_FAILURE(MakeCard(k16KbClusters)); }

    // The size field of a root entry as it stands on the card.
    std::uint32_t SizeOnCard(const std::string& name) {
        const NameMatch m = RootOf(Dev())->Search(name.c_str());
        EXPECT_TRUE(m.found);
        std::uint8_t bytes[4] = {};
        card_->Read(static_cast<std::uint64_t>(Params().rootDirFirstSector) * 512 + m.shortIndex * 32 + 28, bytes, 4);
        return LoadLe32(bytes);
    }
    // Every bit of the card outside the data area: boot sector, FATs, root.
    std::string MetadataOnCard() {
        std::string bytes(static_cast<std::size_t>(Params().firstDataSector) * 512, '\0');
        card_->Read(0, bytes.data(), bytes.size());
        return bytes;
    }
    void ExpectOracleSees(const std::string& name, const std::string& content) {
        SaveImage();
        EXPECT_EQ(BytesDiffer(Mtype(image_, "/" + name), content), "");
        EXPECT_EQ(FsckFindings(image_), "");
    }
    [[nodiscard]] std::uint32_t FreeBytes() {
        MediaAttributes m{};
        EXPECT_EQ(NUVRA_GetMeidaAttribute(device_, &m), 1);
        return m.freeBytes;
    }
    std::uint32_t SizeOf(const std::string& name) {
        EntryInfo info{};
        EXPECT_EQ(NUVRA_GetAttribute(device_, name.c_str(), &info), 1) << std::hex << NUVRA_GetError();
        return info.size;
    }
    // Writes bytes at offset through a handle of its own; the write's code, done in done.
    Result WriteAtThenClose(const std::string& name, std::uint32_t offset, const std::string& bytes,
                            std::uint32_t& done) {
        NUVRA_FILE f = Open(name, NUVRA_MODE_WRITE);
        Seek(f, static_cast<std::int32_t>(offset), NUVRA_SEEK_SET);
        const int wrote = NUVRA_Write(device_, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done);
        const Result r = wrote == 1 ? NUVRA_OK : NUVRA_GetError();
        Close(f);
        return r;
    }
};

TEST_F(WriteBack, FailedWindowWriteAtCloseWritesNothingElseAndALaterCloseWritesIt) {
    MakeEmptyCard();
    Create("DATA.BIN");
    const std::string data = PatternBytes(3 * kCluster + 77, 11);
    NUVRA_FILE f = Open("DATA.BIN", NUVRA_MODE_WRITE);
    FileNode* node = NodeOf(f);
    Write(f, data);
    const std::string before = MetadataOnCard();

    ResetCounters();
    ArmFault(CVNT_FAULT_WRITE, 1, CVN_E_IO);
    EXPECT_FAILS_WITH(NUVRA_Close(device_, f), CVN_E_IO);
    // The window was tried, then nothing: neither the entry nor the FAT.
    EXPECT_EQ(Counters().writes, 1u);
    EXPECT_EQ(MetadataOnCard(), before);
    // The handle is gone but its data stays with the node, in the cache.
    EXPECT_FAILS_WITH(NUVRA_Close(device_, f), NUVRA_E_BAD_FILE_HANDLE);
    EXPECT_TRUE(node->IsIdle());
    EXPECT_TRUE(node->HasDirtyWindow());
    EXPECT_EQ(RootOf(Dev())->RefCount(), 1);  // the Device's own: the close gave its back

    // A later writer's close puts it all on the card, in order.
    ClearFaults();
    ResetCounters();
    f = Open("DATA.BIN", NUVRA_MODE_WRITE);
    EXPECT_EQ(NodeOf(f), node);
    Close(f);
    // The data (the whole clusters went straight out with the write; the
    // window holds the last bytes), the FAT copies that link it, then the
    // entry that gives its size.
    const auto log = Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].firstSector, SectorOf(node->Clusters()[3]));
    EXPECT_EQ(log[1].firstSector, Params().Layout().firstFatSector);
    EXPECT_EQ(log[3].firstSector, Params().rootDirFirstSector);
    EXPECT_EQ(SizeOnCard("DATA.BIN"), data.size());
    ExpectOracleSees("DATA.BIN", data);
}

// Data a failed close left in the window is never thrown away by an
// operation that would drop the node: a size change and a rename wait, as for
// an open file, until a writer's close has put it on the card.
TEST_F(WriteBack, UnwrittenDataKeepsRenameAndResizeWaiting) {
    MakeEmptyCard();
    Create("DATA.BIN");
    const std::string data = PatternBytes(2 * kCluster + 5, 12);
    NUVRA_FILE f = Open("DATA.BIN", NUVRA_MODE_WRITE);
    Write(f, data);
    ArmFault(CVNT_FAULT_WRITE, 1, CVN_E_IO);
    EXPECT_EQ(NUVRA_Close(device_, f), 0);
    ClearFaults();

    EntryInfo info{};
    ASSERT_EQ(NUVRA_GetAttribute(device_, "DATA.BIN", &info), 1);
    info.size = 10;
    EXPECT_FAILS_WITH(NUVRA_SetAttribute(device_, "DATA.BIN", &info), NUVRA_E_FILE_IN_USE);
    EXPECT_FAILS_WITH(NUVRA_Rename(device_, "DATA.BIN", "NEW.BIN"), NUVRA_E_FILE_IN_USE);

    Close(Open("DATA.BIN", NUVRA_MODE_WRITE));
    EXPECT_EQ(NUVRA_Rename(device_, "DATA.BIN", "NEW.BIN"), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(SizeOnCard("NEW.BIN"), data.size());
    ExpectOracleSees("NEW.BIN", data);
}

// Every write of a three-window file and its close fails once in turn; a
// later close then brings the card up to date, and nothing the write counted
// as done is lost.
TEST_F(WriteBack, FaultSweepOverWriteAndClose) {
    const std::string data = PatternBytes(20 * kCluster + 5, 12);
    std::uint32_t k = 1;
    for (;; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        MakeEmptyCard();
        Create("SWEEP.BIN");
        NUVRA_FILE f = Open("SWEEP.BIN", NUVRA_MODE_WRITE);
        ArmFault(CVNT_FAULT_WRITE, k, CVN_E_IO);
        std::uint32_t done = 0;
        const int wrote = NUVRA_Write(device_, f, data.data(), static_cast<std::uint32_t>(data.size()), &done);
        if (wrote == 0) {
            EXPECT_EQ(NUVRA_GetError(), CVN_E_IO);
            EXPECT_LT(done, data.size());
            EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), done);
        } else {
            EXPECT_EQ(done, data.size());
        }
        const int closed = NUVRA_Close(device_, f);
        const std::uint32_t hits = CVNT_FaultsHit(card_->DeviceName().c_str());
        ClearFaults();
        if (hits == 0) {
            EXPECT_EQ(closed, 1);
            break;
        }
        EXPECT_EQ(wrote + closed, 1) << "exactly one of the write and the close fails";
        if (closed == 0) {
            EXPECT_EQ(NUVRA_GetError(), CVN_E_IO);
            f = Open("SWEEP.BIN", NUVRA_MODE_WRITE);
            Close(f);
        }
        const std::string expected = data.substr(0, done);
        EXPECT_EQ(ReadFile("SWEEP.BIN"), expected);
        ExpectOracleSees("SWEEP.BIN", expected);
        // Remounted, the card says the same.
        ReloadImage();
        EXPECT_EQ(ReadFile("SWEEP.BIN"), expected);
        ASSERT_LT(k, 20u) << "the sweep does not end";
    }
    // The whole clusters go out in one request during the write; the close
    // writes the window with the last bytes, two FAT copies and the root.
    EXPECT_EQ(k, 6u);
}

TEST_F(WriteBack, FailedWindowReadCountsWhatCameBefore) {
    const std::string data = PatternBytes(20 * kCluster, 13);
    ASSERT_NO_FATAL_FAILURE(MakeCard(k16KbClusters, [&](const std::string& image) { McopyTo(image, data, "/R.BIN"); }));
    NUVRA_FILE f = Open("R.BIN", NUVRA_MODE_READ);
    // From byte 100 on: a window of 8 clusters, then the other 12 clusters
    // straight into the buffer, which fails.
    Seek(f, 100, NUVRA_SEEK_SET);
    ArmFault(CVNT_FAULT_READ, 2, CVN_E_IO);
    std::string buffer(data.size() - 100, '\0');
    std::uint32_t done = 0;
    EXPECT_FAILS_WITH(NUVRA_Read(device_, f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done),
                      CVN_E_IO);
    EXPECT_EQ(done, 8 * kCluster - 100);
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), 8 * kCluster);
    EXPECT_EQ(buffer.substr(0, done), data.substr(100, done));
    ClearFaults();
    EXPECT_EQ(Read(f, 12 * kCluster), data.substr(8 * kCluster));
    Close(f);
}

struct GapCase {
    const char* label;
    std::uint32_t initialSize;  // of a file written here first
    std::uint32_t seekTo;
    std::string then;        // written at seekTo
    std::uint32_t clusters;  // in the list afterwards
};

class Gap : public WriteBack, public ::testing::WithParamInterface<GapCase> {};

// A write past the end fills the gap with zeros, linking new clusters in file order.
TEST_P(Gap, IsFilledWithZeros) {
    const GapCase& g = GetParam();
    MakeEmptyCard();
    Create("GAP.BIN");
    const std::string head = PatternBytes(g.initialSize, 14);
    NUVRA_FILE f = Open("GAP.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    Write(f, head);
    Seek(f, static_cast<std::int32_t>(g.seekTo), NUVRA_SEEK_SET);
    Write(f, g.then);
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), g.seekTo + g.then.size());
    const FileNode* node = NodeOf(f);
    EXPECT_EQ(node->ClusterCount(), g.clusters);
    const FatTable& fat = Dev().GetVolume().fat;
    for (std::uint32_t i = 0; i + 1 < node->ClusterCount(); ++i)
        EXPECT_EQ(fat.NextCluster(node->Clusters()[i]), node->Clusters()[i + 1]);
    Close(f);

    const std::string expected = head + std::string(g.seekTo - g.initialSize, '\0') + g.then;
    EXPECT_EQ(ReadFile("GAP.BIN"), expected);
    ExpectOracleSees("GAP.BIN", expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Gap,
                         ::testing::Values(GapCase{"EmptyFileTo100", 0, 100, "", 1},
                                           GapCase{"EmptyFileToClusterAndOne", 0, kCluster + 1, "", 2},
                                           GapCase{"ThousandPastTenBytes", 10, 1010, "x", 1},
                                           GapCase{"PastAWholeCluster", kCluster, kCluster + 5, "x", 2},
                                           GapCase{"TwelveClustersThenData", 300, 12 * kCluster + 3, "tail", 13}),
                         [](const auto& instance) { return std::string(instance.param.label); });

// A write whose gap cannot be filled wrote nothing, so the file keeps its
// size and gives back the clusters the gap took; the position stays where
// the caller put it, and the write can simply be repeated.
TEST_F(WriteBack, FailureInsideAGapLeavesSizeClustersAndPosition) {
    MakeEmptyCard();
    Create("GAP.BIN");
    NUVRA_FILE f = Open("GAP.BIN", NUVRA_MODE_WRITE);
    const std::uint32_t target = 12 * kCluster;
    Seek(f, static_cast<std::int32_t>(target), NUVRA_SEEK_SET);
    MediaAttributes before{};
    ASSERT_EQ(NUVRA_GetMeidaAttribute(device_, &before), 1);
    ArmFault(CVNT_FAULT_WRITE, 1, CVN_E_IO);  // the first window, full of zeros, when it moves
    std::uint32_t done = 7;
    EXPECT_FAILS_WITH(NUVRA_Write(device_, f, "x", 1, &done), CVN_E_IO);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Seek(f, 0, NUVRA_SEEK_CUR), target);
    EXPECT_EQ(NodeOf(f)->Size(), 0u);
    EXPECT_EQ(NodeOf(f)->ClusterCount(), 0u);
    MediaAttributes after{};
    ASSERT_EQ(NUVRA_GetMeidaAttribute(device_, &after), 1);
    EXPECT_EQ(after.freeBytes, before.freeBytes);
    ClearFaults();
    Write(f, "x");
    Close(f);
    ExpectOracleSees("GAP.BIN", std::string(target, '\0') + "x");
}

// A chain longer than its size (left so by another system) goes on with its
// own clusters when the file grows into them: none of them is lost.
TEST_F(WriteBack, GrowingIntoALongerChainUsesItsClusters) {
    const std::string original = PatternBytes(5 * kCluster, 15);
    ASSERT_NO_FATAL_FAILURE(
        MakeCard(k16KbClusters, [&](const std::string& image) { McopyTo(image, original, "/LONG.BIN"); }));
    // Let the entry say one cluster and ten bytes.
    std::vector<std::uint32_t> chain;
    {
        const FatTable& fat = Dev().GetVolume().fat;
        const std::uint32_t first = RootOf(Dev())->FindFileCluster("LONG.BIN");
        for (std::uint32_t c = first; c != 0; c = fat.NextCluster(c)) chain.push_back(c);
        ASSERT_EQ(chain.size(), 5u);
        const NameMatch m = RootOf(Dev())->Search("LONG.BIN");
        const std::uint64_t at = static_cast<std::uint64_t>(Params().rootDirFirstSector) * 512 + m.shortIndex * 32 + 28;
        CloseDevice();
        std::uint8_t size[4];
        StoreLe32(size, kCluster + 10);
        card_->Write(at, size, 4);
        OpenDevice();
    }
    NUVRA_FILE f = Open("LONG.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const FileNode* node = NodeOf(f);
    EXPECT_EQ(node->ClusterCount(), 2u);  // whole clusters of the size, and one more
    Seek(f, 0, NUVRA_SEEK_END);
    const std::string more = PatternBytes(4 * kCluster + 1, 16);
    Write(f, more);
    ASSERT_EQ(node->ClusterCount(), 6u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(node->Clusters()[i], chain[i]);
    Close(f);
    ExpectOracleSees("LONG.BIN", original.substr(0, kCluster + 10) + more);
}

struct FailedCloseCase {
    const char* label;
    std::uint32_t before;  // bytes the file holds on the card first (0: a new, empty file)
    bool otherFlush;       // another file's close writes the FAT before the unmount
    bool deleted;          // the file is deleted after the failed close
};

class FailedClose : public WriteBack, public ::testing::WithParamInterface<FailedCloseCase> {};

// A close whose data write fails keeps the data in the node for a later
// close, and with it the clusters the write took, which no entry names.  If
// no close comes, the unmount gives them back (and so does the file's
// deletion), so the card loses nothing: fsck.fat finds nothing, mtools counts
// the free space of before, and the file holds what it held.
TEST_P(FailedClose, GivesBackWhatNoEntryNames) {
    const FailedCloseCase& c = GetParam();
    MakeEmptyCard();
    const std::string old = PatternBytes(c.before, 21);
    Create("NEW.BIN");
    if (c.before != 0) {
        NUVRA_FILE f = Open("NEW.BIN", NUVRA_MODE_WRITE);
        Write(f, old);
        Close(f);
    }
    const std::uint32_t freeBefore = FreeBytes();

    NUVRA_FILE f = Open("NEW.BIN", NUVRA_MODE_WRITE);
    Seek(f, 0, NUVRA_SEEK_END);
    Write(f, PatternBytes(600000, 22));
    ArmFault(CVNT_FAULT_WRITE, 1, CVN_E_IO);  // the close's data write
    EXPECT_FAILS_WITH(NUVRA_Close(device_, f), CVN_E_IO);
    ClearFaults();
    EXPECT_EQ(SizeOf("NEW.BIN"), c.before);
    if (c.otherFlush) {
        Create("OTHER.BIN");
        NUVRA_FILE other = Open("OTHER.BIN", NUVRA_MODE_WRITE);
        Write(other, "other");
        Close(other);
    }
    // What the card's free space should be: less the other file's cluster,
    // more the deleted file's own.
    const std::uint32_t oldClusters = c.deleted ? (c.before + kCluster - 1) / kCluster : 0;
    const std::uint32_t freeExpected = freeBefore + oldClusters * kCluster - (c.otherFlush ? kCluster : 0);
    if (c.deleted) {
        EXPECT_EQ(NUVRA_Delete(device_, "NEW.BIN"), 1) << std::hex << NUVRA_GetError();
        EXPECT_EQ(FreeBytes(), freeExpected);
    }

    SaveImage();
    EXPECT_EQ(FsckFindings(image_), "");
    EXPECT_EQ(MtoolsFreeBytes(image_), freeExpected);
    if (!c.deleted) {
        EXPECT_EQ(BytesDiffer(Mtype(image_, "/NEW.BIN"), old), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedClose,
    ::testing::Values(FailedCloseCase{"NewFile", 0, false, false},
                      FailedCloseCase{"NewFileAfterAnotherFlushedTheFat", 0, true, false},
                      FailedCloseCase{"NewFileDeleted", 0, false, true},
                      FailedCloseCase{"NewFileDeletedAfterAnotherFlushedTheFat", 0, true, true},
                      FailedCloseCase{"AppendToAFileOfOneClusterAndABit", kCluster + 100, false, false},
                      FailedCloseCase{"AppendAfterAnotherFlushedTheFat", kCluster + 100, true, false}),
    [](const auto& instance) { return std::string(instance.param.label); });

struct IncompleteCase {
    const char* label;
    std::uint32_t freeClusters;  // left on the card
    std::uint32_t at;            // the write's offset, in bytes past the file's 3 bytes
    std::uint32_t length;
    std::uint32_t done;  // what it writes
};

class IncompleteWrite : public WriteBack, public ::testing::WithParamInterface<IncompleteCase> {};

// A write the card has no room for grows the file by the bytes it wrote and
// no more: a gap in front of it that cannot be filled, or that is filled
// but leaves the write no byte, is taken back with its clusters.
TEST_P(IncompleteWrite, GrowsTheFileOnlyByWhatItWrote) {
    const IncompleteCase& c = GetParam();
    MakeEmptyCard();
    Create("FILL.BIN");
    Create("F.BIN");
    NUVRA_FILE f = Open("F.BIN", NUVRA_MODE_WRITE);
    Write(f, "abc");
    Close(f);
    f = Open("FILL.BIN", NUVRA_MODE_WRITE);
    Write(f, std::string(FreeBytes() - c.freeClusters * kCluster, 'f'));
    Close(f);
    const std::uint32_t freeBefore = FreeBytes();
    ASSERT_EQ(freeBefore, c.freeClusters * kCluster);

    const std::string data = PatternBytes(c.length, 23);
    std::uint32_t done = 99;
    EXPECT_EQ(WriteAtThenClose("F.BIN", 3 + c.at, data, done), NUVRA_E_DISK_FULL);
    EXPECT_EQ(done, c.done);
    const std::string expected = c.done == 0 ? "abc" : "abc" + std::string(c.at, '\0') + data.substr(0, c.done);
    EXPECT_EQ(SizeOf("F.BIN"), expected.size());
    const std::uint32_t taken = static_cast<std::uint32_t>((expected.size() + kCluster - 1) / kCluster) - 1;
    EXPECT_EQ(FreeBytes(), freeBefore - taken * kCluster);
    ExpectOracleSees("F.BIN", expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IncompleteWrite,
                         ::testing::Values(
                             // The case: far past the end of a card with three free clusters.
                             IncompleteCase{"GapPastTheFreeSpace", 3, 0x1000000, 1, 0},
                             // The gap takes every free cluster; the byte after it has none.
                             IncompleteCase{"GapFillsTheCardAndTheWriteHasNoRoom", 3, 4 * kCluster - 3, 1, 0},
                             // At the end: what fits is written, counted and kept.
                             IncompleteCase{"LongerThanTheFreeSpace", 2, 0, 3 * kCluster, 3 * kCluster - 3},
                             IncompleteCase{"GapAndPartOfTheWrite", 2, kCluster, 2 * kCluster, 2 * kCluster - 3}),
                         [](const auto& instance) { return std::string(instance.param.label); });

}  // namespace
}  // namespace nuvra::test
