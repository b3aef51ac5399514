// The tree operations through the exports: what callers see of creating,
// deleting, renaming and setting entries, which requests they make in which
// order, and what they refuse, on cards made by mkfs.fat and filled by mtools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file_node.h"
#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::CardShape;
using test::Code;
using test::DirectoryOf;
using WriteList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class TreeOps : public test::TreeTest {
protected:
    // The one-sector write of the sector that holds entry index of the
    // handle's current directory: the tree operations write only what changed.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> EntrySectorWrite(std::uint32_t index) const {
        const Directory& d = Here();
        if (d.IsRoot()) return {Params().rootDirFirstSector + index / 16, 1};
        return {Params().ClusterToSector(d.Parts()[index / d.EntriesPerCluster()].cluster) +
                    index % d.EntriesPerCluster() / 16,
                1};
    }
};

// --- create ------------------------------------------------------------------

// An empty file owns no cluster, the form every FAT system writes: its
// creation writes the one sector of its entry and leaves the FAT alone.
// (This library used to give each new file a cluster at once, which fsck.fat
// reports for every empty file.)
TEST_F(TreeOps, CreateInAnEmptySubdirectoryWritesOnlyItsEntrySector) {
    MakeCard(CardShape{});
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    const std::uint32_t free = FreeBytes();
    ResetCounters();
    ASSERT_EQ(Code(NUVRA_Create(device_, "a.txt", nullptr)), NUVRA_OK);

    EXPECT_EQ(Writes(), WriteList{EntrySectorWrite(2)});
    const std::uint8_t* e = Here().Entry(2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 11), "A       TXT");
    EXPECT_EQ(EntryAttributes(e), 0x20);
    EXPECT_EQ(EntrySize(e), 0u);
    EXPECT_EQ(EntryFirstCluster(e), 0u);
    EXPECT_EQ(FreeBytes(), free);
}

// A new directory's cluster, then the FAT that gives it that cluster, then
// the entry that names it: a failure or a cut in between leaves at worst a
// lost cluster.
TEST_F(TreeOps, CreateDirWritesItsClusterTheFatAndThenItsEntry) {
    MakeCard(CardShape{});
    ResetCounters();
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
    const NameMatch m = Here().Search("SUB");
    const std::uint32_t sub = FirstCluster("SUB");
    WriteList expected{ClusterWrite(sub)};
    for (const auto& w : FatWrites(sub, sub)) expected.push_back(w);  // the FAT sector of its entry
    expected.push_back(EntrySectorWrite(m.shortIndex));
    EXPECT_EQ(Writes(), expected);
}

// Creating files on a full card takes nothing of it; their first write is
// what needs a cluster.
TEST_F(TreeOps, CreateOnAFullCardSucceedsAndTheFirstWriteIsRefused) {
    MakeCard(CardShape{1024, 12, 8, 64});
    const std::string filler = test::PatternBytes(FreeBytes(), 9);
    WriteFile("FILLER.BIN", filler);
    ASSERT_EQ(FreeBytes(), 0u);
    ASSERT_EQ(Code(NUVRA_Create(device_, "EMPTY.TXT", nullptr)), NUVRA_OK);
    EXPECT_EQ(Attr("EMPTY.TXT").size, 0u);
    NUVRA_FILE f = NUVRA_Open(device_, "EMPTY.TXT", NUVRA_MODE_WRITE);
    ASSERT_NE(f, nullptr);
    std::uint32_t done = 0;
    EXPECT_EQ(Code(NUVRA_Write(device_, f, "x", 1, &done)), NUVRA_E_DISK_FULL);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
    EXPECT_EQ(FirstCluster("EMPTY.TXT"), 0u);
    EXPECT_TRUE(ReadFile("FILLER.BIN") == filler);
}

TEST_F(TreeOps, ExistingNamesAreRefusedWithTheOptionOnAndOff) {
    MakeCard(CardShape{});
    WriteFile("FIRST.TXT", "one", nullptr);
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    ASSERT_EQ(Code(NUVRA_Create(device_, "LONGFI~1.TXT", "Long file name.txt")), NUVRA_OK);
    const std::uint32_t free = FreeBytes();
    const auto listing = Listing();
    for (const std::uint32_t option : {NUVRA_OPT_LONG_NAMES, 0u}) {
        SCOPED_TRACE(option);
        NUVRA_SetOption(option, option ^ NUVRA_OPT_LONG_NAMES);
        EXPECT_EQ(Code(NUVRA_Create(device_, "first.txt", nullptr)), NUVRA_E_EXISTS);
        EXPECT_EQ(Code(NUVRA_Create(device_, "LONG FILE NAME.TXT", nullptr)), NUVRA_E_EXISTS);
        EXPECT_EQ(Code(NUVRA_Create(device_, "OTHER.TXT", "long file name.TXT")), NUVRA_E_LONG_NAME_EXISTS);
        EXPECT_EQ(Code(NUVRA_Create(device_, "OTHER.TXT", "First.txt")), NUVRA_E_LONG_NAME_EXISTS);
        EXPECT_EQ(Code(NUVRA_CreateDir(device_, "FIRST.TXT")), NUVRA_E_EXISTS);
        EXPECT_EQ(Code(NUVRA_CreateDir(device_, "long file name.txt")), NUVRA_E_EXISTS);
        EXPECT_EQ(Code(NUVRA_CreateDir(device_, "NINECHARS")), NUVRA_E_INVALID_ARG);
        for (const std::size_t units : {256u, 259u, 260u, 1000u})
            EXPECT_EQ(Code(NUVRA_Create(device_, "OTHER.TXT", std::string(units, 'l').c_str())), NUVRA_E_INVALID_ARG)
                << units;
        EXPECT_EQ(FreeBytes(), free);
        EXPECT_EQ(Listing(), listing);
    }
}

// "A." would be stored as the 8.3 name A, which a search for "A." does not
// find: beside an existing A it would make a second entry of that name.
TEST_F(TreeOps, ANameEndingInADotIsRefused) {
    MakeCard(CardShape{});
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "A")), NUVRA_OK);
    WriteFile("B.TXT", "b");
    const std::uint32_t free = FreeBytes();
    EXPECT_EQ(Code(NUVRA_Create(device_, "A.", nullptr)), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(Code(NUVRA_CreateDir(device_, "A.")), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "B.TXT", "A.")), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"A", "B.TXT"}));
    EXPECT_EQ(FreeBytes(), free);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

TEST_F(TreeOps, AFullRootGivesDirFullAndTheFatIsUnchanged) {
    CardShape shape;
    shape.rootEntries = 16;
    MakeCard(shape);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Code(NUVRA_Create(device_, ("F" + std::to_string(i)).c_str(), nullptr)), NUVRA_OK) << i;
    const auto fat = FatEntries();
    const std::uint32_t free = FreeBytes();
    const std::string fatOnCard = card_->ReadSector(Params().bootSectorLba + 1);
    EXPECT_EQ(Code(NUVRA_Create(device_, "MORE.TXT", nullptr)), NUVRA_E_DIR_FULL);
    EXPECT_EQ(Code(NUVRA_CreateDir(device_, "MOREDIR")), NUVRA_E_DIR_FULL);
    EXPECT_EQ(FatEntries(), fat);
    EXPECT_EQ(FreeBytes(), free);
    // The next operation that flushes writes the same table.
    ASSERT_EQ(Code(NUVRA_Delete(device_, "F3")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Create(device_, "F3", nullptr)), NUVRA_OK);
    EXPECT_EQ(FreeBytes(), free);
    EXPECT_EQ(card_->ReadSector(Params().bootSectorLba + 1).substr(0, 64), fatOnCard.substr(0, 64));
}

TEST_F(TreeOps, CompactionMakesRoomForTheSecondAttempt) {
    CardShape shape;
    shape.rootEntries = 16;
    MakeCard(shape);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Code(NUVRA_Create(device_, ("F" + std::to_string(i)).c_str(), nullptr)), NUVRA_OK) << i;
    for (const char* name : {"F2", "F6", "F11"}) ASSERT_EQ(Code(NUVRA_Delete(device_, name)), NUVRA_OK);
    const char* longName = "Twenty letters long.";  // two long-name entries and the 8.3 entry
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    const std::uint32_t free = FreeBytes();
    EXPECT_EQ(Code(NUVRA_Create(device_, "TWENTY~1", longName)), NUVRA_E_DIR_FULL);
    EXPECT_EQ(FreeBytes(), free);
    // The files are all there, in their order; the free slots now stand together.
    std::vector<std::string> files;
    for (int i = 0; i < 16; ++i)
        if (i != 2 && i != 6 && i != 11) files.push_back("F" + std::to_string(i));
    EXPECT_EQ(Listing(), files);
    ASSERT_EQ(Code(NUVRA_Create(device_, "TWENTY~1", longName)), NUVRA_OK);
    // It lands in the gathered slots, in front of the last run, which stayed.
    files.insert(files.begin() + 9, std::string("TWENTY~1|") + longName);
    EXPECT_EQ(Listing(), files);
    EXPECT_EQ(FreeBytes(), free);
    // What went out reads the same after a new mount.
    Remount();
    EXPECT_EQ(Listing(), files);
}

// A new directory's cluster holds 126 entries besides "." and ".."; the
// 127th file grows it by a cluster: zeros first, then the FAT that links the
// cluster, then the entry in it.
TEST_F(TreeOps, ANewDirectoryTakesOneHundredTwentySixEntriesThenGrows) {
    MakeCard(CardShape{});  // 4 KB clusters: 128 entries
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "BIG")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "BIG")), NUVRA_OK);
    for (int i = 0; i < 126; ++i)
        ASSERT_EQ(Code(NUVRA_Create(device_, ("N" + std::to_string(i)).c_str(), nullptr)), NUVRA_OK) << i;
    const std::uint32_t free = FreeBytes();
    ResetCounters();
    EXPECT_EQ(Code(NUVRA_Create(device_, "ONEMORE", nullptr)), NUVRA_OK);
    EXPECT_EQ(FreeBytes(), free - 4096);
    ASSERT_EQ(Here().ClusterCount(), 2);
    const std::uint32_t grown = Here().Parts()[1].cluster;
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u + Params().Layout().fatCount);
    EXPECT_EQ(writes.front(), std::make_pair(Params().ClusterToSector(grown), 8u));
    for (std::uint32_t k = 0; k < Params().Layout().fatCount; ++k)
        EXPECT_LT(writes[1 + k].first, Params().firstDataSector);
    EXPECT_EQ(writes.back(), std::make_pair(Params().ClusterToSector(grown), 1u));
    Remount();
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "BIG")), NUVRA_OK);
    EXPECT_EQ(Listing().size(), 127u);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// A subdirectory that must grow on a full card is refused for want of a
// cluster, not for want of room: the root's NUVRA_E_DIR_FULL is no answer a
// caller could act on there.
TEST_F(TreeOps, ASubdirectoryThatCannotGrowOnAFullCardGivesDiskFull) {
    MakeCard(CardShape{1024, 12, 8, 64});  // 4 KB clusters: 128 entries
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    for (int i = 0; i < 126; ++i)
        ASSERT_EQ(Code(NUVRA_Create(device_, ("N" + std::to_string(i)).c_str(), nullptr)), NUVRA_OK) << i;
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    WriteFile("FILLER.BIN", test::PatternBytes(FreeBytes(), 5));
    ASSERT_EQ(FreeBytes(), 0u);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    const auto fat = FatEntries();
    const auto listing = Listing();
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    EXPECT_EQ(Code(NUVRA_Create(device_, "MORE.TXT", nullptr)), NUVRA_E_DISK_FULL);
    EXPECT_EQ(Code(NUVRA_Create(device_, "LONGER~1.TXT", "A longer name.txt")), NUVRA_E_DISK_FULL);
    EXPECT_EQ(Code(NUVRA_CreateDir(device_, "MOREDIR")), NUVRA_E_DISK_FULL);
    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
    EXPECT_EQ(FatEntries(), fat);
    EXPECT_EQ(Listing(), listing);
    EXPECT_EQ(Here().ClusterCount(), 1);
    // With a cluster free again, the same create grows the directory.
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "FILLER.BIN")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Create(device_, "MORE.TXT", nullptr)), NUVRA_OK);
    EXPECT_EQ(Here().ClusterCount(), 2);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// One handle going down holds a reference on every directory above it: past
// the cache's sixteen slots each further level gets a slot of its own, and
// the way back up gives them back.
TEST_F(TreeOps, ATreeDeeperThanTheCacheIsCreatedEnteredAndLeft) {
    MakeCard(CardShape{});
    const int depth = kCacheSlots + 4;
    for (int i = 0; i < depth; ++i) {
        const std::string name = "D" + std::to_string(i);
        ASSERT_EQ(Code(NUVRA_CreateDir(device_, name.c_str())), NUVRA_OK) << name;
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, name.c_str())), NUVRA_OK) << name;
    }
    EXPECT_EQ(Dev().DirectoryCache().SlotCount(), depth);
    WriteFile("BOTTOM.TXT", "at the bottom");
    EXPECT_EQ(Listing(), std::vector<std::string>{"BOTTOM.TXT"});
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    EXPECT_EQ(Dev().DirectoryCache().SlotCount(), depth - 1);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
    EXPECT_EQ(Dev().DirectoryCache().SlotCount(), kCacheSlots);
    SaveImage();
    std::string path = "::";
    for (int i = 0; i < depth; ++i) path += "/D" + std::to_string(i);
    EXPECT_EQ(test::Mtype(image_, path + "/BOTTOM.TXT"), "at the bottom");
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// --- delete ------------------------------------------------------------------

TEST_F(TreeOps, DeleteDirRefusesANonEmptyDirectoryAndLeavesNoReference) {
    MakeCard(CardShape{});
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
    const std::uint32_t sub = FirstCluster("SUB");
    NUVRA_DEVICE other = OpenHandle();
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "SUB")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Create(other, "ONLY.TXT", nullptr)), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "..")), NUVRA_OK);

    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "SUB")), NUVRA_E_DIR_NOT_EMPTY);
    EXPECT_EQ(DirectoryOf(Dev(), sub)->RefCount(), 0);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "SUB")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(other, "ONLY.TXT")), NUVRA_OK);
    // A handle standing in it keeps it.
    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "SUB")), NUVRA_E_DIR_IN_USE);
    EXPECT_EQ(DirectoryOf(Dev(), sub)->RefCount(), 1);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "\\")), NUVRA_OK);

    const std::uint32_t free = FreeBytes();
    ResetCounters();
    const std::uint32_t index = Here().Search("SUB").shortIndex;
    ASSERT_EQ(Code(NUVRA_DeleteDir(device_, "sub")), NUVRA_OK);
    // The entry goes from the card before the FAT frees its cluster.
    WriteList expected{EntrySectorWrite(index)};
    for (const auto& w : FatWrites(sub, sub)) expected.push_back(w);  // the FAT sector of its entry
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(FreeBytes(), free + Params().bytesPerCluster);
    EXPECT_EQ(DirectoryOf(Dev(), sub), nullptr);
    EXPECT_TRUE(Listing().empty());
}

TEST_F(TreeOps, AClosedHandleNoLongerHoldsTheDirectoriesItStoodIn) {
    MakeCard(CardShape{});
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "A")), NUVRA_OK);
    NUVRA_DEVICE other = OpenHandle();
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "A")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_CreateDir(other, "B")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "B")), NUVRA_OK);
    CloseHandle(other);

    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "A")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "B")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "A", "C")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "C")), NUVRA_OK);
    EXPECT_TRUE(Listing().empty());
}

TEST_F(TreeOps, TheTreeLinksAreNeverDeletedOrRenamed) {
    MakeCard(CardShape{});
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    Directory& sub = Here();
    const std::string before(sub.EntryBytes().begin(), sub.EntryBytes().end());
    for (const char* name : {".", "..", "\\"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Code(NUVRA_DeleteDir(device_, name)), NUVRA_E_INVALID_ARG);
        EXPECT_EQ(Code(NUVRA_Rename(device_, name, "X")), NUVRA_E_INVALID_ARG);
        EXPECT_EQ(Code(NUVRA_Rename(device_, "X", name)), NUVRA_E_INVALID_ARG);
        EXPECT_EQ(sub.RefCount(), 1);
        EXPECT_EQ(&Here(), &sub);
    }
    EXPECT_EQ(std::string(sub.EntryBytes().begin(), sub.EntryBytes().end()), before);
    EXPECT_EQ(Code(NUVRA_Delete(device_, ".")), NUVRA_E_NOT_FOUND);
}

TEST_F(TreeOps, DeleteOfALongNamedFileMarksItsRunAndFreesTheWholeChain) {
    MakeCard(CardShape{});
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    const std::uint32_t free = FreeBytes();
    WriteFile("LONGFI~1.TXT", std::string(3 * 4096 + 5, 'x'), "A long name for a file.txt");
    const std::uint32_t first = FirstCluster("LONGFI~1.TXT");
    ASSERT_EQ(Fat().ChainLength(first, 0), 4u);
    const NameMatch m = Here().Search("LONGFI~1.TXT");
    ASSERT_EQ(m.shortIndex - m.firstIndex, 2u);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "a long name for a file.txt")), NUVRA_OK);
    for (std::uint32_t i = m.firstIndex; i <= m.shortIndex; ++i) EXPECT_EQ(Here().Entry(i)[0], 0xE5) << i;
    EXPECT_EQ(FreeBytes(), free);
    EXPECT_EQ(Fat().Entry(first), 0u);
}

// Older writers (this library among them) left each empty file one cluster
// of its own.  Such files still read, take data into that cluster, grow from
// it and give it back when deleted.
TEST_F(TreeOps, OneClusterEmptyFilesOfOlderWritersReadWriteGrowAndDelete) {
    MakeCard(CardShape{});
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) {
        WriteFile(name, "x");
        Directory& root = Here();
        const std::uint32_t index = root.Search(name).shortIndex;
        StoreLe32(root.Entry(index) + dirent::kFileSize, 0);
        root.MarkEntryDirty(index);
        ASSERT_EQ(root.WriteBack(), NUVRA_OK);
    }
    Remount();
    const std::uint32_t clusterBytes = Params().bytesPerCluster;
    const std::uint32_t a = FirstCluster("A.TXT");
    const std::uint32_t b = FirstCluster("B.TXT");
    const std::uint32_t free = FreeBytes();
    ASSERT_GE(a, 2u);

    EXPECT_EQ(ReadFile("A.TXT"), "");
    Overwrite("A.TXT", "written");
    EXPECT_EQ(FirstCluster("A.TXT"), a);
    EXPECT_EQ(ReadFile("A.TXT"), "written");

    ASSERT_EQ(SetAttr("B.TXT", Info(2 * clusterBytes, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(FirstCluster("B.TXT"), b);
    EXPECT_EQ(Fat().ChainLength(b, 0), 2u);
    EXPECT_EQ(FreeBytes(), free - clusterBytes);

    ASSERT_EQ(Code(NUVRA_Delete(device_, "C.TXT")), NUVRA_OK);
    EXPECT_EQ(FreeBytes(), free);

    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
    EXPECT_EQ(test::Mtype(image_, "::/A.TXT"), "written");
}

TEST_F(TreeOps, AnEmptyFileMadeElsewhereIsDeletedWithoutFreeingAnything) {
    MakeCard(CardShape{}, [](const std::string& image) {
        test::McopyTo(image, "", "::/EMPTY.TXT");
        test::McopyTo(image, "data", "::/DATA.TXT");
    });
    ASSERT_EQ(FirstCluster("EMPTY.TXT"), 0u);
    const auto fat = FatEntries();
    EXPECT_EQ(SetAttr("EMPTY.TXT", Attr("EMPTY.TXT")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "EMPTY.TXT", "E.TXT")), NUVRA_OK);
    EXPECT_EQ(FatEntries(), fat);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "E.TXT")), NUVRA_OK);
    EXPECT_EQ(FatEntries(), fat);
    EXPECT_EQ(Listing(), std::vector<std::string>{"DATA.TXT"});
    EXPECT_EQ(ReadFile("DATA.TXT"), "data");
}

// A writer's close of a file without bytes gives its cluster back, so the
// library's own empty files have no cluster either: they are renamed and
// changed like any other, and kept while a handle has them open.
TEST_F(TreeOps, AnEmptyFileWithoutClustersIsRenamedChangedAndKeptWhileOpen) {
    MakeCard(CardShape{});
    WriteFile("E.TXT", "");
    ASSERT_EQ(FirstCluster("E.TXT"), 0u);
    const std::uint32_t free = FreeBytes();

    NUVRA_DEVICE other = OpenHandle();
    for (const std::uint32_t mode : {NUVRA_MODE_READ, 0u}) {
        SCOPED_TRACE(mode);
        NUVRA_FILE f = NUVRA_Open(other, "E.TXT", mode);
        ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
        EXPECT_EQ(Code(NUVRA_Delete(device_, "E.TXT")), NUVRA_E_FILE_IN_USE);
        EXPECT_EQ(Code(NUVRA_Rename(device_, "E.TXT", "R.TXT")), NUVRA_E_FILE_IN_USE);
        EXPECT_EQ(SetAttr("E.TXT", Info(0, 0, 0, 0x21)), NUVRA_E_FILE_IN_USE);
        EXPECT_EQ(Listing(), std::vector<std::string>{"E.TXT"});
        ASSERT_EQ(Code(NUVRA_Close(other, f)), NUVRA_OK);
    }

    ASSERT_EQ(Code(NUVRA_Rename(device_, "E.TXT", "R.TXT")), NUVRA_OK);
    EXPECT_EQ(Listing(), std::vector<std::string>{"R.TXT"});
    ASSERT_EQ(SetAttr("R.TXT", Info(0, 0x5A21, 0x6B3C, 0x21)), NUVRA_OK);
    EXPECT_EQ(Attr("R.TXT").attributes, 0x21u);
    EXPECT_EQ(Attr("R.TXT").date, 0x5A21);
    EXPECT_EQ(FreeBytes(), free);

    // A size gives it a chain of its own; one too large for the card, nothing.
    const auto fat = FatEntries();
    EXPECT_EQ(SetAttr("R.TXT", Info(0x7FFFFFFF, 0, 0, 0x20)), NUVRA_E_DISK_FULL);
    EXPECT_EQ(FatEntries(), fat);
    EXPECT_EQ(FirstCluster("R.TXT"), 0u);
    EXPECT_EQ(Attr("R.TXT").size, 0u);
    const std::uint32_t clusterBytes = Params().bytesPerCluster;
    ASSERT_EQ(SetAttr("R.TXT", Info(clusterBytes + 1, 0, 0, 0x20)), NUVRA_OK);
    const std::uint32_t first = FirstCluster("R.TXT");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Fat().ChainLength(first, 0), 2u);
    EXPECT_EQ(FreeBytes(), free - 2 * clusterBytes);
    EXPECT_EQ(ReadFile("R.TXT").size(), clusterBytes + 1);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
    Remount(true);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "R.TXT")), NUVRA_OK);
    EXPECT_EQ(FreeBytes(), free);
}

TEST_F(TreeOps, AFirstClusterOutsideTheDataAreaIsNeverFreedOrResized) {
    MakeCard(CardShape{}, [](const std::string& image) { test::McopyTo(image, "data", "::/BAD.TXT"); });
    // Point the entry past the last cluster, on the card.
    std::uint8_t* e = Here().Entry(Here().Search("BAD.TXT").shortIndex);
    StoreLe16(e + dirent::kFirstCluster, 0xFF00);
    Here().MarkEntryDirty(0);
    ASSERT_EQ(Here().WriteBack(), NUVRA_OK);
    Remount();
    const auto fat = FatEntries();
    EntryInfo info = Attr("BAD.TXT");
    info.size = 100000;
    EXPECT_EQ(Code(NUVRA_SetAttribute(device_, "BAD.TXT", &info)), NUVRA_E_BAD_FORMAT);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "BAD.TXT")), NUVRA_OK);
    EXPECT_EQ(FatEntries(), fat);
    EXPECT_TRUE(Listing().empty());
}

// --- in use, read-only -------------------------------------------------------

TEST_F(TreeOps, AFileOpenOnAnyHandleIsNeitherDeletedRenamedNorChanged) {
    MakeCard(CardShape{});
    WriteFile("OPEN.TXT", "contents");
    NUVRA_DEVICE other = OpenHandle();
    for (const std::uint32_t mode : {NUVRA_MODE_READ, NUVRA_MODE_WRITE, 0u}) {
        SCOPED_TRACE(mode);
        NUVRA_FILE f = NUVRA_Open(other, "OPEN.TXT", mode);
        ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
        ResetCounters();
        EntryInfo info = Attr("OPEN.TXT");
        info.attributes = 0x21;
        EXPECT_EQ(Code(NUVRA_Delete(device_, "OPEN.TXT")), NUVRA_E_FILE_IN_USE);
        EXPECT_EQ(Code(NUVRA_Rename(device_, "OPEN.TXT", "NEW.TXT")), NUVRA_E_FILE_IN_USE);
        EXPECT_EQ(Code(NUVRA_SetAttribute(device_, "OPEN.TXT", &info)), NUVRA_E_FILE_IN_USE);
        EXPECT_EQ(Counters().writes, 0u);
        EXPECT_FALSE(Here().HasDirtyClusters());
        EXPECT_EQ(Listing(), std::vector<std::string>{"OPEN.TXT"});
        ASSERT_EQ(Code(NUVRA_Close(other, f)), NUVRA_OK);
    }
    EXPECT_EQ(Code(NUVRA_Rename(device_, "OPEN.TXT", "NEW.TXT")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Delete(device_, "NEW.TXT")), NUVRA_OK);
}

TEST_F(TreeOps, ADirectoryInUseIsNotRenamed) {
    MakeCard(CardShape{});
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "A")), NUVRA_OK);
    NUVRA_DEVICE other = OpenHandle();
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "A")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_CreateDir(other, "B")), NUVRA_OK);
    WriteFile("F.TXT", "f", nullptr, other);

    // Standing in it, standing below it, and a file open in it.
    EXPECT_EQ(Code(NUVRA_Rename(device_, "A", "C")), NUVRA_E_DIR_IN_USE);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "B")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "A", "C")), NUVRA_E_DIR_IN_USE);
    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "A")), NUVRA_E_DIR_NOT_EMPTY);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "..")), NUVRA_OK);
    NUVRA_FILE f = NUVRA_Open(other, "F.TXT", NUVRA_MODE_READ);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(Code(NUVRA_ChangeDir(other, "..")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "A", "C")), NUVRA_E_DIR_IN_USE);
    ASSERT_EQ(Code(NUVRA_Close(other, f)), NUVRA_OK);

    ASSERT_EQ(Code(NUVRA_Rename(device_, "A", "C")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "C")), NUVRA_OK);
    EXPECT_EQ(ReadFile("F.TXT"), "f");
}

TEST_F(TreeOps, ReadOnlyFilesAndDirectories) {
    MakeCard(CardShape{});
    WriteFile("RO.TXT", "keep");
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "RODIR")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "RODIR")), NUVRA_OK);
    WriteFile("INSIDE.TXT", "in");
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    ASSERT_EQ(SetAttr("RO.TXT", Info(4, 0, 0, 0x21)), NUVRA_OK);
    ASSERT_EQ(SetAttr("RODIR", Info(0, 0, 0, 0x01)), NUVRA_OK);

    EXPECT_EQ(Code(NUVRA_Delete(device_, "RO.TXT")), NUVRA_E_FILE_READONLY);
    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "RODIR")), NUVRA_E_DIR_NOT_EMPTY);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "RODIR")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Create(device_, "NEW.TXT", nullptr)), NUVRA_E_DIR_READONLY);
    EXPECT_EQ(Code(NUVRA_CreateDir(device_, "NEWDIR")), NUVRA_E_DIR_READONLY);
    EXPECT_EQ(Code(NUVRA_Delete(device_, "INSIDE.TXT")), NUVRA_E_DIR_READONLY);
    // Rename and SetAttribute do not look at the directory's read-only bit.
    ASSERT_EQ(Code(NUVRA_Rename(device_, "INSIDE.TXT", "IN.TXT")), NUVRA_OK);
    ASSERT_EQ(SetAttr("IN.TXT", Info(2, 0, 0, 0x20)), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Rename(device_, "RO.TXT", "RO2.TXT")), NUVRA_OK);
    EXPECT_EQ(ReadFile("RO2.TXT"), "keep");
    // The bit cleared again reaches the directory at the next entry.
    ASSERT_EQ(SetAttr("RODIR", Info(0, 0, 0, 0x00)), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "RODIR")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "IN.TXT")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    ASSERT_EQ(SetAttr("RODIR", Info(0, 0, 0, 0x01)), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_DeleteDir(device_, "RODIR")), NUVRA_E_DIR_READONLY);
}

// --- set attribute -----------------------------------------------------------

TEST_F(TreeOps, AttributeMasksDatesAndTheVolumeLabel) {
    MakeCard(CardShape{}, [](const std::string& image) { (void)test::Mtools(image, {"mlabel", "::CARD"}); });
    WriteFile("F.TXT", "0123456789");
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "D")), NUVRA_OK);
    const EntryInfo was = Attr("F.TXT");
    ASSERT_EQ(SetAttr("F.TXT", Info(10, 0, 0x1234, 0xFF)), NUVRA_OK);
    EntryInfo now = Attr("F.TXT");
    EXPECT_EQ(now.attributes, 0xE7u);
    EXPECT_EQ(now.date, was.date);
    EXPECT_EQ(now.time, was.time);
    ASSERT_EQ(SetAttr("F.TXT", Info(10, 0x5A21, 0x6B3C, 0x20)), NUVRA_OK);
    now = Attr("F.TXT");
    EXPECT_EQ(now.date, 0x5A21);
    EXPECT_EQ(now.time, 0x6B3C);
    EXPECT_EQ(now.size, 10u);

    ResetCounters();
    ASSERT_EQ(SetAttr("D", Info(77, 0, 0, 0xFF)), NUVRA_OK);
    // The sector of its entry in the directory that holds it.
    EXPECT_EQ(Writes(), WriteList{EntrySectorWrite(Here().Search("D").shortIndex)});
    EXPECT_EQ(Attr("D").attributes, 0xD7u);
    EXPECT_EQ(Attr("D").size, 0u);

    EXPECT_EQ(SetAttr("CARD", Info(0, 0, 0, 0x20)), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(SetAttr("NONE.TXT", Info(0, 0, 0, 0x20)), NUVRA_E_NOT_FOUND);
    Remount();
    EXPECT_EQ(Attr("F.TXT").date, 0x5A21);
    EXPECT_EQ(Attr("D").attributes, 0xD7u);
}

TEST_F(TreeOps, ASizeChangeGrowsAndShrinksTheChainAndDropsTheIdleNode) {
    MakeCard(CardShape{});
    WriteFile("F.TXT", "0123456789");
    const std::uint32_t first = FirstCluster("F.TXT");
    const std::uint32_t clusterBytes = Params().bytesPerCluster;
    const std::uint32_t free = FreeBytes();
    ASSERT_EQ(ReadFile("F.TXT"), "0123456789");  // leaves an idle node in the cache
    ASSERT_NE(Dev().FileCache().Find(first), -1);

    ResetCounters();
    ASSERT_EQ(SetAttr("F.TXT", Info(3 * clusterBytes, 0, 0, 0x20)), NUVRA_OK);
    // The grown chain reaches the card before the size that accounts for it:
    // its zeros from the old size on (a fresh card: the three clusters follow
    // each other, one request), then the sector of the FAT that holds the
    // chain's entries, in each copy.
    std::uint32_t last = first;
    for (std::uint32_t next = Fat().NextCluster(last); next != 0; next = Fat().NextCluster(last)) last = next;
    ASSERT_EQ(last, first + 2);
    WriteList expected = {{Params().ClusterToSector(first), 3 * Params().sectorsPerCluster}};
    const WriteList fat = FatWrites(first, last);
    expected.insert(expected.end(), fat.begin(), fat.end());
    expected.push_back(EntrySectorWrite(Here().Search("F.TXT").shortIndex));
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(Fat().ChainLength(first, 0), 3u);
    EXPECT_EQ(FreeBytes(), free - 2 * clusterBytes);
    EXPECT_EQ(Dev().FileCache().Find(first), -1);
    const std::string grown = ReadFile("F.TXT");
    EXPECT_EQ(grown.size(), 3u * clusterBytes);
    EXPECT_EQ(grown.substr(0, 10), "0123456789");

    ASSERT_NE(Dev().FileCache().Find(first), -1);
    ASSERT_EQ(SetAttr("F.TXT", Info(10, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(Fat().ChainLength(first, 0), 1u);
    EXPECT_EQ(FreeBytes(), free);
    EXPECT_EQ(Dev().FileCache().Find(first), -1);
    EXPECT_EQ(ReadFile("F.TXT"), "0123456789");

    // Size 0 gives the whole chain back (the entry names no cluster); the
    // next write takes one again.
    ASSERT_EQ(SetAttr("F.TXT", Info(0, 0, 0, 0x20)), NUVRA_OK);
    EXPECT_EQ(FirstCluster("F.TXT"), 0u);
    EXPECT_EQ(Fat().Entry(first), 0u);
    EXPECT_EQ(FreeBytes(), free + clusterBytes);
    EXPECT_EQ(ReadFile("F.TXT"), "");
    Overwrite("F.TXT", "again");
    EXPECT_EQ(ReadFile("F.TXT"), "again");
    EXPECT_GE(FirstCluster("F.TXT"), 2u);
    EXPECT_EQ(FreeBytes(), free);

    // Too large for the card: nothing changes.
    const std::uint32_t before = FreeBytes();
    EXPECT_EQ(SetAttr("F.TXT", Info(0x7FFFFFFF, 0x5A21, 0x6B3C, 0x21)), NUVRA_E_DISK_FULL);
    EXPECT_EQ(FreeBytes(), before);
    EXPECT_EQ(Attr("F.TXT").attributes, 0x20u);
    EXPECT_EQ(Attr("F.TXT").size, 5u);
}

// --- rename ------------------------------------------------------------------

TEST_F(TreeOps, RenameDropsTheLongNameAndKeepsDateTimeSizeAndCluster) {
    MakeCard(CardShape{});
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    WriteFile("LONGFI~1.TXT", "payload", "Long file name.txt");
    WriteFile("OTHER.TXT", "other");
    ASSERT_EQ(SetAttr("LONGFI~1.TXT", Info(7, 0x5A21, 0x6B3C, 0x20)), NUVRA_OK);
    const std::uint32_t cluster = FirstCluster("LONGFI~1.TXT");
    const NameMatch before = Here().Search("Long file name.txt");

    EXPECT_EQ(Code(NUVRA_Rename(device_, "long file name.txt", "BAD NAME")), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "long file name.txt", "other.txt")), NUVRA_E_EXISTS);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "NOPE.TXT", "X.TXT")), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"LONGFI~1.TXT|Long file name.txt", "OTHER.TXT"}));

    ResetCounters();
    ASSERT_EQ(Code(NUVRA_Rename(device_, "long file name.txt", "new.txt")), NUVRA_OK);
    // The one sector of the run (the FAT is not touched).
    EXPECT_EQ(Writes(), WriteList{EntrySectorWrite(before.shortIndex)});
    EXPECT_EQ(Listing(), (std::vector<std::string>{"NEW.TXT", "OTHER.TXT"}));
    const std::uint8_t* e = Here().Entry(before.shortIndex);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 11), "NEW     TXT");
    for (std::uint32_t i = before.firstIndex; i < before.shortIndex; ++i) EXPECT_EQ(Here().Entry(i)[0], 0xE5);
    const EntryInfo renamed = Attr("NEW.TXT");
    EXPECT_EQ(renamed.date, 0x5A21);
    EXPECT_EQ(renamed.time, 0x6B3C);
    EXPECT_EQ(renamed.size, 7u);
    EXPECT_EQ(FirstCluster("NEW.TXT"), cluster);
    EXPECT_EQ(Code(NUVRA_Rename(device_, "NEW.TXT", "new.TXT")), NUVRA_OK);  // its own name

    // Written under the new name, the renamed entry is the one that changes.
    Overwrite("NEW.TXT", "a longer payload");
    EXPECT_EQ(Attr("NEW.TXT").size, 16u);
    EXPECT_EQ(ReadFile("new.txt"), "a longer payload");
    EXPECT_EQ(FirstCluster("NEW.TXT"), cluster);
    Remount();
    EXPECT_EQ(Listing(), (std::vector<std::string>{"NEW.TXT", "OTHER.TXT"}));
    EXPECT_EQ(ReadFile("NEW.TXT"), "a longer payload");
}

TEST_F(TreeOps, RenameDropsTheIdleNodeOfTheOldName) {
    MakeCard(CardShape{});
    WriteFile("OLD.TXT", "bytes");
    const std::uint32_t cluster = FirstCluster("OLD.TXT");
    ASSERT_NE(Dev().FileCache().Find(cluster), -1);
    ASSERT_EQ(Code(NUVRA_Rename(device_, "OLD.TXT", "NEW.TXT")), NUVRA_OK);
    EXPECT_EQ(Dev().FileCache().Find(cluster), -1);
    Overwrite("NEW.TXT", "new bytes");
    EXPECT_EQ(Attr("NEW.TXT").size, 9u);
}

}  // namespace
}  // namespace nuvra
